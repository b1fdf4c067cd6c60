/*
 * Supplies head pictures as square cells cut from one horizontal strip that is loaded on first
 * use. The strip comes from the bitmap under the program folder when that file loads and is at
 * least one cell wide. Otherwise a row of numbered faces is drawn. Head copies one cell and greys
 * it on request.
 */
#include "zavHeads.h"

#include "zavPaths.h"

#include <QColor>
#include <QFile>
#include <QPainter>

THeadImages::THeadImages(const QString& exeDir) : exeDir_(exeDir) {}

int THeadImages::Count() const
{
  Load();
  return count_;
}

void THeadImages::Load() const
{
  // A non-negative count_ marks the strip as loaded, so the work runs at most once.
  if (count_ >= 0)
    return;
  const QString path = ResolveProgramPath(exeDir_, QStringLiteral("Picture/Resource/ImgsHead40.bmp"));
  if (QFile::exists(path) && strip_.load(path) && strip_.width() >= kCell) {
    // A partial cell at the end is dropped: a strip 100 pixels wide with 41-pixel cells gives 2
    // heads.
    count_ = strip_.width() / kCell;
    return;
  }
  // A face per number: a hue per column of ten, a brightness per row, the number underneath.
  strip_ = QPixmap(kCell * kDrawnCount, kCell);
  strip_.fill(Qt::white);
  QPainter p(&strip_);
  p.setRenderHint(QPainter::Antialiasing);
  for (int i = 0; i < kDrawnCount; ++i) {
    const QRect cell(i * kCell, 0, kCell, kCell);
    // Head 23 gets hue 3×36=108 and saturation 90+2×25=140.
    const QColor face = QColor::fromHsv((i % 10) * 36, 90 + (i / 10) * 25, 235);
    p.setPen(face.darker(150));
    p.setBrush(face);
    p.drawEllipse(cell.adjusted(4, 2, -4, -8));
    p.setBrush(face.darker(220));
    p.drawEllipse(QPoint(cell.left() + 15, 15), 2, 3);
    p.drawEllipse(QPoint(cell.left() + 25, 15), 2, 3);
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRect(cell.left() + 13, 17, 14, 9), 200 * 16, 140 * 16);
    QFont font = p.font();
    font.setPixelSize(8);
    p.setFont(font);
    p.setPen(Qt::darkGray);
    p.drawText(QRect(cell.left(), 31, kCell, 9), Qt::AlignCenter, QString::number(i));
  }
  count_ = kDrawnCount;
}

QPixmap THeadImages::Head(int n, bool grey) const
{
  // Count() loads the strip first, and any number outside it, negative ones included, gets a white
  // cell.
  if (n < 0 || n >= Count()) {
    QPixmap blank(kCell, kCell);
    blank.fill(Qt::white);
    return blank;
  }
  QPixmap head = strip_.copy(n * kCell, 0, kCell, kCell);
  if (grey) {
    QImage image = head.toImage().convertToFormat(QImage::Format_Grayscale8);
    head = QPixmap::fromImage(image);
  }
  return head;
}
