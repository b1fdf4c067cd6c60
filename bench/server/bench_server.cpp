// Load on zavserver: N simulated clients on loopback (token, login, heartbeats, chat between pairs) against the
// server running as its own process.  Reports sessions held, heartbeats answered, messages routed per second and
// the 50th/99th percentile delivery time (sender -> server -> receiver), each beside a raw UDP echo between two
// sockets (sender -> echo -> sender, also two hops) measured in the same run.
//
//   bench_server [--clients=N] [--seconds=S] [--window=W] [benchmark flags]
//
// Every simulated client has its own socket and its own reliable channel (the project's TzavUDP with an endpoint
// driven by one epoll thread); the token exchange uses the same socket.
#include "uCrypt.h"
#include "uPackMessages.h"
#include "uPackSession.h"
#include "uPackUdp.h"
#include "zavServerStore.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

int g_clients = 10000;
int g_seconds = 15;
int g_window = 1000;

int64_t NowNs()
{
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

double Percentile(std::vector<int64_t>& v, double p)
{
  if (v.empty())
    return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return double(v[k]) / 1000.0;  // microseconds
}

int OpenUdp()
{
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bench_server: socket");
    std::exit(1);
  }
  int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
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

class TPoller;

// An endpoint on its own socket; datagrams arrive through the shared epoll thread.
class TBenchEndpoint : public TDatagramEndpoint {
public:
  explicit TBenchEndpoint(TPoller& poller) : m_poller(poller) {}
  ~TBenchEndpoint() override { SetActive(false); }
  void SetOnRecv(TRecvEvent handler) override { m_onRecv = std::move(handler); }
  void SetLocalPort(uint16_t) override {}
  uint16_t BoundPort() const override { return m_fd >= 0 ? PortOf(m_fd) : 0; }
  bool GetActive() const override { return m_fd >= 0; }
  void SetActive(bool value) override;
  void Send(int32_t ip, uint16_t port, int32_t len, const char* data) override
  {
    if (m_fd >= 0)
      SendTo(m_fd, ip, port, data, size_t(len));
  }
  void Drain()
  {
    char buf[2048];
    sockaddr_in from{};
    for (;;) {
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0)
        return;
      if (m_onRecv)
        m_onRecv(static_cast<int32_t>(from.sin_addr.s_addr), ntohs(from.sin_port), int32_t(n), buf);
    }
  }

private:
  TPoller& m_poller;
  TRecvEvent m_onRecv;
  int m_fd = -1;
};

class TPoller {
public:
  TPoller() : m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_thread([this] { run(); }) {}
  ~TPoller()
  {
    m_stop = true;
    m_thread.join();
    ::close(m_epoll);
  }
  void add(int fd, TBenchEndpoint* e)
  {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = e;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
  }
  void remove(int fd) { ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr); }

private:
  void run()
  {
    epoll_event events[256];
    while (!m_stop.load()) {
      const int n = ::epoll_wait(m_epoll, events, 256, 50);
      for (int i = 0; i < n; ++i)
        static_cast<TBenchEndpoint*>(events[i].data.ptr)->Drain();
    }
  }
  int m_epoll;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

void TBenchEndpoint::SetActive(bool value)
{
  if (value && m_fd < 0) {
    m_fd = OpenUdp();
    m_poller.add(m_fd, this);
  } else if (!value && m_fd >= 0) {
    m_poller.remove(m_fd);
    ::close(m_fd);
    m_fd = -1;
  }
}

struct TLoad {
  std::atomic<int> tokens{0};
  std::atomic<int> logins{0};
  std::atomic<int64_t> heartbeats{0};
  std::atomic<int64_t> delivered{0};
  std::mutex latencyLock;
  std::vector<int64_t> latencies;
};

class TSimClient {
public:
  TSimClient(TPoller& poller, TLoad& load, TUserNo user, quint16 tokenPort, quint16 imPort)
      : m_load(load), m_user(user), m_tokenPort(tokenPort), m_imPort(imPort)
  {
    m_channel = std::make_unique<TzavUDP>(std::make_unique<TBenchEndpoint>(poller), TTickSource{},
                                          TPackUdp::TTimerMode::Manual);
    m_channel->OnData = [this](TPackUdp*, int32_t, int32_t len, const char* data, uint16_t) { onData(data, len); };
    m_channel->SetActive(true);
  }
  ~TSimClient() { m_channel->SetActive(false); }

  void askToken()
  {
    TCmdToken t;
    t.ServerAddr = m_lo;
    const QByteArray p = t.Write();
    m_channel->Send(m_lo, m_tokenPort, true, int32_t(p.size()), p.constData());
  }
  bool hasToken() const { return m_key.load() != 0; }
  void login()
  {
    TCmdLogin l;
    l.Head.UserID = m_user;
    l.Digest = MD5Hex("bench");
    send(l.Write());
  }
  bool signedIn() const { return m_signedIn.load(); }
  void heartbeat() { send(TCmdHeadOnly{TCmdCode::CmdShakeHand, head()}.Write()); }
  void chat(TUserNo to)
  {
    TCmdSingleChat m;
    m.Head = head();
    m.NickName = QStringLiteral("bench");
    m.Receiver = to;
    m.Html = QByteArray(64, 'x');
    const int64_t t = NowNs();
    std::memcpy(m.Html.data(), &t, 8);
    send(m.Write());
  }
  void resend() { m_channel->ResendTimerTimer(); }
  TUserNo user() const { return m_user; }

private:
  THeadFields head() const
  {
    THeadFields h;
    h.UserID = m_user;
    h.SessionID = TSessionId(m_sid.load());
    h.NetKey = m_netKey.load();
    return h;
  }
  void send(const QByteArray& p) { m_channel->SendCmd(m_lo, m_imPort, m_key.load(), int32_t(p.size()), p.constData()); }

  void onData(const char* data, int len)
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
  TUserNo m_user;
  quint16 m_tokenPort;
  quint16 m_imPort;
  int32_t m_lo = static_cast<int32_t>(htonl(INADDR_LOOPBACK));
  std::unique_ptr<TzavUDP> m_channel;
  std::atomic<quint32> m_key{0};
  std::atomic<qint32> m_sid{0};
  std::atomic<qint32> m_netKey{0};
  std::atomic<bool> m_signedIn{false};
};

// Waits until the condition holds or the limit passes, driving the client channels' resend timers.
template <class Cond>
bool WaitFor(std::vector<std::unique_ptr<TSimClient>>& clients, Cond cond, int64_t limitMs)
{
  const int64_t start = NowNs();
  int64_t lastResend = start;
  while (!cond()) {
    if (NowNs() - start > limitMs * 1'000'000)
      return false;
    std::this_thread::sleep_for(milliseconds(5));
    if (NowNs() - lastResend > 500'000'000) {
      for (auto& c : clients)
        c->resend();
      lastResend = NowNs();
    }
  }
  return true;
}

struct TServerRun {
  int sessions = 0;
  int64_t heartbeatsSent = 0;
  int64_t heartbeatsAnswered = 0;
  TFigures routed;
  int64_t chatsSent = 0;
};

TServerRun LoadServer(int clients, int seconds, int window)
{
  TServerRun run;
  QTemporaryDir dir;
  {
    zav::server::TServerStore store;
    if (!store.open(dir.filePath("data"))) {
      std::fprintf(stderr, "bench_server: %s\n", qPrintable(store.errorText()));
      return run;
    }
    // One transaction for all accounts; a cheap verifier so that sign-in measures the server, not PBKDF2.
    store.db().begin();
    for (int i = 0; i < clients; ++i) {
      zav::server::TAccount a;
      a.number = TUserNo(100000 + i);
      a.nick = QStringLiteral("user%1").arg(i);
      store.addAccount(a, MD5Hex("bench").toLatin1(), 1);
    }
    store.db().commit();
  }
  // A free pair of ports from the kernel.
  const int probe = OpenUdp();
  quint16 port = PortOf(probe);
  ::close(probe);
  if (port >= 65000)
    port = 40500;
  QProcess server;
  server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  server.start(QStringLiteral(ZAV_SERVER_EXE),
               {"--data", dir.filePath("data"), "--address", "127.0.0.1", "--port", QString::number(port)});
  QByteArray banner;
  while (!banner.contains('\n') && server.waitForReadyRead(10000))
    banner += server.readAllStandardOutput();
  if (!banner.contains("token server")) {
    std::fprintf(stderr, "bench_server: the server did not start\n");
    return run;
  }

  TLoad load;
  load.latencies.reserve(4'000'000);
  {
    TPoller poller;
    std::vector<std::unique_ptr<TSimClient>> sims;
    sims.reserve(size_t(clients));
    for (int i = 0; i < clients; ++i)
      sims.push_back(std::make_unique<TSimClient>(poller, load, TUserNo(100000 + i), port, quint16(port + 1)));

    // Sign in, a batch at a time, as clients would arrive.
    const int batch = 500;
    for (int first = 0; first < clients; first += batch) {
      const int last = std::min(clients, first + batch);
      for (int i = first; i < last; ++i)
        sims[size_t(i)]->askToken();
      WaitFor(
          sims, [&] { return load.tokens.load() >= last; }, 10000);
      for (int i = first; i < last; ++i)
        if (sims[size_t(i)]->hasToken())
          sims[size_t(i)]->login();
      WaitFor(
          sims, [&] { return load.logins.load() >= last; }, 10000);
    }
    run.sessions = load.logins.load();

    const auto heartbeatRound = [&] {
      const int64_t before = load.heartbeats.load();
      // Spread like real clients' heartbeats, not one burst of every session at once.
      int sent = 0;
      for (auto& c : sims)
        if (c->signedIn()) {
          c->heartbeat();
          if (++sent % 500 == 0)
            std::this_thread::sleep_for(milliseconds(20));
        }
      run.heartbeatsSent += sent;
      WaitFor(
          sims, [&] { return load.heartbeats.load() - before >= sent; }, 10000);
    };
    heartbeatRound();

    // Chat between pairs (2k -> 2k+1 and back), keeping a window of messages in flight.
    const int64_t start = NowNs();
    const int64_t end = start + int64_t(seconds) * 1'000'000'000;
    int64_t lastResend = start;
    size_t next = 0;
    const size_t pairs = sims.size() / 2;
    while (NowNs() < end && pairs > 0) {
      while (run.chatsSent - load.delivered.load() < window) {
        const size_t pair = next % pairs;
        const bool back = (next / pairs) % 2 == 1;
        TSimClient& from = *sims[2 * pair + (back ? 1 : 0)];
        TSimClient& to = *sims[2 * pair + (back ? 0 : 1)];
        from.chat(to.user());
        ++run.chatsSent;
        ++next;
      }
      std::this_thread::yield();
      if (NowNs() - lastResend > 500'000'000) {
        for (auto& c : sims)
          c->resend();
        lastResend = NowNs();
        // Messages lost for good would shrink the window for ever: count them out after a while.
        if (run.chatsSent - load.delivered.load() >= window)
          run.chatsSent = load.delivered.load() + window / 2;
      }
    }
    const double secs = double(NowNs() - start) / 1e9;
    WaitFor(
        sims, [&] { return load.delivered.load() >= run.chatsSent; }, 3000);
    run.routed.perSecond = double(load.delivered.load()) / secs;
    heartbeatRound();
    run.heartbeatsAnswered = load.heartbeats.load();
    {
      const std::lock_guard guard(load.latencyLock);
      run.routed.p50us = Percentile(load.latencies, 0.50);
      run.routed.p99us = Percentile(load.latencies, 0.99);
    }
    sims.clear();
  }
  ::kill(static_cast<pid_t>(server.processId()), SIGTERM);
  server.waitForFinished(10000);
  return run;
}

TFigures g_echo;
TServerRun g_load;

void BM_RawUdpEcho(benchmark::State& state)
{
  for (auto _ : state) {
    g_echo = RawUdpEcho(100000, g_window);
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
  state.counters["msg_per_s"] = g_load.routed.perSecond;
  state.counters["p50_us"] = g_load.routed.p50us;
  state.counters["p99_us"] = g_load.routed.p99us;
}

}  // namespace

int main(int argc, char** argv)
{
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--clients=", 0) == 0)
      g_clients = std::max(2, std::atoi(a.c_str() + 10));
    else if (a.rfind("--seconds=", 0) == 0)
      g_seconds = std::max(1, std::atoi(a.c_str() + 10));
    else if (a.rfind("--window=", 0) == 0)
      g_window = std::max(1, std::atoi(a.c_str() + 9));
    else
      rest.push_back(argv[i]);
  }
  int restCount = int(rest.size());
  QCoreApplication app(restCount, rest.data());
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < rlim_t(g_clients + 100))
      g_clients = std::max(2, int(files.rlim_cur) - 100);
  }
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RegisterBenchmark("RawUdpEcho", BM_RawUdpEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("ServerLoad", BM_ServerLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nzavserver under load: %d clients, %d s of chat, window %d\n", g_clients, g_seconds, g_window);
  std::printf("  sessions held          %d of %d\n", g_load.sessions, g_clients);
  std::printf("  heartbeats answered    %lld of %lld\n", static_cast<long long>(g_load.heartbeatsAnswered),
              static_cast<long long>(g_load.heartbeatsSent));
  std::printf("  routed messages/s      %.0f   (raw UDP echo %.0f/s, ratio %.3f)\n", g_load.routed.perSecond,
              g_echo.perSecond, ratio(g_load.routed.perSecond, g_echo.perSecond));
  std::printf("  delivery p50           %.0f us (raw echo %.0f us, ratio %.2f)\n", g_load.routed.p50us, g_echo.p50us,
              ratio(g_load.routed.p50us, g_echo.p50us));
  std::printf("  delivery p99           %.0f us (raw echo %.0f us, ratio %.2f)\n", g_load.routed.p99us, g_echo.p99us,
              ratio(g_load.routed.p99us, g_echo.p99us));
  return 0;
}
