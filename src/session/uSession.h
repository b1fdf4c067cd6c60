// The session with the IM server: the token phase on the token channel, the login on the main channel, the steps
// after a successful login, the heartbeat, status changes and every way a session ends.
//
// TSession lives on the main thread and plays the main window's part for the session's own window messages
// (1927 connection lost, 1928 token answer taken, 1933 login refused): they are posted to it.  What the windows
// show is announced through signals (connect them with direct or queued connections; never open a modal dialog
// from a slot, since inbound dispatch waits for it); steps that the main window performs in a fixed place of an
// algorithm are hooks.
//
// Threads: OnTokenData runs on the token channel's receive thread and OnMainData on the main channel's; both only
// check, parse and hand over (a posted message, the inbound queue).  SendShakeHand runs on the heartbeat thread.
// Everything else runs on the main thread.  The values the other threads need (server address and port, session
// key, header values, the token servers) are kept in atomics or under the session's own lock.
#pragma once

#include "PackManage.h"
#include "ShakeHandThread.h"
#include "uPackSession.h"
#include "uPackUdp.h"
#include "zavChatCommand.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class TzavChatCFG;
class TUserManage;
class TUserFriendManage;
class TAppShell;
class TPackDrive;
class TContactHandlers;

// What the session works with; the program takes them from the shell once it is created.
struct TSessionEnv {
  TzavUDP* mainUdp = nullptr;            // IM server channel (encrypted)
  TPackUdp* tokenUdp = nullptr;          // token channel (plain)
  TzavChatCFG* cfg = nullptr;            // ServerList, ports, SessionKey, ServerIP, LastAnswerTick, texts
  TUserRec* own = nullptr;               // the own record (OwnUser in the program)
  TUserManage* users = nullptr;          // the user registry; may be null
  TUserFriendManage* friends = nullptr;  // the friend list; may be null
  // Appends a decrypted packet to the inbound queue (receive thread); false when the queue is gone or has no room
  // for it (the channel then leaves it for the server to send again).
  std::function<bool(QByteArray)> queue;
  // The same with the acknowledgement the channel holds back for the packet, released once it was dispatched;
  // used instead of queue when set.
  std::function<bool(TInboundPacket)> queueHeld;
};

class TSession : public QObject {
  Q_OBJECT

public:
  enum class TPhase { SignedOut, Token, Login, SignedIn };

  struct THooks {
    std::function<bool(TUserNo)> openStore;  // opens the user's local database
    std::function<void()> afterSignIn;       // the main window's steps after sign-in (caption, panel, trees, ...)
    std::function<void()> saveFriends;       // friend groups and friends to the local store
    std::function<void()> playMessageSound;  // the user's message sound, when sounds are on
    std::function<void()> resumeHeartbeat;
    std::function<void()> suspendHeartbeat;
  };

  // Texts shown by the session (the home-page address and site name are appended where the text needs them).
  static inline const QString kTimeoutText = QStringLiteral("连接服务器超时, 请稍候再试\r");
  static inline const QString kHomePageLabel = QStringLiteral("澜语主页: ");
  static inline const QString kSignedInElsewhere = QStringLiteral("你的号在别处登录,你被迫下线");
  static inline const QString kConnectionLost = QStringLiteral("因网络问题导致掉线");
  static inline const QString kServerClosed = QStringLiteral("服务器关闭！\r");
  static inline const QString kServerTestOk = QStringLiteral("服务器连接测试成功！");

  explicit TSession(TSessionPeriods periods = {}, TTickSource clock = {}, QObject* parent = nullptr);
  ~TSession() override;

  THooks Hooks;

  // Main thread, while signed out (and before the channels deliver anything to the session).
  void SetEnv(TSessionEnv env);
  const TSessionEnv& Env() const { return env_; }
  const TSessionPeriods& Periods() const { return periods_; }

  // Registers the session's handlers: AnsLogin, AnsChangeState, CmdFriendState, AnsShakeHand, CmdServerClose,
  // CmdSystemMessage.
  void RegisterHandlers(TPackManage& manage);

  // --- user actions (main thread) ----------------------------------------------------------------------------
  // Starts a sign-in: the own number, the password as typed, the status to sign in with (0, or 2 hidden).  False
  // (nothing happens) unless signed out.
  bool SignIn(TUserNo user, const QString& password, quint8 loginStatus = StatusOnline);
  // "取消登录": both timers stop, ServerIP and SessionID 0, signed out.
  void Cancel();
  // The status menu while signed in: 0, 1, 2 ask the server (nothing changes until AnsChangeState); 3 signs out.
  void ChangeStatus(quint8 status);
  // "离线": CmdChangeState 3, friends saved, session reset.
  void SignOut();
  // The common end of a session.
  void ResetSession();
  // Own LoginState -3 and no login attempts counted (program start).
  void ResetLogin();
  // "测试连接": CmdServerTest to the server at the port; its answer is accepted from there only.
  void SendServerTest(const QString& host, quint16 port);

  void SendLogin();
  void SendChangeState(quint8 status);
  // Any thread: CmdShakeHand with the current header values.
  void SendShakeHand();
  // Any thread: one command packet to the IM server under the session key (nothing while no server is known).
  void SendToServer(const QByteArray& packet);

  // --- timers (main thread; public so that tests can step them) ------------------------------------------------
  void TokenTimeTimer();
  void LoginTimerTimer();

  // --- receive threads -----------------------------------------------------------------------------------------
  void OnTokenData(TPackUdp* sender, int32_t ip, int32_t len, const char* data, uint16_t port);
  // False only when the inbound queue refused the packet (its channel then leaves it for the server's resend).
  bool OnMainData(TPackUdp* sender, int32_t ip, int32_t len, const char* data, uint16_t port);

  // --- handlers (main thread, through the dispatcher) ----------------------------------------------------------
  void DoAnsLogin(const QByteArray& packet);
  void DoAnsChangeState(const QByteArray& packet);
  void DoCmdFriendState(const QByteArray& packet);
  void DoAnsShakeHand(const QByteArray& packet);
  void DoCmdServerClose(const QByteArray& packet);
  void DoCmdSystemMessage(const QByteArray& packet);

  // --- state -------------------------------------------------------------------------------------------------
  TPhase Phase() const { return phase_; }
  int LoginCount() const { return loginCount_; }
  int TokenTag() const { return tokenTag_; }
  qint32 OnlineCount() const { return onlineCount_; }
  const QString& RefusalReason() const { return refusalReason_; }
  int64_t LastAnswerTick() const { return lastAnswerTick_.load(); }
  bool TokenTimerActive() const { return tokenTimer_.isActive(); }
  bool LoginTimerActive() const { return loginTimer_.isActive(); }
  THeartbeat& Heartbeat() { return heartbeat_; }
  int64_t Now() const { return clock_(); }

  // "****" for a secret value in the log.
  static QString Masked();

signals:
  void phaseChanged(int phase);    // TPhase: the login panel, the signing-in panel, the trees
  void trayCycling(bool cycling);  // false: the tray icon shows image 3 without cycling
  void tokenTimedOut(const QString& text);
  void loginTimedOut(const QString& text);
  void loginRefused(const QString& reason);          // show as plain text; the validation picture is renewed
  void accountChanged(qint32 previous, qint32 now);  // before the new account's record is taken
  void signedIn();
  void sessionReset();  // own status and friend trees to redraw
  void ownStatusChanged(int status);
  void friendStatusChanged(qint32 user, int status);
  void onlineCountChanged(int count);
  void forcedSignOut(const QString& text);
  void connectionLost(const QString& text);           // the main window is shown with the notice
  void serverClosed(const QString& text);             // the main window is shown with the notice
  void systemMessage(int kind, const QString& text);  // kind 0 pop-up, 1 web page window
  void serverTestSucceeded(const QString& text);

protected:
  bool event(QEvent* e) override;

private:
  void SetPhase(TPhase phase);
  void StartLoginPhase();
  void OnTokenAnswer(qintptr attempt);
  void OnLoginRefused();
  void OnConnectionLost();
  void SetServer(uint32_t ip, uint32_t key);
  void ClearServer();
  void UpdateHead();
  void SendHeadOnly(TCmdCode code);
  void TouchAnswer();
  QString HomePage() const;

  TSessionPeriods periods_;
  TTickSource clock_;
  TSessionEnv env_;
  TPhase phase_ = TPhase::SignedOut;
  QTimer tokenTimer_;
  QTimer loginTimer_;
  int tokenTag_ = 0;
  int loginCount_ = 0;
  qint32 onlineCount_ = 0;
  QString refusalReason_;
  TUserNo lastSignedIn_;

  // Read by the receive threads and the heartbeat thread.
  std::atomic<uint32_t> serverIp_{0};
  std::atomic<uint32_t> sessionKey_{0};
  std::atomic<int> serverPort_{0};
  std::atomic<int64_t> lastAnswerTick_{0};

  // Guarded by wireLock_.
  mutable std::mutex wireLock_;
  THeadFields head_;
  std::vector<int32_t> tokenServers_;  // the resolved token servers of this attempt
  int tokenPort_ = 0;
  qintptr tokenAttempt_ = 0;  // counts sign-in attempts
  bool tokenOpen_ = false;    // an AnsToken is accepted (token phase, no answer taken yet)
  std::optional<TAnsToken> tokenAnswer_;
  int32_t testIp_ = 0;
  int testPort_ = -1;

  THeartbeat heartbeat_;
};

// Plugs the session into the shell's hooks (inbound data of both channels, login state, offline status at close,
// signed-out start).  Call it before TAppShell::Create.
// The registries follow the session: ResetForAccount on accountChanged (directly, so the registries are empty
// before the new account's own record is registered) and SetAllOffline on sessionReset.
void ConnectContactHandlers(TSession& session, TContactHandlers& handlers);

void InstallSession(TAppShell& shell, TSession& session);
// After TAppShell::Create: hands the shell's channels, settings and queue to the session, plugs the drive and the
// heartbeat into their threads and the heartbeat's pause and resume into the session.  users and friends may be
// null.  See AttachPackDrive on when the drive thread's hook may be set.
void StartSession(TAppShell& shell, TSession& session, TPackDrive& drive, TUserManage* users,
                  TUserFriendManage* friends);
