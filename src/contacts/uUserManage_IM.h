// The user registry (TUserManage), the crowds (TCrowdManage, TCrowd) and the signed-in user's own record
// (OwnUser).  Every record of a known user is owned here; the friend list, trees and windows hold pointers to
// them, which stay valid until Clear (a change of user).
//
// All changes happen on the user-interface thread.  Readers and writers on other threads hold csUser
// (zavLocks.h) around every call on TUserManage and TUserFriendManage.
#pragma once

#include "zavChatCommand.h"

#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

struct TFriendEntry;

// The signed-in user's own record; not owned by the registry.  Before the first sign-in LoginState is -3 and
// Status 3.
extern TUserRec OwnUser;
// A record as it stands before any sign-in, with the given number.
TUserRec SignedOutOwnUser(TUserNo typed = TUserNo{});

// Labels of the record's values.
QString StatusMenuCaption(quint8 status);  // "上线", "离开", "隐身", "离线"
QString StatusLabel(quint8 status);        // "(在线)", "(离开)", "(隐身)", "(离线)"
QString UserTypeLabel(qint16 userType);    // "注册用户", ...; a single blank for other values
// The diamond badge drawn from the balance: 0, 1 or 2, or -1 for none.
int DiamondOf(qint32 userMoney);

// AnsUserInfo for a registered user: overwrites the nickname (tags removed, first line only), head, level,
// score, sex, age, note, the six contact strings and the validation mode; nothing else.
void ApplyUserInfo(TUserRec& rec, const TUserRec& info);

class TUserManage {
public:
  static constexpr int RefreshIntervalMs = 900000;

  // The record, or a placeholder appended for an unknown number: nickname = the number's decimal text, user type
  // 1, LoginState -3, Status and LoginStatus 3, everything else zero or empty.
  TUserRec* FindOrCreate(TUserNo id);
  TUserRec* Find(TUserNo id) const;
  int IndexOfUser(TUserNo id) const;  // -1 when absent
  // Overwrites every field of the record with the same number (keeping the same object), or appends a copy.
  TUserRec* AddOrUpdate(const TUserRec& rec);
  // The same with a friend-list entry, converted first (fields the entry does not carry become zero or empty).
  TUserRec* AddOrUpdateFromEntry(const TFriendEntry& entry);
  TUserRec* Get(int index) const;  // nullptr outside 0..Count-1
  int Count() const { return static_cast<int>(users_.size()); }
  // Forgets every record (change of user); pointers held elsewhere become invalid.
  void Clear();

  // --- periodic profile refresh: the owner drives RefreshTick from a timer of RefreshIntervalMs -------------------
  void StartRefresh() { refreshEnabled_ = true; }
  bool RefreshEnabled() const { return refreshEnabled_; }
  // One tick: raises OnRefreshUser for the record at the running index and advances it, or, past the end,
  // returns the index to 0 and raises nothing.  Does nothing before StartRefresh.
  void RefreshTick();
  int RefreshIndex() const { return refreshIndex_; }
  std::function<void(TUserNo)> OnRefreshUser;

private:
  std::vector<std::unique_ptr<TUserRec>> users_;
  bool refreshEnabled_ = false;
  int refreshIndex_ = 0;
};

// A crowd (群): owner, up to AdminLimit administrators and the members in delivery order.
class TCrowd {
public:
  using TResolve = std::function<TUserRec*(TUserNo)>;

  int AdminLimit = 3;
  std::vector<TUserNo> Admins;
  TCrowdNo CrowdID;
  QString CrowdName;
  QString Description;
  TUserNo Owner;
  TResolve OnResolveMember;
  int UnreadCount = 0;
  int BlinkState = 0;

  // 0 added, -2 already a member, -1 refused (no record).
  int AddMember(TUserRec* rec);
  // Adds a member by number, resolving the record through OnResolveMember when set: 0 or -2 as above.
  int AddMemberNo(TUserNo id);
  // 0 added, -2 AdminLimit administrators already, -1 not a member.
  int AddAdmin(TUserNo id);
  // 0 removed, -1 not an administrator.
  int RemoveAdmin(TUserNo id);
  // 0 removed (from the administrators too), -1 not a member.
  int RemoveMember(TUserNo id);
  int MemberCount() const { return static_cast<int>(members_.size()); }
  // Member i: its number and record (the record may be null when nothing resolved it).
  std::pair<TUserNo, TUserRec*> Member(int index) const;
  bool IsMember(TUserNo id) const;
  bool IsAdmin(TUserNo id) const;

private:
  std::vector<std::pair<TUserNo, TUserRec*>> members_;
};

class TCrowdManage {
public:
  // Set to the user registry's FindOrCreate by the main window: every member resolves to a registry record.
  TCrowd::TResolve OnResolveMember;

  // 0 created, -2 a crowd with that number exists (left unchanged), -1 creation failed.
  int Add(const TCrowdRec& rec);
  TCrowd* Find(TCrowdNo id) const;
  TCrowd* Get(int index) const;
  int Count() const { return static_cast<int>(crowds_.size()); }
  void Clear() { crowds_.clear(); }

private:
  std::vector<std::unique_ptr<TCrowd>> crowds_;
};
