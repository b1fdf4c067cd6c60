/*
 * Drives a client's sign-in and session lifetime. SignIn asks each configured token server for an
 * IM server every few seconds. The first accepted AnsToken is handed to the main thread by a
 * window message; it sets the server and starts repeated CmdLogin, and AnsLogin moves the session
 * to SignedIn and sends the first requests. Main-channel packets are filtered by server address
 * and port, decrypted and queued, and the registered handlers update the own record and friend
 * statuses. wireLock_ guards the header copy and the token state shared between threads. SignOut,
 * a server close, a lost connection and an Offline status answer all end in ResetSession.
 */
#include "uSession.h"

#include "PackDriveThread.h"
#include "UserFriendManage.h"
#include "uContactHandlers.h"
#include "uCrypt.h"
#include "uUserManage_IM.h"
#include "zavAppLocks.h"
#include "zavChatCFG.h"
#include "zavDebug.h"
#include "zavLocks.h"
#include "zavShell.h"
#include "zavWindowMessage.h"

#include <QMetaObject>

#include <algorithm>

namespace {

// LoginState values of the own record; LoginTimerTimer keeps sending CmdLogin only while it is
// kSignedOut.
constexpr qint32 kSignedOut = -3;
constexpr qint32 kSignedIn = 0;

}  // namespace

TSession::TSession(TSessionPeriods periods, TTickSource clock, QObject* parent)
    : QObject(parent),
      periods_(periods),
      clock_(clock ? std::move(clock) : TTickSource(SteadyTickMs)),
      heartbeat_(
          clock_, lastAnswerTick_, [this] { SendShakeHand(); }, this, periods.SilenceLimitMs)
{
  tokenTimer_.setInterval(periods_.TokenIntervalMs);
  loginTimer_.setInterval(periods_.LoginIntervalMs);
  connect(&tokenTimer_, &QTimer::timeout, this, &TSession::TokenTimeTimer);
  connect(&loginTimer_, &QTimer::timeout, this, &TSession::LoginTimerTimer);
  // Seeded with now, so the heartbeat finds no silence before the first answer has had time to
  // arrive.
  lastAnswerTick_.store(clock_());
}

TSession::~TSession() = default;

// Written into the debug log in place of the password.
QString TSession::Masked()
{
  return QStringLiteral("****");
}

void TSession::SetEnv(TSessionEnv env)
{
  env_ = std::move(env);
  // head_ is rebuilt so every later header carries the new own record's values.
  UpdateHead();
}

void TSession::RegisterHandlers(TPackManage& manage)
{
  manage.Register(TCmdCode::AnsLogin, [this](const QByteArray& p) { DoAnsLogin(p); });
  manage.Register(TCmdCode::AnsChangeState, [this](const QByteArray& p) { DoAnsChangeState(p); });
  manage.Register(TCmdCode::CmdFriendState, [this](const QByteArray& p) { DoCmdFriendState(p); });
  manage.Register(TCmdCode::AnsShakeHand, [this](const QByteArray& p) { DoAnsShakeHand(p); });
  manage.Register(TCmdCode::CmdServerClose, [this](const QByteArray& p) { DoCmdServerClose(p); });
  manage.Register(TCmdCode::CmdSystemMessage, [this](const QByteArray& p) { DoCmdSystemMessage(p); });
}

QString TSession::HomePage() const
{
  return env_.cfg ? env_.cfg->UrlIndex : QString();
}

void TSession::SetPhase(TPhase phase)
{
  // Emits only on a real change, so several stops on the way to SignedOut give one phaseChanged.
  if (phase_ == phase)
    return;
  phase_ = phase;
  emit phaseChanged(static_cast<int>(phase));
}

// ---- server values ------------------------------------------------------------------------------------------

void TSession::SetServer(uint32_t ip, uint32_t key)
{
  // Without a configuration serverPort_ keeps its previous value; only address and key are stored.
  if (env_.cfg) {
    env_.cfg->ServerIP = ip;
    env_.cfg->SessionKey = static_cast<int32_t>(key);
    serverPort_.store(env_.cfg->ServerPort);
  }
  sessionKey_.store(key);
  serverIp_.store(ip);
}

void TSession::ClearServer()
{
  // A zero address makes SendToServer drop everything and OnMainData ignore every packet, and it
  // tells TokenTimeTimer that no server was found.
  serverIp_.store(0);
  if (env_.cfg)
    env_.cfg->ServerIP = 0;
}

void TSession::UpdateHead()
{
  // Locked because SendShakeHand copies head_ from the heartbeat thread while the main thread
  // rewrites it.
  const std::lock_guard guard(wireLock_);
  head_ = env_.own ? HeadFieldsOf(*env_.own) : THeadFields{};
}

void TSession::TouchAnswer()
{
  const int64_t now = clock_();
  lastAnswerTick_.store(now);
  if (env_.cfg)
    env_.cfg->LastAnswerTick = now;
}

void TSession::SendToServer(const QByteArray& packet)
{
  // Reads only atomics, so the heartbeat thread can send through it; with no server the packet is
  // dropped without notice.
  const uint32_t ip = serverIp_.load();
  if (!env_.mainUdp || ip == 0)
    return;
  env_.mainUdp->SendCmd(static_cast<int32_t>(ip), static_cast<uint16_t>(serverPort_.load()), sessionKey_.load(),
                        static_cast<int32_t>(packet.size()), packet.constData());
}

void TSession::SendHeadOnly(TCmdCode code)
{
  THeadFields head;
  {
    // The copy is taken under the lock and the packet is written outside it.
    const std::lock_guard guard(wireLock_);
    head = head_;
  }
  SendToServer(TCmdHeadOnly{code, head}.Write());
}

void TSession::SendShakeHand()
{
  SendHeadOnly(TCmdCode::CmdShakeHand);
}

void TSession::SendChangeState(quint8 status)
{
  TCmdStatus cmd;
  cmd.Code = TCmdCode::CmdChangeState;
  {
    const std::lock_guard guard(wireLock_);
    cmd.Head = head_;
  }
  cmd.Status = status;
  SendToServer(cmd.Write());
}

void TSession::SendLogin()
{
  if (!env_.own)
    return;
  // Only UserID and NetKey go into the header; the password travels as the MD5Hex digest of its
  // UTF-8 bytes.
  TCmdLogin cmd;
  cmd.Head.UserID = env_.own->UserID;
  cmd.Head.NetKey = env_.own->NetKey;
  cmd.Digest = MD5Hex(env_.own->UserPwd.toUtf8());
  cmd.LoginStatus = env_.own->LoginStatus;
  SendToServer(cmd.Write());
  DebugMsg(QStringLiteral("SendCmdLogin"));
}

// ---- sign-in --------------------------------------------------------------------------------------------------

void TSession::ResetLogin()
{
  if (env_.own)
    env_.own->LoginState = kSignedOut;
  loginCount_ = 0;
}

bool TSession::SignIn(TUserNo user, const QString& password, quint8 loginStatus)
{
  // Only from SignedOut and with configuration, own record and both channels present; otherwise
  // false and nothing changes.
  if (phase_ != TPhase::SignedOut || !env_.own || !env_.cfg || !env_.tokenUdp || !env_.mainUdp)
    return false;
  env_.own->UserID = user;
  env_.own->UserPwd = password;
  env_.own->LoginStatus = loginStatus;
  // Every attempt starts afresh: the session id and server of a failed attempt are gone.
  env_.own->SessionID = TSessionId{};
  ClearServer();
  UpdateHead();
  loginCount_ = 0;
  tokenTag_ = 0;
  {
    const std::lock_guard guard(wireLock_);
    // A new attempt number makes OnTokenAnswer drop a message posted for an earlier attempt;
    // tokenOpen_ admits one answer; tokenPort_ is kept so OnTokenData can check the port without
    // reading the configuration.
    ++tokenAttempt_;
    tokenOpen_ = true;
    tokenAnswer_.reset();
    tokenServers_.clear();
    tokenPort_ = env_.cfg->TokenPort;
  }
  SetPhase(TPhase::Token);
  tokenTimer_.start(periods_.TokenIntervalMs);
  // The first round goes out at once, so with a 3000 ms interval rounds leave at 0, 3 and 6 s.
  TokenTimeTimer();
  return true;
}

void TSession::TokenTimeTimer()
{
  // A tick left over after the phase moved on only stops the timer.
  if (phase_ != TPhase::Token || !env_.cfg) {
    tokenTimer_.stop();
    return;
  }
  // A server is already known, so the session moves straight on to the login phase.
  if (serverIp_.load() != 0) {
    tokenTimer_.stop();
    tokenTag_ = 0;
    StartLoginPhase();
    return;
  }
  // tokenTag_ counts rounds sent: ticks at 0, 3 and 6 s raise it to 1, 2 and 3, and the tick at 9
  // s finds 3 >= 3 and times out.
  if (tokenTag_ >= periods_.TokenRounds) {
    tokenTimer_.stop();
    tokenTag_ = 0;
    {
      const std::lock_guard guard(wireLock_);
      // Closed so an answer arriving after the time-out is refused.
      tokenOpen_ = false;
    }
    ClearServer();
    SetPhase(TPhase::SignedOut);
    emit trayCycling(false);
    emit tokenTimedOut(kTimeoutText + kHomePageLabel + HomePage());
    return;
  }
  const TzavChatCFG& cfg = *env_.cfg;
  // Unresolvable entries are skipped; each resolved address is recorded once, for the source check
  // in OnTokenData.
  for (const QString& entry : cfg.ServerList) {
    const int32_t ip = HostToIP(entry);
    DebugMsg(QStringLiteral("CmdToken: ") + entry + QString::number(cfg.ServerPort));
    if (ip == 0)
      continue;
    {
      const std::lock_guard guard(wireLock_);
      if (std::find(tokenServers_.begin(), tokenServers_.end(), ip) == tokenServers_.end())
        tokenServers_.push_back(ip);
    }
    TCmdToken cmd;
    cmd.ServerAddr = ip;
    const QByteArray packet = cmd.Write();
    env_.tokenUdp->Send(ip, static_cast<uint16_t>(cfg.TokenPort), true, static_cast<int32_t>(packet.size()),
                        packet.constData());
  }
  // Emitted every round, even when no entry resolved.
  emit trayCycling(true);
  ++tokenTag_;
}

void TSession::OnTokenData(TPackUdp*, int32_t ip, int32_t len, const char* data, uint16_t port)
{
  // Touches only lock-guarded state and posts its results to this object, so it does not depend on
  // the thread that calls it.
  const QByteArrayView packet(data, len);
  const std::optional<qint32> code = PeekCmdCode(packet);
  if (!code)
    return;
  if (*code == CodeOf(TCmdCode::AnsServerTest)) {
    {
      const std::lock_guard guard(wireLock_);
      // Only an answer from the address and port of the pending SendServerTest counts; clearing
      // testIp_ makes a duplicate answer fail the check.
      if (testIp_ == 0 || ip != testIp_ || port != testPort_)
        return;
      testIp_ = 0;
      testPort_ = -1;
    }
    QMetaObject::invokeMethod(
        this, [this] { emit serverTestSucceeded(kServerTestOk); }, Qt::QueuedConnection);
    return;
  }
  if (*code != CodeOf(TCmdCode::AnsToken))
    return;
  const TParseResult<TAnsToken> answer = TAnsToken::Read(packet);
  // An address of zero would mean no server, so such an answer is refused.
  if (!answer || answer->ServerIP == 0)
    return;
  qintptr attempt = 0;
  {
    const std::lock_guard guard(wireLock_);
    // Only the configured token servers at the token port, and only the first answer of an attempt.
    if (!tokenOpen_ || port != tokenPort_ ||
        std::find(tokenServers_.begin(), tokenServers_.end(), ip) == tokenServers_.end())
      return;
    tokenOpen_ = false;
    tokenAnswer_ = answer.value();
    attempt = tokenAttempt_;
  }
  // The answer stays in tokenAnswer_; only the attempt number travels in the message.
  WmTokenAnswer::Post(this, attempt);
}

void TSession::OnTokenAnswer(qintptr attempt)
{
  std::optional<TAnsToken> answer;
  {
    const std::lock_guard guard(wireLock_);
    // A newer SignIn owns the answer slot now, so this message is stale.
    if (attempt != tokenAttempt_)
      return;
    answer = std::move(tokenAnswer_);
    tokenAnswer_.reset();
  }
  if (!answer || phase_ != TPhase::Token || !env_.own)
    return;
  // SignIn clears the id, so a fresh attempt takes the token's session id.
  if (env_.own->SessionID.value == 0)
    env_.own->SessionID = answer->SessionID;
  SetServer(static_cast<uint32_t>(answer->ServerIP), static_cast<uint32_t>(answer->SessionKey));
  UpdateHead();
  DebugMsg(QStringLiteral("接收AnsToken") + env_.own->UserID.Key() + u' ' + Masked() + u' ' +
           QString::number(static_cast<uint32_t>(answer->ServerIP)));
  tokenTimer_.stop();
  tokenTag_ = 0;
  StartLoginPhase();
}

void TSession::StartLoginPhase()
{
  // First CmdLogin at once, then one every LoginIntervalMs.
  loginCount_ = 0;
  SetPhase(TPhase::Login);
  loginTimer_.start(periods_.LoginIntervalMs);
  LoginTimerTimer();
}

void TSession::LoginTimerTimer()
{
  if (phase_ != TPhase::Login || !env_.own) {
    loginTimer_.stop();
    return;
  }
  // With 5 requests at 5000 ms, CmdLogin goes out at 0, 5, 10, 15 and 20 s and the tick at 25 s
  // times out; once LoginState leaves kSignedOut, ticks do nothing.
  if (env_.own->LoginState == kSignedOut && loginCount_ >= periods_.LoginRequests) {
    loginTimer_.stop();
    ClearServer();
    env_.own->SessionID = TSessionId{};
    UpdateHead();
    SetPhase(TPhase::SignedOut);
    emit trayCycling(false);
    const QString site = env_.cfg ? env_.cfg->SiteName : QString();
    emit loginTimedOut(kTimeoutText + site + u':' + HomePage());
  } else if (env_.own->LoginState == kSignedOut) {
    SendLogin();
    ++loginCount_;
    emit trayCycling(true);
  }
}

void TSession::Cancel()
{
  tokenTimer_.stop();
  loginTimer_.stop();
  {
    const std::lock_guard guard(wireLock_);
    tokenOpen_ = false;
    tokenAnswer_.reset();
  }
  if (phase_ == TPhase::SignedIn)
    return;  // cancelling is for a sign-in under way
  ClearServer();
  if (env_.own)
    env_.own->SessionID = TSessionId{};
  UpdateHead();
  SetPhase(TPhase::SignedOut);
}

void TSession::SendServerTest(const QString& host, quint16 port)
{
  // One test is pending at a time: a new call replaces the expected address and port. The packet
  // carries an empty header.
  const int32_t ip = HostToIP(host);
  if (!env_.tokenUdp || ip == 0)
    return;
  {
    const std::lock_guard guard(wireLock_);
    testIp_ = ip;
    testPort_ = port;
  }
  const QByteArray packet = TCmdHeadOnly{TCmdCode::CmdServerTest, {}}.Write();
  env_.tokenUdp->Send(ip, port, true, static_cast<int32_t>(packet.size()), packet.constData());
}

// ---- inbound on the main channel ------------------------------------------------------------------------------

bool TSession::OnMainData(TPackUdp* channel, int32_t ip, int32_t len, const char* data, uint16_t port)
{
  // What is not queued is done with here: its acknowledgement, when the channel holds it back, goes now.
  const TPackUdp::TAckTicket ack = channel ? channel->HeldAck() : TPackUdp::TAckTicket{};
  // Releases the held acknowledgement and reports the packet as taken.
  const auto ignore = [channel, &ack] {
    if (channel)
      channel->ReleaseAck(ack);
    return true;
  };
  // Only the IM server of this session.
  const uint32_t server = serverIp_.load();
  // Also refuses empty or negative lengths.
  if (server == 0 || static_cast<uint32_t>(ip) != server || port != serverPort_.load() || len <= 0)
    return ignore();
  QByteArray plain;
  // Decoded with a key derived from the session key; a failed decode drops the packet.
  if (TEADecode(data, static_cast<std::size_t>(len), SessionTEAKey(sessionKey_.load()), plain) != TTEAStatus::Ok)
    return ignore();
  const auto code = PeekCmdCode(plain);
  if (!code)
    return ignore();  // the first int32 is not 56
  // The server's heartbeat answer counts as it arrives: behind a burst of other packets in the queue it would
  // otherwise come too late, and a busy peer could make the session give up on a live server.
  if (*code == CodeOf(TCmdCode::AnsShakeHand))
    lastAnswerTick_.store(clock_());
  // The held path sends the ticket along with the packet, to be released after dispatch; the plain
  // path releases it only when queuing succeeded and otherwise returns false.
  if (env_.queueHeld)
    return env_.queueHeld({std::move(plain), ack});
  if (!env_.queue)
    return ignore();
  return env_.queue(std::move(plain)) && ignore();
}

// ---- handlers -------------------------------------------------------------------------------------------------

void TSession::DoAnsLogin(const QByteArray& packet)
{
  const TParseResult<TAnsLogin> answer = TAnsLogin::Read(packet);
  if (!answer) {
    DebugError(QStringLiteral("AnsLogin: ") + answer.error());
    return;
  }
  DebugMsg(QStringLiteral("AnsLogin: ") + QString::number(answer->Result));
  if (phase_ != TPhase::Login || !env_.own)
    return;  // a late or repeated answer: signed in already, or the attempt is over
  // The refusal is finished in OnLoginRefused through a posted window message, with the reason
  // kept in refusalReason_ until then.
  if (answer->Result != 0) {
    refusalReason_ = answer->Reason;
    WmLoginRefused::Post(this);
    return;
  }
  // A second success while the record is already signed in changes nothing.
  if (env_.own->LoginState != kSignedOut)
    return;

  TUserRec& own = *env_.own;
  // The server's record replaces the own one, with the id from the answer and the nickname cleaned
  // and cut to 30 characters.
  TUserRec rec = answer->Own;
  rec.UserID = answer->UserID;
  rec.NickName = CleanText(rec.NickName).left(30);
  rec.UserPwd = own.UserPwd;  // the password as typed stays
  rec.LoginState = kSignedIn;
  // Only a switch between two accounts emits; the first sign-in (lastSignedIn_ still 0) does not,
  // and the signal fires before own is overwritten.
  if (lastSignedIn_.value != 0 && lastSignedIn_ != rec.UserID)
    emit accountChanged(lastSignedIn_.value, rec.UserID.value);
  own = rec;
  lastSignedIn_ = own.UserID;
  UpdateHead();
  if (env_.users) {
    const std::lock_guard guard(csUser);
    env_.users->AddOrUpdate(own);
  }
  TouchAnswer();
  // A store that fails to open is logged, and sign-in still goes ahead.
  if (Hooks.openStore && !Hooks.openStore(own.UserID))
    DebugError(QStringLiteral("AnsLogin: the local store did not open"));
  loginTimer_.stop();
  loginCount_ = 0;
  SetPhase(TPhase::SignedIn);
  emit trayCycling(false);
  if (Hooks.afterSignIn)
    Hooks.afterSignIn();
  emit signedIn();
  DebugMsg(QStringLiteral("AnsLogin: SendCmdLoginOK"));

  TCmdStatus online;
  online.Code = TCmdCode::CmdNotifyOnline;
  // Built from the record just stored, with the same values head_ now holds.
  online.Head = HeadFieldsOf(own);
  online.Status = own.Status;
  SendToServer(online.Write());
  SendHeadOnly(TCmdCode::CmdGetGroupList);
  SendHeadOnly(TCmdCode::CmdGetCrowdList);
  SendHeadOnly(TCmdCode::CmdGetOfflineMsg);
  SendHeadOnly(TCmdCode::CmdGetEmotionList);
  SendHeadOnly(TCmdCode::CmdGetEmotion3DList);
  if (Hooks.resumeHeartbeat)
    Hooks.resumeHeartbeat();
  SendHeadOnly(TCmdCode::CmdGetFavoriteRooms);
  SendHeadOnly(TCmdCode::CmdGetRoomClass);
  SendHeadOnly(TCmdCode::CmdGetRoomList);
}

void TSession::OnLoginRefused()
{
  // The posted refusal may arrive after Cancel or a time-out, so only a login still under way is
  // ended.
  if (phase_ != TPhase::Login || !env_.own)
    return;
  loginTimer_.stop();
  loginCount_ = 0;
  env_.own->LoginState = kSignedOut;
  env_.own->SessionID = TSessionId{};
  ClearServer();
  UpdateHead();
  SetPhase(TPhase::SignedOut);
  emit trayCycling(false);
  emit loginRefused(refusalReason_);
}

void TSession::DoAnsShakeHand(const QByteArray& packet)
{
  const TParseResult<TAnsShakeHand> answer = TAnsShakeHand::Read(packet);
  if (!answer)
    return;
  if (env_.own) {
    // The server reports the address it sees for this client; head_ is rebuilt so later headers
    // carry it.
    env_.own->NetAddr = answer->NetAddr;
    env_.own->NetPort = answer->NetPort;
    UpdateHead();
  }
  TouchAnswer();
  // onlineCountChanged fires only when the count differs from the last one.
  if (onlineCount_ != answer->OnlineCount) {
    onlineCount_ = answer->OnlineCount;
    emit onlineCountChanged(onlineCount_);
  }
}

void TSession::DoAnsChangeState(const QByteArray& packet)
{
  const TParseResult<TAnsChangeState> answer = TAnsChangeState::Read(packet);
  if (!answer || !env_.own || phase_ != TPhase::SignedIn)
    return;
  if (answer->Status == env_.own->Status)
    return;
  env_.own->Status = answer->Status;
  // An Offline answer tears the session down before ownStatusChanged is emitted.
  if (answer->Status == StatusOffline)
    ResetSession();
  emit ownStatusChanged(answer->Status);
  if (answer->Reason == TAnsChangeState::ReasonSignedInElsewhere)
    emit forcedSignOut(kSignedInElsewhere);
}

void TSession::DoCmdFriendState(const QByteArray& packet)
{
  const TParseResult<TCmdFriendState> cmd = TCmdFriendState::Read(packet);
  if (!cmd || !env_.friends)
    return;
  bool changed = false;
  {
    // The lock covers only lookup and write; the signal is emitted after it is released.
    const std::lock_guard guard(csUser);
    TUserRec* rec = env_.friends->Find(cmd->Friend);
    if (rec && rec->Status != cmd->Status) {
      rec->Status = cmd->Status;
      changed = true;
    }
  }
  if (changed)
    emit friendStatusChanged(cmd->Friend.value, cmd->Status);
}

void TSession::DoCmdServerClose(const QByteArray&)
{
  if (phase_ == TPhase::SignedOut)
    return;
  // Friends are saved only from a running session, not from a sign-in under way.
  if (phase_ == TPhase::SignedIn && Hooks.saveFriends)
    Hooks.saveFriends();
  ResetSession();
  emit serverClosed(kServerClosed + kHomePageLabel + HomePage());
}

void TSession::DoCmdSystemMessage(const QByteArray& packet)
{
  const TParseResult<TCmdSystemMessage> cmd = TCmdSystemMessage::Read(packet);
  if (!cmd)
    return;
  if (Hooks.playMessageSound)
    Hooks.playMessageSound();
  emit systemMessage(cmd->Kind, cmd->Text);
}

// ---- the end of a session --------------------------------------------------------------------------------------

void TSession::ChangeStatus(quint8 status)
{
  if (phase_ != TPhase::SignedIn)
    return;
  // Offline means a full sign-out; values above StatusOffline are ignored.
  if (status == StatusOffline)
    SignOut();
  else if (status <= StatusHidden)
    SendChangeState(status);
}

void TSession::SignOut()
{
  if (phase_ != TPhase::SignedIn)
    return;
  // Sent before ResetSession clears the server address, after which SendToServer would drop it.
  SendChangeState(StatusOffline);
  // Saved before the reset: afterwards the store has no signed-in user to write for.
  if (Hooks.saveFriends)
    Hooks.saveFriends();
  ResetSession();
}

void TSession::OnConnectionLost()
{
  // The heartbeat may report again before its pause takes effect: only a running session ends.
  if (phase_ != TPhase::SignedIn)
    return;
  if (Hooks.saveFriends)
    Hooks.saveFriends();
  ResetSession();
  emit connectionLost(kConnectionLost);
}

void TSession::ResetSession()
{
  // The heartbeat is suspended first, so its rounds stop before the session state is cleared.
  if (Hooks.suspendHeartbeat)
    Hooks.suspendHeartbeat();
  tokenTimer_.stop();
  loginTimer_.stop();
  {
    const std::lock_guard guard(wireLock_);
    tokenOpen_ = false;
    tokenAnswer_.reset();
  }
  if (env_.own) {
    env_.own->Status = StatusOffline;
    env_.own->LoginState = kSignedOut;
    env_.own->SessionID = TSessionId{};
  }
  ClearServer();
  UpdateHead();
  // Saved after ServerIP was cleared in the configuration.
  if (env_.cfg)
    env_.cfg->Save();
  if (env_.friends) {
    const std::lock_guard guard(csUser);
    env_.friends->SetAllOffline();
  }
  // The phase changes last, and sessionReset follows it.
  SetPhase(TPhase::SignedOut);
  emit sessionReset();
}

bool TSession::event(QEvent* e)
{
  // Every window message is consumed here, including one that matches none of the three.
  if (AsWindowMessage(e)) {
    if (const auto token = WmTokenAnswer::Decode(e))
      OnTokenAnswer(token->first);
    else if (WmLoginRefused::Decode(e))
      OnLoginRefused();
    else if (WmConnectionLost::Decode(e))
      OnConnectionLost();
    return true;
  }
  return QObject::event(e);
}

// ---- wiring into the program -----------------------------------------------------------------------------------

void InstallSession(TAppShell& shell, TSession& session)
{
  TSession* s = &session;
  shell.Hooks.mainData = [s](TPackUdp* sender, int32_t ip, int32_t len, const char* data, uint16_t port) {
    return s->OnMainData(sender, ip, len, data, port);
  };
  shell.Hooks.tokenData = [s](TPackUdp* sender, int32_t ip, int32_t len, const char* data, uint16_t port) {
    s->OnTokenData(sender, ip, len, data, port);
  };
  shell.Hooks.resetLogin = [s] { s->ResetLogin(); };
  // Without an own record the shell sees kSignedOut.
  shell.Hooks.loginState = [s] { return s->Env().own ? static_cast<int>(s->Env().own->LoginState) : kSignedOut; };
  shell.Hooks.sendOffline = [s] { s->SendChangeState(StatusOffline); };
}

void StartSession(TAppShell& shell, TSession& session, TPackDrive& drive, TUserManage* users,
                  TUserFriendManage* friends)
{
  TSessionEnv env;
  env.mainUdp = MainUDP;
  env.tokenUdp = TokenUDP;
  env.cfg = ChatCFG;
  env.own = &OwnUser;
  env.users = users;
  env.friends = friends;
  TAppShell* sh = &shell;
  // Both go to QueuePacket; only the held path passes the acknowledgement ticket on.
  env.queue = [sh](QByteArray packet) { return sh->QueuePacket(std::move(packet)); };
  env.queueHeld = [sh](TInboundPacket in) { return sh->QueuePacket(std::move(in.Packet), in.Ack); };
  // Acknowledgements are released on MainUDP as it stands at release time, and only when it
  // exists.
  drive.SetReleaseAck([](const TPackUdp::TAckTicket& ack) {
    if (MainUDP)
      MainUDP->ReleaseAck(ack);
  });
  session.SetEnv(std::move(env));
  session.RegisterHandlers(drive.Manage());
  // The heartbeat is wired only when its thread exists, with the session's heartbeat period.
  if (ShakeHandThread) {
    TShakeHandThread* beat = ShakeHandThread;
    AttachHeartbeat(*beat, session.Heartbeat(), session.Periods().HeartbeatIntervalMs);
    session.Hooks.resumeHeartbeat = [beat] { beat->Resume(); };
    session.Hooks.suspendHeartbeat = [beat] { beat->Suspend(); };
  }
  if (PackDriveThread)
    AttachPackDrive(*PackDriveThread, drive);
}

void ConnectContactHandlers(TSession& session, TContactHandlers& handlers)
{
  // Direct connections run the handlers inside the emission, so contacts are reset before TSession
  // goes on, for accountChanged before the own record is overwritten.
  QObject::connect(&session, &TSession::accountChanged, &handlers, &TContactHandlers::ResetForAccount,
                   Qt::DirectConnection);
  QObject::connect(&session, &TSession::sessionReset, &handlers, &TContactHandlers::SetAllOffline,
                   Qt::DirectConnection);
}
