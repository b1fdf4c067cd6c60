// A picture display: the last bottom-up 24-bit BGR picture handed to it, drawn at its own size, fitted into the
// control keeping its shape (ScaleToWindow and ScaleProportional), or stretched to the control (ScaleToWindow only).
#pragma once

#include <QImage>
#include <QWidget>

class TVideoDisp : public QWidget {
  Q_OBJECT

public:
  explicit TVideoDisp(QWidget* parent = nullptr);

  bool ScaleToWindow = false;
  bool ScaleProportional = false;
  int StreamRate = 66667;  // microseconds a picture

  // The size of the pictures to come (24 bits a pixel).
  void SetFormat(QSize size);
  QSize Format() const { return format_; }
  // One picture of the format's size, bottom row first; drawn at the next paint.
  void Draw(const QByteArray& bgrBottomUp, bool keyFrame);
  const QImage& Picture() const { return picture_; }

  // Where a picture of this size goes in a control of that size.
  static QRect TargetRect(QSize picture, QSize control, bool scaleToWindow, bool proportional);

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QSize format_;
  QImage picture_;
};
