// Throughput of the reliable channel on loopback against raw sendto/recvfrom of the same bytes between two
// sockets and against ENet's reliable channel (when libenet is installed), and of the TEA codec against memcpy.
// Each pair is measured in the same run; the ratios are printed at the end.
//
// Both sides of each pair work the same way: a batch of messages is sent, then the sender waits until the
// receiving side has all of them.  The raw baseline carries a message of up to 800 bytes in one datagram and a
// larger one in datagrams of 800 bytes, as the channel does.  Each message carries its sending time, so the
// receiver measures how long each took (p99_us).
//
// With --loss (root, iproute2) the channel and ENet run instead between two network namespaces joined by a veth
// pair that drops 10 % of the datagrams each way (tc netem, or where the kernel has no netem a small BPF filter
// on each end), set up and torn down by the run: messages/s, p99 delivery time and messages lost for each.
#include "uPackUdp.h"

#ifdef ZAV_HAVE_ENET
#include <enet/enet.h>
#endif

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

int64_t NowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Every message starts with its sending time (steady clock, ns) and its sequence number.
constexpr std::size_t kStampSize = sizeof(int64_t) + sizeof(uint32_t);

void Stamp(std::vector<char>& message, uint32_t seq)
{
  const int64_t now = NowNs();
  std::memcpy(message.data(), &now, sizeof now);
  std::memcpy(message.data() + sizeof now, &seq, sizeof seq);
}

// Counts bytes arriving on the receiving side and lets the sender wait for a target; keeps how long each stamped
// message took.
class TCounter {
public:
  void Add(uint64_t bytes)
  {
    std::lock_guard<std::mutex> guard(FLock);
    FBytes += bytes;
    Notify();
  }
  void AddMessage(const char* data, std::size_t len)
  {
    const int64_t now = NowNs();
    int64_t sent = 0;
    uint32_t seq = 0;
    if (len >= kStampSize) {
      std::memcpy(&sent, data, sizeof sent);
      std::memcpy(&seq, data + sizeof sent, sizeof seq);
    }
    std::lock_guard<std::mutex> guard(FLock);
    FBytes += len;
    ++FMessages;
    FLatencyNs.push_back(now - sent);
    if (seq >= FSeen.size())
      FSeen.resize(std::max<std::size_t>(seq + 1, FSeen.size() * 2), false);
    FDuplicates += FSeen[seq];
    FSeen[seq] = true;
    Notify();
  }
  // Wait up to the given time; true when the target was reached.
  bool WaitForMessages(uint64_t target, std::chrono::milliseconds limit)
  {
    return WaitUntil(FMessageTarget, FMessages, target, limit);
  }
  bool WaitFor(uint64_t target, std::chrono::milliseconds limit)
  {
    return WaitUntil(FByteTarget, FBytes, target, limit);
  }
  uint64_t Messages() { return Read(FMessages); }
  uint64_t Duplicates() { return Read(FDuplicates); }
  uint64_t Bytes() { return Read(FBytes); }
  double P99Us()
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FLatencyNs.empty())
      return 0;
    const std::size_t at = FLatencyNs.size() * 99 / 100;
    std::nth_element(FLatencyNs.begin(), FLatencyNs.begin() + static_cast<std::ptrdiff_t>(at), FLatencyNs.end());
    return double(FLatencyNs[at]) / 1000.0;
  }

private:
  uint64_t Read(const uint64_t& value)
  {
    std::lock_guard<std::mutex> guard(FLock);
    return value;
  }
  bool WaitUntil(uint64_t& targetSlot, const uint64_t& value, uint64_t target, std::chrono::milliseconds limit)
  {
    std::unique_lock<std::mutex> lock(FLock);
    targetSlot = target;
    const bool reached = FChanged.wait_for(lock, limit, [&] { return value >= target; });
    targetSlot = UINT64_MAX;
    return reached;
  }
  // Wakes the waiter only when its target is reached, not for every message on the way.
  void Notify()
  {
    if (FBytes >= FByteTarget || FMessages >= FMessageTarget)
      FChanged.notify_all();
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  uint64_t FByteTarget = UINT64_MAX;
  uint64_t FMessageTarget = UINT64_MAX;
  uint64_t FBytes = 0;
  uint64_t FMessages = 0;
  uint64_t FDuplicates = 0;
  std::vector<int64_t> FLatencyNs;
  std::vector<bool> FSeen;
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
      if (got > 0 && (size > 800 || got < static_cast<ssize_t>(kStampSize)))
        counter.Add(static_cast<uint64_t>(got));
      else if (got > 0)
        counter.AddMessage(buffer.data(), static_cast<std::size_t>(got));
    }
  });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(rxPort);
  std::vector<char> message(static_cast<size_t>(size), 'm');
  uint64_t target = 0;
  int64_t lost = 0;
  uint32_t seq = 0;
  for (auto _ : state) {
    for (int m = 0; m < batch; ++m) {
      Stamp(message, seq++);
      for (int off = 0; off < size; off += 800)
        ::sendto(tx, message.data() + off, static_cast<size_t>(std::min(800, size - off)), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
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
  if (size <= 800)
    state.counters["p99_us"] = counter.P99Us();
}

void BM_Channel(benchmark::State& state)
{
  const int size = static_cast<int>(state.range(0));
  const int batch = BatchFor(size);
  TPackUdp a(nullptr, {}, TPackUdp::TTimerMode::Manual), b(nullptr, {}, TPackUdp::TTimerMode::Manual);
  for (TPackUdp* c : {&a, &b})
    c->UDP()->Socket().SetRecvBufSize(kBufferBytes);
  TCounter counter;
  b.OnData = [&counter](TPackUdp*, int32_t, int32_t len, const char* data, uint16_t) {
    counter.AddMessage(data, static_cast<std::size_t>(len));
  };
  a.SetActive(true);
  b.SetActive(true);
  const uint16_t port = b.BoundPort();
  std::vector<char> message(static_cast<size_t>(size), 'm');
  uint64_t target = 0;
  int64_t resendSteps = 0;
  uint32_t seq = 0;
  for (auto _ : state) {
    for (int m = 0; m < batch; ++m) {
      Stamp(message, seq++);
      a.Send(kLoopback, port, true, size, message.data());
    }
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
  state.counters["p99_us"] = counter.P99Us();
}

#ifdef ZAV_HAVE_ENET
// ENet's reliable channel between two hosts, serviced by the sending thread and a receiving thread.
struct TENetPair {
  ENetHost* Server = nullptr;
  ENetHost* Client = nullptr;
  ENetPeer* Peer = nullptr;

  // Connects a client to a server bound at bindHost; both hosts are made on the calling thread (and so in its
  // network namespace).  False when the connection does not come up within five seconds.
  bool Open(const char* bindHost, const char* connectHost)
  {
    ENetAddress address{};
    enet_address_set_host(&address, bindHost);
    address.port = 0;
    Server = enet_host_create(&address, 1, 1, 0, 0);
    Client = enet_host_create(nullptr, 1, 1, 0, 0);
    if (!Server || !Client)
      return false;
    for (ENetHost* h : {Server, Client}) {
      enet_socket_set_option(h->socket, ENET_SOCKOPT_RCVBUF, kBufferBytes);
      enet_socket_set_option(h->socket, ENET_SOCKOPT_SNDBUF, kBufferBytes);
    }
    ENetAddress to{};
    enet_address_set_host(&to, connectHost);
    to.port = Server->address.port;
    Peer = enet_host_connect(Client, &to, 1, 0);
    bool clientUp = false, serverUp = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(clientUp && serverUp) && std::chrono::steady_clock::now() < end) {
      ENetEvent e;
      if (enet_host_service(Client, &e, 1) > 0 && e.type == ENET_EVENT_TYPE_CONNECT)
        clientUp = true;
      if (enet_host_service(Server, &e, 1) > 0 && e.type == ENET_EVENT_TYPE_CONNECT)
        serverUp = true;
    }
    return clientUp && serverUp;
  }
  void Close()
  {
    if (Client)
      enet_host_destroy(Client);
    if (Server)
      enet_host_destroy(Server);
    Client = Server = nullptr;
  }
};

// The server's side: takes every message until stop.
void ENetReceive(ENetHost* server, TCounter& counter, std::atomic<bool>& stop)
{
  while (!stop) {
    ENetEvent e;
    while (enet_host_service(server, &e, 1) > 0) {
      if (e.type == ENET_EVENT_TYPE_RECEIVE) {
        counter.AddMessage(reinterpret_cast<const char*>(e.packet->data), e.packet->dataLength);
        enet_packet_destroy(e.packet);
      }
    }
  }
}

// Services the client until the counter has target messages or the limit passes; false at the limit.
bool ENetWaitFor(ENetHost* client, TCounter& counter, uint64_t target, std::chrono::milliseconds limit)
{
  const auto end = std::chrono::steady_clock::now() + limit;
  while (counter.Messages() < target) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    ENetEvent e;
    while (enet_host_service(client, &e, 0) > 0) {
      if (e.type == ENET_EVENT_TYPE_RECEIVE)
        enet_packet_destroy(e.packet);
    }
    std::this_thread::yield();
  }
  return true;
}

void ENetSend(ENetPeer* peer, std::vector<char>& message, uint32_t seq)
{
  Stamp(message, seq);
  enet_peer_send(peer, 0, enet_packet_create(message.data(), message.size(), ENET_PACKET_FLAG_RELIABLE));
}

void BM_ENet(benchmark::State& state)
{
  const int size = static_cast<int>(state.range(0));
  const int batch = BatchFor(size);
  TENetPair pair;
  if (!pair.Open("127.0.0.1", "127.0.0.1")) {
    pair.Close();
    state.SkipWithError("ENet could not connect on loopback");
    return;
  }
  TCounter counter;
  std::atomic<bool> stop{false};
  std::thread receiver([&] { ENetReceive(pair.Server, counter, stop); });
  std::vector<char> message(static_cast<size_t>(size), 'm');
  uint32_t seq = 0;
  int64_t lost = 0;
  for (auto _ : state) {
    for (int m = 0; m < batch; ++m)
      ENetSend(pair.Peer, message, seq++);
    enet_host_flush(pair.Client);
    if (!ENetWaitFor(pair.Client, counter, seq - uint64_t(lost), std::chrono::seconds(10)))
      lost = int64_t(seq - counter.Messages());
  }
  stop = true;
  receiver.join();
  pair.Close();
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * size);
  state.counters["p99_us"] = counter.P99Us();
}
#endif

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
#ifdef ZAV_HAVE_ENET
BENCHMARK(BM_ENet)->Arg(100)->UseRealTime()->MinTime(1.0);
#endif
BENCHMARK(BM_Raw)->Arg(800)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Channel)->Arg(800)->UseRealTime()->MinTime(1.0);
#ifdef ZAV_HAVE_ENET
BENCHMARK(BM_ENet)->Arg(800)->UseRealTime()->MinTime(1.0);
#endif
BENCHMARK(BM_Raw)->Arg(61440)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Channel)->Arg(61440)->UseRealTime()->MinTime(1.0);
#ifdef ZAV_HAVE_ENET
BENCHMARK(BM_ENet)->Arg(61440)->UseRealTime()->MinTime(1.0);
#endif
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
      Rates[run.run_name.function_name + args] = {rate("items_per_second"), rate("bytes_per_second"), rate("p99_us")};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  struct TRate {
    double Items, Bytes, P99Us;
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

// --- Under loss --------------------------------------------------------------------------------------------

bool Shell(const std::string& command)
{
  return std::system(command.c_str()) == 0;
}

// Two network namespaces joined by a veth pair (10.77.0.1 and 10.77.0.2) whose both ends drop 10 % of the
// datagrams they send; removed again when the object goes.
class TLossyLink {
public:
  TLossyLink()
  {
    const std::string id = std::to_string(::getpid());
    A = "zavbenchA" + id;
    B = "zavbenchB" + id;
    const std::string va = "zva" + id, vb = "zvb" + id;
    Up = Shell("ip netns add " + A) && Shell("ip netns add " + B) &&
         Shell("ip link add " + va + " type veth peer name " + vb) && Shell("ip link set " + va + " netns " + A) &&
         Shell("ip link set " + vb + " netns " + B) && Shell("ip -n " + A + " addr add 10.77.0.1/24 dev " + va) &&
         Shell("ip -n " + B + " addr add 10.77.0.2/24 dev " + vb) && Shell("ip -n " + A + " link set " + va + " up") &&
         Shell("ip -n " + B + " link set " + vb + " up") && Shell("ip -n " + A + " link set lo up") &&
         Shell("ip -n " + B + " link set lo up") && AddLoss(A, va) && AddLoss(B, vb);
  }
  ~TLossyLink()
  {
    Shell("ip netns del " + A + " 2>/dev/null");
    Shell("ip netns del " + B + " 2>/dev/null");
  }
  TLossyLink(const TLossyLink&) = delete;
  TLossyLink& operator=(const TLossyLink&) = delete;

  // Moves the calling thread into a namespace: sockets it opens from then on live there.
  static bool Enter(const std::string& ns)
  {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }

  std::string A, B;
  bool Up = false;
  std::string How;

private:
  bool AddLoss(const std::string& ns, const std::string& dev)
  {
    const std::string tc = "ip netns exec " + ns + " tc ";
    if (Shell(tc + "qdisc add dev " + dev + " root netem loss 10% limit 100000 2>/dev/null")) {
      How = "tc netem";
      return true;
    }
#ifdef ZAV_LOSS_BPF
    How = "a BPF filter on tc clsact egress (no netem in this kernel)";
    return Shell(tc + "qdisc add dev " + dev + " clsact") &&
           Shell(tc + "filter add dev " + dev + " egress bpf da obj " + ZAV_LOSS_BPF + " sec classifier");
#else
    return false;
#endif
  }
};

struct TLossResult {
  uint64_t Sent = 0;
  uint64_t Delivered = 0;
  uint64_t Duplicates = 0;
  double Seconds = 0;
  double P99Us = 0;
  bool Failed = false;
};

const char* const kHostA = "10.77.0.1";
const char* const kHostB = "10.77.0.2";

// Runs the receiving side in namespace B and the sending side in A.  receive(counter, port, stop) sets port once
// it listens and runs until stop (false: it could not start); send(result, counter, port) sends and waits for
// everything (false: it could not start).
template <typename TReceive, typename TSend>
TLossResult RunAcross(TLossyLink& link, TReceive receive, TSend send)
{
  TLossResult result;
  TCounter counter;
  std::atomic<int> port{-1};
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    if (!TLossyLink::Enter(link.B) || !receive(counter, port, stop))
      port = 0;
  });
  while (port < 0)
    std::this_thread::yield();
  std::thread sender([&] {
    result.Failed = port == 0 || !TLossyLink::Enter(link.A) || !send(result, counter, uint16_t(port.load()));
  });
  sender.join();
  stop = true;
  receiver.join();
  result.Delivered = counter.Messages();
  result.Duplicates = counter.Duplicates();
  result.P99Us = counter.P99Us();
  return result;
}

// The channel as the program runs it: the resend timer every kTimerTickMs while something waits.  The sender sends
// a batch, then waits until the receiver has it or nothing is pending any more (what is still missing then was
// given up).
TLossResult LossRunChannel(TLossyLink& link, int size, int count, int batch)
{
  const auto receive = [](TCounter& counter, std::atomic<int>& port, std::atomic<bool>& stop) {
    TPackUdp b(nullptr, {}, TPackUdp::TTimerMode::Manual);
    b.OnData = [&counter](TPackUdp*, int32_t, int32_t len, const char* data, uint16_t) {
      counter.AddMessage(data, static_cast<std::size_t>(len));
    };
    b.SetActive(true);
    b.UDP()->Socket().SetRecvBufSize(kBufferBytes);
    port = b.BoundPort();
    while (!stop)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    b.SetActive(false);
    return true;
  };
  const auto send = [&](TLossResult& result, TCounter& counter, uint16_t port) {
    TPackUdp a(nullptr, {}, TPackUdp::TTimerMode::Manual);
    a.SetActive(true);
    a.UDP()->Socket().SetRecvBufSize(kBufferBytes);
    std::atomic<bool> done{false};
    std::thread timer([&] {
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(TPackUdp::kTimerTickMs));
        a.ResendTimerTimer();
      }
    });
    const int32_t to = static_cast<int32_t>(inet_addr(kHostB));
    std::vector<char> message(static_cast<size_t>(size), 'm');
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t seq = 0; seq < uint32_t(count);) {
      for (int m = 0; m < batch && seq < uint32_t(count); ++m) {
        Stamp(message, seq++);
        a.Send(to, port, true, size, message.data());
        ++result.Sent;
      }
      while (!counter.WaitForMessages(seq, std::chrono::milliseconds(5)) && a.PendingCount() > 0) {
      }
    }
    result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    timer.join();
    a.SetActive(false);
    return true;
  };
  return RunAcross(link, receive, send);
}

#ifdef ZAV_HAVE_ENET
// ENet the same way; it resends until the peer times out, so a message counts as lost only after 30 s.
TLossResult LossRunENet(TLossyLink& link, int size, int count, int batch)
{
  const auto receive = [](TCounter& counter, std::atomic<int>& port, std::atomic<bool>& stop) {
    ENetAddress address{};
    enet_address_set_host(&address, kHostB);
    ENetHost* server = enet_host_create(&address, 1, 1, 0, 0);
    if (!server)
      return false;
    enet_socket_set_option(server->socket, ENET_SOCKOPT_RCVBUF, kBufferBytes);
    port = server->address.port;
    ENetReceive(server, counter, stop);
    enet_host_destroy(server);
    return true;
  };
  const auto send = [&](TLossResult& result, TCounter& counter, uint16_t port) {
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    if (!client)
      return false;
    ENetAddress to{};
    enet_address_set_host(&to, kHostB);
    to.port = port;
    ENetPeer* peer = enet_host_connect(client, &to, 1, 0);
    bool up = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!up && std::chrono::steady_clock::now() < end) {
      ENetEvent e;
      up = enet_host_service(client, &e, 5) > 0 && e.type == ENET_EVENT_TYPE_CONNECT;
    }
    if (!up) {
      enet_host_destroy(client);
      return false;
    }
    std::vector<char> message(static_cast<size_t>(size), 'm');
    uint64_t lost = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t seq = 0; seq < uint32_t(count);) {
      for (int m = 0; m < batch && seq < uint32_t(count); ++m) {
        ENetSend(peer, message, seq++);
        ++result.Sent;
      }
      enet_host_flush(client);
      if (!ENetWaitFor(client, counter, seq - lost, std::chrono::seconds(30)))
        lost = seq - counter.Messages();
    }
    result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    enet_peer_disconnect_now(peer, 0);
    enet_host_destroy(client);
    return true;
  };
  return RunAcross(link, receive, send);
}
#endif

int RunLossMode()
{
  TLossyLink link;
  if (!link.Up) {
    std::printf("--loss: the namespaces could not be set up (root, iproute2 and netem or clang's BPF target needed)\n");
    return 1;
  }
  std::printf("10 %% of the datagrams dropped each way (veth between two network namespaces, %s)\n", link.How.c_str());
  std::printf("%-8s %7s %9s %11s %10s %9s %6s\n", "system", "size", "messages", "msg/s", "p99 ms", "lost", "dups");
  struct TCase {
    int Size, Count, Batch;
  };
  for (const TCase c : {TCase{100, 640, 64}, TCase{800, 640, 64}, TCase{61440, 10, 1}}) {
    std::vector<std::pair<const char*, TLossResult>> rows;
    rows.emplace_back("channel", LossRunChannel(link, c.Size, c.Count, c.Batch));
#ifdef ZAV_HAVE_ENET
    rows.emplace_back("ENet", LossRunENet(link, c.Size, c.Count, c.Batch));
#endif
    for (const auto& [name, r] : rows) {
      if (r.Failed) {
        std::printf("%-8s %7d  failed to start\n", name, c.Size);
        continue;
      }
      std::printf("%-8s %7d %9llu %11.0f %10.1f %9llu %6llu\n", name, c.Size, static_cast<unsigned long long>(r.Sent),
                  Ratio(double(r.Delivered), r.Seconds), r.P99Us / 1000.0,
                  static_cast<unsigned long long>(r.Sent - std::min(r.Sent, r.Delivered)),
                  static_cast<unsigned long long>(r.Duplicates));
    }
    if (rows.size() == 2 && !rows[0].second.Failed && !rows[1].second.Failed)
      std::printf("  %d bytes: the channel's p99 is %.2f times ENet's and its rate %.2f of ENet's\n", c.Size,
                  Ratio(rows[0].second.P99Us, rows[1].second.P99Us),
                  Ratio(double(rows[0].second.Delivered) / rows[0].second.Seconds,
                        double(rows[1].second.Delivered) / rows[1].second.Seconds));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
#ifdef ZAV_HAVE_ENET
  if (enet_initialize() != 0)
    return 1;
#endif
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--loss") {
      const int rc = RunLossMode();
#ifdef ZAV_HAVE_ENET
      enet_deinitialize();
#endif
      return rc;
    }
  }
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
    const auto enet = reporter.Rates.find(std::string("BM_ENet/") + size);
    if (enet != reporter.Rates.end())
      std::printf("  channel / ENet, %5s-byte messages: %.2f  (ENet %.0f msg/s; p99 channel %.0f us, ENet %.0f us)\n",
                  size, Ratio(channel->second.Items, enet->second.Items), enet->second.Items, channel->second.P99Us,
                  enet->second.P99Us);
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
#ifdef ZAV_HAVE_ENET
  enet_deinitialize();
#endif
  return 0;
}
