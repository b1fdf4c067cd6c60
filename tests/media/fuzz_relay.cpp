// Fuzz target over the relay datagram readers: any datagram goes through every reader of the relay wire, into
// the relay (with a signed-in sender and a subscriber already there, so media, resend and leave paths are live)
// and into a client media socket that sends on one channel and receives on others.  Every datagram the relay or
// the socket sends out in answer must read back under its own reader.
#include "FakeMediaNet.h"
#include "VideoPackage.h"
#include "uBufferUdp.h"
#include "uPackSession.h"
#include "zavMediaRelay.h"
#include "zavRelayGrants.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

namespace {

using namespace zavRelay;

void CheckOut(const char* d, int len)
{
  const quint32 word = LeadingWord(d, len);
  bool ok = false;
  if (word == MediaPackMark)
    ok = TMediaPackHead::Read(d, len).has_value();
  else if (word == quint32(AnsTransSendLogin))
    ok = TAnsTransSendLogin::Read(QByteArrayView(d, len)).ok();
  else if (word == quint32(AnsTransRecvLogin))
    ok = TAnsTransRecvLogin::Read(QByteArrayView(d, len)).ok();
  else if (word == quint32(CmdTransSubscribe))
    ok = TCmdTransSubscribe::Read(QByteArrayView(d, len)).ok();
  else if (word == ResendMark)
    ok = TResendRequest::Read(d, len).has_value();
  if (!ok)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static int argc = 1;
  static char name[] = "fuzz";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance())
    new QCoreApplication(argc, argv);
  const char* d = reinterpret_cast<const char*>(data);
  const int len = int(size);
  const QByteArrayView view(d, len);

  // The readers alone.
  (void)TMediaPackHead::Read(d, len);
  (void)TResendRequest::Read(d, len);
  (void)TCmdTransLogin::Read(view);
  (void)TAnsTransSendLogin::Read(view);
  (void)TAnsTransRecvLogin::Read(view);
  (void)TCmdTransSubscribe::Read(view);
  (void)TCmdTransLeave::Read(view);
  (void)TAudioPackHead::Read(d, len);
  (void)TVideoFrameHead::ReadPackage(d, len);
  static TVideoCombinPackage combine;  // keeps a frame open across inputs, so appends meet later packages
  const QByteArray whole = combine.Add(d, len);
  if (!whole.isEmpty() && whole.size() > zavVideo::CombineBuffer)
    std::abort();
  int plen = 0;
  int channel = 0;
  if (const char* p = TBufferUDP::ParseMediaPack(d, len, &plen, &channel))
    if (p + plen != d + len)
      std::abort();

  // The relay.
  const int32_t relayIP = TFakeMediaNet::Host(1);
  const int32_t senderIP = TFakeMediaNet::Host(2);
  const int32_t viewerIP = TFakeMediaNet::Host(3);
  zav::server::TMediaRelay::TOptions o;
  o.mediaAddr = relayIP;
  o.mediaPort = 7000;
  o.ringSlots = 8;
  qint64 now = 1000;
  // The sender and an invited viewer signed in; the relay's answers to a source that has not shown it receives are
  // never longer than what came from it.
  static zav::server::TRelayGrants grants;
  static bool ready = false;
  if (!ready) {
    grants.sessionStarted(TUserNo(10001), TSessionId(1), 1);
    grants.sessionStarted(TUserNo(10002), TSessionId(2), 2);
    TCmdVideoRequest call;
    grants.carried(TUserNo(10001), TUserNo(10002), call);
    ready = true;
  }
  int inLength = 0;
  QByteArray cookie;
  zav::server::TMediaRelay relay(
      o,
      [&](qint32, quint16, const char* out, int n) {
        CheckOut(out, n);
        if (LeadingWord(out, n) == quint32(CmdTransSubscribe))
          cookie = TCmdTransSubscribe::Read(QByteArrayView(out, n)).value().Cookie;
        if (LeadingWord(out, n) != MediaPackMark && LeadingWord(out, n) != ResendMark && n > inLength)
          std::abort();
      },
      grants, [&now] { return now; });
  const auto feed = [&](int32_t ip, quint16 port, const char* p, int n) {
    inLength = n;
    relay.onDatagram(ip, port, p, n);
  };
  const QByteArray login = TCmdTransLogin{CmdTransSendLogin, "key", TUserNo(10001), TUserNo(10001),
                                          RelayTicket(TSessionId(1), 1, TUserNo(10001))}
                               .Write();
  feed(senderIP, 4000, login.constData(), int(login.size()));
  TCmdTransSubscribe sub{
      TUserNo(10001), AllChannels, TUserNo(10002), RelayTicket(TSessionId(2), 2, TUserNo(10002)), {}};
  for (int i = 0; i < 2; ++i) {
    const QByteArray s = sub.Write();
    feed(viewerIP, 5000, s.constData(), int(s.size()));
    sub.Cookie = cookie;
  }
  QByteArray pack(MediaHeadSize + 4, 'm');
  TMediaPackHead{0, 4, AudioChannel}.Write(pack.data());
  feed(senderIP, 4000, pack.constData(), int(pack.size()));
  feed(senderIP, 4000, d, len);
  feed(viewerIP, 5000, d, len);
  feed(TFakeMediaNet::Host(9), 6000, d, len);
  now += 100'000;
  relay.sweep();

  // A client media socket: one for the whole run (a fresh one per input costs a megabyte of new pages), switched
  // off and on, which resets every channel.
  static TFakeMediaNet net;
  static quint32 tick = 1;
  static TBufferUDP sock(8, 2048, std::make_unique<TFakeMediaEndpoint>(net, viewerIP), [] { return tick; });
  sock.OnMediaData = [](int32_t, uint16_t, int32_t n, const char* dg) {
    if (!TMediaPackHead::Read(dg, n))
      std::abort();
  };
  sock.SetActive(false);
  sock.SetActive(true);
  sock.SetTrustedPeer(relayIP, 7000);
  sock.SendMediaPack(VideoChannel, relayIP, 7000, "abcd", 4);
  sock.DoReadPack(relayIP, 7000, len, d);
  tick += 1000;
  sock.ResendSweep();
  net.Attach(relayIP, 7000, [](int32_t, uint16_t, const char* out, int n) { CheckOut(out, n); });
  net.Pump();
  net.Log.clear();
  return 0;
}
