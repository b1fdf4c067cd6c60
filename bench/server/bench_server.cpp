// Load on zavserver: N simulated clients on loopback (token, login, heartbeats, chat between friends in pairs)
// against the server running as its own process, each figure beside a baseline measured in the same run: a raw UDP
// echo between two sockets (sender -> echo -> sender, two hops like sender -> server -> receiver), the same load
// without an attack, or the same login storm without wrong passwords.
//
//   bench_server [--clients=N] [--seconds=S] [--window=W] [--attack=none|fragments|tokens|both] [--attack-rate=R]
//                [--storm=N] [--wrong-per-second=R] [benchmark flags]
//
//   --clients      sessions held (100000 for the memory figure); each has its own socket on one of 1000 loopback
//                  addresses (127.1.x.y), since the server keys a session by address and limits what one address
//                  may hold pending
//   --window       chat messages in flight
//   --attack       after the quiet chat phase, the same phase again while sources without a session send first
//                  fragments of 65,535-byte messages to the IM port (fragments) and/or token requests to the token
//                  port (tokens), R datagrams a second each
//   --storm        N clients signing in at once, once alone and once while --wrong-per-second wrong passwords
//                  arrive (from 250 addresses, against accounts with the full password derivation); 0: no storm
//
// A simulated client speaks the channel's wire itself (single-fragment messages, acknowledgements, a duplicate
// filter and the channel's three transmissions) so that 100,000 of them fit; every socket of a process is read by
// one epoll thread.  Clients encipher with the server's vector codec: on this machine they share the cores with
// the server, and real clients' work is not the server's.
#include "TEACrypt.h"
#include "uCrypt.h"
#include "uPackMessages.h"
#include "uPackSession.h"
#include "uPackUdp.h"
#include "zavServerStore.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

int g_clients = 10000;
int g_seconds = 15;
int g_window = 1000;
std::string g_attack = "none";
int g_attackRate = 20000;
int g_storm = 0;
int g_wrongPerSecond = 50;

int64_t NowNs()
{
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

double Percentile(std::vector<int64_t> v, double p)
{
  if (v.empty())
    return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return double(v[k]) / 1000.0;  // microseconds
}

int32_t Loopback(int net, int index)
{
  // 127.net.(index / 250).(index % 250 + 1), network order.
  return static_cast<int32_t>(
      htonl((127u << 24) | (uint32_t(net) << 16) | (uint32_t(index / 250 % 256) << 8) | uint32_t(index % 250 + 1)));
}

int OpenUdp(int32_t ip = static_cast<int32_t>(htonl(INADDR_LOOPBACK)), int receiveBuffer = 1 << 20)
{
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = static_cast<in_addr_t>(ip);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bench_server: socket");
    std::exit(1);
  }
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  return fd;
}

uint16_t PortOf(int fd)
{
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void SendTo(int fd, int32_t ip, uint16_t port, const char* data, size_t len)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = static_cast<in_addr_t>(ip);
  a.sin_port = htons(port);
  for (int tries = 0; tries < 1000; ++tries) {
    if (::sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) >= 0 || errno != EAGAIN)
      return;
    std::this_thread::yield();
  }
}

// ------------------------------------------------------------------------------------------------ baseline

struct TFigures {
  double perSecond = 0;
  double p50us = 0;
  double p99us = 0;
};

TFigures RawUdpEcho(int messages, int window)
{
  const int a = OpenUdp(), b = OpenUdp();
  const int32_t lo = static_cast<int32_t>(htonl(INADDR_LOOPBACK));
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buf[2048];
    sockaddr_in from{};
    pollfd p{b, POLLIN, 0};
    while (!stop.load()) {
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0)
        ::sendto(b, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      else
        ::poll(&p, 1, 10);
    }
  });
  std::vector<int64_t> rtt;
  rtt.reserve(size_t(messages));
  char msg[160] = {};
  int sent = 0, got = 0;
  const int64_t start = NowNs();
  while (got < messages && NowNs() - start < 30'000'000'000LL) {
    while (sent < messages && sent - got < window) {
      const int64_t t = NowNs();
      std::memcpy(msg, &t, 8);
      SendTo(a, lo, PortOf(b), msg, sizeof msg);
      ++sent;
    }
    char buf[2048];
    const ssize_t n = ::recv(a, buf, sizeof buf, 0);
    if (n >= 8) {
      int64_t t = 0;
      std::memcpy(&t, buf, 8);
      rtt.push_back(NowNs() - t);
      ++got;
    } else if (n < 0) {
      pollfd p{a, POLLIN, 0};
      ::poll(&p, 1, 10);
      if (sent - got >= window && NowNs() - start > 2'000'000'000LL)
        sent = got;  // lost datagrams: refill the window
    }
  }
  const double secs = double(NowNs() - start) / 1e9;
  stop = true;
  echo.join();
  ::close(a);
  ::close(b);
  TFigures f;
  f.perSecond = double(got) / secs;
  f.p50us = Percentile(rtt, 0.50);
  f.p99us = Percentile(rtt, 0.99);
  return f;
}

// ------------------------------------------------------------------------------------------------ simulated clients

inline void Put16(char* p, uint16_t v)
{
  p[0] = char(v & 0xFF);
  p[1] = char(v >> 8);
}
inline void Put32(char* p, int32_t value)
{
  const auto v = uint32_t(value);
  for (int i = 0; i < 4; ++i)
    p[i] = char((v >> (8 * i)) & 0xFF);
}
inline uint16_t Get16(const char* p)
{
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint16_t(b[0] | (b[1] << 8));
}
inline int32_t Get32(const char* p)
{
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return int32_t(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24));
}

struct TLoad {
  std::atomic<int> tokens{0};
  std::atomic<int> logins{0};
  std::atomic<int64_t> heartbeats{0};
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> lost{0};  // messages whose three transmissions all went unacknowledged
  std::mutex latencyLock;
  std::vector<int64_t> latencies;
  std::vector<int64_t> heartbeatTimes;
  std::atomic<bool> timeHeartbeats{false};
};

struct TServerPorts {
  int32_t ip = static_cast<int32_t>(htonl(INADDR_LOOPBACK));
  uint16_t token = 0;
  uint16_t im = 0;
};

class TSimClient {
public:
  TSimClient(TLoad& load, const TServerPorts& server, TUserNo user, int32_t ip)
      : m_load(load), m_server(server), m_user(user), m_fd(OpenUdp(ip, 64 * 1024))
  {}
  ~TSimClient() { ::close(m_fd); }
  int fd() const { return m_fd; }
  TUserNo user() const { return m_user; }

  void askToken()
  {
    TCmdToken t;
    t.ServerAddr = m_server.ip;
    sendMessage(m_server.token, t.Write());
  }
  bool hasToken() const { return m_key.load() != 0; }
  void login(const char* password = "bench")
  {
    TCmdLogin l;
    l.Head.UserID = m_user;
    l.Digest = MD5Hex(password);
    sendIm(l.Write());
    m_loginSent = true;
  }
  bool loginSent() const { return m_loginSent.load(); }
  bool signedIn() const { return m_signedIn.load(); }
  void heartbeat()
  {
    m_heartbeatSent = NowNs();
    sendIm(TCmdHeadOnly{TCmdCode::CmdShakeHand, head()}.Write());
  }
  void chat(TUserNo to)
  {
    TCmdSingleChat m;
    m.Head = head();
    m.NickName = QStringLiteral("bench");
    m.Receiver = to;
    m.Html = QByteArray(64, 'x');
    const int64_t t = NowNs();
    std::memcpy(m.Html.data(), &t, 8);
    sendIm(m.Write());
  }
  // Sends again what waits for its acknowledgement longer than the channel's rule allows; after three
  // transmissions a message counts as lost.
  void resend(int64_t now)
  {
    const std::lock_guard guard(m_lock);
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (now - it->sent > 500'000'000) {
        if (it->transmissions >= TPackUdp::kMaxTransmissions) {
          ++m_load.lost;
          it = m_pending.erase(it);
          continue;
        }
        SendTo(m_fd, m_server.ip, it->port, it->data.data(), it->data.size());
        it->sent = now;
        ++it->transmissions;
      }
      ++it;
    }
  }

  void drain()
  {
    char buf[2048];
    for (;;) {
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0)
        return;
      onDatagram(buf, int(n));
    }
  }

private:
  struct TPending {
    int32_t fragId;
    uint16_t port;
    int transmissions;
    int64_t sent;
    std::string data;
  };

  THeadFields head() const
  {
    THeadFields h;
    h.UserID = m_user;
    h.SessionID = TSessionId(m_sid.load());
    h.NetKey = m_netKey.load();
    return h;
  }
  void sendIm(const QByteArray& plain)
  {
    QByteArray encrypted(qsizetype(TEAEncodedSize(size_t(plain.size()))), '\0');
    TEAEncodeInto(plain.constData(), size_t(plain.size()), SessionTEAKey(m_key.load()), encrypted.data());
    sendMessage(m_server.im, encrypted);
  }
  // One fragment: every message the bench sends fits in one.
  void sendMessage(uint16_t port, const QByteArray& payload)
  {
    std::string d(size_t(TPackUdp::kHeaderSize + payload.size()), '\0');
    const std::lock_guard guard(m_lock);
    const int32_t fragId = ++m_fragId;
    Put32(d.data(), TPackUdp::kMark);
    Put16(d.data() + 4, TPackUdp::kKindData);
    Put32(d.data() + 6, fragId);
    Put16(d.data() + 10, ++m_msgNo);
    Put16(d.data() + 12, uint16_t(payload.size()));
    Put16(d.data() + 14, 0);
    Put16(d.data() + 16, uint16_t(payload.size()));
    std::memcpy(d.data() + TPackUdp::kHeaderSize, payload.constData(), size_t(payload.size()));
    SendTo(m_fd, m_server.ip, port, d.data(), d.size());
    m_pending.push_back({fragId, port, 1, NowNs(), std::move(d)});
  }

  void onDatagram(const char* data, int len)
  {
    if (len < 10 || Get32(data) != TPackUdp::kMark)
      return;
    const uint16_t kind = Get16(data + 4);
    const int32_t fragId = Get32(data + 6);
    if (kind == TPackUdp::kKindAck) {
      const std::lock_guard guard(m_lock);
      for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
        if (it->fragId == fragId) {
          m_pending.erase(it);
          break;
        }
      return;
    }
    if (kind != TPackUdp::kKindData || len < TPackUdp::kHeaderSize)
      return;
    char ack[TPackUdp::kAckSize];
    Put32(ack, TPackUdp::kMark);
    Put16(ack + 4, TPackUdp::kKindAck);
    Put32(ack + 6, fragId);
    // The answer comes from the port the fragment came from: the token port or the IM port.
    const bool fromToken = m_key.load() == 0;
    SendTo(m_fd, m_server.ip, fromToken ? m_server.token : m_server.im, ack, sizeof ack);
    if (std::find(m_seen.begin(), m_seen.end(), fragId) != m_seen.end())
      return;
    m_seen[m_seenNext++ % m_seen.size()] = fragId;
    const uint16_t msgLen = Get16(data + 12);
    if (msgLen != len - TPackUdp::kHeaderSize)
      return;  // the bench never asks for what takes more than one fragment
    onMessage(data + TPackUdp::kHeaderSize, msgLen);
  }

  void onMessage(const char* data, int len)
  {
    if (m_key.load() == 0) {
      const auto t = TAnsToken::Read(QByteArrayView(data, len));
      if (t) {
        m_sid = t->SessionID.value;
        m_key = static_cast<quint32>(t->SessionKey);
        ++m_load.tokens;
      }
      return;
    }
    QByteArray plain;
    if (TEADecode(data, size_t(len), SessionTEAKey(m_key.load()), plain) != TTEAStatus::Ok)
      return;
    const auto code = PeekCmdCode(plain);
    if (!code)
      return;
    if (*code == CodeOf(TCmdCode::CmdSingleChat)) {
      const auto m = TCmdSingleChat::Read(plain);
      if (m && m->Html.size() >= 8) {
        int64_t t = 0;
        std::memcpy(&t, m->Html.constData(), 8);
        const int64_t d = NowNs() - t;
        ++m_load.delivered;
        const std::lock_guard guard(m_load.latencyLock);
        m_load.latencies.push_back(d);
      }
    } else if (*code == CodeOf(TCmdCode::AnsShakeHand)) {
      ++m_load.heartbeats;
      if (m_load.timeHeartbeats.load()) {
        const int64_t d = NowNs() - m_heartbeatSent.load();
        const std::lock_guard guard(m_load.latencyLock);
        m_load.heartbeatTimes.push_back(d);
      }
    } else if (*code == CodeOf(TCmdCode::AnsLogin)) {
      const auto a = TAnsLogin::Read(plain);
      if (a && a->Result == 0 && !m_signedIn.exchange(true)) {
        m_netKey = a->Own.NetKey;
        m_sid = a->Own.SessionID.value;
        ++m_load.logins;
      }
    }
  }

  TLoad& m_load;
  const TServerPorts& m_server;
  TUserNo m_user;
  int m_fd;
  std::mutex m_lock;
  int32_t m_fragId = 0;
  uint16_t m_msgNo = 0;
  std::vector<TPending> m_pending;
  std::array<int32_t, 16> m_seen{};
  size_t m_seenNext = 0;
  std::atomic<int64_t> m_heartbeatSent{0};
  std::atomic<quint32> m_key{0};
  std::atomic<qint32> m_sid{0};
  std::atomic<qint32> m_netKey{0};
  std::atomic<bool> m_signedIn{false};
  std::atomic<bool> m_loginSent{false};
};

// One thread reads every client socket.
class TPoller {
public:
  TPoller() : m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_thread([this] { run(); }) {}
  ~TPoller()
  {
    m_stop = true;
    m_thread.join();
    ::close(m_epoll);
  }
  void add(TSimClient& c)
  {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd(), &ev);
  }
  void remove(TSimClient& c) { ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd(), nullptr); }
  // Returns once the thread has begun a new wait: no event read before a remove() is still being handled.
  void quiesce()
  {
    const int64_t seen = m_rounds.load();
    while (m_rounds.load() < seen + 2)
      std::this_thread::sleep_for(milliseconds(1));
  }

private:
  void run()
  {
    epoll_event events[512];
    while (!m_stop.load()) {
      ++m_rounds;
      const int n = ::epoll_wait(m_epoll, events, 512, 50);
      for (int i = 0; i < n; ++i)
        static_cast<TSimClient*>(events[i].data.ptr)->drain();
    }
  }
  int m_epoll;
  std::atomic<bool> m_stop{false};
  std::atomic<int64_t> m_rounds{0};
  std::thread m_thread;
};

using TClients = std::vector<std::unique_ptr<TSimClient>>;

void ResendAll(TClients& clients)
{
  const int64_t now = NowNs();
  for (auto& c : clients)
    c->resend(now);
}

// Waits until the condition holds or the limit passes, driving the clients' resends.
template <class Cond>
bool WaitFor(TClients& clients, Cond cond, int64_t limitMs)
{
  const int64_t start = NowNs();
  int64_t lastResend = start;
  while (!cond()) {
    if (NowNs() - start > limitMs * 1'000'000)
      return false;
    std::this_thread::sleep_for(milliseconds(5));
    if (NowNs() - lastResend > 200'000'000) {
      ResendAll(clients);
      lastResend = NowNs();
    }
  }
  return true;
}

// Waits for the logins like WaitFor, sending each client's login again every five seconds until it is in, as the
// client's login timer does: a server whose password queue is full drops a login without an answer.
template <class Cond>
bool WaitForLogins(TClients& clients, std::size_t from, std::size_t to, Cond cond, int64_t limitMs)
{
  const int64_t start = NowNs();
  while (!WaitFor(clients, cond, std::min<int64_t>(5000, limitMs))) {
    if (NowNs() - start > limitMs * 1'000'000)
      return false;
    for (std::size_t i = from; i < to; ++i)
      if (clients[i]->hasToken() && !clients[i]->signedIn())
        clients[i]->login();
  }
  return true;
}

// ------------------------------------------------------------------------------------------------ the server

int64_t ResidentKb(qint64 pid)
{
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly))
    return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:"))
      return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return 0;
}

// A zavserver process on a data folder of its own: accounts 100000.. (cheap verifiers, so that signing in
// measures the server, not the password derivation), friends in pairs (2k and 2k+1 list each other).
class TServerProcess {
public:
  bool start(int accounts, int fullDerivationAccounts)
  {
    {
      zav::server::TServerStore store;
      if (!store.open(m_dir.filePath("data"))) {
        std::fprintf(stderr, "bench_server: %s\n", qPrintable(store.errorText()));
        return false;
      }
      store.db().begin();
      for (int i = 0; i < accounts + fullDerivationAccounts; ++i) {
        zav::server::TAccount a;
        a.number = TUserNo(100000 + i);
        a.nick = QStringLiteral("user%1").arg(i);
        store.addAccount(a, MD5Hex("bench").toLatin1(), i < accounts ? 1 : zav::server::kDefaultPbkdf2Iterations);
      }
      for (int i = 0; i + 1 < accounts; i += 2) {
        store.addFriend(TUserNo(100000 + i), TUserNo(100000 + i + 1), zav::server::kDefaultGroup);
        store.addFriend(TUserNo(100000 + i + 1), TUserNo(100000 + i), zav::server::kDefaultGroup);
      }
      store.db().commit();
    }
    const int probe = OpenUdp();
    quint16 port = PortOf(probe);
    ::close(probe);
    if (port >= 65000)
      port = 40500;
    m_ports.token = port;
    m_ports.im = quint16(port + 1);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList args{"--data", m_dir.filePath("data"), "--address",    "127.0.0.1",
                           "--port", QString::number(port),  "--trans-port", QString::number(port + 2)};
    // ZAV_BENCH_SERVER_PREFIX runs the server under a profiler, e.g. "valgrind --tool=callgrind".
    QStringList program = QString::fromLocal8Bit(qgetenv("ZAV_BENCH_SERVER_PREFIX")).split(' ', Qt::SkipEmptyParts);
    program.append(QStringLiteral(ZAV_SERVER_EXE));
    const QString executable = program.takeFirst();
    m_process.start(executable, program + args);
    QByteArray banner;
    while (!banner.contains('\n') && m_process.waitForReadyRead(60000))
      banner += m_process.readAllStandardOutput();
    if (!banner.contains("token server")) {
      std::fprintf(stderr, "bench_server: the server did not start\n");
      return false;
    }
    return true;
  }
  ~TServerProcess()
  {
    if (m_process.state() != QProcess::NotRunning) {
      ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
      m_process.waitForFinished(10000);
    }
  }
  const TServerPorts& ports() const { return m_ports; }
  int64_t residentKb() const { return ResidentKb(m_process.processId()); }

private:
  QTemporaryDir m_dir;
  QProcess m_process;
  TServerPorts m_ports;
};

// Signs the clients in, a batch at a time, keeping those already in alive with heartbeats.
void SignIn(TClients& clients, TLoad& load, int first, int last, int batch)
{
  int64_t lastBeat = NowNs();
  const int base = load.logins.load();
  for (int from = first; from < last; from += batch) {
    const int to = std::min(last, from + batch);
    const int tokensBefore = load.tokens.load();
    for (int i = from; i < to; ++i)
      clients[size_t(i)]->askToken();
    WaitFor(
        clients, [&] { return load.tokens.load() - tokensBefore >= to - from; }, 10000);
    for (int i = from; i < to; ++i)
      if (clients[size_t(i)]->hasToken())
        clients[size_t(i)]->login();
    WaitForLogins(
        clients, size_t(from), size_t(to), [&] { return load.logins.load() - base >= to - first; }, 30000);
    if (NowNs() - lastBeat > 30'000'000'000LL) {
      for (int i = first; i < to; ++i)
        if (clients[size_t(i)]->signedIn())
          clients[size_t(i)]->heartbeat();
      lastBeat = NowNs();
    }
  }
}

// ------------------------------------------------------------------------------------------------ attacks

// Datagrams from sources without a session at a steady rate, from 1000 sockets on 127.2.x.y, until stopped.
class TAttack {
public:
  TAttack(const TServerPorts& server, bool fragments, bool tokens, int rate)
  {
    for (int i = 0; i < 1000; ++i)
      m_fds.push_back(OpenUdp(Loopback(2, i), 4096));
    m_thread = std::thread([this, server, fragments, tokens, rate] {
      std::string first(size_t(TPackUdp::kHeaderSize + TPackUdp::kMaxFragLen), 'a');
      Put32(first.data(), TPackUdp::kMark);
      Put16(first.data() + 4, TPackUdp::kKindData);
      Put16(first.data() + 12, uint16_t(TPackUdp::kMaxMessage));
      Put16(first.data() + 14, 0);
      Put16(first.data() + 16, uint16_t(TPackUdp::kMaxFragLen));
      std::string token(size_t(TPackUdp::kHeaderSize), '\0');
      const QByteArray t = TCmdToken{}.Write();
      token = std::string(size_t(TPackUdp::kHeaderSize), '\0') + t.toStdString();
      Put32(token.data(), TPackUdp::kMark);
      Put16(token.data() + 4, TPackUdp::kKindData);
      Put16(token.data() + 12, uint16_t(t.size()));
      Put16(token.data() + 16, uint16_t(t.size()));
      const int64_t start = NowNs();
      int64_t n = 0;
      while (!m_stop.load()) {
        const int64_t due = (NowNs() - start) * rate / 1'000'000'000;
        if (n >= due) {
          std::this_thread::sleep_for(microseconds(200));
          continue;
        }
        const int fd = m_fds[size_t(n % int64_t(m_fds.size()))];
        if (fragments) {
          Put32(first.data() + 6, int32_t(n + 1));
          Put16(first.data() + 10, uint16_t(n));
          SendTo(fd, server.ip, server.im, first.data(), first.size());
          ++m_sent;
        }
        if (tokens) {
          Put32(token.data() + 6, int32_t(n + 1));
          Put16(token.data() + 10, uint16_t(n));
          SendTo(fd, server.ip, server.token, token.data(), token.size());
          ++m_sent;
        }
        ++n;
        // What the server sends back is read and dropped.
        if (n % 64 == 0) {
          char buf[2048];
          for (const int f : m_fds)
            while (::recv(f, buf, sizeof buf, 0) > 0) {
            }
        }
      }
    });
  }
  ~TAttack()
  {
    m_stop = true;
    m_thread.join();
    for (const int fd : m_fds)
      ::close(fd);
  }
  int64_t sent() const { return m_sent.load(); }

private:
  std::vector<int> m_fds;
  std::atomic<bool> m_stop{false};
  std::atomic<int64_t> m_sent{0};
  std::thread m_thread;
};

// ------------------------------------------------------------------------------------------------ load run

struct TChatRun {
  TFigures routed;
  int64_t sent = 0;
  int64_t delivered = 0;
  int64_t lost = 0;
  int64_t attackSent = 0;
};

struct TServerRun {
  int sessions = 0;
  int64_t heartbeatsSent = 0;
  int64_t heartbeatsAnswered = 0;
  double kbPerSession = 0;
  double signInSeconds = 0;
  TChatRun quiet;
  TChatRun attacked;
};

// Chat between friends in pairs (2k -> 2k+1 and back) for the given time, keeping a window of messages in flight.
TChatRun Chat(TClients& sims, TLoad& load, int seconds, int window)
{
  TChatRun run;
  {
    const std::lock_guard guard(load.latencyLock);
    load.latencies.clear();
  }
  const int64_t delivered0 = load.delivered.load(), lost0 = load.lost.load();
  const auto inFlight = [&] { return run.sent - (load.delivered.load() - delivered0) - (load.lost.load() - lost0); };
  const int64_t start = NowNs();
  const int64_t end = start + int64_t(seconds) * 1'000'000'000;
  int64_t lastResend = start;
  size_t next = 0;
  const size_t pairs = sims.size() / 2;
  while (NowNs() < end && pairs > 0) {
    while (inFlight() < window) {
      const size_t pair = next % pairs;
      const bool back = (next / pairs) % 2 == 1;
      TSimClient& from = *sims[2 * pair + (back ? 1 : 0)];
      TSimClient& to = *sims[2 * pair + (back ? 0 : 1)];
      from.chat(to.user());
      ++run.sent;
      ++next;
    }
    // A full window waits without spinning: the two cores are shared with the server, and a spinning sender
    // takes a core the echo baseline's blocked sender leaves free.  The window refills within a tenth of a
    // millisecond, a few messages at this rate.
    std::this_thread::sleep_for(microseconds(100));
    if (NowNs() - lastResend > 100'000'000) {
      ResendAll(sims);
      lastResend = NowNs();
    }
  }
  const double secs = double(NowNs() - start) / 1e9;
  const int64_t deliveredInTime = load.delivered.load() - delivered0;
  // The last messages in flight: delivered, or lost after their three transmissions.
  WaitFor(
      sims, [&] { return inFlight() <= 0; }, 5000);
  run.delivered = load.delivered.load() - delivered0;
  run.lost = load.lost.load() - lost0;
  run.routed.perSecond = double(deliveredInTime) / secs;
  const std::lock_guard guard(load.latencyLock);
  run.routed.p50us = Percentile(load.latencies, 0.50);
  run.routed.p99us = Percentile(load.latencies, 0.99);
  return run;
}

// Sends one heartbeat from every signed-in client, spread like real clients' heartbeats rather than one burst, and
// waits for the answers; returns how many were sent.
int HeartbeatRound(TClients& sims, TLoad& load, int perSecond = 20000)
{
  const int64_t before = load.heartbeats.load();
  int sent = 0;
  for (auto& c : sims)
    if (c->signedIn()) {
      c->heartbeat();
      if (++sent % 100 == 0)
        std::this_thread::sleep_for(microseconds(100'000'000 / perSecond));
    }
  WaitFor(
      sims, [&] { return load.heartbeats.load() - before >= sent; }, 20000);
  return sent;
}

// A process of the bench's own holding a share of the sessions (one process may open only so many sockets): it
// signs its clients in, answers with a report, then sends a heartbeat round every 20 s until told to stop, and
// reports again.
struct THolderReport {
  int64_t signedIn = 0;
  int64_t heartbeatsSent = 0;
  int64_t heartbeatsAnswered = 0;
};

class THolder {
public:
  THolder(const TServerPorts& ports, int first, int count)
  {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) {
      std::perror("bench_server: pipe");
      std::exit(1);
    }
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      Hold(ports, first, count, down[0], up[1]);
      ::_exit(0);  // nothing of the parent's is torn down here
    }
    ::close(down[0]);
    ::close(up[1]);
    m_toChild = down[1];
    m_fromChild = up[0];
  }
  ~THolder()
  {
    ::close(m_toChild);
    ::close(m_fromChild);
    ::waitpid(m_pid, nullptr, 0);
  }
  THolderReport report()
  {
    THolderReport r;
    if (::read(m_fromChild, &r, sizeof r) != ssize_t(sizeof r))
      return {};
    return r;
  }
  THolderReport stop()
  {
    const char q = 'q';
    if (::write(m_toChild, &q, 1) != 1)
      return {};
    return report();
  }

private:
  static void Hold(const TServerPorts& ports, int first, int count, int commands, int reports)
  {
    TLoad load;
    TClients sims;
    TPoller poller;  // stopped before the clients it reads go
    for (int i = first; i < first + count; ++i) {
      sims.push_back(std::make_unique<TSimClient>(load, ports, TUserNo(100000 + i), Loopback(1, i % 1000)));
      poller.add(*sims.back());
    }
    SignIn(sims, load, 0, count, 1000);
    THolderReport r;
    r.signedIn = load.logins.load();
    r.heartbeatsSent = HeartbeatRound(sims, load, 5000);
    r.heartbeatsAnswered = load.heartbeats.load();
    if (::write(reports, &r, sizeof r) != ssize_t(sizeof r))
      return;
    for (;;) {
      pollfd p{commands, POLLIN, 0};
      const int ready = ::poll(&p, 1, 20'000);
      r.heartbeatsSent += HeartbeatRound(sims, load, 5000);
      r.heartbeatsAnswered = load.heartbeats.load();
      if (ready != 0)
        break;
    }
    if (::write(reports, &r, sizeof r) != ssize_t(sizeof r))
      return;
    for (auto& c : sims)
      poller.remove(*c);
  }

  pid_t m_pid = -1;
  int m_toChild = -1;
  int m_fromChild = -1;
};

// Sockets one process of the bench opens for its clients.
constexpr int kClientsPerProcess = 15000;

TServerRun LoadServer(int clients, int seconds, int window)
{
  TServerRun run;
  TServerProcess server;
  if (!server.start(clients, 0))
    return run;
  const int64_t kbBefore = server.residentKb();
  const int64_t signInStart = NowNs();
  // Sessions beyond what this process chats with are held by helper processes, signed in one after the other.
  const int own = std::min(clients, kClientsPerProcess);
  std::vector<std::unique_ptr<THolder>> holders;
  for (int first = own; first < clients; first += kClientsPerProcess) {
    holders.push_back(std::make_unique<THolder>(server.ports(), first, std::min(kClientsPerProcess, clients - first)));
    const THolderReport r = holders.back()->report();
    run.sessions += int(r.signedIn);
  }
  TLoad load;
  load.latencies.reserve(8'000'000);
  TClients sims;
  TPoller poller;  // stopped before the clients it reads go
  sims.reserve(size_t(own));
  for (int i = 0; i < own; ++i) {
    sims.push_back(std::make_unique<TSimClient>(load, server.ports(), TUserNo(100000 + i), Loopback(1, i % 1000)));
    poller.add(*sims.back());
  }
  SignIn(sims, load, 0, own, 1000);
  run.signInSeconds = double(NowNs() - signInStart) / 1e9;
  run.sessions += load.logins.load();

  const auto heartbeatRound = [&] { run.heartbeatsSent += HeartbeatRound(sims, load); };
  heartbeatRound();
  if (run.sessions > 0)
    run.kbPerSession = double(server.residentKb() - kbBefore) / run.sessions;

  run.quiet = Chat(sims, load, seconds, window);
  if (g_attack != "none") {
    heartbeatRound();
    TAttack attack(server.ports(), g_attack != "tokens", g_attack != "fragments", g_attackRate);
    run.attacked = Chat(sims, load, seconds, window);
    run.attacked.attackSent = attack.sent();
  }
  heartbeatRound();
  run.heartbeatsAnswered = load.heartbeats.load();
  for (auto& holder : holders) {
    const THolderReport r = holder->stop();
    run.heartbeatsSent += r.heartbeatsSent;
    run.heartbeatsAnswered += r.heartbeatsAnswered;
  }
  holders.clear();
  for (auto& c : sims)
    poller.remove(*c);
  return run;
}

// ------------------------------------------------------------------------------------------------ login storm

struct TStormRun {
  int signedIn = 0;
  double seconds = 0;
  double heartbeatP99us = 0;
  int64_t wrongSent = 0;
  int64_t heartbeats = 0;
};

// n clients sign in at once while 200 signed-in watchers send a heartbeat every 100 ms each; with wrong > 0, that
// many wrong passwords a second arrive for accounts with the full derivation, each under a token of its own.
TStormRun LoginStorm(int n, int wrongPerSecond)
{
  TStormRun run;
  constexpr int kWatchers = 200;
  constexpr int kTargets = 1000;
  TServerProcess server;
  if (!server.start(n + kWatchers, wrongPerSecond > 0 ? kTargets : 0))
    return run;
  TLoad load;
  TClients sims;
  TPoller poller;  // stopped before the clients it reads go
  for (int i = 0; i < n + kWatchers; ++i) {
    sims.push_back(std::make_unique<TSimClient>(load, server.ports(), TUserNo(100000 + i), Loopback(1, i % 1000)));
    poller.add(*sims.back());
  }
  TClients watchers(std::make_move_iterator(sims.end() - kWatchers), std::make_move_iterator(sims.end()));
  sims.resize(size_t(n));
  SignIn(watchers, load, 0, kWatchers, kWatchers);
  const int watchersIn = load.logins.load();

  std::atomic<bool> stop{false};
  std::atomic<int64_t> wrongSent{0};
  std::thread guesser([&] {
    if (wrongPerSecond <= 0)
      return;
    TLoad guesses;
    TClients live;
    TPoller guessPoller;
    const int64_t start = NowNs();
    int64_t made = 0;
    while (!stop.load()) {
      if (made >= (NowNs() - start) * wrongPerSecond / 1'000'000'000) {
        std::this_thread::sleep_for(milliseconds(2));
        for (auto& g : live)
          if (g->hasToken() && !g->loginSent()) {
            g->login("wrong");
            ++wrongSent;
          }
        continue;
      }
      const int i = int(made);
      auto g = std::make_unique<TSimClient>(guesses, server.ports(), TUserNo(100000 + n + kWatchers + i % kTargets),
                                            Loopback(3, i % 250));
      guessPoller.add(*g);
      g->askToken();
      live.push_back(std::move(g));
      ++made;
      // A guess is made once: forget the ones that were answered or tried, once the poller is past them.
      if (live.size() > 300) {
        for (size_t k = 0; k < 100; ++k)
          guessPoller.remove(*live[k]);
        guessPoller.quiesce();
        live.erase(live.begin(), live.begin() + 100);
      }
    }
    for (auto& g : live)
      guessPoller.remove(*g);
  });
  std::this_thread::sleep_for(milliseconds(wrongPerSecond > 0 ? 2000 : 0));

  load.timeHeartbeats = true;
  std::thread beat([&] {
    while (!stop.load()) {
      for (auto& w : watchers)
        if (w->signedIn())
          w->heartbeat();
      std::this_thread::sleep_for(milliseconds(100));
      ResendAll(watchers);
    }
  });
  const int64_t start = NowNs();
  for (auto& c : sims)
    c->askToken();
  WaitFor(
      sims, [&] { return load.tokens.load() >= n + watchersIn; }, 60000);
  for (auto& c : sims)
    if (c->hasToken())
      c->login();
  WaitForLogins(
      sims, 0, sims.size(), [&] { return load.logins.load() - watchersIn >= n; }, 300000);
  run.seconds = double(NowNs() - start) / 1e9;
  run.signedIn = load.logins.load() - watchersIn;
  stop = true;
  beat.join();
  guesser.join();
  run.wrongSent = wrongSent.load();
  {
    const std::lock_guard guard(load.latencyLock);
    run.heartbeats = int64_t(load.heartbeatTimes.size());
    run.heartbeatP99us = Percentile(load.heartbeatTimes, 0.99);
  }
  for (auto& c : sims)
    poller.remove(*c);
  for (auto& c : watchers)
    poller.remove(*c);
  poller.quiesce();
  return run;
}

TFigures g_echo;
TServerRun g_load;
TStormRun g_calm;
TStormRun g_stormRun;

void BM_RawUdpEcho(benchmark::State& state)
{
  // The echo's rate on this shared machine varies by half from one run to the next: each figure is the median of
  // three runs.
  for (auto _ : state) {
    std::array<TFigures, 3> runs;
    for (TFigures& run : runs)
      run = RawUdpEcho(100000, g_window);
    const auto median = [&runs](double TFigures::*field) {
      std::array<double, 3> v{runs[0].*field, runs[1].*field, runs[2].*field};
      std::sort(v.begin(), v.end());
      return v[1];
    };
    g_echo = {median(&TFigures::perSecond), median(&TFigures::p50us), median(&TFigures::p99us)};
    state.SetIterationTime(1);
  }
  state.counters["msg_per_s"] = g_echo.perSecond;
  state.counters["p50_us"] = g_echo.p50us;
  state.counters["p99_us"] = g_echo.p99us;
}

void BM_ServerLoad(benchmark::State& state)
{
  for (auto _ : state) {
    g_load = LoadServer(g_clients, g_seconds, g_window);
    state.SetIterationTime(1);
  }
  state.counters["sessions"] = g_load.sessions;
  state.counters["hb_sent"] = double(g_load.heartbeatsSent);
  state.counters["hb_answered"] = double(g_load.heartbeatsAnswered);
  state.counters["msg_per_s"] = g_load.quiet.routed.perSecond;
  state.counters["p50_us"] = g_load.quiet.routed.p50us;
  state.counters["p99_us"] = g_load.quiet.routed.p99us;
}

void BM_LoginStorm(benchmark::State& state)
{
  for (auto _ : state) {
    g_calm = LoginStorm(g_storm ? g_storm : 1, 0);
    g_stormRun = LoginStorm(g_storm ? g_storm : 1, g_wrongPerSecond);
    state.SetIterationTime(1);
  }
  state.counters["seconds"] = g_stormRun.seconds;
  state.counters["hb_p99_us"] = g_stormRun.heartbeatP99us;
}

}  // namespace

int main(int argc, char** argv)
{
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&](const char* name) { return a.substr(std::strlen(name)); };
    if (a.rfind("--clients=", 0) == 0)
      g_clients = std::max(2, std::atoi(value("--clients=").c_str()));
    else if (a.rfind("--seconds=", 0) == 0)
      g_seconds = std::max(1, std::atoi(value("--seconds=").c_str()));
    else if (a.rfind("--window=", 0) == 0)
      g_window = std::max(1, std::atoi(value("--window=").c_str()));
    else if (a.rfind("--attack=", 0) == 0)
      g_attack = value("--attack=");
    else if (a.rfind("--attack-rate=", 0) == 0)
      g_attackRate = std::max(1, std::atoi(value("--attack-rate=").c_str()));
    else if (a.rfind("--storm=", 0) == 0)
      g_storm = std::max(0, std::atoi(value("--storm=").c_str()));
    else if (a.rfind("--wrong-per-second=", 0) == 0)
      g_wrongPerSecond = std::max(0, std::atoi(value("--wrong-per-second=").c_str()));
    else
      rest.push_back(argv[i]);
  }
  int restCount = int(rest.size());
  ReadLocalZoneOnce();  // as in the server: the simulated clients decode a local time per message
  QCoreApplication app(restCount, rest.data());
  // A socket per simulated client in this process (helper processes hold sessions beyond kClientsPerProcess), a
  // thousand for an attack: raise the limit as far as the system allows.
  rlimit files{};
  const rlim_t wanted = rlim_t(std::min(std::max(g_clients, g_storm + 200), kClientsPerProcess + 200) + 1200 + 100);
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted) {
    files.rlim_cur = std::min(std::max(wanted, files.rlim_cur), files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < wanted) {
      const int room = std::max(2, int(files.rlim_cur) - 1300);
      g_clients = std::min(g_clients, room);
      g_storm = std::min(g_storm, std::max(0, room - 200));
      std::fprintf(stderr, "bench_server: open files limited to %d: %d clients\n", int(files.rlim_cur), g_clients);
    }
  }
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RegisterBenchmark("RawUdpEcho", BM_RawUdpEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  if (g_clients > 2 || g_storm == 0)
    benchmark::RegisterBenchmark("ServerLoad", BM_ServerLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  if (g_storm > 0)
    benchmark::RegisterBenchmark("LoginStorm", BM_LoginStorm)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  if (g_load.sessions > 0) {
    const TChatRun& q = g_load.quiet;
    std::printf("\nzavserver under load: %d clients, %d s of chat, window %d\n", g_clients, g_seconds, g_window);
    std::printf("  sessions held          %d of %d (signed in within %.1f s)\n", g_load.sessions, g_clients,
                g_load.signInSeconds);
    std::printf("  heartbeats answered    %lld of %lld\n", static_cast<long long>(g_load.heartbeatsAnswered),
                static_cast<long long>(g_load.heartbeatsSent));
    std::printf("  server memory          %.2f KB per session (resident)\n", g_load.kbPerSession);
    std::printf("  routed messages/s      %.0f   (raw UDP echo %.0f/s, ratio %.3f)\n", q.routed.perSecond,
                g_echo.perSecond, ratio(q.routed.perSecond, g_echo.perSecond));
    std::printf("  delivery p50           %.0f us (raw echo %.0f us, ratio %.2f)\n", q.routed.p50us, g_echo.p50us,
                ratio(q.routed.p50us, g_echo.p50us));
    std::printf("  delivery p99           %.0f us (raw echo %.0f us, ratio %.2f)\n", q.routed.p99us, g_echo.p99us,
                ratio(q.routed.p99us, g_echo.p99us));
    std::printf("  delivered              %lld of %lld (lost after three transmissions: %lld)\n",
                static_cast<long long>(q.delivered), static_cast<long long>(q.sent), static_cast<long long>(q.lost));
    if (g_attack != "none") {
      const TChatRun& a = g_load.attacked;
      std::printf("under attack (%s, %d datagrams/s from 1000 addresses without a session, %lld sent)\n",
                  g_attack.c_str(), g_attackRate, static_cast<long long>(a.attackSent));
      std::printf("  delivered              %lld of %lld (lost: %lld)\n", static_cast<long long>(a.delivered),
                  static_cast<long long>(a.sent), static_cast<long long>(a.lost));
      std::printf("  routed messages/s      %.0f   (quiet %.0f/s, ratio %.3f)\n", a.routed.perSecond,
                  q.routed.perSecond, ratio(a.routed.perSecond, q.routed.perSecond));
      std::printf("  delivery p99           %.0f us (quiet %.0f us, ratio %.2f)\n", a.routed.p99us, q.routed.p99us,
                  ratio(a.routed.p99us, q.routed.p99us));
    }
  }
  if (g_storm > 0) {
    std::printf("\nlogin storm: %d clients at once, %d wrong passwords a second (%lld sent)\n", g_storm,
                g_wrongPerSecond, static_cast<long long>(g_stormRun.wrongSent));
    std::printf("  signed in              %d in %.2f s (without wrong passwords %d in %.2f s, ratio %.2f)\n",
                g_stormRun.signedIn, g_stormRun.seconds, g_calm.signedIn, g_calm.seconds,
                ratio(g_stormRun.seconds, g_calm.seconds));
    std::printf("  heartbeat p99          %.0f us over %lld (without %.0f us, ratio %.2f)\n", g_stormRun.heartbeatP99us,
                static_cast<long long>(g_stormRun.heartbeats), g_calm.heartbeatP99us,
                ratio(g_stormRun.heartbeatP99us, g_calm.heartbeatP99us));
  }
  return 0;
}
