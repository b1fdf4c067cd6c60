// Throughput of the reliable channel on loopback against raw sendto/recvfrom of the same bytes between two
// sockets, and of the TEA codec against memcpy.  Each pair is measured in the same run; the ratios are printed
// at the end.
//
// Both sides of each pair work the same way: a batch of messages is sent, then the sender waits until the
// receiving side has all of them.  The raw baseline carries a message of up to 800 bytes in one datagram and a
// larger one in datagrams of 800 bytes, as the channel does.
#include "uPackUdp.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const int32_t kLoopback = static_cast<int32_t>(htonl(INADDR_LOOPBACK));
constexpr int kBufferBytes = 4 << 20;

int BatchFor(int size)
{
  return size <= 800 ? 64 : 1;
}

// Counts bytes arriving on the receiving side and lets the sender wait for a target.
class TCounter {
public:
  void Add(uint64_t bytes)
  {
    std::lock_guard<std::mutex> guard(FLock);
    FBytes += bytes;
    FChanged.notify_all();
  }
  // Waits up to the given time; true when the target was reached.
  bool WaitFor(uint64_t target, std::chrono::milliseconds limit)
  {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, limit, [&] { return FBytes >= target; });
  }
  uint64_t Bytes()
  {
    std::lock_guard<std::mutex> guard(FLock);
    return FBytes;
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  uint64_t FBytes = 0;
};

int OpenSocket(uint16_t& port)
{
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int size = kBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

void BM_Raw(benchmark::State& state)
{
  const int size = static_cast<int>(state.range(0));
  const int batch = BatchFor(size);
  uint16_t txPort = 0, rxPort = 0;
  const int tx = OpenSocket(txPort), rx = OpenSocket(rxPort);
  TCounter counter;
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    std::vector<char> buffer(2048);
    pollfd pfd{rx, POLLIN, 0};
    while (!stop) {
      if (::poll(&pfd, 1, 50) <= 0)
        continue;
      const ssize_t got = ::recv(rx, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got > 0)
        counter.Add(static_cast<uint64_t>(got));
    }
  });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(rxPort);
  const std::vector<char> message(static_cast<size_t>(size), 'm');
  uint64_t target = 0;
  int64_t lost = 0;
  for (auto _ : state) {
    for (int m = 0; m < batch; ++m)
      for (int off = 0; off < size; off += 800)
        ::sendto(tx, message.data() + off, static_cast<size_t>(std::min(800, size - off)), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    target += uint64_t(batch) * uint64_t(size);
    if (!counter.WaitFor(target, std::chrono::milliseconds(200))) {
      lost += static_cast<int64_t>(target - counter.Bytes());
      target = counter.Bytes();  // a lost datagram is never coming
    }
  }
  stop = true;
  receiver.join();
  ::close(tx);
  ::close(rx);
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * size);
  state.counters["lost_bytes"] = static_cast<double>(lost);
}

void BM_Channel(benchmark::State& state)
{
  const int size = static_cast<int>(state.range(0));
  const int batch = BatchFor(size);
  TPackUdp a(nullptr, {}, TPackUdp::TTimerMode::Manual), b(nullptr, {}, TPackUdp::TTimerMode::Manual);
  for (TPackUdp* c : {&a, &b})
    c->UDP()->Socket().SetRecvBufSize(kBufferBytes);
  TCounter counter;
  b.OnData = [&counter](TPackUdp*, int32_t, int32_t len, const char*, uint16_t) {
    counter.Add(static_cast<uint64_t>(len));
  };
  a.SetActive(true);
  b.SetActive(true);
  const uint16_t port = b.BoundPort();
  const std::vector<char> message(static_cast<size_t>(size), 'm');
  uint64_t target = 0;
  int64_t resendSteps = 0;
  for (auto _ : state) {
    for (int m = 0; m < batch; ++m)
      a.Send(kLoopback, port, true, size, message.data());
    target += uint64_t(batch) * uint64_t(size);
    while (!counter.WaitFor(target, std::chrono::milliseconds(100))) {
      a.ResendTimerTimer();  // the resend timer's work, only when something was lost
      ++resendSteps;
      if (a.PendingCount() == 0 && !counter.WaitFor(target, std::chrono::milliseconds(100))) {
        target = counter.Bytes();  // lost three times: dropped, as the channel promises nothing more
        break;
      }
    }
  }
  a.SetActive(false);
  b.SetActive(false);
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * size);
  state.counters["resend_steps"] = static_cast<double>(resendSteps);
}

void BM_Memcpy(benchmark::State& state)
{
  std::vector<char> in(1024, 'p'), out(1024 + 8);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}

void BM_TEAEncode(benchmark::State& state)
{
  std::vector<char> in(1024, 'p'), out(TEAEncodedSize(1024));
  const TTEAKey key = SessionTEAKey(0x12345678);
  for (auto _ : state) {
    TEAEncodeInto(in.data(), in.size(), key, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}

void BM_TEADecode(benchmark::State& state)
{
  std::vector<char> in(1024, 'p');
  const TTEAKey key = SessionTEAKey(0x12345678);
  const QByteArray encoded = TEAEncode(in.data(), in.size(), key);
  QByteArray plain;
  for (auto _ : state) {
    TEADecode(encoded.constData(), static_cast<size_t>(encoded.size()), key, plain);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}

// Each channel run follows its baseline directly, so that both see the same load of the machine.
BENCHMARK(BM_Raw)->Arg(100)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Channel)->Arg(100)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Raw)->Arg(800)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Channel)->Arg(800)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Raw)->Arg(61440)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Channel)->Arg(61440)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_TEAEncode);
BENCHMARK(BM_TEADecode);

// Keeps every run's rates so that the ratios can be printed after the table.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& run : runs) {
      auto rate = [&run](const char* name) {
        auto it = run.counters.find(name);
        return it == run.counters.end() ? 0.0 : double(it->second);
      };
      // Keyed by function and argument: "BM_Raw/800".
      const std::string args = run.run_name.args.empty() ? "" : "/" + run.run_name.args;
      Rates[run.run_name.function_name + args] = {rate("items_per_second"), rate("bytes_per_second")};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  struct TRate {
    double Items, Bytes;
  };
  std::map<std::string, TRate> Rates;
};

double Ratio(double a, double b)
{
  return b > 0 ? a / b : 0;
}

// An endpoint without a socket: the flood run hands datagrams to the channel directly.
class TLoopEndpoint : public TDatagramEndpoint {
public:
  void SetOnRecv(TRecvEvent handler) override { FOnRecv = std::move(handler); }
  void SetLocalPort(uint16_t) override {}
  uint16_t BoundPort() const override { return 0; }
  bool GetActive() const override { return FActive; }
  void SetActive(bool value) override { FActive = value; }
  void Send(int32_t, uint16_t, int32_t, const char*) override {}
  void Deliver(int32_t ip, uint16_t port, const std::string& d)
  {
    FOnRecv(ip, port, static_cast<int32_t>(d.size()), d.data());
  }

private:
  TRecvEvent FOnRecv;
  bool FActive = false;
};

std::string Fragment(int32_t fragID, uint16_t msgNo, uint16_t msgLen, uint16_t offset, uint16_t fragLen)
{
  std::string d(18 + fragLen, 'p');
  const int32_t mark = -1;
  const uint16_t kind = TPackUdp::kKindData;
  std::memcpy(&d[0], &mark, 4);
  std::memcpy(&d[4], &kind, 2);
  std::memcpy(&d[6], &fragID, 4);
  std::memcpy(&d[10], &msgNo, 2);
  std::memcpy(&d[12], &msgLen, 2);
  std::memcpy(&d[14], &offset, 2);
  std::memcpy(&d[16], &fragLen, 2);
  return d;
}

// A first-fragment flood of 65535-byte messages from sources without a session (300 before, one more with every
// legitimate message), against 1,000 legitimate 1,600-byte messages from a client with a session: how many of
// those arrive, with one budget for all senders (as before) and with budgets per sender.
int LegitimateDeliveredUnderFlood(bool perSenderBudgets)
{
  constexpr int32_t kClient = 0x0100007F;
  auto endpoint = std::make_unique<TLoopEndpoint>();
  TLoopEndpoint* net = endpoint.get();
  int64_t now = 0;
  TPackUdp channel(
      std::move(endpoint), [&now] { return now; }, TPackUdp::TTimerMode::Manual);
  int delivered = 0;
  channel.OnData = [&](TPackUdp*, int32_t ip, int32_t, const char*, uint16_t) { delivered += ip == kClient; };
  if (perSenderBudgets) {
    channel.IsKnownSender = [](int32_t ip, uint16_t) { return ip == kClient; };
    channel.SetSenderBudget(1u << 20, 4096);
  } else {
    channel.SetSenderBudget(SIZE_MAX, SIZE_MAX);
  }
  channel.SetActive(true);
  int32_t spoofed = 0;
  const auto flood = [&] {
    ++spoofed;
    net->Deliver(kClient + (spoofed << 8), 9000, Fragment(1, 1, 65535, 0, 800));
  };
  for (int i = 0; i < 300; ++i)
    flood();
  int32_t fragID = 0;
  for (int m = 0; m < 1000; ++m) {
    const auto msgNo = static_cast<uint16_t>(m % 65530 + 1);
    net->Deliver(kClient, 5000, Fragment(++fragID, msgNo, 1600, 0, 800));
    net->Deliver(kClient, 5000, Fragment(++fragID, msgNo, 1600, 800, 800));
    flood();
    now += 10;
  }
  channel.SetActive(false);
  return delivered;
}

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios measured in this run:\n");
  for (const char* size : {"100", "800", "61440"}) {
    const auto raw = reporter.Rates.find(std::string("BM_Raw/") + size);
    const auto channel = reporter.Rates.find(std::string("BM_Channel/") + size);
    if (raw == reporter.Rates.end() || channel == reporter.Rates.end())
      continue;
    std::printf(
        "  channel / raw, %5s-byte messages: %.2f  (channel %.0f msg/s, %.1f MB/s; raw %.0f msg/s, %.1f MB/s)\n", size,
        Ratio(channel->second.Items, raw->second.Items), channel->second.Items, channel->second.Bytes / 1e6,
        raw->second.Items, raw->second.Bytes / 1e6);
  }
  const auto mem = reporter.Rates.find("BM_Memcpy");
  for (const char* name : {"BM_TEAEncode", "BM_TEADecode"}) {
    const auto tea = reporter.Rates.find(name);
    if (mem != reporter.Rates.end() && tea != reporter.Rates.end())
      std::printf("  %s / memcpy, 1 KB messages: %.4f  (%.1f MB/s against %.1f MB/s)\n", name + 3,
                  Ratio(tea->second.Bytes, mem->second.Bytes), tea->second.Bytes / 1e6, mem->second.Bytes / 1e6);
  }
  const int shared = LegitimateDeliveredUnderFlood(false);
  const int perSender = LegitimateDeliveredUnderFlood(true);
  std::printf(
      "  first-fragment flood, legitimate 1600-byte messages delivered: one budget for all %d/1000 (%.2f),"
      " budgets per sender %d/1000 (%.2f)\n",
      shared, shared / 1000.0, perSender, perSender / 1000.0);
  benchmark::Shutdown();
  return 0;
}
