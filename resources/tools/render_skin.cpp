// Draws the main window's pictures in the colours of the skin (Skin/zv2008.qss: blues #0d5db3, #3d8ee0, #8fb4d9
// on #eaf3fb): head strips of 20 and 40 pixels, status marks, diamonds, the crowd icon, the expand glyphs, the room
// images, the tray images, the left-bar buttons, the welcome picture and the file-transfer notice icons.  Run by
// make_resources.sh:
//   render_skin OUTPUT_FOLDER        (writes OUTPUT_FOLDER/Picture/... and OUTPUT_FOLDER/Images/...)
#include <QColor>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <cstdio>

namespace {

// The skin's four colours from the header, darkest first: kDeep mostly draws outlines, kMid mostly
// fills shapes, and kLight and kPale serve as secondary fills and backgrounds.
const QColor kDeep(0x0d, 0x5d, 0xb3);
const QColor kMid(0x3d, 0x8e, 0xe0);
const QColor kLight(0x8f, 0xb4, 0xd9);
const QColor kPale(0xea, 0xf3, 0xfb);

// Uses premultiplied ARGB so antialiased edges blend. The canvas starts transparent, or white when
// the caller asks for an opaque picture.
QImage Canvas(int w, int h, bool transparent = true)
{
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(transparent ? Qt::transparent : Qt::white);
  return image;
}

// Creates the parent folder first: section(u'/', 0, -2) keeps everything before the last slash, so
// "out/Picture/Resource/Room.png" gives "out/Picture/Resource". A failed write is only reported on
// stderr; the run goes on, and main still returns 0.
void Save(const QImage& image, const QString& path)
{
  QDir().mkpath(path.section(u'/', 0, -2));
  if (!image.save(path))
    std::fprintf(stderr, "render_skin: cannot write %s\n", qPrintable(path));
}

// One head: a round face on a coloured disc; the palette turns with the head number.
void DrawHead(QPainter& p, const QRectF& r, int index)
{
  // Three choices follow from the head number: the disc colour is index % 8, the hair colour is
  // (index / 2) % 4, and odd numbers get long hair. For example, head 5 gets disc 5, hair 2 and
  // long hair, so a strip of 16 repeats each disc twice.
  static const QColor discs[] = {QColor(0x3d, 0x8e, 0xe0), QColor(0xe0, 0x6c, 0x8e), QColor(0x4c, 0xb0, 0x6a),
                                 QColor(0xf0, 0xa0, 0x30), QColor(0x8a, 0x6c, 0xd8), QColor(0x2f, 0xb5, 0xb5),
                                 QColor(0xd9, 0x5b, 0x43), QColor(0x5b, 0x7b, 0xa8)};
  static const QColor hair[] = {QColor(0x3a, 0x2a, 0x1e), QColor(0x7a, 0x4a, 0x22), QColor(0x1e, 0x1e, 0x26),
                                QColor(0xb0, 0x70, 0x30)};
  const QColor disc = discs[index % 8];
  // Every coordinate is a fraction of the width s, so the same drawing scales to the 20- and
  // 40-pixel strips; the rectangle is taken as square.
  const qreal s = r.width();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // The gradient's centre sits a fifth of s up and to the left, with a radius of 0.8 s, so the
  // disc looks lit from the top left.
  QRadialGradient bg(r.center() - QPointF(s * 0.2, s * 0.2), s * 0.8);
  bg.setColorAt(0, disc.lighter(150));
  bg.setColorAt(1, disc);
  p.setPen(QPen(disc.darker(140), s / 20.0));
  p.setBrush(bg);
  // The 3% inset on each side is wider than half the pen (s/20 / 2 = 2.5% of s), so the outline
  // stays inside its own cell and does not touch the neighbouring head.
  p.drawRoundedRect(r.adjusted(s * 0.03, s * 0.03, -s * 0.03, -s * 0.03), s * 0.22, s * 0.22);
  // shoulders
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 200));
  // This ellipse reaches 1.18 s below the top, past the cell, so the image edge cuts it off and
  // only its upper part shows as shoulders.
  p.drawEllipse(QRectF(r.left() + s * 0.18, r.top() + s * 0.68, s * 0.64, s * 0.5));
  // face
  p.setBrush(QColor(0xff, 0xe0, 0xc4));
  p.drawEllipse(QRectF(r.left() + s * 0.28, r.top() + s * 0.2, s * 0.44, s * 0.48));
  // hair: short or long by the number
  p.setBrush(hair[(index / 2) % 4]);
  // Two cubic curves make a crescent: an outer dome from temple to temple over the head, then an
  // inner curve back across the forehead.
  QPainterPath cap;
  cap.moveTo(r.left() + s * 0.26, r.top() + s * 0.44);
  cap.cubicTo(r.left() + s * 0.24, r.top() + s * 0.08, r.left() + s * 0.76, r.top() + s * 0.08, r.left() + s * 0.74,
              r.top() + s * 0.44);
  cap.cubicTo(r.left() + s * 0.66, r.top() + s * 0.28, r.left() + s * 0.4, r.top() + s * 0.3, r.left() + s * 0.26,
              r.top() + s * 0.44);
  p.drawPath(cap);
  // Odd heads get two strips hanging beside the face as long hair.
  if (index % 2 == 1) {
    p.drawRect(QRectF(r.left() + s * 0.25, r.top() + s * 0.36, s * 0.07, s * 0.3));
    p.drawRect(QRectF(r.left() + s * 0.68, r.top() + s * 0.36, s * 0.07, s * 0.3));
  }
  // eyes and smile
  p.setBrush(QColor(0x33, 0x33, 0x33));
  // The eye radius is at least 1.5 pixels: at s = 20, 0.05 s is only 1, so the floor applies; at s
  // = 40 it is 2.
  const qreal eye = std::max(1.5, s * 0.05);
  p.drawEllipse(QPointF(r.left() + s * 0.42, r.top() + s * 0.46), eye, eye);
  p.drawEllipse(QPointF(r.left() + s * 0.58, r.top() + s * 0.46), eye, eye);
  // The smile is drawn only on the 40-pixel heads; at 20 its pen would be 20/28 ≈ 0.7 pixel wide.
  // Arc angles are in sixteenths of a degree: from 200°, spanning 140°, which is the lower part of
  // the ellipse.
  if (s >= 30) {
    p.setPen(QPen(QColor(0xc0, 0x50, 0x50), s / 28.0, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(r.left() + s * 0.42, r.top() + s * 0.5, s * 0.16, s * 0.1), 200 * 16, 140 * 16);
  }
  // Restores the pen, brush and hints so nothing leaks into the next head of the strip.
  p.restore();
}

void HeadStrip(const QString& path, int size, int count)
{
  // Head i sits at x = i * size, so 16 heads of 20 pixels make a 320 x 20 strip. The strip is
  // drawn on white and converted to RGB888, as the .bmp file keeps no alpha.
  QImage image = Canvas(size * count, size, false);
  QPainter p(&image);
  for (int i = 0; i < count; ++i)
    DrawHead(p, QRectF(i * size, 0, size, size), i);
  p.end();
  Save(image.convertToFormat(QImage::Format_RGB888), path);
}

// Status marks, 12 x 12: 0 away (a clock face), 1 hidden (a closed eye on grey).
void StatusMarks(const QString& path)
{
  // Two 12-pixel marks sit side by side in a 24 x 12 image. Shapes start at 0.5 so the 1-pixel
  // pens fall on pixel centres.
  QImage image = Canvas(24, 12);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0xb0, 0x70, 0x00), 1));
  p.setBrush(QColor(0xff, 0xcc, 0x33));
  p.drawEllipse(QRectF(0.5, 0.5, 11, 11));
  p.setPen(QPen(QColor(0x60, 0x40, 0x00), 1.2));
  // The clock hands run from the centre (6, 6): one up to the top, one down to the right.
  p.drawLine(QPointF(6, 6), QPointF(6, 2.5));
  p.drawLine(QPointF(6, 6), QPointF(8.8, 7.2));
  p.setPen(QPen(QColor(0x60, 0x60, 0x60), 1));
  p.setBrush(QColor(0xc8, 0xc8, 0xc8));
  p.drawEllipse(QRectF(12.5, 0.5, 11, 11));
  p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.2));
  // The same lower arc as the smile, drawn on the grey disc as a closed eye.
  p.drawArc(QRectF(15, 3, 6, 5), 200 * 16, 140 * 16);
  p.end();
  Save(image, path);
}

// Diamonds, 16 x 16: blue, red, gold.
void Diamonds(const QString& path)
{
  // Gem i occupies x = i * 16 of the 48 x 16 image. Its outline is a flat top from x+4 to x+12,
  // widening to x+1..x+15 at y = 6, then down to a point at (x+8, 14.5).
  const QColor colours[] = {QColor(0x3d, 0x9e, 0xf0), QColor(0xe8, 0x40, 0x60), QColor(0xf0, 0xb0, 0x20)};
  QImage image = Canvas(48, 16);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  for (int i = 0; i < 3; ++i) {
    const qreal x = i * 16;
    QPainterPath gem;
    gem.moveTo(x + 4, 2.5);
    gem.lineTo(x + 12, 2.5);
    gem.lineTo(x + 15, 6);
    gem.lineTo(x + 8, 14.5);
    gem.lineTo(x + 1, 6);
    gem.closeSubpath();
    QLinearGradient g(x, 2, x + 16, 14);
    g.setColorAt(0, colours[i].lighter(160));
    g.setColorAt(1, colours[i]);
    p.setPen(QPen(colours[i].darker(150), 0.8));
    p.setBrush(g);
    p.drawPath(gem);
    p.setPen(QPen(QColor(255, 255, 255, 180), 0.8));
    // Translucent white lines draw the girdle at y = 6 and one facet running from the top edge to
    // the point.
    p.drawLine(QPointF(x + 1.5, 6), QPointF(x + 14.5, 6));
    p.drawLine(QPointF(x + 6, 2.5), QPointF(x + 8, 14));
  }
  p.end();
  Save(image, path);
}

// The crowd icon, 20 x 20: three heads.
void CrowdIcon(const QString& path)
{
  QImage image = Canvas(20, 20);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // The person lambda draws a head of radius r at (cx, cy), then the upper half of an ellipse 3.4
  // r wide, starting 0.9 r below the centre, as the body.
  const auto person = [&](qreal cx, qreal cy, qreal r, const QColor& c) {
    p.setPen(QPen(c.darker(150), 0.8));
    p.setBrush(c);
    p.drawEllipse(QPointF(cx, cy), r, r);
    p.drawChord(QRectF(cx - r * 1.7, cy + r * 0.9, r * 3.4, r * 3.2), 0, 180 * 16);
  };
  // The two paler side figures are drawn first, so the larger middle one overlaps them.
  person(5, 7, 2.8, QColor(0x8f, 0xb4, 0xd9));
  person(15, 7, 2.8, QColor(0x8f, 0xb4, 0xd9));
  person(10, 8.5, 3.4, kMid);
  p.end();
  Save(image, path);
}

// Expand glyphs, 20 x 20: 0 collapsed (pointing right), 1 expanded (pointing down).
void ExpandGlyphs(const QString& path)
{
  // Two 20-pixel cells: a right-pointing triangle in the first, a down-pointing one in x 20..40.
  QImage image = Canvas(40, 20);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x50, 0x70, 0x90));
  p.drawPolygon(QPolygonF({QPointF(8, 5.5), QPointF(13.5, 10), QPointF(8, 14.5)}));
  p.drawPolygon(QPolygonF({QPointF(25.5, 8), QPointF(34.5, 8), QPointF(30, 13.5)}));
  p.end();
  Save(image, path);
}

// Room images, 16 x 16: 0 a room (a speech bubble), 1 a category (a folder), 2 the favourites (a star).
void RoomImages(const QString& path)
{
  // Three 16-pixel cells: the bubble starts at x = 1.5, the folder at 17.5, and the star is
  // centred at x = 40.
  QImage image = Canvas(48, 16);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kDeep, 0.8));
  p.setBrush(QColor(0xd4, 0xf1, 0xfb));
  p.drawRoundedRect(QRectF(1.5, 2.5, 13, 9), 3, 3);
  p.drawPolygon(QPolygonF({QPointF(4, 11), QPointF(4, 14.5), QPointF(8, 11)}));
  p.setBrush(QColor(0xf5, 0xc8, 0x50));
  p.setPen(QPen(QColor(0xa0, 0x78, 0x10), 0.8));
  p.drawRect(QRectF(17.5, 4.5, 13, 9.5));
  p.drawRect(QRectF(17.5, 2.5, 6, 2));
  QPolygonF star;
  // Ten points alternate between radius 7 and radius 3 every 36°, starting straight up at −π/2.
  // For example, i = 0 gives the top tip (40, 1.5), since 8.5 − 7 = 1.5.
  for (int i = 0; i < 10; ++i) {
    const double a = -M_PI / 2 + i * M_PI / 5;
    const double r = i % 2 ? 3.0 : 7.0;
    star << QPointF(40 + r * std::cos(a), 8.5 + r * std::sin(a));
  }
  p.setBrush(QColor(0xff, 0xc0, 0x20));
  p.setPen(QPen(QColor(0xc0, 0x80, 0x00), 0.8));
  p.drawPolygon(star);
  p.end();
  Save(image, path);
}

// Tray images, 22 x 22: 0 online, 1 away, 2 hidden, 3 offline, 4 system notice, 5 chat message, 6 blank.
void TrayImages(const QString& folder)
{
  // Each state is written to its own file, Tray0.png to Tray6.png. Index 6 matches no branch, so
  // it is saved fully transparent.
  for (int i = 0; i < 7; ++i) {
    QImage image = Canvas(22, 22);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (i <= 3) {
      // Offline (3) uses grey; 0 to 2 share kMid, and 1 and 2 add a yellow or grey dot at the
      // lower right.
      QColor body = i == 3 ? QColor(0x9a, 0xa4, 0xae) : kMid;
      QRadialGradient g(QPointF(8, 7), 14);
      g.setColorAt(0, body.lighter(150));
      g.setColorAt(1, body);
      p.setPen(QPen(body.darker(140), 1));
      p.setBrush(g);
      p.drawEllipse(QRectF(1.5, 1.5, 19, 19));
      // If the named family is missing, QFont matching falls back to another font.
      QFont f(QStringLiteral("DejaVu Sans"), 8, QFont::Bold);
      p.setFont(f);
      p.setPen(Qt::white);
      p.drawText(QRectF(1, 1, 20, 20), Qt::AlignCenter, QStringLiteral("ZV"));
      if (i == 1) {
        p.setPen(QPen(QColor(0xb0, 0x70, 0x00), 1));
        p.setBrush(QColor(0xff, 0xcc, 0x33));
        p.drawEllipse(QRectF(12.5, 12.5, 9, 9));
      } else if (i == 2) {
        p.setPen(QPen(QColor(0x50, 0x50, 0x50), 1));
        p.setBrush(QColor(0xc8, 0xc8, 0xc8));
        p.drawEllipse(QRectF(12.5, 12.5, 9, 9));
      }
    } else if (i == 4 || i == 5) {
      const QColor c = i == 4 ? QColor(0xe0, 0x50, 0x30) : kMid;
      p.setPen(QPen(c.darker(140), 1));
      p.setBrush(c.lighter(115));
      p.drawRoundedRect(QRectF(1.5, 4.5, 19, 13), 2, 2);
      p.setPen(QPen(Qt::white, 1.4));
      // Two white lines from the upper corners meet at (11, 12) to draw the envelope flap.
      p.drawLine(QPointF(2.5, 5.5), QPointF(11, 12));
      p.drawLine(QPointF(19.5, 5.5), QPointF(11, 12));
      if (i == 4) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xff, 0xe0, 0x40));
        // Only the system notice (4) gets the yellow dot, partly above the envelope's top edge.
        p.drawEllipse(QRectF(14, 0.5, 7.5, 7.5));
      }
    }
    p.end();
    Save(image, folder + QStringLiteral("/Tray%1.png").arg(i));
  }
}

// Left-bar buttons, 36 x 36, plain and under the mouse ("_m").
void LeftBar(const QString& folder)
{
  // Each entry gives the file name, the icon to draw and whether the hover frame is added; "zv"
  // has no "_m" variant.
  enum Kind { Friend, Room, Lookup, Game };
  const struct {
    const char* name;
    Kind kind;
    bool hover;
  } buttons[] = {{"zv", Friend, false},      {"chat", Room, false}, {"chat_m", Room, true}, {"lookup", Lookup, false},
                 {"lookup_m", Lookup, true}, {"game", Game, false}, {"game_m", Game, true}};
  for (const auto& b : buttons) {
    // The canvas is opaque, then painted kPale so every button shares the skin's background before
    // the RGB888 conversion.
    QImage image = Canvas(36, 36, false);
    image.fill(kPale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The hover frame is a white-to-pale-blue gradient in a rounded rectangle with a blue outline.
    if (b.hover) {
      QLinearGradient g(0, 0, 0, 36);
      g.setColorAt(0, QColor(0xff, 0xff, 0xff));
      g.setColorAt(1, QColor(0xb9, 0xd6, 0xf2));
      p.setPen(QPen(QColor(0x7e, 0xa7, 0xd2), 1));
      p.setBrush(g);
      p.drawRoundedRect(QRectF(0.5, 0.5, 35, 35), 5, 5);
    }
    // The shared outline pen; Lookup replaces it with a 3-pixel round-capped pen for the lens and
    // handle.
    p.setPen(QPen(kDeep, 1.2));
    switch (b.kind) {
    case Friend:
      p.setBrush(kMid);
      p.drawEllipse(QRectF(12, 6, 12, 12));
      p.drawChord(QRectF(7, 18, 22, 18), 0, 180 * 16);
      break;
    case Room:
      p.setBrush(QColor(0xd4, 0xf1, 0xfb));
      p.drawRoundedRect(QRectF(5, 7, 20, 14), 4, 4);
      p.setBrush(kLight);
      p.drawRoundedRect(QRectF(12, 14, 19, 13), 4, 4);
      // The small triangle is the tail of the second, front bubble.
      p.drawPolygon(QPolygonF({QPointF(26, 26), QPointF(29, 31), QPointF(21, 26)}));
      break;
    case Lookup:
      p.setPen(QPen(kDeep, 3, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(QColor(0xd4, 0xf1, 0xfb));
      p.drawEllipse(QRectF(7, 7, 15, 15));
      p.drawLine(QPointF(20, 20), QPointF(29, 29));
      break;
    case Game: {
      p.setBrush(kMid);
      p.drawRoundedRect(QRectF(4, 11, 28, 15), 7, 7);
      p.setPen(QPen(Qt::white, 2));
      p.drawLine(QPointF(10, 18.5), QPointF(16, 18.5));
      p.drawLine(QPointF(13, 15.5), QPointF(13, 21.5));
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0xff, 0xd0, 0x40));
      p.drawEllipse(QPointF(23, 16.5), 2, 2);
      p.setBrush(QColor(0xff, 0x70, 0x70));
      p.drawEllipse(QPointF(26.5, 20.5), 2, 2);
      break;
    }
    }
    p.end();
    // The file name comes from the table, e.g. "lookup_m" gives folder/lookup_m.bmp.
    Save(image.convertToFormat(QImage::Format_RGB888), folder + QStringLiteral("/%1.bmp").arg(b.name));
  }
}

// The welcome picture, 250 x 110: a sky gradient, soft clouds, the site mark and two speech bubbles.
void Welcome(const QString& path)
{
  QImage image = Canvas(250, 110, false);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 0, 110);
  sky.setColorAt(0, QColor(0x5a, 0xa8, 0xee));
  sky.setColorAt(1, QColor(0xd8, 0xec, 0xfb));
  // The sky gradient fills the whole 250 x 110 image before anything else is drawn.
  p.fillRect(image.rect(), sky);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 150));
  // The clouds are translucent ellipses reaching past the bottom and sides, so only their rounded
  // tops show.
  for (const QRectF& c : {QRectF(-20, 80, 120, 50), QRectF(60, 88, 140, 50), QRectF(170, 78, 110, 50)})
    p.drawEllipse(c);
  // two chat bubbles
  p.setBrush(QColor(255, 255, 255, 235));
  p.setPen(QPen(kDeep, 1));
  // The white bubble has a tail pointing down to the left; the yellow one drawn next overlaps its
  // lower right.
  p.drawRoundedRect(QRectF(168, 18, 60, 30), 10, 10);
  p.drawPolygon(QPolygonF({QPointF(182, 47), QPointF(178, 58), QPointF(192, 47)}));
  p.setBrush(QColor(0xff, 0xf4, 0xc8, 235));
  p.drawRoundedRect(QRectF(190, 44, 44, 24), 8, 8);
  p.setPen(Qt::NoPen);
  p.setBrush(kMid);
  // The three dots at x = 185, 198 and 211 sit inside the first bubble (x 168..228), at its middle
  // height 18 + 15 = 33.
  for (int i = 0; i < 3; ++i)
    p.drawEllipse(QPointF(185 + i * 13, 33), 3, 3);
  QFont title(QStringLiteral("DejaVu Sans"), 24, QFont::Bold);
  p.setFont(title);
  // A drop shadow: the same title drawn 2 pixels right and down in translucent dark blue before
  // the white copy.
  p.setPen(QColor(0x0d, 0x3d, 0x80, 120));
  p.drawText(QRectF(18, 20, 150, 44), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("ZAVIO"));
  p.setPen(Qt::white);
  p.drawText(QRectF(16, 18, 150, 44), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("ZAVIO"));
  // The tagline is Chinese text, so a CJK family is named.
  QFont sub(QStringLiteral("Noto Sans CJK SC"), 10);
  p.setFont(sub);
  p.setPen(QColor(0x0d, 0x3d, 0x80));
  p.drawText(QRectF(18, 62, 200, 20), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("随时随地，畅聊无限"));
  p.end();
  Save(image.convertToFormat(QImage::Format_RGB888), path);
}

// The advertisement strip at the bottom of the signed-in panel, 230 x 36.
void Advert(const QString& path)
{
  // The advert has a horizontal gradient with a rounded border and is saved as PNG.
  QImage image = Canvas(230, 36, false);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 230, 0);
  g.setColorAt(0, QColor(0xff, 0xf4, 0xd8));
  g.setColorAt(1, QColor(0xff, 0xe0, 0xa8));
  p.setPen(QPen(QColor(0xe0, 0xb0, 0x60), 1));
  p.setBrush(g);
  p.drawRoundedRect(QRectF(0.5, 0.5, 229, 35), 4, 4);
  p.setFont(QFont(QStringLiteral("Noto Sans CJK SC"), 9, QFont::Bold));
  p.setPen(QColor(0xb0, 0x50, 0x10));
  p.drawText(QRectF(10, 0, 210, 36), Qt::AlignCenter, QStringLiteral("交友社区 · 认识更多新朋友"));
  p.end();
  Save(image, path);
}

// The file-transfer notice icons, 16 x 16 on white: a page with a folded corner (File), and the same page crossed out
// in the notices' stop colour #990000 (FileClose).
void FileIcon(const QString& path, bool closed)
{
  QImage image = Canvas(16, 16, false);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath page;
  // The page outline cuts the top-right corner from (9.5, 1.5) to (12.5, 4.5); the triangle drawn
  // after it fills that cut as the fold.
  page.moveTo(3.5, 1.5);
  page.lineTo(9.5, 1.5);
  page.lineTo(12.5, 4.5);
  page.lineTo(12.5, 14.5);
  page.lineTo(3.5, 14.5);
  page.closeSubpath();
  QLinearGradient g(0, 0, 0, 16);
  g.setColorAt(0, Qt::white);
  g.setColorAt(1, kPale);
  p.setPen(QPen(kDeep, 1));
  p.setBrush(g);
  p.drawPath(page);
  p.setBrush(kLight);
  p.drawPolygon(QPolygonF({QPointF(9.5, 1.5), QPointF(9.5, 4.5), QPointF(12.5, 4.5)}));
  p.setPen(QPen(kMid, 1));
  // The loop draws three text lines at y = 7.5, 9.5 and 11.5.
  for (int y = 7; y <= 12; y += 2)
    p.drawLine(QPointF(5.5, y + 0.5), QPointF(10.5, y + 0.5));
  if (closed) {
    // The red cross covers the lower-right quarter, over the page lines.
    p.setPen(QPen(QColor(0x99, 0x00, 0x00), 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(8, 8), QPointF(14, 14));
    p.drawLine(QPointF(14, 8), QPointF(8, 14));
  }
  p.end();
  Save(image, path);
}

}  // namespace

int main(int argc, char** argv)
{
  QGuiApplication app(argc, argv);
  // Without an argument, the output goes under the current folder.
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  const QString pic = out + QStringLiteral("/Picture");
  // Both strips hold 16 heads, making images of 320 x 20 and 640 x 40.
  HeadStrip(pic + QStringLiteral("/Resource/ImgsHead20.bmp"), 20, 16);
  HeadStrip(pic + QStringLiteral("/Resource/ImgsHead40.bmp"), 40, 16);
  StatusMarks(pic + QStringLiteral("/Resource/StatusMark.png"));
  Diamonds(pic + QStringLiteral("/Resource/Diamond.png"));
  CrowdIcon(pic + QStringLiteral("/Resource/CROWD_ICO.png"));
  ExpandGlyphs(pic + QStringLiteral("/Resource/Expand.png"));
  RoomImages(pic + QStringLiteral("/Resource/Room.png"));
  // TrayImages gets a folder and names its seven files itself.
  TrayImages(pic + QStringLiteral("/Resource"));
  LeftBar(pic + QStringLiteral("/pic/left"));
  Welcome(pic + QStringLiteral("/welcom.bmp"));
  Advert(pic + QStringLiteral("/pic/imgGuangao.png"));
  // The file-transfer icons go under Images rather than Picture.
  FileIcon(out + QStringLiteral("/Images/File.png"), false);
  FileIcon(out + QStringLiteral("/Images/FileClose.png"), true);
  return 0;
}
