#include "zavForms.h"

#include "ChatIMData.h"
#include "PackDriveThread.h"
#include "PackManage.h"
#include "uContactHandlers.h"
#include "uPackContacts.h"
#include "uSession.h"
#include "uUserManage_IM.h"
#include "zavAppLocks.h"
#include "zavDebug.h"
#include "zavHotKeyX11.h"
#include "zavPaths.h"
#include "zavSoundPlayerQt.h"

#include <QApplication>
#include <QAudioDevice>
#include <QCameraDevice>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMediaDevices>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

TdatChatIM* datChatIM = nullptr;

// ---- TfrmChatIM ---------------------------------------------------------------------------------------------

TfrmChatIM::TfrmChatIM(const QString& exeDir, QWidget* parent) : QMainWindow(parent)
{
  setObjectName(QStringLiteral("frmChatIM"));
  // The window's own set-up comes first, then the program-wide objects.
  BuildLoginPanel();
  player_ = std::make_unique<TQtSoundPlayer>();
  hotKeys_ = std::make_unique<THotKeyX11>();
  TDeviceQuery devices{[] { return !QMediaDevices::audioOutputs().isEmpty(); },
                       [] { return !QMediaDevices::videoInputs().isEmpty(); }};
  shell_ = std::make_unique<TAppShell>(exeDir, *player_, hotKeys_.get(), std::move(devices));
  session_ = std::make_unique<TSession>();
  InstallSession(*shell_, *session_);
  shell_->Create(this);
  packManage_ = std::make_unique<TPackManage>();
  packDrive_ = std::make_unique<TPackDrive>(*packManage_, *RecvPackList, csRecvPack, session_.get());
  StartSession(*shell_, *session_, *packDrive_, &users_, &friends_);
  contactHandlers_ = std::make_unique<TContactHandlers>(users_, friends_, groups_, crowds_, OwnUser);
  contactHandlers_->SetSend([session = session_.get()](const QByteArray& packet) { session->SendToServer(packet); });
  contactHandlers_->SetMainWindow(this);
  contactHandlers_->RegisterHandlers(*packManage_);
  ConnectContactHandlers(*session_, *contactHandlers_);
  // The registry asks for one known user's details every 15 minutes, from the first sign-in on.
  users_.OnRefreshUser = [session = session_.get()](TUserNo user) {
    TCmdGetUserInfo ask;
    ask.Head = HeadFieldsOf(OwnUser);
    ask.User = user;
    session->SendToServer(ask.Write());
  };
  tmrRefresh = new QTimer(this);
  tmrRefresh->setInterval(TUserManage::RefreshIntervalMs);
  connect(tmrRefresh, &QTimer::timeout, this, [this] { users_.RefreshTick(); });
  connect(session_.get(), &TSession::signedIn, this, [this] {
    if (!users_.RefreshEnabled()) {
      users_.StartRefresh();
      tmrRefresh->start();
    }
  });
  ConnectSession();
  setWindowTitle(ChatCFG->SiteName);
  PlaceOnScreen();
}

TfrmChatIM::~TfrmChatIM()
{
  // The threads that use the drive and the session are joined by Destroy before these go.
  shell_->Destroy();
  packDrive_.reset();
  packManage_.reset();
  contactHandlers_.reset();
  session_.reset();
  shell_.reset();
  hotKeys_.reset();
  player_.reset();
}

void TfrmChatIM::BuildLoginPanel()
{
  setWindowFlag(Qt::WindowMaximizeButtonHint, false);
  resize(240, 520);
  PanelLogin = new QWidget(this);
  PanelLogin->setObjectName(QStringLiteral("Form"));
  auto* layout = new QVBoxLayout(PanelLogin);
  auto* caption = new QLabel(QStringLiteral("欢迎使用"), PanelLogin);
  caption->setObjectName(QStringLiteral("Caption"));
  caption->setAlignment(Qt::AlignCenter);
  layout->addStretch(1);
  layout->addWidget(caption);
  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel(QStringLiteral("用户号码："), PanelLogin), 0, 0);
  cbUserID = new QComboBox(PanelLogin);
  cbUserID->setEditable(true);
  grid->addWidget(cbUserID, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("密    码："), PanelLogin), 1, 0);
  edPassword = new QLineEdit(PanelLogin);
  edPassword->setEchoMode(QLineEdit::Password);
  grid->addWidget(edPassword, 1, 1);
  layout->addLayout(grid);
  cbSavePWD = new QCheckBox(QStringLiteral("记住密码"), PanelLogin);
  cbHideLogin = new QCheckBox(QStringLiteral("隐身登录"), PanelLogin);
  auto* flags = new QHBoxLayout;
  flags->addWidget(cbSavePWD);
  flags->addWidget(cbHideLogin);
  layout->addLayout(flags);
  btnLogin = new QPushButton(QStringLiteral("登录"), PanelLogin);
  layout->addWidget(btnLogin, 0, Qt::AlignHCenter);
  lbState = new QLabel(PanelLogin);
  lbState->setObjectName(QStringLiteral("lbState"));
  lbState->setTextFormat(Qt::PlainText);
  lbState->setAlignment(Qt::AlignCenter);
  lbState->setWordWrap(true);
  layout->addWidget(lbState);
  layout->addStretch(2);
  setCentralWidget(PanelLogin);
}

void TfrmChatIM::ConnectSession()
{
  connect(btnLogin, &QPushButton::clicked, this, &TfrmChatIM::btnLoginClick);
  connect(edPassword, &QLineEdit::returnPressed, this, &TfrmChatIM::btnLoginClick);
  connect(session_.get(), &TSession::phaseChanged, this, &TfrmChatIM::ShowPhase);
  // Notices open without blocking: inbound dispatch waits for the slot to return.
  const auto notice = [this](const QString& text) { ShowNotice(text, false, this); };
  connect(session_.get(), &TSession::tokenTimedOut, this, notice);
  connect(session_.get(), &TSession::loginTimedOut, this, notice);
  connect(session_.get(), &TSession::loginRefused, this, notice);
  connect(session_.get(), &TSession::forcedSignOut, this, notice);
  connect(session_.get(), &TSession::serverTestSucceeded, this, notice);
  const auto noticeAndShow = [this](const QString& text) {
    showNormal();
    raise();
    ShowNotice(text, false, this);
  };
  connect(session_.get(), &TSession::connectionLost, this, noticeAndShow);
  connect(session_.get(), &TSession::serverClosed, this, noticeAndShow);
  connect(session_.get(), &TSession::systemMessage, this,
          [this](int, const QString& text) { ShowNotice(text, false, this); });
  session_->Hooks.openStore = [this](TUserNo user) {
    if (!::datChatIM)
      return false;
    if (::datChatIM->OpenStore(user))
      return true;
    // The file stays as it is; the user is told why the history is not available.
    ShowNotice(::datChatIM->LastErrorText(), false, this);
    return false;
  };
  session_->Hooks.saveFriends = [this] {
    if (::datChatIM && ::datChatIM->IsOpen()) {
      SaveFriendGroups(*::datChatIM, groups_);
      SaveFriends(*::datChatIM, friends_);
    }
  };
  session_->Hooks.playMessageSound = [] {
    if (SoundThread && UserConfig && UserConfig->SoundOn)
      SoundThread->Play(UserConfig->MsgSound);
  };
}

void TfrmChatIM::btnLoginClick()
{
  bool ok = false;
  const qint32 number = cbUserID->currentText().trimmed().toInt(&ok);
  if (!ok || number <= 0) {
    ShowNotice(QStringLiteral("请输入正确的用户号码"), false, this);
    return;
  }
  if (edPassword->text().isEmpty()) {
    ShowNotice(QStringLiteral("请输入密码"), false, this);
    return;
  }
  session_->SignIn(TUserNo(number), edPassword->text(), cbHideLogin->isChecked() ? 2 : 0);
}

void TfrmChatIM::ShowPhase(int phase)
{
  const bool signedOut = phase == static_cast<int>(TSession::TPhase::SignedOut);
  cbUserID->setEnabled(signedOut);
  edPassword->setEnabled(signedOut);
  btnLogin->setEnabled(signedOut);
  switch (static_cast<TSession::TPhase>(phase)) {
  case TSession::TPhase::SignedOut: lbState->clear(); break;
  case TSession::TPhase::Token:
  case TSession::TPhase::Login: lbState->setText(QStringLiteral("正在登录...")); break;
  case TSession::TPhase::SignedIn:
    lbState->setText(QStringLiteral("%1 (%2) 已登录").arg(OwnUser.NickName).arg(OwnUser.UserID.value));
    break;
  }
}

void TfrmChatIM::PlaceOnScreen()
{
  // 20 pixels from the top, 300 pixels left of the screen's right edge.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    move(area.right() + 1 - 300, area.top() + 20);
  }
}

void TfrmChatIM::showEvent(QShowEvent* event)
{
  QMainWindow::showEvent(event);
  if (firstShow_) {
    firstShow_ = false;
    DebugClear();  // once, while the login panel is prepared
  }
}

void TfrmChatIM::closeEvent(QCloseEvent* event)
{
  const QString refusal = shell_->CloseQuery();
  if (!refusal.isEmpty()) {
    event->ignore();
    ShowNotice(refusal, false, this);
    return;
  }
  shell_->Close();
  event->accept();
}

void TfrmChatIM::ShowNotice(const QString& text, bool modal, QWidget* parent)
{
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

// ---- the other windows ----------------------------------------------------------------------------------------

TfrmSetUserInfo::TfrmSetUserInfo(QWidget* parent) : QWidget(parent)
{
  setObjectName(QStringLiteral("frmSetUserInfo"));
  setWindowTitle(QStringLiteral("个人设置"));
}

TfrmShowWeb::TfrmShowWeb(QWidget* parent) : QWidget(parent)
{
  setObjectName(QStringLiteral("frmShowWeb"));
  setWindowTitle(QString());
  resize(392, 266);
}

// ---- creation ------------------------------------------------------------------------------------------------

TProgramWindows::TProgramWindows() = default;
TProgramWindows::TProgramWindows(TProgramWindows&&) noexcept = default;

TProgramWindows::~TProgramWindows()
{
  frmShowWeb.reset();
  ::datChatIM = nullptr;
  datChatIM.reset();
  frmSetUserInfo.reset();
  frmAudio.reset();
  frmChatIM.reset();
}

TProgramWindows CreateProgramWindows(const QString& exeDir)
{
  TProgramWindows windows;
  windows.frmChatIM = std::make_unique<TfrmChatIM>(exeDir);
  windows.frmAudio = std::make_unique<TfrmAudio>();
  windows.frmSetUserInfo = std::make_unique<TfrmSetUserInfo>();
  const QString storePassword = ChatCFG && ChatCFG->StorePassword ? *ChatCFG->StorePassword : DefaultStorePassword();
  windows.datChatIM = std::make_unique<TdatChatIM>(WithoutTrailingSlash(exeDir), storePassword);
  ::datChatIM = windows.datChatIM.get();
  windows.frmShowWeb = std::make_unique<TfrmShowWeb>();
  return windows;
}

bool LoadSkin(const QString& exeDir)
{
  QFile file(ResolveProgramPath(exeDir, QStringLiteral("Skin/zv2008.qss")));
  if (!file.open(QIODevice::ReadOnly)) {
    DebugError(QStringLiteral("LoadSkin: no skin file in ") + exeDir + QStringLiteral("Skin/"));
    return false;
  }
  qApp->setStyleSheet(QString::fromUtf8(file.readAll()));
  return true;
}
