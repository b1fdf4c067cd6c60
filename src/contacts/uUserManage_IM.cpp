/*
 * Holds the signed-in user's record, the captions for status and user type, and two registries:
 * TUserManage owns user records and TCrowdManage owns crowds, both as separate heap objects found
 * by linear search. A crowd keeps its members as pairs of number and record pointer, where the
 * pointer comes from a resolver and may be null, plus a separate administrator list. User record
 * pointers stay valid while the vector grows and end only with TUserManage::Clear.
 */
#include "uUserManage_IM.h"

#include "uCrypt.h"
#include "uPackContacts.h"

#include <algorithm>

TUserRec SignedOutOwnUser(TUserNo typed)
{
  TUserRec rec;
  rec.UserID = typed;
  rec.LoginState = -3;
  rec.Status = StatusOffline;
  return rec;
}

// Starts signed out, built the same way SignedOutOwnUser builds it for any typed number.
TUserRec OwnUser = SignedOutOwnUser();

QString StatusMenuCaption(quint8 status)
{
  switch (status) {
  case StatusOnline: return QStringLiteral("上线");
  case StatusAway: return QStringLiteral("离开");
  case StatusHidden: return QStringLiteral("隐身");
  case StatusOffline: return QStringLiteral("离线");
  // An unknown status gives an empty caption; StatusLabel does the same.
  default: return {};
  }
}

QString StatusLabel(quint8 status)
{
  switch (status) {
  case StatusOnline: return QStringLiteral("(在线)");
  case StatusAway: return QStringLiteral("(离开)");
  case StatusHidden: return QStringLiteral("(隐身)");
  case StatusOffline: return QStringLiteral("(离线)");
  default: return {};
  }
}

QString UserTypeLabel(qint16 userType)
{
  switch (userType) {
  case 1: return QStringLiteral("注册用户");
  case 2: return QStringLiteral("VIP用户");
  case 3: return QStringLiteral("嘉宾");
  case 13: return QStringLiteral("巡管");
  case 14: return QStringLiteral("区管");
  case 17: return QStringLiteral("分站站长");
  case 19: return QStringLiteral("系统管理员");
  // Unknown types give a single space, not an empty string.
  default: return QStringLiteral(" ");
  }
}

int DiamondOf(qint32 userMoney)
{
  // Thresholds are checked from the top down: 3,000,000 gives 1, 500,000 gives 0 and 499,999 gives
  // -1.
  if (userMoney >= 5000000) {
    return 2;
  }
  if (userMoney >= 2000000) {
    return 1;
  }
  if (userMoney >= 500000) {
    return 0;
  }
  return -1;
}

// --- TUserManage ---------------------------------------------------------------------------------------------------

TUserRec* TUserManage::FindOrCreate(TUserNo id)
{
  if (TUserRec* rec = Find(id)) {
    return rec;
  }
  // A user known only by number gets a placeholder record: its number's key as nickname, type 1
  // and offline.
  auto rec = std::make_unique<TUserRec>();
  rec->UserID = id;
  rec->NickName = id.Key();
  rec->UserType = 1;
  rec->LoginState = -3;
  rec->Status = StatusOffline;
  rec->LoginStatus = StatusOffline;
  users_.push_back(std::move(rec));
  // Each record is its own allocation, so the returned pointer survives later push_backs; only
  // Clear frees it.
  return users_.back().get();
}

TUserRec* TUserManage::Find(TUserNo id) const
{
  const int index = IndexOfUser(id);
  return index < 0 ? nullptr : users_[static_cast<size_t>(index)].get();
}

int TUserManage::IndexOfUser(TUserNo id) const
{
  for (size_t i = 0; i < users_.size(); ++i) {
    if (users_[i]->UserID == id) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

TUserRec* TUserManage::AddOrUpdate(const TUserRec& rec)
{
  if (TUserRec* existing = Find(rec.UserID)) {
    *existing = rec;
    return existing;
  }
  users_.push_back(std::make_unique<TUserRec>(rec));
  return users_.back().get();
}

TUserRec* TUserManage::AddOrUpdateFromEntry(const TFriendEntry& entry)
{
  TUserRec rec = entry.ToUserRec();
  // Nicknames from the server are cleaned before they are stored, as ApplyUserInfo also does.
  rec.NickName = CleanText(rec.NickName);
  return AddOrUpdate(rec);
}

void ApplyUserInfo(TUserRec& rec, const TUserRec& info)
{
  // Only the profile fields below are copied; rec keeps its number, type, statuses and friend
  // group.
  rec.NickName = CleanText(info.NickName);
  rec.HeadID = info.HeadID;
  rec.UserLevel = info.UserLevel;
  rec.UserScore = info.UserScore;
  rec.Sex = info.Sex;
  rec.Age = info.Age;
  rec.Note = info.Note;
  rec.Country = info.Country;
  rec.Province = info.Province;
  rec.Phone = info.Phone;
  rec.Mobile = info.Mobile;
  rec.Email = info.Email;
  rec.QQ = info.QQ;
  rec.ValidateMode = info.ValidateMode;
}

TUserRec* TUserManage::Get(int index) const
{
  // An index out of range gives nullptr.
  return index >= 0 && index < Count() ? users_[static_cast<size_t>(index)].get() : nullptr;
}

void TUserManage::Clear()
{
  users_.clear();
  refreshIndex_ = 0;
}

void TUserManage::RefreshTick()
{
  if (!refreshEnabled_) {
    return;
  }
  // Walks one user per tick. Once the index passes the end, the tick only resets it: with 3 users
  // the callback sees indexes 0, 1, 2, then one silent tick, then 0 again.
  if (refreshIndex_ >= 0 && refreshIndex_ < Count()) {
    const TUserNo id = users_[static_cast<size_t>(refreshIndex_)]->UserID;
    ++refreshIndex_;
    if (OnRefreshUser) {
      OnRefreshUser(id);
    }
    return;
  }
  refreshIndex_ = 0;
}

// --- TCrowd --------------------------------------------------------------------------------------------------------

int TCrowd::AddMember(TUserRec* rec)
{
  if (!rec) {
    return -1;
  }
  // Returns -1 for a null record and -2 for a number already present; the existing entry is left
  // as it is.
  if (IsMember(rec->UserID)) {
    return -2;
  }
  members_.emplace_back(rec->UserID, rec);
  return 0;
}

int TCrowd::AddMemberNo(TUserNo id)
{
  if (IsMember(id)) {
    return -2;
  }
  // With no resolver, or when it returns nullptr, the member is kept by number alone with a null
  // record pointer.
  members_.emplace_back(id, OnResolveMember ? OnResolveMember(id) : nullptr);
  return 0;
}

int TCrowd::AddAdmin(TUserNo id)
{
  // The limit is checked before membership, so a full list returns -2 even for a non-member.
  if (static_cast<int>(Admins.size()) >= AdminLimit) {
    return -2;
  }
  if (!IsMember(id)) {
    return -1;
  }
  Admins.push_back(id);
  return 0;
}

int TCrowd::RemoveAdmin(TUserNo id)
{
  const auto it = std::find(Admins.begin(), Admins.end(), id);
  if (it == Admins.end()) {
    return -1;
  }
  Admins.erase(it);
  return 0;
}

int TCrowd::RemoveMember(TUserNo id)
{
  const auto it = std::find_if(members_.begin(), members_.end(), [id](const auto& m) { return m.first == id; });
  if (it == members_.end()) {
    return -1;
  }
  members_.erase(it);
  // A removed member also loses any administrator entries.
  std::erase(Admins, id);
  return 0;
}

std::pair<TUserNo, TUserRec*> TCrowd::Member(int index) const
{
  if (index < 0 || index >= MemberCount()) {
    // An index out of range gives a default number with a null record.
    return {TUserNo{}, nullptr};
  }
  return members_[static_cast<size_t>(index)];
}

bool TCrowd::IsMember(TUserNo id) const
{
  return std::any_of(members_.begin(), members_.end(), [id](const auto& m) { return m.first == id; });
}

bool TCrowd::IsAdmin(TUserNo id) const
{
  return std::find(Admins.begin(), Admins.end(), id) != Admins.end();
}

// --- TCrowdManage --------------------------------------------------------------------------------------------------

int TCrowdManage::Add(const TCrowdRec& rec)
{
  // A crowd number already registered returns -2, and the existing crowd keeps its data.
  if (Find(rec.CrowdID)) {
    return -2;
  }
  auto crowd = std::make_unique<TCrowd>();
  crowd->CrowdID = rec.CrowdID;
  crowd->CrowdName = CleanText(rec.CrowdName);
  crowd->Description = rec.Description;
  crowd->Owner = rec.Owner;
  // The crowd keeps the resolver the registry holds at this moment; setting the registry's
  // resolver later does not reach crowds already added.
  crowd->OnResolveMember = OnResolveMember;
  // Administrators are copied as given, without the membership or AdminLimit checks that AddAdmin
  // makes. Members go through AddMemberNo, so a number repeated in the record is added once.
  crowd->Admins.assign(rec.Admins.begin(), rec.Admins.end());
  for (const TUserNo member : rec.Members) {
    crowd->AddMemberNo(member);
  }
  crowds_.push_back(std::move(crowd));
  return 0;
}

TCrowd* TCrowdManage::Find(TCrowdNo id) const
{
  for (const auto& crowd : crowds_) {
    if (crowd->CrowdID == id) {
      return crowd.get();
    }
  }
  return nullptr;
}

TCrowd* TCrowdManage::Get(int index) const
{
  // An index out of range gives nullptr.
  return index >= 0 && index < Count() ? crowds_[static_cast<size_t>(index)].get() : nullptr;
}
