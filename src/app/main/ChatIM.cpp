/*
 * The main window of the client: a stack of three panels (login, signing in, contact trees) of
 * which only the login panel is built at start and the others are built on first use. It owns the
 * shell, session, packet drive and contact handlers, creates them in dependency order and tears
 * them down in reverse. Session phases and registry signals drive which panel shows and what the
 * trees display; outside code supplies the openers for chat, history and the other windows through
 * the Set… callbacks, and UpdateOpeners enables the matching menu items. The tray icon reflects
 * the own status, cycles during sign-in and blinks while UnreadList holds numbers, and a window
 * docked at a screen edge hides behind a thin strip.
 */
#include "ChatIM.h"

#include "ChatIMData.h"
#include "PackDriveThread.h"
#include "PackManage.h"
#include "uContactHandlers.h"
#include "uCrypt.h"
#include "uMD5.h"
#include "uPackContacts.h"
#include "uPackMessages.h"
#include "uPackSession.h"
#include "uSession.h"
#include "zavAppLocks.h"
#include "zavContactTrees.h"
#include "zavDebug.h"
#include "zavHotKeyX11.h"
#include "zavIniFile.h"
#include "zavLocalMessages.h"
#include "zavLocks.h"
#include "zavMainImages.h"
#include "zavPaths.h"
#include "zavPlacement.h"
#include "zavSoundPlayerQt.h"
#include "zavWindowMessage.h"
#include "zavWindowMessageDefs.h"
#include "zavWindowPlace.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QAudioDevice>
#include <QCameraDevice>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMediaDevices>
#include <QMenu>
#include <QMessageBox>
#include <QMovie>
#include <QPalette>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <mutex>

namespace {

const QString kEmptyNumberOrPassword = QStringLiteral("用户号,密码不能为空");
const QString kNumberNotDigits = QStringLiteral("用户号为数字!");
const QString kNotSignedIn = QStringLiteral("没有登录，请先登录！");
const QString kPleaseSignIn = QStringLiteral("请先登录！");
const QString kSelfChat = QStringLiteral("不能和自己聊天！");
const QString kRememberedMask = QStringLiteral("******");
constexpr int kDeviceQueryDelayMs = 2000;

// Null pixmap when the file is missing, which LeftButton tests for.
QPixmap LeftPicture(const QString& dir, const char* name)
{
  return QPixmap(ResolveProgramPath(dir, QStringLiteral("Picture/pic/left/%1.bmp").arg(QLatin1String(name))));
}

// When the plain picture is missing the button shows the first two characters of the hint instead,
// e.g. "ZV好友" shows "ZV"; the hover picture is used only as the Active icon mode.
QToolButton* LeftButton(const QString& dir, const char* name, const char* hover, const QString& hint, QWidget* parent)
{
  auto* button = new QToolButton(parent);
  button->setAutoRaise(true);
  button->setToolTip(hint);
  button->setFixedSize(40, 40);
  button->setIconSize(QSize(36, 36));
  const QPixmap plain = LeftPicture(dir, name);
  if (!plain.isNull()) {
    QIcon icon(plain);
    if (hover) {
      const QPixmap over = LeftPicture(dir, hover);
      if (!over.isNull())
        icon.addPixmap(over, QIcon::Active);
    }
    button->setIcon(icon);
  } else {
    button->setText(hint.left(2));
  }
  return button;
}

// The text is HTML-escaped, so a "<" in it shows as written; the "#" link does nothing by itself.
QLabel* LinkLabel(const QString& text, QWidget* parent)
{
  auto* label = new QLabel(
      QStringLiteral("<a href=\"#\" style=\"color:#0d5db3; text-decoration:none\">%1</a>").arg(text.toHtmlEscaped()),
      parent);
  label->setTextFormat(Qt::RichText);
  label->setCursor(Qt::PointingHandCursor);
  return label;
}

}  // namespace

// ---- creation -------------------------------------------------------------------------------------------------

TfrmChatIM::TfrmChatIM(const QString& exeDir, QWidget* parent, const QString& resourceDir)
    : QMainWindow(parent), exeDir_(exeDir), resourceDir_(resourceDir.isEmpty() ? ProgramResourceDir() : resourceDir)
{
  setObjectName(QStringLiteral("frmChatIM"));
  // Made before BuildMenus and BuildTray, which take the tray icons from it.
  images_ = std::make_unique<TMainImages>(resourceDir_);
  // The window's own set-up comes first, then the program-wide objects.
  BuildPanels();
  player_ = std::make_unique<TQtSoundPlayer>();
  hotKeys_ = std::make_unique<THotKeyX11>();
  // The sound and camera devices are asked after the first sign-in (AfterSignIn).
  shell_ = std::make_unique<TAppShell>(exeDir, *player_, hotKeys_.get(), TDeviceQuery{});
  session_ = std::make_unique<TSession>();
  InstallSession(*shell_, *session_);
  // Refills the number box from the login list saved in the program folder.
  shell_->Hooks.loadLoginHistory = [this] {
    cbUserID->clear();
    for (const TUserNo number : LoadLoginList(exeDir_))
      cbUserID->addItem(number.Key());
  };
  shell_->Hooks.stopTipTimer = [this] { tmrTip->stop(); };
  // The password is written to the store only when SavePWD is on; settings are saved only for a
  // signed-in number above 0.
  shell_->Hooks.saveOwnProfile = [this] {
    if (::datChatIM && ::datChatIM->IsOpen()) {
      SaveFriendGroups(*::datChatIM, groups_);
      SaveFriends(*::datChatIM, friends_);
      SaveMyInfo(*::datChatIM, OwnUser, UserConfig && UserConfig->SavePWD);
    }
    if (UserConfig && OwnUser.UserID.value > 0)
      UserConfig->SaveSettings();
  };
  // The hooks are all set before Create, so anything Create calls already finds them.
  shell_->Create(this);
  packManage_ = std::make_unique<TPackManage>();
  // The drive works on the packet manager and the session, so both are made first.
  packDrive_ = std::make_unique<TPackDrive>(*packManage_, *RecvPackList, csRecvPack, session_.get());
  StartSession(*shell_, *session_, *packDrive_, &users_, &friends_);
  contactHandlers_ = std::make_unique<TContactHandlers>(users_, friends_, groups_, crowds_, OwnUser);
  contactHandlers_->SetSend([this](const QByteArray& packet) { Send(packet); });
  contactHandlers_->SetMainWindow(this);
  // Handlers are registered on the manager that the drive feeds.
  contactHandlers_->RegisterHandlers(*packManage_);
  ConnectContactHandlers(*session_, *contactHandlers_);
  // The registry asks for one known user's details every 15 minutes, from the first sign-in on.
  users_.OnRefreshUser = [this](TUserNo user) {
    TCmdGetUserInfo ask;
    ask.Head = HeadFieldsOf(OwnUser);
    ask.User = user;
    Send(ask.Write());
  };
  tmrRefresh = new QTimer(this);
  tmrRefresh->setInterval(TUserManage::RefreshIntervalMs);
  connect(tmrRefresh, &QTimer::timeout, this, [this] { users_.RefreshTick(); });
  tmrTip = new QTimer(this);
  // Each tick alternates the tray picture and shakes the heads of unread senders (TipTimerTimer).
  tmrTip->setInterval(300);
  connect(tmrTip, &QTimer::timeout, this, &TfrmChatIM::TipTimerTimer);
  tmrCrowd = new QTimer(this);
  tmrCrowd->setInterval(200);
  // While BlinkTick still reports blinking the timer goes on; once it stops blinking, the timer
  // stops only when no crowd has unread messages left.
  connect(tmrCrowd, &QTimer::timeout, this, [this] {
    if (!tvCrowd->BlinkTick()) {
      bool unread = false;
      for (int i = 0; i < crowds_.Count(); ++i)
        unread = unread || crowds_.Get(i)->UnreadCount > 0;
      if (!unread)
        tmrCrowd->stop();
    }
  });
  tmrTrayCycle = new QTimer(this);
  tmrTrayCycle->setInterval(800);
  connect(tmrTrayCycle, &QTimer::timeout, this, [this] {
    // Steps through tray pictures 0, 1, 2, 3 and round again, every 800 ms while signing in.
    trayCycle_ = (trayCycle_ + 1) % 4;
    SetTrayImage(trayCycle_);
  });
  tmrDock = new QTimer(this);
  // Single shot: the window slides out 400 ms after the mouse has left, unless it comes back first
  // (enterEvent stops the timer).
  tmrDock->setSingleShot(true);
  tmrDock->setInterval(400);
  connect(tmrDock, &QTimer::timeout, this, &TfrmChatIM::SlideOut);

  BuildMenus();
  BuildTray();
  ConnectSession();
  ConnectContacts();
  // The message hot key acts like a double-click on the tray; the screen hot key does nothing
  // until a callback is set.
  connect(hotKeys_.get(), &THotKeyX11::HotKeyPressed, this, [this](int id) {
    if (id == TUserConfig::kMsgHotKeyId)
      TrayDoubleClick();
    else if (id == TUserConfig::kScrHotKeyId && screenHotKey_)
      screenHotKey_();
  });
  localServer_ = new TLocalMessageServer(this);
  connect(localServer_, &TLocalMessageServer::messageArrived, this, &TfrmChatIM::HandleExternalMessage);
  // Other programs reach the window through this name; their messages arrive in
  // HandleExternalMessage.
  localServer_->Listen(kWindowClass);
  setWindowTitle(ChatCFG ? ChatCFG->SiteName : QStringLiteral("ZAVIO"));
  PlaceOnScreen();
  // Run after BuildMenus, so the menu actions exist when their enabled state is set.
  UpdateOpeners();
}

TfrmChatIM::~TfrmChatIM()
{
  // The tray icon is hidden first, so it does not remain after the window has gone.
  if (trayIcon)
    trayIcon->hide();
  // The threads that use the drive and the session are joined by Destroy before these go.
  shell_->Destroy();
  // The drive refers to the packet manager and the session, so it goes before them; the shell goes
  // before the player and the hot keys it was given.
  packDrive_.reset();
  packManage_.reset();
  contactHandlers_.reset();
  session_.reset();
  shell_.reset();
  hotKeys_.reset();
  player_.reset();
}

void TfrmChatIM::BuildPanels()
{
  // The maximise button is removed and the window stays above others.
  setWindowFlag(Qt::WindowMaximizeButtonHint, false);
  setWindowFlag(Qt::Tool, true);  // no task-bar button
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  setMinimumSize(250, 480);
  resize(264, 600);
  panels_ = new QStackedWidget(this);
  loginPanel_ = BuildLoginPanel();
  panels_->addWidget(loginPanel_);
  setCentralWidget(panels_);
}

// Built once; later calls return at once.
void TfrmChatIM::EnsureLoginingPanel()
{
  if (loginingPanel_)
    return;
  loginingPanel_ = BuildLoginingPanel();
  panels_->addWidget(loginingPanel_);
}

// Builds the signed-in panel, its menus and tree connections once, then fills the trees from
// whatever the registries already hold, e.g. groups read from the store before the panel existed.
void TfrmChatIM::EnsureChatPanel()
{
  if (chatPanel_)
    return;
  chatPanel_ = BuildChatPanel();
  panels_->addWidget(chatPanel_);
  BuildTreeMenus();
  ConnectTrees();
  UpdateOpeners();
  // The registries may already hold what the trees show.
  tvFriend->SetDispNickName(ChatCFG ? ChatCFG->DispNickName : true);
  tvFriend_Recently->SetDispNickName(ChatCFG ? ChatCFG->DispNickName : true);
  if (groups_.LastIndex() >= 0)
    ShowGroups();
  if (friends_.LastIndex() >= 0)
    RefreshAfterFriends();
  if (crowds_.Count() > 0)
    tvCrowd->ShowAll();
}

// Each accessor builds the signed-in panel first, so the returned pointer is never null.
TFriendTree* TfrmChatIM::FriendTree()
{
  EnsureChatPanel();
  return tvFriend;
}
TCrowdTree* TfrmChatIM::CrowdTree()
{
  EnsureChatPanel();
  return tvCrowd;
}
TRoomTree* TfrmChatIM::RoomTree()
{
  EnsureChatPanel();
  return tvRoom;
}
TRecentTree* TfrmChatIM::RecentTree()
{
  EnsureChatPanel();
  return tvFriend_Recently;
}
QMenu* TfrmChatIM::FriendMenu()
{
  EnsureChatPanel();
  return pupmFriend;
}
QMenu* TfrmChatIM::GroupMenu()
{
  EnsureChatPanel();
  return pupmGroup;
}
QMenu* TfrmChatIM::SpaceMenu()
{
  EnsureChatPanel();
  return pupmSpace;
}
QMenu* TfrmChatIM::CrowdMenu()
{
  EnsureChatPanel();
  return pupmCrowd;
}
QMenu* TfrmChatIM::MoveMenu()
{
  EnsureChatPanel();
  return moveMenu_;
}

QWidget* TfrmChatIM::BuildLoginPanel()
{
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("PanelLogin"));
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 8);
  layout->setSpacing(6);
  imgWelcome = new QLabel(panel);
  imgWelcome->setAlignment(Qt::AlignCenter);
  imgWelcome->setFixedHeight(110);
  imgWelcome->setScaledContents(true);
  imgWelcome->setStyleSheet(QStringLiteral("background:#5aa8ee;"));
  layout->addWidget(imgWelcome);

  auto* form = new QWidget(panel);
  auto* grid = new QGridLayout(form);
  grid->setContentsMargins(14, 6, 14, 0);
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(8);
  grid->addWidget(new QLabel(QStringLiteral("用户号码："), form), 0, 0);
  cbUserID = new QComboBox(form);
  cbUserID->setObjectName(QStringLiteral("cbUserID"));
  cbUserID->setEditable(true);
  // Typed numbers are not added to the list; it holds only the login history.
  cbUserID->setInsertPolicy(QComboBox::NoInsert);
  // At most ten digits; a ten-digit number above the qint32 range, such as 9999999999, still fails
  // toInt in btnLoginClick.
  cbUserID->lineEdit()->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,10}")), cbUserID));
  cbUserID->lineEdit()->setPlaceholderText(QStringLiteral("请输入号码"));
  grid->addWidget(cbUserID, 0, 1);
  btnRegister = new QPushButton(QStringLiteral("申请号码>>"), form);
  btnRegister->setFlat(true);
  btnRegister->setStyleSheet(
      QStringLiteral("QPushButton{border:none;background:transparent;color:#0d5db3;"
                     "padding:0 2px;} QPushButton:disabled{color:#8a98a6;}"));
  btnRegister->setCursor(Qt::PointingHandCursor);
  grid->addWidget(new QLabel(QStringLiteral("密      码："), form), 1, 0);
  edPassword = new QLineEdit(form);
  edPassword->setObjectName(QStringLiteral("edPassword"));
  edPassword->setEchoMode(QLineEdit::Password);
  // Same limit as the left(32) applied when the password is taken.
  edPassword->setMaxLength(32);
  grid->addWidget(edPassword, 1, 1);
  auto* links = new QHBoxLayout;
  links->setContentsMargins(0, 0, 0, 0);
  links->addStretch(1);
  links->addWidget(btnRegister);
  QLabel* forgot = LinkLabel(QStringLiteral("找回密码>>"), form);  // no action
  links->addWidget(forgot);
  grid->addLayout(links, 2, 0, 1, 2);
  grid->setColumnStretch(1, 1);
  layout->addWidget(form);

  auto* flags = new QGridLayout;
  flags->setContentsMargins(20, 0, 14, 0);
  cbSavePWD = new QCheckBox(QStringLiteral("记住密码"), panel);
  cbHideLogin = new QCheckBox(QStringLiteral("隐身登录"), panel);
  cbAutoLogin = new QCheckBox(QStringLiteral("自动登录"), panel);
  flags->addWidget(cbSavePWD, 0, 0);
  flags->addWidget(cbHideLogin, 0, 1);
  flags->addWidget(cbAutoLogin, 1, 0);
  layout->addLayout(flags);

  btnLogin = new QPushButton(QStringLiteral("登      录"), panel);
  btnLogin->setObjectName(QStringLiteral("btnLogin"));
  btnLogin->setMinimumWidth(120);
  btnLogin->setDefault(true);
  layout->addSpacing(4);
  layout->addWidget(btnLogin, 0, Qt::AlignHCenter);
  layout->addStretch(1);

  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(14, 0, 14, 0);
  auto* settings = new QPushButton(QStringLiteral("设  置 >>"), panel);
  settings->setFlat(true);
  settings->setStyleSheet(btnRegister->styleSheet());
  settings->setCursor(Qt::PointingHandCursor);
  btnGuestRoom = new QPushButton(QStringLiteral("游客登录房间"), panel);
  btnGuestRoom->setFlat(true);
  btnGuestRoom->setStyleSheet(btnRegister->styleSheet());
  btnGuestRoom->setCursor(Qt::PointingHandCursor);
  bottom->addWidget(settings);
  bottom->addStretch(1);
  bottom->addWidget(btnGuestRoom);
  layout->addLayout(bottom);

  // The server-test panel is a line until "设  置 >>" opens it; its boxes are made then.
  PanelServerTest = new QWidget(panel);
  PanelServerTest->setObjectName(QStringLiteral("PanelServerTest"));
  PanelServerTest->setStyleSheet(QStringLiteral("#PanelServerTest{border-top:1px solid #8fb4d9;}"));
  // Height 1 leaves only the top border visible as a line.
  PanelServerTest->setFixedHeight(1);
  layout->addWidget(PanelServerTest);
  auto* footer = new QLabel(QStringLiteral("© ZAVIO"), panel);
  footer->setAlignment(Qt::AlignCenter);
  footer->setStyleSheet(QStringLiteral("color:#8a98a6;"));
  layout->addWidget(footer);

  connect(btnLogin, &QPushButton::clicked, this, &TfrmChatIM::btnLoginClick);
  // Enter in the password field signs in, like the button.
  connect(edPassword, &QLineEdit::returnPressed, this, &TfrmChatIM::btnLoginClick);
  connect(edPassword, &QLineEdit::textEdited, this, &TfrmChatIM::PasswordEdited);
  // Enter in the number box moves on to the password.
  connect(cbUserID->lineEdit(), &QLineEdit::returnPressed, this, [this] { edPassword->setFocus(); });
  // Each change of the number reloads that number's settings and remembered password.
  connect(cbUserID, &QComboBox::currentTextChanged, this, &TfrmChatIM::NumberChosen);
  // Auto sign-in requires a saved password (AutoLoginToggled).
  connect(cbAutoLogin, &QCheckBox::toggled, this, &TfrmChatIM::AutoLoginToggled);
  connect(settings, &QPushButton::clicked, this, &TfrmChatIM::ToggleServerTest);
  connect(btnRegister, &QPushButton::clicked, this, [this] {
    if (openRegister_)
      openRegister_();
  });
  // The guest lobby needs no sign-in.
  connect(btnGuestRoom, &QPushButton::clicked, this, [this] { LaunchRoomLobby(true); });
  return panel;
}

QWidget* TfrmChatIM::BuildLoginingPanel()
{
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("PanelLogining"));
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 12);
  imgLogining = new QLabel(panel);
  imgLogining->setAlignment(Qt::AlignCenter);
  imgLogining->setFixedHeight(110);
  imgLogining->setScaledContents(true);
  imgLogining->setStyleSheet(QStringLiteral("background:#5aa8ee;"));
  layout->addWidget(imgLogining);
  layout->addStretch(1);
  aniLogining = new QLabel(panel);
  aniLogining->setAlignment(Qt::AlignCenter);
  aniLogining->setFixedSize(72, 72);
  aniLogining->setStyleSheet(QStringLiteral("background:#ffffff; border:1px solid #c5d9ee; border-radius:10px;"));
  // Started and stopped by SetPanel, so it runs only while this panel shows.
  movieLogining = new QMovie(ResolveProgramPath(resourceDir_, QStringLiteral("Picture/login.gif")), {}, this);
  aniLogining->setMovie(movieLogining);
  if (!images_->Welcome().isNull())
    imgLogining->setPixmap(images_->Welcome());
  layout->addWidget(aniLogining, 0, Qt::AlignHCenter);
  auto* text = new QLabel(QStringLiteral("正在登录..."), panel);
  text->setAlignment(Qt::AlignCenter);
  text->setStyleSheet(QStringLiteral("color:#0d5db3;"));
  layout->addWidget(text);
  layout->addStretch(1);
  btnCancel = new QPushButton(QStringLiteral("取消登录"), panel);
  btnCancel->setMinimumWidth(120);
  layout->addWidget(btnCancel, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  connect(btnCancel, &QPushButton::clicked, this, &TfrmChatIM::btnCancelClick);
  return panel;
}

QWidget* TfrmChatIM::BuildChatPanel()
{
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("PanelChat"));
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(4);

  // own status: head, number with status, nickname, menu button
  auto* top = new QHBoxLayout;
  top->setSpacing(6);
  imgHead = new QToolButton(panel);
  imgHead->setObjectName(QStringLiteral("imgHead"));
  imgHead->setAutoRaise(true);
  imgHead->setFixedSize(46, 46);
  imgHead->setIconSize(QSize(40, 40));
  imgHead->setCursor(Qt::PointingHandCursor);
  imgHead->setToolTip(QStringLiteral("更改状态"));
  top->addWidget(imgHead);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  auto* line = new QHBoxLayout;
  line->setSpacing(2);
  lbUserID = new QLabel(panel);
  lbUserID->setStyleSheet(QStringLiteral("font-weight:bold; color:#0d5db3;"));
  lbStatus = new QLabel(panel);
  lbStatus->setStyleSheet(QStringLiteral("color:#3d6f9e;"));
  line->addWidget(lbUserID);
  line->addWidget(lbStatus);
  line->addStretch(1);
  names->addLayout(line);
  lbNickName = new QLabel(panel);
  lbNickName->setTextFormat(Qt::PlainText);
  names->addWidget(lbNickName);
  top->addLayout(names, 1);
  btnMenu = new QToolButton(panel);
  btnMenu->setObjectName(QStringLiteral("btnMenu"));
  btnMenu->setText(QStringLiteral("菜单"));
  btnMenu->setToolButtonStyle(Qt::ToolButtonTextOnly);
  btnMenu->setStyleSheet(
      QStringLiteral("QToolButton{border:1px solid #8fb4d9;border-radius:3px;padding:2px 6px;"
                     "background:#f5f9fd;} QToolButton:hover{background:#d7e7f7;}"));
  top->addWidget(btnMenu, 0, Qt::AlignTop);
  layout->addLayout(top);

  auto* body = new QHBoxLayout;
  body->setSpacing(2);
  auto* bar = new QVBoxLayout;
  bar->setSpacing(4);
  btnFriend = LeftButton(resourceDir_, "zv", nullptr, QStringLiteral("ZV好友"), panel);
  btnRoom = LeftButton(resourceDir_, "chat", "chat_m", QStringLiteral("ZV聊天室"), panel);
  btnSearch = LeftButton(resourceDir_, "lookup", "lookup_m", QStringLiteral("查找好友"), panel);
  btnGame = LeftButton(resourceDir_, "game", "game_m", QStringLiteral("游戏大厅"), panel);
  for (QToolButton* b : {btnFriend, btnRoom, btnSearch, btnGame})
    bar->addWidget(b);
  bar->addStretch(1);
  body->addLayout(bar);

  Notebook = new QTabWidget(panel);
  Notebook->setObjectName(QStringLiteral("Notebook"));
  Notebook->setDocumentMode(false);
  Notebook->setUsesScrollButtons(false);
  Notebook->tabBar()->setExpanding(true);
  Notebook->setStyleSheet(QStringLiteral("QTabBar::tab{padding:3px 4px; min-width:0px;}"));
  // The trees share the window's registries and pictures; they hold references, not copies.
  tvFriend = new TFriendTree(friends_, groups_, *images_, Notebook);
  tvCrowd = new TCrowdTree(crowds_, *images_, Notebook);
  tvRoom = new TRoomTree(*images_, Notebook);
  tvFriend_Recently = new TRecentTree(*images_, Notebook);
  Notebook->addTab(tvFriend, QStringLiteral("好友列表"));
  Notebook->addTab(tvCrowd, QStringLiteral("群落"));
  Notebook->addTab(tvRoom, QStringLiteral("聊天室"));
  Notebook->addTab(tvFriend_Recently, QStringLiteral("最近联系人"));
  body->addWidget(Notebook, 1);
  layout->addLayout(body, 1);

  auto* advert = new QLabel(panel);
  advert->setAlignment(Qt::AlignCenter);
  advert->setCursor(Qt::PointingHandCursor);
  const QPixmap ad(ResolveProgramPath(resourceDir_, QStringLiteral("Picture/pic/imgGuangao.gif")));
  if (!ad.isNull())
    advert->setPixmap(ad);
  // The advert is recognised in eventFilter by its object name; a click opens the configured link.
  advert->installEventFilter(this);
  advert->setObjectName(QStringLiteral("imgGuangao"));
  layout->addWidget(advert);

  connect(btnRoom, &QToolButton::clicked, this, [this] { LaunchRoomLobby(false); });
  connect(btnSearch, &QToolButton::clicked, this, [this] {
    if (openFindUser_)
      openFindUser_();
  });
  connect(btnGame, &QToolButton::clicked, this, &TfrmChatIM::LaunchGame);
  connect(btnMenu, &QToolButton::clicked, this, [this] {
    // Right edges aligned: the menu starts at the button's width minus its own width, just below
    // the button.
    pupmMenu->popup(btnMenu->mapToGlobal(QPoint(btnMenu->width() - pupmMenu->sizeHint().width(), btnMenu->height())));
  });
  connect(imgHead, &QToolButton::clicked, this,
          [this] { pupmStatus->popup(imgHead->mapToGlobal(QPoint(imgHead->width(), imgHead->height()))); });
  connect(Notebook, &QTabWidget::currentChanged, this, [this](int) {
    // The folder sound plays on each tab change only when sound is on and a sound thread exists.
    if (UserConfig && UserConfig->SoundOn && SoundThread)
      SoundThread->Play(ResolveProgramPath(resourceDir_, QStringLiteral("Music/folder.wav")));
  });
  return panel;
}

void TfrmChatIM::BuildMenus()
{
  // status menu
  pupmStatus = new QMenu(this);
  pupmStatus->setObjectName(QStringLiteral("pupmStatus"));
  // Status numbers used throughout: 0 online, 1 away, 2 hidden, 3 offline; the tray pictures of
  // the same numbers serve as icons.
  QAction* online = pupmStatus->addAction(QStringLiteral("上线"));
  awayMenu_ = pupmStatus->addMenu(QStringLiteral("离开"));
  awayMenu_->setIcon(images_->Tray(1));
  awayGroup_ = new QActionGroup(this);
  // Exclusive, so only one away reply is checked at a time.
  awayGroup_->setExclusive(true);
  QAction* hidden = pupmStatus->addAction(QStringLiteral("隐身"));
  QAction* offline = pupmStatus->addAction(QStringLiteral("离线"));
  online->setIcon(images_->Tray(0));
  hidden->setIcon(images_->Tray(2));
  offline->setIcon(images_->Tray(3));
  pupmStatus->addSeparator();
  actStatusSettings = pupmStatus->addAction(QStringLiteral("个人设置"));
  connect(online, &QAction::triggered, this, [this] { ChooseStatus(0); });
  connect(hidden, &QAction::triggered, this, [this] { ChooseStatus(2); });
  connect(offline, &QAction::triggered, this, [this] { ChooseStatus(3); });
  RebuildAwayMenu();

  // main menu
  pupmMenu = new QMenu(this);
  pupmMenu->setObjectName(QStringLiteral("pupmMenu"));
  actFindUser = pupmMenu->addAction(QStringLiteral("查找用户"));
  QAction* community = pupmMenu->addAction(QStringLiteral("交友社区"));
  actMenuSettings = pupmMenu->addAction(QStringLiteral("个人设置"));
  QAction* video = pupmMenu->addAction(QStringLiteral("视频设置"));
  actMenuHistory = pupmMenu->addAction(QStringLiteral("聊天记录"));
  actRegister = pupmMenu->addAction(QStringLiteral("申请号码"));
  pupmMenu->addSeparator();
  QAction* change = pupmMenu->addAction(QStringLiteral("更换用户"));
  pupmMenu->addAction(QStringLiteral("关于"));  // no action
  pupmMenu->addSeparator();
  QAction* quit = pupmMenu->addAction(QStringLiteral("退出"));
  // Signed out gives a notice; signed in without a settings opener does nothing.
  const auto settings = [this] {
    if (OwnUser.LoginState != kLoginStateSignedOut && openSettings_)
      openSettings_();
    else if (OwnUser.LoginState == kLoginStateSignedOut)
      Notice(kPleaseSignIn);
  };
  connect(actStatusSettings, &QAction::triggered, this, settings);
  connect(actMenuSettings, &QAction::triggered, this, settings);
  connect(actFindUser, &QAction::triggered, this, [this] {
    if (openFindUser_)
      openFindUser_();
  });
  connect(community, &QAction::triggered, this, [this] { OpenUrl(ChatCFG ? ChatCFG->UrlAdLink : QString()); });
  connect(video, &QAction::triggered, this, [this] {
    const QString wizard = ResolveProgramPath(resourceDir_, QStringLiteral("RARedodo.exe"));
    // A missing, non-executable or unstartable wizard gives the same notice.
    if (!QFileInfo(wizard).isExecutable() || !QProcess::startDetached(wizard, {}))
      Notice(QStringLiteral("视频设置向导未安装"));
  });
  connect(actMenuHistory, &QAction::triggered, this, [this] {
    // An empty user number asks for the history without a particular friend.
    if (openHistory_)
      openHistory_(TUserNo{});
  });
  connect(actRegister, &QAction::triggered, this, [this] {
    if (openRegister_)
      openRegister_();
  });
  connect(change, &QAction::triggered, this, &TfrmChatIM::ChangeUser);
  connect(quit, &QAction::triggered, this, &QWidget::close);
}

void TfrmChatIM::BuildTreeMenus()
{
  // friend tree: empty space
  pupmSpace = new QMenu(this);
  pupmSpace->setObjectName(QStringLiteral("pupmSpace"));
  QAction* addGroup = pupmSpace->addAction(QStringLiteral("添加分组"));
  actDispNickName = pupmSpace->addAction(QStringLiteral("显示昵称"));
  actDispNickName->setCheckable(true);
  actDispNickName->setChecked(ChatCFG ? ChatCFG->DispNickName : true);
  connect(addGroup, &QAction::triggered, this, &TfrmChatIM::AddGroup);

  // friend
  pupmFriend = new QMenu(this);
  pupmFriend->setObjectName(QStringLiteral("pupmFriend"));
  actSendMessage = pupmFriend->addAction(QStringLiteral("发送消息"));
  actMultiChat = pupmFriend->addAction(QStringLiteral("加入多人聊天"));
  actHistory = pupmFriend->addAction(QStringLiteral("聊天记录"));
  actUserInfo = pupmFriend->addAction(QStringLiteral("查看好友资料"));
  pupmFriend->addSeparator();
  actAlias = pupmFriend->addAction(QStringLiteral("修改别名"));  // no action
  actDeleteFriend = pupmFriend->addAction(QStringLiteral("删除好友"));
  moveMenu_ = pupmFriend->addMenu(QStringLiteral("把好友移动到..."));
  actMoveFriend = moveMenu_->menuAction();
  actInviteRoom = pupmFriend->addAction(QStringLiteral("邀请进入房间"));
  // Reads menuNode_ when the item is chosen, i.e. the node set by PrepareFriendMenu for the last
  // popup.
  const auto menuUser = [this]() -> TUserRec* { return NodeUser(menuNode_); };
  connect(actSendMessage, &QAction::triggered, this, [this, menuUser] {
    if (TUserRec* rec = menuUser())
      OpenConversation(rec->UserID);
  });
  connect(actMultiChat, &QAction::triggered, this, [this, menuUser] {
    if (TUserRec* rec = menuUser(); rec && openMultiChat_)
      openMultiChat_(rec->UserID);
  });
  connect(actHistory, &QAction::triggered, this, [this, menuUser] {
    if (TUserRec* rec = menuUser(); rec && openHistory_)
      openHistory_(rec->UserID);
  });
  connect(actUserInfo, &QAction::triggered, this, [this, menuUser] {
    if (TUserRec* rec = menuUser(); rec && openUserInfo_)
      openUserInfo_(rec->UserID);
  });
  connect(actDeleteFriend, &QAction::triggered, this, [this, menuUser] {
    if (TUserRec* rec = menuUser())
      DeleteFriend(rec->UserID);
  });
  connect(actInviteRoom, &QAction::triggered, this, [this, menuUser] {
    if (TUserRec* rec = menuUser(); rec && inviteToRoom_)
      inviteToRoom_(rec->UserID);
  });

  // group
  pupmGroup = new QMenu(this);
  pupmGroup->setObjectName(QStringLiteral("pupmGroup"));
  QAction* addGroup2 = pupmGroup->addAction(QStringLiteral("添加分组"));
  pupmGroup->addAction(QStringLiteral("用户查找"));  // no action
  QAction* rename = pupmGroup->addAction(QStringLiteral("重命名"));
  QAction* removeGroup = pupmGroup->addAction(QStringLiteral("删除分组"));
  connect(addGroup2, &QAction::triggered, this, &TfrmChatIM::AddGroup);
  // Uses the node stored when the group menu opened.
  connect(rename, &QAction::triggered, this, [this] { tvFriend->StartGroupEdit(menuNode_); });
  connect(removeGroup, &QAction::triggered, this, [this] {
    // Only a group node can be deleted from here.
    if (NodeKind(menuNode_) == TNodeKind::Group)
      DeleteGroup(NodeGroup(menuNode_));
  });

  // crowd
  pupmCrowd = new QMenu(this);
  pupmCrowd->setObjectName(QStringLiteral("pupmCrowd"));
  actCrowdChat = pupmCrowd->addAction(QStringLiteral("发送群落消息"));
  actCrowdSettings = pupmCrowd->addAction(QStringLiteral("群设置"));
  actExitCrowd = pupmCrowd->addAction(QStringLiteral("退出群"));
  pupmCrowd->addSeparator();
  actCreateCrowd = pupmCrowd->addAction(QStringLiteral("创建群"));
  actJoinCrowd = pupmCrowd->addAction(QStringLiteral("加入群"));
  actJoinCrowd->setVisible(false);  // no action
  connect(actCrowdChat, &QAction::triggered, this, [this] {
    if (TCrowd* crowd = NodeCrowd(menuNode_); crowd && openCrowd_)
      openCrowd_(crowd->CrowdID);
  });
  connect(actCrowdSettings, &QAction::triggered, this, [this] {
    if (TCrowd* crowd = NodeCrowd(menuNode_); crowd && openCrowdSettings_)
      openCrowdSettings_(crowd->CrowdID);
  });
  connect(actExitCrowd, &QAction::triggered, this, [this] {
    TCrowd* crowd = NodeCrowd(menuNode_);
    if (!crowd)
      return;
    // The owner is refused before any question is asked.
    if (crowd->Owner == OwnUser.UserID) {
      Notice(QStringLiteral("你是群主,不能退出!"));
      return;
    }
    if (QMessageBox::question(this, QStringLiteral("提示"), QStringLiteral("真的要退出该群吗?")) != QMessageBox::Yes)
      return;
    // Only the request is sent; the crowd stays in the registry until the server's answer arrives.
    TCmdCrowdMember exit;
    exit.Code = TCmdCode::CmdExitCrowd;
    exit.Head = HeadFieldsOf(OwnUser);
    exit.CrowdID = crowd->CrowdID;
    exit.Member = OwnUser.UserID;
    Send(exit.Write());
  });
  connect(actCreateCrowd, &QAction::triggered, this, [this] {
    if (createCrowd_)
      createCrowd_();
  });
}

void TfrmChatIM::BuildTray()
{
  trayIcon = new QSystemTrayIcon(this);
  SetTrayImage(0);
  trayIcon->setToolTip(ChatCFG ? ChatCFG->SiteName : QString());
  // Right-clicking the tray gives the main menu.
  trayIcon->setContextMenu(pupmMenu);
  connect(trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) {
      TrayDoubleClick();
    } else if (reason == QSystemTrayIcon::Trigger && session_->Phase() == TSession::TPhase::SignedIn) {
      pupmStatus->popup(QCursor::pos());
    }
  });
  // Without a tray host the window simply stays shown.
  if (QSystemTrayIcon::isSystemTrayAvailable())
    trayIcon->show();
}

// Example: an available area of 0..1919 × 0..1079 gives a frame at (1620, 20); PlaceInside then
// pulls it back inside the area if it would overlap an edge.
void TfrmChatIM::PlaceOnScreen()
{
  // 20 pixels from the top, 300 pixels left of the screen's right edge, inside the available area.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    zavPlace::ApplyOuter(this,
                         zavPlacement::PlaceInside(
                             QRect(QPoint(area.right() + 1 - 300, area.top() + 20), zavPlace::OuterSize(this)), area));
  }
}

// ---- openers --------------------------------------------------------------------------------------------------

void TfrmChatIM::SetOpenChat(std::function<void(TUserNo)> open)
{
  // Each setter stores its callback and refreshes the enabled state of the items that use it.
  openChat_ = std::move(open);
  UpdateOpeners();
}
void TfrmChatIM::SetOpenTempChat(std::function<void(TUserNo)> open)
{
  openTempChat_ = std::move(open);
  UpdateOpeners();
}
void TfrmChatIM::SetStartVideo(std::function<void(TUserNo)> start)
{
  startVideo_ = std::move(start);
  UpdateOpeners();
}
void TfrmChatIM::SetOpenMultiChat(std::function<void(TUserNo)> open)
{
  openMultiChat_ = std::move(open);
  UpdateOpeners();
}
void TfrmChatIM::SetInviteToRoom(std::function<void(TUserNo)> open)
{
  inviteToRoom_ = std::move(open);
  UpdateOpeners();
}
void TfrmChatIM::SetOpenHistory(std::function<void(TUserNo)> open)
{
  openHistory_ = std::move(open);
  UpdateOpeners();
}
void TfrmChatIM::SetOpenUserInfo(std::function<void(TUserNo)> open)
{
  openUserInfo_ = std::move(open);
  UpdateOpeners();
}
void TfrmChatIM::SetOpenValidate(std::function<void(TUserNo, const QString&)> open)
{
  openValidate_ = std::move(open);
  UpdateOpeners();
}
void TfrmChatIM::SetOpenFindUser(std::function<void()> open)
{
  openFindUser_ = std::move(open);
  UpdateOpeners();
}
void TfrmChatIM::SetOpenSettings(std::function<void()> open)
{
  openSettings_ = std::move(open);
  UpdateOpeners();
}
void TfrmChatIM::SetOpenRegister(std::function<void()> open)
{
  openRegister_ = std::move(open);
  UpdateOpeners();
}
void TfrmChatIM::SetOpenCrowd(std::function<void(TCrowdNo)> open)
{
  openCrowd_ = std::move(open);
  UpdateOpeners();
}
void TfrmChatIM::SetOpenCrowdSettings(std::function<void(TCrowdNo)> open)
{
  openCrowdSettings_ = std::move(open);
  UpdateOpeners();
}
void TfrmChatIM::SetCreateCrowd(std::function<void()> open)
{
  createCrowd_ = std::move(open);
  UpdateOpeners();
}
// No menu item depends on this callback, so no UpdateOpeners.
void TfrmChatIM::SetUserInfoArrived(std::function<void(TUserNo, qintptr)> refresh)
{
  userInfoArrived_ = std::move(refresh);
}

// Items are enabled exactly when their callback is set.
void TfrmChatIM::UpdateOpeners()
{
  // Null until BuildMenus has run.
  if (!actMenuHistory)
    return;
  actMenuHistory->setEnabled(bool(openHistory_));
  actFindUser->setEnabled(bool(openFindUser_));
  actMenuSettings->setEnabled(bool(openSettings_));
  actStatusSettings->setEnabled(bool(openSettings_));
  actRegister->setEnabled(bool(openRegister_));
  btnRegister->setEnabled(bool(openRegister_));
  if (!chatPanel_)
    return;  // the rest follows when the signed-in panel is built
  actSendMessage->setEnabled(bool(openChat_));
  actMultiChat->setEnabled(bool(openMultiChat_));
  actHistory->setEnabled(bool(openHistory_));
  actUserInfo->setEnabled(bool(openUserInfo_));
  actInviteRoom->setEnabled(bool(inviteToRoom_));
  btnSearch->setEnabled(bool(openFindUser_));
  actCreateCrowd->setEnabled(bool(createCrowd_));
  // The crowd items that act on a crowd also depend on the node (PrepareCrowdMenu).
  PrepareCrowdMenu(nullptr);
}

// ---- session ----------------------------------------------------------------------------------------------------

void TfrmChatIM::ConnectSession()
{
  connect(session_.get(), &TSession::phaseChanged, this, &TfrmChatIM::OnPhase);
  connect(session_.get(), &TSession::trayCycling, this, &TfrmChatIM::SetTrayCycling);
  const auto notice = [this](const QString& text) { Notice(text); };
  connect(session_.get(), &TSession::tokenTimedOut, this, notice);
  connect(session_.get(), &TSession::loginTimedOut, this, notice);
  // A refused sign-in stops the cycling and shows the offline picture.
  connect(session_.get(), &TSession::loginRefused, this, [this](const QString& reason) {
    SetTrayCycling(false);
    SetTrayImage(3);
    Notice(reason);
  });
  connect(session_.get(), &TSession::forcedSignOut, this, notice);
  connect(session_.get(), &TSession::serverTestSucceeded, this, [this](const QString& text) { Notice(text); });
  const auto noticeAndShow = [this](const QString& text) {
    showNormal();
    raise();
    Notice(text);
  };
  // A lost connection or a closed server brings the window back from the tray or the dock before
  // the notice.
  connect(session_.get(), &TSession::connectionLost, this, noticeAndShow);
  connect(session_.get(), &TSession::serverClosed, this, noticeAndShow);
  // A system message goes to the callback when one is set, otherwise it becomes a plain notice.
  connect(session_.get(), &TSession::systemMessage, this, [this](int kind, const QString& text) {
    if (systemMessage_)
      systemMessage_(kind, text);
    else
      Notice(text);
  });
  connect(session_.get(), &TSession::ownStatusChanged, this, [this](int) { ShowOwnStatus(); });
  // A status change may be the first sign that the trees are needed, so the panel is built here if
  // missing.
  connect(session_.get(), &TSession::friendStatusChanged, this, [this](qint32 user, int) {
    EnsureChatPanel();
    tvFriend->FriendStatusChanged(TUserNo(user));
    tvFriend_Recently->viewport()->update();
    tvCrowd->viewport()->update();
  });
  connect(session_.get(), &TSession::sessionReset, this, &TfrmChatIM::SignOutReset);
  // A different account: every node points to records that are about to go.  The registries say so before they
  // empty themselves, then tell the trees to fill again.
  connect(contactHandlers_.get(), &TContactHandlers::aboutToReset, this, [this] {
    if (!chatPanel_)
      return;
    tvFriend->ClearAll();
    tvCrowd->ClearAll();
    tvRoom->ClearAll();
    tvFriend_Recently->ClearAll();
  });
  // False without a store; when opening fails the user sees the store's error text, and the file
  // is left untouched.
  session_->Hooks.openStore = [this](TUserNo user) {
    if (!::datChatIM)
      return false;
    if (::datChatIM->OpenStore(user))
      return true;
    // The file stays as it is; the user is told why the history is not available.
    Notice(::datChatIM->LastErrorText());
    return false;
  };
  session_->Hooks.saveFriends = [this] {
    if (::datChatIM && ::datChatIM->IsOpen()) {
      SaveFriendGroups(*::datChatIM, groups_);
      SaveFriends(*::datChatIM, friends_);
    }
  };
  // Plays only when sound is on and the sound thread exists.
  session_->Hooks.playMessageSound = [] {
    if (SoundThread && UserConfig && UserConfig->SoundOn)
      SoundThread->Play(UserConfig->MsgSound);
  };
  // The session calls this once the sign-in has completed; OnPhase does nothing for SignedIn.
  session_->Hooks.afterSignIn = [this] { AfterSignIn(); };
}

// The registry signals reach the trees; the first one builds them.
void TfrmChatIM::ConnectContacts()
{
  TContactHandlers* handlers = contactHandlers_.get();
  connect(handlers, &TContactHandlers::groupsChanged, this, [this] {
    EnsureChatPanel();
    ShowGroups();
  });
  connect(handlers, &TContactHandlers::friendsChanged, this, &TfrmChatIM::RefreshAfterFriends);
  connect(handlers, &TContactHandlers::crowdsChanged, this, [this] {
    EnsureChatPanel();
    // With no crowds left, existing nodes are cleared first, since ShowAll would have nothing to
    // replace them with.
    if (crowds_.Count() == 0)
      tvCrowd->ClearAll();
    tvCrowd->ShowAll();
  });
  connect(handlers, &TContactHandlers::crowdChanged, this, [this](qint32 crowd) {
    EnsureChatPanel();
    tvCrowd->ShowCrowd(crowds_.Find(TCrowdNo(crowd)));
  });
  connect(handlers, &TContactHandlers::crowdLeft, this, [this](qint32 crowd) {
    EnsureChatPanel();
    tvCrowd->RemoveCrowd(TCrowdNo(crowd));
  });
  connect(handlers, &TContactHandlers::userInfoChanged, this, [this](qint32 user) {
    EnsureChatPanel();
    tvFriend->FriendChanged(TUserNo(user));
    tvCrowd->MemberChanged(TUserNo(user));
    tvFriend_Recently->Refresh();
    // A change to one's own record also refreshes the head, the name and the tray.
    if (TUserNo(user) == OwnUser.UserID)
      ShowOwnStatus();
  });
  connect(handlers, &TContactHandlers::roomClassesArrived, this, [this](const QVector<TRoomClassEntry>& classes) {
    EnsureChatPanel();
    tvRoom->AddClasses(classes);
  });
  connect(handlers, &TContactHandlers::roomsArrived, this, [this](const QVector<TRoomEntry>& rooms) {
    EnsureChatPanel();
    tvRoom->AddRooms(rooms);
  });
  connect(handlers, &TContactHandlers::favouriteRoomsArrived, this, [this](const QVector<TRoomEntry>& rooms) {
    EnsureChatPanel();
    tvRoom->AddFavourites(rooms);
  });
}

// The move menu is rebuilt from the registry with each group's number as the item's data, which
// the move handler reads back.
void TfrmChatIM::ShowGroups()
{
  EnsureChatPanel();
  tvFriend->RebuildGroups();
  moveMenu_->clear();
  for (int i = 0; i <= groups_.LastIndex(); ++i) {
    const TGroupRec* group = groups_.Get(i);
    QAction* item = moveMenu_->addAction(group->GroupName);
    item->setData(group->GroupID.value);
  }
}

// The trees' own signals and menus (with the signed-in panel).
void TfrmChatIM::ConnectTrees()
{
  connect(tvFriend, &TFriendTree::openConversation, this, [this](qint32 user) { OpenConversation(TUserNo(user)); });
  connect(tvFriend_Recently, &TRecentTree::openConversation, this,
          [this](qint32 user) { OpenConversation(TUserNo(user)); });
  connect(tvCrowd, &TCrowdTree::openCrowd, this, [this](qint32 crowd) {
    if (openCrowd_)
      openCrowd_(TCrowdNo(crowd));
  });
  connect(tvRoom, &TRoomTree::enterRoom, this, &TfrmChatIM::EnterRoom);
  tvFriend->OnGroupRenamed = [this](TGroupNo group, const QString& typed) { RenameGroup(group, typed); };
  // Sends the move of the dropped friend to the target group to the server.
  tvFriend->OnFriendDropped = [this](TUserRec* rec, TGroupNo group) {
    TCmdMoveFriend move;
    move.Head = HeadFieldsOf(OwnUser);
    move.Friend = rec->UserID;
    move.Group = group;
    Send(move.Write());
  };
  // Empty space gives the space menu, a friend the friend menu, a group numbered -1 or above the
  // group menu; groups below -1 get no menu.
  connect(tvFriend, &TContactTree::menuRequested, this, [this](QTreeWidgetItem* node, const QPoint& at) {
    const TNodeKind kind = NodeKind(node);
    if (kind == TNodeKind::None) {
      pupmSpace->popup(at);
    } else if (kind == TNodeKind::Friend) {
      PrepareFriendMenu(node, false);
      pupmFriend->popup(at);
    } else if (kind == TNodeKind::Group && NodeGroup(node).value >= -1) {
      menuNode_ = node;
      pupmGroup->popup(at);
    }
  });
  connect(tvFriend_Recently, &TContactTree::menuRequested, this, [this](QTreeWidgetItem* node, const QPoint& at) {
    // Empty space in the recent tree opens nothing.
    if (!node)
      return;
    PrepareFriendMenu(node, true);
    pupmFriend->popup(at);
  });
  connect(tvCrowd, &TContactTree::menuRequested, this, [this](QTreeWidgetItem* node, const QPoint& at) {
    // Member nodes open nothing; on empty space the crowd menu opens with the crowd items disabled
    // (PrepareCrowdMenu).
    if (NodeKind(node) == TNodeKind::Member)
      return;
    PrepareCrowdMenu(node);
    pupmCrowd->popup(at);
  });
  // The item's data is the group number put there by ShowGroups, AddGroup or RenameGroup.
  connect(moveMenu_, &QMenu::triggered, this, [this](QAction* item) {
    if (TUserRec* rec = NodeUser(menuNode_))
      MoveFriend(rec->UserID, TGroupNo(item->data().toInt()));
  });
  // The setting is kept in ChatCFG and applied to both trees, which then place and redraw their
  // nodes.
  connect(actDispNickName, &QAction::toggled, this, [this](bool on) {
    if (ChatCFG)
      ChatCFG->DispNickName = on;
    tvFriend->SetDispNickName(on);
    tvFriend_Recently->SetDispNickName(on);
    tvFriend->PlaceFriends();
    tvFriend_Recently->Refresh();
  });
}

// A null node gives no record and so counts as not blacklisted; the recent tree hides the items
// that change the friend list.
void TfrmChatIM::PrepareFriendMenu(QTreeWidgetItem* node, bool recentTree)
{
  EnsureChatPanel();
  menuNode_ = node;
  const TUserRec* rec = NodeUser(node);
  const bool blacklisted = rec && IsBlacklisted(*rec);
  actSendMessage->setVisible(!blacklisted);
  actMultiChat->setVisible(!blacklisted);
  actInviteRoom->setVisible(!blacklisted);
  actAlias->setVisible(!recentTree);
  actDeleteFriend->setVisible(!recentTree);
  actMoveFriend->setVisible(!recentTree);
}

// A null node disables every item that acts on a crowd, as UpdateOpeners uses it.
void TfrmChatIM::PrepareCrowdMenu(QTreeWidgetItem* node)
{
  EnsureChatPanel();
  menuNode_ = node;
  const bool onCrowd = NodeKind(node) == TNodeKind::Crowd;
  actCrowdChat->setEnabled(onCrowd && bool(openCrowd_));
  actCrowdSettings->setEnabled(onCrowd && bool(openCrowdSettings_));
  actExitCrowd->setEnabled(onCrowd);
  actJoinCrowd->setEnabled(onCrowd);
}

// ---- login panel ------------------------------------------------------------------------------------------------

void TfrmChatIM::showEvent(QShowEvent* event)
{
  QMainWindow::showEvent(event);
  // Shown by something other than SlideIn: the window is back, so the strip has no purpose.
  if (docked_hidden_) {
    // Shown from elsewhere (the tray, another program) while slid out: the strip goes.
    docked_hidden_ = false;
    if (dockStrip_)
      dockStrip_->hide();
  }
  // firstShow_ makes FirstShow run only for the first show.
  if (firstShow_) {
    firstShow_ = false;
    DebugClear();  // once, while the login panel is prepared
    FirstShow();
  }
}

void TfrmChatIM::FirstShow()
{
  // The guest lobby button shows only when ClientID is 0.
  btnGuestRoom->setVisible(ChatCFG && ChatCFG->ClientID == 0);
  if (!images_->Welcome().isNull())
    imgWelcome->setPixmap(images_->Welcome());
  PanelServerTest->setFixedHeight(1);
  SetPanel(PanelLoginState);
  edPassword->clear();
  if (cbUserID->count() > 0) {
    cbUserID->setCurrentIndex(0);
    NumberChosen(cbUserID->currentText());  // the first number's settings and remembered password
  }
  cbAutoLogin->setChecked(ChatCFG && ChatCFG->AutoLogin);
  // Auto sign-in uses the first number in the list; when its saved password cannot be loaded, auto
  // sign-in is switched off and the panel waits.
  if (cbAutoLogin->isChecked()) {
    bool ok = false;
    const qint32 number = cbUserID->currentText().toInt(&ok);
    // ChatCFG is non-null here, since the box is checked only when it exists.
    const QString storePassword = ChatCFG->StorePassword ? *ChatCFG->StorePassword : DefaultStorePassword();
    if (ok && number > 0 && LoadSavedPassword(WithoutTrailingSlash(exeDir_), TUserNo(number), OwnUser, storePassword)) {
      OwnUser.UserID = TUserNo(number);
      edPassword->setText(kRememberedMask);
      // The mask is only shown; the real password is already in OwnUser from LoadSavedPassword.
      pwdFromStore_ = true;
      if (UserConfig) {
        UserConfig->UserID = number;
        UserConfig->LoadLogin();
        UserConfig->SavePWD = true;
      }
      // Status 2 signs in hidden when the saved settings ask for it, otherwise 0.
      StartSignIn(UserConfig && UserConfig->HideLogin ? 2 : 0);
    } else {
      cbAutoLogin->setChecked(false);
    }
  }
  // Focus goes to the number only if StartSignIn has not moved on to the signing-in panel.
  if (panelState_ == PanelLoginState)
    cbUserID->setFocus();
}

// Text that is not a positive number, e.g. "" or "0", changes nothing; loadingNumber_ stops nested
// calls while the boxes are set.
void TfrmChatIM::NumberChosen(const QString& text)
{
  bool ok = false;
  const qint32 number = text.trimmed().toInt(&ok);
  if (!ok || number <= 0 || !UserConfig || loadingNumber_)
    return;
  loadingNumber_ = true;
  UserConfig->UserID = number;
  UserConfig->LoadLogin();
  cbSavePWD->setChecked(UserConfig->SavePWD);
  cbHideLogin->setChecked(UserConfig->HideLogin);
  pwdFromStore_ = false;
  if (UserConfig->SavePWD) {
    const QString storePassword = ChatCFG && ChatCFG->StorePassword ? *ChatCFG->StorePassword : DefaultStorePassword();
    // The remembered password is loaded into OwnUser and the field shows the mask.
    if (LoadSavedPassword(WithoutTrailingSlash(exeDir_), TUserNo(number), OwnUser, storePassword)) {
      edPassword->setText(kRememberedMask);
      pwdFromStore_ = true;
    } else {
      // The password cannot be read, so saving is switched off for this number.
      edPassword->clear();
      UserConfig->SavePWD = false;
      cbSavePWD->setChecked(false);
    }
  } else if (edPassword->text() == kRememberedMask) {
    edPassword->clear();
  }
  loadingNumber_ = false;
}

// Only the first edit after a remembered password does anything.
void TfrmChatIM::PasswordEdited()
{
  // Typing replaces a remembered password.
  if (!pwdFromStore_)
    return;
  pwdFromStore_ = false;
  OwnUser.UserPwd.clear();
  // With auto sign-in on, the box stays checked because it is locked.
  if (!cbAutoLogin->isChecked())
    cbSavePWD->setChecked(false);
  if (UserConfig)
    UserConfig->SavePWD = false;
  // The typed characters are kept without the mask: "******a" becomes "a".
  if (edPassword->text().startsWith(kRememberedMask))
    edPassword->setText(edPassword->text().mid(kRememberedMask.size()));
}

// Auto sign-in needs a saved password, so the box is checked and locked while it is on.
void TfrmChatIM::AutoLoginToggled(bool on)
{
  if (on)
    cbSavePWD->setChecked(true);
  cbSavePWD->setEnabled(!on);
}

void TfrmChatIM::btnLoginClick()
{
  // Enter while signing in or signed in is ignored.
  if (panelState_ != PanelLoginState)
    return;
  const QString numberText = cbUserID->currentText().trimmed();
  if (numberText.isEmpty() || edPassword->text().trimmed().isEmpty()) {
    Notice(kEmptyNumberOrPassword);
    return;
  }
  bool ok = false;
  // Example: "0" or a number beyond qint32 empties both fields and asks for digits.
  const qint32 number = numberText.toInt(&ok);
  if (!ok || number <= 0) {
    Notice(kNumberNotDigits);
    cbUserID->setEditText(QString());
    edPassword->clear();
    pwdFromStore_ = false;
    cbUserID->setFocus();
    return;
  }
  OwnUser.UserID = TUserNo(number);
  // A remembered password is already in OwnUser; the field holds only the mask.
  if (!pwdFromStore_)
    OwnUser.UserPwd = edPassword->text().left(32);
  if (trayIcon)
    trayIcon->setToolTip(QStringLiteral("%1: %2").arg(ChatCFG ? ChatCFG->SiteName : QString()).arg(number));
  if (ChatCFG)
    ChatCFG->AutoLogin = cbAutoLogin->isChecked();
  if (UserConfig) {
    UserConfig->UserID = number;
    UserConfig->SavePWD = cbSavePWD->isChecked();
    UserConfig->HideLogin = cbHideLogin->isChecked();
  }
  // Status 2 signs in hidden, 0 online.
  StartSignIn(cbHideLogin->isChecked() ? 2 : 0);
}

void TfrmChatIM::StartSignIn(quint8 status)
{
  // From the signed-in panel (ChooseStatus) the panel stays.
  if (panelState_ == PanelLoginState)
    SetPanel(PanelLoginingState);
  // When the session refuses at once, the login panel returns.
  if (!session_->SignIn(OwnUser.UserID, OwnUser.UserPwd, status) && panelState_ == PanelLoginingState)
    SetPanel(PanelLoginState);
}

void TfrmChatIM::btnCancelClick()
{
  session_->Cancel();
  SetTrayCycling(false);
  SetTrayImage(0);
  if (trayIcon)
    trayIcon->setToolTip(ChatCFG ? ChatCFG->SiteName : QString());
  SetPanel(PanelLoginState);
  cbUserID->setFocus();
}

void TfrmChatIM::ToggleServerTest()
{
  // The boxes are built on the first opening only.
  if (!cbServer)
    BuildServerTest();
  // Toggles between the line (height 1) and the open panel (height 90).
  PanelServerTest->setFixedHeight(PanelServerTest->height() > 1 ? 1 : 90);
}

void TfrmChatIM::BuildServerTest()
{
  auto* test = new QGridLayout(PanelServerTest);
  test->setContentsMargins(14, 6, 14, 4);
  test->addWidget(new QLabel(QStringLiteral("服务器："), PanelServerTest), 0, 0);
  cbServer = new QComboBox(PanelServerTest);
  test->addWidget(cbServer, 0, 1);
  test->addWidget(new QLabel(QStringLiteral("端  口："), PanelServerTest), 1, 0);
  edPort = new QLineEdit(PanelServerTest);
  edPort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{1,5}")), edPort));
  test->addWidget(edPort, 1, 1);
  auto* btnTest = new QPushButton(QStringLiteral("测试连接"), PanelServerTest);
  test->addWidget(btnTest, 2, 0, 1, 2, Qt::AlignHCenter);
  connect(btnTest, &QPushButton::clicked, this, &TfrmChatIM::ServerTestClick);
  if (ChatCFG) {
    for (int i = 0; i < ChatCFG->ServerList.size(); ++i)
      cbServer->addItem(QStringLiteral("%1号服务器").arg(i + 1));
    edPort->setText(QString::number(ChatCFG->TokenPort));
  }
  // Children added to a panel that is already shown need an explicit show.
  for (QWidget* child : PanelServerTest->findChildren<QWidget*>())
    child->show();
}

void TfrmChatIM::ServerTestClick()
{
  // Without a configuration, or with no valid server chosen, nothing is sent.
  if (!ChatCFG || !cbServer || cbServer->currentIndex() < 0 || cbServer->currentIndex() >= ChatCFG->ServerList.size())
    return;
  bool ok = false;
  const int port = edPort->text().toInt(&ok);
  // A port outside 1..65535 is ignored without a notice.
  if (!ok || port <= 0 || port > 65535)
    return;
  session_->SendServerTest(ChatCFG->ServerList.at(cbServer->currentIndex()), static_cast<quint16>(port));
}

// ---- panels and the session's phases ----------------------------------------------------------------------------

void TfrmChatIM::SetPanel(int panel)
{
  // panelState_ changes first, so handlers that react to the new panel see the new state.
  panelState_ = panel;
  if (panel == PanelLoginingState)
    EnsureLoginingPanel();
  else if (panel == PanelChatState)
    EnsureChatPanel();
  panels_->setCurrentWidget(panel == PanelLoginingState ? loginingPanel_
                            : panel == PanelChatState   ? chatPanel_
                                                        : loginPanel_);
  // Null until the signing-in panel has been built.
  if (!movieLogining)
    return;
  if (panel == PanelLoginingState)
    movieLogining->start();
  else
    movieLogining->stop();
}

void TfrmChatIM::OnPhase(int phase)
{
  switch (static_cast<TSession::TPhase>(phase)) {
  case TSession::TPhase::SignedOut:
    // A sign-in that did not come through goes back to the login panel; a signed-in panel stays, offline.
    if (panelState_ == PanelLoginingState) {
      SetPanel(PanelLoginState);
      cbUserID->setFocus();
    }
    SetTrayCycling(false);
    if (panelState_ == PanelChatState)
      ShowOwnStatus();
    break;
  case TSession::TPhase::Token:
  case TSession::TPhase::Login:
    // Only from the login panel; a sign-in again from the signed-in panel keeps the trees.
    if (panelState_ == PanelLoginState)
      SetPanel(PanelLoginingState);
    SetTrayCycling(true);
    break;
  case TSession::TPhase::SignedIn: break;  // AfterSignIn
  }
}

void TfrmChatIM::AfterSignIn()
{
  SetTrayCycling(false);
  setWindowTitle(QStringLiteral("ZV-") + OwnUser.UserID.Key());
  SetPanel(PanelChatState);
  if (UserConfig) {
    UserConfig->UserID = OwnUser.UserID.value;
    UserConfig->SaveLogin();
    UserConfig->LoadSettings();
    // The previous user's hot keys are released before this user's are registered.
    UserConfig->UnregisterHotKeys();
    UserConfig->RegisterMsgHotKey();
    UserConfig->RegisterScrHotKey();
  }
  // This number moves to the front of the saved list, and the file is made private.
  std::vector<TUserNo> logins = LoadLoginList(exeDir_);
  PutFirstInLoginList(logins, OwnUser.UserID);
  SaveLoginList(exeDir_, logins);
  MakePrivateFile(LoginListPath(exeDir_));
  {
    // Blocked so that refilling does not call NumberChosen and reload settings over the signed-in
    // user's.
    const QSignalBlocker block(cbUserID);
    cbUserID->clear();
    for (const TUserNo number : logins)
      cbUserID->addItem(number.Key());
  }
  ShowOwnStatus();
  if (::datChatIM && ::datChatIM->IsOpen()) {
    // The remembered password is written now, so it survives a program that does not close normally.
    SaveMyInfo(*::datChatIM, OwnUser, UserConfig && UserConfig->SavePWD);
    // Groups are shown before friends are placed, since friends go into group nodes.
    LoadFriendGroups(*::datChatIM, groups_);
    ShowGroups();
    LoadFriends(*::datChatIM, users_, friends_);
    RefreshAfterFriends();
    std::vector<TUserRec*> recent;
    for (const TUserNo number : ::datChatIM->LoadRecentContacts()) {
      // csUser is held for each lookup only.
      const std::lock_guard guard(csUser);
      if (TUserRec* rec = friends_.Find(number))
        recent.push_back(rec);
    }
    tvFriend_Recently->Load(recent);
  }
  tvFriend->SetDispNickName(ChatCFG ? ChatCFG->DispNickName : true);
  RebuildAwayMenu();
  // RefreshEnabled stays on after the first sign-in, so the refresh timer and the device query
  // start only once per run.
  if (!users_.RefreshEnabled()) {
    users_.StartRefresh();
    tmrRefresh->start();
    // Starting the multimedia back end takes longer than building the login panel; the sound and camera devices
    // are asked a moment after the first sign-in (nothing reads the answers before one).
    QTimer::singleShot(kDeviceQueryDelayMs, this, [] {
      if (ChatCFG) {
        ChatCFG->HasWaveOut = !QMediaDevices::audioOutputs().isEmpty();
        ChatCFG->HasVideoIn = !QMediaDevices::videoInputs().isEmpty();
      }
    });
  }
  // The room lobby starts with every sign-in when it is installed; its absence is only logged here (the room
  // button tells the user).
  const QString lobby = ResolveProgramPath(resourceDir_, QStringLiteral("zavRoom.EXE"));
  // Started automatically only when present; otherwise only logged.
  if (QFileInfo(lobby).isExecutable())
    LaunchRoomLobby(false);
  else
    DebugMsg(QStringLiteral("LaunchRoomLobby: no room lobby beside the program"));
}

void TfrmChatIM::RefreshAfterFriends()
{
  EnsureChatPanel();
  tvFriend->PlaceFriends();
  tvFriend_Recently->Refresh();
  tvCrowd->viewport()->update();
}

void TfrmChatIM::SignOutReset()
{
  // Everyone offline; the trees keep their nodes and show them grey.
  if (!chatPanel_)
    return;
  tvFriend->PlaceFriends();
  tvFriend_Recently->Refresh();
  tvCrowd->viewport()->update();
  ShowOwnStatus();
}

void TfrmChatIM::ShowOwnStatus()
{
  EnsureChatPanel();
  // Signed out always shows status 3, whatever Status holds.
  const int status = OwnUser.LoginState == kLoginStateSignedOut ? 3 : OwnUser.Status;
  lbUserID->setText(OwnUser.UserID.Key());
  lbUserID->setToolTip(Qt::convertFromPlainText(OwnUser.NickName));
  lbNickName->setText(OwnUser.NickName);
  setWindowTitle(QStringLiteral("ZV-") + OwnUser.NickName);
  lbStatus->setText(StatusLabel(static_cast<quint8>(status)));
  if (trayIcon) {
    trayIcon->setToolTip(QStringLiteral("%1: %2(%3)")
                             .arg(ChatCFG ? ChatCFG->SiteName : QString(), OwnUser.NickName, OwnUser.UserID.Key()));
  }
  // The head is drawn for the status, and the tray shows the picture of the same number.
  const QPixmap head = images_->HeadForStatus(images_->Head40(OwnUser.HeadID), status, true);
  imgHead->setIcon(QIcon(head));
  SetTrayImage(status);
}

void TfrmChatIM::RebuildAwayMenu()
{
  awayMenu_->clear();
  for (QAction* a : awayGroup_->actions())
    awayGroup_->removeAction(a);
  QStringList texts;
  if (ChatCFG && UserConfig)
    texts = MergedStateMessages(*ChatCFG, *UserConfig);
  // value counts every text, blank ones too, so an item's data is its index in the merged list:
  // ["Busy", "", "Out"] gives 0 and 2; "不自动回复" is -1.
  int value = 0;
  const auto add = [this](const QString& caption, int v) {
    QAction* item = awayMenu_->addAction(caption);
    item->setCheckable(true);
    item->setData(v);
    // The item matching the current autoReply_ starts checked.
    item->setChecked(v == autoReply_);
    awayGroup_->addAction(item);
    connect(item, &QAction::triggered, this, [this, v] { ChooseAutoReply(v); });
  };
  for (const QString& text : texts) {
    if (!text.trimmed().isEmpty())
      add(text, value);
    ++value;
  }
  add(QStringLiteral("不自动回复"), -1);
}

void TfrmChatIM::ChooseStatus(int status)
{
  // Signed in, the status is simply changed on the server.
  if (session_->Phase() == TSession::TPhase::SignedIn) {
    session_->ChangeStatus(static_cast<quint8>(status));
    return;
  }
  // Signed out with the panel of the trees: "上线" and "隐身" sign in again without changing the panel.
  if ((status == 0 || status == 2) && session_->Phase() == TSession::TPhase::SignedOut && OwnUser.UserID.value > 0 &&
      !OwnUser.UserPwd.isEmpty())
    StartSignIn(static_cast<quint8>(status));
}

void TfrmChatIM::ChooseAutoReply(int value)
{
  // Choosing a reply sets status 1 when signed in and not already away; signed out, only the
  // choice is kept.
  if (session_->Phase() == TSession::TPhase::SignedIn && OwnUser.Status != 1)
    session_->ChangeStatus(1);
  autoReply_ = value;
  for (QAction* a : awayGroup_->actions())
    a->setChecked(a->data().toInt() == value);
}

void TfrmChatIM::ChangeUser()
{
  // Signed out first, then any sign-in still in progress is cancelled.
  session_->SignOut();
  session_->Cancel();
  SetPanel(PanelLoginState);
  cbAutoLogin->setChecked(false);
  cbSavePWD->setChecked(false);
  edPassword->clear();
  pwdFromStore_ = false;
  SetTrayImage(0);
  // The login panel carries the program's name again, not the last user's.
  setWindowTitle(ChatCFG ? ChatCFG->SiteName : QStringLiteral("ZAVIO"));
  if (trayIcon)
    trayIcon->setToolTip(ChatCFG ? ChatCFG->SiteName : QString());
  cbUserID->setFocus();
}

// ---- tray and unread ----------------------------------------------------------------------------------------------

void TfrmChatIM::SetTrayImage(int index)
{
  // trayImage_ records the current picture number.
  trayImage_ = index;
  if (trayIcon)
    trayIcon->setIcon(images_->Tray(index));
}

void TfrmChatIM::SetTrayCycling(bool on)
{
  // Cycling restarts from picture 0; an already running timer keeps its phase.
  if (on) {
    trayCycle_ = 0;
    if (!tmrTrayCycle->isActive())
      tmrTrayCycle->start();
  } else {
    tmrTrayCycle->stop();
  }
}

QString TfrmChatIM::TrayHint() const
{
  return trayIcon ? trayIcon->toolTip() : QString();
}

void TfrmChatIM::AddUnread(const QString& number)
{
  // Without a list, nothing is recorded and no blinking starts.
  if (!UnreadList)
    return;
  {
    const std::lock_guard guard(csUnread);
    // A number already in the list is not added twice.
    if (!UnreadList->contains(number))
      UnreadList->append(number);
  }
  if (!tmrTip->isActive())
    tmrTip->start();
}

void TfrmChatIM::RemoveUnread(const QString& number)
{
  if (!UnreadList)
    return;
  const std::lock_guard guard(csUnread);
  UnreadList->removeAll(number);
}

// Works on a copy taken under csUnread, so the lock is not held while trees repaint.
void TfrmChatIM::TipTimerTimer()
{
  QStringList unread;
  {
    const std::lock_guard guard(csUnread);
    if (UnreadList)
      unread = *UnreadList;
  }
  if (unread.isEmpty()) {
    // Nothing unread: heads stop shaking and the tray returns to the own status picture.
    tmrTip->stop();
    tipPhase_ = false;
    // Heads stop shaking; the tray shows the own status again.
    for (int i = 0; i <= friends_.LastIndex(); ++i)
      friends_.Get(i)->Shake = 0;
    if (chatPanel_) {
      tvFriend->viewport()->update();
      tvFriend_Recently->viewport()->update();
    }
    SetTrayImage(OwnUser.LoginState == kLoginStateSignedOut ? 3 : OwnUser.Status);
    return;
  }
  tipPhase_ = !tipPhase_;
  // Alternates picture 6 with 4 when the first unread entry is "1000", otherwise with 5.
  SetTrayImage(tipPhase_ ? 6 : (unread.first() == QStringLiteral("1000") ? 4 : 5));
  bool any = false;
  for (const QString& number : unread) {
    bool ok = false;
    const qint32 n = number.toInt(&ok);
    TUserRec* rec = ok ? friends_.Find(TUserNo(n)) : nullptr;
    if (!rec)
      continue;
    // Each tick moves a sender's Shake through 0, 1, -1, 0, …; entries that are not friends are
    // skipped.
    rec->Shake = rec->Shake >= 1 ? -1 : rec->Shake + 1;
    any = true;
  }
  if (any && chatPanel_) {
    tvFriend->viewport()->update();
    tvFriend_Recently->viewport()->update();
  }
}

void TfrmChatIM::TrayDoubleClick()
{
  QString first;
  {
    const std::lock_guard guard(csUnread);
    if (UnreadList && !UnreadList->isEmpty())
      first = UnreadList->first();
  }
  // Nothing unread: the window itself is shown and activated.
  if (first.isEmpty()) {
    showNormal();
    raise();
    activateWindow();
    return;
  }
  // The oldest unread entry opens.
  OpenConversation(TUserNo(first.toInt()));
}

void TfrmChatIM::OpenConversation(TUserNo user)
{
  TUserRec* rec = friends_.Find(user);
  // Unknown or blacklisted users open nothing; strangers get the temporary chat, friends the
  // normal one.
  if (!rec || IsBlacklisted(*rec))
    return;
  if (IsStranger(*rec)) {
    if (openTempChat_)
      openTempChat_(user);
  } else if (openChat_) {
    openChat_(user);
  }
}

void TfrmChatIM::StartCrowdBlink()
{
  EnsureChatPanel();
  // The crowd timer keeps running until no crowd has unread messages (see the constructor).
  if (!tmrCrowd->isActive())
    tmrCrowd->start();
}

void TfrmChatIM::TouchRecentContact(TUserNo user)
{
  EnsureChatPanel();
  // The store is touched only when open; the tree receives null for a number that is not a friend.
  if (::datChatIM && ::datChatIM->IsOpen())
    ::datChatIM->TouchRecentContact(user);
  tvFriend_Recently->Touch(friends_.Find(user));
}

// ---- group and friend commands ------------------------------------------------------------------------------------

void TfrmChatIM::SetSystemMessage(std::function<void(int, const QString&)> show)
{
  systemMessage_ = std::move(show);
}

void TfrmChatIM::Send(const QByteArray& packet)
{
  // When SendHook is set, packets go to it instead of the server.
  if (SendHook)
    SendHook(packet);
  else
    session_->SendToServer(packet);
}

void TfrmChatIM::AddGroup()
{
  EnsureChatPanel();
  // The registry chooses the new group's number and name; a null result from Add means nothing is
  // sent.
  TGroupRec candidate = groups_.NewGroupCandidate();
  const TGroupRec* stored = groups_.Add(candidate);
  if (!stored)
    return;
  TCmdGroupChange add;
  add.Code = TCmdCode::CmdAddGroup;
  add.Head = HeadFieldsOf(OwnUser);
  add.Group = TGroupEntry{stored->GroupID, stored->GroupName};
  Send(add.Write());
  QAction* item = moveMenu_->addAction(stored->GroupName);
  item->setData(stored->GroupID.value);
  // The tree gets the node only when it already shows the stranger group.
  if (tvFriend->GroupItem(StrangerGroupNo))
    tvFriend->InsertNewGroup(*stored, true);
}

void TfrmChatIM::RenameGroup(TGroupNo group, const QString& typed)
{
  EnsureChatPanel();
  TGroupRec* rec = groups_.Find(group);
  if (!rec)
    return;
  // "好友" is refused as a name: the node is blanked with the tree's signals blocked, and neither
  // the registry nor the server is told.
  if (typed == QStringLiteral("好友")) {
    if (QTreeWidgetItem* node = tvFriend->GroupItem(group)) {
      const QSignalBlocker block(tvFriend);
      node->setText(0, QStringLiteral("   "));
    }
    return;
  }
  // The old item is matched by both number and name, then replaced by one with the new name.
  for (QAction* item : moveMenu_->actions())
    if (item->data().toInt() == group.value && item->text() == rec->GroupName) {
      moveMenu_->removeAction(item);
      item->deleteLater();
      break;
    }
  // A null result from Rename leaves everything as it was, apart from the removed menu item.
  TGroupRec* renamed = groups_.Rename(group, typed);
  if (!renamed)
    return;
  tvFriend->RebuildGroups();
  QAction* item = moveMenu_->addAction(renamed->GroupName);
  item->setData(group.value);
  TCmdGroupChange rename;
  rename.Code = TCmdCode::CmdRenameGroup;
  rename.Head = HeadFieldsOf(OwnUser);
  rename.Group = TGroupEntry{group, renamed->GroupName};
  Send(rename.Write());
}

void TfrmChatIM::DeleteGroup(TGroupNo group)
{
  EnsureChatPanel();
  const QTreeWidgetItem* node = tvFriend->GroupItem(group);
  // A group that still holds friends in the tree is refused.
  if (node && node->childCount() > 0) {
    Notice(QStringLiteral("在删除该组之前请先清空里面的好友"));
    return;
  }
  // The default group is never deleted, silently.
  if (group == DefaultGroupNo)
    return;
  const TGroupRec* rec = groups_.Find(group);
  // The name is taken before deletion, since the command carries it.
  const QString name = rec ? rec->GroupName : QString();
  for (QAction* item : moveMenu_->actions())
    if (item->data().toInt() == group.value) {
      moveMenu_->removeAction(item);
      item->deleteLater();
      break;
    }
  TCmdGroupChange remove;
  remove.Code = TCmdCode::CmdDeleteGroup;
  remove.Head = HeadFieldsOf(OwnUser);
  remove.Group = TGroupEntry{group, name};
  Send(remove.Write());
  // The server is told before the group leaves the registry and the tree.
  groups_.Delete(group);
  tvFriend->RemoveGroup(group);
}

void TfrmChatIM::DeleteFriend(TUserNo user)
{
  EnsureChatPanel();
  TCmdDeleteFriend remove;
  remove.Head = HeadFieldsOf(OwnUser);
  remove.Friend = user;
  // The server is told first; the registry changes under csUser, then the tree.
  Send(remove.Write());
  {
    const std::lock_guard guard(csUser);
    friends_.Remove(user);
  }
  tvFriend->RemoveFriend(user);
}

void TfrmChatIM::MoveFriend(TUserNo user, TGroupNo group)
{
  EnsureChatPanel();
  TUserRec* rec = friends_.Find(user);
  // Moving to the current group does nothing.
  if (!rec || rec->FriendGroupID == group)
    return;
  const TGroupNo old = rec->FriendGroupID;
  rec->FriendGroupID = group;
  tvFriend->PlaceFriend(rec);
  // The old group's caption is refreshed after its friend has left.
  tvFriend->UpdateGroupCaption(old);
  TCmdMoveFriend move;
  move.Head = HeadFieldsOf(OwnUser);
  move.Friend = user;
  move.Group = group;
  Send(move.Write());
}

// ---- window messages ----------------------------------------------------------------------------------------------

bool TfrmChatIM::event(QEvent* e)
{
  // Every window message is consumed here, decoded or not.
  if (AsWindowMessage(e)) {
    if (const auto info = WmUserInfo::Decode(e)) {
      EnsureChatPanel();
      tvFriend->FriendChanged(info->first);
      if (userInfoArrived_)
        userInfoArrived_(info->first, info->second);
    }
    return true;
  }
  return QMainWindow::event(e);
}

void TfrmChatIM::HandleExternalMessage(int msg, qint64 wParam, qint64 lParam, const QByteArray& data)
{
  if (const auto add = WmAddFriendRequest::Decode(msg, wParam, lParam)) {
    const TUserNo user = add->first;
    // The text ends at the first NUL, or runs to the end without one; it is read as UTF-8, cleaned
    // and cut to 30 characters.
    const QByteArray text = data.left(data.indexOf('\0') >= 0 ? data.indexOf('\0') : data.size());
    const QString nick = CleanText(QString::fromUtf8(text)).left(30);
    if (user == OwnUser.UserID) {
      Notice(QStringLiteral("不能添加自己!"));
    } else if (const TUserRec* rec = friends_.Find(user); rec && !IsStranger(*rec) && !IsBlacklisted(*rec)) {
      Notice(QStringLiteral("对方已经是自己好友,不能重复添加!"));
    } else if (openValidate_) {
      openValidate_(user, nick);
    }
  } else if (const auto chat = WmChatRequest::Decode(msg, wParam, lParam)) {
    OpenChatRequest(chat->first, chat->second);
  } else if (const auto video = WmVideoRequest::Decode(msg, wParam, lParam)) {
    const TUserNo user = video->first;
    if (user == OwnUser.UserID) {
      Notice(kSelfChat);
    } else if (const TUserRec* rec = friends_.Find(user); rec && !IsStranger(*rec) && !IsBlacklisted(*rec)) {
      if (startVideo_)
        startVideo_(user);
    } else if (openValidate_) {
      // A stranger or blacklisted user asking for video goes to validation, with the number as its
      // nickname.
      openValidate_(user, user.Key());
    }
  } else if (WmRestore::Decode(msg, wParam, lParam)) {
    showNormal();
    raise();
    activateWindow();
  } else if (const auto favourite = WmFavouriteRoom::Decode(msg, wParam, lParam)) {
    const qint32 room = favourite->first;
    if (::datChatIM && ::datChatIM->IsOpen())
      ::datChatIM->TouchFavouriteRoom(room);
    EnsureChatPanel();
    // The room moves to the front of the favourites, in the store when open and in the tree.
    tvRoom->PutFavouriteFirst(room);
    Notice(QStringLiteral("收藏房间: %1 成功!").arg(room));
  }
}

void TfrmChatIM::OpenChatRequest(TUserNo user, bool online)
{
  if (user == OwnUser.UserID) {
    Notice(kSelfChat);
    return;
  }
  // Numbers of 0 or below are ignored.
  if (user.value <= 0)
    return;
  if (const TUserRec* rec = friends_.Find(user); rec && !IsStranger(*rec)) {
    OpenConversation(user);
    return;
  }
  // A stranger record is made with the number as nickname and status 0 online or 3 offline, added
  // to both registries under csUser, and its details are asked for.
  TUserRec stranger{};
  stranger.UserID = user;
  stranger.NickName = user.Key();
  stranger.FriendGroupID = StrangerGroupNo;
  stranger.Status = online ? 0 : 3;
  stranger.UserType = 1;
  TUserRec* rec = nullptr;
  {
    const std::lock_guard guard(csUser);
    rec = users_.AddOrUpdate(stranger);
    friends_.Add(rec);
  }
  DebugMsg(QStringLiteral("WEB_CHAT") + user.Key());
  TCmdGetUserInfo ask;
  ask.Head = HeadFieldsOf(OwnUser);
  ask.User = user;
  Send(ask.Write());
  EnsureChatPanel();
  tvFriend->PlaceFriends();
  if (openTempChat_)
    openTempChat_(user);
}

// False before listening or without a server.
bool TfrmChatIM::LocalServerListening() const
{
  return localServer_ && localServer_->IsListening();
}

// ---- sibling programs ---------------------------------------------------------------------------------------------

void TfrmChatIM::OpenUrl(const QString& url)
{
  const QUrl address(url);
  // Only web pages: the address comes from a configuration file.
  if (address.isValid() && (address.scheme() == QLatin1String("http") || address.scheme() == QLatin1String("https")))
    QDesktopServices::openUrl(address);
}

void TfrmChatIM::LaunchRoomLobby(bool guest)
{
  // A guest may start the lobby signed out; a member may not.
  if (!guest && OwnUser.LoginState == kLoginStateSignedOut) {
    Notice(kNotSignedIn);
    return;
  }
  // An answer within 300 ms means a lobby is already running.
  if (SendLocalMessage(kRoomHallClass, WmRoomHallPing::Local(), 300)) {
    Notice(QStringLiteral("聊天室已经运行！"));
    return;
  }
  const QString lobby = ResolveProgramPath(resourceDir_, QStringLiteral("zavRoom.EXE"));
  if (!QFileInfo(lobby).isExecutable()) {
    Notice(QStringLiteral("聊天室大厅未安装！"));
    return;
  }
  const TFixedKeys keys = FixedKeys();
  // A guest sends "0" as both number and password.
  const QByteArray number = guest ? QByteArrayLiteral("0") : OwnUser.UserID.Key().toLatin1();
  const QByteArray password = guest ? QByteArrayLiteral("0") : OwnUser.UserPwd.toUtf8();
  // The lobby gets the number and the password's digest, each under its launch key; never the password itself.
  // The digest signs in as the password would: it goes through the environment, as the game centre's password does
  // (a command line is readable by every local user); the number stays on the command line.
  QProcess process;
  process.setProgram(lobby);
  process.setArguments({AESEncryptText(number, keys.lobbyUser)});
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("ZAV_ROOM_PASSWORD"), AESEncryptText(MD5Hex(password).toLatin1(), keys.lobbyPassword));
  process.setProcessEnvironment(env);
  if (!process.startDetached())
    Notice(QStringLiteral("聊天室大厅无法启动"));
}

void TfrmChatIM::EnterRoom(qint32 room)
{
  // No answer within 500 ms means no lobby is running.
  if (!SendLocalMessage(kRoomHallClass, WmEnterRoom::Local(room), 500))
    Notice(QStringLiteral("请先运行聊天室大厅"));
}

void TfrmChatIM::LaunchGame()
{
  if (OwnUser.LoginState == kLoginStateSignedOut) {
    Notice(kNotSignedIn);
    return;
  }
  // The game centre's folder is a setting of the program folder's "Game.ini" ([PlayLobby] InstallPath).
  const TIniFile ini(exeDir_ + QStringLiteral("Game.ini"));
  const QString folder = ini.ReadString(QStringLiteral("PlayLobby"), QStringLiteral("InstallPath"), QString());
  if (folder.isEmpty()) {
    // Missing or broken installations give a modal notice, then the configured game page opens.
    Notice(QStringLiteral("游戏中心未安装！请先下载安装！"), true);
    OpenUrl(ChatCFG ? ChatCFG->UrlGame : QString());
    return;
  }
  const QString program = QDir(folder).filePath(QStringLiteral("PlayLobby.exe"));
  if (!QFileInfo(program).isExecutable()) {
    Notice(QStringLiteral("游戏中心文件损坏！请重新下载安装！"), true);
    OpenUrl(ChatCFG ? ChatCFG->UrlGame : QString());
    return;
  }
  // The number goes on the command line; the password through the environment (a command line is readable by
  // every local user).
  QProcess process;
  process.setProgram(program);
  process.setArguments({OwnUser.UserID.Key()});
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("ZAV_GAME_PASSWORD"), OwnUser.UserPwd.trimmed());
  process.setProcessEnvironment(env);
  if (!process.startDetached())
    Notice(QStringLiteral("游戏中心文件损坏！请重新下载安装！"), true);
}

// ---- notices ------------------------------------------------------------------------------------------------------

void TfrmChatIM::Notice(const QString& text, bool modal)
{
  // noticeShown is emitted for every notice; under the offscreen platform a notice is never modal,
  // so nothing waits for a click.
  emit noticeShown(text);
  ShowNotice(text, modal && QGuiApplication::platformName() != QLatin1String("offscreen"), this);
}

void TfrmChatIM::ShowNotice(const QString& text, bool modal, QWidget* parent)
{
  // Each notice is its own box, freed when closed; plain text, so markup in it shows as written.
  auto* box = new QMessageBox(parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(QStringLiteral("提示"));
  box->setTextFormat(Qt::PlainText);
  box->setText(text);
  box->setStyleSheet(QStringLiteral("QLabel { color: rgb(13, 93, 179); }"));
  box->addButton(QStringLiteral("确认"), QMessageBox::AcceptRole);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  if (modal)
    box->exec();
  else
    box->open();
}

// ---- close, minimise, docking -------------------------------------------------------------------------------------

void TfrmChatIM::closeEvent(QCloseEvent* event)
{
  // A non-empty refusal keeps the window open and shows the reason.
  const QString refusal = shell_->CloseQuery();
  if (!refusal.isEmpty()) {
    event->ignore();
    Notice(refusal);
    return;
  }
  shell_->Close();
  if (trayIcon)
    trayIcon->hide();
  if (dockStrip_)
    dockStrip_->hide();
  event->accept();
  // A tool window does not count as the last window of the application: closing it ends the program here.
  if (QCoreApplication::instance())
    QCoreApplication::quit();
}

void TfrmChatIM::changeEvent(QEvent* event)
{
  QMainWindow::changeEvent(event);
  // Minimising hides the window to the tray (when there is a tray to come back from).
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && trayIcon &&
      trayIcon->isVisible())
    QTimer::singleShot(0, this, &QWidget::hide);
}

void TfrmChatIM::moveEvent(QMoveEvent* event)
{
  QMainWindow::moveEvent(event);
  // Moves while slid out, or while hidden, are not tracked.
  if (docked_hidden_ || !isVisible())
    return;
  const QScreen* screen = this->screen();
  if (!screen)
    return;
  const QRect area = screen->geometry();
  QRect r = frameGeometry();
  // Snap to an edge that the window moves towards within the valid space.
  if (!lastRect_.isNull()) {
    // Only one edge snaps per move, the top first. Example: with validSpace_ at 20, a window
    // moving up whose top reaches 12 is pulled to 0.
    if (r.top() < lastRect_.top() && r.top() - area.top() < validSpace_ && r.top() != area.top())
      r.moveTop(area.top());
    else if (r.left() < lastRect_.left() && r.left() - area.left() < validSpace_ && r.left() != area.left())
      r.moveLeft(area.left());
    else if (r.right() > lastRect_.right() && area.right() - r.right() < validSpace_ && r.right() != area.right())
      r.moveRight(area.right());
    // The snapping move calls moveEvent again, which then finds the window at the edge and sets
    // dock_.
    if (r.topLeft() != frameGeometry().topLeft()) {
      lastRect_ = r;
      move(r.topLeft());
      return;
    }
  }
  // The top edge wins over left, and left over right.
  dock_ = r.top() == area.top()       ? TDock::Top
          : r.left() == area.left()   ? TDock::Left
          : r.right() == area.right() ? TDock::Right
                                      : TDock::None;
  lastRect_ = r;
}

void TfrmChatIM::enterEvent(QEnterEvent* event)
{
  QMainWindow::enterEvent(event);
  // A pending slide-out is cancelled when the mouse comes back.
  tmrDock->stop();
  SlideIn();
}

bool TfrmChatIM::eventFilter(QObject* watched, QEvent* event)
{
  // The mouse on the strip brings the window back.
  if (watched == dockStrip_.get() && event->type() == QEvent::Enter) {
    SlideIn();
    return false;
  }
  if (watched->objectName() == QLatin1String("imgGuangao") && event->type() == QEvent::MouseButtonRelease)
    OpenUrl(ChatCFG ? ChatCFG->UrlAdLink : QString());
  return QMainWindow::eventFilter(watched, event);
}

void TfrmChatIM::leaveEvent(QEvent* event)
{
  QMainWindow::leaveEvent(event);
  // Only a docked signed-in window slides out, and not while a popup menu is open.
  if (dock_ != TDock::None && panelState_ == PanelChatState && !QApplication::activePopupWidget())
    tmrDock->start();
}

// A window manager keeps part of an application's window on the screen whatever position it asks for (openbox
// keeps a tenth of the frame: some 26 pixels at a side edge, 62 at the top), so a docked window cannot simply
// move off the screen.  It hides instead, and a strip of edgeSpace_ pixels, placed by itself (no window manager
// frame), stands at the edge; the mouse on the strip brings the window back where it was.
void TfrmChatIM::SlideOut()
{
  // Nothing happens when the mouse is back on the frame or a popup is open, since the timer fired.
  if (dock_ == TDock::None || docked_hidden_ || !isVisible() || frameGeometry().contains(QCursor::pos()) ||
      QApplication::activePopupWidget())
    return;
  const QScreen* screen = this->screen();
  if (!screen)
    return;
  const QRect area = screen->geometry();
  const QRect r = frameGeometry();
  // Dragged away from the edge since the mouse left (a window manager's move may not have reported yet).
  if ((dock_ == TDock::Top && r.top() != area.top()) || (dock_ == TDock::Left && r.left() != area.left()) ||
      (dock_ == TDock::Right && r.right() != area.right()))
    return;
  lastRect_ = r;
  QRect strip;
  // Example: docked right on a screen ending at x 1919 with edgeSpace_ 4, the strip covers x
  // 1916..1919 at the window's height.
  if (dock_ == TDock::Top)
    strip = QRect(r.left(), area.top(), r.width(), edgeSpace_);
  else if (dock_ == TDock::Left)
    strip = QRect(area.left(), r.top(), edgeSpace_, r.height());
  else
    strip = QRect(area.right() + 1 - edgeSpace_, r.top(), edgeSpace_, r.height());
  if (!dockStrip_) {
    dockStrip_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                        Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus);
    dockStrip_->setObjectName(QStringLiteral("dockStrip"));
    dockStrip_->setAttribute(Qt::WA_ShowWithoutActivating);
    QPalette palette = dockStrip_->palette();
    palette.setColor(QPalette::Window, QColor(0x3d, 0x8e, 0xe0));
    dockStrip_->setPalette(palette);
    dockStrip_->setAutoFillBackground(true);
    dockStrip_->installEventFilter(this);
  }
  dockStrip_->setGeometry(strip);
  // Set before hide, so showEvent on a later show can tell the window was slid out.
  docked_hidden_ = true;
  dockStrip_->show();
  hide();
}

void TfrmChatIM::SlideIn()
{
  if (!docked_hidden_)
    return;
  docked_hidden_ = false;
  if (dockStrip_)
    dockStrip_->hide();
  // Back to the frame position recorded by SlideOut.
  move(lastRect_.topLeft());
  show();
  raise();
}
