// The four contact trees of the main window: friends by group, crowds with their members, room categories with
// rooms and favourites, and recent contacts.  Each tree shows what the registries hold: node data point to
// registry records (never owned here), the order and caption rules are those of the registry
// (FriendInsertIndex, FriendMoveIndex, GroupCaption, FriendDisplayName, OnlineCount), and the trees are told of
// each change (a friend's status moves one node; nothing is rebuilt for it).
//
// The trees only show and report: menus, commands to the server and windows are the main window's.
#pragma once

#include "UserFriendManage.h"
#include "UserGroup.h"
#include "uPackMessages.h"
#include "uUserManage_IM.h"

#include <QHash>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include <functional>
#include <vector>

class TMainImages;

// What a node stands for (Qt::UserRole of column 0).
enum class TNodeKind { None = 0, Group, Friend, Crowd, Member, RoomClass, Room, Recent };

// Tree colours.
inline const QColor kTreeText(0x07, 0x1e, 0x81);
inline const QColor kFriendSelect(0xec, 0xfb, 0xfb);
inline const QColor kFriendHover(0x57, 0x94, 0xd2);
inline const QColor kOtherSelect(0xd4, 0xf1, 0xfb);
inline const QColor kOtherBorder(0x67, 0xa4, 0xbb);

// The favourites node of the room tree.
inline const QString kFavouriteRoomsKey = QStringLiteral("999999");
inline const QString kFavouriteRoomsCaption = QStringLiteral("收藏的房间");

TNodeKind NodeKind(const QTreeWidgetItem* item);
TUserRec* NodeUser(const QTreeWidgetItem* item);  // friend, member and recent nodes
TGroupNo NodeGroup(const QTreeWidgetItem* item);  // group nodes
TCrowd* NodeCrowd(const QTreeWidgetItem* item);   // crowd nodes
QString NodeKey(const QTreeWidgetItem* item);     // room category and room nodes

// The common base: the row height, the white background, mouse presses that select, the hover row.
class TContactTree : public QTreeWidget {
  Q_OBJECT
public:
  TContactTree(int rowHeight, const TMainImages& images, QWidget* parent = nullptr);
  int RowHeight() const { return rowHeight_; }
  const TMainImages& Images() const { return images_; }
  const QTreeWidgetItem* HoverItem() const { return hover_; }

signals:
  // The right button was released over the tree; item is the selected node (null: none selected).
  void menuRequested(QTreeWidgetItem* item, const QPoint& globalPos);

protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

  // Before a node is deleted (nullptr: any node).
  void ForgetHover(const QTreeWidgetItem* item)
  {
    if (!item || hover_ == item)
      hover_ = nullptr;
  }

  // True: pressing on empty space leaves the selection as it was (the friend tree).
  bool keepSelectionOnEmptyPress_ = false;
  // True: the menu is offered over empty space too.
  bool menuOnEmptySpace_ = true;

private:
  int rowHeight_;
  const TMainImages& images_;
  QTreeWidgetItem* hover_ = nullptr;
};

// Draws a user's row: head with status and shake, text, diamond.  Friend, recent and member rows.
class TContactDelegate : public QStyledItemDelegate {
public:
  explicit TContactDelegate(TContactTree* tree);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
  void PaintUser(QPainter* p, const QRect& row, const TUserRec& user, const QString& text, int headLeft, int textLeft,
                 bool diamond) const;
  TContactTree* tree_;
};

class TFriendTree : public TContactTree {
  Q_OBJECT
public:
  TFriendTree(TUserFriendManage& friends, TUserGroup& groups, const TMainImages& images, QWidget* parent = nullptr);

  void SetDispNickName(bool on) { dispNickName_ = on; }
  bool DispNickName() const { return dispNickName_; }

  // After the group list changed: group nodes renamed, missing ones inserted first, gone ones removed (never the
  // strangers and the blacklist), then -1 to the top and -2, -3 to the bottom.
  void RebuildGroups();
  // After the friend list changed: every group's children re-placed in display order.
  void PlaceFriends();
  // One friend's status changed: its node moves inside its group; the group caption follows.
  void FriendStatusChanged(TUserNo user);
  // A friend's record changed (nickname, head): its row is drawn again.
  void FriendChanged(TUserNo user);
  // Places one friend into its group (new friend, or a move by menu); false when its group is not shown.
  bool PlaceFriend(TUserRec* rec);
  void RemoveFriend(TUserNo user);
  // A new group's node just before the strangers (appended when there is none), opened for editing when asked.
  QTreeWidgetItem* InsertNewGroup(const TGroupRec& group, bool edit);
  // Opens a group's caption for editing ("重命名"); OnGroupRenamed follows when the edit ends.
  void StartGroupEdit(QTreeWidgetItem* item);
  bool Editing() const { return editingItem_ != nullptr; }
  void RemoveGroup(TGroupNo group);
  void UpdateGroupCaption(TGroupNo group);
  void UpdateAllCaptions();
  // Forgets every node (the registries' records may be gone).
  void ClearAll();

  QTreeWidgetItem* GroupItem(TGroupNo group) const { return groupItems_.value(group.value); }
  QTreeWidgetItem* FriendItem(TUserNo user) const { return friendItems_.value(user.value); }
  // The statuses of a group's friend nodes, in display order (for tests and the placement rules).
  std::vector<quint8> GroupStatuses(TGroupNo group) const;
  QStringList GroupUsers(TGroupNo group) const;  // decimal numbers in display order
  QStringList GroupOrder() const;                // group numbers of the root nodes, top to bottom

  // Called when the caption edit of a group ends; the main window decides what to do with the new name.
  std::function<void(TGroupNo, const QString&)> OnGroupRenamed;
  // Called after a friend was dropped into a group (the node stays where it was dropped).
  std::function<void(TUserRec*, TGroupNo)> OnFriendDropped;

signals:
  void openConversation(qint32 user);

protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

private:
  QTreeWidgetItem* NewFriendItem(TUserRec* rec);
  QTreeWidgetItem* NewGroupItem(const TGroupRec& group);
  void SetGroupText(QTreeWidgetItem* item);
  void OnClicked(QTreeWidgetItem* item, int column);
  void OnDoubleClicked(QTreeWidgetItem* item, int column);
  void OnEditorClosed();
  QTreeWidgetItem* DropTarget(const QPoint& pos) const;

  TUserFriendManage& friends_;
  TUserGroup& groups_;
  bool dispNickName_ = true;
  bool updatingText_ = false;
  QTreeWidgetItem* editingItem_ = nullptr;
  QHash<qint32, QTreeWidgetItem*> groupItems_;   // group number -> node
  QHash<qint32, QTreeWidgetItem*> friendItems_;  // user number -> node
  QHash<qint32, QString> groupNames_;            // group number -> name as shown (caption without counts)
};

class TCrowdTree : public TContactTree {
  Q_OBJECT
public:
  TCrowdTree(TCrowdManage& crowds, const TMainImages& images, QWidget* parent = nullptr);

  // Shows the crowd (a root node appended when absent) and lists its members again.
  void ShowCrowd(TCrowd* crowd);
  // Every registered crowd.
  void ShowAll();
  void RemoveCrowd(TCrowdNo crowd);
  // One tick of the crowd blinking; true when a crowd's phase advanced (the tree was repainted).
  bool BlinkTick();
  void MemberChanged(TUserNo user);
  void ClearAll();
  QTreeWidgetItem* CrowdItem(TCrowdNo crowd) const { return crowdItems_.value(crowd.value); }

signals:
  void openCrowd(qint32 crowd);

private:
  TCrowdManage& crowds_;
  QHash<qint32, QTreeWidgetItem*> crowdItems_;
};

class TRoomTree : public TContactTree {
  Q_OBJECT
public:
  explicit TRoomTree(const TMainImages& images, QWidget* parent = nullptr);

  void AddClasses(const QVector<TRoomClassEntry>& classes);
  void AddRooms(const QVector<TRoomEntry>& rooms);
  void AddFavourites(const QVector<TRoomEntry>& rooms);
  // A room made a favourite from another program: first under the favourites node.
  void PutFavouriteFirst(qint32 room);
  void ClearAll();

signals:
  void enterRoom(qint32 room);
};

class TRecentTree : public TContactTree {
  Q_OBJECT
public:
  static constexpr int kLimit = 20;
  explicit TRecentTree(const TMainImages& images, QWidget* parent = nullptr);

  void SetDispNickName(bool on) { dispNickName_ = on; }
  // Longest unused first, as the store lists them: the newest ends on top.
  void Load(const std::vector<TUserRec*>& users);
  // The user goes on top (added when absent); at most 20 nodes stay.
  void Touch(TUserRec* user);
  void Refresh();  // the texts again (alias or nickname), and a repaint
  void ClearAll();
  QStringList Users() const;  // decimal numbers, top to bottom

signals:
  void openConversation(qint32 user);

private:
  bool dispNickName_ = true;
};
