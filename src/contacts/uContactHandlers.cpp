/*
 * Applies parsed server answers about groups, friends, user details, crowds and rooms to the
 * shared registries and reports the changes through Qt signals and posted window messages.
 * RegisterHandlers binds each answer code to one member handler. Each handler parses first and
 * returns when Parsed rejects the packet, changes the registries under csUser, then emits after
 * the lock is released. Follow-up requests go out through send_ only when it is set, and the
 * group-list answer is what asks for the friend list.
 */
#include "uContactHandlers.h"

#include "uPackContacts.h"
#include "uPackMessages.h"
#include "uPackSession.h"
#include "zavDebug.h"
#include "zavLocks.h"
#include "zavParsed.h"
#include "zavWindowMessage.h"

#include <mutex>
#include <vector>

using C = TCmdCode;

TContactHandlers::TContactHandlers(TUserManage& users, TUserFriendManage& friends, TUserGroup& groups,
                                   TCrowdManage& crowds, const TUserRec& own, QObject* parent)
    : QObject(parent), users_(users), friends_(friends), groups_(groups), crowds_(crowds), own_(own)
{
  // An existing resolver is kept. Otherwise crowd members resolve to registry records, with
  // FindOrCreate making a record for an unknown number, so the registry has to outlive the crowds'
  // use of the resolver.
  if (!crowds_.OnResolveMember) {
    TUserManage* registry = &users_;
    crowds_.OnResolveMember = [registry](TUserNo id) { return registry->FindOrCreate(id); };
  }
}

void TContactHandlers::RegisterHandlers(TPackManage& manage)
{
  // Each registered callable captures this, so this object must outlive the manager's use of the
  // handlers.
  const auto bind = [this](void (TContactHandlers::*handler)(const QByteArray&)) {
    return [this, handler](const QByteArray& packet) { (this->*handler)(packet); };
  };
  manage.Register(C::AnsGroupList, bind(&TContactHandlers::DoAnsGroupList));
  manage.Register(C::AnsFriendList, bind(&TContactHandlers::DoAnsFriendList));
  manage.Register(C::AnsUserInfo, bind(&TContactHandlers::DoAnsUserInfo));
  manage.Register(C::AnsCrowdList, bind(&TContactHandlers::DoAnsCrowdList));
  manage.Register(C::AnsCreateCrowd, bind(&TContactHandlers::DoAnsCreateCrowd));
  manage.Register(C::AnsModifyCrowd, bind(&TContactHandlers::DoAnsModifyCrowd));
  // These five member answers share one handler, which branches on the code the answer carries.
  for (const C code :
       {C::AnsAddCrowdAdmin, C::AnsDelCrowdAdmin, C::AnsAddCrowdUser, C::AnsDelCrowdUser, C::AnsExitCrowd}) {
    manage.Register(code, bind(&TContactHandlers::DoAnsCrowdMember));
  }
  manage.Register(C::AnsRoomList, bind(&TContactHandlers::DoAnsRoomList));
  manage.Register(C::AnsFavoriteRooms, bind(&TContactHandlers::DoAnsFavoriteRooms));
  manage.Register(C::AnsRoomClass, bind(&TContactHandlers::DoAnsRoomClass));
}

// ---- rooms ------------------------------------------------------------------------------------------------------

void TContactHandlers::DoAnsRoomList(const QByteArray& packet)
{
  const TParseResult<TAnsRoomList> answer = TAnsRoomList::Read(packet);
  // When parsing fails nothing is emitted.
  if (Parsed(answer, "AnsRoomList"))
    emit roomsArrived(answer->Rooms);
}

void TContactHandlers::DoAnsFavoriteRooms(const QByteArray& packet)
{
  const TParseResult<TAnsRoomList> answer = TAnsRoomList::Read(packet);
  if (Parsed(answer, "AnsFavoriteRooms"))
    emit favouriteRoomsArrived(answer->Rooms);
}

void TContactHandlers::DoAnsRoomClass(const QByteArray& packet)
{
  const TParseResult<TAnsRoomClass> answer = TAnsRoomClass::Read(packet);
  if (Parsed(answer, "AnsRoomClass"))
    emit roomClassesArrived(answer->Classes);
}

// ---- friend groups and friends ---------------------------------------------------------------------------------

void TContactHandlers::DoAnsGroupList(const QByteArray& packet)
{
  const TParseResult<TAnsGroupList> answer = TAnsGroupList::Read(packet);
  if (!Parsed(answer, "AnsGroupList"))
    return;
  // The server's list replaces the local one, and Add may renumber a duplicate number.
  groups_.Clear();
  for (const TGroupEntry& entry : answer->Groups)
    groups_.Add(TGroupRec{entry.GroupID, entry.GroupName});
  emit groupsChanged();
  // Once the groups are in, the friend list is requested; without a send_ callback the chain stops
  // here.
  if (send_)
    send_(TCmdHeadOnly{C::CmdGetFriendList, HeadFieldsOf(own_)}.Write());
}

void TContactHandlers::DoAnsFriendList(const QByteArray& packet)
{
  const TParseResult<TAnsFriendList> answer = TAnsFriendList::Read(packet);
  if (!Parsed(answer, "AnsFriendList"))
    return;
  {
    const std::lock_guard guard(csUser);
    for (const TFriendEntry& entry : answer->Friends) {
      // Every entry is registered or updated, but Add lists it only when its number is not listed
      // yet, so a repeated answer refreshes records without doubling list entries; the debug line
      // marks new listings only.
      TUserRec* rec = users_.AddOrUpdateFromEntry(entry);
      if (friends_.Add(rec))
        DebugMsg(QStringLiteral("DoAnsFriendList") + entry.UserID.Key());
    }
  }
  emit friendsChanged();
}

void TContactHandlers::DoAnsUserInfo(const QByteArray& packet)
{
  const TParseResult<TAnsUserInfo> answer = TAnsUserInfo::Read(packet);
  if (!Parsed(answer, "AnsUserInfo"))
    return;
  // A non-zero Result drops the answer with no signal and no window message.
  if (answer->Result != 0)
    return;
  // The record block names the user; its number is also what the main window is told.
  const TUserNo user = answer->Info.UserID;
  {
    const std::lock_guard guard(csUser);
    TUserRec* rec = users_.Find(user);
    if (!rec)
      return;  // not registered: nothing to refresh
    ApplyUserInfo(*rec, answer->Info);
  }
  emit userInfoChanged(user.value);
  // Both notices carry the same number, taken from the answer's record block.
  WmUserInfo::Post(mainWindow_, user, answer->Param);
}

// ---- crowds ----------------------------------------------------------------------------------------------------

void TContactHandlers::DoAnsCrowdList(const QByteArray& packet)
{
  const TParseResult<TAnsCrowdList> answer = TAnsCrowdList::Read(packet);
  if (!Parsed(answer, "AnsCrowdList"))
    return;
  bool changed = false;
  std::vector<TUserNo> unnamed;
  {
    const std::lock_guard guard(csUser);  // members resolve to user records, created when unknown
    // The name and description are compared before they are overwritten, so the signal is sent
    // only on a real change.
    if (TCrowd* known = crowds_.Find(answer->Crowd.CrowdID)) {
      // A known crowd renamed by its owner: name and description follow; members change only through the
      // answers to member requests.
      changed = known->CrowdName != answer->Crowd.CrowdName || known->Description != answer->Crowd.Description;
      known->CrowdName = answer->Crowd.CrowdName;
      known->Description = answer->Crowd.Description;
    } else {
      // A result of 0 from Add counts as a change.
      changed = crowds_.Add(answer->Crowd) == 0;
    }
    // A member who is neither a friend nor the signed-in user is known by number alone: the member trees would
    // show "number(number)".  The own record takes the own profile; the others are asked for once.
    if (const TCrowd* crowd = crowds_.Find(answer->Crowd.CrowdID)) {
      for (int i = 0; i < crowd->MemberCount(); ++i) {
        const auto [id, rec] = crowd->Member(i);
        // A member counts as unnamed while its record's nickname equals its number key. Members
        // without a record and listed friends are skipped.
        if (!rec || rec->NickName != id.Key() || friends_.Find(id))
          continue;
        if (id == own_.UserID)
          ApplyUserInfo(*rec, own_);
        else if (namesAsked_.insert({own_.UserID.value, id.value}).second)
          unnamed.push_back(id);
      }
    }
  }
  if (changed)
    emit crowdsChanged();
  // The requests go out only after csUser is released.
  for (const TUserNo user : unnamed) {
    TCmdGetUserInfo ask;
    ask.Head = HeadFieldsOf(own_);
    ask.User = user;
    if (send_)
      send_(ask.Write());
  }
}

void TContactHandlers::DoAnsCreateCrowd(const QByteArray& packet)
{
  const TParseResult<TAnsCreateCrowd> answer = TAnsCreateCrowd::Read(packet);
  if (!Parsed(answer, "AnsCreateCrowd"))
    return;
  // The new crowd: the signed-in user is its owner and only member, no administrators yet.
  TCrowdRec rec;
  rec.CrowdID = answer->CrowdID;
  rec.Owner = own_.UserID;
  rec.CrowdName = answer->CrowdName;
  rec.Description = answer->Description;
  // The owner starts as the only member, with no administrators.
  rec.Members = {own_.UserID};
  int added;
  {
    const std::lock_guard guard(csUser);
    added = crowds_.Add(rec);
  }
  if (added == 0)
    emit crowdsChanged();
  // The window that asked is told the new number even when Add did not report a change.
  WmCrowdCreated::Post(Requester(answer->Window), answer->CrowdID);
}

void TContactHandlers::DoAnsModifyCrowd(const QByteArray& packet)
{
  const TParseResult<TAnsModifyCrowd> answer = TAnsModifyCrowd::Read(packet);
  if (!Parsed(answer, "AnsModifyCrowd"))
    return;
  // The window that asked applies the name and description it sent.
  WmCrowdModified::Post(Requester(answer->Window), answer->Value);
}

void TContactHandlers::DoAnsCrowdMember(const QByteArray& packet)
{
  const TParseResult<TAnsCrowdMember> answer = TAnsCrowdMember::Read(packet);
  if (!Parsed(answer, "AnsCrowdMember"))
    return;
  const TAnsCrowdMember& a = *answer;
  const bool done = a.Result == 0;

  // Leaving is handled before the other codes and never touches the registry.
  if (a.Code == C::AnsExitCrowd) {
    // Leaving only takes the crowd off the tree; it stays registered for the session.
    if (done)
      emit crowdLeft(a.CrowdID.value);
    return;
  }

  // A refused request changes nothing here; the window that asked is told either way.
  bool changed = false;
  if (done) {
    const std::lock_guard guard(csUser);
    if (TCrowd* crowd = crowds_.Find(a.CrowdID)) {
      switch (a.Code) {
      // Each operation's result of 0 counts as a change; an unknown crowd changes nothing.
      case C::AnsAddCrowdAdmin: changed = crowd->AddAdmin(a.Member) == 0; break;
      case C::AnsDelCrowdAdmin: changed = crowd->RemoveAdmin(a.Member) == 0; break;
      case C::AnsAddCrowdUser: changed = crowd->AddMemberNo(a.Member) == 0; break;
      case C::AnsDelCrowdUser: changed = crowd->RemoveMember(a.Member) == 0; break;
      default: break;
      }
    }
  }
  if (changed)
    emit crowdChanged(a.CrowdID.value);

  // The asking window receives Result, so a refusal reaches it too.
  QObject* window = Requester(a.Window);
  switch (a.Code) {
  case C::AnsAddCrowdAdmin: WmCrowdAdminAdded::Post(window, a.Result, a.Member); break;
  case C::AnsDelCrowdAdmin: WmCrowdAdminRemoved::Post(window, a.Result, a.Member); break;
  case C::AnsAddCrowdUser: WmCrowdUserAdded::Post(window, a.Result, a.Member); break;
  case C::AnsDelCrowdUser: WmCrowdUserRemoved::Post(window, a.Result, a.Member); break;
  default: break;
  }
}

// ---- change of account and end of session ----------------------------------------------------------------------

void TContactHandlers::ResetForAccount()
{
  // Whatever shows the records lets go of them while they still exist.
  emit aboutToReset();
  {
    // The friend list and the crowds hold pointers into the user registry, so they are emptied
    // before it, all under one lock.
    const std::lock_guard guard(csUser);
    friends_.Clear();
    crowds_.Clear();
    groups_.Clear();
    users_.Clear();
  }
  DebugMsg(QStringLiteral("ResetForAccount"));
  // The signals are emitted after the lock is released, so slots may take csUser again.
  emit groupsChanged();
  emit friendsChanged();
  emit crowdsChanged();
}

void TContactHandlers::SetAllOffline()
{
  {
    const std::lock_guard guard(csUser);
    // Only statuses change; which friends are listed stays the same.
    friends_.SetAllOffline();
  }
  emit friendsChanged();
}
