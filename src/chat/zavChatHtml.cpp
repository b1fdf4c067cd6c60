/*
 * Converts chat messages between the forms the program meets: the editor's browser body, the
 * one-line FONT/STYLE format, plain text, and HTML for the viewer. Received text goes through
 * ParseChatHtml, which keeps only the first FONT style and the characters outside tags. ChatHtmlOf
 * rebuilds the canonical format from that result. Colours are held with red in the low byte and
 * byte-swapped to and from "#rrggbb". Emoticons travel as a backslash marker plus four digits:
 * ChatTextFromEditor makes them from editor images and ExpandEmotions turns them back into image
 * tags.
 */
#include "zavChatHtml.h"

#include "uCrypt.h"

#include <QRegularExpression>

// ---- colours -------------------------------------------------------------------------------------------------

QString ColorToHtml(quint32 color)
{
  // Swaps the low and high bytes so red moves to the top of the printed number: 0x0000FF becomes
  // 0xFF0000 and prints as #ff0000. Bits above the lower 24 are dropped.
  const quint32 rgb = ((color & 0xFFu) << 16) | (color & 0xFF00u) | ((color >> 16) & 0xFFu);
  return QStringLiteral("#%1").arg(rgb, 6, 16, QLatin1Char('0'));
}

quint32 HtmlToColor(const QString& text)
{
  QString t = text.trimmed();
  // Every "#" is removed, not only a leading one. After the hex parse, the same byte swap as
  // ColorToHtml puts red back in the low byte.
  t.replace(QLatin1Char('#'), QString());
  bool ok = false;
  const quint32 rgb = t.toUInt(&ok, 16);
  if (!ok)
    return 0;
  return ((rgb & 0xFFu) << 16) | (rgb & 0xFF00u) | ((rgb >> 16) & 0xFFu);
}

// ---- encoding ------------------------------------------------------------------------------------------------

QString EscapeHtmlText(const QString& text)
{
  QString out;
  out.reserve(text.size() + 16);
  // Works per UTF-16 unit; apostrophes and spaces pass through unchanged.
  for (const QChar c : text) {
    switch (c.unicode()) {
    case '&': out += QStringLiteral("&amp;"); break;
    case '<': out += QStringLiteral("&lt;"); break;
    case '>': out += QStringLiteral("&gt;"); break;
    case '"': out += QStringLiteral("&quot;"); break;
    default: out += c;
    }
  }
  return out;
}

QString DecodeHtmlEntities(const QString& text)
{
  // With no "&" there is nothing to decode, and the input comes back as it is.
  if (!text.contains(QLatin1Char('&')))
    return text;
  QString out;
  out.reserve(text.size());
  qsizetype i = 0;
  while (i < text.size()) {
    const QChar c = text.at(i);
    if (c != QLatin1Char('&')) {
      out += c;
      ++i;
      continue;
    }
    // An entity is at most a few characters up to ";"; "&nbsp" without ";" as old pages write it.
    const qsizetype semi = text.indexOf(QLatin1Char(';'), i + 1);
    // The name is the text between "&" and the next ";" only when that ";" lies within ten
    // characters. Otherwise the name is empty, and the "&" is either copied or read as a bare
    // "&nbsp".
    const QStringView name = (semi > i && semi - i <= 10) ? QStringView(text).mid(i + 1, semi - i - 1) : QStringView();
    char32_t decoded = 0;
    if (!name.isEmpty()) {
      if (name.compare(u"lt", Qt::CaseInsensitive) == 0)
        decoded = '<';
      else if (name.compare(u"gt", Qt::CaseInsensitive) == 0)
        decoded = '>';
      else if (name.compare(u"amp", Qt::CaseInsensitive) == 0)
        decoded = '&';
      else if (name.compare(u"quot", Qt::CaseInsensitive) == 0)
        decoded = '"';
      else if (name.compare(u"apos", Qt::CaseInsensitive) == 0)
        decoded = '\'';
      else if (name.compare(u"nbsp", Qt::CaseInsensitive) == 0)
        decoded = ' ';
      else if (name.startsWith(u'#')) {
        bool ok = false;
        // "#x41" is read as hex and "#65" as decimal; both give 'A'. Zero, values beyond the
        // Unicode range and surrogate code points leave decoded at 0, so the entity stays as text.
        const bool hex = name.size() > 1 && (name.at(1) == u'x' || name.at(1) == u'X');
        const uint v = hex ? name.mid(2).toUInt(&ok, 16) : name.mid(1).toUInt(&ok, 10);
        if (ok && v > 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF))
          decoded = v;
      }
    }
    if (decoded != 0) {
      // Code points above the basic plane need two UTF-16 units: &#x1F600; is appended as a
      // surrogate pair.
      if (decoded >= 0x10000) {
        const QChar pair[2] = {QChar::highSurrogate(decoded), QChar::lowSurrogate(decoded)};
        out.append(pair, 2);
      } else {
        out += QChar(static_cast<char16_t>(decoded));
      }
      // Resumes after the ";" so the whole entity is consumed.
      i = semi + 1;
    } else if (QStringView(text).mid(i, 5).compare(u"&nbsp", Qt::CaseInsensitive) == 0) {
      out += QLatin1Char(' ');
      i += 5;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

QString HtmlEncode(const QString& text)
{
  // Escaping runs first, so the entities and tags added below are not escaped again. The image
  // markers are replaced after the spaces, so the blanks inside the inserted tag stay blanks.
  QString s = EscapeHtmlText(text);
  s.replace(QLatin1Char('\r'), QStringLiteral("&nbsp;<br>"));
  s.replace(QLatin1Char(' '), QStringLiteral("&nbsp;"));
  s.replace(QStringLiteral("[marloBmpStart"), QStringLiteral("<img id="));
  s.replace(QStringLiteral("BmpEndmarlo]"),
            QStringLiteral(" src=\"\\Images\\progress.gif\" hspace=\"2\" vspace=\"2\">"));
  QString out;
  qsizetype from = 0;
  for (;;) {
    const qsizetype at = s.indexOf(QStringLiteral("http://"), from);
    if (at < 0)
      break;
    out += QStringView(s).mid(from, at - from);
    qsizetype end = s.indexOf(QStringLiteral("&nbsp;"), at);
    if (end < 0)
      end = s.size();
    const QString address = s.mid(at, end - at);
    out += QStringLiteral("<a href=\"") + address + QStringLiteral("\" target=\"_blank\"><font color=\"#0000ff\">") +
           address + QStringLiteral("</font></a>");
    from = end;
  }
  out += QStringView(s).mid(from);
  return out;
}

void AppendHtml(THtmlSink* browser, const QString& html)
{
  // A null sink is accepted and ignored.
  if (browser)
    browser->AppendFragment(html);
}

// ---- font style ----------------------------------------------------------------------------------------------

QString TChatFont::StyleText() const
{
  QString s = QStringLiteral("font:");
  if (Bold)
    s += QStringLiteral("bold ");
  if (Italic)
    s += QStringLiteral("italic ");
  // SizePt is clamped only in the output: 30 prints as 24pt and 0 as 1pt.
  s += QString::number(std::clamp(SizePt, 1, 24)) + QStringLiteral("pt ") + Face + QStringLiteral("; color:") +
       ColorToHtml(Color);
  return s;
}

namespace {

bool SafeFace(const QString& face)
{
  // Takes up to 32 letters, digits, blanks, "-" and "_". Any other character, such as a quote, ";"
  // or "<", rejects the whole face, and the default face stays.
  if (face.isEmpty() || face.size() > 32)
    return false;
  for (const QChar c : face) {
    if (!(c.isLetterOrNumber() || c == u' ' || c == u'-' || c == u'_'))
      return false;
  }
  return true;
}

}  // namespace

TChatFont ParseFontStyle(const QString& style)
{
  TChatFont font;
  // Parts are split on ";" and keyed by the text before their first ":". Unknown keys are ignored,
  // and a later font or color part overwrites an earlier one.
  for (const QString& part : style.split(QLatin1Char(';'))) {
    const qsizetype colon = part.indexOf(QLatin1Char(':'));
    if (colon < 0)
      continue;
    const QString key = part.left(colon).trimmed().toLower();
    const QString value = part.mid(colon + 1).trimmed();
    if (key == u"color") {
      // Only exactly six hex digits, with or without "#", are taken; a failed match keeps the
      // default colour 0.
      static const QRegularExpression hex(QStringLiteral("^#?([0-9a-fA-F]{6})$"));
      const auto m = hex.match(value);
      if (m.hasMatch())
        font.Color = HtmlToColor(m.captured(1));
    } else if (key == u"font") {
      QStringList words = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
      bool bold = false, italic = false;
      // Leading bold, italic and normal words are consumed in any order. The first other word must
      // be the size ending in "pt": "bold 12pt Arial" gives bold, 12 and Arial.
      while (!words.isEmpty()) {
        const QString w = words.first().toLower();
        if (w == u"bold")
          bold = true;
        else if (w == u"italic")
          italic = true;
        else if (w != u"normal")
          break;
        words.removeFirst();
      }
      // Without a valid size word the whole font part is ignored, including any bold or italic
      // already seen, because the flags are stored only below.
      if (words.isEmpty() || !words.first().endsWith(QStringLiteral("pt"), Qt::CaseInsensitive))
        continue;
      bool ok = false;
      const int size = words.first().chopped(2).toInt(&ok);
      if (!ok || size < 1)
        continue;
      words.removeFirst();
      const QString face = words.join(QLatin1Char(' '));
      font.Bold = bold;
      font.Italic = italic;
      // Sizes above 24 are cut to 24; sizes below 1 were rejected above. A face that fails
      // SafeFace leaves the default face, while bold, italic and size still apply.
      font.SizePt = std::min(size, 24);
      if (SafeFace(face))
        font.Face = face;
    }
  }
  return font;
}

// ---- emoticon catalogue --------------------------------------------------------------------------------------

std::optional<qint32> TEmotionCatalog::Price(qint32 id) const
{
  // Linear search: the first entry with the id wins. A missing id gives nullopt, which
  // ChatTextFromEditor counts as 0.
  for (const TEmotion3DEntry& e : prices_) {
    if (e.EmotionID == id)
      return e.Price;
  }
  return std::nullopt;
}

QString TEmotionCatalog::Name(qint32 id) const
{
  for (const TEmotionEntry& e : emotions_) {
    if (e.EmotionID == id)
      return e.Name;
  }
  // An empty string when the id is not listed.
  return {};
}

TEmotionCatalog& EmotionCatalog()
{
  // A function-local static, created on first use and shared by every caller.
  static TEmotionCatalog catalog;
  return catalog;
}

QString EmotionCode(qint32 id)
{
  // Zero-padded to four digits, so 7 gives "0007". The width is a minimum, so larger numbers are
  // not cut.
  return QStringLiteral("%1").arg(id, 4, 10, QLatin1Char('0'));
}

// ---- composing -----------------------------------------------------------------------------------------------

namespace {

void RemoveFirst(QString& s, QStringView what)
{
  // Only the first occurrence is removed; later ones stay.
  const qsizetype at = s.indexOf(what);
  if (at >= 0)
    s.remove(at, what.size());
}

bool AllDigits(QStringView s)
{
  for (const QChar c : s) {
    if (c < u'0' || c > u'9')
      return false;
  }
  // An empty view does not count as all digits.
  return !s.isEmpty();
}

}  // namespace

QString ChatTextFromEditor(const QString& bodyHtml, const TEmotionCatalog& catalog, qint32* totalPrice)
{
  QString s = bodyHtml;
  // A typed code loses its marker at its first occurrence, so typed text does not turn into an emoticon there.
  RemoveFirst(s, u"\\e");
  RemoveFirst(s, u"\\E");
  qint32 total = 0;
  // The BODY start tag is skipped up to its ">", and the text is cut at "</BODY>". A "<BODY" with
  // no ">" after it leaves an empty text.
  const qsizetype body = s.indexOf(QStringLiteral("<BODY"), 0, Qt::CaseInsensitive);
  if (body >= 0) {
    s = s.mid(body + 5);
    const qsizetype gt = s.indexOf(QLatin1Char('>'));
    s = gt >= 0 ? s.mid(gt + 1) : QString();
    const qsizetype end = s.indexOf(QStringLiteral("</BODY>"), 0, Qt::CaseInsensitive);
    if (end >= 0)
      s.truncate(end);
  }
  // Only the first paragraph's content is kept; any text outside it is dropped.
  const qsizetype p = s.indexOf(QStringLiteral("<P>"), 0, Qt::CaseInsensitive);
  if (p >= 0) {
    const qsizetype pe = s.indexOf(QStringLiteral("</P>"), p, Qt::CaseInsensitive);
    s = pe >= 0 ? s.mid(p + 3, pe - p - 3) : s.mid(p + 3);
  }
  // Every "&nbsp;" is removed outright, not turned into a space.
  s.remove(QStringLiteral("&nbsp;"), Qt::CaseInsensitive);

  QString out;
  qsizetype from = 0;
  for (;;) {
    const qsizetype img = s.indexOf(QStringLiteral("<IMG"), from, Qt::CaseInsensitive);
    if (img < 0)
      break;
    out += QStringView(s).mid(from, img - from);
    // An image runs to the first ".gif\">" after it. Without one, everything from the image on is
    // dropped.
    const qsizetype gif = s.indexOf(QStringLiteral(".gif\">"), img + 4, Qt::CaseInsensitive);
    if (gif < 0) {
      from = s.size();
      break;
    }
    // The four characters before ".gif" must be digits, and the two characters before the
    // separator preceding them decide the kind. For "...Emotion3D\0012.gif\">" the digits are
    // "0012" and the mark is "3D", which gives the code "\E0012" and adds the price of 12.
    if (gif - img >= 11) {
      const QString digits = s.mid(gif - 4, 4);
      const QString mark = s.mid(gif - 7, 2);
      if (AllDigits(digits)) {
        if (mark == u"3D") {
          out += QStringLiteral("\\E") + digits;
          total += catalog.Price(digits.toInt()).value_or(0);
        } else {
          out += QStringLiteral("\\e") + digits;
        }
      }
    }
    // Skips the six characters of ".gif\">", so every image tag, coded or not, is left out of the
    // output.
    from = gif + 6;
  }
  out += QStringView(s).mid(from);
  // TrimTrailingBreaks and CleanText run on the finished line, codes included. The total is
  // written only when a pointer was given.
  out = TrimTrailingBreaks(out);
  out = CleanText(out);
  if (totalPrice)
    *totalPrice = total;
  return out;
}

QString MakeChatHtml(const QString& fontStyle, const QString& text, bool enterKey)
{
  // fontStyle is inserted as given. On the Enter path, two spaces follow the opening tag.
  return QStringLiteral("<FONT STYLE=\"") + fontStyle + (enterKey ? QStringLiteral("\">  ") : QStringLiteral("\">")) +
         text + QStringLiteral("</FONT>");
}

// ---- received chat HTML --------------------------------------------------------------------------------------

namespace {

// The value of the STYLE attribute of the first FONT start tag, or an empty optional.
std::optional<QString> FirstFontStyle(const QString& html)
{
  const qsizetype font = html.indexOf(QStringLiteral("<FONT"), 0, Qt::CaseInsensitive);
  if (font < 0)
    return std::nullopt;
  const qsizetype gt = html.indexOf(QLatin1Char('>'), font);
  const QString tag = html.mid(font + 5, (gt < 0 ? html.size() : gt) - font - 5);
  const qsizetype style = tag.indexOf(QStringLiteral("STYLE"), 0, Qt::CaseInsensitive);
  if (style < 0)
    return std::nullopt;
  qsizetype i = style + 5;
  while (i < tag.size() && tag.at(i).isSpace())
    ++i;
  if (i >= tag.size() || tag.at(i) != u'=')
    return std::nullopt;
  ++i;
  while (i < tag.size() && tag.at(i).isSpace())
    ++i;
  if (i >= tag.size())
    return std::nullopt;
  // The value may be double-quoted or single-quoted, running to the matching quote or the tag end,
  // or unquoted, running to the next whitespace.
  const QChar quote = tag.at(i);
  if (quote == u'"' || quote == u'\'') {
    const qsizetype end = tag.indexOf(quote, i + 1);
    return tag.mid(i + 1, (end < 0 ? tag.size() : end) - i - 1);
  }
  qsizetype end = i;
  while (end < tag.size() && !tag.at(end).isSpace())
    ++end;
  return tag.mid(i, end - i);
}

// Every character outside "<...>"; an unclosed "<" ends the text.
QString TextOutsideTags(const QString& html)
{
  QString out;
  out.reserve(html.size());
  bool inTag = false;
  // A ">" outside a tag is kept as text. After an unclosed "<", nothing more is copied.
  for (const QChar c : html) {
    if (inTag) {
      if (c == u'>')
        inTag = false;
    } else if (c == u'<') {
      inTag = true;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

TChatMessage ParseChatHtml(const QString& html)
{
  TChatMessage m;
  if (const auto style = FirstFontStyle(html))
    m.Font = ParseFontStyle(*style);
  // Tags are removed before entities are decoded, so an escaped "&lt;" becomes a literal "<" in
  // Text, which ChatHtmlOf escapes again.
  QString text = DecodeHtmlEntities(TextOutsideTags(html));
  // Only the first line is kept, with a trailing CR removed. Remaining control characters and
  // Unicode line or paragraph separators become spaces, which keeps the text on one line.
  const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
  if (lineEnd >= 0)
    text.truncate(lineEnd);
  if (text.endsWith(u'\r'))
    text.chop(1);
  for (QChar& c : text) {
    if (c.unicode() < 0x20 || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
      c = u' ';
  }
  // A cut at 4000 units would split a surrogate pair if unit 3999 starts one; in that case the cut
  // moves back one unit, leaving 3999.
  if (text.size() > kMaxChatTextChars) {
    qsizetype n = kMaxChatTextChars;
    if (text.at(n - 1).isHighSurrogate())
      --n;
    text.truncate(n);
  }
  m.Text = text;
  return m;
}

QString ChatHtmlOf(const TChatMessage& message)
{
  // The style comes from StyleText rather than from the received string, so unknown style parts
  // and rejected faces do not survive.
  return MakeChatHtml(message.Font.StyleText(), EscapeHtmlText(message.Text), false);
}

QString ReduceChatHtml(const QString& html)
{
  return ChatHtmlOf(ParseChatHtml(html));
}

QString ChatPlainText(const QString& html)
{
  return ParseChatHtml(html).Text;
}

// ---- showing -------------------------------------------------------------------------------------------------

QString ExpandEmotions(const QString& html, bool allow3D, const QString& pictureFolder)
{
  QString out;
  out.reserve(html.size());
  qsizetype from = 0;
  for (;;) {
    // Both markers are searched for and the earlier one is handled first; a code is the marker
    // plus exactly four digits.
    const qsizetype lower = html.indexOf(QStringLiteral("\\e"), from);
    const qsizetype upper = html.indexOf(QStringLiteral("\\E"), from);
    qsizetype at = lower;
    if (at < 0 || (upper >= 0 && upper < at))
      at = upper;
    if (at < 0)
      break;
    const bool is3D = at == upper;
    const QString code = html.mid(at + 2, 4);
    if (code.size() != 4 || !AllDigits(code)) {
      out += QStringView(html).mid(from, at + 2 - from);  // not a code: the marker stays as text
      from = at + 2;
      continue;
    }
    out += QStringView(html).mid(from, at - from);
    // Centred on the text line, as the editor shows them, not standing on it with the text at their foot.
    if (!is3D) {
      out += QStringLiteral("<img align=\"middle\" src=\"") + pictureFolder + QStringLiteral("Emotion/") + code +
             QStringLiteral(".gif\">");
    } else if (allow3D) {
      out += QStringLiteral("<img align=\"middle\" src=\"") + pictureFolder + QStringLiteral("Emotion3D/") + code +
             QStringLiteral(".gif\">");
    }
    // Six characters are consumed for the marker and its code. A 3D code with allow3D false
    // therefore leaves nothing behind.
    from = at + 6;
  }
  out += QStringView(html).mid(from);
  return out;
}

QString ChatHtmlForView(const QString& html, bool allow3D, const QString& pictureFolder)
{
  // The span is built from the parsed font rather than the received style, and the text is escaped
  // before codes become image tags, so the only tags inside come from ExpandEmotions.
  const TChatMessage m = ParseChatHtml(html);
  QString style = QStringLiteral("font-family:'") + m.Font.Face + QStringLiteral("'; font-size:") +
                  QString::number(m.Font.SizePt) + QStringLiteral("pt; color:") + ColorToHtml(m.Font.Color) +
                  QLatin1Char(';');
  if (m.Font.Bold)
    style += QStringLiteral(" font-weight:bold;");
  if (m.Font.Italic)
    style += QStringLiteral(" font-style:italic;");
  return QStringLiteral("<span style=\"") + style + QStringLiteral("\">") +
         ExpandEmotions(EscapeHtmlText(m.Text), allow3D, pictureFolder) + QStringLiteral("</span>");
}

// Characters before the first ">" are never collected. After that, text is gathered from each ">"
// up to the next "<".
QString TextBetweenTags(const QString& html)
{
  QString out;
  bool collecting = false;
  for (const QChar c : html) {
    if (c == u'>')
      collecting = true;
    else if (c == u'<')
      collecting = false;
    else if (collecting)
      out += c;
  }
  return out;
}
