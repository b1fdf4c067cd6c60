/*
 * Connects the friend, search, profile and password dialogs to the IM server. The Send methods
 * build request commands, mostly with a header from the own record, and pass them to the send
 * callback. The Do handlers, registered with the dispatcher, parse each packet and route the
 * result. Answers about a user go to the first registered dialog whose target number matches.
 * Password answers are paired with their requests by sending order through a queue. Registry
 * changes are made under csUser, and signals and dialog calls come after the lock is released.
 */
#include "uFriendHandlers.h"

#include "uCrypt.h"
#include "uPackSession.h"
#include "zavDebug.h"
#include "zavLocks.h"
#include "zavParsed.h"

#include <QDateTime>

#include <algorithm>
#include <mutex>

using C = TCmdCode;

namespace {

template <class T>
void Erase(std::vector<T*>& list, T* item)
{
  // Removes every copy of the pointer; a pointer that was never added leaves the list unchanged,
  // so Remove may safely run twice.
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

TFriendHandlers::TFriendHandlers(TUserManage& users, TUserFriendManage& friends, TUserRec& own, QObject* parent)
    : QObject(parent), users_(users), friends_(friends), own_(own)
{}

void TFriendHandlers::RegisterHandlers(TPackManage& manage)
{
  // Wraps a member function as the packet callback the dispatcher stores; the callback captures
  // this, so this object has to outlive its registration.
  const auto bind = [this](void (TFriendHandlers::*handler)(const QByteArray&)) {
    return [this, handler](const QByteArray& packet) { (this->*handler)(packet); };
  };
  manage.Register(C::AnsFindUser, bind(&TFriendHandlers::DoAnsFindUser));
  manage.Register(C::AnsAddFriend, bind(&TFriendHandlers::DoAnsAddFriend));
  manage.Register(C::AnsModifyPwd, bind(&TFriendHandlers::DoAnsModifyPwd));
  manage.Register(C::AnsModifyMyInfo, bind(&TFriendHandlers::DoAnsModifyMyInfo));
  manage.Register(C::CmdRegisterNotify, bind(&TFriendHandlers::DoCmdRegisterNotify));
  manage.Register(C::AnsSendValidate, bind(&TFriendHandlers::DoAnsSendValidate));
  manage.Register(C::CmdFriendNotify, bind(&TFriendHandlers::DoCmdFriendNotify));
}

// ---- dialogs --------------------------------------------------------------------------------------------------

void TFriendHandlers::Add(TAddFriendTarget* target)
{
  adds_.push_back(target);
}
void TFriendHandlers::Remove(TAddFriendTarget* target)
{
  Erase(adds_, target);
}
void TFriendHandlers::Add(TSendValidateTarget* target)
{
  validates_.push_back(target);
}
void TFriendHandlers::Remove(TSendValidateTarget* target)
{
  Erase(validates_, target);
}

bool TFriendHandlers::IsFriend(TUserNo user) const
{
  // The lookup and the group check both happen under csUser, the lock taken around every friend
  // list access in this code.
  const std::lock_guard guard(csUser);
  const TUserRec* rec = friends_.Find(user);
  // Strangers and blacklisted users sit in the friend list too, but they are not friends.
  return rec && rec->FriendGroupID != StrangerGroupNo && rec->FriendGroupID != BlacklistGroupNo;
}

// ---- requests -------------------------------------------------------------------------------------------------

void TFriendHandlers::SendFindUser(qint32 kind, qint32 page, const QString& text)
{
  TCmdFindUser cmd;
  cmd.Head = HeadFieldsOf(own_);
  cmd.Kind = kind;
  // An online search sends the page and no text. Every other kind sends the own user number in
  // that field, with the typed text trimmed and cut to 50 characters: "  alice  " is sent as
  // "alice".
  cmd.PageOrUser = kind == TCmdFindUser::KindOnline ? page : own_.UserID.value;
  cmd.Text = kind == TCmdFindUser::KindOnline ? QString() : text.trimmed().left(50);
  if (send_)
    send_(cmd.Write());
}

void TFriendHandlers::SendAddFriend(TUserNo target, TGroupNo group)
{
  TCmdAddFriend cmd;
  cmd.Head = HeadFieldsOf(own_);
  cmd.NickName = own_.NickName;
  cmd.Friend = target;
  cmd.Group = group;
  if (send_)
    send_(cmd.Write());
}

void TFriendHandlers::SendValidate(TUserNo target, const QString& message)
{
  TCmdSendValidate cmd;
  cmd.Head = HeadFieldsOf(own_);
  cmd.NickName = own_.NickName;
  cmd.Target = target;
  // The validation message is cut to its first 50 characters before sending.
  cmd.Message = message.left(50);
  if (send_)
    send_(cmd.Write());
}

void TFriendHandlers::SendAnswerValidate(TUserNo requester, bool accept)
{
  TCmdAnswerValidate cmd;
  // This request gets no header from HeadFieldsOf; the own number, nickname and head picture are
  // set field by field, stamped with the current time.
  cmd.Answer = accept ? TCmdAnswerValidate::Accepted : TCmdAnswerValidate::Rejected;
  cmd.Requester = requester;
  cmd.NickName = own_.NickName;
  cmd.Own = own_.UserID;
  cmd.HeadID = own_.HeadID;
  cmd.Time = QDateTime::currentDateTime();
  if (send_)
    send_(cmd.Write());
}

void TFriendHandlers::SendGetUserInfo(TUserNo user)
{
  TCmdGetUserInfo cmd;
  cmd.Head = HeadFieldsOf(own_);
  cmd.User = user;
  if (send_)
    send_(cmd.Write());
}

void TFriendHandlers::SendProfile(const TUserRec& profile)
{
  TCmdModifyMyInfo cmd;
  cmd.Head = HeadFieldsOf(own_);
  cmd.Profile = ProfileForSave(profile);
  if (send_)
    send_(cmd.Write());
}

bool TFriendHandlers::SendPasswordPlan(const TPasswordPlan& plan)
{
  bool sent = false;
  // The login password is handled before the exchange password. Each command sent queues its
  // (exchange?, new value) pair in that same order, so DoAnsModifyPwd can pair answers with
  // requests front to front.
  for (const auto& [cmd, isEx, value] :
       {std::tuple{plan.login, false, plan.pendingPwd}, std::tuple{plan.ex, true, plan.pendingExPwd}}) {
    // An empty plan part is skipped, so false comes back only when both parts are empty.
    if (!cmd)
      continue;
    TCmdModifyPwd out = *cmd;
    out.Head = HeadFieldsOf(own_);
    pending_.emplace_back(isEx, value);
    if (send_)
      send_(out.Write());
    sent = true;
  }
  return sent;
}

// ---- handlers -------------------------------------------------------------------------------------------------

void TFriendHandlers::DoAnsFindUser(const QByteArray& packet)
{
  const auto answer = TAnsFindUser::Read(packet);
  if (!Parsed(answer, "AnsFindUser"))
    return;
  if (findUser_)
    findUser_->UsersFound(*answer);
}

void TFriendHandlers::DoAnsAddFriend(const QByteArray& packet)
{
  const auto answer = TAnsAddFriend::Read(packet);
  if (!Parsed(answer, "AnsAddFriend"))
    return;
  // When two dialogs target the same number, only the first one registered is answered.
  const auto it = std::find_if(adds_.begin(), adds_.end(),
                               [&](const TAddFriendTarget* t) { return t->AddTarget() == answer->User; });
  if (it == adds_.end())
    return;  // no dialog waits for this user
  TAddFriendTarget* target = *it;
  // NeedsValidation reports failure to the dialog and changes no registry.
  if (answer->Result == TAnsAddFriend::NeedsValidation) {
    target->AddFriendAnswered(false);
    return;
  }
  // An Added answer whose friend record carries a different number than the answer is dropped as
  // well.
  if (answer->Result != TAnsAddFriend::Added || answer->Friend.UserID != answer->User)
    return;  // any other result leaves the dialog waiting
  {
    const std::lock_guard guard(csUser);
    // An existing friend record is kept and only regrouped. A new one is copied with PeerSafeCopy,
    // has its nickname cleaned, is stored in the user registry (overwriting any record with that
    // number) and is added to the friend list.
    TUserRec* rec = friends_.Find(answer->User);
    if (!rec) {
      TUserRec fresh = PeerSafeCopy(answer->Friend);
      fresh.NickName = CleanText(fresh.NickName);
      rec = users_.AddOrUpdate(fresh);
      friends_.Add(rec);
      DebugMsg(QStringLiteral("DoAnsAddFriend") + answer->User.Key());
    }
    // The dialog's chosen group replaces whatever group the record had, for example moving a
    // stranger into a normal group, and Shake is reset to 0.
    rec->FriendGroupID = target->ChosenGroup();
    rec->Shake = 0;
  }
  emit friendsChanged();
  target->AddFriendAnswered(true);
}

void TFriendHandlers::DoAnsModifyPwd(const QByteArray& packet)
{
  const auto answer = TAnsModifyPwd::Read(packet);
  if (!Parsed(answer, "AnsModifyPwd"))
    return;
  // Answers for another user, or arriving with nothing queued, are ignored and leave the queue
  // untouched.
  if (answer->User != own_.UserID || pending_.empty())
    return;
  // Answers come back in sending order, so the oldest queued value belongs to this answer; it is
  // dequeued whether the change succeeded or not.
  const auto [isEx, value] = pending_.front();
  pending_.pop_front();
  // Result 0 means the change took effect; only then is the new password written into the own
  // record and saved locally.
  const bool changed = answer->Result == 0;
  if (changed) {
    if (isEx)
      own_.ExPwd = value;
    else
      own_.UserPwd = value;
    if (saveOwnProfile_)
      saveOwnProfile_();
  }
  if (ownProfile_)
    ownProfile_->PasswordAnswered(changed);
}

void TFriendHandlers::DoAnsModifyMyInfo(const QByteArray& packet)
{
  const auto answer = TAnsModifyMyInfo::Read(packet);
  if (!Parsed(answer, "AnsModifyMyInfo"))
    return;
  if (answer->User != own_.UserID)
    return;
  const bool saved = answer->Result == 0;
  if (saved) {
    // Both the own record and the user registry's record for the own number receive the saved
    // fields; only the registry lookup and update run under csUser.
    ApplySavedProfile(own_, answer->Saved);
    const std::lock_guard guard(csUser);
    if (TUserRec* rec = users_.Find(own_.UserID))
      ApplySavedProfile(*rec, answer->Saved);
  }
  if (saved)
    emit ownProfileChanged();
  if (ownProfile_)
    ownProfile_->ProfileAnswered(saved);
}

void TFriendHandlers::DoCmdRegisterNotify(const QByteArray& packet)
{
  const auto notice = TCmdRegisterNotify::Read(packet);
  if (!Parsed(notice, "CmdRegisterNotify"))
    return;
  DebugMsg(QStringLiteral("CmdRegisterNotify ") + notice->NewUser.Key());  // never the password
  emit registered(notice->NewUser.value, notice->Password, CleanText(notice->NickName));
}

void TFriendHandlers::DoAnsSendValidate(const QByteArray& packet)
{
  const auto answer = TAnsSendValidate::Read(packet);
  if (!Parsed(answer, "AnsSendValidate"))
    return;
  const auto it = std::find_if(validates_.begin(), validates_.end(),
                               [&](const TSendValidateTarget* t) { return t->ValidateTarget() == answer->Target; });
  if (it != validates_.end())
    (*it)->ValidateSent();
}

void TFriendHandlers::DoCmdFriendNotify(const QByteArray& packet)
{
  const auto notice = TCmdFriendNotify::Read(packet);
  if (!Parsed(notice, "CmdFriendNotify"))
    return;
  const int kind = notice->Kind;
  // Only kinds from KindAdded to KindRejected pass, and notices naming the own user are dropped
  // before any sound plays.
  if (kind < TCmdFriendNotify::KindAdded || kind > TCmdFriendNotify::KindRejected || notice->Other == own_.UserID)
    return;
  if (playNoticeSound_)
    playNoticeSound_();
  // isFriend is evaluated now, under csUser inside IsFriend, so the signal carries the friend
  // state at the moment the notice arrived.
  emit friendNotice(kind, notice->Other.value, CleanText(notice->NickName), CleanText(notice->Message),
                    IsFriend(notice->Other));
}
