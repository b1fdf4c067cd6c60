/*
 * Turns decoded frames into one kept QImage and paints it stretched over the whole widget. Frames
 * are taken only between Show and Hide, and a null frame just repaints the kept picture.
 */
#include "VideoDisplay.h"

#include "VideoCompress.h"

#include <QPainter>

#include <cstring>

TVideoDisplay::TVideoDisplay(QWidget* parent) : QWidget(parent)
{
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(16, 12);
}

void TVideoDisplay::Show()
{
  showing_ = true;
  show();
}

void TVideoDisplay::Hide()
{
  showing_ = false;
  hide();
}

void TVideoDisplay::ShowFrame(const char* frame, int len)
{
  if (!showing_)
    return;
  if (frame) {
    // A frame is dropped, with no repaint, unless its head reads, PictureFits accepts it,
    // DataLength is exactly Width × Height × 3 (160 × 120 gives 57600) and len covers the head
    // plus that data.
    const auto h = TVideoFrameHead::ReadHead(frame, len);
    if (!h || !zavVideo::PictureFits(*h) || h->DataLength != h->Width * h->Height * 3 ||
        len < TVideoFrameHead::Size + h->DataLength)
      return;
    // The image is reallocated only when the size changes, so frames of one size reuse its buffer.
    if (image_.width() != h->Width || image_.height() != h->Height)
      image_ = QImage(h->Width, h->Height, QImage::Format_BGR888);
    const char* px = frame + TVideoFrameHead::Size;
    // Source row 0 is the bottom of the picture, so it is copied to the image's last scan line,
    // row 1 to the one above, and so on.
    for (int y = 0; y < h->Height; ++y)  // bottom-up rows
      std::memcpy(image_.scanLine(h->Height - 1 - y), px + size_t(y) * size_t(h->Width) * 3, size_t(h->Width) * 3);
  }
  if (!image_.isNull())
    update();
}

bool TVideoDisplay::SaveBitmap(const QString& fileName) const
{
  return !image_.isNull() && image_.convertToFormat(QImage::Format_RGB888).save(fileName, "BMP");
}

void TVideoDisplay::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  if (image_.isNull()) {
    p.fillRect(rect(), Qt::black);
    return;
  }
  // The rectangle is the widget's own size, so the picture is stretched to fill it, not
  // letterboxed.
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // Each axis scaled on its own, sizes never below one pixel.
  const QSize size(std::max(1, width()), std::max(1, height()));
  p.drawImage(QRect(QPoint(0, 0), size), image_);
}
