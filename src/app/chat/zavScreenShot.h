// Screenshots for the chat windows: the region picker and the capture that writes the picked part as JPEG.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>

// A window over the whole screen showing the captured picture dimmed; the user drags a rectangle (shown bright) and
// lets go to take it.  Enter or a double click takes the whole picture; Esc or the right button gives up.
class TfrmScreenPicker : public QWidget {
  Q_OBJECT

public:
  explicit TfrmScreenPicker(const QImage& screen, QWidget* parent = nullptr);

signals:
  // The part picked, in the picture's pixels; empty when the user gave up.
  void done(const QRect& picked);

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

private:
  QRect Selection() const;  // in widget pixels
  void Finish(const QRect& inWidget);

  QImage screen_;
  QPoint from_, to_;
  bool dragging_ = false;
};

// Runs the picker until the user decides; the part picked, empty when the user gave up.
QRect PickScreenRegion(const QImage& screen);

// How a screenshot is taken: the whole screen, then the part the user wants (both replaceable).
struct TScreenShotSource {
  std::function<QImage(QString* whyNot)> grab;      // unset: GrabScreen
  std::function<QRect(const QImage& screen)> pick;  // unset: PickScreenRegion
};

enum class TScreenShotResult { Saved, GaveUp, Failed };
// Captures the screen and writes the part the user picks to fileName as JPEG (the folder is made when missing).
TScreenShotResult CopyScreenjpg(const QString& fileName, const TScreenShotSource& source, QString* whyNot);

// Saves a received picture where the user chose: in the format the chosen name's extension asks for when it names
// another picture format than the source's ("截屏图.bmp" becomes a real bitmap), byte for byte otherwise.  A file
// at the target is replaced (the save dialog asked).  False with the reason.
bool SavePictureAs(const QString& source, const QString& target, QString* error);
