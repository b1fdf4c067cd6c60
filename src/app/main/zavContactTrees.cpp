/*
 * Builds four contact trees (friends, crowds, rooms and recent contacts) on one QTreeWidget base,
 * and one delegate paints the rows of all of them. Each row is a TNodeItem that carries its kind,
 * an unowned pointer to the record it shows and a string key. The free Node* helpers read these
 * back and give None, null or an empty value for any other item. The base tree tracks the hovered
 * row and turns right-button releases into menuRequested, and the delegate reads the tree's row
 * height, images and hover row when it paints. Each subclass keeps its own hashes from ids to
 * nodes and calls ForgetHover before it deletes nodes.
 */
#include "zavContactTrees.h"

#include "zavMainImages.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QTextDocument>

#include <algorithm>

namespace {

// A node with what it stands for kept in plain fields (the tree reads them for every row it orders or draws).
class TNodeItem : public QTreeWidgetItem {
public:
  // AsNode checks this type tag, so any item built with another type reads as no node, and the
  // static casts below only ever see items made by NewNode.
  static constexpr int kType = QTreeWidgetItem::UserType + 1;
  TNodeItem() : QTreeWidgetItem(kType) {}
  TNodeKind Kind = TNodeKind::None;
  // Not owned. It holds a TUserRec for Friend, Member and Recent nodes, a TCrowd for Crowd nodes,
  // and null for group, room class and room nodes. NodeUser and NodeCrowd cast it back only after
  // they check Kind.
  void* Ptr = nullptr;
  // Holds the group id as a number string for groups, the user key for friends, members and recent
  // rows, the crowd id for crowds, and the trimmed class key or the room number for the room tree.
  QString Key;
};

// Returns null for a null item or for an item not built by NewNode, so every helper below can be
// called on any row or on itemAt's empty result.
const TNodeItem* AsNode(const QTreeWidgetItem* item)
{
  return item && item->type() == TNodeItem::kType ? static_cast<const TNodeItem*>(item) : nullptr;
}

QTreeWidgetItem* NewNode(TNodeKind kind, void* ptr, const QString& key = {})
{
  auto* item = new TNodeItem;
  item->Kind = kind;
  item->Ptr = ptr;
  item->Key = key;
  return item;
}

QFont TreeFont()
{
  QFont font;
  font.setPointSize(9);
  return font;
}

}  // namespace

TNodeKind NodeKind(const QTreeWidgetItem* item)
{
  const TNodeItem* node = AsNode(item);
  return node ? node->Kind : TNodeKind::None;
}

TUserRec* NodeUser(const QTreeWidgetItem* item)
{
  const TNodeItem* node = AsNode(item);
  // Only the three user kinds qualify, so a Crowd node yields null here even though its Ptr is
  // set.
  if (!node || (node->Kind != TNodeKind::Friend && node->Kind != TNodeKind::Member && node->Kind != TNodeKind::Recent))
    return nullptr;
  return static_cast<TUserRec*>(node->Ptr);
}

TGroupNo NodeGroup(const QTreeWidgetItem* item)
{
  const TNodeItem* node = AsNode(item);
  // Parses the group id back from the key. A non-group item gives a default-built TGroupNo, and an
  // unparsable key gives 0 because toInt returns 0 on failure.
  return node && node->Kind == TNodeKind::Group ? TGroupNo(node->Key.toInt()) : TGroupNo{};
}

TCrowd* NodeCrowd(const QTreeWidgetItem* item)
{
  const TNodeItem* node = AsNode(item);
  return node && node->Kind == TNodeKind::Crowd ? static_cast<TCrowd*>(node->Ptr) : nullptr;
}

QString NodeKey(const QTreeWidgetItem* item)
{
  const TNodeItem* node = AsNode(item);
  return node ? node->Key : QString();
}

// ---- TContactTree -----------------------------------------------------------------------------------------------

TContactTree::TContactTree(int rowHeight, const TMainImages& images, QWidget* parent)
    : QTreeWidget(parent), rowHeight_(rowHeight), images_(images)
{
  setHeaderHidden(true);
  setColumnCount(1);
  setFont(TreeFont());
  setMouseTracking(true);
  // The delegate's sizeHint gives every row the same height, so uniform row heights lets the view
  // size all rows from one.
  setUniformRowHeights(true);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setStyleSheet(QStringLiteral("QTreeWidget { background: #ffffff; border: none; color: #071e81; }"));
  setContextMenuPolicy(Qt::NoContextMenu);
}

void TContactTree::mousePressEvent(QMouseEvent* event)
{
  QTreeWidgetItem* item = itemAt(event->position().toPoint());
  // With keepSelectionOnEmptyPress_ set, a press on empty space is swallowed before the base class
  // can clear the selection.
  if (!item && keepSelectionOnEmptyPress_)
    return;  // the selection stays as it was
  if (item)
    setCurrentItem(item);  // any button selects the node first
  QTreeWidget::mousePressEvent(event);
}

void TContactTree::mouseReleaseEvent(QMouseEvent* event)
{
  // The base handling runs first, so the selection made by the press is settled before the menu is
  // requested.
  QTreeWidget::mouseReleaseEvent(event);
  if (event->button() != Qt::RightButton)
    return;
  QTreeWidgetItem* item = itemAt(event->position().toPoint());
  if (!item && !menuOnEmptySpace_)
    return;
  // On empty space, the current item is used only when the tree keeps its selection on empty
  // presses. The check below turns it into null if it is not selected, so the signal may carry
  // null.
  QTreeWidgetItem* selected = item ? item : (keepSelectionOnEmptyPress_ ? currentItem() : nullptr);
  if (selected && !selected->isSelected())
    selected = nullptr;
  emit menuRequested(selected, event->globalPosition().toPoint());
}

void TContactTree::mouseMoveEvent(QMouseEvent* event)
{
  QTreeWidgetItem* item = itemAt(event->position().toPoint());
  // The view repaints only when the hovered row changes, so the friend tree's hover frame follows
  // the cursor without a repaint on every move.
  if (item != hover_) {
    hover_ = item;
    viewport()->update();
  }
  QTreeWidget::mouseMoveEvent(event);
}

void TContactTree::leaveEvent(QEvent* event)
{
  // Cleared on leave so that no row keeps its hover frame after the cursor exits.
  hover_ = nullptr;
  viewport()->update();
  QTreeWidget::leaveEvent(event);
}

// ---- TContactDelegate -------------------------------------------------------------------------------------------

TContactDelegate::TContactDelegate(TContactTree* tree) : QStyledItemDelegate(tree), tree_(tree) {}

QSize TContactDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  // The width comes from the base delegate, and the height is the tree's fixed row height: 28 for
  // friends and recent, 22 for crowds, 25 for rooms.
  size.setHeight(tree_->RowHeight());
  return size;
}

// Draws the user's head for HeadID and Status, centred vertically at headLeft. It then draws the
// elided text from textLeft and, when asked, a diamond badge near the right edge.
void TContactDelegate::PaintUser(QPainter* p, const QRect& row, const TUserRec& user, const QString& text, int headLeft,
                                 int textLeft, bool diamond) const
{
  const TMainImages& images = tree_->Images();
  QPixmap head = images.HeadForStatus(images.Head20(user.HeadID), user.Status, false);
  if (!head.isNull()) {
    int x = row.left() + headLeft;
    int y = row.top() + (row.height() - head.height()) / 2;
    // A Shake of -1 or 1 nudges the head 2px up and to the left or right. Any other value draws it
    // in place.
    if (user.Shake == -1) {
      x -= 2;
      y -= 2;
    } else if (user.Shake == 1) {
      x += 2;
      y -= 2;
    }
    p->drawPixmap(x, y, head);
  }
  p->setPen(kTreeText);
  // A DiamondOf result below 0 means no badge. With a badge, the text stops 24px before the right
  // edge instead of 4, which clears the badge drawn 22px from the right.
  const int diamondIndex = diamond ? DiamondOf(user.UserMoney) : -1;
  const int right = row.right() - (diamondIndex >= 0 ? 24 : 4);
  // The width is clamped at 0 so a very narrow row gives an empty rectangle. For example, with a
  // row spanning 0..199, textLeft 36 and no badge, right is 195 and the width is 159.
  const QRect textRect(row.left() + textLeft, row.top(), std::max(0, right - row.left() - textLeft), row.height());
  p->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
              p->fontMetrics().elidedText(text, Qt::ElideRight, textRect.width()));
  if (diamondIndex >= 0) {
    const QPixmap badge = images.Diamond(diamondIndex);
    p->drawPixmap(row.right() - 22, row.top() + (row.height() - badge.height()) / 2, badge);
  }
}

void TContactDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
  const QTreeWidgetItem* item = tree_->itemFromIndex(index);
  const TNodeKind kind = NodeKind(item);
  const bool selected = option.state & QStyle::State_Selected;
  // The friend tree uses its own selection colour and a hover frame. The other trees draw a
  // bordered selection and no hover frame.
  const bool friendTree = qobject_cast<const TFriendTree*>(tree_) != nullptr;
  // Rows start at the tree's left edge whatever their depth (the trees draw their own expand glyphs).
  QRect row = option.rect;
  row.setLeft(0);
  row.setRight(tree_->viewport()->width() - 1);
  p->save();
  p->setRenderHint(QPainter::Antialiasing, false);
  p->fillRect(option.rect, Qt::white);
  // The band is inset 2px on the left, 3px on the right and 1px at top and bottom. A 200x28 row
  // gives a 195x26 band at (2,1).
  const QRect band(row.left() + 2, row.top() + 1, row.width() - 5, row.height() - 2);
  // Group and room-class headers get no band. They mark selection with their own caption box
  // further down.
  if (kind != TNodeKind::Group && kind != TNodeKind::RoomClass) {
    if (selected) {
      p->fillRect(band, friendTree ? kFriendSelect : kOtherSelect);
      if (!friendTree) {
        p->setPen(kOtherBorder);
        // The rectangle is shrunk by one so the unantialiased outline stays inside the band.
        p->drawRect(band.adjusted(0, 0, -1, -1));
      }
    }
    if (friendTree && item == tree_->HoverItem()) {
      p->setPen(kFriendHover);
      p->drawRect(band.adjusted(0, 0, -1, -1));
    }
  }
  switch (kind) {
  case TNodeKind::Group: {
    const QPixmap glyph = tree_->Images().Expand(item->isExpanded());
    p->drawPixmap(row.left(), row.top() + (row.height() - glyph.height()) / 2, glyph);
    const QString caption = item->text(0);
    const int width = p->fontMetrics().horizontalAdvance(caption) + 3;
    // The caption box is the text width plus 5, starts 4px below the row top and is 11px shorter
    // than the row, so a 28px row gives a 17px-high box.
    const QRect captionRect(row.left() + 21, row.top() + 4, width + 2, row.height() - 11);
    if (selected) {
      p->fillRect(captionRect, Qt::white);
      // The grey outline appears only while the tree has focus. Without focus, the selection shows
      // as the white box alone.
      if (tree_->hasFocus()) {
        p->setPen(QColor(0x99, 0x99, 0x99));
        p->drawRect(captionRect.adjusted(0, 0, -1, -1));
      }
    }
    p->setPen(Qt::black);
    p->drawText(QRect(row.left() + 23, row.top(), row.width() - 26, row.height()), Qt::AlignVCenter | Qt::AlignLeft,
                caption);
    break;
  }
  case TNodeKind::Friend:
  case TNodeKind::Recent:
    if (const TUserRec* user = NodeUser(item))
      PaintUser(p, row, *user, item->text(0), 5, kind == TNodeKind::Recent ? 41 : 36, true);
    break;
  case TNodeKind::Member:
    if (const TUserRec* user = NodeUser(item))
      PaintUser(p, row, *user, item->text(0), 22, 46, true);
    break;
  case TNodeKind::Crowd: {
    const TCrowd* crowd = NodeCrowd(item);
    const QPixmap glyph = tree_->Images().Expand(item->isExpanded());
    p->drawPixmap(row.left() - 4, row.top() + (row.height() - glyph.height()) / 2, glyph);
    const QPixmap icon = tree_->Images().Crowd();
    // BlinkState, as cycled by BlinkTick, shifts the crowd icon sideways. While it is non-zero,
    // the icon is also lifted by 1px.
    const int shift = crowd && crowd->BlinkState != 0 ? crowd->BlinkState : 0;
    p->drawPixmap(row.left() + 14 + shift, row.top() + (row.height() - icon.height()) / 2 + (shift != 0 ? -1 : 0),
                  icon);
    p->setPen(kTreeText);
    QString caption = item->text(0);
    if (crowd && crowd->UnreadCount > 0)
      caption += QStringLiteral(" (%1)").arg(crowd->UnreadCount);
    p->drawText(QRect(row.left() + 38, row.top(), row.width() - 40, row.height()), Qt::AlignVCenter | Qt::AlignLeft,
                caption);
    break;
  }
  case TNodeKind::RoomClass:
  case TNodeKind::Room: {
    const bool root = kind == TNodeKind::RoomClass;
    // Rooms draw their icon and text 20px right of their class's position.
    const int indent = root ? 0 : 20;
    if (root) {
      const QPixmap glyph = tree_->Images().Expand(item->isExpanded());
      p->drawPixmap(row.left() - 4, row.top() + (row.height() - glyph.height()) / 2, glyph);
    }
    const QPixmap icon = tree_->Images().Room(
        root ? (NodeKey(item) == kFavouriteRoomsKey ? TMainImages::FavouritesImage : TMainImages::RoomClassImage)
             : TMainImages::RoomImage);
    p->drawPixmap(row.left() + 16 + indent, row.top() + (row.height() - icon.height()) / 2, icon);
    const int textLeft = row.left() + 36 + indent;
    const int width = p->fontMetrics().horizontalAdvance(item->text(0)) + 6;
    if (selected) {
      // The selection box covers the text plus 6px, capped at the row's right edge.
      const QRect caption(textLeft - 3, row.top() + 3, std::min(width, row.right() - textLeft), row.height() - 6);
      p->fillRect(caption, kOtherSelect);
      p->setPen(kOtherBorder);
      p->drawRect(caption.adjusted(0, 0, -1, -1));
    }
    p->setPen(root ? Qt::black : kTreeText);
    p->drawText(QRect(textLeft, row.top(), row.right() - textLeft, row.height()), Qt::AlignVCenter | Qt::AlignLeft,
                item->text(0));
    break;
  }
  // Items not built by NewNode fall back to the default painting.
  case TNodeKind::None: QStyledItemDelegate::paint(p, option, index); break;
  }
  p->restore();
}

// ---- TFriendTree ------------------------------------------------------------------------------------------------

TFriendTree::TFriendTree(TUserFriendManage& friends, TUserGroup& groups, const TMainImages& images, QWidget* parent)
    : TContactTree(28, images, parent), friends_(friends), groups_(groups)
{
  setObjectName(QStringLiteral("tvFriend"));
  setItemDelegate(new TContactDelegate(this));
  setRootIsDecorated(false);
  setIndentation(0);
  setExpandsOnDoubleClick(false);
  // Presses on empty space keep the selection, so a right-click there offers the menu for the
  // current node.
  keepSelectionOnEmptyPress_ = true;
  setDragEnabled(true);
  setAcceptDrops(true);
  setDropIndicatorShown(true);
  // Internal moves let drags start and reach the drag handlers below. dropEvent itself moves the
  // node.
  setDragDropMode(QAbstractItemView::InternalMove);
  connect(this, &QTreeWidget::itemClicked, this, &TFriendTree::OnClicked);
  connect(this, &QTreeWidget::itemDoubleClicked, this, &TFriendTree::OnDoubleClicked);
  // The connection is queued, so OnEditorClosed runs after the view has finished closing the
  // editor.
  connect(
      itemDelegate(), &QAbstractItemDelegate::closeEditor, this, [this] { OnEditorClosed(); }, Qt::QueuedConnection);
}

// Registers the node in groupItems_ and its bare name in groupNames_. SetGroupText later replaces
// the text with a caption built from that name. Groups accept drops but cannot be dragged.
QTreeWidgetItem* TFriendTree::NewGroupItem(const TGroupRec& group)
{
  auto* item = NewNode(TNodeKind::Group, nullptr, QString::number(group.GroupID.value));
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled);
  groupItems_.insert(group.GroupID.value, item);
  groupNames_.insert(group.GroupID.value, group.GroupName);
  // updatingText_ is raised around every text or flag change the tree makes itself.
  updatingText_ = true;
  item->setText(0, group.GroupName);
  updatingText_ = false;
  return item;
}

QTreeWidgetItem* TFriendTree::NewFriendItem(TUserRec* rec)
{
  // The node is keyed by the user key and registered under the user id value. Friends can be
  // dragged but not dropped onto.
  auto* item = NewNode(TNodeKind::Friend, rec, rec->UserID.Key());
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
  updatingText_ = true;
  item->setText(0, FriendDisplayName(*rec, dispNickName_));
  // A peer's nickname is text, never markup: the tip is given as plain text made into its own rich form.
  item->setToolTip(0, Qt::convertFromPlainText(rec->NickName + QStringLiteral(" (") + rec->UserID.Key() + u')'));
  updatingText_ = false;
  friendItems_.insert(rec->UserID.value, item);
  return item;
}

void TFriendTree::SetGroupText(QTreeWidgetItem* item)
{
  const TGroupNo group = NodeGroup(item);
  const QString name = groupNames_.value(group.value);
  // The total is the number of friend nodes under the group. An empty group shows 0 online without
  // asking friends_.
  const int shown = item->childCount();
  updatingText_ = true;
  item->setText(0, GroupCaption(name, shown > 0 ? friends_.OnlineCount(group) : 0, shown));
  updatingText_ = false;
}

void TFriendTree::RebuildGroups()
{
  // Each group already shown takes its current name; each missing group goes in as the first root node.
  QSet<qint32> listed;
  // LastIndex is inclusive, so the loop visits every group record.
  for (int i = 0; i <= groups_.LastIndex(); ++i) {
    const TGroupRec* group = groups_.Get(i);
    listed.insert(group->GroupID.value);
    if (groupItems_.contains(group->GroupID.value)) {
      groupNames_[group->GroupID.value] = group->GroupName;
    } else {
      QTreeWidgetItem* item = NewGroupItem(*group);
      // Each new group goes in at index 0, so new groups land above the others in reverse of their
      // listing order before the moves below.
      insertTopLevelItem(0, item);
      // Friend groups start open; the strangers and the blacklist closed.
      item->setExpanded(group->GroupID.value >= -1);
    }
  }
  // Shown groups no longer listed go, except the strangers and the blacklist.
  const QString stranger = StrangerGroupName();
  const QString blacklist = BlacklistGroupName();
  // Walks backward, so taking item i leaves the lower indices valid.
  for (int i = topLevelItemCount() - 1; i >= 0; --i) {
    QTreeWidgetItem* item = topLevelItem(i);
    const TGroupNo group = NodeGroup(item);
    const QString name = groupNames_.value(group.value);
    // The stranger and blacklist groups are kept by name even when groups_ no longer lists them.
    if (listed.contains(group.value) || name == stranger || name == blacklist)
      continue;
    // The children's ids leave friendItems_ because the children are deleted along with their
    // group.
    for (int c = 0; c < item->childCount(); ++c)
      friendItems_.remove(NodeUser(item->child(c))->UserID.value);
    groupItems_.remove(group.value);
    groupNames_.remove(group.value);
    ForgetHover(nullptr);
    if (editingItem_ == item)
      editingItem_ = nullptr;
    delete takeTopLevelItem(i);
  }
  // -1 to the top, then -2 and -3 to the bottom.
  const auto moveTo = [this](TGroupNo group, bool top) {
    QTreeWidgetItem* item = groupItems_.value(group.value);
    if (!item)
      return;
    const bool open = item->isExpanded();
    takeTopLevelItem(indexOfTopLevelItem(item));
    if (top)
      insertTopLevelItem(0, item);
    else
      addTopLevelItem(item);
    item->setExpanded(open);
  };
  moveTo(DefaultGroupNo, true);
  // The strangers are appended before the blacklist, so the blacklist ends as the last root node.
  moveTo(StrangerGroupNo, false);
  moveTo(BlacklistGroupNo, false);
  UpdateAllCaptions();
}

void TFriendTree::PlaceFriends()
{
  // Painting is off while every group is rebuilt and is switched back on at the end.
  setUpdatesEnabled(false);
  // The friends of each shown group, in the display order of their statuses.
  QHash<qint32, std::vector<TUserRec*>> placed;
  QHash<qint32, std::vector<quint8>> statuses;
  for (int i = 0; i <= friends_.LastIndex(); ++i) {
    TUserRec* rec = friends_.Get(i);
    const qint32 group = rec->FriendGroupID.value;
    // Friends whose group has no node are left out of the tree.
    if (!groupItems_.contains(group))
      continue;
    // statuses and placed stay index-aligned because the same position goes into both, so each
    // group's list ends in the order that FriendInsertIndex builds.
    std::vector<quint8>& shown = statuses[group];
    const int at = FriendInsertIndex(shown, rec->Status);
    shown.insert(shown.begin() + at, rec->Status);
    std::vector<TUserRec*>& list = placed[group];
    list.insert(list.begin() + at, rec);
  }
  QHash<qint32, QTreeWidgetItem*> reuse;
  // friendItems_ is refilled with only the nodes placed here. Whatever is left in reuse afterwards
  // is deleted.
  reuse.swap(friendItems_);
  for (QTreeWidgetItem* groupItem : std::as_const(groupItems_)) {
    const bool open = groupItem->isExpanded();
    const QList<QTreeWidgetItem*> old = groupItem->takeChildren();
    QList<QTreeWidgetItem*> children;
    for (TUserRec* rec : placed.value(NodeGroup(groupItem).value)) {
      QTreeWidgetItem* item = reuse.take(rec->UserID.value);
      // A node is reused only if it still points at the same record. Otherwise it is deleted and
      // rebuilt (deleting null does nothing).
      if (item && NodeUser(item) == rec) {
        updatingText_ = true;
        item->setText(0, FriendDisplayName(*rec, dispNickName_));
        updatingText_ = false;
        friendItems_.insert(rec->UserID.value, item);
      } else {
        delete item;
        item = NewFriendItem(rec);
      }
      children.push_back(item);
    }
    groupItem->addChildren(children);
    // Expansion is reapplied after the children are re-added.
    groupItem->setExpanded(open);
    SetGroupText(groupItem);
  }
  // Nodes of friends no longer listed (or in no shown group).
  if (!reuse.isEmpty())
    ForgetHover(nullptr);
  qDeleteAll(reuse);
  setUpdatesEnabled(true);
}

bool TFriendTree::PlaceFriend(TUserRec* rec)
{
  if (!rec)
    return false;
  // Any existing node is removed first, so the friend is never listed twice. If the group has no
  // node, the method returns false with the old node already gone.
  RemoveFriend(rec->UserID);
  QTreeWidgetItem* groupItem = groupItems_.value(rec->FriendGroupID.value);
  if (!groupItem)
    return false;
  // Finds the status position among the group's current children.
  const int at = FriendInsertIndex(GroupStatuses(rec->FriendGroupID), rec->Status);
  groupItem->insertChild(at, NewFriendItem(rec));
  SetGroupText(groupItem);
  return true;
}

void TFriendTree::FriendStatusChanged(TUserNo user)
{
  QTreeWidgetItem* item = friendItems_.value(user.value);
  const TUserRec* rec = NodeUser(item);
  if (!rec)
    return;
  QTreeWidgetItem* groupItem = item->parent();
  if (!groupItem)
    return;
  const bool wasCurrent = currentItem() == item;
  // Statuses are read after the removal, so the moved node is not counted against itself.
  groupItem->removeChild(item);
  const int at = FriendMoveIndex(GroupStatuses(NodeGroup(groupItem)), rec->Status);
  groupItem->insertChild(at, item);
  // currentness is restored, so the selection follows the moved row.
  if (wasCurrent)
    setCurrentItem(item);
  SetGroupText(groupItem);
}

void TFriendTree::FriendChanged(TUserNo user)
{
  if (QTreeWidgetItem* item = friendItems_.value(user.value)) {
    updatingText_ = true;
    // Only the text changes. The row keeps its place until FriendStatusChanged or PlaceFriends
    // moves it.
    item->setText(0, FriendDisplayName(*NodeUser(item), dispNickName_));
    updatingText_ = false;
  }
}

void TFriendTree::RemoveFriend(TUserNo user)
{
  QTreeWidgetItem* item = friendItems_.take(user.value);
  if (!item)
    return;
  QTreeWidgetItem* groupItem = item->parent();
  // The hover pointer is dropped before the delete so it never refers to a freed node. The group
  // caption is then recounted.
  ForgetHover(item);
  delete item;
  if (groupItem)
    SetGroupText(groupItem);
}

QTreeWidgetItem* TFriendTree::InsertNewGroup(const TGroupRec& group, bool edit)
{
  QTreeWidgetItem* item = NewGroupItem(group);
  QTreeWidgetItem* strangers = groupItems_.value(StrangerGroupNo.value);
  // A new group goes just above the strangers, or at the end if there is no strangers node.
  // Passing edit starts its rename straight away.
  insertTopLevelItem(strangers ? indexOfTopLevelItem(strangers) : topLevelItemCount(), item);
  if (edit)
    StartGroupEdit(item);
  return item;
}

void TFriendTree::RemoveGroup(TGroupNo group)
{
  QTreeWidgetItem* item = groupItems_.take(group.value);
  // Both maps are cleared even when no node exists for the group.
  groupNames_.remove(group.value);
  if (!item)
    return;
  for (int c = 0; c < item->childCount(); ++c)
    friendItems_.remove(NodeUser(item->child(c))->UserID.value);
  ForgetHover(nullptr);
  if (editingItem_ == item)
    editingItem_ = nullptr;
  // Deleting the node removes it from the tree together with its friend children.
  delete item;
}

void TFriendTree::UpdateGroupCaption(TGroupNo group)
{
  if (QTreeWidgetItem* item = groupItems_.value(group.value))
    SetGroupText(item);
}

void TFriendTree::UpdateAllCaptions()
{
  for (QTreeWidgetItem* item : std::as_const(groupItems_))
    SetGroupText(item);
}

void TFriendTree::ClearAll()
{
  // Hover and edit pointers are dropped and the maps emptied before clear() deletes every node.
  ForgetHover(nullptr);
  editingItem_ = nullptr;
  groupItems_.clear();
  friendItems_.clear();
  groupNames_.clear();
  clear();
}

std::vector<quint8> TFriendTree::GroupStatuses(TGroupNo group) const
{
  // Returns the children's statuses in displayed order, or an empty list for a group that has no
  // node.
  std::vector<quint8> out;
  if (const QTreeWidgetItem* item = groupItems_.value(group.value))
    for (int c = 0; c < item->childCount(); ++c)
      out.push_back(NodeUser(item->child(c))->Status);
  return out;
}

QStringList TFriendTree::GroupUsers(TGroupNo group) const
{
  QStringList out;
  if (const QTreeWidgetItem* item = groupItems_.value(group.value))
    for (int c = 0; c < item->childCount(); ++c)
      out << NodeUser(item->child(c))->UserID.Key();
  return out;
}

QStringList TFriendTree::GroupOrder() const
{
  QStringList out;
  // Returns the root order as group id strings, top first.
  for (int i = 0; i < topLevelItemCount(); ++i)
    out << QString::number(NodeGroup(topLevelItem(i)).value);
  return out;
}

void TFriendTree::OnClicked(QTreeWidgetItem* item, int)
{
  // A single click toggles a group, except while the group is being renamed.
  if (NodeKind(item) == TNodeKind::Group && item != editingItem_)
    item->setExpanded(!item->isExpanded());
}

void TFriendTree::OnDoubleClicked(QTreeWidgetItem* item, int)
{
  if (const TUserRec* rec = NodeUser(item))
    emit openConversation(rec->UserID.value);
}

void TFriendTree::StartGroupEdit(QTreeWidgetItem* item)
{
  if (NodeKind(item) != TNodeKind::Group)
    return;
  // The edit shows the bare name, not the counts.
  updatingText_ = true;
  item->setText(0, groupNames_.value(NodeGroup(item).value));
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  updatingText_ = false;
  // editingItem_ stops clicks from toggling the group and tells OnEditorClosed which node was
  // edited.
  editingItem_ = item;
  setCurrentItem(item);
  editItem(item, 0);
}

void TFriendTree::OnEditorClosed()
{
  QTreeWidgetItem* item = editingItem_;
  editingItem_ = nullptr;
  if (!item)
    return;
  // The caption edit ended: the tree is read-only again and the main window applies the name.
  updatingText_ = true;
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
  updatingText_ = false;
  // The callback is optional. It receives the group and the edited text, which stays the bare name
  // until SetGroupText runs again.
  if (OnGroupRenamed)
    OnGroupRenamed(NodeGroup(item), item->text(0));
}

QTreeWidgetItem* TFriendTree::DropTarget(const QPoint& pos) const
{
  QTreeWidgetItem* target = itemAt(pos);
  const TNodeKind kind = NodeKind(target);
  // Drops are allowed onto groups and friends only. Any other row, or empty space, gives null.
  return kind == TNodeKind::Group || kind == TNodeKind::Friend ? target : nullptr;
}

void TFriendTree::dragEnterEvent(QDragEnterEvent* event)
{
  // Only drags that start in this tree from a friend node are accepted.
  if (event->source() == this && NodeKind(currentItem()) == TNodeKind::Friend)
    event->acceptProposedAction();
  else
    event->ignore();
}

void TFriendTree::dragMoveEvent(QDragMoveEvent* event)
{
  QTreeWidgetItem* target = DropTarget(event->position().toPoint());
  // A move over the dragged node itself is refused.
  if (event->source() == this && target && target != currentItem())
    event->acceptProposedAction();
  else
    event->ignore();
}

void TFriendTree::dropEvent(QDropEvent* event)
{
  QTreeWidgetItem* dragged = currentItem();
  QTreeWidgetItem* target = DropTarget(event->position().toPoint());
  TUserRec* rec = NodeUser(dragged);
  if (event->source() != this || !rec || NodeKind(dragged) != TNodeKind::Friend || !target || target == dragged) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::IgnoreAction);  // the node is moved here, not by the view
  event->accept();
  QTreeWidgetItem* oldGroup = dragged->parent();
  // The dragged node is taken out of its group before the target index is read.
  oldGroup->removeChild(dragged);
  QTreeWidgetItem* newGroup = NodeKind(target) == TNodeKind::Group ? target : target->parent();
  if (NodeKind(target) == TNodeKind::Group)
    newGroup->addChild(dragged);  // the group's last child
  else
    newGroup->insertChild(newGroup->indexOfChild(target), dragged);  // just before that friend
  setCurrentItem(dragged);
  const TGroupNo group = NodeGroup(newGroup);
  // FriendGroupID is always set, but the callback fires only when the group actually changes. A
  // reorder within one group only refreshes the captions.
  const bool moved = rec->FriendGroupID != group;
  rec->FriendGroupID = group;
  SetGroupText(oldGroup);
  SetGroupText(newGroup);
  if (moved && OnFriendDropped)
    OnFriendDropped(rec, group);
}

// ---- TCrowdTree -------------------------------------------------------------------------------------------------

TCrowdTree::TCrowdTree(TCrowdManage& crowds, const TMainImages& images, QWidget* parent)
    : TContactTree(22, images, parent), crowds_(crowds)
{
  setObjectName(QStringLiteral("tvCrowd"));
  setItemDelegate(new TContactDelegate(this));
  setRootIsDecorated(false);
  setIndentation(0);
  setExpandsOnDoubleClick(false);
  // A single click toggles a crowd's member list.
  connect(this, &QTreeWidget::itemClicked, this, [](QTreeWidgetItem* item, int) {
    if (NodeKind(item) == TNodeKind::Crowd)
      item->setExpanded(!item->isExpanded());
  });
  connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
    if (const TCrowd* crowd = NodeCrowd(item))
      emit openCrowd(crowd->CrowdID.value);
  });
}

void TCrowdTree::ShowCrowd(TCrowd* crowd)
{
  if (!crowd)
    return;
  // The crowd node is created once per crowd id. Later calls only rebuild its members.
  QTreeWidgetItem* node = crowdItems_.value(crowd->CrowdID.value);
  if (!node) {
    node = NewNode(TNodeKind::Crowd, crowd, QString::number(crowd->CrowdID.value));
    node->setText(0, crowd->CrowdName);
    addTopLevelItem(node);
    crowdItems_.insert(crowd->CrowdID.value, node);
  }
  const bool open = node->isExpanded();
  ForgetHover(nullptr);
  qDeleteAll(node->takeChildren());
  // Members in member order; an online member moves up to just after the last online member above it.
  QList<QTreeWidgetItem*> children;
  int online = 0;
  for (int i = 0; i < crowd->MemberCount(); ++i) {
    const auto [number, rec] = crowd->Member(i);
    // Members without a record get no row.
    if (!rec)
      continue;
    auto* child = NewNode(TNodeKind::Member, rec, number.Key());
    child->setText(0, rec->NickName + u'(' + number.Key() + u')');
    // Status 0 members go in at the running counter, so they keep their relative order ahead of
    // the rest. Statuses 1,0,2,0 for A,B,C,D give B,D,A,C.
    if (rec->Status == 0)
      children.insert(online++, child);
    else
      children.push_back(child);
  }
  node->addChildren(children);
  node->setExpanded(open);
}

void TCrowdTree::ShowAll()
{
  for (int i = 0; i < crowds_.Count(); ++i)
    ShowCrowd(crowds_.Get(i));
}

void TCrowdTree::RemoveCrowd(TCrowdNo crowd)
{
  ForgetHover(nullptr);
  // Deleting a missing id deletes null, which does nothing.
  delete crowdItems_.take(crowd.value);
}

bool TCrowdTree::BlinkTick()
{
  bool advanced = false;
  for (QTreeWidgetItem* node : std::as_const(crowdItems_)) {
    TCrowd* crowd = NodeCrowd(node);
    if (!crowd)
      continue;
    if (crowd->UnreadCount == 0) {
      crowd->BlinkState = 0;
      continue;
    }
    // Each crowd with unread messages cycles 0, 1, -1, 0. Crowds without unread messages are reset
    // to 0.
    crowd->BlinkState = crowd->BlinkState >= 1 ? -1 : crowd->BlinkState + 1;
    advanced = true;
  }
  if (advanced)
    viewport()->update();
  // Returns true when any crowd advanced, which is also the only case that repaints.
  return advanced;
}

void TCrowdTree::MemberChanged(TUserNo user)
{
  // Renames the user in every crowd where they appear, without reordering.
  for (QTreeWidgetItem* node : std::as_const(crowdItems_))
    for (int c = 0; c < node->childCount(); ++c)
      if (const TUserRec* rec = NodeUser(node->child(c)); rec && rec->UserID == user)
        node->child(c)->setText(0, rec->NickName + u'(' + user.Key() + u')');
}

void TCrowdTree::ClearAll()
{
  ForgetHover(nullptr);
  crowdItems_.clear();
  clear();
}

// ---- TRoomTree --------------------------------------------------------------------------------------------------

TRoomTree::TRoomTree(const TMainImages& images, QWidget* parent) : TContactTree(25, images, parent)
{
  setObjectName(QStringLiteral("tvRoom"));
  setItemDelegate(new TContactDelegate(this));
  setRootIsDecorated(false);
  setIndentation(0);
  setExpandsOnDoubleClick(false);
  // Right-clicks on empty space request no menu in this tree.
  menuOnEmptySpace_ = false;
  connect(this, &QTreeWidget::itemClicked, this, [](QTreeWidgetItem* item, int) {
    if (NodeKind(item) == TNodeKind::RoomClass)
      item->setExpanded(!item->isExpanded());
  });
  connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
    if (NodeKind(item) != TNodeKind::Room)
      return;
    bool ok = false;
    const qint32 room = NodeKey(item).toInt(&ok);
    // Emits only for room nodes whose key parses as a number below 99999.
    if (ok && room < 99999)
      emit enterRoom(room);
  });
}

void TRoomTree::AddClasses(const QVector<TRoomClassEntry>& classes)
{
  for (const TRoomClassEntry& entry : classes) {
    // Keys are trimmed and blank keys skipped, so AddRooms can match against trimmed room keys.
    const QString key = entry.ClassKey.trimmed();
    if (key.isEmpty())
      continue;
    auto* node = NewNode(TNodeKind::RoomClass, nullptr, key);
    node->setText(0, entry.ClassName);
    addTopLevelItem(node);
  }
}

void TRoomTree::AddRooms(const QVector<TRoomEntry>& rooms)
{
  for (const TRoomEntry& room : rooms) {
    const QString key = room.ClassKey.trimmed();
    // A room goes under every class with a matching key, so duplicate class keys each get a copy.
    // A room with no matching class is dropped.
    for (int i = 0; i < topLevelItemCount(); ++i) {
      QTreeWidgetItem* node = topLevelItem(i);
      if (NodeKey(node) != key)
        continue;
      auto* child = NewNode(TNodeKind::Room, nullptr, QString::number(room.RoomNo));
      child->setText(0, room.RoomName);
      node->addChild(child);
    }
  }
}

void TRoomTree::AddFavourites(const QVector<TRoomEntry>& rooms)
{
  QTreeWidgetItem* favourites = nullptr;
  // Reuses the favourites class if it already exists, otherwise appends it. Rooms are appended
  // without checking for duplicates.
  for (int i = 0; i < topLevelItemCount() && !favourites; ++i)
    if (NodeKey(topLevelItem(i)) == kFavouriteRoomsKey)
      favourites = topLevelItem(i);
  if (!favourites) {
    favourites = NewNode(TNodeKind::RoomClass, nullptr, kFavouriteRoomsKey);
    favourites->setText(0, kFavouriteRoomsCaption);
    addTopLevelItem(favourites);
  }
  for (const TRoomEntry& room : rooms) {
    auto* child = NewNode(TNodeKind::Room, nullptr, QString::number(room.RoomNo));
    child->setText(0, room.RoomName);
    favourites->addChild(child);
  }
}

void TRoomTree::PutFavouriteFirst(qint32 room)
{
  // Works on the first root node, whatever its kind. An empty tree does nothing.
  QTreeWidgetItem* favourites = topLevelItem(0);
  if (!favourites)
    return;
  const QString key = QString::number(room);
  for (int c = 0; c < favourites->childCount(); ++c) {
    if (NodeKey(favourites->child(c)) == key) {
      favourites->insertChild(0, favourites->takeChild(c));
      return;
    }
  }
  // A room not yet listed gets a new node whose text is its number.
  auto* child = NewNode(TNodeKind::Room, nullptr, key);
  child->setText(0, key);
  favourites->insertChild(0, child);
}

void TRoomTree::ClearAll()
{
  ForgetHover(nullptr);
  clear();
}

// ---- TRecentTree ------------------------------------------------------------------------------------------------

TRecentTree::TRecentTree(const TMainImages& images, QWidget* parent) : TContactTree(28, images, parent)
{
  setObjectName(QStringLiteral("tvFriend_Recently"));
  setItemDelegate(new TContactDelegate(this));
  setRootIsDecorated(false);
  setIndentation(0);
  menuOnEmptySpace_ = false;
  connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
    if (const TUserRec* rec = NodeUser(item))
      emit openConversation(rec->UserID.value);
  });
}

void TRecentTree::Load(const std::vector<TUserRec*>& users)
{
  ClearAll();
  // Each user is touched in turn, so the last user in the list ends at the top.
  for (TUserRec* rec : users)
    Touch(rec);
}

void TRecentTree::Touch(TUserRec* rec)
{
  if (!rec)
    return;
  for (int i = 0; i < topLevelItemCount(); ++i) {
    // An existing row moves to the top, and no new node is made.
    if (NodeUser(topLevelItem(i)) == rec) {
      insertTopLevelItem(0, takeTopLevelItem(i));
      return;
    }
  }
  auto* item = NewNode(TNodeKind::Recent, rec, rec->UserID.Key());
  item->setText(0, FriendDisplayName(*rec, dispNickName_));
  insertTopLevelItem(0, item);
  // Trims from the bottom until at most kLimit rows remain.
  while (topLevelItemCount() > kLimit) {
    QTreeWidgetItem* last = takeTopLevelItem(topLevelItemCount() - 1);
    ForgetHover(last);
    delete last;
  }
}

void TRecentTree::Refresh()
{
  for (int i = 0; i < topLevelItemCount(); ++i)
    if (const TUserRec* rec = NodeUser(topLevelItem(i)))
      topLevelItem(i)->setText(0, FriendDisplayName(*rec, dispNickName_));
  viewport()->update();
}

void TRecentTree::ClearAll()
{
  ForgetHover(nullptr);
  clear();
}

// Returns the user keys in display order, most recent first.
QStringList TRecentTree::Users() const
{
  QStringList out;
  for (int i = 0; i < topLevelItemCount(); ++i)
    out << NodeKey(topLevelItem(i));
  return out;
}
