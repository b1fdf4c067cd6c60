// Fuzz target over the relay datagram readers: any datagram goes through every reader of the relay wire, into
// the relay (with a signed-in sender and a subscriber already there, so media, resend and leave paths are live)
// and into a client media socket that sends on one channel and receives on others.  Every datagram the relay or
// the socket sends out in answer must read back under its own reader.
#include "FakeMediaNet.h"
#include "VideoPackage.h"
#include "uBufferUdp.h"
#include "zavMediaRelay.h"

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
  zav::server::TMediaRelay relay(
      o, [](qint32, quint16, const char* out, int n) { CheckOut(out, n); },
      [senderIP](TUserNo user, qint32 ip) { return user.value == 10001 && ip == senderIP; }, [&now] { return now; });
  const QByteArray login = TCmdTransLogin{CmdTransSendLogin, "key", TUserNo(10001)}.Write();
  relay.onDatagram(senderIP, 4000, login.constData(), int(login.size()));
  const QByteArray sub = TCmdTransSubscribe{TUserNo(10001), AllChannels}.Write();
  relay.onDatagram(viewerIP, 5000, sub.constData(), int(sub.size()));
  QByteArray pack(MediaHeadSize + 4, 'm');
  TMediaPackHead{0, 4, AudioChannel}.Write(pack.data());
  relay.onDatagram(senderIP, 4000, pack.constData(), int(pack.size()));
  relay.onDatagram(senderIP, 4000, d, len);
  relay.onDatagram(viewerIP, 5000, d, len);
  relay.onDatagram(TFakeMediaNet::Host(9), 6000, d, len);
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
