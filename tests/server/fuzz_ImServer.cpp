// Fuzz target over the IM server's inbound path: the token channel, raw datagrams under no key or a wrong one,
// and commands of any code and body under the keys of three signed-in sessions, with the session values
// stamped at one of the protocol's header placements so that the claim checks can be passed.  Every packet the
// server sends must read under the body reader its receiver uses.
//
// Input: a sequence of frames
//   byte 0   low 3 bits: what to do (see Run), high 5 bits: which header placement to stamp
//   byte 1   which catalogue entry gives the code
//   byte 2-3 body length (little-endian, at most 4000)
//   body     the packet from offset 8 on (Magic and the code are written by the target)
#include "zavImServer.h"

#include "uCrypt.h"
#include "uPackProtocol.h"

#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace zav::server;

namespace {

const qint32 kIp = HostToIP("127.0.0.1");

const THeadLayout kLayouts[] = {
    HeadLayout::S,
    HeadLayout::SNoKey,
    HeadLayout::L,
    HeadLayout::V,
    HeadLayout::C,
    HeadLayout::None,
    HeadLayout::NotifyOnline,
    HeadLayout::GetUserInfo,
    HeadLayout::CreateCrowd,
    HeadLayout::CrowdChat,
    HeadLayout::GetTransAddr,
    HeadLayout::FreeTransAddr,
    HeadLayout::MultiChat,
    HeadLayout::AddrOnly,
    HeadLayout::AddrAndUser,
    HeadLayout::UserAt22,
};

struct TFuzzClient {
  quint16 port = 0;
  quint32 key = 0;
  THeadFields head;
};

// Every packet the server sends must be one its receiver can read.
void CheckOutgoing(const QByteArray& packet)
{
  if (!CheckPacket(packet, TPackSide::AtClient).isEmpty())
    std::abort();
}

struct TWorld {
  QTemporaryDir dir;
  TServerStore store;
  qint64 now = 0;
  QByteArray lastToken;

  TWorld()
  {
    if (!dir.isValid() || !store.open(dir.path()))
      std::abort();
    for (qint32 n = 10001; n <= 10004; ++n) {
      TAccount a;
      a.number = TUserNo(n);
      a.nick = QStringLiteral("用户%1").arg(n);
      a.validateMode = static_cast<qint16>(n % 3);
      store.addAccount(a, Md5HexOf("pw"), 1);
    }
    store.addFriend(TUserNo(10001), TUserNo(10002), DefaultGroupNo);
    store.addFriend(TUserNo(10002), TUserNo(10001), DefaultGroupNo);
    if (const auto c = store.createCrowd(TUserNo(10001), QStringLiteral("群"), {}))
      store.addCrowdMember(c->id, TUserNo(10002));
    store.putMagicEmotion({1, QStringLiteral("花"), 0});
  }

  std::unique_ptr<TImServer> makeServer()
  {
    TServerOptions options;
    options.dataDir = dir.path();
    options.mediaPort = 9000;
    TImServer::TOutput out;
    out.sendToken = [this](qint32, quint16, const QByteArray& p) {
      CheckOutgoing(p);
      lastToken = p;
    };
    out.sendIm = [](qint32, quint16, quint32, const QByteArray& p) { CheckOutgoing(p); };
    return std::make_unique<TImServer>(store, options, std::move(out), [this] { return now; });
  }
};

TWorld& World()
{
  static TWorld* world = new TWorld;
  return *world;
}

void SendIm(TImServer& server, const TFuzzClient& c, const QByteArray& plain)
{
  server.onImMessage(kIp, c.port,
                     TEAEncode(plain.constData(), static_cast<size_t>(plain.size()), SessionTEAKey(c.key)));
}

TFuzzClient SignIn(TWorld& w, TImServer& server, quint16 port, TUserNo user)
{
  TFuzzClient c;
  c.port = port;
  server.onToken(kIp, port, TCmdToken{}.Write());
  const auto token = TAnsToken::Read(w.lastToken);
  if (!token)
    std::abort();
  c.key = static_cast<quint32>(token->SessionKey);
  TCmdLogin login;
  login.Head.UserID = user;
  login.Digest = QString::fromLatin1(Md5HexOf("pw"));
  SendIm(server, c, login.Write());
  c.head.NetAddr = kIp;
  c.head.NetPort = port;
  c.head.UserID = user;
  c.head.SessionID = token->SessionID;
  return c;  // NetKey stays unknown to the target: only an optional check reads it
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  TWorld& w = World();
  std::unique_ptr<TImServer> server = w.makeServer();
  TFuzzClient clients[3] = {
      SignIn(w, *server, 30001, TUserNo(10001)),
      SignIn(w, *server, 30002, TUserNo(10002)),
      SignIn(w, *server, 30003, TUserNo(10003)),
  };
  const QVector<TCmdInfo>& catalogue = CmdCatalogue();
  quint16 nextPort = 31000;
  size_t at = 0;
  while (at + 4 <= size) {
    const uint8_t op = data[at] & 7;
    const THeadLayout& layout = kLayouts[(data[at] >> 3) % std::size(kLayouts)];
    const TCmdInfo& info = catalogue[data[at + 1] % catalogue.size()];
    const size_t want = std::min<size_t>(size_t(data[at + 2] | (data[at + 3] << 8)), 4000);
    at += 4;
    const size_t len = std::min(want, size - at);
    const QByteArray body(reinterpret_cast<const char*>(data + at), static_cast<qsizetype>(len));
    at += len;
    ++w.now;

    // The packet: Magic, the code, the body, then the session values of the chosen client at the placement.
    const auto packetFor = [&](const TFuzzClient& c) {
      TPackWriter pw(static_cast<int>(8 + len));
      pw.Bytes(8, body);
      WriteHead(pw, info.code, layout, c.head);
      return pw.take();
    };
    switch (op) {
    case 0:
    case 1:
    case 2: SendIm(*server, clients[op], packetFor(clients[op])); break;
    case 3: server->onImMessage(kIp, clients[0].port, body); break;  // no encryption at all
    case 4: server->onToken(kIp, nextPort++, body); break;
    case 5: {
      // From an address no session is bound to, under a live session's key (a moved client or a thief).
      const TFuzzClient& c = clients[len % 3];
      server->onImMessage(kIp, nextPort++, TEAEncode(packetFor(c).constData(), 8 + len, SessionTEAKey(c.key)));
      break;
    }
    case 6:
      w.now += qint64(len) * 1000;
      server->sweep();
      break;
    case 7: clients[len % 3] = SignIn(w, *server, clients[len % 3].port, TUserNo(10001 + qint32(len % 4))); break;
    }
  }
  server->closeAll();
  return 0;
}
