/*
 * Builds the crowd dialogs: a two-page wizard that creates a crowd, and a settings dialog for a
 * crowd's name, description, members and administrators. Neither dialog changes the crowd
 * directly. Each sends a request through ctx_.chat, tagged with the dialog's handle, and acts when
 * the reply comes back as a window message in event(). Messages go through the optional
 * ctx_.message hook and fall back to an information box. The settings dialog reads users under the
 * csUser lock and keeps its member rows in the order CrowdSettingsOrder gives, marking owner and
 * administrators with CrowdRoleMark.
 */
#include "zavCrowdDialogs.h"

#include "uContactHandlers.h"
#include "zavLocks.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kNameMax = 30;          // text[30] on the wire
constexpr int kDescriptionMax = 200;  // text[200] on the wire

// QLineEdit has setMaxLength, but QPlainTextEdit does not, so longer text is cut back after every
// change.
void LimitLength(QPlainTextEdit* edit, int max)
{
  QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [edit, max] {
    const QString text = edit->toPlainText();
    if (text.size() <= max)
      return;
    // Blocking signals stops setPlainText from calling this handler again and from reaching other
    // textChanged listeners. The change that went past the limit has already been reported to
    // them.
    const QSignalBlocker block(edit);
    edit->setPlainText(text.left(max));
    edit->moveCursor(QTextCursor::End);
  });
}

void DefaultMessage(QWidget* parent, const QString& text)
{
  QMessageBox::information(parent, QStringLiteral("提示"), text);
}

}  // namespace

QPixmap CrowdRoleMark(TCrowdRole role)
{
  // Always 16x16 and transparent; a plain member gets this empty picture, so every role gives an
  // icon of the same size.
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  if (role == TCrowdRole::Member)
    return pm;
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  if (role == TCrowdRole::Owner) {  // a crown
    path.moveTo(2, 13);
    path.lineTo(2, 5);
    path.lineTo(5.5, 8.5);
    path.lineTo(8, 3);
    path.lineTo(10.5, 8.5);
    path.lineTo(14, 5);
    path.lineTo(14, 13);
    path.closeSubpath();
    p.setPen(QPen(QColor(160, 110, 0), 1));
    p.setBrush(QColor(250, 196, 30));
  } else {  // a star
    // Ten points alternate between radius 7 (tips) and radius 3 (inner corners), 36 degrees apart,
    // starting straight up. i=0 gives (8, 1.5); i=1, at -54 degrees with r=3, gives about (9.76,
    // 6.07).
    for (int i = 0; i < 10; ++i) {
      const double r = i % 2 ? 3.0 : 7.0;
      const double a = -M_PI / 2 + i * M_PI / 5;
      const QPointF pt(8 + r * std::cos(a), 8.5 + r * std::sin(a));
      // The first point starts the path and each later one extends it.
      i ? path.lineTo(pt) : path.moveTo(pt);
    }
    path.closeSubpath();
    p.setPen(QPen(QColor(20, 80, 160), 1));
    p.setBrush(QColor(80, 150, 230));
  }
  p.drawPath(path);
  return pm;
}

// ---- creation dialog -------------------------------------------------------------------------------------------

TfrmCrowd_Create::TfrmCrowd_Create(TCrowdContext& context, QWidget* parent) : QDialog(parent), ctx_(context)
{
  setWindowTitle(QStringLiteral("创建一个群落"));
  setAttribute(Qt::WA_DeleteOnClose);
  resize(298, 155);

  pages_ = new QStackedWidget(this);
  auto* one = new QWidget(pages_);
  auto* oneLayout = new QFormLayout(one);
  oneLayout->setContentsMargins(0, 0, 0, 0);
  oneLayout->addRow(new QLabel(QStringLiteral("创建一个属于自己的群落："), one));
  name_ = new QLineEdit(one);
  name_->setMaxLength(kNameMax);
  oneLayout->addRow(QStringLiteral("群落名称："), name_);
  auto* creator = new QLabel(QString::number(ctx_.own.UserID.value), one);
  creator->setStyleSheet(QStringLiteral("color: red;"));
  oneLayout->addRow(QStringLiteral("创建者："), creator);
  description_ = new QPlainTextEdit(one);
  description_->setFixedHeight(48);
  LimitLength(description_, kDescriptionMax);
  oneLayout->addRow(QStringLiteral("群落简介："), description_);
  wait_ = new QLabel(QStringLiteral("正在提交，请等待．．．"), one);
  wait_->setStyleSheet(QStringLiteral("color: #0d5db3;"));
  wait_->hide();
  oneLayout->addRow(wait_);

  auto* two = new QWidget(pages_);
  auto* twoLayout = new QFormLayout(two);
  auto* done = new QLabel(QStringLiteral("创建群落成功！"), two);
  QFont bold = done->font();
  bold.setBold(true);
  done->setFont(bold);
  twoLayout->addRow(done);
  newNumber_ = new QLabel(two);
  newNumber_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  twoLayout->addRow(QStringLiteral("群落ID号："), newNumber_);
  newName_ = new QLabel(two);
  twoLayout->addRow(QStringLiteral("群落名称："), newName_);
  pages_->addWidget(one);
  pages_->addWidget(two);

  next_ = new QPushButton(QStringLiteral("下一步"), this);
  next_->setDefault(true);
  cancel_ = new QPushButton(QStringLiteral("取消"), this);
  connect(next_, &QPushButton::clicked, this, &TfrmCrowd_Create::Next);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::close);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(next_);
  buttons->addWidget(cancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pages_);
  layout->addLayout(buttons);
}

void TfrmCrowd_Create::showEvent(QShowEvent* e)
{
  QDialog::showEvent(e);
  // Focus goes to the name only on the first page and while no request is waiting, because during
  // a wait that page is disabled.
  if (pages_->currentIndex() == 0 && !wait_->isVisible())
    name_->setFocus();
}

int TfrmCrowd_Create::Page() const
{
  // Pages are numbered from 1 for callers: 1 is the form, 2 is the result.
  return pages_->currentIndex() + 1;
}

void TfrmCrowd_Create::Next()
{
  // A name made only of blanks counts as empty. The trimmed name is both sent and later shown on
  // the result page.
  const QString name = name_->text().trimmed();
  if (name.isEmpty()) {
    (ctx_.message ? ctx_.message : DefaultMessage)(this, QStringLiteral("没有填写群落名称！"));
    name_->setFocus();
    return;
  }
  // A false return from SendCreateCrowd means nothing was sent, so the form stays editable and no
  // wait is shown.
  if (!ctx_.chat.SendCreateCrowd(ctx_.handles.HandleOf(this), name, description_->toPlainText())) {
    (ctx_.message ? ctx_.message : DefaultMessage)(this, QStringLiteral("你没有登录，无法创建群落！"));
    return;
  }
  sentName_ = name;
  // Everything except the wait label is disabled until the reply arrives. Cancel is disabled too,
  // so the dialog cannot close while the request is open.
  pages_->widget(0)->setEnabled(false);
  next_->setEnabled(false);
  cancel_->setEnabled(false);
  wait_->show();
}

bool TfrmCrowd_Create::event(QEvent* e)
{
  // Every window message is consumed here, even one that is not a creation reply, so none of them
  // reaches QDialog::event.
  if (AsWindowMessage(e)) {
    if (const auto created = WmCrowdCreated::Decode(e)) {
      newNumber_->setText(created->first.Key());
      // sentName_ is shown rather than the edit's text, which could differ only if it had changed
      // after sending.
      newName_->setText(sentName_);
      pages_->setCurrentIndex(1);
      next_->hide();
      cancel_->setText(QStringLiteral("完成"));
      cancel_->setEnabled(true);
      cancel_->setDefault(true);
    }
    return true;
  }
  return QDialog::event(e);
}

// ---- settings dialog -------------------------------------------------------------------------------------------

TfrmCrowd_Set::TfrmCrowd_Set(TCrowdContext& context, TCrowdNo crowd, QWidget* parent)
    : QDialog(parent), ctx_(context), crowd_(crowd)
{
  setAttribute(Qt::WA_DeleteOnClose);
  resize(380, 291);
  tabs_ = new QTabWidget(this);

  auto* basic = new QWidget(tabs_);
  auto* form = new QFormLayout(basic);
  name_ = new QLineEdit(basic);
  name_->setMaxLength(kNameMax);
  number_ = new QLineEdit(basic);
  number_->setReadOnly(true);
  owner_ = new QLineEdit(basic);
  owner_->setReadOnly(true);
  description_ = new QPlainTextEdit(basic);
  LimitLength(description_, kDescriptionMax);
  form->addRow(QStringLiteral("名称:"), name_);
  form->addRow(QStringLiteral("号码:"), number_);
  form->addRow(QStringLiteral("群主:"), owner_);
  form->addRow(QStringLiteral("群简介:"), description_);
  tabs_->addTab(basic, QStringLiteral("基本资料"));

  auto* members = new QWidget(tabs_);
  auto* membersLayout = new QHBoxLayout(members);
  list_ = new QTreeWidget(members);
  list_->setRootIsDecorated(false);
  list_->setHeaderLabels({QString(), QStringLiteral("ID号"), QStringLiteral("妮称")});
  list_->setColumnWidth(0, 25);
  list_->setColumnWidth(1, 80);
  list_->setColumnWidth(2, 150);
  list_->header()->setStretchLastSection(true);
  list_->setUniformRowHeights(true);
  membersLayout->addWidget(list_, 1);
  auto* side = new QVBoxLayout;
  add_ = new QPushButton(QStringLiteral("添加成员"), members);
  remove_ = new QPushButton(QStringLiteral("删除成员"), members);
  addFriend_ = new QPushButton(QStringLiteral("加为好友"), members);
  setAdmin_ = new QPushButton(QStringLiteral("设置管理员"), members);
  unsetAdmin_ = new QPushButton(QStringLiteral("取消管理员"), members);
  for (QPushButton* b : {add_, remove_, addFriend_, setAdmin_, unsetAdmin_})
    side->addWidget(b);
  side->addStretch();
  membersLayout->addLayout(side);
  tabs_->addTab(members, QStringLiteral("成员设置"));

  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  auto* cancel = new QPushButton(QStringLiteral("取消"), this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addLayout(buttons);

  connect(add_, &QPushButton::clicked, this, &TfrmCrowd_Set::AddMember);
  connect(remove_, &QPushButton::clicked, this, &TfrmCrowd_Set::RemoveMember);
  connect(setAdmin_, &QPushButton::clicked, this, &TfrmCrowd_Set::SetAdmin);
  connect(unsetAdmin_, &QPushButton::clicked, this, &TfrmCrowd_Set::UnsetAdmin);
  connect(ok, &QPushButton::clicked, this, &TfrmCrowd_Set::Ok);
  connect(cancel, &QPushButton::clicked, this, &QDialog::close);
  connect(list_, &QTreeWidget::currentItemChanged, this, &TfrmCrowd_Set::UpdateButtons);
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) { Tell(item->text(2)); });
  const auto mark = [this] { changed_ = true; };
  connect(name_, &QLineEdit::textEdited, this, mark);
  connect(description_, &QPlainTextEdit::textChanged, this, mark);

  // With no crowd record the dialog cannot be filled, and Fill would dereference null. It is
  // closed on the next event-loop turn instead of inside the constructor, and WA_DeleteOnClose
  // then frees it.
  if (!CrowdRec()) {
    QTimer::singleShot(0, this, &QWidget::close);
    return;
  }
  Fill();
}

TCrowd* TfrmCrowd_Set::CrowdRec() const
{
  return ctx_.crowds.Find(crowd_);
}

void TfrmCrowd_Set::Tell(const QString& text)
{
  (ctx_.message ? ctx_.message : DefaultMessage)(this, text);
}

void TfrmCrowd_Set::Fill()
{
  const TCrowd* crowd = CrowdRec();
  setWindowTitle(QStringLiteral("群设置-") + crowd->CrowdName);
  name_->setText(crowd->CrowdName);
  number_->setText(QString::number(crowd->CrowdID.value));
  {
    // The user table is read under csUser, the same lock AddRow and the reply handler take.
    const std::lock_guard guard(csUser);
    const TUserRec* owner = ctx_.users.Find(crowd->Owner);
    owner_->setText(owner ? owner->NickName : QString::number(crowd->Owner.value));
  }
  {
    // Blocked so that loading the description does not set changed_ through the mark lambda. The
    // name edit needs no blocker because textEdited does not fire for setText.
    const QSignalBlocker block(description_);
    description_->setPlainText(crowd->Description);
  }
  changed_ = false;
  list_->clear();
  for (int i = 0; i < crowd->MemberCount(); ++i)
    AddRow(crowd->Member(i).first, false);
  Reorder();
  // Only the owner may edit the name and description. The member buttons are worked out separately
  // in UpdateButtons.
  const bool owner = crowd->Owner == ctx_.own.UserID;
  name_->setReadOnly(!owner);
  description_->setReadOnly(!owner);
  UpdateButtons();
}

void TfrmCrowd_Set::AddRow(TUserNo user, bool added)
{
  auto* item = new QTreeWidgetItem(list_);
  // The user number is kept in column 0's UserRole. Rows, SelectRow, Selected, Reorder and
  // RemoveRow all find rows by it.
  item->setData(0, Qt::UserRole, user.value);
  item->setText(1, QString::number(user.value));
  const std::lock_guard guard(csUser);
  if (const TUserRec* rec = ctx_.users.Find(user)) {
    item->setText(2, rec->NickName);
    // Users who are not online get a grey ID; users missing from the table get an empty nickname.
    if (rec->Status != StatusOnline)
      item->setForeground(1, QColor(128, 128, 128));
  }
  if (added)
    addedHere_.push_back(user);
}

std::vector<TUserNo> TfrmCrowd_Set::Rows() const
{
  std::vector<TUserNo> rows;
  for (int i = 0; i < list_->topLevelItemCount(); ++i)
    rows.push_back(TUserNo{list_->topLevelItem(i)->data(0, Qt::UserRole).toInt()});
  return rows;
}

void TfrmCrowd_Set::SelectRow(TUserNo user)
{
  for (int i = 0; i < list_->topLevelItemCount(); ++i)
    if (list_->topLevelItem(i)->data(0, Qt::UserRole).toInt() == user.value)
      list_->setCurrentItem(list_->topLevelItem(i));
}

TUserNo TfrmCrowd_Set::Selected() const
{
  const QTreeWidgetItem* item = list_->currentItem();
  // 0 stands for "nothing selected" in every caller.
  return item ? TUserNo{item->data(0, Qt::UserRole).toInt()} : TUserNo{0};
}

// The owner's row first, then the administrators', then the others': rows added here keep their place at the end.
void TfrmCrowd_Set::Reorder()
{
  const TCrowd* crowd = CrowdRec();
  if (!crowd)
    return;
  // The selection is remembered by user number because taking the items out of the tree clears the
  // current item.
  const TUserNo selected = Selected();
  const std::vector<TUserNo> order = CrowdSettingsOrder(*crowd, Rows());
  std::vector<QTreeWidgetItem*> items;
  while (list_->topLevelItemCount() > 0)
    items.push_back(list_->takeTopLevelItem(0));
  for (TUserNo u : order)
    for (QTreeWidgetItem*& item : items)
      if (item && item->data(0, Qt::UserRole).toInt() == u.value) {
        const TCrowdRole role = CrowdRoleOf(*crowd, u);
        item->setIcon(0, role == TCrowdRole::Member ? QIcon() : QIcon(CrowdRoleMark(role)));
        list_->addTopLevelItem(item);
        // Nulling the used item keeps it from matching a second time if a user appears more than
        // once in the order.
        item = nullptr;
        break;
      }
  // If no row was selected, none is selected after reordering.
  if (selected.value)
    SelectRow(selected);
}

void TfrmCrowd_Set::UpdateButtons()
{
  const TCrowd* crowd = CrowdRec();
  if (!crowd)
    return;
  const TCrowdRole me = CrowdRoleOf(*crowd, ctx_.own.UserID);
  const TUserNo selected = Selected();
  // Before a row is chosen only the owner has the member buttons.
  TCrowdButtons b = selected.value            ? CrowdButtonsFor(me, CrowdRoleOf(*crowd, selected))
                    : me == TCrowdRole::Owner ? TCrowdButtons{true, true, true, true}
                                              : TCrowdButtons{false, false, false, false};
  // Without a picker hook, adding is impossible whatever the role table says.
  if (!ctx_.openFriendPicker)
    b.AddMember = false;
  add_->setEnabled(b.AddMember);
  remove_->setEnabled(b.RemoveMember);
  setAdmin_->setEnabled(b.SetAdmin);
  unsetAdmin_->setEnabled(b.UnsetAdmin);
}

void TfrmCrowd_Set::AddMember()
{
  if (ctx_.openFriendPicker)
    ctx_.openFriendPicker(this);
}

void TfrmCrowd_Set::RemoveMember()
{
  const TUserNo user = Selected();
  if (!user.value) {
    Tell(QStringLiteral("请先选择用户!"));
    return;
  }
  // The row stays until the WmCrowdUserRemoved reply arrives and event() removes it.
  ctx_.chat.SendCrowdMember(TCmdCode::CmdDelCrowdUser, ctx_.handles.HandleOf(this), crowd_, user);
}

void TfrmCrowd_Set::SetAdmin()
{
  const TUserNo user = Selected();
  const TCrowd* crowd = CrowdRec();
  if (!user.value || !crowd) {
    Tell(QStringLiteral("请先选择用户!"));
    return;
  }
  // This check uses the local record, so a second request for the same state is refused before
  // anything is sent.
  if (crowd->IsAdmin(user)) {
    Tell(QStringLiteral("该用户已经是管理员!"));
    return;
  }
  ctx_.chat.SendCrowdMember(TCmdCode::CmdAddCrowdAdmin, ctx_.handles.HandleOf(this), crowd_, user);
}

void TfrmCrowd_Set::UnsetAdmin()
{
  const TUserNo user = Selected();
  const TCrowd* crowd = CrowdRec();
  if (!user.value || !crowd) {
    Tell(QStringLiteral("请先选择用户!"));
    return;
  }
  if (!crowd->IsAdmin(user)) {
    Tell(QStringLiteral("该用户不是此群管理员!"));
    return;
  }
  ctx_.chat.SendCrowdMember(TCmdCode::CmdDelCrowdAdmin, ctx_.handles.HandleOf(this), crowd_, user);
}

void TfrmCrowd_Set::Ok()
{
  const TCrowd* crowd = CrowdRec();
  if (!crowd)
    return;
  const qint32 handle = ctx_.handles.HandleOf(this);
  // The name and description are sent only after the user edited one of them. The dialog stays
  // open after Ok.
  if (changed_)
    ctx_.chat.SendModifyCrowd(handle, crowd_, name_->text(), description_->toPlainText());
  // Proposed users who are already members are skipped; each of the others gets its own add
  // request.
  for (TUserNo user : addedHere_)
    if (!crowd->IsMember(user))
      ctx_.chat.SendCrowdMember(TCmdCode::CmdAddCrowdUser, handle, crowd_, user);
}

bool TfrmCrowd_Set::event(QEvent* e)
{
  // Ordinary events go to QDialog; every window message is consumed, whether or not one of the
  // decoders below recognises it.
  if (!AsWindowMessage(e))
    return QDialog::event(e);
  TCrowd* crowd = CrowdRec();
  if (const auto modified = WmCrowdModified::Decode(e)) {
    // A negative result means failure. On success the record takes the values in the edits now,
    // which are not necessarily the ones sent.
    if (modified->first < 0) {
      Tell(QStringLiteral("修改群资料失败!"));
    } else if (crowd) {
      {
        const std::lock_guard guard(csUser);
        crowd->CrowdName = name_->text();
        crowd->Description = description_->toPlainText();
      }
      changed_ = false;
      setWindowTitle(QStringLiteral("群设置-") + crowd->CrowdName);
      // The optional hook lets other views pick up the new name.
      if (ctx_.crowdsChanged)
        ctx_.crowdsChanged();
      Tell(QStringLiteral("修改群资料成功!"));
    }
  } else if (const auto adminAdded = WmCrowdAdminAdded::Decode(e)) {
    // Only 0 counts as success. The record's roles are expected to have changed already, because
    // Reorder and UpdateButtons read them from it.
    if (adminAdded->first != 0) {
      Tell(QStringLiteral("失败!"));
    } else {
      Reorder();
      UpdateButtons();
      Tell(QStringLiteral("设置管理员成功!"));
    }
  } else if (const auto adminRemoved = WmCrowdAdminRemoved::Decode(e)) {
    const TUserNo user = adminRemoved->second;
    if (adminRemoved->first != 0) {
      Tell(QStringLiteral("取消用户 %1 管理员权限失败!").arg(user.value));
    } else {
      Reorder();
      UpdateButtons();
      Tell(QStringLiteral("取消用户 %1 管理员权限成功!").arg(user.value));
    }
  } else if (const auto userAdded = WmCrowdUserAdded::Decode(e)) {
    // Once the server confirms the user, the pending proposal is dropped so a later Ok does not
    // send it again.
    std::erase(addedHere_, userAdded->second);
    Reorder();
  } else if (const auto userRemoved = WmCrowdUserRemoved::Decode(e)) {
    // The row goes only on success, but the order and buttons are refreshed in either case.
    if (userRemoved->first == 0)
      RemoveRow(userRemoved->second);
    Reorder();
    UpdateButtons();
  } else if (const auto picked = WmFriendPicked::Decode(e)) {
    const TUserNo user = picked->first;
    const std::vector<TUserNo> rows = Rows();
    const bool listed = std::find(rows.begin(), rows.end(), user) != rows.end();
    // second is true when the user was picked. A user already listed, or a number of 0 or less, is
    // ignored.
    if (picked->second && !listed && user.value > 0) {
      AddRow(user, true);
    } else if (!picked->second && std::find(addedHere_.begin(), addedHere_.end(), user) != addedHere_.end()) {
      std::erase(addedHere_, user);
      RemoveRow(user);
    }
  }
  return true;
}

void TfrmCrowd_Set::RemoveRow(TUserNo user)
{
  for (int i = 0; i < list_->topLevelItemCount(); ++i)
    if (list_->topLevelItem(i)->data(0, Qt::UserRole).toInt() == user.value)
      delete list_->takeTopLevelItem(i--);
}
