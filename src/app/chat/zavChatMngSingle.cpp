/*
 * Builds the chat input panel and routes what it composes. The constructor lays a 22-pixel strip
 * of five tool buttons over a TzavWBEdit, wires the first three buttons to the editor and the last
 * two to this panel's own signals, and connects the editor's enterChat to OnEnterChat. InitChat
 * has to run before messages are sent, because it sets the user fields and hands the emoticon
 * lists and picture folder to the editor. A message leaves by one of two paths. Enter goes through
 * OnEnterChat, which shows the message in zavWBView and emits sendChat. GetSendHtml only returns
 * the HTML and leaves showing it to the caller.
 */
#include "zavChatMngSingle.h"

#include "zavWBEdit.h"
#include "zavWBView.h"

#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

TzavChatMngSingle::TzavChatMngSingle(QWidget* parent) : QWidget(parent)
{
  setObjectName(QStringLiteral("ChatMngSingle"));
  resize(350, 360);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* strip = new QWidget(this);
  strip->setObjectName(QStringLiteral("panelfront"));
  strip->setFixedHeight(22);
  auto* bar = new QHBoxLayout(strip);
  bar->setContentsMargins(2, 0, 2, 0);
  bar->setSpacing(2);
  const QStringList hints = {QStringLiteral("选择字体"), QStringLiteral("选择表情"), QStringLiteral("选择3D表情"),
                             QStringLiteral("选择魔法表情"), QStringLiteral("截屏")};
  const QStringList captions = {QStringLiteral("字体"), QStringLiteral("表情"), QStringLiteral("3D"),
                                QStringLiteral("魔法"), QStringLiteral("截屏")};
  // Button numbers follow list order, so ToolBtn0 is the font button and ToolBtn4 the screenshot.
  // The connects below and InitChat's hiddenButtons rely on these indexes.
  for (int n = 0; n < hints.size(); ++n) {
    auto* b = new QToolButton(strip);
    b->setObjectName(QStringLiteral("ToolBtn%1").arg(n));
    b->setToolTip(hints.at(n));
    b->setText(captions.at(n));
    b->setAutoRaise(true);
    b->setStyleSheet(QStringLiteral("color: rgb(13, 93, 178);"));
    bar->addWidget(b);
    buttons_.append(b);
  }
  bar->addStretch(1);
  editor_ = new TzavWBEdit(this);
  layout->addWidget(strip);
  layout->addWidget(editor_, 1);
  // at(0) to at(4) exist here because the loop has just appended exactly five buttons.
  connect(buttons_.at(0), &QToolButton::clicked, editor_, &TzavWBEdit::SelectFont);
  connect(buttons_.at(1), &QToolButton::clicked, editor_, &TzavWBEdit::SelectEmotion);
  connect(buttons_.at(2), &QToolButton::clicked, editor_, &TzavWBEdit::SelectEmotion3D);
  connect(buttons_.at(3), &QToolButton::clicked, this, &TzavChatMngSingle::selectFlash);
  connect(buttons_.at(4), &QToolButton::clicked, this, &TzavChatMngSingle::copyScreen);
  connect(editor_, &TzavWBEdit::enterChat, this, &TzavChatMngSingle::OnEnterChat);
}

QToolButton* TzavChatMngSingle::ToolButton(int n) const
{
  // Out-of-range numbers give nullptr, so InitChat skips unknown entries of hiddenButtons instead
  // of failing.
  return n >= 0 && n < buttons_.size() ? buttons_.at(n) : nullptr;
}

void TzavChatMngSingle::InitChat(TUserNo userId, const QString& nickName, const QList<int>& hiddenButtons,
                                 const std::vector<TEmotion3DEntry>& prices, const std::vector<TEmotionEntry>& emotions,
                                 const QString& urlBackGrnd, const QString& pathRes, const QString& pictureFolder)
{
  // Buttons are only hidden here; a later InitChat with a shorter list does not show them again.
  for (const int n : hiddenButtons) {
    if (QToolButton* b = ToolButton(n))
      b->hide();
  }
  UserID = userId;
  NickName = nickName;
  URLBackGrnd = urlBackGrnd;
  PathRes = pathRes;
  editor_->SetEmotionPath(pictureFolder);
  editor_->SetEmotionLists(emotions, prices);
  // zavWBView may stay unset; then the page is not initialised, and AddChat and AddTip drop what
  // they are given.
  if (zavWBView)
    zavWBView->InitPage(userId, urlBackGrnd, true, pictureFolder);
}

void TzavChatMngSingle::OnEnterChat(const QString& chatInfo, qint32 totalPrice)
{
  // Enter on an empty editor sends nothing and leaves the editor untouched.
  if (chatInfo.isEmpty())
    return;
  // Passes true here, where GetSendHtml passes false for the same font style and text.
  const QString html = MakeChatHtml(editor_->FontStyle, chatInfo, true);
  // Without a validator the 3D emoticons count as not allowed. The same flag goes to the viewer
  // and to sendChat.
  const bool allowed = OnValidatePrice ? OnValidatePrice(UserID, totalPrice) : false;
  AddChat(UserID, NickName, allowed, true, html, QDateTime::currentDateTime());
  // Cleared before the emit, so a slot that reads the editor finds it empty.
  editor_->ClearText();
  emit sendChat(UserID.value, NickName, html, allowed, totalPrice);
}

bool TzavChatMngSingle::GetSendHtml(QString* html, qint32* totalPrice)
{
  qint32 price = 0;
  const QString text = editor_->GetChatText(&price);
  // On false, html and totalPrice are not written and the editor keeps its content.
  if (text.isEmpty())
    return false;
  *html = MakeChatHtml(editor_->FontStyle, text, false);
  *totalPrice = price;
  // Cleared only after both outputs are set, so a successful call consumes the editor's content.
  editor_->ClearText();
  return true;
}

void TzavChatMngSingle::AddChat(TUserNo senderId, const QString& nickName, bool allowEmotion3D, bool isSelf,
                                const QString& html, const QDateTime& time)
{
  if (zavWBView)
    zavWBView->AddChat(senderId, nickName, allowEmotion3D, isSelf, html, time);
}

void TzavChatMngSingle::AddTip(int kind, const QString& text)
{
  if (zavWBView)
    zavWBView->AddTip(kind, text);
}
