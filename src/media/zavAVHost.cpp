/*
 * Helpers for IPv4 relay endpoints and a use-counted front for the shared sender. AskRelay
 * requests the own relay endpoint and DoAnsTransAddr keeps it only when the answer names the own
 * user and is non-zero. StartSend needs that endpoint, sets the relay ticket on the first use and
 * starts one use of the sender. StopSend gives a use back and, at the last, releases and forgets
 * the endpoint.
 */
#include "zavAVHost.h"

#include "uPackMedia.h"
#include "uPackSession.h"
#include "zavDebug.h"

#include <arpa/inet.h>

QString RelayAddrText(qint32 addr)
{
  // The address is in network order; ntohl makes the first octet the top byte for formatting.
  const quint32 h = ntohl(quint32(addr));
  return QStringLiteral("%1.%2.%3.%4").arg(h >> 24).arg((h >> 16) & 0xFF).arg((h >> 8) & 0xFF).arg(h & 0xFF);
}

std::optional<qint32> RelayAddrOf(const QString& dotted)
{
  const QByteArray text = dotted.toLatin1();
  in_addr a{};
  // Fifteen characters is the longest dotted IPv4 text; inet_pton accepts only the strict dotted
  // form.
  if (text.isEmpty() || text.size() > 15 || inet_pton(AF_INET, text.constData(), &a) != 1)
    return std::nullopt;
  return qint32(a.s_addr);
}

std::optional<TRelayEndpoint> CheckedRelay(const QString& dotted, qint32 port, qint32 serverAddr)
{
  const auto addr = RelayAddrOf(dotted);
  if (!addr || port <= 0 || port > 65535)
    return std::nullopt;
  const quint32 h = ntohl(quint32(*addr));
  const auto loopback = [](quint32 host) { return (host >> 24) == 127; };
  if (h == 0 || h == 0xFFFFFFFFu || (h >> 28) == 0xE || (loopback(h) && !loopback(ntohl(quint32(serverAddr)))))
    return std::nullopt;
  return TRelayEndpoint{*addr, quint16(port)};
}

TzavAVHost::TzavAVHost(TEnv env) : FEnv(std::move(env)) {}

TzavAVHost::~TzavAVHost() = default;

void TzavAVHost::RegisterHandlers(TPackManage& manage)
{
  manage.Register(TCmdCode::AnsTransAddr, [this](const QByteArray& p) { DoAnsTransAddr(p); });
}

void TzavAVHost::UnregisterHandlers(TPackManage& manage)
{
  manage.Register(TCmdCode::AnsTransAddr, {});
}

void TzavAVHost::AskRelay()
{
  if (FEnv.send && FEnv.head)
    FEnv.send(TCmdHeadOnly{TCmdCode::CmdGetTransAddr, FEnv.head()}.Write());
}

void TzavAVHost::DoAnsTransAddr(const QByteArray& packet)
{
  const auto ans = TAnsTransAddr::Read(packet);
  // Answers for another user or missing session values are ignored.
  if (!ans || !FEnv.head || ans->User != FEnv.head().UserID)
    return;
  if (ans->RelayAddr == 0 || ans->RelayPort == 0)
    return;
  FOwn = TRelayEndpoint{ans->RelayAddr, ans->RelayPort};
  DebugMsg(QStringLiteral("AnsTransAddr: %1:%2").arg(RelayAddrText(FOwn->Addr)).arg(FOwn->Port));
}

bool TzavAVHost::StartSend(bool video)
{
  if (!FOwn)
    return false;
  const THeadFields head = FEnv.head ? FEnv.head() : THeadFields{};
  // The ticket is set only when no use is counted yet, from the session values at that time.
  if (FUses == 0)
    FSend.Sender().Ticket = RelayTicket(head.SessionID, head.NetKey, head.UserID);
  ++FUses;
  FSend.Start(head.UserID, FEnv.nick ? FEnv.nick() : QString(), FEnv.videoSingle, QString(), FEnv.deviceIndex,
              FOwn->Port, FOwn->Addr, video);
  return true;
}

void TzavAVHost::StopSend(bool video)
{
  if (FUses == 0)
    return;
  --FUses;
  FSend.Stop(video);
  // Only the last use releases the endpoint; after that StartSend fails until a new answer
  // arrives.
  if (FUses > 0)
    return;
  if (FEnv.send && FEnv.head)
    FEnv.send(TCmdHeadOnly{TCmdCode::CmdFreeTransAddr, FEnv.head()}.Write());
  FOwn.reset();
}
