// Draws decoded video frames into a panel: the bottom-up BGR picture becomes an image of its own size, scaled to
// the panel on each axis and centred; "no new picture" draws the last one again.  Still pictures are saved as
// 24-bit .bmp files.
#pragma once

#include <QImage>
#include <QWidget>

class TVideoDisplay : public QWidget {
  Q_OBJECT
public:
  explicit TVideoDisplay(QWidget* parent = nullptr);

  // Starts drawing (assuming 160 x 120 until a frame says otherwise) / stops.
  void Show();
  void Hide();
  bool Showing() const { return showing_; }
  // A decoded frame (head + picture), or nullptr for "no new picture".  Frames whose head does not fit are
  // dropped.
  void ShowFrame(const char* frame, int len);
  bool SaveBitmap(const QString& fileName) const;
  bool HasFrame() const { return !image_.isNull(); }
  const QImage& Image() const { return image_; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QImage image_;
  bool showing_ = false;
};
