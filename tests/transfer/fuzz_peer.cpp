// Fuzz target over the peer link's readers and the peer-link relay: every reader either refuses the datagram or
// reads it; the relay, fed from a few sources of which some registered, never sends more bytes than it received.
#include "GrantsForTests.h"
#include "uPackPeer.h"
#include "zavTransRelay.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const QByteArrayView d(reinterpret_cast<const char*>(data), qsizetype(size));
  (void)TPeerRegister::Read(d);
  (void)TPeerIntroduce::Read(d);
  (void)TPeerPunch::Read(d);
  (void)TPeerPunchReply::Read(d);
  (void)TPeerSpeedProbe::Read(d);
  (void)TPeerRequest::Read(d);
  (void)TPeerBlock::Read(d);
  (void)TPeerHead::Read(d);
  (void)PeerForwardOf(d);

  static qint64 now = 0;
  // Two signed-in users who agreed to a link; what the relay sends never exceeds what came in.
  static zav::server::TRelayGrants grants;
  static bool ready = false;
  if (!ready) {
    SignInForRelays(grants, {TUserNo(10001), TUserNo(10002)});
    LinkForRelays(grants, TUserNo(10001), TUserNo(10002));
    ready = true;
  }
  qsizetype limit = 0;
  QByteArray cookie;
  zav::server::TTransRelay relay(
      grants,
      [&](qint32, quint16, QByteArrayView out) {
        if (out.size() > limit)
          std::abort();
        if (const auto r = TPeerRegister::Read(out))
          cookie = r->Cookie;
      },
      [] { return now; });
  // Two registered sockets, then the input split at its zero bytes as datagrams from them and from a stranger.
  for (int i = 0; i < 2; ++i) {
    TPeerRegister r;
    r.User = TUserNo(10001 + i);
    r.Peer = TUserNo(10002 - i);
    r.Ticket = TestTicket(r.User);
    for (int step = 0; step < 2; ++step) {
      const QByteArray reg = WithRelayTag(r.Write());
      limit = reg.size();
      relay.onDatagram(0x0100007F, quint16(5000 + i), reg);
      r.Cookie = cookie;
    }
  }
  if (relay.registrations() != 2)
    std::abort();
  int source = 0;
  for (const QByteArrayView part : QByteArray(d.data(), d.size()).split('\0')) {
    const QByteArray tagged = WithRelayTag(part);
    limit = tagged.size();
    relay.onDatagram(source == 2 ? 0x0200007F : 0x0100007F, quint16(5000 + source), tagged);
    source = (source + 1) % 3;
    now += 7;
  }
  return 0;
}
