// The message editor: a rich-text edit in which the user types, picks a font and inserts emoticon images, and
// which hands its content on as chat text (one escaped line with emoticon codes) and the total price of its 3D
// emoticons.  Enter composes; Ctrl+Enter breaks the line (only the first line travels).
#pragma once

#include "zavChatHtml.h"

#include <QTextEdit>

#include <memory>

class TfrmSelectEmotion;

class TzavWBEdit : public QTextEdit {
  Q_OBJECT

public:
  explicit TzavWBEdit(QWidget* parent = nullptr);
  ~TzavWBEdit() override;

  // CSS text that becomes the STYLE of every message sent.
  QString FontStyle = kDefaultFontStyle;

  // The folder holding "Emotion/" and "Emotion3D/", ending with "/".
  void SetEmotionPath(const QString& folder);
  void SetEmotionLists(const std::vector<TEmotionEntry>& emotions, const std::vector<TEmotion3DEntry>& prices);
  void ClearText();
  void InsertEmotion(qint32 id);
  void InsertEmotion3D(qint32 id);
  void SelectEmotion();
  void SelectEmotion3D();
  void SelectFont();
  // The chat text and the total price of its 3D emoticons.
  QString GetChatText(qint32* totalPrice);
  // The editor's content as a browser writes its body: escaped text, images, line breaks.
  QString BodyHtml() const;

  const TChatFont& Font() const { return font_; }
  void ApplyFont(const TChatFont& font, bool underline);

signals:
  // Enter without Ctrl: the chat text and its total price.
  void enterChat(const QString& chatInfo, qint32 totalPrice);

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void insertFromMimeData(const QMimeData* source) override;

private:
  void Insert(bool is3D, qint32 id);

  QString folder_;
  TEmotionCatalog catalog_;
  TChatFont font_;
  std::unique_ptr<TfrmSelectEmotion> picker_;
  std::unique_ptr<TfrmSelectEmotion> picker3D_;
};
