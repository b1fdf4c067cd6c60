// The friend list: which registry records the friend tree shows (friends, strangers, blacklisted users), in
// order.  It refers to records owned by TUserManage and never destroys them.
//
// Callers off the user-interface thread hold csUser (zavLocks.h) around every call.
#pragma once

#include "zavChatCommand.h"

#include <vector>

class TUserManage;

class TUserFriendManage {
public:
  // False (nothing added) when the record is null or a friend with the same number is listed already.
  bool Add(TUserRec* rec);
  bool Remove(TUserNo id);
  TUserRec* Find(TUserNo id) const;
  TUserRec* Get(int index) const;  // nullptr outside 0..LastIndex
  int LastIndex() const { return static_cast<int>(friends_.size()) - 1; }
  int Count() const { return static_cast<int>(friends_.size()); }
  void Clear() { friends_.clear(); }
  // Friends filed under the group whose status is online (0) or away (1).
  int OnlineCount(TGroupNo group) const;
  // Sign-out or lost connection: every listed friend goes offline.
  void SetAllOffline();

private:
  std::vector<TUserRec*> friends_;
};

bool IsStranger(const TUserRec& rec);
bool IsBlacklisted(const TUserRec& rec);

// A one-to-one message from someone not in the friend list files the sender as a stranger: a record with the
// number, the nickname (tags removed), group -2, status online and everything else empty is registered (replacing
// what the registry held) and listed.  Returns the registry's record, or nullptr when the sender is already a
// friend or is the signed-in user.  The caller then re-places the friends and asks for the user's details.
TUserRec* FileStranger(TUserManage& users, TUserFriendManage& friends, TUserNo sender, const QString& nickName,
                       TUserNo ownNumber);

// --- display order inside a group --------------------------------------------------------------------------------
// `shown` holds the statuses of the friends already shown in the group, in display order.
// Where a friend with this status is placed: online first; away before the first friend not online; hidden and
// offline at the end.
int FriendInsertIndex(const std::vector<quint8>& shown, quint8 status);
// Where a shown friend goes after its status changed (`shown` without the friend itself): hidden and offline to
// the end; otherwise just before the first friend whose status is greater, or the end.
int FriendMoveIndex(const std::vector<quint8>& shown, quint8 newStatus);
// The text of a friend's node: the nickname when dispNickName is on or there is no alias, else the alias.
QString FriendDisplayName(const TUserRec& rec, bool dispNickName);
// "name(online/shown)" while the group shows friends, the bare name when it is empty.
QString GroupCaption(const QString& name, int online, int shown);
