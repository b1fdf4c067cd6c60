/*
 * Runs a viewer's session with the media relay. TRecvClient sends a login on the control socket
 * every LoginIntervalMs until the relay gives a media endpoint, or gives up after MaxLogins. Once
 * connected, the media socket trusts only that endpoint, and a subscription carrying the channel
 * mask and the relay's latest cookie goes out every KeepAliveMs. Login answers and cookies are
 * parsed on the receive thread and applied on FContext through RunOn, while media payloads go to
 * OnData directly. TzavRecvUDP builds a fresh client on each Start and passes packs on except for
 * the user's own stream.
 */
#include "zavRecvUDP.h"

#include "zavDebug.h"

using namespace zavRelayClient;

TRecvClient::TRecvClient(TUserNo watched, int videoSingle, std::unique_ptr<TDatagramEndpoint> control,
                         std::unique_ptr<TDatagramEndpoint> media, TMediaClock clock)
    : FWatched(watched),
      FVideoSingle(videoSingle),
      FControl(control ? std::move(control) : std::make_unique<TUDP>()),
      FMedia(SlotCount, SlotSize, std::move(media), std::move(clock))
{
  FControl->SetOnRecv(
      [this](int32_t ip, uint16_t port, int32_t size, const char* data) { ReadControl(ip, port, size, data); });
  FMedia.OnMediaData = [this](int32_t, uint16_t, int32_t size, const char* datagram) {
    int len = 0;
    int channel = 0;
    const char* pack = TBufferUDP::ParseMediaPack(datagram, size, &len, &channel);
    if (pack && OnData)
      OnData(this, channel, pack, len);
  };
  FMedia.OnRecv = [this](int32_t, uint16_t, int32_t size, const char* data) { ReadMediaControl(size, data); };
  QObject::connect(&FTimer, &QTimer::timeout, &FContext, [this] { TimerTick(); });
}

TRecvClient::~TRecvClient()
{
  Stop();
}

void TRecvClient::SetState(TClientState state)
{
  // exchange fires the callback only on a real change; for example, a second Stop while idle stays
  // silent.
  if (FState.exchange(state) != state && OnStateChange)
    OnStateChange(state);
}

void TRecvClient::Start(uint16_t port, int32_t address)
{
  Stop();
  FAddress = address;
  FPort = port;
  SetState(csLogging);
  FControl->SetLocalPort(0);
  FControl->SetActive(true);
  FTimer.setInterval(LoginIntervalMs);
  FCounter = 0;
  FTimer.start();
  // The first login goes out at once instead of after the first interval.
  TimerTick();
}

void TRecvClient::Stop()
{
  FTimer.stop();
  SetState(csIdle);
  if (FConnected && FMedia.Active()) {
    const QByteArray leave = TCmdTransLeave{FWatched}.Write();
    for (int i = 0; i < 2; ++i)
      FMedia.Send(FMediaAddr, FMediaPort, int32_t(leave.size()), leave.constData());
  }
  FConnected = false;
  // With the cookie cleared, the first subscription of the next connection goes out without one.
  FCookie.clear();
  FControl->SetActive(false);
  FMedia.SetActive(false);
}

void TRecvClient::TimerTick()
{
  if (FState == csLogging) {
    // Ticks 1 to MaxLogins each send a login. The tick after that closes the control socket and
    // reports csNoAnswer.
    if (++FCounter <= MaxLogins) {
      TCmdTransLogin login;
      login.Code = zavRelay::CmdTransRecvLogin;
      login.Key = LoginKey(FVideoSingle);
      login.User = FWatched;
      login.Own = Proof.User;
      login.Ticket = Proof.Ticket;
      const QByteArray d = login.Write();
      FControl->Send(FAddress, FPort, int32_t(d.size()), d.constData());
      return;
    }
    FTimer.stop();
    FControl->SetActive(false);
    SetState(csNoAnswer);
    DebugMsg(QStringLiteral("TRecvClient: no answer from the media relay"));
    return;
  }
  if (FState == csConnected)
    SendSubscribe();
  else
    FTimer.stop();
}

void TRecvClient::ReadControl(int32_t ip, uint16_t port, int32_t size, const char* data)
{
  // Only the relay that was asked may answer.
  if (ip != FAddress || port != FPort || zavRelay::LeadingWord(data, size) != quint32(zavRelay::AnsTransRecvLogin))
    return;
  const auto ans = TAnsTransRecvLogin::Read(QByteArrayView(data, size));
  if (!ans)
    return;
  // The parsed answer is copied into the lambda because data is valid only during this call.
  RunOn(FContext, [this, a = *ans] { Answered(a); });
}

void TRecvClient::ReadMediaControl(int32_t size, const char* data)
{
  // Only the relay's datagrams get here (the media socket trusts it alone).
  if (zavRelay::LeadingWord(data, size) != quint32(zavRelay::CmdTransSubscribe))
    return;
  const auto sub = TCmdTransSubscribe::Read(QByteArrayView(data, size));
  if (!sub || sub->User != FWatched || sub->Viewer != Proof.User || sub->Cookie.isEmpty())
    return;
  RunOn(FContext, [this, cookie = sub->Cookie] {
    // A cookie is taken only while connected and only when it differs, so a relay repeating the
    // same cookie triggers one subscription, not one per datagram.
    if (!FConnected || cookie == FCookie)
      return;
    FCookie = cookie;  // the subscription counts once the relay has it back
    SendSubscribe();
  });
}

void TRecvClient::Answered(const TAnsTransRecvLogin& ans)
{
  if (FState != csLogging)
    return;  // a repeated answer, or one to a login this client no longer waits for
  // A nonzero media address means acceptance. A zero one, while not connected, ends the login with
  // csRefused.
  if (ans.MediaAddr != 0) {
    FMediaAddr = ans.MediaAddr;
    FMediaPort = ans.MediaPort;
    FText = ans.Text;
    // From here the media socket accepts only this endpoint, and the timer switches from login
    // retries to keep-alive subscriptions.
    FMedia.SetTrustedPeer(FMediaAddr, FMediaPort);
    FMedia.SetLocalPort(0);
    FMedia.SetActive(true);
    FConnected = true;
    SetState(csConnected);
    FTimer.setInterval(KeepAliveMs);
    FTimer.start();
    SendSubscribe();
  } else if (!FConnected) {
    FTimer.stop();
    FControl->SetActive(false);
    SetState(csRefused);
  }
}

void TRecvClient::SendSubscribe()
{
  if (!FConnected)
    return;
  const QByteArray d = TCmdTransSubscribe{FWatched, FMask.load(), Proof.User, Proof.Ticket, FCookie}.Write();
  FMedia.Send(FMediaAddr, FMediaPort, int32_t(d.size()), d.constData());
}

void TRecvClient::SetChannel(int index, bool on)
{
  const quint32 old = FMask.load();
  quint32 mask = old;
  // Index 0 replaces the whole mask, any other index toggles its ChannelBit, and an index with no
  // bit returns before anything is sent. Setting a bit that is already set leaves the mask
  // unchanged, so nothing goes out.
  if (index == 0)
    mask = on ? zavRelay::AllChannels : 0u;
  else if (const quint32 bit = zavRelay::ChannelBit(index))
    mask = on ? (mask | bit) : (mask & ~bit);
  else
    return;
  if (mask == old)
    return;
  FMask = mask;
  SendSubscribe();
}

void TzavRecvUDP::Start(TUserNo watched, const QString& nick, int videoSingle, bool video, bool audio, uint16_t port,
                        int32_t address, bool self)
{
  Stop();
  FUser = watched;
  FNick = nick;
  FSelf = self;
  FClient = std::make_unique<TRecvClient>(watched, videoSingle, MakeEndpoint(EndpointFactory),
                                          MakeEndpoint(EndpointFactory), Clock);
  FClient->Proof = Proof;
  // A self stream subscribes to no channel, and OnData below also drops its packs.
  FClient->SetChannel(zavRelay::VideoChannel, video && !self);
  FClient->SetChannel(zavRelay::AudioChannel, audio && !self);
  FClient->OnData = [this](TRecvClient*, int channel, const char* pack, int size) {
    if (FStarted && !FSelf && OnAVPack)
      OnAVPack(this, quint8(channel), pack, size);
  };
  // FStarted is set before the client starts so that early packs are passed on. Stop clears it
  // first so that late packs from the receive thread are dropped.
  FStarted = true;
  FClient->Start(port, address);
}

void TzavRecvUDP::Stop()
{
  FStarted = false;
  if (FClient) {
    FClient->Stop();
    FClient.reset();
  }
}
