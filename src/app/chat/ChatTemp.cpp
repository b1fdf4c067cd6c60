/*
 * Runs the temporary chat windows with users outside the friend list. A file-local list of open
 * windows lets OpenTempChat reuse the one window per user, and SetTempChatEnv stores the extra
 * callbacks and hooks the chat handlers' arrivals once, so a stranger's message reaches an open
 * window. A new window is created unowned, bound to a registry user by BindTempChat, placed and
 * shown; its timer then loads the unread messages. Both send paths end in SendTempChat, which
 * turns the handlers' result into a tip. The user registry is read under csUser.
 */
#include "ChatTemp.h"

#include "ChatSingle.h"
#include "UserFriendManage.h"
#include "uChatHandlers.h"
#include "uCrypt.h"
#include "uUserManage_IM.h"
#include "zavChatMngSingle.h"
#include "zavLocks.h"
#include "zavWBView.h"
#include "zavWindowPlace.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The callbacks from SetTempChatEnv, read at bind and click time; an empty one switches its
// feature off.
TTempChatEnv tempEnv;
// QPointer entries turn null when their window is destroyed, so lookups check them before use.
QList<QPointer<TfrmChatTemp>> windows;
// Keeps the arrival lambda from being connected twice when SetTempChatEnv runs again.
bool connected = false;

}  // namespace

void SetTempChatEnv(TTempChatEnv env)
{
  tempEnv = std::move(env);
  // SetChatEnv must have run first; without chat handlers nothing is connected and connected stays
  // false, so a later call can still connect.
  const TChatEnv& chat = ChatEnv();
  if (connected || !chat.chat)
    return;
  connected = true;
  // A stranger's message waits unread; an open temporary window takes it.
  QObject::connect(chat.chat, &TChatHandlers::chatArrived, chat.chat, [](qint32 sender, bool stranger) {
    if (!stranger)
      return;
    // With no open temporary window the message stays unread until a window is opened and its
    // timer loads it.
    if (TfrmChatTemp* w = FindTempChat(TUserNo(sender))) {
      if (!w->isActiveWindow())
        QApplication::alert(w);
      w->LoadUnreadMessages();
    }
  });
}

TfrmChatTemp* FindTempChat(TUserNo user)
{
  for (const QPointer<TfrmChatTemp>& w : windows)
    if (TfrmChatTemp* window = w.data(); window && window->UserID() == user)
      return window;
  return nullptr;
}

TfrmChatTemp* OpenTempChat(TUserNo user)
{
  if (TfrmChatTemp* w = FindTempChat(user)) {
    // showNormal restores a minimized window before it is raised and activated.
    w->showNormal();
    w->raise();
    w->activateWindow();
    return w;
  }
  auto* w = new TfrmChatTemp;  // no owner: it stands beside the main window
  // On failure the window has already closed itself, so only nullptr is returned.
  if (!w->BindTempChat(user))
    return nullptr;
  zavPlace::Cascade(w, ChatEnv().mainWindow);
  w->show();
  return w;
}

TfrmChatTemp::TfrmChatTemp(QWidget* parent) : QWidget(parent, Qt::Window)
{
  setObjectName(QStringLiteral("frmChatTemp"));
  // Closing frees the window; it joins the list here, before binding, and leaves it on close and
  // in the destructor.
  setAttribute(Qt::WA_DeleteOnClose);
  resize(442, 300);
  windows.append(this);

  auto* body = new QHBoxLayout(this);
  body->setContentsMargins(4, 4, 4, 4);
  auto* left = new QVBoxLayout;
  lbFriendInfo_ = new QLabel(this);
  lbFriendInfo_->setObjectName(QStringLiteral("lbFriendInfo"));
  lbFriendInfo_->setTextFormat(Qt::PlainText);
  lbFriendInfo_->setCursor(Qt::PointingHandCursor);
  lbFriendInfo_->installEventFilter(this);
  left->addWidget(lbFriendInfo_);
  auto* splitter = new QSplitter(Qt::Vertical, this);
  view_ = new TzavWBView(splitter);
  view_->setObjectName(QStringLiteral("zavWBView1"));
  input_ = new TzavChatMngSingle(splitter);
  input_->setObjectName(QStringLiteral("ChatMngSingle"));
  input_->zavWBView = view_;
  view_->setMinimumHeight(51);
  input_->setMinimumHeight(51);
  // With collapsing off and a 51-pixel minimum on both panes, neither the viewer nor the input can
  // be dragged away.
  splitter->setChildrenCollapsible(false);
  splitter->setSizes({170, 90});
  left->addWidget(splitter, 1);
  auto* buttons = new QHBoxLayout;
  history_ = new QPushButton(QStringLiteral("聊天记录"), this);
  auto* addFriend = new QPushButton(QStringLiteral("加为好友"), this);
  auto* close = new QPushButton(QStringLiteral("关闭"), this);
  auto* send = new QPushButton(QStringLiteral("发送"), this);
  buttons->addWidget(history_);
  buttons->addWidget(addFriend);
  buttons->addStretch(1);
  buttons->addWidget(close);
  buttons->addWidget(send);
  left->addLayout(buttons);
  body->addLayout(left, 1);

  auto* right = new QVBoxLayout;
  // Builds a 40x40 head label with a blue caption below it, both centered; head is passed by
  // reference so the member is set.
  const auto headWithLabel = [this, right](QLabel*& head, const QString& text) {
    head = new QLabel(this);
    head->setFixedSize(40, 40);
    head->setAlignment(Qt::AlignCenter);
    auto* label = new QLabel(text, this);
    label->setStyleSheet(QStringLiteral("color: rgb(13, 93, 179);"));
    right->addWidget(head, 0, Qt::AlignHCenter);
    right->addWidget(label, 0, Qt::AlignHCenter);
  };
  headWithLabel(userHead_, QStringLiteral("进入对方博客"));
  userHead_->setCursor(Qt::PointingHandCursor);
  userHead_->installEventFilter(this);
  // The stretch pushes the own head to the bottom of the column.
  right->addStretch(1);
  headWithLabel(ownHead_, QStringLiteral("进入自己博客"));
  body->addLayout(right);

  connect(send, &QPushButton::clicked, this, &TfrmChatTemp::btnSendClick);
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  connect(addFriend, &QPushButton::clicked, this, &TfrmChatTemp::btnAddFriendClick);
  connect(history_, &QPushButton::clicked, this, [this] {
    if (tempEnv.openHistory)
      tempEnv.openHistory(user_);
  });
  // The sign-in check comes first, showing the enter notice instead of sending; the other signal
  // arguments are ignored.
  connect(input_, &TzavChatMngSingle::sendChat, this,
          [this](qint32, const QString&, const QString& html, bool, qint32 totalPrice) {
            if (!SignedIn()) {
              input_->AddTip(3, TChatHandlers::kNotSignedInEnterNotice);
              return;
            }
            SendTempChat(html, totalPrice);
          });
  // A price is allowed only with an own record whose money covers it: money 10, price 12 gives
  // false.
  input_->OnValidatePrice = [](TUserNo, qint32 totalPrice) {
    return ChatEnv().own && ChatEnv().own->UserMoney >= totalPrice;
  };
  // Single-shot, 500 ms; BindTempChat starts it, so the unread messages load once shortly after
  // binding.
  loadTimer_ = new QTimer(this);
  loadTimer_->setObjectName(QStringLiteral("LoadMessageTimer"));
  loadTimer_->setSingleShot(true);
  loadTimer_->setInterval(500);
  connect(loadTimer_, &QTimer::timeout, this, &TfrmChatTemp::LoadUnreadMessages);
}

TfrmChatTemp::~TfrmChatTemp()
{
  windows.removeAll(QPointer<TfrmChatTemp>(this));
  // Also drops the null entries other destroyed windows left behind.
  windows.removeAll(QPointer<TfrmChatTemp>());
}

void TfrmChatTemp::closeEvent(QCloseEvent* event)
{
  windows.removeAll(QPointer<TfrmChatTemp>(this));
  QWidget::closeEvent(event);
}

bool TfrmChatTemp::SignedIn() const
{
  // LoginState 0 means signed in; a missing own record counts as not signed in.
  return ChatEnv().own && ChatEnv().own->LoginState == 0;
}

bool TfrmChatTemp::BindTempChat(TUserNo user)
{
  const TChatEnv& chat = ChatEnv();
  bool known = false;
  {
    const std::lock_guard guard(csUser);
    if (const TUserRec* rec = chat.users ? chat.users->Find(user) : nullptr) {
      known = true;
      nick_ = CleanText(rec->NickName);
    }
  }
  // An unknown user closes the window and leaves user_ unset.
  if (!known) {
    close();
    return false;
  }
  user_ = user;
  setWindowTitle(QStringLiteral("与 ") + nick_ + QStringLiteral(" 临时聊天中"));
  const TEmotionCatalog& catalog = EmotionCatalog();
  input_->InitChat(chat.own ? chat.own->UserID : TUserNo{}, chat.own ? CleanText(chat.own->NickName) : QString(),
                   {2, 3, 4}, catalog.Prices(), catalog.Emotions(), QString(),
                   chat.programFolder + QStringLiteral("Picture/"), chat.programFolder + QStringLiteral("picture/"));
  // The history button works only when the openHistory callback is set.
  history_->setEnabled(static_cast<bool>(tempEnv.openHistory));
  loadTimer_->start();
  return true;
}

void TfrmChatTemp::showEvent(QShowEvent* event)
{
  QWidget::showEvent(event);
  const TChatEnv& chat = ChatEnv();
  // The record is copied under the lock so the labels are built after it is released; an unknown
  // user leaves them unchanged.
  TUserRec rec;
  {
    const std::lock_guard guard(csUser);
    const TUserRec* found = chat.users ? chat.users->Find(user_) : nullptr;
    if (!found)
      return;
    rec = *found;
  }
  lbFriendInfo_->setText(QStringLiteral("昵称：") + CleanText(rec.NickName) +
                         (rec.Sex != 0 ? QStringLiteral(" 性别：女  ") : QStringLiteral("  性别：男  ")) +
                         QStringLiteral("类型：") + UserTypeLabel(rec.UserType));
  if (tempEnv.head40) {
    userHead_->setPixmap(tempEnv.head40(rec.HeadID));
    if (chat.own)
      ownHead_->setPixmap(tempEnv.head40(chat.own->HeadID));
  }
}

void TfrmChatTemp::LoadUnreadMessages()
{
  const TChatEnv& chat = ChatEnv();
  if (!chat.chat)
    return;
  ShowStoredMessages(view_, chat.chat->LoadUnreadMessages(user_), chat.own ? chat.own->UserID : TUserNo{});
}

void TfrmChatTemp::SendTempChat(const QString& html, qint32 totalPrice)
{
  const TChatEnv& chat = ChatEnv();
  if (!chat.chat)
    return;
  // Sent adds no tip; the two failures add their notices to the input.
  switch (chat.chat->SendSingleChat(user_, nick_, html, totalPrice)) {
  case TChatHandlers::TSendResult::Sent: break;
  case TChatHandlers::TSendResult::NotSignedIn: input_->AddTip(3, TChatHandlers::kNotSignedInNotice); break;
  case TChatHandlers::TSendResult::TooLong: input_->AddTip(1, kTooLongNotice); break;
  }
}

void TfrmChatTemp::btnSendClick()
{
  QString html;
  qint32 totalPrice = 0;
  // Nothing happens when the input has nothing to send; otherwise the message is shown locally
  // first, even when sending then fails for not being signed in.
  if (!input_->GetSendHtml(&html, &totalPrice))
    return;
  const TChatEnv& chat = ChatEnv();
  const bool allow3D = chat.own && chat.own->UserMoney >= totalPrice;
  view_->AddChat(chat.own ? chat.own->UserID : TUserNo{}, input_->NickName, allow3D, true, html,
                 QDateTime::currentDateTime());
  if (!SignedIn()) {
    input_->AddTip(3, TChatHandlers::kNotSignedInNotice);
    return;
  }
  SendTempChat(html, totalPrice);
}

void TfrmChatTemp::btnAddFriendClick()
{
  bool stranger = false;
  {
    const std::lock_guard guard(csUser);
    const TUserRec* rec = ChatEnv().users ? ChatEnv().users->Find(user_) : nullptr;
    // Only a missing record or a group below -1 counts as a stranger: -2 may be added, while -1 or
    // 0 is refused as a friend.
    stranger = !rec || rec->FriendGroupID.value < -1;
  }
  if (!stranger) {
    input_->AddTip(3, QStringLiteral("对方已经是您的好友，不可重复添加！"));
    return;
  }
  // Without the addFriend callback the click does nothing further.
  if (tempEnv.addFriend)
    tempEnv.addFriend(user_, nick_);
}

bool TfrmChatTemp::eventFilter(QObject* watched, QEvent* event)
{
  // A release on the nickname label or the user's head opens the user information; the event still
  // goes on to the base filter.
  if ((watched == lbFriendInfo_ || watched == userHead_) && event->type() == QEvent::MouseButtonRelease &&
      ChatEnv().showUserInfo)
    ChatEnv().showUserInfo(user_);
  return QWidget::eventFilter(watched, event);
}
