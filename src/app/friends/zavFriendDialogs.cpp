/*
 * Builds the friend dialogs: adding a friend, sending and answering a validation request, the
 * notices for being added, rejected or registered, a profile viewer, a paged head picker, a
 * checkable friend picker and the user search. The dialogs that wait for an answer register with
 * ctx_.handlers in their constructor and unregister in their destructor. After sending, they keep
 * their controls off until the handlers call back. Each dialog set up through MakeDialog deletes
 * itself after closing, and text from other users goes into plain-text labels. Registry reads, as
 * in the profile refresh and the friend picker rebuild, take csUser.
 */
#include "zavFriendDialogs.h"

#include "uContactHandlers.h"
#include "uCrypt.h"
#include "zavHeads.h"
#include "zavLocks.h"
#include "zavWindowMessage.h"
#include "zavWindowMessageDefs.h"
#include "zavWindowPlace.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <mutex>

namespace {

QLabel* PlainLabel(const QString& text, QWidget* parent)
{
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);  // nick names and messages come from other users
  label->setText(text);
  return label;
}

// An empty blue status line; the dialogs write their waiting or failure text into it.
QLabel* HintLabel(QWidget* parent)
{
  QLabel* label = PlainLabel({}, parent);
  label->setObjectName(QStringLiteral("lbHint"));
  label->setStyleSheet(QStringLiteral("color: rgb(13, 93, 179);"));
  return label;
}

QHBoxLayout* ButtonRow(std::initializer_list<QPushButton*> buttons)
{
  auto* row = new QHBoxLayout;
  // The leading stretch pushes the buttons to the right edge, in the given order.
  row->addStretch(1);
  for (QPushButton* b : buttons)
    row->addWidget(b);
  return row;
}

void MakeDialog(QDialog* dialog, const QString& caption, const char* name)
{
  // Every dialog set up here is deleted after it closes, so a pointer to it is not valid past
  // close.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(QLatin1String(name));
  dialog->setWindowTitle(caption);
}

QString UserText(TUserNo user, const QString& nick)
{
  // For user 10001 with nick Ann this gives 10001(Ann).
  return user.Key() + u'(' + nick + u')';
}

}  // namespace

void ShowFriendNotice(const QString& text, QWidget* parent)
{
  // open() shows the box without blocking, so the call returns at once; the box stays on top and
  // deletes itself when dismissed.
  auto* box = new QMessageBox(parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(QStringLiteral("提示"));
  box->setTextFormat(Qt::PlainText);
  box->setText(text);
  box->setStyleSheet(QStringLiteral("QLabel { color: rgb(13, 93, 179); }"));
  box->addButton(QStringLiteral("确认"), QMessageBox::AcceptRole);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  box->open();
}

// ---- add friend ---------------------------------------------------------------------------------------------

TfrmAddFriend::TfrmAddFriend(const TFriendContext& ctx, TUserNo user, const QString& nick, QWidget* parent)
    : QDialog(parent), ctx_(ctx), user_(user)
{
  MakeDialog(this, QStringLiteral("添加好友"), "frmAddFriend");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(PlainLabel(AddFriendText(nick, user), this));
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("分组:"), this));
  cbGroup = new QComboBox(this);
  // The friend groups in list order; never the strangers or the blacklist.
  for (int i = 0; i <= ctx_.groups->LastIndex(); ++i)
    if (const TGroupRec* g = ctx_.groups->Get(i); g && g->GroupID != StrangerGroupNo && g->GroupID != BlacklistGroupNo)
      cbGroup->addItem(g->GroupName);
  row->addWidget(cbGroup, 1);
  layout->addLayout(row);
  lbHint = HintLabel(this);
  layout->addWidget(lbHint);
  btnOK = new QPushButton(QStringLiteral("确定"), this);
  auto* btnCancel = new QPushButton(QStringLiteral("取消"), this);
  layout->addLayout(ButtonRow({btnOK, btnCancel}));
  connect(btnOK, &QPushButton::clicked, this, &TfrmAddFriend::btnOKClick);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::close);
  // Registered as the add-friend target so the answer reaches AddFriendAnswered; the destructor
  // removes the registration before the dialog is freed.
  ctx_.handlers->Add(static_cast<TAddFriendTarget*>(this));
}

TfrmAddFriend::~TfrmAddFriend()
{
  ctx_.handlers->Remove(static_cast<TAddFriendTarget*>(this));
}

void TfrmAddFriend::btnOKClick()
{
  // The group is found again by name in the full list; when no group has that name, as with an
  // empty combo box, group_ keeps the value it had.
  const QString name = cbGroup->currentText();
  for (int i = 0; i <= ctx_.groups->LastIndex(); ++i)
    if (const TGroupRec* g = ctx_.groups->Get(i); g && g->GroupName == name) {
      group_ = g->GroupID;
      break;
    }
  ctx_.handlers->SendAddFriend(user_, group_);
  // The controls stay off until AddFriendAnswered, so a dialog has one request out at a time.
  btnOK->setEnabled(false);
  cbGroup->setEnabled(false);
  lbHint->setText(QStringLiteral("正在向服务器提交,请等待..."));
}

void TfrmAddFriend::AddFriendAnswered(bool added)
{
  if (added) {
    // The success notice is parented to the parent window because this dialog is deleted after it
    // closes.
    ShowFriendNotice(QStringLiteral("添加成功"), parentWidget());
    close();
    return;
  }
  // On failure the controls are enabled again so the user can pick a group and retry.
  lbHint->setText(QStringLiteral("添加失败"));
  btnOK->setEnabled(true);
  cbGroup->setEnabled(true);
}

// ---- validation request -------------------------------------------------------------------------------------

TfrmSendValidate::TfrmSendValidate(const TFriendContext& ctx, TUserNo user, const QString& nick, QWidget* parent)
    : QDialog(parent), ctx_(ctx), user_(user)
{
  MakeDialog(this, QStringLiteral("发送验证"), "frmSendValidate");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(PlainLabel(AddFriendText(nick, user), this));
  layout->addWidget(PlainLabel(QStringLiteral("您添加的好友需要验证信息,请输入验证信息"), this));
  edMessage = new QLineEdit(this);
  edMessage->setObjectName(QStringLiteral("edMessage"));
  edMessage->setMaxLength(50);
  layout->addWidget(edMessage);
  lbHint = HintLabel(this);
  layout->addWidget(lbHint);
  btnOK = new QPushButton(QStringLiteral("确定"), this);
  auto* btnCancel = new QPushButton(QStringLiteral("取消"), this);
  layout->addLayout(ButtonRow({btnOK, btnCancel}));
  connect(btnOK, &QPushButton::clicked, this, &TfrmSendValidate::btnOKClick);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::close);
  // Registered so ValidateSent is called back; the destructor unregisters it.
  ctx_.handlers->Add(static_cast<TSendValidateTarget*>(this));
}

TfrmSendValidate::~TfrmSendValidate()
{
  ctx_.handlers->Remove(static_cast<TSendValidateTarget*>(this));
}

void TfrmSendValidate::btnOKClick()
{
  // left(50) repeats the edit's length limit.
  ctx_.handlers->SendValidate(user_, edMessage->text().left(50));
  btnOK->setEnabled(false);
  edMessage->setEnabled(false);
  lbHint->setText(QStringLiteral("正在发送验证...请等待"));
}

void TfrmSendValidate::ValidateSent()
{
  // As in the add dialog, the notice goes on the parent because this dialog closes right after.
  ShowFriendNotice(QStringLiteral("发送成功"), parentWidget());
  close();
}

// ---- notices ------------------------------------------------------------------------------------------------

TfrmReceValidate::TfrmReceValidate(const TFriendContext& ctx, TUserNo user, const QString& nick, const QString& message,
                                   QWidget* parent)
    : QDialog(parent), ctx_(ctx), user_(user)
{
  MakeDialog(this, QStringLiteral("验证信息"), "frmReceValidate");
  auto* layout = new QVBoxLayout(this);
  // Here the nick comes first, as nick(number), the reverse of UserText.
  layout->addWidget(PlainLabel(nick + u'(' + user.Key() + u')' + QStringLiteral("希望加您为好友"), this));
  auto* text = new QPlainTextEdit(message, this);
  text->setReadOnly(true);
  text->setMaximumHeight(60);
  layout->addWidget(text);
  auto* btnAccept = new QPushButton(QStringLiteral("同意"), this);
  auto* btnReject = new QPushButton(QStringLiteral("拒绝"), this);
  btnAccept->setObjectName(QStringLiteral("btnAccept"));
  btnReject->setObjectName(QStringLiteral("btnReject"));
  layout->addLayout(ButtonRow({btnAccept, btnReject}));
  connect(btnAccept, &QPushButton::clicked, this, [this] { Answer(true); });
  connect(btnReject, &QPushButton::clicked, this, [this] { Answer(false); });
}

void TfrmReceValidate::Answer(bool accept)
{
  // Either button sends its answer and then closes the dialog.
  ctx_.handlers->SendAnswerValidate(user_, accept);
  close();
}

TfrmAddFriendNotify::TfrmAddFriendNotify(TUserNo user, const QString& nick, bool isFriend,
                                         std::function<void()> addBack, QWidget* parent)
    : QDialog(parent)
{
  MakeDialog(this, QStringLiteral("添加好友"), "frmAddFriendNotify");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(PlainLabel(UserText(user, nick) + QStringLiteral(" 把你加为好友"), this));
  cbAddBack = new QCheckBox(QStringLiteral("将对方加为好友"), this);
  cbAddBack->setChecked(true);
  // When the sender is already a friend the box is hidden, and a hidden box never counts as
  // checked even though it starts checked.
  cbAddBack->setVisible(!isFriend);
  layout->addWidget(cbAddBack);
  auto* btnOK = new QPushButton(QStringLiteral("确定"), this);
  auto* btnCancel = new QPushButton(QStringLiteral("取消"), this);
  layout->addLayout(ButtonRow({btnOK, btnCancel}));
  connect(btnOK, &QPushButton::clicked, this, [this, addBack = std::move(addBack)] {
    const bool add = !cbAddBack->isHidden() && cbAddBack->isChecked();
    // close() only schedules the deletion, so the lambda and its captured addBack are still alive
    // when the callback runs after it.
    close();
    if (add && addBack)
      addBack();
  });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::close);
}

// Has no parent, so it appears as a window of its own.
TfrmRejectNotify::TfrmRejectNotify(TUserNo user, const QString& nick) : QDialog(nullptr)
{
  MakeDialog(this, QStringLiteral("拒绝"), "frmRejectNotify");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(PlainLabel(UserText(user, nick) + QStringLiteral(" 拒绝把你加为好友"), this));
  auto* btnOK = new QPushButton(QStringLiteral("确定"), this);
  layout->addLayout(ButtonRow({btnOK}));
  connect(btnOK, &QPushButton::clicked, this, &QDialog::close);
}

TfrmRegisterNotify::TfrmRegisterNotify(TUserNo user, const QString& nick, const QString& password,
                                       std::function<void(TUserNo, const QString&)> fillLogin, QWidget* parent)
    : QDialog(parent)
{
  MakeDialog(this, QStringLiteral("注册通知"), "frmRegisterNotify");
  auto* layout = new QVBoxLayout(this);
  auto* caption = PlainLabel(QStringLiteral("恭喜你注册成功!"), this);
  caption->setObjectName(QStringLiteral("Caption"));
  layout->addWidget(caption);
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("号码:"), PlainLabel(user.Key(), this));
  form->addRow(QStringLiteral("昵称:"), PlainLabel(nick, this));
  form->addRow(QStringLiteral("密码:"), PlainLabel(password, this));
  layout->addLayout(form);
  auto* btnOK = new QPushButton(QStringLiteral("确定"), this);
  layout->addLayout(ButtonRow({btnOK}));
  // When given, fillLogin receives the same number and password before the dialog closes.
  connect(btnOK, &QPushButton::clicked, this, [this, user, password, fillLogin = std::move(fillLogin)] {
    if (fillLogin)
      fillLogin(user, password);
    close();
  });
}

// ---- profile ------------------------------------------------------------------------------------------------

TfrmUserInfo::TfrmUserInfo(const TFriendContext& ctx, const TUserRec& rec, QWidget* parent)
    : QDialog(parent), ctx_(ctx), user_(rec.UserID)
{
  MakeDialog(this, QStringLiteral("查看资料"), "frmUserInfo");
  auto* layout = new QHBoxLayout(this);
  auto* left = new QVBoxLayout;
  imgHead = new QLabel(this);
  imgHead->setFixedSize(80, 80);
  imgHead->setFrameShape(QFrame::Box);
  left->addWidget(imgHead);
  left->addStretch(1);
  layout->addLayout(left);
  auto* right = new QVBoxLayout;
  auto* grid = new QGridLayout;
  const QStringList captions = {QStringLiteral("用户号码"), QStringLiteral("用户昵称"), QStringLiteral("用户积分"),
                                QStringLiteral("性别"),     QStringLiteral("年龄"),     QStringLiteral("国家"),
                                QStringLiteral("省份"),     QStringLiteral("电话"),     QStringLiteral("QQ"),
                                QStringLiteral("手机"),     QStringLiteral("Email")};
  // Two caption and field pairs per grid row: entry i goes to row i/2, columns (i%2)*2 and the one
  // after, so 性别 (i = 3) lands in row 1, columns 2 and 3; fields_ keeps the caption order.
  for (int i = 0; i < captions.size(); ++i) {
    auto* edit = new QLineEdit(this);
    edit->setReadOnly(true);
    fields_.push_back(edit);
    grid->addWidget(new QLabel(captions[i], this), i / 2, (i % 2) * 2);
    grid->addWidget(edit, i / 2, (i % 2) * 2 + 1);
  }
  right->addLayout(grid);
  right->addWidget(new QLabel(QStringLiteral("个人说明"), this));
  mmNote = new QPlainTextEdit(this);
  mmNote->setReadOnly(true);
  mmNote->setMaximumHeight(70);
  right->addWidget(mmNote);
  auto* btnUpdate = new QPushButton(QStringLiteral("更新"), this);
  auto* btnClose = new QPushButton(QStringLiteral("关闭"), this);
  right->addLayout(ButtonRow({btnUpdate, btnClose}));
  layout->addLayout(right);
  // 更新 only asks the server; the new data arrives through userInfoChanged, which refreshes this
  // dialog from the registry.
  connect(btnUpdate, &QPushButton::clicked, this, [this] { ctx_.handlers->SendGetUserInfo(user_); });
  connect(btnClose, &QPushButton::clicked, this, &QDialog::close);
  if (ctx_.contacts)
    connect(ctx_.contacts, &TContactHandlers::userInfoChanged, this, [this](qint32 user) {
      // Changes for other users are ignored.
      if (user == user_.value)
        Refresh();
    });
  Fill(rec);
}

void TfrmUserInfo::Fill(const TUserRec& rec)
{
  // Without a head source the picture stays empty.
  if (ctx_.heads)
    imgHead->setPixmap(ctx_.heads->Head(rec.HeadID).scaled(80, 80));
  // The values follow the caption order; Sex 0 shows 男, 1 shows 女 and any other value an empty
  // field.
  const QStringList values = {rec.UserID.Key(),
                              CleanText(rec.NickName),
                              QString::number(rec.UserScore),
                              rec.Sex == 0   ? QStringLiteral("男")
                              : rec.Sex == 1 ? QStringLiteral("女")
                                             : QString(),
                              QString::number(rec.Age),
                              rec.Country,
                              rec.Province,
                              rec.Phone,
                              rec.QQ,
                              rec.Mobile,
                              rec.Email};
  // fields_ and values both hold eleven entries, so the index is shared.
  for (size_t i = 0; i < fields_.size(); ++i) {
    fields_[i]->setText(values[int(i)]);
    // Cursor at 0 so a long value shows from its start.
    fields_[i]->setCursorPosition(0);
  }
  // A note of only blanks shows kNoteLazy instead.
  mmNote->setPlainText(rec.Note.trimmed().isEmpty() ? kNoteLazy : rec.Note);
}

void TfrmUserInfo::Refresh()
{
  // The record is copied under csUser and the fields are filled after the lock is released; when
  // the user is no longer in the registry the shown values stay.
  TUserRec copy;
  {
    const std::lock_guard guard(csUser);
    const TUserRec* rec = ctx_.users->Find(user_);
    if (!rec)
      return;
    copy = *rec;
  }
  Fill(copy);
}

// ---- head picker --------------------------------------------------------------------------------------------

TfrmSelectHead::TfrmSelectHead(const THeadImages& heads, QWidget* parent) : QWidget(parent), heads_(heads)
{
  setObjectName(QStringLiteral("frmSelectHead"));
  setWindowTitle(QStringLiteral("选择头像"));
  setAttribute(Qt::WA_DeleteOnClose);
  // A popup window: a click outside it still arrives at this widget, which mousePressEvent uses to
  // close it.
  setWindowFlags(Qt::Popup | Qt::WindowStaysOnTopHint);
  setMouseTracking(true);
  // The grid starts 5 pixels in from the left and top; the extra height below it holds the page
  // label and the buttons at y = kRows * kCell + 12.
  setFixedSize(kCols * kCell + 11, kRows * kCell + 44);
  lbPage = new QLabel(this);
  btnPrev = new QPushButton(QStringLiteral("上页"), this);
  btnNext = new QPushButton(QStringLiteral("下页"), this);
  auto* btnClose = new QPushButton(QStringLiteral("关闭"), this);
  const int y = kRows * kCell + 12;
  lbPage->setGeometry(8, y, 60, 24);
  // The buttons are placed from the right edge, 75 pixels apart.
  btnPrev->setGeometry(width() - 230, y, 70, 26);
  btnNext->setGeometry(width() - 155, y, 70, 26);
  btnClose->setGeometry(width() - 80, y, 70, 26);
  connect(btnPrev, &QPushButton::clicked, this, [this] { SetPage(page_ - 1); });
  connect(btnNext, &QPushButton::clicked, this, [this] { SetPage(page_ + 1); });
  connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
  SetPage(0);
}

int TfrmSelectHead::Pages() const
{
  // Rounds up and never gives fewer than one page: with no heads there is one empty page, and with
  // kPerPage at 20, 41 heads give 3 pages.
  return std::max(1, (heads_.Count() + kPerPage - 1) / kPerPage);
}

void TfrmSelectHead::SetPage(int page)
{
  // Clamping lands out-of-range pages on the first or last one, so the buttons cannot move past
  // either end.
  page_ = std::clamp(page, 0, Pages() - 1);
  lbPage->setText(PageText());
  btnPrev->setEnabled(page_ > 0);
  btnNext->setEnabled(page_ + 1 < Pages());
  update();
}

QString TfrmSelectHead::PageText() const
{
  // One-based, as in 2/3.
  return QString::asprintf("%d/%d", page_ + 1, Pages());
}

void TfrmSelectHead::Popup(const QPoint& at)
{
  zavPlace::PopupAt(this, at);
  show();
}

QRect TfrmSelectHead::CellRect(int cell) const
{
  // Cells run row by row: cell kCols is the first cell of the second row.
  return QRect(5 + (cell % kCols) * kCell, 5 + (cell / kCols) * kCell, kCell, kCell);
}

int TfrmSelectHead::CellAt(const QPoint& pos) const
{
  // Returns the cell within the page, not the head number; -1 outside the grid or on a cell past
  // the last head of the final page.
  const int x = pos.x() - 5, y = pos.y() - 5;
  if (x < 0 || y < 0 || x >= kCols * kCell || y >= kRows * kCell)
    return -1;
  const int cell = (y / kCell) * kCols + x / kCell;
  return page_ * kPerPage + cell < heads_.Count() ? cell : -1;
}

void TfrmSelectHead::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  // Each head is drawn 1 pixel inside its cell, clear of the grid lines.
  for (int cell = 0; cell < kPerPage; ++cell) {
    const int head = page_ * kPerPage + cell;
    if (head < heads_.Count())
      p.drawPixmap(CellRect(cell).topLeft() + QPoint(1, 1), heads_.Head(head));
  }
  p.setPen(Qt::red);
  // kRows + 1 horizontal and kCols + 1 vertical lines frame every cell.
  for (int r = 0; r <= kRows; ++r)
    p.drawLine(5, 5 + r * kCell, 5 + kCols * kCell, 5 + r * kCell);
  for (int c = 0; c <= kCols; ++c)
    p.drawLine(5 + c * kCell, 5, 5 + c * kCell, 5 + kRows * kCell);
  if (hover_ >= 0) {
    p.setPen(QPen(QColor(0x00, 0x80, 0xFF), 2));
    p.drawRect(CellRect(hover_).adjusted(1, 1, -1, -1));
  }
}

void TfrmSelectHead::mouseMoveEvent(QMouseEvent* event)
{
  const int cell = CellAt(event->position().toPoint());
  // Repaints only when the pointer moves to another cell or off the heads.
  if (cell != hover_) {
    hover_ = cell;
    update();
  }
}

void TfrmSelectHead::mousePressEvent(QMouseEvent* event)
{
  if (!rect().contains(event->position().toPoint())) {
    close();  // a click outside the popup
    return;
  }
  const int cell = CellAt(event->position().toPoint());
  if (cell < 0) {
    // A click inside the popup but below the grid, in the button strip, leaves it open.
    if (event->position().y() < kRows * kCell + 5)
      close();  // a click on the grid but outside the heads
    return;
  }
  // The emitted value is the head number across pages, page_ * kPerPage + cell.
  emit headChosen(page_ * kPerPage + cell);
  close();
}

void TfrmSelectHead::leaveEvent(QEvent*)
{
  // The picker also closes as soon as the pointer leaves it.
  close();
}

// ---- friend picker ------------------------------------------------------------------------------------------

TfrmSelectFriend::TfrmSelectFriend(const TFriendContext& ctx, const THeadImages& heads, QObject* reportTo,
                                   QWidget* parent)
    : QWidget(parent), ctx_(ctx), heads_(heads), reportTo_(reportTo)
{
  setObjectName(QStringLiteral("frmSelectFriend"));
  setWindowTitle(QStringLiteral("选择好友"));
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint);
  resize(200, 360);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  tree_ = new QTreeWidget(this);
  tree_->setHeaderHidden(true);
  tree_->setIconSize(QSize(16, 16));
  layout->addWidget(tree_);
  connect(tree_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) {
    // Changes made while Refill builds the tree, and changes to group rows, post nothing.
    if (filling_ || !item->parent())
      return;
    // Each check or uncheck of a friend posts WmFriendPicked to reportTo_ with the friend's number
    // and whether the friend is now checked.
    WmFriendPicked::Post(reportTo_, TUserNo(item->data(0, Qt::UserRole).toInt()), item->checkState(0) == Qt::Checked);
  });
  // After a change of account the records are gone: the tree is built again from the new lists.
  if (ctx_.contacts)
    connect(ctx_.contacts, &TContactHandlers::friendsChanged, this, &TfrmSelectFriend::Refill);
  if (ctx_.handlers)
    connect(ctx_.handlers, &TFriendHandlers::friendsChanged, this, &TfrmSelectFriend::Refill);
  Refill();
}

void TfrmSelectFriend::Refill()
{
  // The checked numbers are saved before the tree is cleared and restored on the new rows, so a
  // rebuild keeps the picks without posting them again.
  QSet<qint32> checked;
  for (int g = 0; g < tree_->topLevelItemCount(); ++g)
    for (int f = 0; f < tree_->topLevelItem(g)->childCount(); ++f)
      if (const QTreeWidgetItem* item = tree_->topLevelItem(g)->child(f); item->checkState(0) == Qt::Checked)
        checked.insert(item->data(0, Qt::UserRole).toInt());
  filling_ = true;
  tree_->clear();
  // csUser is held for the whole rebuild, including the Find calls that place online friends.
  const std::lock_guard guard(csUser);
  for (int i = 0; i <= ctx_.groups->LastIndex(); ++i) {
    const TGroupRec* g = ctx_.groups->Get(i);
    // Groups with a number below -1 get no branch.
    if (!g || g->GroupID.value < -1)
      continue;
    auto* root = new QTreeWidgetItem(QStringList{g->GroupName});
    root->setData(0, Qt::UserRole, g->GroupID.value);
    // The group named 好友 is put at the top; the others keep list order.
    if (g->GroupName == QStringLiteral("好友"))
      tree_->insertTopLevelItem(0, root);
    else
      tree_->addTopLevelItem(root);
    for (int k = 0; k <= ctx_.friends->LastIndex(); ++k) {
      const TUserRec* rec = ctx_.friends->Get(k);
      if (!rec || rec->FriendGroupID != g->GroupID)
        continue;
      auto* item = new QTreeWidgetItem(QStringList{CleanText(rec->NickName) + u'(' + rec->UserID.Key() + u')'});
      item->setData(0, Qt::UserRole, rec->UserID.value);
      item->setIcon(0, heads_.Head(rec->HeadID, rec->Status >= StatusHidden).scaled(16, 16));
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setCheckState(0, checked.contains(rec->UserID.value) ? Qt::Checked : Qt::Unchecked);
      // An online friend moves up to just after the nearest online friend above.
      int at = root->childCount();
      // Offline friends are appended; an online one is inserted after the lowest online row, or
      // first when there is none: with rows [A online, B offline], a new online C scans B, then A,
      // and goes to 1, giving [A, C, B].
      if (rec->Status == StatusOnline) {
        at = 0;
        for (int c = root->childCount() - 1; c >= 0; --c) {
          const TUserRec* above = ctx_.friends->Find(TUserNo(root->child(c)->data(0, Qt::UserRole).toInt()));
          if (above && above->Status == StatusOnline) {
            at = c + 1;
            break;
          }
        }
      }
      root->insertChild(at, item);
    }
  }
  tree_->expandAll();
  // filling_ is cleared only after every item is set, so no restored check posts a pick.
  filling_ = false;
}

// ---- search window ------------------------------------------------------------------------------------------

TfrmFindUser::TfrmFindUser(const TFriendContext& ctx, const THeadImages& heads, TOpen openAdd, TOpen openValidate,
                           TOpen openProfile, QWidget* parent)
    : QDialog(parent),
      ctx_(ctx),
      heads_(heads),
      openAdd_(std::move(openAdd)),
      openValidate_(std::move(openValidate)),
      openProfile_(std::move(openProfile))
{
  MakeDialog(this, QStringLiteral("添加好友"), "frmFindUser");
  resize(480, 400);
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  layout->addWidget(tabs_, 1);

  // Basic search: the conditions, or the results once searched.
  stack_ = new QStackedWidget;
  auto* conditions = new QWidget;
  auto* cl = new QVBoxLayout(conditions);
  rbOnline = new QRadioButton(QStringLiteral("看谁在线上"), conditions);
  rbExact = new QRadioButton(QStringLiteral("精确查找"), conditions);
  rbOnline->setChecked(true);
  cl->addWidget(rbOnline);
  cl->addWidget(rbExact);
  auto* form = new QFormLayout;
  edNumber = new QLineEdit(conditions);
  edNumber->setObjectName(QStringLiteral("edNumber"));
  edNumber->setMaxLength(10);
  // Digits and dots only, at most 10 characters.
  edNumber->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9.]*")), edNumber));
  edNick = new QLineEdit(conditions);
  edNick->setObjectName(QStringLiteral("edNick"));
  edNick->setMaxLength(50);
  form->addRow(QStringLiteral("用户号:"), edNumber);
  form->addRow(QStringLiteral("昵称:"), edNick);
  cl->addLayout(form);
  cl->addStretch(1);
  stack_->addWidget(conditions);

  auto* results = new QWidget;
  auto* rl = new QVBoxLayout(results);
  lvResult = new QTreeWidget(results);
  lvResult->setRootIsDecorated(false);
  lvResult->setIconSize(QSize(20, 20));
  lvResult->setHeaderLabels(
      {QStringLiteral("用户号"), QStringLiteral("昵称"), QStringLiteral("等级"), QStringLiteral("来自何处")});
  lvResult->header()->setSectionResizeMode(QHeaderView::Stretch);
  rl->addWidget(lvResult, 1);
  auto* paging = new QHBoxLayout;
  lbPage = new QLabel(results);
  btnPrev = new QPushButton(QStringLiteral("上页"), results);
  btnNext = new QPushButton(QStringLiteral("下页"), results);
  btnInfo = new QPushButton(QStringLiteral("查看资料"), results);
  paging->addWidget(lbPage);
  paging->addStretch(1);
  paging->addWidget(btnInfo);
  paging->addWidget(btnPrev);
  paging->addWidget(btnNext);
  rl->addLayout(paging);
  stack_->addWidget(results);
  tabs_->addTab(stack_, QStringLiteral("基本查找"));

  auto* advanced = new QWidget;
  auto* al = new QVBoxLayout(advanced);
  al->addWidget(new QLabel(QStringLiteral("暂时只能使用基本查找功能"), advanced));
  al->addStretch(1);
  tabs_->addTab(advanced, QStringLiteral("高级查找"));

  lbOnline = new QLabel(this);
  layout->addWidget(lbOnline);
  lbHint = HintLabel(this);
  layout->addWidget(lbHint);
  btnBack = new QPushButton(QStringLiteral("上一步"), this);
  btnMain = new QPushButton(QStringLiteral("查找"), this);
  auto* btnClose = new QPushButton(QStringLiteral("关闭"), this);
  btnMain->setObjectName(QStringLiteral("btnMain"));
  layout->addLayout(ButtonRow({btnBack, btnMain, btnClose}));

  connect(rbOnline, &QRadioButton::toggled, this, &TfrmFindUser::UpdateConditions);
  // Typing in one condition clears the other, so an edited search carries only one.
  connect(edNumber, &QLineEdit::textEdited, this, [this] { edNick->clear(); });
  connect(edNick, &QLineEdit::textEdited, this, [this] { edNumber->clear(); });
  connect(edNumber, &QLineEdit::returnPressed, this, &TfrmFindUser::btnMainClick);
  connect(btnMain, &QPushButton::clicked, this, &TfrmFindUser::btnMainClick);
  connect(btnBack, &QPushButton::clicked, this, &TfrmFindUser::btnBackClick);
  connect(btnNext, &QPushButton::clicked, this, &TfrmFindUser::btnNextClick);
  connect(btnPrev, &QPushButton::clicked, this, &TfrmFindUser::btnPrevClick);
  connect(btnClose, &QPushButton::clicked, this, &QDialog::close);
  connect(lvResult, &QTreeWidget::itemSelectionChanged, this,
          [this] { btnInfo->setEnabled(!lvResult->selectedItems().isEmpty()); });
  connect(btnInfo, &QPushButton::clicked, this, [this] {
    if (const TSearchEntry* e = Selected(); e && openProfile_)
      openProfile_(*e);
  });
  // This window becomes the handlers' search window; answers come back through UsersFound.
  ctx_.handlers->SetFindUser(this);
  // btnBackClick sets up the conditions page, and UpdateConditions then matches the edits to the
  // chosen mode.
  btnBackClick();
  UpdateConditions();
  ShowOnlineCount();
}

TfrmFindUser::~TfrmFindUser()
{
  // Cleared only while this is still the registered window, so a newer search window stays hooked.
  if (ctx_.handlers->FindUser() == this)
    ctx_.handlers->SetFindUser(nullptr);
}

void TfrmFindUser::ShowOnlineCount()
{
  lbOnline->setText(OnlineCountText(ctx_.onlineCount ? ctx_.onlineCount() : 0));
}

void TfrmFindUser::UpdateConditions()
{
  const bool exact = rbExact->isChecked();
  edNumber->setEnabled(exact);
  edNick->setEnabled(exact);
}

void TfrmFindUser::btnMainClick()
{
  // The one main button searches on the conditions page and adds the selected user on the results
  // page.
  if (searching_)
    AddSelected();
  else
    Search();
}

void TfrmFindUser::Search()
{
  // Each search starts with no pages kept.
  pages_.Reset();
  if (rbOnline->isChecked()) {
    stack_->setCurrentIndex(1);
    pages_.Asked(TCmdFindUser::KindOnline);
    ctx_.handlers->SendFindUser(TCmdFindUser::KindOnline, 0, {});
  } else {
    const QString number = edNumber->text().trimmed();
    const QString nick = edNick->text().trimmed();
    // The exact mode needs a number or a nick; with neither the hint shows and the conditions page
    // stays.
    if (number.isEmpty() && nick.isEmpty()) {
      lbHint->setText(QStringLiteral("查询条件不能为空"));
      edNumber->setFocus();
      return;
    }
    stack_->setCurrentIndex(1);
    // A number wins over a nick when both are filled, and the condition is cut to 50 characters;
    // the first request asks for page 0.
    const qint32 kind = number.isEmpty() ? TCmdFindUser::KindByNick : TCmdFindUser::KindByNumber;
    pages_.Asked(kind);
    ctx_.handlers->SendFindUser(kind, 0, (number.isEmpty() ? nick : number).left(50));
  }
  lbHint->clear();
  searching_ = true;
  btnBack->setVisible(true);
  btnMain->setText(QStringLiteral("添加好友"));
  // The results page is drawn at once, before the answer arrives.
  ShowPage();
}

const TSearchEntry* TfrmFindUser::Selected() const
{
  const QList<QTreeWidgetItem*> items = lvResult->selectedItems();
  if (items.isEmpty())
    return nullptr;
  // The selected row is found in pages_ by the number stored in its first column.
  return pages_.Find(TUserNo(items.first()->data(0, Qt::UserRole).toInt()));
}

void TfrmFindUser::AddSelected()
{
  const TSearchEntry* e = Selected();
  // AddFriendStep gets a null entry when nothing is selected; its hint text always shows, and only
  // AddDirect and SendValidate open a dialog.
  const TAddFriendStep step = AddFriendStep(e, ctx_.own->UserID, e && ctx_.handlers->IsFriend(e->UserID));
  lbHint->setText(AddFriendStepText(step));
  if (step == TAddFriendStep::AddDirect && openAdd_)
    openAdd_(*e);
  else if (step == TAddFriendStep::SendValidate && openValidate_)
    openValidate_(*e);
}

void TfrmFindUser::btnBackClick()
{
  lbHint->clear();
  searching_ = false;
  btnMain->setText(QStringLiteral("查找"));
  stack_->setCurrentIndex(0);
  lbPage->hide();
  btnInfo->setEnabled(false);
  btnPrev->setEnabled(false);
  // Next starts enabled; ShowPage sets it from the page state once results show.
  btnNext->setEnabled(true);
  lvResult->clear();
  pages_.Reset();
  btnBack->setVisible(false);
}

void TfrmFindUser::btnNextClick()
{
  // A request goes out only when pages_.Next() returns true; either way the page is drawn again.
  if (pages_.Next())
    ctx_.handlers->SendFindUser(TCmdFindUser::KindOnline, pages_.Current(), {});
  ShowPage();
}

void TfrmFindUser::btnPrevClick()
{
  pages_.Previous();
  ShowPage();
}

void TfrmFindUser::UsersFound(const TAnsFindUser& answer)
{
  // The answer is handed to pages_ together with the own number, and the current page is drawn
  // again.
  pages_.Answer(answer, ctx_.own->UserID);
  ShowPage();
}

void TfrmFindUser::ShowPage()
{
  lvResult->clear();
  lbPage->setText(pages_.PageLabel());
  lbPage->show();
  // SearchDiamond picks one of these three marks for the level column, so its result must lie from
  // 0 to 2.
  static const QString diamonds[] = {QStringLiteral("◆"), QStringLiteral("◆◆"), QStringLiteral("◆◆◆")};
  for (const TSearchEntry& e : pages_.Shown()) {
    auto* item = new QTreeWidgetItem(QStringList{e.UserID.Key(), CleanText(e.NickName),
                                                 diamonds[SearchDiamond(e.UserMoney)], CleanText(e.Province)});
    item->setData(0, Qt::UserRole, e.UserID.value);
    item->setIcon(0, heads_.Head(e.HeadID).scaled(20, 20));
    lvResult->addTopLevelItem(item);
  }
  btnPrev->setEnabled(pages_.PreviousEnabled());
  // Until the asked page arrives the next page stays reachable.
  btnNext->setEnabled(pages_.NextEnabled() || !pages_.Fetched(pages_.Current()));
  btnInfo->setEnabled(!lvResult->selectedItems().isEmpty());
}
