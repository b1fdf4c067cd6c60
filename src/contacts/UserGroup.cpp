/*
 * Owns the friend groups as heap records in list order, so the pointers handed out stay valid
 * until that group is deleted or the list cleared. Add cuts the name and raises the number until
 * it is unique, and NewGroupCandidate proposes the next free ordinary number.
 */
#include "UserGroup.h"

#include "zavCutText.h"

#include <algorithm>

QString StrangerGroupName()
{
  return QStringLiteral("陌生人");
}
QString BlacklistGroupName()
{
  return QStringLiteral("黑名单");
}
QString NewGroupName()
{
  return QStringLiteral("新分组");
}

TGroupRec* TUserGroup::Add(const TGroupRec& group)
{
  auto stored = std::make_unique<TGroupRec>(TGroupRec{group.GroupID, CutText(group.GroupName, GroupNameLimit)});
  // Each walk raises the candidate past every group holding it; walking again until a walk changes nothing
  // keeps numbers unique even when the list is not in number order.
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto& existing : groups_) {
      if (existing->GroupID == stored->GroupID) {
        // Example: the list holds 1 then 0, and 0 is added. The first walk raises it to 1, the
        // second raises it to 2, and the third changes nothing, so 2 is stored.
        stored->GroupID.value += 1;
        moved = true;
      }
    }
  }
  groups_.push_back(std::move(stored));
  return groups_.back().get();
}

bool TUserGroup::Delete(TGroupNo id)
{
  const auto it = std::find_if(groups_.begin(), groups_.end(), [id](const auto& g) { return g->GroupID == id; });
  if (it == groups_.end()) {
    return false;
  }
  // erase destroys the owned record, so pointers to it from Add, Find or Get now dangle.
  groups_.erase(it);
  return true;
}

TGroupRec* TUserGroup::Rename(TGroupNo id, const QString& name)
{
  TGroupRec* group = Find(id);
  if (group) {
    group->GroupName = CutText(name, GroupNameLimit);
  }
  return group;
}

TGroupRec* TUserGroup::Find(TGroupNo id) const
{
  for (const auto& group : groups_) {
    if (group->GroupID == id) {
      return group.get();
    }
  }
  return nullptr;
}

TGroupRec* TUserGroup::Get(int index) const
{
  return index >= 0 && index < Count() ? groups_[static_cast<size_t>(index)].get() : nullptr;
}

TGroupRec TUserGroup::NewGroupCandidate() const
{
  // Starting at -1 makes an empty list give 0; the fixed numbers -1 to -3 never raise the highest,
  // so with only those the candidate is still 0.
  int32_t highest = -1;
  for (const auto& group : groups_) {
    highest = std::max(highest, group->GroupID.value);
  }
  return TGroupRec{TGroupNo{std::max(0, highest + 1)}, NewGroupName()};
}
