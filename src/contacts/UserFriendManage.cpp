/*
 * Keeps the friend list as a vector of pointers to registry records, at most one per user number,
 * and adds free helpers used by the friend tree. FileStranger registers a stranger through
 * TUserManage::AddOrUpdate and then lists the record the registry returns. FriendInsertIndex and
 * FriendMoveIndex choose display positions from the statuses already shown, and FriendDisplayName
 * and GroupCaption build the node and group texts.
 */
#include "UserFriendManage.h"

#include "uCrypt.h"
#include "uUserManage_IM.h"

#include <algorithm>

bool TUserFriendManage::Add(TUserRec* rec)
{
  // Find walks the whole list, so Add is linear in the list length; the check keeps each user
  // number listed once.
  if (!rec || Find(rec->UserID)) {
    return false;
  }
  friends_.push_back(rec);
  return true;
}

bool TUserFriendManage::Remove(TUserNo id)
{
  const auto it = std::find_if(friends_.begin(), friends_.end(), [id](const TUserRec* r) { return r->UserID == id; });
  if (it == friends_.end()) {
    return false;
  }
  // Only the pointer leaves the list; the record itself stays with the registry.
  friends_.erase(it);
  return true;
}

TUserRec* TUserFriendManage::Find(TUserNo id) const
{
  for (TUserRec* rec : friends_) {
    if (rec->UserID == id) {
      return rec;
    }
  }
  return nullptr;
}

TUserRec* TUserFriendManage::Get(int index) const
{
  return index >= 0 && index < Count() ? friends_[static_cast<size_t>(index)] : nullptr;
}

int TUserFriendManage::OnlineCount(TGroupNo group) const
{
  return static_cast<int>(std::count_if(friends_.begin(), friends_.end(), [group](const TUserRec* r) {
    // Friends of other groups are not counted, and neither are hidden or offline ones.
    return r->FriendGroupID == group && (r->Status == StatusOnline || r->Status == StatusAway);
  }));
}

void TUserFriendManage::SetAllOffline()
{
  for (TUserRec* rec : friends_) {
    rec->Status = StatusOffline;
  }
}

bool IsStranger(const TUserRec& rec)
{
  return rec.FriendGroupID == StrangerGroupNo;
}

bool IsBlacklisted(const TUserRec& rec)
{
  return rec.FriendGroupID == BlacklistGroupNo;
}

TUserRec* FileStranger(TUserManage& users, TUserFriendManage& friends, TUserNo sender, const QString& nickName,
                       TUserNo ownNumber)
{
  // These checks come before anything is built, so nothing is registered for the own number or for
  // a listed friend.
  if (sender == ownNumber || friends.Find(sender)) {
    return nullptr;
  }
  TUserRec rec;
  rec.UserID = sender;
  rec.NickName = CleanText(nickName);
  rec.FriendGroupID = StrangerGroupNo;
  rec.Status = StatusOnline;
  // What gets listed is the registry's record, not the local rec, which goes out of scope on
  // return.
  TUserRec* stored = users.AddOrUpdate(rec);
  friends.Add(stored);
  return stored;
}

int FriendInsertIndex(const std::vector<quint8>& shown, quint8 status)
{
  const int end = static_cast<int>(shown.size());
  // A newcomer goes above every friend already online, e.g. shown {0,0,1,3} with status 0 gives 0.
  if (status == StatusOnline) {
    return 0;
  }
  if (status == StatusAway) {
    // Away lands at the first non-online entry, ahead of the friends already away: with shown
    // {0,0,1,3}, status 1 gives 2, and any other status gives the end, 4.
    const auto it = std::find_if(shown.begin(), shown.end(), [](quint8 s) { return s != StatusOnline; });
    return static_cast<int>(it - shown.begin());
  }
  return end;
}

int FriendMoveIndex(const std::vector<quint8>& shown, quint8 newStatus)
{
  if (newStatus != StatusOnline && newStatus != StatusAway) {
    return static_cast<int>(shown.size());
  }
  // Unlike insertion, a moved friend goes after every friend of equal status: shown {0,1,1,3} with
  // newStatus 1 gives 3.
  const auto it = std::find_if(shown.begin(), shown.end(), [newStatus](quint8 s) { return s > newStatus; });
  return static_cast<int>(it - shown.begin());
}

QString FriendDisplayName(const TUserRec& rec, bool dispNickName)
{
  // An empty alias falls back to the nickname even when dispNickName is off.
  return dispNickName || rec.AliasName.isEmpty() ? rec.NickName : rec.AliasName;
}

QString GroupCaption(const QString& name, int online, int shown)
{
  // For example ("Family", 2, 5) gives "Family(2/5)", and a shown count of 0 gives "Family".
  return shown > 0 ? QStringLiteral("%1(%2/%3)").arg(name, QString::number(online), QString::number(shown)) : name;
}
