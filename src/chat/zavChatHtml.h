// Chat HTML: the text of every one-to-one, multi-person and crowd message on the wire, in the store and on screen,
//   <FONT STYLE="font:[bold ][italic ]Npt FACE; color:#rrggbb">one line of escaped text with emoticon codes</FONT>
// (two spaces lead the text when it was sent with Enter).  Emoticon codes are "\e" + four digits (ordinary) and
// "\E" + four digits (3D), naming picture/Emotion/NNNN.gif and picture/Emotion3D/NNNN.gif.
//
// Text that came from a peer (a packet, a stored row, an imported file) is outside input: it is reduced by
// ReduceChatHtml to exactly that format before anything shows it, so nothing in it loads remote content, runs
// script or forges a link command.  Qt Core only.
#pragma once

#include "uPackMessages.h"

#include <QString>

#include <optional>
#include <vector>

// A message longer than kMaxChatHtmlBytes (uPackMessages.h) is refused to its sender with kTooLongNotice; a longer
// received text is cut.
inline constexpr int kMaxChatTextChars = 4000;
inline const QString kTooLongNotice = QStringLiteral("提示: 消息太长, 请分成几条发送");

inline const QString kDefaultFontStyle = QStringLiteral("font:10pt 宋体; color:#000000");
// The wrapper of automatic replies and of imported rows.
inline const QString kPlainChatFormat = QStringLiteral("<FONT STYLE=\"font:10pt 宋体; color:#000000\">%1</FONT>");

// --- colours: 24-bit numbers with red in the low byte ------------------------------------------------------------
QString ColorToHtml(quint32 color);        // "#rrggbb"
quint32 HtmlToColor(const QString& text);  // 0 when it does not parse

// --- plain text into notices -------------------------------------------------------------------------------------
// "<" ">" escaped, CR as "&nbsp;<br>", spaces as "&nbsp;", the progress-image markers, and http:// addresses as
// links.  "&" and quotes are escaped too, so a nickname or a file name cannot open an attribute or an entity.
QString HtmlEncode(const QString& text);
// "&", "<", ">" and '"' as entities (no spaces changed).
QString EscapeHtmlText(const QString& text);
// The entities a browser writes (named ones of the chat format and numeric ones) back to characters.
QString DecodeHtmlEntities(const QString& text);

// Anything that shows HTML and can take a fragment at its end (a chat viewer, a history pane).
class THtmlSink {
public:
  virtual ~THtmlSink() = default;
  virtual void AppendFragment(const QString& html) = 0;
};
// Appends a fragment to a viewer from outside it (notices of calls and transfers); nothing when there is none.
void AppendHtml(THtmlSink* browser, const QString& html);

// --- the font style string ---------------------------------------------------------------------------------------
struct TChatFont {
  QString Face = QStringLiteral("宋体");
  int SizePt = 10;
  bool Bold = false;
  bool Italic = false;
  quint32 Color = 0;  // red in the low byte

  // "font:" + ("bold ") + ("italic ") + size + "pt " + face + "; color:" + "#rrggbb"; the size at most 24.
  QString StyleText() const;
  friend bool operator==(const TChatFont&, const TChatFont&) = default;
};
// Reads a style string of the form above; defaults for what is missing or does not fit (a face is kept only when
// it is made of letters, digits, blanks, "-" and "_").
TChatFont ParseFontStyle(const QString& style);

// --- emoticon catalogue and 3D price list ------------------------------------------------------------------------
class TEmotionCatalog {
public:
  void SetEmotions(std::vector<TEmotionEntry> list) { emotions_ = std::move(list); }
  void SetPrices(std::vector<TEmotion3DEntry> list) { prices_ = std::move(list); }
  const std::vector<TEmotionEntry>& Emotions() const { return emotions_; }
  const std::vector<TEmotion3DEntry>& Prices() const { return prices_; }
  std::optional<qint32> Price(qint32 id) const;
  QString Name(qint32 id) const;

private:
  std::vector<TEmotionEntry> emotions_;
  std::vector<TEmotion3DEntry> prices_;
};
// The lists the server sent after sign-in, shared by every chat window (main thread).
TEmotionCatalog& EmotionCatalog();

// "%.4d".
QString EmotionCode(qint32 id);

// --- composing ---------------------------------------------------------------------------------------------------
// The editor's body as a browser writes it ("<BODY ...>" ... "</BODY>", images as <IMG src="...Emotion\0001.gif">,
// Ctrl+Enter as "<BR><!--  -->" and a line end) reduced to one escaped line with emoticon codes, and the total
// price of its 3D emoticons (a 3D number missing from the price list adds nothing).
QString ChatTextFromEditor(const QString& bodyHtml, const TEmotionCatalog& catalog, qint32* totalPrice);
// <FONT STYLE="style">text</FONT>, with two spaces before the text on the Enter path.
QString MakeChatHtml(const QString& fontStyle, const QString& text, bool enterKey);

// --- received chat HTML ------------------------------------------------------------------------------------------
struct TChatMessage {
  TChatFont Font;
  QString Text;  // plain characters (entities decoded), emoticon codes as they are, one line
};
// The style of the first FONT element and every character outside tags, first line only, at most
// kMaxChatTextChars characters.  Never fails: anything reads as some message.
TChatMessage ParseChatHtml(const QString& html);
// The message in the chat format: <FONT STYLE="canonical style">escaped text</FONT>.
QString ChatHtmlOf(const TChatMessage& message);
// ChatHtmlOf(ParseChatHtml(html)); reducing a reduced text changes nothing.
QString ReduceChatHtml(const QString& html);
// The characters of the message (codes as they are), for plain-text output.
QString ChatPlainText(const QString& html);

// --- showing -----------------------------------------------------------------------------------------------------
// Emoticon codes of already escaped text as image tags: "\e" + four digits -> <img src="folder/Emotion/NNNN.gif">,
// "\E" likewise under Emotion3D when 3D emoticons are allowed (dropped otherwise).  A marker not followed by four
// digits stays as text.  pictureFolder ends with "/".
QString ExpandEmotions(const QString& html, bool allow3D, const QString& pictureFolder);
// A received message as HTML for the rich-text viewer: a span with the message's font and colour around the
// escaped text with its emoticons.
QString ChatHtmlForView(const QString& html, bool allow3D, const QString& pictureFolder);

// The characters after each ">" up to the next "<" (what an export file keeps of a message).
QString TextBetweenTags(const QString& html);
