#include "zavMainImages.h"

#include "zavPaths.h"

#include <QDate>
#include <QImage>
#include <QPainter>

TMainImages::TMainImages(const QString& resourceDir) : folder_(resourceDir)
{
  const auto path = [&](const char* relative) { return ResolveProgramPath(resourceDir, QLatin1String(relative)); };
  head20_ = Strip(path("Picture/Resource/ImgsHead20.bmp"), 20);
  head40_ = Strip(path("Picture/Resource/ImgsHead40.bmp"), 40);
  marks_ = Strip(path("Picture/Resource/StatusMark.png"), 12);
  diamonds_ = Strip(path("Picture/Resource/Diamond.png"), 16);
  expand_ = Strip(path("Picture/Resource/Expand.png"), 20);
  rooms_ = Strip(path("Picture/Resource/Room.png"), 16);
  crowd_ = QPixmap(path("Picture/Resource/CROWD_ICO.png"));
  for (int i = 0; i < kTrayImages; ++i)
    tray_.push_back(QPixmap(ResolveProgramPath(resourceDir, QStringLiteral("Picture/Resource/Tray%1.png").arg(i))));
  // A dated picture ("Picture/Holiday/MMDD.bmp") when one is laid out for today, else the welcome picture.
  welcome_ = QPixmap(ResolveProgramPath(
      resourceDir,
      QStringLiteral("Picture/Holiday/%1.bmp").arg(QDate::currentDate().toString(QStringLiteral("MMdd")))));
  if (welcome_.isNull())
    welcome_ = QPixmap(path("Picture/welcom.bmp"));
}

QVector<QPixmap> TMainImages::Strip(const QString& path, int width)
{
  QVector<QPixmap> out;
  const QPixmap strip(path);
  if (strip.isNull())
    return out;
  for (int x = 0; x + width <= strip.width(); x += width)
    out.push_back(strip.copy(x, 0, width, strip.height()));
  return out;
}

QPixmap TMainImages::Pick(const QVector<QPixmap>& list, int index)
{
  return index >= 0 && index < list.size() ? list[index] : QPixmap();
}

QIcon TMainImages::Tray(int index) const
{
  const QPixmap picture = Pick(tray_, index);
  if (!picture.isNull())
    return QIcon(picture);
  // Without the pictures the tray still shows something of the right size.
  QPixmap blank(22, 22);
  blank.fill(index == 6 ? Qt::transparent : QColor(0x3d, 0x8e, 0xe0));
  return QIcon(blank);
}

QPixmap TMainImages::Grey(const QPixmap& picture)
{
  if (picture.isNull())
    return picture;
  QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb c = line[x];
      const int grey = (qRed(c) * 77 + qGreen(c) * 151 + qBlue(c) * 28) / 256;
      line[x] = qRgba(grey, grey, grey, qAlpha(c));
    }
  }
  return QPixmap::fromImage(image);
}

QPixmap TMainImages::HeadForStatus(const QPixmap& head, int status, bool withHiddenMark) const
{
  if (head.isNull())
    return head;
  if (status == 3 || (status == 2 && !withHiddenMark))
    return Grey(head);
  if (status == 1 || status == 2) {
    QPixmap marked = head;
    const QPixmap mark = StatusMark(status == 1 ? MarkAway : MarkHidden);
    QPainter p(&marked);
    p.drawPixmap(marked.width() - mark.width(), marked.height() - mark.height(), mark);
    return marked;
  }
  return head;
}
