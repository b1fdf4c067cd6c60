/*
 * Keeps one bottom-up BGR picture as a top-down QImage and paints it over a black background.
 * TargetRect places the picture according to the two scaling flags.
 */
#include "VideoDisp.h"

#include <QPainter>

TVideoDisp::TVideoDisp(QWidget* parent) : QWidget(parent)
{
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TVideoDisp::SetFormat(QSize size)
{
  format_ = size;
}

void TVideoDisp::Draw(const QByteArray& bgrBottomUp, bool)
{
  // A missing format or a buffer shorter than width × height × 3 bytes is ignored, and the
  // previous picture stays; for example, 4×2 needs 24 bytes.
  if (format_.isEmpty() || bgrBottomUp.size() < qsizetype(format_.width()) * format_.height() * 3) {
    return;
  }
  // The QImage only wraps the caller's buffer, but mirrored() returns a flipped copy, so picture_
  // no longer refers to bgrBottomUp afterwards.
  picture_ = QImage(reinterpret_cast<const uchar*>(bgrBottomUp.constData()), format_.width(), format_.height(),
                    format_.width() * 3, QImage::Format_BGR888)
                 .mirrored();
  update();
}

QRect TVideoDisp::TargetRect(QSize picture, QSize control, bool scaleToWindow, bool proportional)
{
  if (!scaleToWindow || picture.isEmpty()) {
    return QRect(QPoint(0, 0), picture);
  }
  if (!proportional) {
    return QRect(QPoint(0, 0), control);
  }
  // Full width when the picture is relatively wider than the control, else full height.
  if (qint64(picture.width()) * control.height() > qint64(control.width()) * picture.height()) {
    return QRect(0, 0, control.width(), int(qint64(picture.height()) * control.width() / picture.width()));
  }
  return QRect(0, 0, int(qint64(picture.width()) * control.height() / picture.height()), control.height());
}

void TVideoDisp::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  if (!picture_.isNull()) {
    p.drawImage(TargetRect(picture_.size(), size(), ScaleToWindow, ScaleProportional), picture_);
  }
}
