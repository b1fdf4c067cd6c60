// Throughput of a file transfer between two transfer lists in this process over loopback, once the peer link has
// switched to the direct path, against a plain TCP copy of the same file in the same run; and datagrams per second
// through the peer-link relay against a raw UDP forwarder between the same sockets.  The ratios are printed at the
// end.  The file size is ZAV_BENCH_FILE_MB (default 200).
#include "GrantsForTests.h"
#include "InProcessPair.h"
#include "TransmitFileUnit.h"
#include "uCrypt.h"
#include "zavBlockDigest.h"
#include "zavTransRelay.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
// The loopback address in network byte order, kept signed; both socket helpers store it straight
// into sin_addr.s_addr with no further conversion.
const qint32 kLoopback = qint32(htonl(INADDR_LOOPBACK));

qint64 FileBytes()
{
  const int mb = qEnvironmentVariableIntValue("ZAV_BENCH_FILE_MB");
  // A missing, non-numeric, zero or negative value reads as 0 and falls back to 200; the cast to
  // qint64 comes before the multiplication, so ZAV_BENCH_FILE_MB=50 gives 50 * 1024 * 1024 =
  // 52,428,800 bytes without int overflow.
  return qint64(mb > 0 ? mb : 200) * 1024 * 1024;
}

QTemporaryDir& Dir()
{
  // One temporary directory for the whole process, made on first use; every benchmark's files live
  // in it, and it is removed when the static is destroyed at exit.
  static QTemporaryDir dir;
  return dir;
}

QString SourceFile()
{
  // Written once, on the first call; later calls and benchmarks reuse the same path and content.
  static const QString path = [] {
    const QString p = Dir().filePath("source.bin");
    QFile f(p);
    f.open(QIODevice::WriteOnly);
    // A 1 MiB buffer is refilled with fresh random words for each write, and the last write is cut
    // to what is left, so 200 MB makes exactly 200 full writes.
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qint64 left = FileBytes(); left > 0; left -= chunk.size()) {
      QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
      f.write(chunk.constData(), std::min<qint64>(left, chunk.size()));
    }
    return p;
  }();
  return path;
}

// Processor time of the whole process so far (every thread), in seconds.
double CpuSeconds()
{
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // User and system time are added as whole seconds and microseconds separately, then the
  // microseconds are scaled: 1 s 600000 µs plus 0 s 500000 µs gives 1 + 1.1 = 2.1 s.
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A socket of the type bound to a free loopback port, whose address is left in a.
int LoopbackSocket(int type, sockaddr_in* a)
{
  // Callers pass a zeroed address, so the port is 0 and the kernel picks a free one; getsockname
  // then writes the chosen port back into a.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = quint32(kLoopback);
  socklen_t len = sizeof *a;
  ::bind(fd, reinterpret_cast<sockaddr*>(a), sizeof *a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(a), &len);
  return fd;
}

// --- file transfer on the direct path ----------------------------------------------------------------------------

void BM_FileTransferDirect(benchmark::State& state)
{
  // Called before the timing loop, so making the file on first use stays outside every measured
  // iteration.
  const QString src = SourceFile();
  zav::server::TRelayGrants grants;
  SignInForRelays(grants, {TUserNo(1), TUserNo(2)});
  zav::server::TTransRelayNet relay;
  QString error;
  if (!relay.start(grants, QHostAddress(QHostAddress::LocalHost), 0, &error)) {
    state.SkipWithError(error.toStdString().c_str());
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    std::unique_ptr<TTransmitFileManage> a, b;
    // a is built with the address of b while b is still empty; b is assigned on the next line with
    // the address of a.
    const auto env = [&](TUserNo own, std::unique_ptr<TTransmitFileManage>* peer, const QString& home) {
      TTransferEnv e = InProcessEnv(own, peer, home, relay.port(),
                                    [&grants](TUserNo from, const QByteArray& p) { CarryToGrants(grants, from, p); });
      // The benchmark argument (1, 4 or 16) sets blocksInFlight for both sides.
      e.blocksInFlight = int(state.range(0));
      return e;
    };
    a = std::make_unique<TTransmitFileManage>(env(TUserNo(1), &b, Dir().filePath("a")));
    b = std::make_unique<TTransmitFileManage>(env(TUserNo(2), &a, Dir().filePath("b")));
    bool direct = false;
    Clock::time_point start;
    double cpuStart = 0;
    QEventLoop loop;
    // The receiving side accepts every offer into received.bin, so the transfer starts without any
    // further step.
    QObject::connect(b.get(), &TTransmitFileManage::offerArrived,
                     [&](const TFileOffer& o) { b->Accept(o.key, Dir().filePath("received.bin"), false, nullptr); });
    QObject::connect(a.get(), &TTransmitFileManage::directPath, [&] { direct = true; });
    // The wait ends on any outcome; an outcome other than Completed marks the run as skipped.
    QObject::connect(b.get(), &TTransmitFileManage::ended, [&](const QString&, TFileOutcome o, const QString&) {
      loop.quit();
      if (o != TFileOutcome::Completed)
        state.SkipWithError("the transfer did not complete");
    });
    // Wall-clock and processor timing start at acceptance, so the offer exchange stays outside the
    // measured span.
    QObject::connect(a.get(), &TTransmitFileManage::accepted, [&] {
      start = Clock::now();
      cpuStart = CpuSeconds();
    });
    a->Offer(TUserNo(2), src, false, &error);
    // A waiting event loop: processEvents with a time limit spins, and would take a core from the transfer.
    loop.exec();
    // With UseManualTime, this span from acceptance to end is the only time the library reports
    // for the iteration.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    // Processor time of the whole process, including the relay's and both sides' work.
    cpu += CpuSeconds() - cpuStart;
    state.counters["direct"] = direct ? 1 : 0;
    // Removed so the next iteration writes the file anew.
    QFile::remove(Dir().filePath("received.bin"));
  }
  state.SetBytesProcessed(state.iterations() * FileBytes());
  // Total processor seconds per MB moved: 0.4 s over one 200 MB run gives 400 / 200 = 2 ms/MB.
  state.counters["cpu_ms/MB"] = cpu * 1000 / double(state.iterations() * FileBytes() / (1024 * 1024));
}

void BM_TcpCopy(benchmark::State& state)
{
  const QString src = SourceFile();
  double cpu = 0;
  for (auto _ : state) {
    sockaddr_in a{};
    const int listener = LoopbackSocket(SOCK_STREAM, &a);
    ::listen(listener, 1);
    // Timing starts before the sender connects, so connect and accept fall inside the copy's time.
    const auto start = Clock::now();
    const double cpuStart = CpuSeconds();
    std::thread sender([&] {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      QFile in(src);
      in.open(QIODevice::ReadOnly);
      QByteArray buf(1 << 16, Qt::Uninitialized);
      // A send may take only part of a 64 KiB piece, so the offset advances by what was taken; a
      // failed send (−1) counts as 0 and the same offset is tried again.
      for (qint64 n; (n = in.read(buf.data(), buf.size())) > 0;)
        for (qint64 off = 0; off < n;)
          off += std::max<ssize_t>(::send(s, buf.constData() + off, size_t(n - off), 0), 0);
      ::close(s);
    });
    // The main thread receives until recv returns 0, which happens once the sender closes its
    // socket.
    const int c = ::accept(listener, nullptr, nullptr);
    QFile out(Dir().filePath("tcp.bin"));
    out.open(QIODevice::WriteOnly);
    QByteArray buf(1 << 16, Qt::Uninitialized);
    for (ssize_t n; (n = ::recv(c, buf.data(), size_t(buf.size()), 0)) > 0;)
      out.write(buf.constData(), n);
    // Flushed and synced to disk before the clock stops, so the copy's time includes writing the
    // file out.
    out.flush();
    ::fdatasync(out.handle());
    out.close();
    sender.join();
    ::close(c);
    ::close(listener);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    cpu += CpuSeconds() - cpuStart;
  }
  state.SetBytesProcessed(state.iterations() * FileBytes());
  state.counters["cpu_ms/MB"] = cpu * 1000 / double(state.iterations() * FileBytes() / (1024 * 1024));
}

// --- relay forwarding --------------------------------------------------------------------------------------------

int UdpSocket(quint16* port)
{
  sockaddr_in a{};
  const int fd = LoopbackSocket(SOCK_DGRAM, &a);
  // Both buffers are asked for 8 MiB, so a burst from Pump can queue in full; the kernel may grant
  // less.
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  *port = ntohs(a.sin_port);
  return fd;
}

void SendTo(int fd, quint16 port, const QByteArray& d)
{
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = quint32(kLoopback);
  to.sin_port = htons(port);
  ::sendto(fd, d.constData(), size_t(d.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Sends `count` blocks from one socket towards another through the forwarder at `via`, in bursts of 64 that wait
// for their arrival; the number that arrived.
int Pump(int from, int to, quint16 via, const QByteArray& datagram, int count)
{
  char buf[2048];
  int arrived = 0;
  // 100,000 datagrams make 1,562 bursts of 64 and one of 32. After each burst the receiver drains
  // its socket until all sent have arrived or a 50 ms poll finds nothing, so a lost datagram costs
  // at most one 50 ms wait.
  for (int sent = 0; sent < count;) {
    const int burst = std::min(64, count - sent);
    for (int i = 0; i < burst; ++i)
      SendTo(from, via, datagram);
    sent += burst;
    pollfd p{to, POLLIN, 0};
    while (arrived<sent&& ::poll(&p, 1, 50)> 0)
      while (::recv(to, buf, sizeof buf, MSG_DONTWAIT) > 0)
        ++arrived;
  }
  return arrived;
}

constexpr int kDatagrams = 100'000;

void BM_RelayForward(benchmark::State& state)
{
  zav::server::TTransRelay::TLimits limits;
  limits.datagramsPerSecond = 100'000'000;  // the forwarding cost, not the budget, is measured here
  zav::server::TRelayGrants grants;
  SignInForRelays(grants, {TUserNo(1), TUserNo(2)});
  LinkForRelays(grants, TUserNo(1), TUserNo(2));
  zav::server::TTransRelayNet relay;
  QString error;
  relay.start(grants, QHostAddress(QHostAddress::LocalHost), 0, &error, limits);
  quint16 pa = 0, pb = 0;
  const int a = UdpSocket(&pa), b = UdpSocket(&pb);
  // Each socket registers as its own user with the other as peer: 3 - user gives 2 for 1 and 1 for
  // 2.
  for (auto [fd, user] : {std::pair{a, 1}, std::pair{b, 2}}) {
    // Registered as a socket does: the answer's cookie comes back in a second registration.
    TPeerRegister r;
    r.User = TUserNo(user);
    r.Peer = TUserNo(3 - user);
    r.Ticket = TestTicket(r.User);
    // The first round goes out without a cookie; a parsed answer's cookie is put into the second
    // round.
    for (int step = 0; step < 2; ++step) {
      SendTo(fd, relay.port(), WithRelayTag(r.Write()));
      char buf[128];
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      // A timed-out or failed recv gives n ≤ 0, which becomes an empty view, so a missing answer
      // leaves the cookie unchanged.
      if (const auto answer = TPeerRegister::Read(QByteArrayView(buf, n > 0 ? n : 0)))
        r.Cookie = answer->Cookie;
    }
  }
  TPeerBlock block;
  block.Data = QByteArray(1300, 'x');
  // The relay is asked to forward the 1300-byte block to b's port on loopback.
  block.Forward = {"127.0.0.1", pb};
  const QByteArray tagged = WithRelayTag(block.Write());
  int arrived = 0;
  for (auto _ : state)
    arrived += Pump(a, b, relay.port(), tagged, kDatagrams);
  // The share of datagrams that arrived: 299,400 arrivals over 3 iterations of 100,000 gives
  // 0.998.
  state.counters["delivered"] = double(arrived) / double(state.iterations() * kDatagrams);
  // kIsRate divides the arrivals by the run's time, and the reporter keeps the result as this
  // run's rate.
  state.counters["datagrams/s"] = benchmark::Counter(double(arrived), benchmark::Counter::kIsRate);
  ::close(a);
  ::close(b);
}

void BM_RawUdpForward(benchmark::State& state)
{
  quint16 pa = 0, pb = 0, pf = 0;
  const int a = UdpSocket(&pa), b = UdpSocket(&pb), f = UdpSocket(&pf);
  std::atomic<bool> stop{false};
  // Polls for 20 ms at a time, so stop is noticed shortly after it is set. Each datagram loses its
  // first five bytes and the rest goes to b; datagrams of five bytes or fewer are dropped.
  std::thread forwarder([&] {
    char buf[2048];
    pollfd p{f, POLLIN, 0};
    while (!stop.load())
      if (::poll(&p, 1, 20) > 0)
        for (ssize_t n; (n = ::recv(f, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
          if (n > 5)
            SendTo(f, pb, QByteArray(buf + 5, int(n - 5)));
  });
  TPeerBlock block;
  block.Data = QByteArray(1300, 'x');
  // The same tagged block as in the relay run but without a Forward address, since this forwarder
  // always sends to b.
  const QByteArray tagged = WithRelayTag(block.Write());
  int arrived = 0;
  for (auto _ : state)
    arrived += Pump(a, b, pf, tagged, kDatagrams);
  stop = true;
  forwarder.join();
  state.counters["delivered"] = double(arrived) / double(state.iterations() * kDatagrams);
  state.counters["datagrams/s"] = benchmark::Counter(double(arrived), benchmark::Counter::kIsRate);
  ::close(a);
  ::close(b);
  ::close(f);
}

// Digests of a batch of 64 file blocks (what one receive step holds): one at a time, and in vector lanes.
void BlockDigestRun(benchmark::State& state, bool lanes)
{
  std::vector<QByteArray> blocks;
  std::vector<QByteArrayView> views;
  // 64 blocks of kFileBlockData bytes, each filled with one letter cycling from a to z.
  for (int i = 0; i < 64; ++i)
    blocks.push_back(QByteArray(kFileBlockData, char('a' + i % 26)));
  for (const QByteArray& b : blocks)
    views.emplace_back(b);
  std::vector<TDigest> out(blocks.size());
  for (auto _ : state) {
    if (lanes) {
      BlockDigests(views.data(), views.size(), out.data());
    } else {
      for (std::size_t i = 0; i < views.size(); ++i)
        out[i] = BlockDigest(views[i]);
    }
    // Keeps the digest results observable, so the calls are not optimised away.
    benchmark::DoNotOptimize(out.data());
  }
  // Iterations × 64 × kFileBlockData bytes as a rate; the reporter stores it under this run's
  // name.
  state.counters["bytes_per_second"] = benchmark::Counter(
      double(state.iterations()) * double(views.size()) * kFileBlockData, benchmark::Counter::kIsRate);
}
void BM_BlockDigestOneByOne(benchmark::State& state)
{
  BlockDigestRun(state, false);
}
void BM_BlockDigestLanes(benchmark::State& state)
{
  BlockDigestRun(state, true);
}

BENCHMARK(BM_BlockDigestOneByOne);
BENCHMARK(BM_BlockDigestLanes);
// Manual time with a fixed two iterations: each iteration copies the whole file once.
BENCHMARK(BM_TcpCopy)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
// The argument: blocks asked ahead on each request chain (1 is the protocol's own pacing).
BENCHMARK(BM_FileTransferDirect)
    ->UseManualTime()
    ->Iterations(1)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond);
// Fixed at three iterations each, every one pumping kDatagrams datagrams.
BENCHMARK(BM_RawUdpForward)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayForward)->Iterations(3)->Unit(benchmark::kMillisecond);

// Keeps each run's rates for the ratios printed at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
  // Prints the console table first, then records each run's counters under its full name. A run
  // with both counters keeps bytes_per_second, and a later run with the same name replaces the
  // earlier one.
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const auto bytes = r.counters.find("bytes_per_second");
      const auto dgrams = r.counters.find("datagrams/s");
      if (const auto c = r.counters.find("cpu_ms/MB"); c != r.counters.end())
        cpuPerMb[r.benchmark_name()] = double(c->second);
      if (bytes != r.counters.end())
        rates[r.benchmark_name()] = double(bytes->second);
      else if (dgrams != r.counters.end())
        rates[r.benchmark_name()] = double(dgrams->second);
    }
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> cpuPerMb;  // processor time of the process per MB moved, every thread
};

// Returns the first entry in key order whose name starts with prefix, or 0 when none does.
double Find(const std::map<std::string, double>& m, const std::string& prefix)
{
  for (const auto& [k, v] : m)
    if (k.rfind(prefix, 0) == 0)
      return v;
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  // Made before any benchmark runs, so the event loops, timers and relay in the benchmarks have an
  // application instance.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A 0 from Find means that run is absent, and the matching line below is not printed.
  const double tcp = Find(reporter.rates, "BM_TcpCopy");
  const double tcpCpu = Find(reporter.cpuPerMb, "BM_TcpCopy");
  const double raw = Find(reporter.rates, "BM_RawUdpForward"), relay = Find(reporter.rates, "BM_RelayForward");
  for (const int ahead : {1, 4, 16}) {
    // The trailing slash keeps argument 1 from matching the run of 16: "BM_FileTransferDirect/1/"
    // is not a prefix of "BM_FileTransferDirect/16/…".
    const double file = Find(reporter.rates, "BM_FileTransferDirect/" + std::to_string(ahead) + "/");
    if (tcp > 0 && file > 0)
      std::printf(
          "file transfer, direct path, %d block(s) in flight per chain: %.1f MB/s, plain TCP copy %.1f MB/s: "
          "ratio %.3f\n",
          ahead, file / 1e6, tcp / 1e6, file / tcp);
    const double cpu = Find(reporter.cpuPerMb, "BM_FileTransferDirect/" + std::to_string(ahead) + "/");
    if (tcpCpu > 0 && cpu > 0)
      std::printf("  processor time %.1f ms/MB, plain TCP copy %.1f ms/MB (on a busy machine the rate follows it)\n",
                  cpu, tcpCpu);
  }
  const double one = Find(reporter.rates, "BM_BlockDigestOneByOne"),
               lanes = Find(reporter.rates, "BM_BlockDigestLanes");
  // Both digest runs must have a rate, or the ratio line is left out.
  if (one > 0 && lanes > 0)
    std::printf("block digests: %.0f MB/s in lanes, %.0f MB/s one at a time: ratio %.2f\n", lanes / 1e6, one / 1e6,
                lanes / one);
  if (raw > 0 && relay > 0)
    std::printf("relay: %.0f datagrams/s, raw UDP forwarder %.0f datagrams/s: ratio %.3f\n", relay, raw, relay / raw);
  benchmark::Shutdown();
  return 0;
}
