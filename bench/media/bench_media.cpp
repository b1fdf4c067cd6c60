// Media figures, each against a baseline measured in the same run:
// - relay fan-out of one sender's datagrams to six viewers over loopback sockets, against a raw forwarder that
//   sends the same datagram to the same six sockets;
// - video frames per second at 320x240 and 640x480 through encode, packaging, reassembly and decode, against the
//   XviD encode and decode of the same frames alone;
// - audio mouth-to-ear delay through the relay on loopback (real sockets, the real playout cache), against the
//   configured playout delay.
#include "AudioCache.h"
#include "VideoCompress.h"
#include "VideoPackage.h"
#include "VideoSource.h"
#include "uPackSession.h"
#include "zavAudioRecv.h"
#include "zavAudioSend.h"
#include "zavMediaRelay.h"
#include "zavRecvUDP.h"
#include "zavRelayGrants.h"
#include "zavSendUDP.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace {

// Loopback address in network byte order, kept as a signed 32-bit value because the relay options
// and SendTo take that form; it is cast back to uint32_t when written into sin_addr.
const int32_t kLoopback = int32_t(htonl(INADDR_LOOPBACK));
// Filled by TRateReporter while the benchmarks run and read by main afterwards; UseRealTime makes
// each key end in "/real_time", e.g. "BM_RelayFanOut/real_time".
std::map<std::string, double> g_rate;  // items per second by benchmark name

// Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reads back
// into *port. The receive buffer asked for is 4 << 20 = 4,194,304 bytes, so a burst is queued
// rather than dropped before the reader drains it.
int BoundSocket(uint16_t* port)
{
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = uint32_t(kLoopback);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  const int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

// MSG_DONTWAIT makes a full send buffer return at once instead of stalling the timed loop; in that
// case the datagram is not sent.
void SendTo(int fd, int32_t ip, uint16_t port, const char* d, int len)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = uint32_t(ip);
  a.sin_port = htons(port);
  ::sendto(fd, d, size_t(len), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Six viewer sockets that are drained by a thread so the kernel keeps taking datagrams.
struct TViewers {
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  std::atomic<bool> stop{false};
  std::thread drain;
  // The drain thread starts only after all six sockets exist, because it copies the descriptors
  // into its pollfd list once, when it begins.
  TViewers()
  {
    for (int i = 0; i < 6; ++i) {
      uint16_t p = 0;
      fds.push_back(BoundSocket(&p));
      ports.push_back(p);
    }
    drain = std::thread([this] {
      char buf[4096];
      std::vector<pollfd> pf;
      for (int fd : fds)
        pf.push_back({fd, POLLIN, 0});
      // The 20 ms poll timeout means stop is seen within about 20 ms, which bounds how long the
      // destructor's join waits.
      while (!stop) {
        if (::poll(pf.data(), pf.size(), 20) <= 0)
          continue;
        // Each ready socket is read until a non-blocking recv returns nothing. The 4096-byte
        // buffer exceeds the media datagrams, whose payload is 1037 bytes.
        for (auto& p : pf)
          while ((p.revents & POLLIN) && ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
          }
      }
    });
  }
  // stop is set before the join, and the sockets are closed only after it, so the thread never
  // polls a closed descriptor.
  ~TViewers()
  {
    stop = true;
    drain.join();
    for (int fd : fds)
      ::close(fd);
  }
};

// Builds zavRelay::MediaHeadSize + payload bytes filled with 'v', then writes the media head over
// the front: sequence number, payload length and the video channel.
QByteArray MediaDatagram(quint32 seq, int payload)
{
  QByteArray d(zavRelay::MediaHeadSize + payload, 'v');
  TMediaPackHead{seq, quint16(payload), quint8(zavRelay::VideoChannel)}.Write(d.data());
  return d;
}

// Sign-in and the subscriptions happen before the timed loop, so only the relay's handling of
// media datagrams is measured.
void BM_RelayFanOut(benchmark::State& state)
{
  TViewers viewers;
  uint16_t outPort = 0;
  const int out = BoundSocket(&outPort);
  zav::server::TMediaRelay::TOptions o;
  o.mediaAddr = kLoopback;
  o.mediaPort = outPort;
  // The sender and its viewers signed in, the viewers invited; each viewer subscribes, gets its cookie and
  // subscribes again with it.
  zav::server::TRelayGrants grants;
  grants.sessionStarted(TUserNo(1), TSessionId(1), 1);
  QByteArray cookie;
  // The relay's send callback keeps the cookie from a subscribe answer instead of sending it.
  // Everything else goes out through `out` to the viewer's real socket, so the measured cost
  // includes the sendto calls.
  zav::server::TMediaRelay relay(
      o,
      [out, &cookie](qint32 ip, quint16 port, const char* d, int len) {
        if (zavRelay::LeadingWord(d, len) == quint32(zavRelay::CmdTransSubscribe))
          cookie = TCmdTransSubscribe::Read(QByteArrayView(d, len)).value().Cookie;
        else
          SendTo(out, ip, port, d, len);
      },
      grants, [] { return qint64(0); });
  const QByteArray login = TCmdTransLogin{zavRelay::CmdTransSendLogin, "k", TUserNo(1), TUserNo(1),
                                          RelayTicket(TSessionId(1), 1, TUserNo(1))}
                               .Write();
  // The sender signs in from loopback port 9; the media datagrams in the timed loop come from that
  // same address and port.
  relay.onDatagram(kLoopback, 9, login.constData(), int(login.size()));
  // Viewers are users 100 to 105, each one's session id and ticket built from the same number.
  qint32 viewer = 100;
  for (uint16_t p : viewers.ports) {
    grants.sessionStarted(TUserNo(viewer), TSessionId(viewer), viewer);
    grants.carried(TUserNo(1), TUserNo(viewer), TCmdVideoRequest{});
    TCmdTransSubscribe sub{TUserNo(1),
                           zavRelay::AllChannels,
                           TUserNo(viewer),
                           RelayTicket(TSessionId(viewer), viewer, TUserNo(viewer)),
                           {}};
    // The first pass subscribes without a cookie, and the callback captures the cookie from the
    // answer; the second pass sends the subscription again carrying it.
    for (int step = 0; step < 2; ++step) {
      const QByteArray d = sub.Write();
      relay.onDatagram(kLoopback, p, d.constData(), int(d.size()));
      sub.Cookie = cookie;
    }
    ++viewer;
  }
  quint32 seq = 0;
  // One datagram enters per iteration, so items_per_second counts input datagrams, each of which
  // the relay sends on to six viewers.
  for (auto _ : state) {
    const QByteArray d = MediaDatagram(seq++, 1037);
    relay.onDatagram(kLoopback, 9, d.constData(), int(d.size()));
  }
  state.SetItemsProcessed(state.iterations());
  ::close(out);
}
BENCHMARK(BM_RelayFanOut)->UseRealTime();

// Each datagram is built inside the loop, as in BM_RelayFanOut, so that cost appears on both sides
// of the ratio.
void BM_RawForwarder(benchmark::State& state)
{
  TViewers viewers;
  uint16_t outPort = 0;
  const int out = BoundSocket(&outPort);
  quint32 seq = 0;
  for (auto _ : state) {
    const QByteArray d = MediaDatagram(seq++, 1037);
    for (uint16_t p : viewers.ports)
      SendTo(out, kLoopback, p, d.constData(), int(d.size()));
  }
  state.SetItemsProcessed(state.iterations());
  ::close(out);
}
BENCHMARK(BM_RawForwarder)->UseRealTime();

// Twenty test-pattern frames, numbered 0 to 19, are cycled by the video benchmarks.
std::vector<QByteArray> PatternFrames(int mode, int count)
{
  std::vector<QByteArray> frames;
  for (int n = 0; n < count; ++n)
    frames.push_back(TTestPatternSource::Frame(mode, n, 0));
  return frames;
}

void BM_VideoPipeline(benchmark::State& state)
{
  const int mode = int(state.range(0));
  const auto frames = PatternFrames(mode, 20);
  TVideoCompress enc;
  // These encoder settings match BM_VideoCodecOnly, so the ratio printed in main isolates
  // splitting and recombining.
  enc.SetFrameRate(0);
  enc.SetVideoRate(6);
  enc.Start(mode);
  TVideoDecompress dec;
  dec.Start();
  TVideoSplitPackage split;
  TVideoCombinPackage combine;
  TGetTick tick;
  size_t i = 0;
  for (auto _ : state) {
    const QByteArray& raw = frames[i++ % frames.size()];
    const QByteArray c = enc.Compress(raw.constData(), int(raw.size()));
    // If no fragment completes a frame, whole stays empty and the decoder is given zero bytes.
    QByteArray whole;
    // Split passes each fragment to the lambda. combine.Add returns a non-empty array only when it
    // completes a frame, and that frame is kept for decoding.
    split.Split(c.constData(), int(c.size()), tick, [&](const char* p, int len) {
      const QByteArray f = combine.Add(p, len);
      if (!f.isEmpty())
        whole = f;
    });
    // DoNotOptimize keeps the decode call and its result from being optimised away.
    benchmark::DoNotOptimize(dec.Decompress(whole.constData(), int(whole.size())));
  }
  state.SetItemsProcessed(state.iterations());
}
// Arg 2 and Arg 4 give names such as "BM_VideoPipeline/2/real_time", which main prints as 320x240
// and 640x480.
BENCHMARK(BM_VideoPipeline)->Arg(2)->Arg(4)->UseRealTime();

// The same frames through the codec only: one encoder and one decoder made the same way.
void BM_VideoCodecOnly(benchmark::State& state)
{
  const int mode = int(state.range(0));
  const auto frames = PatternFrames(mode, 20);
  TVideoCompress enc;
  enc.SetFrameRate(0);
  enc.SetVideoRate(6);
  enc.Start(mode);
  TVideoDecompress dec;
  dec.Start();
  size_t i = 0;
  for (auto _ : state) {
    const QByteArray& raw = frames[i++ % frames.size()];
    const QByteArray c = enc.Compress(raw.constData(), int(raw.size()));
    benchmark::DoNotOptimize(dec.Decompress(c.constData(), int(c.size())));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VideoCodecOnly)->Arg(2)->Arg(4)->UseRealTime();

class TRateReporter : public benchmark::ConsoleReporter {
public:
  // Copies each run's items_per_second into g_rate before the normal console output; runs without
  // that counter are skipped.
  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& r : runs) {
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end())
        g_rate[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Mouth-to-ear: chunks go into the sending component every 100 ms; the delay is from a chunk going in to its
// decoded sound coming out of the playout cache at the viewer, through a relay on a loopback socket.
void AudioDelay()
{
  // These are static because QCoreApplication keeps references to argc and argv for its whole
  // lifetime.
  static int argc = 1;
  static char name[] = "bench_media";
  static char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  // User 1 speaks, user 2 listens at its invitation.
  zav::server::TRelayGrants grants;
  grants.sessionStarted(TUserNo(1), TSessionId(1), 1);
  grants.sessionStarted(TUserNo(2), TSessionId(2), 2);
  grants.carried(TUserNo(1), TUserNo(2), TCmdVideoRequest{});
  // Port 0 gives the relay a free port, which relay.port() supplies to the sender and the
  // receivers below.
  zav::server::TMediaRelayNet relay(QHostAddress::LocalHost, 0, grants);
  QString error;
  if (!relay.start(&error)) {
    std::printf("audio delay: no relay socket: %s\n", error.toLocal8Bit().constData());
    return;
  }
  TzavSendUDP sendUdp;
  TzavRecvUDP recvUdp;
  TzavAudioSend audioSend;
  TzavAudioRecv audioRecv;
  sendUdp.Ticket = RelayTicket(TSessionId(1), 1, TUserNo(1));
  recvUdp.Proof = {TUserNo(2), RelayTicket(TSessionId(2), 2, TUserNo(2))};
  sendUdp.Start(TUserNo(1), "a", 1000, relay.port(), kLoopback);
  recvUdp.Start(TUserNo(1), "a", 1000, false, true, relay.port(), kLoopback, false);
  audioSend.OnAudioData = [&](const char* d, int len) { sendUdp.SendMediaData(zavRelay::AudioChannel, d, len); };
  recvUdp.OnAVPack = [&](TzavRecvUDP*, quint8 channel, const char* d, int len) {
    if (channel == zavRelay::AudioChannel)
      audioRecv.Add(d, len);
  };
  QElapsedTimer clock;
  clock.start();
  // A delay is matched by order. The nth OnAudioOut call is paired with chunk n, so a chunk whose
  // entry is missing adds no delay.
  std::map<int, qint64> spoken;  // chunk number -> time it went in
  std::vector<qint64> delays;
  int chunk = 0;
  audioRecv.Start(TUserNo(1), "a", relay.port(), kLoopback, false);
  audioRecv.SetActive(true);
  int played = 0;
  audioRecv.OnAudioOut = [&](const int16_t*, int, int) {
    const auto it = spoken.find(played++);
    if (it != spoken.end())
      delays.push_back(clock.elapsed() - it->second);
  };
  audioSend.Start(TUserNo(1), "a", relay.port(), kLoopback);
  QTimer speak;
  std::vector<int16_t> tone(zavAudio::ChunkSamples);
  // Speaking starts 300 ms into the event loop and repeats every 100 ms. With quit at 5000 ms,
  // that gives about (5000 - 300) / 100 = 47 chunks.
  QTimer::singleShot(300, &app, [&] {
    speak.start(100);
    QObject::connect(&speak, &QTimer::timeout, &app, [&] {
      for (int i = 0; i < zavAudio::ChunkSamples; ++i)
        tone[size_t(i)] = int16_t(8000 * std::sin(2 * M_PI * 500 * (chunk * zavAudio::ChunkSamples + i) / 16000.0));
      spoken[chunk++] = clock.elapsed();
      // PushPcm takes a byte count: two bytes per int16_t sample.
      audioSend.PushPcm(reinterpret_cast<const char*>(tone.data()), int(tone.size() * 2));
    });
  });
  QTimer::singleShot(5000, &app, &QCoreApplication::quit);
  app.exec();
  // The components stop only after app.exec() returns, so no timer or socket callback runs during
  // the summary below.
  audioSend.Stop();
  audioRecv.Stop();
  recvUdp.Stop();
  sendUdp.Stop();
  if (delays.empty()) {
    std::printf("audio delay: nothing came through\n");
    return;
  }
  qint64 sum = 0, worst = 0;
  for (qint64 d : delays) {
    sum += d;
    worst = std::max(worst, d);
  }
  // The ratio divides by the configured delay, e.g. a mean of 150 ms against a 100 ms setting
  // prints 1.500.
  const double mean = double(sum) / double(delays.size());
  std::printf(
      "audio mouth-to-ear through the relay: mean %.1f ms, worst %lld ms over %zu chunks; "
      "%.3f x the configured playout delay of %d ms\n",
      mean, static_cast<long long>(worst), delays.size(), mean / TAudioCache::DefaultDelayMs,
      TAudioCache::DefaultDelayMs);
}

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  TRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Gives 0 when either name is missing or the baseline rate is 0. The count checks come first, so
  // operator[] never inserts an entry here.
  auto ratio = [](const char* a, const char* b) {
    return g_rate.count(a) && g_rate.count(b) && g_rate[b] > 0 ? g_rate[a] / g_rate[b] : 0.0;
  };
  // operator[] yields 0 for a benchmark that did not run, e.g. one left out by --benchmark_filter.
  std::printf("\nrelay fan-out to six viewers: %.0f datagrams/s, %.2f x a raw forwarder\n",
              g_rate["BM_RelayFanOut/real_time"], ratio("BM_RelayFanOut/real_time", "BM_RawForwarder/real_time"));
  for (const char* arg : {"2", "4"}) {
    const std::string p = std::string("BM_VideoPipeline/") + arg + "/real_time";
    const std::string c = std::string("BM_VideoCodecOnly/") + arg + "/real_time";
    std::printf("video %s: %.1f frames/s through encode, package, reassemble, decode; %.2f x XviD alone\n",
                arg[0] == '2' ? "320x240" : "640x480", g_rate[p], ratio(p.c_str(), c.c_str()));
  }
  // Runs after the Google Benchmark runs and creates its own QCoreApplication for its event loop.
  AudioDelay();
  return 0;
}
