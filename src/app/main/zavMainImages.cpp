/*
 * Reads the main window's pictures from the resource folder, each set on first request. The small
 * strips are all read together into one cache. The tray icons and the welcome picture have a cache
 * slot each, filled by the const getters through mutable members. Strip cuts one file into
 * equal-width tiles. Pick and Head40 return an empty picture for any index outside their set, so
 * callers never index out of range. HeadForStatus turns a head into its status look, either greyed
 * or with a corner mark.
 */
#include "zavMainImages.h"

#include "zavPaths.h"

#include <QDate>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>

TMainImages::TMainImages(const QString& resourceDir) : folder_(resourceDir), heads40_(resourceDir) {}

TMainImages::~TMainImages() = default;

QString TMainImages::Path(const QString& relative) const
{
  return ResolveProgramPath(folder_, relative);
}

// One call fills every strip at once; later calls return the same set. A missing file leaves its
// vector empty, so every Pick on it gives an empty picture.
const TMainImages::TStrips& TMainImages::Strips() const
{
  if (!strips_) {
    strips_ = std::make_unique<TStrips>();
    strips_->head20 = Strip(Path(QStringLiteral("Picture/Resource/ImgsHead20.bmp")), 20);
    strips_->marks = Strip(Path(QStringLiteral("Picture/Resource/StatusMark.png")), 12);
    strips_->diamonds = Strip(Path(QStringLiteral("Picture/Resource/Diamond.png")), 16);
    strips_->expand = Strip(Path(QStringLiteral("Picture/Resource/Expand.png")), 20);
    strips_->rooms = Strip(Path(QStringLiteral("Picture/Resource/Room.png")), 16);
    strips_->crowd = Load(Path(QStringLiteral("Picture/Resource/CROWD_ICO.png")));
  }
  return *strips_;
}

// Out-of-range ids give an empty picture, never a call into heads40_.
QPixmap TMainImages::Head40(int headId) const
{
  return headId >= 0 && headId < heads40_.Count() ? heads40_.Head(headId) : QPixmap();
}

const QPixmap& TMainImages::Welcome() const
{
  if (!welcome_) {
    // A dated picture ("Picture/Holiday/MMDD.bmp") when one is laid out for today, else the welcome picture.
    welcome_ =
        Load(Path(QStringLiteral("Picture/Holiday/%1.bmp").arg(QDate::currentDate().toString(QStringLiteral("MMdd")))));
    // No dated file for today: Load returns a null picture, and the plain welcome picture is used
    // instead.
    if (welcome_->isNull())
      welcome_ = Load(Path(QStringLiteral("Picture/welcom.bmp")));
  }
  return *welcome_;
}

QPixmap TMainImages::Load(const QString& path)
{
  // The format named by the suffix: a picture of a format Qt reads itself then never loads the image plugins.
  if (!QFileInfo::exists(path))
    return {};
  QImageReader reader(path, QFileInfo(path).suffix().toLower().toLatin1());
  reader.setAutoDetectImageFormat(false);
  return QPixmap::fromImageReader(&reader);
}

// Tiles are cut left to right, keeping the full height. For example, a 100-pixel-wide file cut at
// width 45 gives tiles at x = 0 and x = 45, and the last 10 columns are dropped.
QVector<QPixmap> TMainImages::Strip(const QString& path, int width)
{
  QVector<QPixmap> out;
  const QPixmap strip = Load(path);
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
  QPixmap picture;
  if (index >= 0 && index < kTrayImages) {
    std::optional<QPixmap>& slot = tray_[static_cast<size_t>(index)];
    // A failed load still fills the slot with an empty picture, so a missing file is not looked
    // for again.
    if (!slot)
      slot = Load(Path(QStringLiteral("Picture/Resource/Tray%1.png").arg(index)));
    picture = *slot;
  }
  if (!picture.isNull())
    return QIcon(picture);
  // Without the pictures the tray still shows something of the right size.
  QPixmap blank(22, 22);
  // An out-of-range index also ends here and gets the blue blank.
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
      // The weights add up to 256, so white (255, 255, 255) stays 255.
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
  // Status 1 gets the away mark. Status 2 gets the hidden mark only when withHiddenMark is set and
  // is otherwise grey. Any other status returns the head unchanged.
  if (status == 3 || (status == 2 && !withHiddenMark))
    return Grey(head);
  if (status == 1 || status == 2) {
    QPixmap marked = head;
    const QPixmap mark = StatusMark(status == 1 ? MarkAway : MarkHidden);
    // Painting on the copy detaches it from head, so the caller's picture stays unmarked. The mark
    // goes in the bottom-right corner.
    QPainter p(&marked);
    p.drawPixmap(marked.width() - mark.width(), marked.height() - mark.height(), mark);
    return marked;
  }
  return head;
}
