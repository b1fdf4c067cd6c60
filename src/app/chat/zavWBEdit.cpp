/*
 * The chat editor: a text field holding typed text and emoticon images, whose content is turned
 * into chat HTML. Emoticons are inserted as images named folder_ + "Emotion/" or "Emotion3D/" +
 * EmotionCode(id) + ".gif". They are chosen in picker popups that are built lazily from catalog_
 * and dropped whenever SetEmotionLists replaces the lists. ApplyFont keeps font_, the whole
 * document's format and FontStyle in step. BodyHtml walks blocks and fragments to build a <BODY>,
 * and GetChatText passes it with catalog_ to ChatTextFromEditor, which also gives the price. Enter
 * emits enterChat with that text, and Ctrl+Enter inserts a line break.
 */
#include "zavWBEdit.h"

#include "zavSelectEmotion.h"

#include <QColorDialog>
#include <QContextMenuEvent>
#include <QCursor>
#include <QFile>
#include <QFontDialog>
#include <QImageReader>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextFragment>
#include <QTextImageFormat>

namespace {

QColor ColorOf(quint32 color)
{
  // The low byte is red: 0x0000FF gives red and 0xFF0000 gives blue.
  return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                static_cast<int>((color >> 16) & 0xFF));
}

}  // namespace

TzavWBEdit::TzavWBEdit(QWidget* parent) : QTextEdit(parent)
{
  setObjectName(QStringLiteral("zavWBEdit"));
  setAcceptRichText(false);
  setTabChangesFocus(false);
  // Applies the starting font_, so FontStyle is set before the user picks a font.
  ApplyFont(font_, false);
}

TzavWBEdit::~TzavWBEdit() = default;

void TzavWBEdit::SetEmotionPath(const QString& folder)
{
  folder_ = folder;
}

void TzavWBEdit::SetEmotionLists(const std::vector<TEmotionEntry>& emotions, const std::vector<TEmotion3DEntry>& prices)
{
  catalog_.SetEmotions(emotions);
  catalog_.SetPrices(prices);
  // Dropping the pickers makes the next SelectEmotion or SelectEmotion3D rebuild them from the new
  // lists.
  picker_.reset();
  picker3D_.reset();
}

void TzavWBEdit::ClearText()
{
  selectAll();
  textCursor().removeSelectedText();
}

void TzavWBEdit::Insert(bool is3D, qint32 id)
{
  QTextImageFormat image;
  // Example: folder "res/" with a 3D id gives "res/Emotion3D/<code>.gif", so the folder must end
  // with "/".
  image.setName(folder_ + (is3D ? QStringLiteral("Emotion3D/") : QStringLiteral("Emotion/")) + EmotionCode(id) +
                QStringLiteral(".gif"));
  image.setVerticalAlignment(QTextCharFormat::AlignMiddle);  // on the text line, as the viewer shows it
  textCursor().insertImage(image);
  setFocus();
}

void TzavWBEdit::InsertEmotion(qint32 id)
{
  Insert(false, id);
}

void TzavWBEdit::InsertEmotion3D(qint32 id)
{
  Insert(true, id);
}

void TzavWBEdit::SelectEmotion()
{
  // Built on first use and reused until SetEmotionLists resets it.
  if (!picker_) {
    std::vector<TfrmSelectEmotion::TIcon> icons;
    for (const TEmotionEntry& e : catalog_.Emotions())
      icons.push_back(
          {e.EmotionID, e.Name, folder_ + QStringLiteral("Emotion/") + EmotionCode(e.EmotionID) + ".gif", {}});
    picker_ = std::make_unique<TfrmSelectEmotion>(false, std::move(icons), this);
    connect(picker_.get(), &TfrmSelectEmotion::picked, this, &TzavWBEdit::InsertEmotion);
  }
  picker_->ShowAt(QCursor::pos());
}

void TzavWBEdit::SelectEmotion3D()
{
  if (!picker3D_) {
    std::vector<TfrmSelectEmotion::TIcon> icons;
    for (const TEmotion3DEntry& e : catalog_.Prices())
      icons.push_back({e.EmotionID,
                       QStringLiteral("(%1)").arg(e.Price),
                       folder_ + QStringLiteral("Emotion3D/") + EmotionCode(e.EmotionID) + ".gif",
                       {}});
    picker3D_ = std::make_unique<TfrmSelectEmotion>(true, std::move(icons), this);
    connect(picker3D_.get(), &TfrmSelectEmotion::picked, this, &TzavWBEdit::InsertEmotion3D);
  }
  picker3D_->ShowAt(QCursor::pos());
}

void TzavWBEdit::ApplyFont(const TChatFont& font, bool underline)
{
  font_ = font;
  QTextCharFormat format;
  QFont f(font.Face);
  f.setPointSize(font.SizePt);
  f.setBold(font.Bold);
  f.setItalic(font.Italic);
  f.setUnderline(underline);
  format.setFont(f);
  format.setForeground(ColorOf(font.Color));
  document()->setDefaultFont(f);  // what is typed into an empty editor
  QPalette palette = this->palette();
  palette.setColor(QPalette::Text, ColorOf(font.Color));
  setPalette(palette);
  QTextCursor all(document());
  all.select(QTextCursor::Document);
  // Merged over the whole document so earlier text takes the new font too; the next line covers
  // what is typed next.
  all.mergeCharFormat(format);
  mergeCurrentCharFormat(format);
  FontStyle = font.StyleText();
}

void TzavWBEdit::SelectFont()
{
  QFont current(font_.Face);
  current.setPointSize(font_.SizePt);
  current.setBold(font_.Bold);
  current.setItalic(font_.Italic);
  bool ok = false;
  const QFont chosen = QFontDialog::getFont(&ok, current, this, QStringLiteral("选择字体"));
  if (!ok)
    return;
  // A cancelled colour dialog returns an invalid colour, and then the old colour is kept.
  const QColor color = QColorDialog::getColor(ColorOf(font_.Color), this, QStringLiteral("选择颜色"));
  TChatFont f;
  f.Face = chosen.family();
  // Capped at 24 points. A font without a point size, where pointSize() is -1, gets 10. Example:
  // 36 becomes 24.
  f.SizePt = std::min(24, chosen.pointSize() > 0 ? chosen.pointSize() : 10);
  f.Bold = chosen.bold();
  f.Italic = chosen.italic();
  // Packed in the same byte order ColorOf reads.
  f.Color =
      color.isValid() ? static_cast<quint32>(color.red() | (color.green() << 8) | (color.blue() << 16)) : font_.Color;
  // A face the chat format cannot carry falls back to the default one.
  f = ParseFontStyle(f.StyleText());
  ApplyFont(f, chosen.underline());
  setFocus();
}

QString TzavWBEdit::BodyHtml() const
{
  QString body;
  // <P> tags appear only when there is more than one block; a single line has none.
  const bool paragraphs = document()->blockCount() > 1;
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    if (paragraphs)
      body += QStringLiteral("<P>");
    bool lastWasSpace = false;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid())
        continue;
      const QTextCharFormat format = fragment.charFormat();
      if (format.isImageFormat()) {
        // Equal adjacent images share one fragment with one character each, so two identical
        // emoticons in a row give two IMG tags.
        for (int i = 0; i < fragment.length(); ++i)
          body += QStringLiteral("<IMG src=\"") + format.toImageFormat().name() + QStringLiteral("\">");
        lastWasSpace = false;
        continue;
      }
      for (const QChar c : fragment.text()) {
        if (c == QChar::LineSeparator) {
          // Line separators come from Ctrl+Enter.
          body += QStringLiteral("<BR><!--  -->\r\n");
        } else if (c == u' ' || c == QChar::Nbsp) {
          // The first space of a run is plain and the rest are &nbsp;, so "a   b" becomes "a
          // &nbsp;&nbsp;b". The run resets at each block and after an image.
          body += lastWasSpace ? QStringLiteral("&nbsp;") : QStringLiteral(" ");
          lastWasSpace = true;
          continue;
        } else if (c != QChar::ObjectReplacementCharacter) {
          body += EscapeHtmlText(QString(c));
        }
        lastWasSpace = false;
      }
    }
    if (paragraphs)
      body += QStringLiteral("</P>\r\n");
  }
  return QStringLiteral("<BODY style=\"") + FontStyle + QStringLiteral("\">") + body + QStringLiteral("</BODY>");
}

QString TzavWBEdit::GetChatText(qint32* totalPrice)
{
  return ChatTextFromEditor(BodyHtml(), catalog_, totalPrice);
}

void TzavWBEdit::keyPressEvent(QKeyEvent* event)
{
  const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
  // Enter emits even for an empty editor and does not clear it; OnEnterChat ignores empty text and
  // clears the editor.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (ctrl) {
      textCursor().insertText(QString(QChar::LineSeparator));
    } else {
      qint32 price = 0;
      const QString text = GetChatText(&price);
      emit enterChat(text, price);
    }
    return;
  }
  if (ctrl && event->key() == Qt::Key_Q) {
    // Ctrl+Q removes only the selection, while the menu's 清除 entry runs ClearText.
    textCursor().removeSelectedText();
    return;
  }
  if (ctrl && event->key() == Qt::Key_V) {
    // Goes through insertFromMimeData, so the pasted content arrives as plain text.
    paste();
    return;
  }
  QTextEdit::keyPressEvent(event);
}

void TzavWBEdit::contextMenuEvent(QContextMenuEvent* event)
{
  QMenu menu(this);
  menu.addAction(QStringLiteral("全选(Ctrl+A)"), this, &QTextEdit::selectAll);
  // Enabled states are computed once, when the menu opens.
  menu.addAction(QStringLiteral("复制(Ctrl+C)"), this, &QTextEdit::copy)->setEnabled(textCursor().hasSelection());
  menu.addAction(QStringLiteral("粘贴(Ctrl+V)"), this, &QTextEdit::paste)->setEnabled(canPaste());
  menu.addAction(QStringLiteral("剪切(Ctrl+X)"), this, &QTextEdit::cut)->setEnabled(textCursor().hasSelection());
  menu.addAction(QStringLiteral("清除(Ctrl+Q)"), this, &TzavWBEdit::ClearText);
  menu.exec(event->globalPos());
}

void TzavWBEdit::mouseDoubleClickEvent(QMouseEvent* event)
{
  // Other buttons keep the default double-click behaviour.
  if (event->button() == Qt::RightButton)
    return;  // swallowed
  QTextEdit::mouseDoubleClickEvent(event);
}

// Content without text, such as a copied picture alone, inserts nothing.
void TzavWBEdit::insertFromMimeData(const QMimeData* source)
{
  // Pasted content arrives as plain text: nothing of another program's HTML reaches a message.
  if (source && source->hasText())
    textCursor().insertText(source->text());
}
