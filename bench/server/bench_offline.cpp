// Stored-message delivery by zavserver (a separate process) to a receiver that reads slowly: a small socket buffer
// read a few datagrams at a time with pauses, so what overflows it is dropped.  Reports whether every stored
// message arrived and how long it took, beside baselines measured in the same run: the same messages to a receiver
// that reads at full speed, the slow reader's own limit (its pace alone), and a raw UDP burst of the same
// datagrams to a socket read at the same pace (what an unpaced sender loses).
//
//   bench_offline [--messages=N] [--buffer=BYTES] [--burst=K] [--pause=MS]
#include "zavServerStore.h"
#include "zavTestClient.h"

#include "uPackMessages.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>

using namespace zav::e2e;

namespace {

const TUserNo kSender{10001}, kReceiver{10002};

int g_messages = 5000;
TReadPace g_pace{4096, 8, 5};

QByteArray Body(int i)
{
  return "<FONT STYLE=\"font-family:宋体;font-size:9pt;color:#000000\">stored message " + QByteArray::number(i) +
         "</FONT>";
}

bool Store(const QString& dataDir, int count)
{
  zav::server::TServerStore s;
  if (!s.open(dataDir)) {
    std::fprintf(stderr, "bench_offline: %s\n", qPrintable(s.errorText()));
    return false;
  }
  return zav::server::InTransaction(s.db(), [&] {
    for (int i = 0; i < count; ++i)
      if (!s.putOffline({0, kReceiver, kSender, 45000.5, Body(i)}))
        return false;
    return true;
  });
}

struct TRun {
  int distinct = 0;
  int received = 0;
  double seconds = 0;
};

// Signs the receiver in with the pace, asks for what waits and times it until every message arrived (or nothing
// came for ten seconds); signs out afterwards.
TRun Deliver(const TServerProcess& server, TReadPace pace)
{
  TRun run;
  TTestClient c(server.tokenPort(), server.imPort(), pace);
  if (!c.signIn(kReceiver))
    return run;
  std::set<QByteArray> seen;
  QElapsedTimer clock;
  clock.start();
  c.send(c.headOnly(TCmdCode::CmdGetOfflineMsg));
  QDeadlineTimer quiet(10'000);
  while (int(seen.size()) < g_messages && !quiet.hasExpired()) {
    c.waitFor(TCmdCode::CmdServerClose, 5);  // never comes: a short pause that wakes with the inbox
    for (const QByteArray& p : c.takeAll(TCmdCode::AnsOfflineMsg)) {
      if (const auto m = TAnsOfflineMsg::Read(p))
        seen.insert(m->Html);
      ++run.received;
      quiet.setRemainingTime(10'000);
    }
  }
  run.seconds = double(clock.nsecsElapsed()) / 1e9;
  run.distinct = int(seen.size());
  TCmdStatus out;
  out.Code = TCmdCode::CmdChangeState;
  out.Head = c.head();
  out.Status = StatusOffline;
  c.send(out.Write());
  c.waitFor(TCmdCode::AnsChangeState);
  return run;
}

// The same number of datagrams of about the same size, sent as fast as possible to a socket with the slow
// reader's buffer and pace: how many it gets.
int RawBurst(int datagramBytes)
{
  const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int size = g_pace.receiveBuffer;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  socklen_t len = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<int> got{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buf[2048];
    pollfd p{rx, POLLIN, 0};
    while (!stop.load()) {
      if (::poll(&p, 1, 20) <= 0)
        continue;
      if (::recv(rx, buf, sizeof buf, 0) > 0 && ++got % g_pace.burst == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_pace.pauseMs));
    }
  });
  const QByteArray datagram(datagramBytes, 'x');
  for (int i = 0; i < g_messages; ++i)
    ::sendto(tx, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  stop = true;
  reader.join();
  ::close(rx);
  ::close(tx);
  return got.load();
}

int Arg(const std::string& a, const char* name, int fallback)
{
  const std::string prefix = std::string("--") + name + "=";
  return a.rfind(prefix, 0) == 0 ? std::stoi(a.substr(prefix.size())) : fallback;
}

}  // namespace

int main(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    g_messages = Arg(a, "messages", g_messages);
    g_pace.receiveBuffer = Arg(a, "buffer", g_pace.receiveBuffer);
    g_pace.burst = std::max(1, Arg(a, "burst", g_pace.burst));
    g_pace.pauseMs = Arg(a, "pause", g_pace.pauseMs);
  }
  EnsureApplication();
  QTemporaryDir dir;
  TServerProcess server(dir.filePath("data"));
  if (!dir.isValid() || !server.seedDemo())
    return 1;

  TRun runs[2];
  for (int slow = 0; slow < 2; ++slow) {
    if (!Store(server.dataDir(), g_messages) || !server.start({"--trans-port", "0"}))
      return 1;
    runs[slow] = Deliver(server, slow ? g_pace : TReadPace{});
    server.stop();
  }
  const TRun& fast = runs[0];
  const TRun& slow = runs[1];
  const double readerLimit = double(g_messages) / g_pace.burst * g_pace.pauseMs / 1000.0;
  // AnsOfflineMsg of the body, encrypted (padded to 8 plus 4), in one fragment (18-byte header).
  const int datagram = 18 + (38 + int(Body(0).size()) + 7) / 8 * 8 + 4;
  const int raw = RawBurst(datagram);

  std::printf("stored messages             %d (datagrams of about %d bytes)\n", g_messages, datagram);
  std::printf("slow reader                 buffer %d bytes asked, %d datagrams then a %d ms pause\n",
              g_pace.receiveBuffer, g_pace.burst, g_pace.pauseMs);
  std::printf("full-speed reader           %d of %d delivered (%d received) in %.2f s\n", fast.distinct, g_messages,
              fast.received, fast.seconds);
  std::printf("slow reader                 %d of %d delivered (%d received) in %.2f s\n", slow.distinct, g_messages,
              slow.received, slow.seconds);
  std::printf("slow reader's own limit     %.2f s (its pace alone)\n", readerLimit);
  std::printf("raw UDP burst, same pace    %d of %d received (what an unpaced sender loses: %d)\n", raw, g_messages,
              g_messages - raw);
  std::printf("ratios                      slow/full-speed %.1fx, slow/own limit %.2fx\n",
              fast.seconds > 0 ? slow.seconds / fast.seconds : 0.0, readerLimit > 0 ? slow.seconds / readerLimit : 0.0);
  return slow.distinct == g_messages && fast.distinct == g_messages ? 0 : 2;
}
