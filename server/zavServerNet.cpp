#include "zavServerNet.h"

#include "uPackUdp.h"
#include "zavDebug.h"
#include "zavPasswordPool.h"
#include "zavServerPassword.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zav::server {

namespace {
// Every fragment taken is remembered for the channel's ten-second resend lifetime: room for about 200,000
// fragments a second from all clients together (memory is taken only as keys arrive).
constexpr std::size_t kServerSeenKeys = std::size_t(1) << 21;
constexpr std::size_t kSessionPartialBytes = 1u << 20;
constexpr std::size_t kStrangerPartialBytes = 4096;

quint64 AddrOf(qint32 ip, quint16 port)
{
  return (quint64(quint32(ip)) << 16) | port;
}

// A server socket takes bursts from thousands of clients: a larger receive buffer than the system default keeps
// them from being dropped before the receive thread reads them (the kernel caps the value it grants).
void WidenReceiveBuffer(TPackUdp& channel)
{
  if (auto* udp = dynamic_cast<TUDP*>(&channel.Endpoint())) {
    const int fd = udp->Socket().Handle();
    int size = 8 * 1024 * 1024;
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}
}  // namespace

TServerNet::TServerNet(TServerStore& store, const TServerOptions& options, QObject* parent)
    : QObject(parent), m_store(store), m_options(options)
{
  m_token = std::make_unique<TPackUdp>();
  m_im = std::make_unique<TzavUDP>();
  TImServer::TOutput out;
  out.sendToken = [this](qint32 ip, quint16 port, const QByteArray& packet) {
    m_token->Send(ip, port, true, static_cast<int32_t>(packet.size()), packet.constData());
  };
  out.sendIm = [this](qint32 ip, quint16 port, quint32 key, const QByteArray& packet) {
    if (!m_im->SendCmd(ip, port, key, static_cast<int32_t>(packet.size()), packet.constData()))
      DebugError(QStringLiteral("IM server: a %1-byte answer could not be sent").arg(packet.size()));
  };
  out.sendImTracked = [this](qint32 ip, quint16 port, quint32 key, const QByteArray& packet, quint64 tag) {
    return m_im->SendCmdTracked(ip, port, key, static_cast<int32_t>(packet.size()), packet.constData(), tag);
  };
  out.sendTokenOnce = [this](qint32 ip, quint16 port, const QByteArray& packet) {
    m_token->SendOnce(ip, port, static_cast<int32_t>(packet.size()), packet.constData());
  };
  out.sendImOnce = [this](qint32 ip, quint16 port, quint32 key, const QByteArray& packet) {
    m_im->SendCmd(ip, port, key, static_cast<int32_t>(packet.size()), packet.constData(), true);
  };
  out.addressBound = [this](qint32 ip, quint16 port, bool bound) {
    const std::lock_guard guard(m_boundLock);
    if (bound)
      m_bound.insert(AddrOf(ip, port));
    else
      m_bound.erase(AddrOf(ip, port));
  };
  m_passwords = std::make_unique<TPasswordPool>(
      options.passwordThreads > 0 ? options.passwordThreads : TPasswordPool::DefaultThreads(), options.passwordQueue,
      [this] { wake(); });
  out.derive = [this](std::function<void()> work, std::function<void()> done) {
    return m_passwords->submit(std::move(work), std::move(done));
  };
  m_core = std::make_unique<TImServer>(store, options, std::move(out), [] { return SteadyTickMs(); });
  // A server takes every client's fragments: duplicates are remembered for all of them for as long as resends
  // come, each client gets its own message numbers, and sources without a session (at the token port: all) may
  // hold only small partial messages, none of which they need, so a flood of first fragments fills nothing.
  for (TPackUdp* channel : {static_cast<TPackUdp*>(m_token.get()), static_cast<TPackUdp*>(m_im.get())}) {
    channel->SetSeenCapacity(kServerSeenKeys);
    channel->SetMsgNoPerDestination(true);
    channel->SetSenderBudget(kSessionPartialBytes, kStrangerPartialBytes);
  }
  m_token->IsKnownSender = [](int32_t, uint16_t) { return false; };
  m_im->IsKnownSender = [this](int32_t ip, uint16_t port) {
    const std::lock_guard guard(m_boundLock);
    return m_bound.count(AddrOf(ip, port)) != 0;
  };
  m_token->OnData = [this](TPackUdp*, int32_t ip, int32_t len, const char* data, uint16_t port) {
    enqueue(true, ip, port, data, len);
  };
  m_im->SetDeferAck(true);
  m_im->OnData = [this](TPackUdp* channel, int32_t ip, int32_t len, const char* data, uint16_t port) {
    enqueue(false, ip, port, data, len, channel->HeldAck());
  };
  m_im->OnDelivery = [this](uint64_t tag, bool delivered) {
    TInbound in{false, 0, 0, {}};
    in.tag = tag;
    in.delivered = delivered;
    push(std::move(in));
  };
  m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m_wake = std::make_unique<QSocketNotifier>(m_wakeFd, QSocketNotifier::Read);
  connect(m_wake.get(), &QSocketNotifier::activated, this, [this] {
    eventfd_t count = 0;
    ::eventfd_read(m_wakeFd, &count);
    drain();
  });
  m_sweep.setInterval(static_cast<int>(std::min<qint64>(options.sweepIntervalMs, 3'600'000)));
  connect(&m_sweep, &QTimer::timeout, this, [this] { m_core->sweep(); });
}

TServerNet::~TServerNet()
{
  // The workers and the receive threads stop before the queue and the core go away.
  m_passwords.reset();
  m_token->SetActive(false);
  m_im->SetActive(false);
  m_wake.reset();
  if (m_wakeFd >= 0)
    ::close(m_wakeFd);
}

bool TServerNet::start(QString* error)
{
  try {
    // The channels start their FragIDs at random, so clients' duplicate filters do not take a restarted server's
    // fragments for old ones.
    // Listen only on the address the server announces (every local address when none was given).
    const bool anyAddress = m_options.address.isNull() || m_options.address == QHostAddress(QHostAddress::AnyIPv4);
    const int32_t bindIp = anyAddress ? 0 : HostToIP(m_options.address.toString());
    m_token->UDP()->Socket().SetLocalAddress(bindIp);
    m_im->UDP()->Socket().SetLocalAddress(bindIp);
    m_token->SetLocalPort(m_options.port);
    m_token->SetActive(true);
    m_im->SetLocalPort(static_cast<quint16>(m_options.port + 1));
    m_im->SetActive(true);
    WidenReceiveBuffer(*m_token);
    WidenReceiveBuffer(*m_im);
  } catch (const std::exception& e) {
    if (error)
      *error = QString::fromUtf8(e.what());
    m_token->SetActive(false);
    m_im->SetActive(false);
    return false;
  }
  m_sweep.start();
  return true;
}

quint16 TServerNet::tokenPort() const
{
  return m_token->BoundPort();
}
quint16 TServerNet::imPort() const
{
  return m_im->BoundPort();
}

void TServerNet::setOptions(const TServerOptions& options)
{
  m_options = options;
  m_sweep.setInterval(static_cast<int>(std::min<qint64>(options.sweepIntervalMs, 3'600'000)));
  m_core->setOptions(options);
}

int TServerNet::closeAll()
{
  drain();
  return m_core->closeAll();
}

void TServerNet::enqueue(bool token, qint32 ip, quint16 port, const char* data, int len, TPackUdp::TAckTicket ack)
{
  if (len <= 0) {
    m_im->ReleaseAck(ack);
    return;
  }
  TInbound in{token, ip, port, QByteArray(data, len)};
  in.ack = ack;
  push(std::move(in));
}

void TServerNet::push(TInbound&& in)
{
  bool first = false;
  {
    const std::lock_guard guard(m_lock);
    m_queue.push_back(std::move(in));
    if (!m_wakePending) {
      m_wakePending = true;
      first = true;
    }
  }
  if (first)
    wake();
}

void TServerNet::wake()
{
  ::eventfd_write(m_wakeFd, 1);
}

void TServerNet::drain()
{
  std::vector<TInbound> batch;
  {
    const std::lock_guard guard(m_lock);
    batch.swap(m_queue);
    m_wakePending = false;
  }
  TServerDb& db = m_store.db();
  const bool transaction = !db.inTransaction() && db.begin();
  std::vector<TPackUdp::TAckTicket> taken;
  {
    // What the batch sends to clients (answers, messages passed on) goes out together, before the commit waits
    // for the disk.
    const TUDP::THeldSends held(m_im->UDP());
    for (const TInbound& in : batch) {
      if (in.token) {
        m_core->onToken(in.ip, in.port, in.data);
      } else if (in.tag != 0) {
        m_core->onDelivered(in.tag, in.delivered);
      } else if (m_core->onImMessage(in.ip, in.port, in.data)) {
        taken.push_back(in.ack);
      } else {
        m_im->RefuseAck(in.ack);
      }
    }
    m_passwords->deliver();
  }
  if (transaction && !db.commit()) {
    db.rollback();
    // What the batch stored is gone: its senders are not told otherwise (they send again, or give up).
    DebugError(QStringLiteral("IM server: %1 message(s) not acknowledged, the store could not commit: %2")
                   .arg(taken.size())
                   .arg(db.errorText()));
    for (const TPackUdp::TAckTicket& ack : taken)
      m_im->RefuseAck(ack);
    return;
  }
  const TUDP::THeldSends held(m_im->UDP());
  for (const TPackUdp::TAckTicket& ack : taken)
    m_im->ReleaseAck(ack);
}

}  // namespace zav::server
