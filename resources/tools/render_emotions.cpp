// Renders the emoticon pictures of picture/Emotion and picture/Emotion3D from the Noto Color Emoji font
// (Debian package fonts-noto-color-emoji) as PNG files; make_resources.sh turns them into the GIF files.
// Run once by hand when the set changes; the resulting GIF files are kept in the repository.  The ordinary set fills
// the picker's grid (6 rows of 15); the demo server's catalogue (server/zavServerCli.cpp) names them in this order.
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>

namespace {

void Render(const QStringList& glyphs, int size, const QString& folder, const QFont& font)
{
  QDir().mkpath(folder);
  for (int i = 0; i < glyphs.size(); ++i) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QFont f = font;
    f.setPixelSize(size * 8 / 10);
    painter.setFont(f);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, glyphs[i]);
    painter.end();
    image.save(QStringLiteral("%1/%2.png").arg(folder).arg(i, 4, 10, QLatin1Char('0')));
  }
}

}  // namespace

int main(int argc, char** argv)
{
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: render_emotions <out folder>\n");
    return 2;
  }
  const int id = QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"));
  if (id < 0) {
    std::fprintf(stderr, "Noto Color Emoji not found\n");
    return 1;
  }
  const QFont font(QFontDatabase::applicationFontFamilies(id).value(0));
  const QString ordinary = QString::fromUtf8(
      "😀😃😄😁😆😅😂🤣😊😇🙂🙃😉😌😍🥰😘😗😙😚😋😛😝😜🤪🤨🧐🤓"
      "😎"
      "🤩"
      "🥳😏😒😞😔😟😕🙁😣😖😫😩🥺😢😭😤😠😡🤬🤯😳🥵🥶😱😨😰😥😓"
      "🤗"
      "🤔"
      "😶😐😑😬🙄😯😦😧😮😲🥱😴🤤😪😵🤐🥴🤢🤮🤧😷🤒🤕🤑🤠😈👻🤡"
      "😺"
      "😸");
  const QString threeD = QString::fromUtf8("👍👎👏🙏💪💖💔🌹🎁🎂☕🍺🎉⭐🌙🌞🐷🐶🐱🐼");
  QStringList a, b;
  for (qsizetype i = 0; i < ordinary.size();) {
    const qsizetype n = ordinary.at(i).isHighSurrogate() ? 2 : 1;
    a << ordinary.mid(i, n);
    i += n;
  }
  for (qsizetype i = 0; i < threeD.size();) {
    const qsizetype n = threeD.at(i).isHighSurrogate() ? 2 : 1;
    b << threeD.mid(i, n);
    i += n;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  Render(a, 24, out + QStringLiteral("/Emotion"), font);
  Render(b, 40, out + QStringLiteral("/Emotion3D"), font);
  std::printf("%lld ordinary, %lld 3D\n", static_cast<long long>(a.size()), static_cast<long long>(b.size()));
  return 0;
}
