/*
 * Implements the chat history window: a friend tree grouped by friend group, a paged conversation
 * view, a keyword search, a details table, and file import and export, all backed by one THistory
 * owned by the window. OpenChatHistory keeps a single instance through a QPointer, which clears
 * itself when the window deletes itself on close. Clicking a friend node opens that conversation
 * in THistory and shows its last page. The pager buttons then move through THistory, and
 * UpdatePager re-reads which moves are allowed. A search replaces the page view and disables
 * paging until a friend node is clicked again.
 */
#include "frmChatHistory.h"

#include "ChatHistory.h"
#include "ChatIMData.h"
#include "ChatSingle.h"
#include "UserFriendManage.h"
#include "UserGroup.h"
#include "uCrypt.h"
#include "zavLocks.h"
#include "zavWindowPlace.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {
// Guarded pointer that becomes null once WA_DeleteOnClose has deleted the window, so the next
// OpenChatHistory creates a fresh one.
QPointer<TfrmChatHistory> theWindow;
// Item data role that holds a friend's user number on friend nodes. Group nodes and the search
// node carry none, so toInt() gives 0 for them.
constexpr int kUserRole = Qt::UserRole + 1;
}  // namespace

TfrmChatHistory* OpenChatHistory(TUserNo user)
{
  if (!theWindow) {
    theWindow = new TfrmChatHistory(ChatEnv().mainWindow);
    zavPlace::Centre(theWindow, ChatEnv().mainWindow);
    theWindow->show();
  }
  // Runs for both new and existing windows, so opening again for another user switches the
  // selection and the shown conversation.
  theWindow->SelectUser(user);
  theWindow->raise();
  theWindow->activateWindow();
  return theWindow;
}

TfrmChatHistory::TfrmChatHistory(QWidget* parent) : QMainWindow(parent, Qt::Window)
{
  setObjectName(QStringLiteral("frmChatHistory"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("聊天记录"));
  resize(781, 587);
  const TChatEnv& env = ChatEnv();
  // Without a signed-in user, the history is built for a default user number and an empty nick.
  const TUserNo own = env.own ? env.own->UserID : TUserNo{};
  const QString ownNick = env.own ? CleanText(env.own->NickName) : QString();
  history_ = std::make_unique<THistory>(own, 20, env.programFolder, ownNick);
  // The history is bound to the shared store only when one exists.
  if (env.store)
    history_->BindStore(*env.store);

  QMenu* file = menuBar()->addMenu(QStringLiteral("文件(&F)"));
  QMenu* edit = menuBar()->addMenu(QStringLiteral("编辑(&E)"));
  auto* tools = addToolBar(QStringLiteral("tools"));
  const auto importAction = [this] {
    const QString name = QFileDialog::getOpenFileName(this, QStringLiteral("打开聊天记录文件"), QString(),
                                                      QStringLiteral("文本文件 (*.txt)"));
    if (!name.isEmpty())
      ImportFrom(name);
  };
  const auto exportAction = [this] {
    // The suggested file name is the selected friend's number; before any friend is clicked, it is
    // the number of a default TUserNo.
    QString name = QFileDialog::getSaveFileName(this, QStringLiteral("保存聊天记录文件"),
                                                QString::number(selected_.value), QStringLiteral("文本文件 (*.txt)"));
    if (name.isEmpty())
      return;
    // Adds the extension only when it is missing, for example "abc" becomes "abc.txt", while
    // "abc.TXT" is kept as it is.
    if (!name.endsWith(QStringLiteral(".txt"), Qt::CaseInsensitive))
      name += QStringLiteral(".txt");
    ExportTo(name);
  };
  file->addAction(QStringLiteral("导入(&I)"), this, importAction);
  file->addAction(QStringLiteral("导出(&O)"), this, exportAction);
  file->addAction(QStringLiteral("退出(E&xit)"), this, &QWidget::close);
  edit->addAction(QStringLiteral("删除(&D)"), this, &TfrmChatHistory::DeleteClick);
  edit->addAction(QStringLiteral("刷新(&F)"), this, &TfrmChatHistory::RefreshClick);
  tools->addAction(QStringLiteral("导入"), this, importAction);
  tools->addAction(QStringLiteral("导出"), this, exportAction);
  tools->addAction(QStringLiteral("删除"), this, &TfrmChatHistory::DeleteClick);
  tools->addAction(QStringLiteral("刷新"), this, &TfrmChatHistory::RefreshClick);
  tools->addSeparator();
  tools->addWidget(new QLabel(QStringLiteral("查找范围："), tools));
  cbScope = new QComboBox(tools);
  cbScope->setMinimumWidth(140);
  tools->addWidget(cbScope);
  tools->addWidget(new QLabel(QStringLiteral("关键字："), tools));
  edKeyword = new QLineEdit(tools);
  tools->addWidget(edKeyword);
  tools->addAction(QStringLiteral("搜索"), this, &TfrmChatHistory::SearchClick);

  auto* split = new QSplitter(this);
  // The group box title is the own number followed by the nick in parentheses.
  auto* box = new QGroupBox(QStringLiteral("%1(%2)").arg(own.value).arg(ownNick), split);
  auto* boxLayout = new QVBoxLayout(box);
  tvFriends = new QTreeWidget(box);
  tvFriends->setHeaderHidden(true);
  tvFriends->setEditTriggers(QAbstractItemView::NoEditTriggers);
  boxLayout->addWidget(tvFriends);
  tabs = new QTabWidget(split);
  auto* chatTab = new QWidget(tabs);
  auto* chatLayout = new QVBoxLayout(chatTab);
  brChat = new QTextBrowser(chatTab);
  brChat->setOpenLinks(false);
  chatLayout->addWidget(brChat, 1);
  auto* pager = new QHBoxLayout;
  lbPage = new QLabel(chatTab);
  pager->addWidget(lbPage);
  pager->addStretch(1);
  const QStringList captions = {QStringLiteral("首页"), QStringLiteral("上页"), QStringLiteral("下页"),
                                QStringLiteral("末页")};
  for (int i = 0; i < 4; ++i) {
    btnPage[i] = new QPushButton(captions.at(i), chatTab);
    // Each button passes its index to Move: 0 is first, 1 previous, 2 next and 3 last.
    connect(btnPage[i], &QPushButton::clicked, this, [this, i] { Move(i); });
    pager->addWidget(btnPage[i]);
  }
  chatLayout->addLayout(pager);
  tabs->addTab(chatTab, QStringLiteral("聊天记录"));
  grdInfo = new QTableWidget(0, 2, tabs);
  grdInfo->setHorizontalHeaderLabels({QStringLiteral("项目"), QStringLiteral("内容")});
  grdInfo->horizontalHeader()->setStretchLastSection(true);
  grdInfo->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tabs->addTab(grdInfo, QStringLiteral("好友资料"));
  // Only the tab side takes extra width when the window grows.
  split->setStretchFactor(1, 1);
  split->setSizes({200, 560});
  setCentralWidget(split);

  // Sets the pager label and buttons from THistory's state before any conversation is opened.
  UpdatePager();
  tabs->setCurrentIndex(0);
  edKeyword->clear();
  BuildTree();
  connect(edKeyword, &QLineEdit::returnPressed, this, &TfrmChatHistory::SearchClick);
  connect(tvFriends, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { NodeClicked(item); });
}

TfrmChatHistory::~TfrmChatHistory() = default;

void TfrmChatHistory::ShowHtml(QTextBrowser* browser, const QString& html)
{
  browser->setHtml(THistory::kPagePrefix + html);
}

void TfrmChatHistory::BuildTree()
{
  const TChatEnv& env = ChatEnv();
  tvFriends->clear();
  cbScope->clear();
  cbScope->addItem(QStringLiteral("全部"));
  std::vector<QTreeWidgetItem*> roots;
  if (env.friends) {
    // csUser guards the friend list for the whole walk, and the tree and scope items are built
    // while it is held.
    const std::lock_guard guard(csUser);
    std::map<qint32, QTreeWidgetItem*> byGroup;
    for (int i = 0; i < env.friends->Count(); ++i) {
      const TUserRec* rec = env.friends->Get(i);
      const qint32 group = rec->FriendGroupID.value;
      // One root per friend group id, created at the first friend of that group, so groups appear
      // in the order of their first listed friend.
      QTreeWidgetItem*& root = byGroup[group];
      if (!root) {
        // The id is narrowed to qint16 for the group lookup. Ids -2 and -3 get fixed captions even
        // if a group is found, and an unknown id falls back to the default friends caption.
        const TGroupRec* named = env.groups ? env.groups->Find(TGroupNo(static_cast<qint16>(group))) : nullptr;
        root = new QTreeWidgetItem(tvFriends, {group == -2   ? QStringLiteral("陌生人")
                                               : group == -3 ? QStringLiteral("黑名单")
                                               : named       ? CleanText(named->GroupName)
                                                             : QStringLiteral("我的好友")});
      }
      auto* node = new QTreeWidgetItem(root, {CleanText(rec->NickName)});
      node->setData(0, kUserRole, rec->UserID.value);
      // Each scope entry begins with the user number before '(', which SearchClick parses back.
      // Entry 0 stands for all friends.
      cbScope->addItem(QStringLiteral("%1(%2)").arg(rec->UserID.value).arg(CleanText(rec->NickName)));
    }
  }
  // The search node has no user number, so clicking it goes through NodeClicked's zero path and
  // only disables paging.
  searchNode_ = new QTreeWidgetItem(tvFriends, {QStringLiteral("搜索结果")});
  tvFriends->expandAll();
  cbScope->setCurrentIndex(0);
}

void TfrmChatHistory::SelectUser(TUserNo user)
{
  for (QTreeWidgetItemIterator it(tvFriends); *it; ++it) {
    // A user number of 0 never selects anything, because nodes without a number also read as 0.
    if ((*it)->data(0, kUserRole).toInt() == user.value && user.value != 0) {
      tvFriends->setCurrentItem(*it);
      NodeClicked(*it);  // as a click on the friend: the conversation shows at once
      return;
    }
  }
}

void TfrmChatHistory::NodeClicked(QTreeWidgetItem* item)
{
  // A group node, the search node or a null item all give 0. They disable the pager and leave the
  // shown page untouched.
  const int user = item ? item->data(0, kUserRole).toInt() : 0;
  if (user == 0) {
    for (QPushButton* b : btnPage)
      b->setEnabled(false);
    return;
  }
  selected_ = TUserNo(user);
  selectedName_ = item->text(0);
  history_->OpenConversation(selected_, selectedName_);
  // With no pages, the browser receives only the page prefix.
  ShowHtml(brChat, history_->PageCount() > 0 ? history_->ShowLastPage() : QString());
  FillDetails(selected_);
  UpdatePager();
}

void TfrmChatHistory::UpdatePager()
{
  lbPage->setText(history_->WindowLabel());
  // While the conversation has no pages, every button stays disabled, whatever THistory reports
  // for each move.
  const bool any = history_->PageCount() > 0;
  btnPage[0]->setEnabled(any && history_->FirstEnabled());
  btnPage[1]->setEnabled(any && history_->PrevEnabled());
  btnPage[2]->setEnabled(any && history_->NextEnabled());
  btnPage[3]->setEnabled(any && history_->LastEnabled());
}

void TfrmChatHistory::Move(int which)
{
  switch (which) {
  case 0: ShowHtml(brChat, history_->ShowFirstPage()); break;
  case 1: ShowHtml(brChat, history_->ShowPrevPage()); break;
  case 2: ShowHtml(brChat, history_->ShowNextPage()); break;
  // The default branch covers index 3, the last page.
  default: ShowHtml(brChat, history_->ShowLastPage()); break;
  }
  UpdatePager();
}

void TfrmChatHistory::Notice(const QString& text)
{
  // open() shows the box window-modally and returns at once. The box deletes itself when closed,
  // and the plain-text format keeps any markup in the message from rendering.
  auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("提示"), text, QMessageBox::NoButton, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setTextFormat(Qt::PlainText);
  box->addButton(QStringLiteral("确认"), QMessageBox::AcceptRole);
  box->open();
}

void TfrmChatHistory::SearchClick()
{
  const QString keyword = edKeyword->text();
  if (keyword.isEmpty()) {
    Notice(QStringLiteral("请输入搜索内容！"));
    return;
  }
  const QString scope = cbScope->currentText();
  // Index 0 searches all friends as user 0. Otherwise the number is read from the text before '(',
  // for example "10001(nick)" gives 10001.
  const TUserNo user(cbScope->currentIndex() <= 0 ? 0 : scope.left(scope.indexOf(QLatin1Char('('))).toInt());
  ShowHtml(brChat, history_->SearchHistory(user, keyword));
  tvFriends->setCurrentItem(searchNode_);
  // The label is cleared and paging disabled because search results are not paged.
  lbPage->clear();
  for (QPushButton* b : btnPage)
    b->setEnabled(false);
}

bool TfrmChatHistory::ExportTo(const QString& fileName)
{
  const bool ok = history_->ExportHistory(fileName);
  Notice(ok ? QStringLiteral("保存聊天记录成功！") : QStringLiteral("保存聊天记录失败！"));
  return ok;
}

bool TfrmChatHistory::ImportFrom(const QString& fileName)
{
  QString why;
  const bool ok = history_->ImportHistory(fileName, &why);
  // On failure, THistory's reason is appended to the failure message.
  Notice(ok ? QStringLiteral("导入聊天记录成功！") : QStringLiteral("导入聊天记录失败！") + why);
  return ok;
}

void TfrmChatHistory::DeleteClick()
{
  QTreeWidgetItem* item = tvFriends->currentItem();
  const int user = item ? item->data(0, kUserRole).toInt() : 0;
  // Needs a friend node and a store; group nodes and the search node are ignored.
  if (user == 0 || !ChatEnv().store)
    return;
  ChatEnv().store->DeleteConversation(TUserNo(user));
  // Re-reading the current node shows the now-deleted conversation's state and resets the pager.
  RefreshClick();
}

void TfrmChatHistory::RefreshClick()
{
  NodeClicked(tvFriends->currentItem());
}

void TfrmChatHistory::FillDetails(TUserNo user)
{
  // The record is copied under csUser and the table is filled after the lock is released, so the
  // grid is never built while the friend list is locked.
  TUserRec rec;
  {
    const std::lock_guard guard(csUser);
    const TUserRec* found = ChatEnv().friends ? ChatEnv().friends->Find(user) : nullptr;
    // A user missing from the friend list leaves the previous details in the table.
    if (!found)
      return;
    rec = *found;
  }
  const QList<QPair<QString, QString>> rows = {
      {QStringLiteral("用户号码"), QString::number(rec.UserID.value)},
      {QStringLiteral("用户昵称"), rec.NickName},
      {QStringLiteral("别名"), rec.AliasName},
      {QStringLiteral("用户等级"), QString::number(rec.UserLevel)},
      {QStringLiteral("用户积分"), QString::number(rec.UserScore)},
      {QStringLiteral("年龄"), QString::number(rec.Age)},
      {QStringLiteral("性别"), SexText(rec.Sex)},
      {QStringLiteral("国家"), rec.Country},
      {QStringLiteral("省份"), rec.Province},
      {QStringLiteral("手机"), rec.Mobile},
      {QStringLiteral("E_Mail"), rec.Email},
      {QStringLiteral("QQ"), rec.QQ},
      {QStringLiteral("个人说明"), rec.Note},
  };
  // The row count is set from the list, so the table always holds exactly these rows.
  grdInfo->setRowCount(static_cast<int>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    grdInfo->setItem(i, 0, new QTableWidgetItem(rows.at(i).first));
    grdInfo->setItem(i, 1, new QTableWidgetItem(rows.at(i).second));
  }
}
