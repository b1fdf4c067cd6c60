// The friend groups.  Three numbers are fixed: -1 the default group (named by the server), -2 the strangers
// "陌生人", -3 the blacklist "黑名单"; ordinary groups are numbered from 0 upward.
#pragma once

#include "zavChatCommand.h"

#include <QString>

#include <memory>
#include <vector>

inline constexpr int GroupNameLimit = 30;

struct TGroupRec {
  TGroupNo GroupID;
  QString GroupName;  // at most 30 characters

  friend bool operator==(const TGroupRec&, const TGroupRec&) = default;
};

QString StrangerGroupName();   // "陌生人"
QString BlacklistGroupName();  // "黑名单"
QString NewGroupName();        // "新分组", the name of a group the user creates

// An ordered list of owned groups with unique numbers.
class TUserGroup {
public:
  // Stores a copy.  While the number is taken, the next one is tried (walking the list in order), so the stored
  // number may differ from the given one.  Returns the stored group.
  TGroupRec* Add(const TGroupRec& group);
  bool Delete(TGroupNo id);
  // The name is cut to 30 characters; nullptr when there is no such group.
  TGroupRec* Rename(TGroupNo id, const QString& name);
  TGroupRec* Find(TGroupNo id) const;
  TGroupRec* Get(int index) const;  // nullptr outside 0..LastIndex
  int LastIndex() const { return static_cast<int>(groups_.size()) - 1; }
  int Count() const { return static_cast<int>(groups_.size()); }
  void Clear() { groups_.clear(); }
  // What a group the user creates starts as: number max(0, highest + 1), name "新分组" (Add may still move it).
  TGroupRec NewGroupCandidate() const;

private:
  std::vector<std::unique_ptr<TGroupRec>> groups_;
};
