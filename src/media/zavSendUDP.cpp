/*
 * Logs the sender in to the relay and then passes media through only once the relay has accepted
 * it. Start sends the first login at once, and the timer repeats it until an answer settles the
 * state or MaxLogins tries pass. Answers arrive through the socket's receive callback and are
 * parsed on that thread. RunOn then hands them to FContext's thread, where Answered sets the
 * state. TzavSendUDP makes a fresh TSendClient, with its endpoint factory, clock and ticket, on
 * every Start and frees it on Stop.
 */
#include "zavSendUDP.h"

#include "zavDebug.h"

using namespace zavRelayClient;

TSendClient::TSendClient(std::unique_ptr<TDatagramEndpoint> endpoint, TMediaClock clock)
    : FSocket(SlotCount, SlotSize, std::move(endpoint), std::move(clock))
{
  FSocket.OnRecv = [this](int32_t ip, uint16_t port, int32_t size, const char* data) {
    ReadAnswer(ip, port, size, data);
  };
  FTimer.setInterval(LoginIntervalMs);
  // The slot runs on FContext's thread, the same thread that RunOn targets, so login ticks and
  // answers are handled on one thread.
  QObject::connect(&FTimer, &QTimer::timeout, &FContext, [this] { LoginTimerTick(); });
}

TSendClient::~TSendClient()
{
  Stop();
}

void TSendClient::SetState(TClientState state)
{
  // exchange keeps a repeated state silent: OnStateChange fires only when the state really
  // changes.
  if (FState.exchange(state) != state && OnStateChange)
    OnStateChange(state);
}

void TSendClient::Start(TUserNo user, const QString& nick, int videoSingle, uint16_t port, int32_t address)
{
  // Stopping first resets the timer, the socket and the state, so Start also serves as a restart.
  Stop();
  FUser = user;
  FNick = nick;
  FVideoSingle = videoSingle;
  FAddress = address;
  FPort = port;
  SetState(csLogging);
  FSocket.SetTrustedPeer(address, port);
  FSocket.SetLocalPort(0);
  FSocket.SetActive(true);
  FCounter = 0;
  FTimer.start();
  // The first login goes out at once instead of after the first 2000 ms interval.
  LoginTimerTick();
}

void TSendClient::Stop()
{
  FTimer.stop();
  SetState(csIdle);
  FConnected = false;
  FSocket.SetActive(false);
}

void TSendClient::LoginTimerTick()
{
  if (FState != csLogging) {
    FTimer.stop();
    return;
  }
  // Start's tick sends login 1 at 0 s, and ticks at 2 to 18 s send logins 2 to 10. The tick at 20
  // s makes the count 11 and gives up with csNoAnswer.
  if (++FCounter <= MaxLogins) {
    TCmdTransLogin login;
    login.Code = zavRelay::CmdTransSendLogin;
    login.Key = LoginKey(FVideoSingle);
    login.User = FUser;
    login.Own = FUser;
    login.Ticket = Ticket;
    const QByteArray d = login.Write();
    FSocket.Send(FAddress, FPort, int32_t(d.size()), d.constData());
    return;
  }
  FTimer.stop();
  FSocket.SetActive(false);
  SetState(csNoAnswer);
  DebugMsg(QStringLiteral("TSendClient: no answer from the media relay"));
}

void TSendClient::ReadAnswer(int32_t, uint16_t, int32_t size, const char* data)
{
  if (zavRelay::LeadingWord(data, size) != quint32(zavRelay::AnsTransSendLogin))
    return;
  const auto ans = TAnsTransSendLogin::Read(QByteArrayView(data, size));
  if (!ans)
    return;
  // The answer is copied into the lambda, so nothing in data is read after this call returns.
  RunOn(FContext, [this, a = *ans] { Answered(a); });
}

void TSendClient::Answered(const TAnsTransSendLogin& ans)
{
  if (FState == csIdle)
    return;  // an answer to a login this client no longer waits for
  FTimer.stop();
  // A negative answer after a successful login only stops the timer. Only a refused first login
  // shuts the socket and reports csRefused.
  if (ans.User == FUser && ans.Result == 0) {
    FConnected = true;
    SetState(csConnected);
  } else if (!FConnected) {
    FSocket.SetActive(false);
    SetState(csRefused);
  }
}

void TSendClient::SendMediaData(int channel, const char* data, int len)
{
  if (!FConnected)
    return;
  FSocket.SendMediaPack(channel, FAddress, FPort, data, len);
}

void TzavSendUDP::Start(TUserNo user, const QString& nick, int videoSingle, uint16_t port, int32_t address)
{
  Stop();
  FUser = user;
  FNick = nick;
  FAddress = address;
  FPort = port;
  // A new client per Start means nothing from a previous session's socket or counters carries
  // over.
  FClient = std::make_unique<TSendClient>(MakeEndpoint(EndpointFactory), Clock);
  FClient->Ticket = Ticket;
  FClient->Start(user, nick, videoSingle, port, address);
}

void TzavSendUDP::Stop()
{
  if (FClient) {
    FClient->Stop();
    FClient.reset();
  }
}

void TzavSendUDP::SendMediaData(int channel, const char* data, int len)
{
  if (FClient)
    FClient->SendMediaData(channel, data, len);
}
