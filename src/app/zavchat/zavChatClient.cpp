/*
 * Gives zavchat a full chat client with no windows. The constructor builds the app shell, session,
 * packet dispatcher and driver, contact and chat handlers and the message store in dependency
 * order, and wires the session's sign-in signals to done_ and reason_. Callers then sign in, wait
 * and send; every wait is WaitUntil, which polls a condition while running the Qt event loop, so
 * handlers and timers keep working meanwhile. The destructor closes the shell first and frees the
 * parts in reverse.
 */
#include "zavChatClient.h"

#include "zavAppLocks.h"
#include "zavDebug.h"
#include "zavPaths.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

TChatClient::TChatClient(const QString& exeDir)
{
  shell_ = std::make_unique<TAppShell>(exeDir, player_, nullptr);
  session_ = std::make_unique<TSession>();
  // The session is installed before the shell is created, and started only once the driver exists.
  InstallSession(*shell_, *session_);
  shell_->Create(&context_);
  manage_ = std::make_unique<TPackManage>();
  drive_ = std::make_unique<TPackDrive>(*manage_, *RecvPackList, csRecvPack, &context_);
  StartSession(*shell_, *session_, *drive_, &users_, &friends_);
  // One sender, going to the session, is shared by the contact and chat handlers.
  const auto send = [session = session_.get()](const QByteArray& packet) { session->SendToServer(packet); };
  contacts_ = std::make_unique<TContactHandlers>(users_, friends_, groups_, crowds_, OwnUser);
  contacts_->SetSend(send);
  contacts_->RegisterHandlers(*manage_);
  ConnectContactHandlers(*session_, *contacts_);
  const QString storePassword = ChatCFG && ChatCFG->StorePassword ? *ChatCFG->StorePassword : DefaultStorePassword();
  store_ = std::make_unique<TdatChatIM>(WithoutTrailingSlash(exeDir), storePassword);
  chat_ = std::make_unique<TChatHandlers>(users_, friends_, OwnUser, *UnreadList);
  chat_->SetSend(send);
  chat_->SetStore(store_.get());
  // Read each time a reply is due, so the text set by GoAway applies from then on.
  chat_->AutoReplyText = [this] { return awayText_; };
  chat_->HoldAck = [this] { return drive_->HoldCurrent(); };
  chat_->RegisterHandlers(*manage_);
  QObject::connect(contacts_.get(), &TContactHandlers::friendsChanged, chat_.get(), [this] {
    // friendsArrived_ is never reset, so WaitFriends returns at once after the first friend list.
    friendsArrived_ = true;
    chat_->FriendsChanged();
  });
  QObject::connect(session_.get(), &TSession::sessionReset, chat_.get(), &TChatHandlers::SessionEnded);

  session_->Hooks.openStore = [this](TUserNo user) {
    if (store_->OpenStore(user))
      return true;
    DebugError(store_->LastErrorText());
    return false;
  };
  // The first failure's text is kept and later ones only set done_. A blank text becomes, for
  // example, "sign-in failed (N)" with that signal's exit code.
  const auto fail = [this](int code) {
    return [this, code](const QString& text) {
      if (!done_)
        reason_ = text.trimmed().isEmpty() ? QStringLiteral("sign-in failed (%1)").arg(code) : text.trimmed();
      done_ = true;
    };
  };
  QObject::connect(session_.get(), &TSession::loginRefused, &context_, fail(ExitRefused));
  QObject::connect(session_.get(), &TSession::tokenTimedOut, &context_, fail(ExitNoServer));
  QObject::connect(session_.get(), &TSession::loginTimedOut, &context_, fail(ExitNoServer));
  QObject::connect(session_.get(), &TSession::signedIn, &context_, [this] { done_ = true; });
  QObject::connect(chat_.get(), &TChatHandlers::systemNotice, &context_,
                   [](const QString& text) { DebugMsg(QStringLiteral("系统消息: ") + text); });
}

TChatClient::~TChatClient()
{
  // The shell is closed first; the driver goes before the dispatcher it works on, and the shell
  // goes last.
  shell_->Close();
  shell_->Destroy();
  drive_.reset();
  manage_.reset();
  chat_.reset();
  contacts_.reset();
  session_.reset();
  store_.reset();
  shell_.reset();
}

void TChatClient::SetServer(const QString& host, int tokenPort)
{
  if (!ChatCFG)
    return;
  ChatCFG->ServerList = QStringList{host};
  ChatCFG->TokenPort = tokenPort;
  // The server port is the one after the token port: 8000 gives 8001. Without a configuration
  // nothing changes.
  ChatCFG->ServerPort = tokenPort + 1;
}

bool TChatClient::WaitUntil(const std::function<bool()>& pred, int ms)
{
  QElapsedTimer clock;
  clock.start();
  // The condition is checked before any waiting, so a condition already true returns true even
  // with ms 0. Each pass handles events for up to 10 ms and then sleeps 2 ms.
  while (!pred()) {
    if (clock.elapsed() >= ms)
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

int TChatClient::SignIn(TUserNo user, const QString& password)
{
  done_ = false;
  reason_.clear();
  bool refused = false;
  // A refusal is tracked on its own because reason_ does not tell it apart from a timeout; the
  // connection lasts only for this call.
  const QMetaObject::Connection watch =
      QObject::connect(session_.get(), &TSession::loginRefused, &context_, [&refused] { refused = true; });
  if (!session_->SignIn(user, password)) {
    reason_ = QStringLiteral("cannot start signing in");
    return ExitFailed;
  }
  // The session's own timers give up on a silent server; this is a last bound.
  WaitUntil([this] { return done_; }, 120000);
  QObject::disconnect(watch);
  // Signed in gives ExitOk and a refusal ExitRefused; anything else cancels the session and gives
  // ExitNoServer.
  if (session_->Phase() == TSession::TPhase::SignedIn)
    return ExitOk;
  if (refused)
    return ExitRefused;
  if (reason_.isEmpty())
    reason_ = QStringLiteral("no answer from the server");
  session_->Cancel();
  return ExitNoServer;
}

bool TChatClient::GoAway(const QString& replyText)
{
  awayText_ = replyText;
  session_->ChangeStatus(StatusAway);
  // True once the server's status change reaches OwnUser, within 5 s.
  return WaitUntil([] { return OwnUser.Status == StatusAway; }, 5000);
}

bool TChatClient::WaitFriends(int ms)
{
  return WaitUntil([this] { return friendsArrived_; }, ms);
}

bool TChatClient::WaitAcknowledged(int ms)
{
  // A fragment is sent three times, 500 ms apart, and forgotten after the third: an empty send table within the
  // first second means the server acknowledged every fragment.
  return MainUDP && WaitUntil([] { return MainUDP->PendingCount() == 0; }, ms);
}

void TChatClient::SignOut()
{
  // Only a signed-in session is signed out; the wait of up to 1 s lets the sign-out be
  // acknowledged.
  if (session_->Phase() != TSession::TPhase::SignedIn)
    return;
  session_->SignOut();
  WaitAcknowledged(1000);
}
