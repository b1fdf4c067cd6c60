/*
 * Answers HTTP GETs under the magic prefix: the bare prefix gets an HTML picker built from the
 * store's current catalogue, and a name of digits with ".swf" or ".svg" gets that file read from
 * the folder. Get finds which entries have a "<stem>.svg" still on disk and hands that set to
 * PickerPage, which only formats.
 */
#include "zavMagicPages.h"

#include "zavServerStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace zav::server {

TMagicPages::TMagicPages(TServerStore& store, QString folder) : m_store(store), m_folder(std::move(folder)) {}

QString TMagicPages::FileStem(qint32 number)
{
  // Zero-pads to at least four digits, so 7 gives "0007" and 12345 stays "12345"; a negative
  // number keeps its sign, as in "-0007".
  return QString::asprintf("%.4d", number);
}

QByteArray TMagicPages::PickerPage(const QList<TMagicEmotion>& catalogue, const QSet<qint32>& stills)
{
  QString body;
  for (const TMagicEmotion& e : catalogue) {
    // The pick link is escaped as a whole before it goes into the href attribute; for entry 12 it
    // reads "magic:/12|".
    const QString link = (kPickPrefix + QString::number(e.number) + QLatin1Char('|')).toHtmlEscaped();
    body += QStringLiteral("<a class=\"m\" id=\"m%1\" href=\"%2\" title=\"%3\">")
                .arg(e.number)
                .arg(link, e.name.toHtmlEscaped());
    // An entry without a still gets a "?" placeholder in a box of the same size, so the grid stays
    // even.
    if (stills.contains(e.number))
      body += QStringLiteral("<img src=\"%1.svg\" alt=\"\">").arg(FileStem(e.number));
    else
      body += QStringLiteral("<span class=\"none\">?</span>");
    body += QStringLiteral("<span class=\"n\">%1</span><span class=\"p\">%2 金币</span></a>")
                .arg(e.name.toHtmlEscaped())
                .arg(e.price);
  }
  // An empty catalogue replaces the empty grid with a single notice paragraph.
  if (catalogue.isEmpty())
    body = QStringLiteral("<p class=\"empty\">还没有魔法表情</p>");
  return (QStringLiteral("<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>魔法表情</title>"
                         "<style>body{font-family:sans-serif;font-size:12px;background:#eef4fb;margin:0;padding:4px;"
                         "color:#0d5db3}a.m{float:left;width:96px;height:112px;margin:3px;text-align:center;"
                         "text-decoration:none;color:#0d5db3;background:#fff;border:1px solid #9cc0e6}"
                         "a.m:hover{border-color:#0d5db3;background:#fffbe8}a.m img,.none{display:block;width:88px;"
                         "height:76px;margin:3px auto 0}.none{font-size:40px;color:#9cc0e6}.n{display:block}"
                         ".p{display:block;color:#c00}.empty{padding:20px}</style></head><body>") +
          body + QStringLiteral("</body></html>\n"))
      .toUtf8();
}

std::optional<THttpPage> TMagicPages::Get(const QString& path)
{
  // Both "/magic/" and "/magic", the prefix without its slash, return the picker.
  if (path == kPrefix || path == kPrefix.chopped(1)) {
    const QList<TMagicEmotion> catalogue = m_store.magicEmotions();
    QSet<qint32> stills;
    const QDir dir(m_folder);
    // Negative numbers are skipped here, so they never get an img tag.
    for (const TMagicEmotion& e : catalogue)
      if (e.number >= 0 && QFileInfo(dir.filePath(FileStem(e.number) + QStringLiteral(".svg"))).isFile())
        stills.insert(e.number);
    return THttpPage{200, "text/html; charset=utf-8", PickerPage(catalogue, stills)};
  }
  if (!path.startsWith(kPrefix))
    return std::nullopt;
  // Only a plain name of digits with one of the two extensions: no folders, no dots elsewhere.
  static const QRegularExpression name(QStringLiteral("^([0-9]{1,10})\\.(swf|svg)$"));
  // Everything after the prefix must match as a whole: "12.svg" passes, while "a/12.svg",
  // "12.svg.bak" or "../x" do not.
  const QString file = path.mid(kPrefix.size());
  const QRegularExpressionMatch m = name.match(file);
  const auto notFound = [] {
    return THttpPage{404, "text/html; charset=utf-8",
                     "<!DOCTYPE html>\n<html><body><p>404 Not Found</p></body></html>\n"};
  };
  // An empty folder means no file is served at all, even for a valid name.
  if (!m.hasMatch() || m_folder.isEmpty())
    return notFound();
  // The requested name is used as given, so "0012.svg" and "12.svg" name different files. A name
  // that is not a regular file, is over kMaxFile (8 MiB), or cannot be opened gets the same 404 as
  // a bad name.
  QFile f(QDir(m_folder).filePath(file));
  if (!QFileInfo(f).isFile() || f.size() > kMaxFile || !f.open(QIODevice::ReadOnly))
    return notFound();
  // The content type follows the captured extension alone.
  const QByteArray type = m.captured(2) == QLatin1String("swf") ? "application/x-shockwave-flash" : "image/svg+xml";
  return THttpPage{200, type, f.readAll()};
}

}  // namespace zav::server
