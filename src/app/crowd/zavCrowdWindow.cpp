/*
 * Keeps one chat window per crowd. OpenCrowdChat brings forward the crowd's window from the module
 * list, or builds one, binds it with BindCrowd and shows it; SetCrowdEnv stores the shared
 * environment and routes each crowdChatArrived signal to the matching window. A window fills its
 * description and member tree from the crowd registry, read under csUser, when it is shown. It
 * takes the crowd's stored unread messages when its single-shot timer fires after showing or after
 * an arrival. Sending goes through TCrowdChat, and each result becomes a tip in the input box;
 * member rows are painted by a delegate that looks up role and record at paint time.
 */
#include "zavCrowdWindow.h"

#include "ChatSingle.h"
#include "UserFriendManage.h"
#include "uChatHandlers.h"
#include "uContactHandlers.h"
#include "uCrypt.h"
#include "zavChatMngSingle.h"
#include "zavCrowdDialogs.h"
#include "zavLocks.h"
#include "zavWBView.h"
#include "zavWindowPlace.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Until SetCrowdEnv fills it, crowds is null, so BindCrowd refuses every crowd and no window
// opens.
TCrowdEnv env;
// The open windows; QPointer turns the entry of a deleted window into null, which FindCrowdChat
// skips and the destructor purges.
QList<QPointer<TfrmCrowd>> windows;

constexpr int kUserRole = Qt::UserRole;

// Draws a member row as the crowd window wants it: role mark, head, "number(nick)".
class TMemberDelegate : public QStyledItemDelegate {
public:
  // Keeps only the crowd number; the role and member record are looked up again on every paint, so
  // registry changes show on the next repaint.
  TMemberDelegate(TCrowdNo crowd, QObject* parent) : QStyledItemDelegate(parent), crowd_(crowd) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
  {
    // Every row is 22 pixels high, room for the 20-pixel head drawn 1 pixel from the top; the
    // width stays the default.
    return {QStyledItemDelegate::sizeHint(option, index).width(), 22};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
  {
    const QRect r = option.rect;
    const bool selected = option.state & QStyle::State_Selected;
    p->fillRect(r, selected ? QColor(212, 241, 251) : QColor(Qt::white));
    if (selected) {
      p->setPen(QColor(103, 164, 187));
      p->drawRect(r.adjusted(0, 0, -1, -1));
    }
    // The row carries only the member number; the record is copied under csUser so painting keeps
    // no pointer into the registry once the lock is released.
    const TUserNo user{index.data(kUserRole).toInt()};
    TUserRec rec;
    TCrowdRole role = TCrowdRole::Member;
    {
      const std::lock_guard guard(csUser);
      if (const TCrowd* crowd = env.crowds ? env.crowds->Find(crowd_) : nullptr) {
        role = CrowdRoleOf(*crowd, user);
        for (int i = 0; i < crowd->MemberCount(); ++i)
          if (crowd->Member(i).first == user && crowd->Member(i).second)
            rec = *crowd->Member(i).second;
      }
    }
    // Setting the number after the copy gives the head lookup a number even for a member with no
    // record, whose copy is otherwise default.
    rec.UserID = user;
    // Plain members get no mark; the 16-pixel mark sits in the first 20 columns, the head at 20
    // and the text from 41.
    if (role != TCrowdRole::Member)
      p->drawPixmap(r.left() + 1, r.top() + 2, CrowdRoleMark(role));
    if (env.head)
      p->drawPixmap(r.left() + 20, r.top() + 1, env.head(rec).scaled(20, 20));
    p->setPen(QColor(7, 30, 129));
    // For member 10001 with nick Ann the row reads 10001(Ann).
    const QString text =
        QString::number(user.value) + QStringLiteral("(") + CleanText(rec.NickName) + QStringLiteral(")");
    p->drawText(QRect(r.left() + 41, r.top(), r.width() - 41, r.height()), Qt::AlignVCenter | Qt::AlignLeft, text);
  }

private:
  TCrowdNo crowd_;
};

}  // namespace

void SetCrowdEnv(TCrowdEnv e)
{
  // Replaces the whole environment; open windows see the new values on their next lookup.
  env = std::move(e);
  if (!env.crowdChat)
    return;
  // The connection's context is crowdChat itself; an arrival for a crowd with no open window is
  // left in the store.
  QObject::connect(env.crowdChat, &TCrowdChat::crowdChatArrived, env.crowdChat, [](qint32 crowd) {
    if (TfrmCrowd* w = FindCrowdChat(TCrowdNo(crowd)))
      w->MessageArrived();
  });
}

TfrmCrowd* FindCrowdChat(TCrowdNo crowd)
{
  for (const QPointer<TfrmCrowd>& w : windows)
    if (TfrmCrowd* window = w.data(); window && window->Crowd() == crowd)
      return window;
  return nullptr;
}

TfrmCrowd* OpenCrowdChat(TCrowdNo crowd)
{
  // An existing window is brought forward instead of a second one being made, which keeps at most
  // one window per crowd.
  if (TfrmCrowd* w = FindCrowdChat(crowd)) {
    w->showNormal();
    w->raise();
    w->activateWindow();
    return w;
  }
  auto* w = new TfrmCrowd(ChatEnv().mainWindow);
  // BindCrowd closes the window itself when the crowd is unknown, so only nullptr is returned
  // here.
  if (!w->BindCrowd(crowd))
    return nullptr;
  zavPlace::Cascade(w, ChatEnv().mainWindow);
  w->show();
  return w;
}

TfrmCrowd::TfrmCrowd(QWidget* parent) : QWidget(parent, Qt::Window)
{
  setObjectName(QStringLiteral("frmCrowd"));
  // Deleted after it closes; closeEvent takes it out of the list first.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("群"));
  resize(640, 420);
  // Each window joins the list here; closeEvent and the destructor take it out again.
  windows.append(this);

  auto* body = new QHBoxLayout(this);
  body->setContentsMargins(4, 4, 4, 4);
  auto* left = new QVBoxLayout;
  splitter_ = new QSplitter(Qt::Vertical, this);
  view_ = new TzavWBView(splitter_);
  view_->setObjectName(QStringLiteral("zavwbvw1"));
  input_ = new TzavChatMngSingle(splitter_);
  input_->setObjectName(QStringLiteral("zavchtmngsngl1"));
  input_->zavWBView = view_;
  view_->setMinimumHeight(51);
  input_->setMinimumHeight(51);
  splitter_->setChildrenCollapsible(false);
  // The conversation gets three parts of extra height for each part the input box gets; neither
  // pane can shrink below 51 pixels.
  splitter_->setStretchFactor(0, 3);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({260, 110});
  left->addWidget(splitter_, 1);
  auto* buttons = new QHBoxLayout;
  auto* history = new QPushButton(QStringLiteral("聊天记录"), this);
  history->setEnabled(false);  // crowd conversations have no history window
  auto* close = new QPushButton(QStringLiteral("关闭"), this);
  auto* send = new QPushButton(QStringLiteral("发送"), this);
  buttons->addWidget(history);
  buttons->addStretch(1);
  buttons->addWidget(close);
  buttons->addWidget(send);
  left->addLayout(buttons);
  body->addLayout(left, 1);

  spack_ = new QPushButton(QStringLiteral("›"), this);
  spack_->setObjectName(QStringLiteral("pnlSpack"));
  spack_->setFixedWidth(10);
  spack_->setFlat(true);
  body->addWidget(spack_);

  right_ = new QWidget(this);
  right_->setFixedWidth(180);
  auto* side = new QVBoxLayout(right_);
  side->setContentsMargins(0, 0, 0, 0);
  description_ = new QPlainTextEdit(right_);
  description_->setReadOnly(true);
  description_->setFixedHeight(90);
  side->addWidget(description_);
  members_ = new QTreeWidget(right_);
  members_->setHeaderHidden(true);
  members_->setRootIsDecorated(false);
  members_->setUniformRowHeights(true);
  members_->setContextMenuPolicy(Qt::CustomContextMenu);
  side->addWidget(members_, 1);
  body->addWidget(right_);

  connect(send, &QPushButton::clicked, this, &TfrmCrowd::btnSendClick);
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  // The narrow button hides or shows the side panel; it reads › while the panel shows and ‹ while
  // it is hidden.
  connect(spack_, &QPushButton::clicked, this, [this] {
    right_->setVisible(!right_->isVisible());
    spack_->setText(right_->isVisible() ? QStringLiteral("›") : QStringLiteral("‹"));
  });
  connect(input_, &TzavChatMngSingle::selectFlash, this, [this] {
    if (ChatEnv().selectFlash)
      ChatEnv().selectFlash(this);
  });
  // A send raised by the input box itself is refused with the not-signed-in enter notice while
  // signed out; otherwise it goes out like the send button's.
  connect(input_, &TzavChatMngSingle::sendChat, this,
          [this](qint32, const QString&, const QString& html, bool, qint32 totalPrice) {
            if (!SignedIn()) {
              input_->AddTip(3, TChatHandlers::kNotSignedInEnterNotice);
              return;
            }
            SendCrowdChat(html, totalPrice);
          });
  // Whether the user's money covers the total price of the message; without an own record it is
  // always false.
  input_->OnValidatePrice = [](TUserNo, qint32 totalPrice) {
    return ChatEnv().own && ChatEnv().own->UserMoney >= totalPrice;
  };
  // A member's name that arrives later (one known by number alone was asked for) shows at once.
  if (ChatEnv().contacts)
    connect(ChatEnv().contacts, &TContactHandlers::userInfoChanged, members_->viewport(),
            qOverload<>(&QWidget::update));
  connect(members_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) { OpenMember(item); });
  // A right click selects the row under the pointer first; a click on empty space shows no menu.
  connect(members_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QTreeWidgetItem* item = members_->itemAt(at);
    if (!item)
      return;
    members_->setCurrentItem(item);
    QMenu menu(this);
    menu.addAction(QStringLiteral("发送消息"), this, [this, item] { OpenMember(item); });
    QAction* info = menu.addAction(QStringLiteral("查看资料"), this, [this, item] {
      if (ChatEnv().showUserInfo)
        ChatEnv().showUserInfo(MemberOf(item));
    });
    // 查看资料 is greyed out when the environment has no profile opener.
    info->setEnabled(static_cast<bool>(ChatEnv().showUserInfo));
    menu.exec(members_->viewport()->mapToGlobal(at));
  });
  // Single-shot, and start() restarts a running timer, so arrivals less than 100 ms apart lead to
  // one load.
  unreadTimer_ = new QTimer(this);
  unreadTimer_->setSingleShot(true);
  unreadTimer_->setInterval(100);
  connect(unreadTimer_, &QTimer::timeout, this, &TfrmCrowd::LoadUnreadMessages);
}

TfrmCrowd::~TfrmCrowd()
{
  // Removes this window and also any null entries left by windows deleted without being closed.
  windows.removeAll(QPointer<TfrmCrowd>(this));
  windows.removeAll(QPointer<TfrmCrowd>());
}

void TfrmCrowd::closeEvent(QCloseEvent* event)
{
  windows.removeAll(QPointer<TfrmCrowd>(this));
  QWidget::closeEvent(event);
}

bool TfrmCrowd::SignedIn() const
{
  // Signed in means there is an own record whose LoginState is 0.
  return ChatEnv().own && ChatEnv().own->LoginState == 0;
}

bool TfrmCrowd::BindCrowd(TCrowdNo crowd)
{
  // The crowd is looked up under csUser; only the yes or no answer leaves the lock.
  bool known = false;
  {
    const std::lock_guard guard(csUser);
    known = env.crowds && env.crowds->Find(crowd);
  }
  if (!known) {
    close();
    return false;
  }
  crowd_ = crowd;
  const TUserRec* own = ChatEnv().own;
  const TEmotionCatalog& catalog = EmotionCatalog();
  input_->InitChat(own ? own->UserID : TUserNo{}, own ? CleanText(own->NickName) : QString(), {4}, catalog.Prices(),
                   catalog.Emotions(), QString(), ChatEnv().programFolder + QStringLiteral("Picture/"),
                   ChatEnv().programFolder + QStringLiteral("picture/"));
  members_->setItemDelegate(new TMemberDelegate(crowd_, members_));
  return true;
}

void TfrmCrowd::showEvent(QShowEvent* event)
{
  QWidget::showEvent(event);
  QString name, description;
  {
    const std::lock_guard guard(csUser);
    const TCrowd* crowd = env.crowds ? env.crowds->Find(crowd_) : nullptr;
    // A crowd gone from the registry leaves the title, description and members as they were and
    // starts no unread load.
    if (!crowd)
      return;
    name = crowd->CrowdName;
    description = crowd->Description;
  }
  // For crowd 12345 named Chess the title reads Chess(12345)--群.
  setWindowTitle(name + QStringLiteral("(") + QString::number(crowd_.value) + QStringLiteral(")--群"));
  description_->setPlainText(description);
  // Members are filled only into an empty tree, so showing the window again keeps the rows and
  // their order.
  if (members_->topLevelItemCount() == 0)
    FillMembers();
  unreadTimer_->start();
}

void TfrmCrowd::FillMembers()
{
  // The pairs are gathered under csUser and the tree is built after the lock is released; a member
  // with no record counts as offline.
  std::vector<std::pair<TUserNo, bool>> members;
  {
    const std::lock_guard guard(csUser);
    const TCrowd* crowd = env.crowds ? env.crowds->Find(crowd_) : nullptr;
    if (!crowd)
      return;
    for (int i = 0; i < crowd->MemberCount(); ++i) {
      const auto [id, rec] = crowd->Member(i);
      members.push_back({id, rec && rec->Status == StatusOnline});
    }
  }
  // online holds the rows' online flags in tree order and is updated with each insertion, so
  // CrowdMemberInsertIndex always sees the rows as they stand.
  std::vector<bool> online;
  for (const auto& [id, isOnline] : members) {
    const int at = CrowdMemberInsertIndex(online, isOnline);
    auto* item = new QTreeWidgetItem;
    item->setData(0, kUserRole, id.value);
    members_->insertTopLevelItem(at, item);
    online.insert(online.begin() + at, isOnline);
  }
}

std::vector<TUserNo> TfrmCrowd::MemberOrder() const
{
  std::vector<TUserNo> out;
  for (int i = 0; i < members_->topLevelItemCount(); ++i)
    out.push_back(MemberOf(members_->topLevelItem(i)));
  return out;
}

TUserNo TfrmCrowd::MemberOf(const QTreeWidgetItem* item) const
{
  // A null item gives the default number, which OpenMember treats as no member.
  return item ? TUserNo{item->data(0, kUserRole).toInt()} : TUserNo{};
}

void TfrmCrowd::OpenMember(QTreeWidgetItem* item)
{
  const TUserNo user = MemberOf(item);
  const TChatEnv& chat = ChatEnv();
  // Nothing opens for an empty number or for the user's own row.
  if (!user.value || (chat.own && user == chat.own->UserID))
    return;
  bool friendOf = false;
  {
    const std::lock_guard guard(csUser);
    const TUserRec* rec = chat.friends ? chat.friends->Find(user) : nullptr;
    // A friend record that is a stranger or blacklisted counts as no friend, so that member gets a
    // temporary chat instead; with no temp-chat opener nothing happens.
    friendOf = rec && !IsStranger(*rec) && !IsBlacklisted(*rec);
  }
  if (friendOf)
    OpenSingleChat(user);
  else if (env.openTempChat)
    env.openTempChat(user);
}

void TfrmCrowd::MessageArrived()
{
  // The alert is raised only when the window is not active; the messages themselves wait for the
  // timer.
  if (!isActiveWindow())
    QApplication::alert(this);
  unreadTimer_->start();
}

void TfrmCrowd::LoadUnreadMessages()
{
  if (!env.crowdChat)
    return;
  // TakeUnread hands over the crowd's stored messages; the own number is passed along with them to
  // ShowStoredMessages.
  ShowStoredMessages(view_, env.crowdChat->TakeUnread(crowd_), ChatEnv().own ? ChatEnv().own->UserID : TUserNo{});
}

void TfrmCrowd::SendCrowdChat(const QString& html, qint32 totalPrice)
{
  if (!env.crowdChat)
    return;
  // Each send result maps to one tip; only Sent shows nothing.
  switch (env.crowdChat->SendCrowdChat(crowd_, html, totalPrice)) {
  case TCrowdChat::TSendResult::Sent: break;
  case TCrowdChat::TSendResult::NotSignedIn: input_->AddTip(3, TChatHandlers::kNotSignedInNotice); break;
  case TCrowdChat::TSendResult::TooLong: input_->AddTip(1, kTooLongNotice); break;
  case TCrowdChat::TSendResult::UnknownCrowd: input_->AddTip(1, QStringLiteral("提示: 你已不在此群中")); break;
  }
}

void TfrmCrowd::btnSendClick()
{
  QString html;
  qint32 totalPrice = 0;
  // Nothing happens when the input box yields no message.
  if (!input_->GetSendHtml(&html, &totalPrice))
    return;
  const TUserNo own = ChatEnv().own ? ChatEnv().own->UserID : TUserNo{};
  // The message enters the conversation before the sign-in check, so while signed out it shows
  // locally with a notice but is not sent.
  view_->AddChat(own, input_->NickName, true, true, html, QDateTime::currentDateTime());
  if (!SignedIn()) {
    input_->AddTip(3, TChatHandlers::kNotSignedInNotice);
    return;
  }
  SendCrowdChat(html, totalPrice);
}
