#include "uChatHandlers.h"

#include "uCrypt.h"
#include "uPackBuffer.h"
#include "uPackContacts.h"
#include "uPackMessages.h"
#include "uPackUdp.h"
#include "zavAppLocks.h"
#include "zavChatHtml.h"
#include "zavCutText.h"
#include "zavDebug.h"
#include "zavLocks.h"
#include "zavParsed.h"

TChatHandlers::TChatHandlers(TUserManage& users, TUserFriendManage& friends, const TUserRec& own, QStringList& unread,
                             QObject* parent)
    : QObject(parent), users_(users), friends_(friends), own_(own), unread_(unread)
{}

void TChatHandlers::RegisterHandlers(TPackManage& manage)
{
  using C = TCmdCode;
  manage.Register(C::CmdSingleChat, [this](const QByteArray& p) { DoCmdSingleChat(p); });
  manage.Register(C::AnsOfflineMsg, [this](const QByteArray& p) { DoAnsOfflineMsg(p); });
  manage.Register(C::AnsEmotionList, [this](const QByteArray& p) { DoAnsEmotionList(p); });
  manage.Register(C::AnsEmotion3DList, [this](const QByteArray& p) { DoAnsEmotion3DList(p); });
}

qint64 TChatHandlers::Now() const
{
  return clock_ ? clock_() : SteadyTickMs();
}

QString TChatHandlers::OwnNick() const
{
  return CutText(CleanText(own_.NickName), 30);
}

void TChatHandlers::AddUnread(TUserNo user)
{
  const QString key = QString::number(user.value);
  const std::lock_guard guard(csUnread);
  if (!unread_.contains(key))
    unread_.append(key);
}

void TChatHandlers::RemoveUnread(TUserNo user)
{
  const std::lock_guard guard(csUnread);
  unread_.removeAll(QString::number(user.value));
}

bool TChatHandlers::IsUnread(TUserNo user) const
{
  const std::lock_guard guard(csUnread);
  return unread_.contains(QString::number(user.value));
}

void TChatHandlers::Touch(TUserNo user)
{
  if (!store_ || !store_->IsOpen())
    return;
  const TdatChatIM::TTouch touched = store_->TouchRecentContact(user);
  if (touched != TdatChatIM::TTouch::Failed)
    emit recentTouched(user.value, touched == TdatChatIM::TTouch::Appended);
}

// ---- receiving -------------------------------------------------------------------------------------------------

void TChatHandlers::DoCmdSingleChat(const QByteArray& packet)
{
  const TParseResult<TCmdSingleChat> cmd = TCmdSingleChat::Read(packet);
  if (!Parsed(cmd, "DoCmdSingleChat"))
    return;
  const TUserNo sender = cmd->Head.UserID;
  if (sender == own_.UserID || sender.value <= 0)
    return;
  const QString nick = CutText(CleanText(cmd->NickName), 30);

  enum class TKind { Stranger, Friend, Unknown } kind = TKind::Unknown;
  {
    const std::lock_guard guard(csUser);
    if (const TUserRec* rec = friends_.Find(sender)) {
      if (IsBlacklisted(*rec))
        return;  // dropped: neither stored nor shown
      kind = IsStranger(*rec) ? TKind::Stranger : TKind::Friend;
    }
  }
  // Only the reduced text is kept; a message taken before (the server sends again what it did not hear
  // acknowledged) is not taken twice.
  const QString text = ReduceChatHtml(TextFromGbk(cmd->Html));
  if (store_ && store_->IsOpen()) {
    if (store_->HasChatMessage(sender, cmd->SendTime, text))
      return;
    store_->AppendChatMessage(sender, nick, false, cmd->SendTime, text, OwnNick(), own_.UserID);
  }
  if (kind == TKind::Unknown) {
    const std::lock_guard guard(csUser);
    FileStranger(users_, friends_, sender, nick, own_.UserID);
  }
  if (PlayMessageSound)
    PlayMessageSound();
  AddUnread(sender);

  switch (kind) {
  case TKind::Stranger: emit chatArrived(sender.value, true); break;
  case TKind::Friend: emit chatArrived(sender.value, false); break;
  case TKind::Unknown:
    DebugMsg(QStringLiteral("DoCmdSingleChat") + QString::number(sender.value));
    emit strangerFiled(sender.value);
    if (send_) {
      TCmdGetUserInfo ask;
      ask.Head = HeadFieldsOf(own_);
      ask.User = sender;
      send_(ask.Write());
    }
    break;
  }
  emit unreadWaiting();
  Touch(sender);
  if (own_.Status == StatusAway)
    AutoReply(sender, nick);
}

void TChatHandlers::DoAnsOfflineMsg(const QByteArray& packet)
{
  const TParseResult<TAnsOfflineMsg> msg = TAnsOfflineMsg::Read(packet);
  if (!Parsed(msg, "DoAnsOfflineMsg"))
    return;
  if (TakeOffline(msg.value()))
    return;
  // Not stored yet: its acknowledgement waits (beyond the limit for ever: the server keeps it for the next sign-in).
  std::function<void()> release = HoldAck ? HoldAck() : std::function<void()>{};
  if (heldOffline_.size() < kMaxHeldOffline)
    heldOffline_.push_back({msg.value(), std::move(release)});
}

bool TChatHandlers::TakeOffline(const TAnsOfflineMsg& msg)
{
  const QString text = TextFromGbk(msg.Html);
  if (msg.Sender == SystemUserNo) {
    emit systemNotice(CleanText(text));
    return true;
  }
  QString nick;
  {
    const std::lock_guard guard(csUser);
    const TUserRec* rec = friends_.Find(msg.Sender);
    if (!rec)
      return false;
    if (IsBlacklisted(*rec))
      return true;  // dropped: neither stored nor shown
    nick = CutText(CleanText(rec->NickName), 30);
  }
  const QString reduced = ReduceChatHtml(text);
  if (store_ && store_->IsOpen()) {
    if (store_->HasChatMessage(msg.Sender, msg.Time, reduced))
      return true;
    store_->AppendChatMessage(msg.Sender, nick, false, msg.Time, reduced, OwnNick(), own_.UserID);
  }
  AddUnread(msg.Sender);
  emit unreadWaiting();
  return true;
}

void TChatHandlers::FriendsChanged()
{
  std::vector<THeldOffline> still;
  for (THeldOffline& held : std::exchange(heldOffline_, {})) {
    if (!TakeOffline(held.msg))
      still.push_back(std::move(held));
    else if (held.release)
      held.release();
  }
  heldOffline_ = std::move(still);
}

void TChatHandlers::SessionEnded()
{
  heldOffline_.clear();
}

void TChatHandlers::DoAnsEmotionList(const QByteArray& packet)
{
  const TParseResult<TAnsEmotionList> list = TAnsEmotionList::Read(packet);
  if (!Parsed(list, "AnsEmotionList"))
    return;
  EmotionCatalog().SetEmotions({list->Emotions.begin(), list->Emotions.end()});
  emit emotionListsChanged();
}

void TChatHandlers::DoAnsEmotion3DList(const QByteArray& packet)
{
  const TParseResult<TAnsEmotion3DList> list = TAnsEmotion3DList::Read(packet);
  if (!Parsed(list, "AnsEmotion3DList"))
    return;
  EmotionCatalog().SetPrices({list->Emotions.begin(), list->Emotions.end()});
  emit emotionListsChanged();
}

// ---- sending ---------------------------------------------------------------------------------------------------

TChatHandlers::TSendResult TChatHandlers::SendSingleChat(TUserNo to, const QString& friendName, const QString& html,
                                                         qint32 totalPrice, bool storeRead)
{
  if (own_.LoginState != 0)
    return TSendResult::NotSignedIn;
  const QByteArray bytes = GbkFromText(html);
  if (bytes.size() > kMaxChatHtmlBytes)
    return TSendResult::TooLong;
  TCmdSingleChat cmd;
  cmd.Head = HeadFieldsOf(own_);
  cmd.NickName = OwnNick();
  cmd.SendTime = QDateTime::currentDateTime();
  cmd.Receiver = to;
  cmd.Price3D = totalPrice;
  cmd.Html = bytes;
  if (send_)
    send_(cmd.Write());
  Touch(to);
  if (store_ && store_->IsOpen())
    store_->AppendChatMessage(own_.UserID, cmd.NickName, storeRead, cmd.SendTime, html, friendName, to);
  return TSendResult::Sent;
}

TMessageItems TChatHandlers::LoadUnreadMessages(TUserNo user)
{
  RemoveUnread(user);
  TMessageItems items;
  if (store_ && store_->IsOpen() && !store_->TakeChatMessages(user, false, items))
    DebugError(QStringLiteral("LoadUnreadMessages: the store could not be read"));
  return items;
}

bool TChatHandlers::AutoReply(TUserNo sender, const QString& nickName)
{
  const QString reply = AutoReplyText ? AutoReplyText() : QString();
  if (reply.isEmpty())
    return false;
  // An automatic reply cannot be told from a typed message, so two clients that are both away would answer each
  // other for ever: one reply per sender and period.
  const qint64 now = Now();
  const auto last = lastAutoReply_.find(sender.value);
  if (last != lastAutoReply_.end() && now - last->second < kAutoReplyPeriodMs)
    return false;
  lastAutoReply_[sender.value] = now;
  const QString html = kPlainChatFormat.arg(EscapeHtmlText(reply));
  const bool shown = ShowInOpenWindow && ShowInOpenWindow(sender, html);
  return SendSingleChat(sender, nickName, html, 0, shown) == TSendResult::Sent;
}
