/*
 * Provides the one-to-one chat window and the module functions that find, open and feed it. All
 * windows share one TChatEnv, set by SetChatEnv, which also connects the file-notice, chat and
 * contact signals so each reaches the window of the user it concerns. Windows register themselves
 * in a list of guarded pointers that FindSingleChat scans. OpenSingleChat creates a window and
 * BindFriend ties it to a plain friend, closing it for anyone else; unread messages are loaded
 * half a second later. Sending goes through env.chat, transfers and screenshots go through
 * env.files by transfer key, and the history pane uses a THistory made when the pane opens.
 */
#include "ChatSingle.h"

#include "ChatHistory.h"
#include "ChatIMData.h"
#include "UserFriendManage.h"
#include "uChatHandlers.h"
#include "uContactHandlers.h"
#include "uCrypt.h"
#include "uUserManage_IM.h"
#include "zavAppLocks.h"
#include "zavChatMngSingle.h"
#include "zavFileNotices.h"
#include "zavLocks.h"
#include "zavWBView.h"
#include "zavWindowPlace.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Shared by every window and by the signal lambdas; replaced only through SetChatEnv.
TChatEnv env;
// Guarded pointers read null once a window is deleted, so every scan checks the pointer before
// use.
QList<QPointer<TfrmChatSingle>> windows;

QString PictureFolder()
{
  return env.programFolder + QStringLiteral("picture/");
}

void ShowNotice(QWidget* parent, const QString& text)
{
  // A notice hook set by the host takes precedence; otherwise a modal information box is shown.
  if (env.showNotice)
    env.showNotice(parent, text);
  else
    QMessageBox::information(parent, QStringLiteral("提示"), text);
}

void ConnectFiles()
{
  // Every connection uses the notice object itself as context, which is exactly what SetChatEnv
  // disconnects when the environment changes.
  TFileNotices* files = env.files;
  QObject::connect(files, &TFileNotices::offerArrived, files, [](TUserNo from, const QString&) {
    // A file offer opens the friend's window when none is open and shows a hidden one;
    // OpenSingleChat returns null for someone who is not a friend, hence the check below.
    TfrmChatSingle* w = FindSingleChat(from);
    if (!w) {
      w = OpenSingleChat(from);
    } else if (!w->isVisible()) {
      w->showNormal();
    }
    // An inactive window is flashed, and the tray is alerted too when that hook is set.
    if (w && !w->isActiveWindow()) {
      QApplication::alert(w);
      if (env.alertTray)
        env.alertTray(from);
    }
  });
  QObject::connect(files, &TFileNotices::noticeAdded, files, [](TUserNo peer, const QString& id, const QString& html) {
    // Notices for a peer without an open window are not shown from here.
    if (TfrmChatSingle* w = FindSingleChat(peer))
      w->View()->AddHtml(html, id);
  });
  QObject::connect(files, &TFileNotices::noticeChanged, files,
                   [](TUserNo peer, const QString& id, const QString& html) {
                     if (TfrmChatSingle* w = FindSingleChat(peer))
                       w->View()->ReplaceHtml(id, html);
                   });
  QObject::connect(files, &TFileNotices::lineAdded, files, [](TUserNo peer, const QString& html) {
    if (TfrmChatSingle* w = FindSingleChat(peer))
      w->View()->AddHtml(html);
  });
}

}  // namespace

const TChatEnv& ChatEnv()
{
  return env;
}

void SetChatEnv(TChatEnv e)
{
  // Drops only the connections whose context is the old notice object, so ConnectFiles can run
  // again without doubling them.
  if (env.files)
    QObject::disconnect(env.files, nullptr, env.files, nullptr);
  env = std::move(e);
  if (env.files)
    ConnectFiles();
  if (!env.chat)
    return;
  QObject::connect(env.chat, &TChatHandlers::chatArrived, env.chat, [](qint32 sender, bool stranger) {
    if (stranger)
      return;  // the temporary-chat window's part
    // Without an open window for the sender nothing is done here.
    if (TfrmChatSingle* w = FindSingleChat(TUserNo(sender))) {
      if (!w->isActiveWindow())
        QApplication::alert(w);
      w->LoadUnreadMessages();
    }
  });
  // Lets the chat handlers echo a sent message into the friend's open window as the own user's
  // line; false tells them it was not shown here.
  env.chat->ShowInOpenWindow = [](TUserNo to, const QString& html) {
    TfrmChatSingle* w = FindSingleChat(to);
    TzavWBView* view = w ? w->View() : nullptr;
    if (!view || !env.own)
      return false;
    view->AddChat(env.own->UserID, CleanText(env.own->NickName), true, true, html, QDateTime::currentDateTime());
    return true;
  };
  if (env.contacts) {
    // Refreshes the open window's labels when that contact's details change.
    QObject::connect(env.contacts, &TContactHandlers::userInfoChanged, env.contacts, [](qint32 user) {
      if (TfrmChatSingle* w = FindSingleChat(TUserNo(user)))
        w->ShowFriendInfo();
    });
  }
}

// Linear search; the first live window with this friend wins.
TfrmChatSingle* FindSingleChat(TUserNo userId)
{
  for (const QPointer<TfrmChatSingle>& w : windows) {
    if (TfrmChatSingle* window = w.data(); window && window->FriendID() == userId)
      return window;
  }
  return nullptr;
}

TfrmChatSingle* FirstSingleChat()
{
  // Skips windows whose friend number is 0.
  for (const QPointer<TfrmChatSingle>& w : windows)
    if (TfrmChatSingle* window = w.data(); window && window->FriendID().value != 0)
      return window;
  return nullptr;
}

TfrmChatSingle* OpenSingleChat(TUserNo userId)
{
  // An existing window is restored, raised and focused rather than duplicated.
  if (TfrmChatSingle* w = FindSingleChat(userId)) {
    w->showNormal();
    w->raise();
    w->activateWindow();
    return w;
  }
  auto* w = new TfrmChatSingle(env.mainWindow);
  // BindFriend fails for a stranger, a blacklisted or an unlisted user.
  if (!w->BindFriend(userId))
    return nullptr;
  zavPlace::Cascade(w, env.mainWindow);
  w->show();
  return w;
}

void ShowStoredMessages(TzavWBView* view, const TMessageItems& items, TUserNo own)
{
  for (const TMessageItem& item : items) {
    QDateTime time = item.Time;
    // An item without a valid time is shown at today's date: TimeText "08:15:30" becomes today at
    // 08:15:30, and text that does not parse gives an invalid time.
    if (!time.isValid())
      time = QDateTime(QDate::currentDate(), QTime::fromString(item.TimeText, QStringLiteral("hh:mm:ss")));
    // Items whose sender is the own user are shown as own lines.
    view->AddChat(item.UserID, item.Name, true, item.UserID == own, item.Content, time);
  }
}

// ---- the window ------------------------------------------------------------------------------------------------

TfrmChatSingle::TfrmChatSingle(QWidget* parent) : QWidget(parent, Qt::Window)
{
  setObjectName(QStringLiteral("frmChatSingle"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("单人聊天"));
  resize(587, 408);
  // Listed at once, so FindSingleChat can see the window before its friend is bound.
  windows.append(this);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  BuildTop();
  root->addWidget(pnlTop);

  auto* body = new QHBoxLayout;
  body->setContentsMargins(4, 4, 4, 4);
  auto* left = new QVBoxLayout;
  auto* friendStrip = new QHBoxLayout;
  imgFriendHead = new QLabel(this);
  imgFriendHead->setFixedSize(20, 20);
  lbFriendInfo = new QLabel(this);
  lbFriendInfo->setObjectName(QStringLiteral("lbFriendInfo"));
  lbFriendInfo->setTextFormat(Qt::PlainText);
  lbFriendInfo->setCursor(Qt::PointingHandCursor);
  lbFriendInfo->installEventFilter(this);
  friendStrip->addWidget(imgFriendHead);
  friendStrip->addWidget(lbFriendInfo, 1);
  left->addLayout(friendStrip);
  splitter = new QSplitter(Qt::Vertical, this);
  zavWBView1 = new TzavWBView(splitter);
  ChatMngSingle = new TzavChatMngSingle(splitter);
  ChatMngSingle->zavWBView = zavWBView1;
  // Neither side may shrink to 50 pixels or less.
  zavWBView1->setMinimumHeight(51);
  ChatMngSingle->setMinimumHeight(51);
  // With collapsing off and minimum heights of 51, neither pane can vanish; the 3:1 stretch gives
  // the message view most of any extra height.
  splitter->setChildrenCollapsible(false);
  splitter->setStretchFactor(0, 3);
  splitter->setStretchFactor(1, 1);
  splitter->setSizes({250, 110});
  left->addWidget(splitter, 1);
  auto* buttons = new QHBoxLayout;
  btnHistory = new QPushButton(QStringLiteral("聊天记录"), this);
  btnClose = new QPushButton(QStringLiteral("关闭"), this);
  btnSend = new QPushButton(QStringLiteral("发送"), this);
  buttons->addWidget(btnHistory);
  buttons->addStretch(1);
  buttons->addWidget(btnClose);
  buttons->addWidget(btnSend);
  left->addLayout(buttons);
  body->addLayout(left, 1);

  pnlSpack = new QPushButton(QStringLiteral("›"), this);
  pnlSpack->setObjectName(QStringLiteral("pnlSpack"));
  pnlSpack->setFixedWidth(10);
  pnlSpack->setFlat(true);
  body->addWidget(pnlSpack);
  BuildRight();
  body->addWidget(pnlRight);
  root->addLayout(body, 1);

  connect(btnSend, &QPushButton::clicked, this, &TfrmChatSingle::btnSendClick);
  connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
  connect(btnHistory, &QPushButton::clicked, this, &TfrmChatSingle::btnHistoryClick);
  connect(zavWBView1, &TzavWBView::linkCommand, this, &TfrmChatSingle::LinkCommand);
  connect(ChatMngSingle, &TzavChatMngSingle::copyScreen, this, &TfrmChatSingle::SendScreenShot);
  // The view is allowed pictures from the program's Images folder and from the screenshot folder.
  zavWBView1->AllowPictures(env.programFolder + QStringLiteral("Images/"));
  zavWBView1->AllowPictures(env.screensFolder);
  // The narrow strip toggles the right pane; its arrow reads › while the pane is visible and ‹
  // while it is hidden.
  connect(pnlSpack, &QPushButton::clicked, this, [this] {
    pnlRight->setVisible(!pnlRight->isVisible());
    pnlSpack->setText(pnlRight->isVisible() ? QStringLiteral("›") : QStringLiteral("‹"));
  });
  new QShortcut(QKeySequence(QStringLiteral("Alt+C")), this, this, &QWidget::close);
  // Sends started by the input pane itself; unlike the Send button, nothing is echoed into the
  // view here, and being signed out shows kNotSignedInEnterNotice instead.
  connect(ChatMngSingle, &TzavChatMngSingle::sendChat, this,
          [this](qint32, const QString&, const QString& html, bool, qint32 totalPrice) {
            if (!SignedIn()) {
              ChatMngSingle->AddTip(3, TChatHandlers::kNotSignedInEnterNotice);
              return;
            }
            SendSingleChat(html, totalPrice);
          });
  // False when there is no own record or the own money is below the total price.
  ChatMngSingle->OnValidatePrice = [](TUserNo, qint32 totalPrice) {
    return env.own && env.own->UserMoney >= totalPrice;
  };
  // A single-shot 500 ms delay, started by BindFriend, before unread messages are loaded.
  LoadMessageTimer = new QTimer(this);
  LoadMessageTimer->setSingleShot(true);
  LoadMessageTimer->setInterval(500);
  connect(LoadMessageTimer, &QTimer::timeout, this, &TfrmChatSingle::LoadUnreadMessages);
}

TfrmChatSingle::~TfrmChatSingle()
{
  // Removes this window and any entries that have already gone null.
  windows.removeAll(QPointer<TfrmChatSingle>(this));
  windows.removeAll(QPointer<TfrmChatSingle>());
}

void TfrmChatSingle::BuildTop()
{
  pnlTop = new QWidget(this);
  pnlTop->setObjectName(QStringLiteral("pnlTop"));
  pnlTop->setFixedHeight(50);
  auto* bar = new QHBoxLayout(pnlTop);
  bar->setContentsMargins(6, 2, 6, 2);
  // Each entry's name, caption and menu items go with the picture of the same index in files
  // below.
  const struct {
    const char* name;
    const char* caption;
    QStringList items;
  } buttons[] = {
      {"xbtnVideo", "视频", {QStringLiteral("视频聊天"), QStringLiteral("音视频设置")}},
      {"xbtnAudio", "音频", {QStringLiteral("音频对话")}},
      {"xbtnFile", "文件", {QStringLiteral("发送文件")}},
      {"xbtnConst", "远程", {QStringLiteral("远程桌面")}},
      {"xbtnQuest", "邀请", {QStringLiteral("邀请进入房间"), QStringLiteral("邀请多人聊天")}},
      {"xbtnBoke", "博客", {QStringLiteral("进入好友博客"), QStringLiteral("进入自己博客")}},
  };
  const QString pictures = env.programFolder + QStringLiteral("Picture/pic/send/");
  const QStringList files = {QStringLiteral("Video"), QStringLiteral("Audio"), QStringLiteral("File"),
                             QStringLiteral("Const"), QStringLiteral("Quest"), QStringLiteral("Boke")};
  int i = 0;
  for (const auto& b : buttons) {
    auto* button = new QToolButton(pnlTop);
    button->setObjectName(QLatin1String(b.name));
    button->setText(QString::fromUtf8(b.caption));
    // The first button, for example, loads Picture/pic/send/Video.bmp under the program folder.
    const QString picture = pictures + files.at(i++) + QStringLiteral(".bmp");
    if (QFile::exists(picture))  // errors while loading pictures are ignored
      button->setIcon(QIcon(picture));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setAutoRaise(true);
    auto* menu = new QMenu(button);
    for (const QString& item : b.items) {
      QAction* action = menu->addAction(item);  // the calls and invitations plug in here
      // Only the send-file item is connected, matched by its caption.
      if (item == QStringLiteral("发送文件"))
        connect(action, &QAction::triggered, this, &TfrmChatSingle::SendFileClick);
    }
    button->setMenu(menu);
    bar->addWidget(button);
  }
  bar->addStretch(1);
}

void TfrmChatSingle::BuildRight()
{
  // Three stacked pages share the right pane: friend details, pnlAV and history.
  pnlRight = new QStackedWidget(this);
  pnlRight->setObjectName(QStringLiteral("pnlRight"));
  pnlRight->setFixedWidth(170);

  pnlInfo = new QWidget(pnlRight);
  pnlInfo->setObjectName(QStringLiteral("pnlInfo"));
  auto* form = new QFormLayout(pnlInfo);
  // Value labels are plain text and wrap, so a friend's text is never read as markup.
  const auto value = [this] {
    auto* l = new QLabel(pnlInfo);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    return l;
  };
  lbNick = value();
  lbSex = value();
  lbAge = value();
  lbPhone = value();
  lbEmail = value();
  lbNote = value();
  form->addRow(QStringLiteral("昵称:"), lbNick);
  form->addRow(QStringLiteral("性别:"), lbSex);
  form->addRow(QStringLiteral("年龄:"), lbAge);
  form->addRow(QStringLiteral("电话:"), lbPhone);
  form->addRow(QStringLiteral("Email:"), lbEmail);
  form->addRow(QStringLiteral("个人说明:"), lbNote);
  pnlRight->addWidget(pnlInfo);

  pnlAV = new QWidget(pnlRight);
  pnlAV->setObjectName(QStringLiteral("pnlAV"));
  pnlRight->addWidget(pnlAV);

  ChatHistoryPanel = new QWidget(pnlRight);
  ChatHistoryPanel->setObjectName(QStringLiteral("ChatHistoryPanel"));
  auto* h = new QVBoxLayout(ChatHistoryPanel);
  h->setContentsMargins(0, 0, 0, 0);
  h->addWidget(new QLabel(QStringLiteral("聊天记录"), ChatHistoryPanel));
  brHistory = new QTextBrowser(ChatHistoryPanel);
  brHistory->setOpenLinks(false);
  h->addWidget(brHistory, 1);
  auto* pages = new QHBoxLayout;
  const QStringList captions = {QStringLiteral("首页"), QStringLiteral("上页"), QStringLiteral("下页"),
                                QStringLiteral("尾页")};
  // Page buttons pass their index to HistoryMove (0 first, 1 previous, 2 next, 3 last) and stay
  // disabled until a page is shown.
  for (int i = 0; i < 4; ++i) {
    btnPage[i] = new QPushButton(captions.at(i), ChatHistoryPanel);
    btnPage[i]->setEnabled(false);
    connect(btnPage[i], &QPushButton::clicked, this, [this, i] { HistoryMove(i); });
    pages->addWidget(btnPage[i]);
  }
  h->addLayout(pages);
  lbHistoryPage = new QLabel(QStringLiteral("第0/0页"), ChatHistoryPanel);
  h->addWidget(lbHistoryPage);
  pnlRight->addWidget(ChatHistoryPanel);
  pnlRight->setCurrentWidget(pnlInfo);
}

bool TfrmChatSingle::SignedIn() const
{
  // Signed in means an own record exists with LoginState 0.
  return env.own && env.own->LoginState == 0;
}

bool TfrmChatSingle::FriendOnline() const
{
  // The friend list is read only under csUser.
  const std::lock_guard guard(csUser);
  const TUserRec* rec = env.friends ? env.friends->Find(friendId_) : nullptr;
  return rec && rec->Status == StatusOnline;
}

bool TfrmChatSingle::BindFriend(TUserNo userId)
{
  bool known = false;
  if (env.friends) {
    const std::lock_guard guard(csUser);
    const TUserRec* rec = env.friends->Find(userId);
    // Only a listed user who is neither a stranger nor blacklisted may have this window.
    known = rec && !IsStranger(*rec) && !IsBlacklisted(*rec);
    if (known)
      friendName_ = CleanText(rec->NickName);
  }
  if (!known) {
    // The window is closed and OpenSingleChat gets null.
    close();
    return false;
  }
  friendId_ = userId;
  ShowFriendInfo();
  const QString ownNick = env.own ? CleanText(env.own->NickName) : QString();
  const TEmotionCatalog& catalog = EmotionCatalog();
  // The input pane gets the own number and nick, the emotion catalog's prices and emotions, and
  // the picture folders.
  ChatMngSingle->InitChat(env.own ? env.own->UserID : TUserNo{}, ownNick, {}, catalog.Prices(), catalog.Emotions(),
                          QString(), env.programFolder + QStringLiteral("Picture/"), PictureFolder());
  // Unread messages are loaded half a second later rather than during binding.
  LoadMessageTimer->start();
  return true;
}

void TfrmChatSingle::ShowFriendInfo()
{
  // The record is copied under the lock, and the labels are filled after the lock is released.
  TUserRec rec;
  {
    const std::lock_guard guard(csUser);
    const TUserRec* found = env.friends ? env.friends->Find(friendId_) : nullptr;
    if (!found)
      return;
    rec = *found;
  }
  friendName_ = CleanText(rec.NickName);
  // Title and strip use the cleaned nick, while the details pane shows the NickName as stored.
  setWindowTitle(QStringLiteral("与 ") + friendName_ + QStringLiteral(" 聊天中"));
  lbFriendInfo->setText(friendName_ + QStringLiteral("(") + QString::number(rec.UserID.value) + QStringLiteral(") ") +
                        (rec.Sex != 0 ? QStringLiteral(" 性别：女  ") : QStringLiteral("  性别：男  ")));
  lbNick->setText(rec.NickName);
  // A Sex other than 0 or 1 leaves this label as it was.
  if (rec.Sex == 0)
    lbSex->setText(QStringLiteral("男"));
  else if (rec.Sex == 1)
    lbSex->setText(QStringLiteral("女"));
  lbAge->setText(QString::number(rec.Age));
  if (QFile::exists(env.programFolder + QStringLiteral("Picture/Resource/MoneyLevel/Level") +
                    QString::number(rec.UserLevel) + QStringLiteral(".bmp")))
    lbPhone->setText(rec.Phone);
  lbEmail->setText(rec.Email);
  lbNote->setText(rec.Note);
}

void TfrmChatSingle::closeEvent(QCloseEvent* event)
{
  // A window with friend number 0 skips the transfer handling.
  if (env.files && friendId_.value != 0) {
    if (env.files->RunningWith(friendId_)) {
      // The first close is refused whatever the answer; on yes the transfers end and the user closes again.
      const QString question = QStringLiteral("你有一个传送文件任务尚未结束, 是否现在结束?");
      const bool yes = env.askYesNo ? env.askYesNo(this, question)
                                    : QMessageBox::question(this, QStringLiteral("提示"), question) == QMessageBox::Yes;
      if (yes)
        env.files->EndAllWith(friendId_);
      event->ignore();
      return;
    }
    env.files->EndAllWith(friendId_);  // open offers are withdrawn or refused
  }
  // Leaving the list at once means no notice finds the window while it is being deleted.
  windows.removeAll(QPointer<TfrmChatSingle>(this));
  QWidget::closeEvent(event);
}

void TfrmChatSingle::showEvent(QShowEvent* event)
{
  QWidget::showEvent(event);
  // The friend's details are requested on the first show only.
  if (!firstShow_)
    return;
  firstShow_ = false;
  if (env.requestUserInfo && friendId_.value != 0)
    env.requestUserInfo(friendId_);
}

void TfrmChatSingle::LoadUnreadMessages()
{
  if (!env.chat)
    return;
  // Passing the own number lets the view mark the own user's lines.
  ShowStoredMessages(zavWBView1, env.chat->LoadUnreadMessages(friendId_), env.own ? env.own->UserID : TUserNo{});
}

void TfrmChatSingle::SendSingleChat(const QString& html, qint32 totalPrice)
{
  if (!env.chat)
    return;
  // Only a failed send adds a tip to the input pane.
  switch (env.chat->SendSingleChat(friendId_, friendName_, html, totalPrice)) {
  case TChatHandlers::TSendResult::Sent: break;
  case TChatHandlers::TSendResult::NotSignedIn: ChatMngSingle->AddTip(3, TChatHandlers::kNotSignedInNotice); break;
  case TChatHandlers::TSendResult::TooLong: ChatMngSingle->AddTip(1, kTooLongNotice); break;
  }
}

void TfrmChatSingle::btnSendClick()
{
  QString html;
  qint32 totalPrice = 0;
  // Nothing happens when the input pane gives no HTML.
  if (!ChatMngSingle->GetSendHtml(&html, &totalPrice))
    return;
  const TUserNo own = env.own ? env.own->UserID : TUserNo{};
  // The message is shown before the sign-in check, so it appears in the view even when it cannot
  // be sent.
  zavWBView1->AddChat(own, ChatMngSingle->NickName, true, true, html, QDateTime::currentDateTime());
  if (!SignedIn()) {
    ChatMngSingle->AddTip(3, TChatHandlers::kNotSignedInNotice);
    return;
  }
  SendSingleChat(html, totalPrice);
}

// ---- history pane ----------------------------------------------------------------------------------------------

void TfrmChatSingle::btnHistoryClick()
{
  // The button toggles the pane, so a second click closes the history.
  if (history_) {
    CloseHistory();
    return;
  }
  pnlRight->show();
  pnlRight->setCurrentWidget(ChatHistoryPanel);
  // While history is shown, the window widens to 675 pixels and the pane to 250.
  resize(675, height());
  zavPlace::KeepInside(this);  // the wider window may reach past the screen's edge
  pnlRight->setFixedWidth(250);
  // A new THistory is made each time the pane opens; it reads from env.store when one is set.
  history_ = std::make_unique<THistory>(env.own ? env.own->UserID : TUserNo{}, 20, env.programFolder,
                                        env.own ? CleanText(env.own->NickName) : QString());
  if (env.store)
    history_->BindStore(*env.store);
  history_->OpenConversation(friendId_, friendName_);
  // Starts at the last page, or with an empty page when there are none.
  ShowHistoryPage(history_->PageCount() > 0 ? history_->ShowLastPage() : QString());
}

void TfrmChatSingle::HistoryMove(int which)
{
  if (!history_)
    return;
  brHistory->clear();
  switch (which) {
  case 0: ShowHistoryPage(history_->ShowFirstPage()); break;
  case 1: ShowHistoryPage(history_->ShowPrevPage()); break;
  case 2: ShowHistoryPage(history_->ShowNextPage()); break;
  default: ShowHistoryPage(history_->ShowLastPage()); break;
  }
}

void TfrmChatSingle::ShowHistoryPage(const QString& html)
{
  // The pane's prefix is put before every page.
  brHistory->setHtml(THistory::kPagePrefix + html);
  brHistory->moveCursor(QTextCursor::End);
  // A button is enabled only when there are pages and the history allows that move.
  btnPage[0]->setEnabled(history_->PageCount() > 0 && history_->FirstEnabled());
  btnPage[1]->setEnabled(history_->PageCount() > 0 && history_->PrevEnabled());
  btnPage[2]->setEnabled(history_->PageCount() > 0 && history_->NextEnabled());
  btnPage[3]->setEnabled(history_->PageCount() > 0 && history_->LastEnabled());
  lbHistoryPage->setText(history_->PaneLabel());
}

void TfrmChatSingle::CloseHistory()
{
  // Dropping the THistory is what marks the pane as closed for btnHistoryClick and HistoryMove.
  history_.reset();
  brHistory->clear();
  pnlRight->setCurrentWidget(pnlInfo);
  // The pane goes back to 230 pixels when pnlAV is visible, else 170.
  pnlRight->setFixedWidth(pnlAV->isVisible() ? 230 : 170);
  resize(595, height());
}

bool TfrmChatSingle::eventFilter(QObject* watched, QEvent* event)
{
  // A mouse release on the friend strip opens the user's details; the event still goes on to the
  // base filter.
  if (watched == lbFriendInfo && event->type() == QEvent::MouseButtonRelease && env.showUserInfo)
    env.showUserInfo(friendId_);
  return QWidget::eventFilter(watched, event);
}

// ---- files -----------------------------------------------------------------------------------------------------

void TfrmChatSingle::SendFileClick()
{
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // Clicks within 3 s of the last counted one are ignored: after one at 10 000 ms, a click at 12
  // 000 does nothing and one at 13 000 goes on. The time is stored before the sign-in check, so a
  // refused click counts too.
  if (now - lastSendFile_ < 3000)
    return;
  lastSendFile_ = now;
  if (!SignedIn() || !env.files) {
    ShowNotice(this, QStringLiteral("请登录后进行此操作"));
    return;
  }
  const QString path =
      env.askOpenPath ? env.askOpenPath(this) : QFileDialog::getOpenFileName(this, QStringLiteral("发送文件"));
  if (path.isEmpty())
    return;
  // An offline friend only draws a warning tip; the offer is still made.
  if (!FriendOnline())
    zavWBView1->AddTip(1, QStringLiteral("你的好友不在线, 可能无法收到你的文件发送请求"));
  QString error;
  // An empty key means the offer failed, and the reason is shown in the view.
  if (env.files->Offer(friendId_, path, &error).isEmpty())
    zavWBView1->AddTip(1, error);
}

void TfrmChatSingle::AcceptFile(const QString& key)
{
  // Only offers whose key names this window's friend are accepted here.
  if (!env.files || env.files->PeerOf(key) != friendId_)
    return;
  // The save dialog proposes the offered file name in the receive folder, or in the home folder
  // when none is set.
  const QString folder = env.receiveFolder.isEmpty() ? QDir::homePath() : env.receiveFolder;
  const QString proposed = QDir(folder).filePath(env.files->FileName(key));
  const QString path = env.askSavePath ? env.askSavePath(this, proposed)
                                       : QFileDialog::getSaveFileName(this, QStringLiteral("保存文件"), proposed);
  if (path.isEmpty())
    return;  // the offer stays open
  bool resume = false;
  // The resume question is asked only when a partial download for this key exists.
  if (env.files->HasPartial(key)) {
    const QString question = QStringLiteral("此文件在上次传输时被中断，是否使用断点续传方式接收？");
    resume = env.askYesNo ? env.askYesNo(this, question)
                          : QMessageBox::question(this, QStringLiteral("提示"), question) == QMessageBox::Yes;
  }
  // A file already at the path stays: the download then takes the next free "name (n).ext" beside it.
  QString error;
  if (!env.files->Accept(key, path, resume, &error))
    QMessageBox::warning(this, QStringLiteral("错误"), error);
}

void TfrmChatSingle::LinkCommand(const QString& prefix, const QString& id)
{
  if (!env.files && prefix != QStringLiteral("File://"))
    return;
  // A key names its two ends: only this window's friend's transfers are driven from here.
  const bool ours = env.files && env.files->PeerOf(id) == friendId_;
  // Accepting checks the peer inside AcceptFile; decline, cancel and stop need ours.
  if (prefix == QStringLiteral("TFAccept"))
    AcceptFile(id);
  else if (prefix == QStringLiteral("TFdecline") && ours)
    env.files->Decline(id);
  else if (prefix == QStringLiteral("TFCancel") && ours)
    env.files->Cancel(id);
  else if (prefix == QStringLiteral("TFStop") && ours)
    env.files->Stop(id);
  else if (prefix == QStringLiteral("TFileSav"))
    SavePicture(id);
  else if (prefix == QStringLiteral("File://")) {
    // The file opens through the host's hook, or else with the desktop's default handler.
    const QString path = TFileNotices::PathOfFileLink(id);
    if (env.openPath)
      env.openPath(path);
    else
      QDesktopServices::openUrl(QUrl::fromLocalFile(path));
  }
}

// ---- screenshots -----------------------------------------------------------------------------------------------

void TfrmChatSingle::SendScreenShot()
{
  // SignedIn has already made sure env.own is set before its Status is read.
  if (!SignedIn() || !env.files || env.own->Status == StatusOffline) {
    ShowNotice(this, QStringLiteral("你没有登录, 无法进行此操作"));
    return;
  }
  bool isFriend = false;
  {
    const std::lock_guard guard(csUser);
    const TUserRec* rec = env.friends ? env.friends->Find(friendId_) : nullptr;
    // The same friend rule as BindFriend applies.
    isFriend = rec && !IsStranger(*rec) && !IsBlacklisted(*rec);
  }
  if (!isFriend) {
    zavWBView1->AddTip(1, QStringLiteral("该用户不是你的好友无法进行此操作"));
    return;
  }
  // The file in the screenshot folder is named by the current time in milliseconds.
  const QString file =
      env.screensFolder + QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral(".jpg");
  QString why;
  switch (CopyScreenjpg(file, env.screenShot, &why)) {
  // GaveUp ends silently, and Failed shows its reason.
  case TScreenShotResult::GaveUp: return;
  case TScreenShotResult::Failed: zavWBView1->AddTip(1, QStringLiteral("无法截屏：") + why); return;
  case TScreenShotResult::Saved: break;
  }
  // Even after Saved, nothing is offered unless the file exists.
  if (!QFile::exists(file))
    return;
  // The picture is offered only to a friend who is online.
  if (!FriendOnline()) {
    zavWBView1->AddTip(1, QStringLiteral("  你的好友不在线, 无法发送图片"));
    return;
  }
  if (env.files->OfferPicture(friendId_, file, &why).isEmpty())
    zavWBView1->AddTip(1, why);
}

void TfrmChatSingle::SavePicture(const QString& id)
{
  // env.files resolves the save link; an unknown link or a vanished file ends here.
  const QString source = env.files ? env.files->PictureOfSaveLink(id) : QString();
  if (source.isEmpty() || !QFile::exists(source))
    return;
  const QString folder = env.receiveFolder.isEmpty() ? QDir::homePath() : env.receiveFolder;
  const QString proposed = QDir(folder).filePath(QStringLiteral("截屏图.bmp"));
  const QString target = env.askSavePath ? env.askSavePath(this, proposed)
                                         : QFileDialog::getSaveFileName(this, QStringLiteral("保存截屏图"), proposed);
  // A cancelled dialog, or the source file itself as the target, saves nothing.
  if (target.isEmpty() || QFileInfo(target).absoluteFilePath() == QFileInfo(source).absoluteFilePath())
    return;
  QString error;
  if (!SavePictureAs(source, target, &error))
    QMessageBox::warning(this, QStringLiteral("错误"), error);
}
