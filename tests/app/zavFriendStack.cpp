/*
 * Builds one client from the program's pieces in the order the main window wires them, then signs
 * it in. The constructor creates the owner widget and shell, installs and starts the session with
 * the packet dispatcher, and registers the contact and friend handlers on that dispatcher. The
 * friend windows and the settings window then get pointers into the same registries and OwnUser.
 * The destructor removes the windows before destroying the shell, and the dispatcher before the
 * handlers registered on it. SignIn clears a flag that the contact handlers set on friendsChanged,
 * then waits for it.
 */
#include "zavFriendStack.h"

#include "zavAppLocks.h"

#include <QEventLoop>
#include <QTimer>

// Polls every 5 ms inside a local event loop, so queued signals and sockets keep running. The
// single-shot guard ends the loop after guardMs. The last call to condition decides the result, so
// a condition that is already true returns without entering the loop.
bool SpinUntil(const std::function<bool()>& condition, int guardMs)
{
  QEventLoop loop;
  QTimer poll;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (condition())
      loop.quit();
  });
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  poll.start(5);
  guard.start(guardMs);
  if (!condition())
    loop.exec();
  return condition();
}

TFriendStack::TFriendStack(const QString& exeDir, quint16 tokenPort)
{
  owner_ = std::make_unique<QWidget>();
  owner_->setWindowTitle(QStringLiteral("ZAVIO"));
  shell_ = std::make_unique<TAppShell>(exeDir, player_, nullptr);
  session_ = std::make_unique<TSession>();
  InstallSession(*shell_, *session_);
  shell_->Create(owner_.get());
  ChatCFG->ServerList = QStringList{QStringLiteral("127.0.0.1")};
  ChatCFG->TokenPort = tokenPort;
  // The IM port is taken as the one just above the token port.
  ChatCFG->ServerPort = tokenPort + 1;
  manage_ = std::make_unique<TPackManage>();
  drive_ = std::make_unique<TPackDrive>(*manage_, *RecvPackList, csRecvPack, session_.get());
  StartSession(*shell_, *session_, *drive_, &users_, &friends_);
  contacts_ = std::make_unique<TContactHandlers>(users_, friends_, groups_, crowds_, OwnUser);
  contacts_->SetSend([s = session_.get()](const QByteArray& packet) { s->SendToServer(packet); });
  contacts_->RegisterHandlers(*manage_);
  ConnectContactHandlers(*session_, *contacts_);
  QObject::connect(contacts_.get(), &TContactHandlers::friendsChanged, [this] { friendsIn_ = true; });

  friendHandlers_ = std::make_unique<TFriendHandlers>(users_, friends_, OwnUser);
  friendHandlers_->SetSend([s = session_.get()](const QByteArray& packet) { s->SendToServer(packet); });
  friendHandlers_->RegisterHandlers(*manage_);

  TFriendContext ctx;
  ctx.users = &users_;
  ctx.friends = &friends_;
  ctx.groups = &groups_;
  ctx.own = &OwnUser;
  ctx.handlers = friendHandlers_.get();
  ctx.contacts = contacts_.get();
  ctx.onlineCount = [s = session_.get()] { return s->OnlineCount(); };
  ctx.exeDir = exeDir;
  ctx.owner = owner_.get();
  windows_ = std::make_unique<TFriendWindows>(ctx);
  settings_ = std::make_unique<TfrmSetUserInfo>();
  settings_->Attach({&OwnUser, friendHandlers_.get(), windows_->Context().heads,
                     [s = session_.get()] { return s->Phase() == TSession::TPhase::SignedIn; }});
}

TFriendStack::~TFriendStack()
{
  settings_.reset();
  windows_.reset();
  shell_->Destroy();
  drive_.reset();
  manage_.reset();
  friendHandlers_.reset();
  contacts_.reset();
  session_.reset();
  shell_.reset();
}

bool TFriendStack::SignIn(TUserNo user, const QString& password)
{
  friendsIn_ = false;
  if (!session_->SignIn(user, password))
    return false;
  // The session's SignIn only starts the exchange; this waits, up to the default 20-second guard,
  // for the phase to reach SignedIn.
  if (!SpinUntil([this] { return session_->Phase() == TSession::TPhase::SignedIn; }))
    return false;
  UserConfig->UserID = user.value;
  UserConfig->LoadSettings();
  // The friend list follows the group list; a user without friends gets none, so a short wait is enough then.
  SpinUntil([this] { return friendsIn_ && groups_.LastIndex() >= 0; }, 3000);
  return groups_.LastIndex() >= 0;
}
