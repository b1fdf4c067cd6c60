#include "uPackUdp.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace {

inline uint16_t Get16(const char* p)
{
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline int32_t Get32(const char* p)
{
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24));
}

inline void Put16(char* p, uint16_t v)
{
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}

inline void Put32(char* p, int32_t value)
{
  const auto v = static_cast<uint32_t>(value);
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>((v >> 8) & 0xFF);
  p[2] = static_cast<char>((v >> 16) & 0xFF);
  p[3] = static_cast<char>(v >> 24);
}

inline bool HasMark(const char* p)
{
  return Get32(p) == TPackUdp::kMark;
}

// The key under which a sender's partial messages are chained.
inline int32_t SenderKey(int32_t ip, uint16_t port)
{
  const uint32_t p = port;
  return static_cast<int32_t>(static_cast<uint32_t>(ip) ^ ((p << 16) | (~p & 0xFFFFu)));
}

// How far FragID a lies after b, the shorter way round the counter (which wraps from kMaxFragID to 0).
int64_t FragIDsAfter(int32_t a, int32_t b)
{
  constexpr int64_t kRange = int64_t(TPackUdp::kMaxFragID) + 1;
  int64_t d = (int64_t(a) - int64_t(b)) % kRange;
  if (d > kRange / 2)
    d -= kRange;
  else if (d < -kRange / 2)
    d += kRange;
  return d;
}

constexpr int kSlots = (TPackUdp::kMaxMessage + TPackUdp::kMaxFragLen - 1) / TPackUdp::kMaxFragLen;

// A start for the FragID counter anywhere in its range: two activations on one port reuse a FragID within a peer's
// memory only when their runs of FragIDs overlap, a chance of about one in two thousand million per fragment sent.
int32_t RandomFragStart()
{
  std::random_device source;
  return static_cast<int32_t>(source() % (uint32_t(TPackUdp::kMaxFragID) + 1));
}

}  // namespace

int64_t SteadyTickMs()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A fragment waiting for its acknowledgement: where it goes, how often it went, and the datagram as sent.
struct TPackUdp::TPendingFrag {
  int32_t IP;
  uint16_t Port;
  int32_t FragID;
  int32_t SendCount;
  int64_t FirstSendTick;
  int64_t LastSendTick;
  int64_t DueTick;  // of the next resend (or of giving up, past the deadline)
  uint32_t Serial;  // of its entry in the resend heap; an entry with another serial is stale
  int32_t Len;
  uint64_t Tag;  // of a tracked message, else 0
  char Data[kHeaderSize + kMaxFragLen];
};

// A message under reassembly, chained with the other partial messages of the same sender key.
struct TPackUdp::TPartial {
  int32_t IP;
  uint16_t Port;
  uint16_t MsgNo;
  uint16_t MsgLen;
  uint32_t Received;  // payload bytes stored so far
  int32_t FragID;     // of the fragment that started it
  char* Buffer;
  int64_t CreatedTick;
  TPartial* Prev;
  TPartial* Next;
  TPartial* Older;  // creation order over all senders
  TPartial* Newer;
  uint8_t Slots[(kSlots + 7) / 8];  // which 800-byte slots have arrived
  int32_t SlotFragID[kSlots];       // under which FragID each arrived slot came

  bool Has(int slot) const { return Slots[slot / 8] & (1u << (slot % 8)); }
  // Whether a fragment can belong to this message: the same length, and a FragID in order with those of the
  // slots held (a sender numbers one message's fragments upwards, close together, and never sends a slot under
  // two FragIDs).
  bool Fits(int slot, int32_t fragID, uint16_t msgLen) const
  {
    if (msgLen != MsgLen)
      return false;
    for (int t = 0; t * kMaxFragLen < MsgLen; ++t) {
      if (!Has(t))
        continue;
      const int64_t after = FragIDsAfter(fragID, SlotFragID[t]);
      if (t == slot || std::abs(after) > kSameMessageFragIDs || (slot > t) != (after > 0))
        return false;
    }
    return true;
  }
};

TPackUdp::TPackUdp(std::unique_ptr<TDatagramEndpoint> endpoint, TTickSource clock, TTimerMode timerMode)
    : FEndpoint(endpoint ? std::move(endpoint) : std::make_unique<TUDP>()),
      FClock(clock ? std::move(clock) : TTickSource(&SteadyTickMs)),
      FTimerMode(timerMode),
      FFragPool(sizeof(TPendingFrag)),
      FNodePool(sizeof(TPartial))
{
  FEndpoint->SetOnRecv(
      [this](int32_t ip, uint16_t port, int32_t len, const char* data) { DoRecv(ip, port, len, data); });
  if (FTimerMode == TTimerMode::QtTimer) {
    FResendTimer = new QTimer();
    FResendTimer->setInterval(FIdleIntervalMs);
    QObject::connect(FResendTimer, &QTimer::timeout, FResendTimer, [this] { ResendTimerTimer(); });
  }
}

TPackUdp::~TPackUdp()
{
  SetActive(false);
  if (FResendTimer) {
    QObject::disconnect(FResendTimer, nullptr, nullptr, nullptr);
    if (FResendTimer->thread() == QThread::currentThread())
      delete FResendTimer;
    else
      FResendTimer->deleteLater();
  }
  FEndpoint->SetOnRecv(nullptr);
}

void TPackUdp::StartTimer(bool on)
{
  if (!FResendTimer)
    return;
  QTimer* timer = FResendTimer;
  if (timer->thread() == QThread::currentThread()) {
    if (on)
      timer->start();
    else
      timer->stop();
  } else {
    QMetaObject::invokeMethod(
        timer, [timer, on] { on ? timer->start() : timer->stop(); }, Qt::QueuedConnection);
  }
}

void TPackUdp::SetResendInterval(int ms)
{
  FIdleIntervalMs = ms;
  SetTimerInterval(FTimerFast ? std::min(ms, int(kTimerTickMs)) : ms);
}

void TPackUdp::SetTimerInterval(int ms)
{
  if (!FResendTimer)
    return;
  ms = std::min(ms, FIdleIntervalMs);
  QTimer* timer = FResendTimer;
  if (timer->thread() == QThread::currentThread())
    timer->setInterval(ms);
  else
    QMetaObject::invokeMethod(
        timer, [timer, ms] { timer->setInterval(ms); }, Qt::QueuedConnection);
}

void TPackUdp::SetLocalPort(uint16_t port)
{
  FLocalPort = port;
}

void TPackUdp::SetActive(bool value)
{
  if (value == FActive.load())
    return;
  if (value) {
    FLastFragID = FInitialFragID >= 0 ? FInitialFragID : RandomFragStart();
    FEndpoint->SetLocalPort(FLocalPort);
    FEndpoint->SetActive(true);
    FActive = true;
    StartTimer(true);
  } else {
    StartTimer(false);
    FActive = false;
    FEndpoint->SetActive(false);  // the receive thread has ended when this returns
    FLastFragID = std::max(FInitialFragID, 0);
    FLastMsgNo = 0;
    {
      std::lock_guard<std::mutex> guard(csSend);
      FDestMsgNo.clear();
    }
    ClearState();
  }
}

void TPackUdp::SetInitialFragID(int32_t lastFragID)
{
  if (lastFragID < 0 || lastFragID > kMaxFragID)
    lastFragID = 0;
  FInitialFragID = lastFragID;
  if (!FActive)
    FLastFragID = lastFragID;
}

void TPackUdp::ClearState()
{
  FSeenFilter->Clear();
  {
    std::lock_guard<std::mutex> guard(csSend);
    for (auto* e = FSendTable.Head(); e; e = e->Next)
      FFragPool.FreeBlock(e->Value);
    FSendTable.Clear();
    FTracked.clear();
    FResendHeap.clear();
    FRtt.clear();
  }
  if (FTimerFast.exchange(false))
    SetTimerInterval(FIdleIntervalMs);
  {
    std::lock_guard<std::mutex> guard(csHeld);
    FHeld.clear();
    FRefused.clear();
  }
  {
    std::lock_guard<std::mutex> guard(csRecv);
    for (auto* e = FRecvTable.Head(); e; e = e->Next) {
      for (auto* node = static_cast<TPartial*>(e->Value); node;) {
        TPartial* next = node->Next;
        std::free(node->Buffer);
        FNodePool.FreeBlock(node);
        node = next;
      }
    }
    FRecvTable.Clear();
    FOldestPartial = FNewestPartial = nullptr;
    FPartialBytes = 0;
    FSenderBytes.clear();
  }
}

std::size_t TPackUdp::PendingCount() const
{
  std::lock_guard<std::mutex> guard(csSend);
  return FSendTable.Count();
}

std::size_t TPackUdp::PartialCount() const
{
  std::lock_guard<std::mutex> guard(csRecv);
  std::size_t count = 0;
  for (auto* e = FRecvTable.Head(); e; e = e->Next)
    for (auto* node = static_cast<const TPartial*>(e->Value); node; node = node->Next)
      ++count;
  return count;
}

int32_t TPackUdp::NextFragID()
{
  int32_t current = FLastFragID.load();
  int32_t next;
  do {
    next = current >= kMaxFragID ? 0 : current + 1;
  } while (!FLastFragID.compare_exchange_weak(current, next));
  return next;
}

int32_t TPackUdp::NextMsgNo(int32_t ip, uint16_t port)
{
  if (FPerDestination) {
    // Destinations that share a slot share a counter: each still turns round far more slowly than one for all.
    std::lock_guard<std::mutex> guard(csSend);
    if (FDestMsgNo.empty())
      FDestMsgNo.assign(65536, 0);
    uint64_t h = ((uint64_t(uint32_t(ip)) << 16) | port) * 0x9E3779B97F4A7C15ull;
    uint16_t& counter = FDestMsgNo[size_t(h >> 48)];
    counter = counter >= kMaxMsgNo ? 0 : uint16_t(counter + 1);
    FLastMsgNo = counter;
    return counter;
  }
  int32_t current = FLastMsgNo.load();
  int32_t next;
  do {
    next = current >= kMaxMsgNo ? 0 : current + 1;
  } while (!FLastMsgNo.compare_exchange_weak(current, next));
  return next;
}

// --- Sending -----------------------------------------------------------------------------------------------

bool TPackUdp::Send(int32_t ip, uint16_t port, bool reliable, int32_t len, const char* data)
{
  if (!FActive || len < 0 || (len > 0 && !data))
    return false;
  if (reliable)
    return SendMessage(ip, port, len, data, true);
  try {
    FEndpoint->Send(ip, port, len, data);
    return true;
  } catch (...) {
    return false;
  }
}

bool TPackUdp::SendOnce(int32_t ip, uint16_t port, int32_t len, const char* data)
{
  if (!FActive || len < 0 || (len > 0 && !data))
    return false;
  return SendMessage(ip, port, len, data, false);
}

bool TPackUdp::SendTracked(int32_t ip, uint16_t port, int32_t len, const char* data, uint64_t tag)
{
  if (!FActive || len <= 0 || !data || tag == 0)
    return false;
  return SendMessage(ip, port, len, data, true, tag);
}

bool TPackUdp::SendMessage(int32_t ip, uint16_t port, int32_t len, const char* data, bool keepForResend, uint64_t tag)
{
  if (tag != 0) {
    if (len > kMaxMessage)
      return false;
    std::lock_guard<std::mutex> guard(csSend);
    FTracked[tag] = (len + kMaxFragLen - 1) / kMaxFragLen;
  }
  const auto untrack = [&] {
    if (tag != 0) {
      std::lock_guard<std::mutex> guard(csSend);
      FTracked.erase(tag);  // the fragments that went out settle nothing now
    }
  };
  bool speedUp = false;
  struct TSpeedUp {  // the resend timer ticks fast while fragments wait
    TPackUdp* channel;
    bool& on;
    ~TSpeedUp()
    {
      if (on)
        channel->SetTimerInterval(kTimerTickMs);
    }
  } speedUpOnReturn{this, speedUp};
  try {
    if (len > kMaxMessage)
      return false;
    if (len == 0)
      return true;
    const auto msgNo = static_cast<uint16_t>(NextMsgNo(ip, port));
    for (int32_t offset = 0; offset < len;) {
      const int32_t fragLen = std::min(kMaxFragLen, len - offset);
      auto* frag = static_cast<TPendingFrag*>(FFragPool.GetBlock(sizeof(TPendingFrag)));
      if (!frag) {
        untrack();
        return false;
      }
      frag->Tag = tag;
      frag->IP = ip;
      frag->Port = port;
      frag->SendCount = 1;
      frag->Len = kHeaderSize + fragLen;
      char* d = frag->Data;
      const int32_t fragID = NextFragID();
      frag->FragID = fragID;
      Put32(d, kMark);
      Put16(d + 4, kKindData);
      Put32(d + 6, fragID);
      Put16(d + 10, msgNo);
      Put16(d + 12, static_cast<uint16_t>(len));
      Put16(d + 14, static_cast<uint16_t>(offset));
      Put16(d + 16, static_cast<uint16_t>(fragLen));
      std::memcpy(d + kHeaderSize, data + offset, static_cast<size_t>(fragLen));
      if (!keepForResend) {
        try {
          FEndpoint->Send(ip, port, frag->Len, frag->Data);
        } catch (...) {
        }
        FFragPool.FreeBlock(frag);
      } else {
        // Entered before the first sending so that an acknowledgement can never overtake its fragment.
        TReports reports;
        {
          std::lock_guard<std::mutex> guard(csSend);
          void* older = nullptr;
          if (FSendTable.Remove(fragID, &older)) {  // only after a full turn of the counter
            auto* olderFrag = static_cast<TPendingFrag*>(older);
            if (olderFrag->Tag != 0)
              Settle(olderFrag->Tag, false, reports);
            FFragPool.FreeBlock(older);
          }
          const int64_t now = FClock();
          frag->FirstSendTick = frag->LastSendTick = now;
          frag->DueTick = now + ResendWait(ip, port, 1);
          FSendTable.Add(fragID, frag);
          QueuePending(frag);
          speedUp = !FTimerFast.exchange(true);
          FEndpoint->Send(ip, port, frag->Len, frag->Data);
        }
        Report(reports);
      }
      offset += fragLen;
    }
    return true;
  } catch (...) {
    untrack();
    return false;
  }
}

void TPackUdp::Settle(uint64_t tag, bool delivered, TReports& reports)
{
  const auto it = FTracked.find(tag);
  if (it == FTracked.end())
    return;
  if (delivered && --it->second > 0)
    return;
  FTracked.erase(it);
  reports.emplace_back(tag, delivered);
}

void TPackUdp::Report(const TReports& reports)
{
  if (!OnDelivery)
    return;
  for (const auto& [tag, delivered] : reports) {
    try {
      OnDelivery(tag, delivered);
    } catch (...) {
    }
  }
}

void TPackUdp::QueuePending(TPendingFrag* frag)
{
  frag->Serial = ++FResendSerial;
  FResendHeap.push_back({frag->DueTick, frag->FragID, frag->Serial});
  std::push_heap(FResendHeap.begin(), FResendHeap.end(), std::greater<>());
}

int64_t TPackUdp::ResendWait(int32_t ip, uint16_t port, int32_t sendings) const
{
  // The rule of old, n * 200 + 500 ms after the n-th sending, is the ceiling; below it the measured round trip
  // decides, doubled for every sending that went unanswered.
  const int64_t ceiling = int64_t(std::min(sendings, kMaxTransmissions)) * 200 + 500;
  const auto it = FRtt.find((uint64_t(uint32_t(ip)) << 16) | port);
  if (it == FRtt.end())
    return ceiling;
  int64_t wait = it->second.Rto;
  for (int32_t n = 1; n < sendings && wait < ceiling; ++n)
    wait *= 2;
  return std::min(wait, ceiling);
}

void TPackUdp::RetimeFirstSendings(int32_t ip, uint16_t port)
{
  const int64_t wait = ResendWait(ip, port, 1);
  for (auto* e = FSendTable.Head(); e; e = e->Next) {
    auto* frag = static_cast<TPendingFrag*>(e->Value);
    if (frag->IP == ip && frag->Port == port && frag->SendCount == 1 && frag->LastSendTick + wait < frag->DueTick) {
      frag->DueTick = frag->LastSendTick + wait;
      QueuePending(frag);  // its earlier entry is stale now
    }
  }
}

bool TPackUdp::SampleRoundTrip(int32_t ip, uint16_t port, int64_t sample)
{
  // RFC 6298: the smoothed round trip and its variation, in eighths and quarters of a millisecond.
  sample = std::max<int64_t>(sample, 0);
  const uint64_t key = (uint64_t(uint32_t(ip)) << 16) | port;
  if (FRtt.size() >= kMaxRttDestinations && FRtt.count(key) == 0)
    FRtt.clear();  // learnt again from the next answers
  TRtt& r = FRtt[key];
  const bool first = r.Srtt8 < 0;
  if (first) {
    r.Srtt8 = sample * 8;
    r.Rttvar4 = sample * 2;
  } else {
    const int64_t delta = sample - r.Srtt8 / 8;
    r.Srtt8 += delta;
    r.Rttvar4 += std::abs(delta) - r.Rttvar4 / 4;
  }
  r.Rto = std::clamp(r.Srtt8 / 8 + std::max<int64_t>(kClockGranularityMs, r.Rttvar4), int64_t(kMinResendWaitMs),
                     int64_t(kResendIntervalMs + 200));
  return first;
}

void TPackUdp::ResendTimerTimer()
{
  if (FInTimer.exchange(true))
    return;
  try {
    const int64_t now = FClock();
    TReports reports;
    // The heap gives the fragments in the order of their due times; entries of fragments acknowledged meanwhile
    // are stale and dropped as they come up.  A fragment still unanswered when its deadline has passed is given up
    // (a tracked message then counts as lost).  The due ones are taken in small batches and sent outside the lock,
    // so that acknowledgements are never held up long.
    constexpr int kBatch = 64;
    constexpr std::size_t kRecord = sizeof(int32_t) + sizeof(uint16_t) + sizeof(int32_t) + kHeaderSize + kMaxFragLen;
    FResendBatch.resize(kBatch * kRecord);
    bool slowDown = false;
    for (;;) {
      int taken = 0;
      {
        std::lock_guard<std::mutex> guard(csSend);
        while (taken < kBatch && !FResendHeap.empty() && FResendHeap.front().Due <= now) {
          const TResendEntry entry = FResendHeap.front();
          std::pop_heap(FResendHeap.begin(), FResendHeap.end(), std::greater<>());
          FResendHeap.pop_back();
          void* value = nullptr;
          if (!FSendTable.Get(entry.FragID, value))
            continue;
          auto* frag = static_cast<TPendingFrag*>(value);
          if (frag->Serial != entry.Serial)
            continue;
          if (now - frag->FirstSendTick > kResendDeadlineMs) {
            if (frag->Tag != 0)
              Settle(frag->Tag, false, reports);
            FSendTable.Remove(frag->FragID);
            FFragPool.FreeBlock(frag);
            continue;
          }
          char* r = FResendBatch.data() + std::size_t(taken++) * kRecord;
          std::memcpy(r, &frag->IP, sizeof(int32_t));
          std::memcpy(r + 4, &frag->Port, sizeof(uint16_t));
          std::memcpy(r + 6, &frag->Len, sizeof(int32_t));
          std::memcpy(r + 10, frag->Data, static_cast<std::size_t>(frag->Len));
          frag->LastSendTick = now;
          ++frag->SendCount;
          frag->DueTick = now + ResendWait(frag->IP, frag->Port, frag->SendCount);
          QueuePending(frag);
        }
        if (FSendTable.Count() == 0) {
          FResendHeap.clear();
          slowDown = FTimerFast.exchange(false);
        }
      }
      for (int i = 0; i < taken; ++i) {
        const char* r = FResendBatch.data() + std::size_t(i) * kRecord;
        int32_t ip = 0, len = 0;
        uint16_t port = 0;
        std::memcpy(&ip, r, sizeof ip);
        std::memcpy(&port, r + 4, sizeof port);
        std::memcpy(&len, r + 6, sizeof len);
        try {
          FEndpoint->Send(ip, port, len, r + 10);
        } catch (...) {
        }
        std::this_thread::yield();
      }
      if (taken < kBatch)
        break;
    }
    Report(reports);
    if (slowDown)
      SetTimerInterval(FIdleIntervalMs);
    {
      std::lock_guard<std::mutex> guard(csHeld);
      while (!FRefused.empty() && now - FRefused.front().second > kSeenLifetimeMs) {
        FHeld.erase(FRefused.front().first);
        FRefused.pop_front();
      }
    }
    if (now - FLastSweepTick >= int64_t(kPartialSweepTicks) * kResendIntervalMs) {
      FLastSweepTick = now;
      // Partial messages are chained in creation order: only the expired ones at the old end are looked at.
      std::lock_guard<std::mutex> guard(csRecv);
      while (FOldestPartial && now - FOldestPartial->CreatedTick > kPartialLifetimeMs)
        UnlinkPartial(SenderKey(FOldestPartial->IP, FOldestPartial->Port), FOldestPartial);
    }
  } catch (...) {
  }
  FInTimer = false;
}

// --- Receiving ---------------------------------------------------------------------------------------------

bool TPackUdp::RaiseOnData(int32_t ip, int32_t len, const char* data, uint16_t port)
{
  try {
    if (OnDataOffer)
      return OnDataOffer(this, ip, len, data, port);
    if (OnData)
      OnData(this, ip, len, data, port);
  } catch (...) {
    // the owner's failure does not undo the reception
  }
  return true;
}

void TPackUdp::DoRecv(int32_t ip, uint16_t port, int32_t len, const char* data)
{
  try {
    if (len > 5 && HasMark(data)) {
      const uint16_t kind = Get16(data + 4);
      if (kind == kKindData)
        RecvFragment(ip, port, len, data);
      else if (kind == kKindAck)
        RecvAck(len == kAckSize ? data : nullptr);
      return;
    }
    RaiseOnData(ip, len, data, port);
  } catch (...) {
  }
}

void TPackUdp::RecvAck(const char* data)
{
  if (!data)
    return;
  const int32_t fragID = Get32(data + 6);
  void* frag = nullptr;
  TReports reports;
  {
    std::lock_guard<std::mutex> guard(csSend);
    if (FSendTable.Remove(fragID, &frag)) {
      auto* pending = static_cast<TPendingFrag*>(frag);
      // Only the answer to a single sending measures the round trip: that to a resend could answer any of them.
      if (pending->SendCount == 1 && SampleRoundTrip(pending->IP, pending->Port, FClock() - pending->LastSendTick))
        RetimeFirstSendings(pending->IP, pending->Port);
      if (pending->Tag != 0)
        Settle(pending->Tag, true, reports);
      FFragPool.FreeBlock(frag);
    }
  }
  Report(reports);
}

void TPackUdp::RecvFragment(int32_t ip, uint16_t port, int32_t len, const char* data)
{
  if (len < kHeaderSize)
    return;
  const int32_t fragID = Get32(data + 6);
  const uint16_t msgNo = Get16(data + 10);
  const uint16_t msgLen = Get16(data + 12);
  const uint16_t fragOffset = Get16(data + 14);
  const uint16_t fragLen = Get16(data + 16);
  if (len != kHeaderSize + fragLen)
    return;
  // Only the shapes this channel sends are taken: 800-byte slots, each full except the last.  Anything else
  // could write outside the reassembly buffer or complete a message with holes; it is dropped unacknowledged.
  if (fragLen == 0 || fragLen > kMaxFragLen || fragOffset % kMaxFragLen != 0 || fragOffset >= msgLen ||
      fragLen != std::min<int>(kMaxFragLen, msgLen - fragOffset))
    return;

  char ack[kAckSize];
  Put32(ack, kMark);
  Put16(ack + 4, kKindAck);
  Put32(ack + 6, fragID);
  const auto acknowledge = [&] {
    try {
      FEndpoint->Send(ip, port, kAckSize, ack);
    } catch (...) {
    }
  };

  if (msgLen == fragLen) {
    // Acknowledged once handed up (or seen before); neither when the filter or the owner has no room for it, nor
    // while the owner holds the acknowledgement back.
    const auto seen = CheckSeen(ip, port, fragID);
    if (seen == TSeenFilter::TResult::Full)
      return;
    if (seen == TSeenFilter::TResult::New) {
      const bool taken = FDeferAck ? RaiseHeld(ip, port, fragID, fragLen, data + kHeaderSize)
                                   : RaiseOnData(ip, fragLen, data + kHeaderSize, port);
      if (!taken) {
        FSeenFilter->Forget(ip, port, fragID);
        return;
      }
    }
    if (!FDeferAck || !IsHeld(ip, port, fragID))
      acknowledge();
    return;
  }
  // A fragment of a longer message is acknowledged only once it is kept (or was kept before): one dropped for
  // want of room is sent again by its sender instead of being lost behind an acknowledgement.
  if (Reassemble(ip, port, fragID, msgNo, msgLen, fragOffset, fragLen, data + kHeaderSize) &&
      (!FDeferAck || !IsHeld(ip, port, fragID)))
    acknowledge();
}

bool TPackUdp::RaiseHeld(int32_t ip, uint16_t port, int32_t fragID, int32_t len, const char* data)
{
  {
    std::lock_guard<std::mutex> guard(csHeld);
    FHeld.emplace(ip, port, fragID);
  }
  FCurrentAck = {ip, port, fragID, true};
  const bool taken = RaiseOnData(ip, len, data, port);
  FCurrentAck = {};
  if (!taken) {
    std::lock_guard<std::mutex> guard(csHeld);
    FHeld.erase({ip, port, fragID});
  }
  return taken;
}

bool TPackUdp::IsHeld(int32_t ip, uint16_t port, int32_t fragID) const
{
  std::lock_guard<std::mutex> guard(csHeld);
  return FHeld.count({ip, port, fragID}) != 0;
}

void TPackUdp::ReleaseAck(const TAckTicket& ticket)
{
  if (!ticket.Held)
    return;
  {
    std::lock_guard<std::mutex> guard(csHeld);
    if (FHeld.erase({ticket.IP, ticket.Port, ticket.FragID}) == 0)
      return;  // discarded by a deactivation
  }
  char ack[kAckSize];
  Put32(ack, kMark);
  Put16(ack + 4, kKindAck);
  Put32(ack + 6, ticket.FragID);
  try {
    FEndpoint->Send(ticket.IP, ticket.Port, kAckSize, ack);
  } catch (...) {
  }
}

void TPackUdp::RefuseAck(const TAckTicket& ticket)
{
  if (!ticket.Held)
    return;
  const int64_t now = FClock();
  std::lock_guard<std::mutex> guard(csHeld);
  if (FHeld.count({ticket.IP, ticket.Port, ticket.FragID}) != 0)
    FRefused.push_back({{ticket.IP, ticket.Port, ticket.FragID}, now});
}

TSeenFilter::TResult TPackUdp::CheckSeen(int32_t ip, uint16_t port, int32_t fragID)
{
  return FSeenFilter->CheckAndAdd(ip, port, fragID, FClock(), IsKnownSender);
}

void TPackUdp::SetSenderBudget(std::size_t known, std::size_t unknown)
{
  std::lock_guard<std::mutex> guard(csRecv);
  FKnownBudget = known;
  FUnknownBudget = unknown;
}

void TPackUdp::SetSeenCapacity(std::size_t keys)
{
  TSeenFilter::TLimits limits = FSeenFilter->Limits();
  limits.Total = keys;
  limits.PerKnownSender = std::min(limits.PerKnownSender, keys);
  limits.AllUnknown = std::min(limits.AllUnknown, keys / 4);
  SetSeenLimits(limits);
}

void TPackUdp::SetSeenLimits(const TSeenFilter::TLimits& limits)
{
  if (FActive)
    return;
  FSeenFilter = std::make_unique<TSeenFilter>(kSeenLifetimeMs, limits);
}

void TPackUdp::UnlinkPartial(int32_t senderKey, TPartial* node)
{
  if (node->Prev) {
    node->Prev->Next = node->Next;
    if (node->Next)
      node->Next->Prev = node->Prev;
  } else if (node->Next) {
    node->Next->Prev = nullptr;
    FRecvTable.SetValue(senderKey, node->Next);
  } else {
    FRecvTable.Remove(senderKey);
  }
  (node->Older ? node->Older->Newer : FOldestPartial) = node->Newer;
  (node->Newer ? node->Newer->Older : FNewestPartial) = node->Older;
  FPartialBytes -= node->MsgLen;
  const uint64_t sender = (uint64_t(uint32_t(node->IP)) << 16) | node->Port;
  if (auto it = FSenderBytes.find(sender); it != FSenderBytes.end() && (it->second -= node->MsgLen) == 0)
    FSenderBytes.erase(it);
  std::free(node->Buffer);
  FNodePool.FreeBlock(node);
}

bool TPackUdp::MakeRoom(int32_t key, int32_t ip, uint16_t port, uint16_t msgLen)
{
  const bool known = !IsKnownSender || IsKnownSender(ip, port);
  const std::size_t budget = known ? FKnownBudget : FUnknownBudget;
  if (msgLen > budget)
    return false;
  const uint64_t sender = (uint64_t(uint32_t(ip)) << 16) | port;
  // The sender's own oldest partial messages give way to its new one.
  for (;;) {
    const auto used = FSenderBytes.find(sender);
    if (used == FSenderBytes.end() || used->second + msgLen <= budget)
      break;
    void* headValue = nullptr;
    if (!FRecvTable.Get(key, headValue))
      break;
    TPartial* oldest = nullptr;
    for (auto* n = static_cast<TPartial*>(headValue); n; n = n->Next)
      if (n->IP == ip && n->Port == port && (!oldest || n->CreatedTick < oldest->CreatedTick))
        oldest = n;
    if (!oldest)
      break;
    UnlinkPartial(key, oldest);
  }
  return FPartialBytes + msgLen <= FMaxPartialBytes;
}

bool TPackUdp::Reassemble(int32_t ip, uint16_t port, int32_t fragID, uint16_t msgNo, uint16_t msgLen,
                          uint16_t fragOffset, uint16_t fragLen, const char* payload)
{
  const int32_t key = SenderKey(ip, port);
  const int slot = fragOffset / kMaxFragLen;
  std::lock_guard<std::mutex> guard(csRecv);
  void* headValue = nullptr;
  FRecvTable.Get(key, headValue);
  TPartial* node = static_cast<TPartial*>(headValue);
  // Different senders may share a key: the node must belong to this very address and port.
  while (node && !(node->MsgNo == msgNo && node->IP == ip && node->Port == port))
    node = node->Next;
  const int64_t now = FClock();
  switch (FSeenFilter->CheckAndAdd(ip, port, fragID, now, IsKnownSender)) {
  case TSeenFilter::TResult::Seen: return true;  // kept before: acknowledged again, not stored twice
  case TSeenFilter::TResult::Full: return false;
  case TSeenFilter::TResult::New: break;
  }
  if (node && !node->Fits(slot, fragID, msgLen)) {
    // A new message under the number of a stale one (the counter came round, or the sender started again): the
    // stale one can never be completed with its parts, and they must not be spliced into it.
    UnlinkPartial(key, node);
    node = nullptr;
  }
  if (!node) {
    if (!MakeRoom(key, ip, port, msgLen)) {
      FSeenFilter->Forget(ip, port, fragID);
      return false;
    }
    node = static_cast<TPartial*>(FNodePool.GetBlock(sizeof(TPartial)));
    if (!node) {
      FSeenFilter->Forget(ip, port, fragID);
      return false;
    }
    node->Buffer = static_cast<char*>(std::malloc(msgLen));
    if (!node->Buffer) {
      FNodePool.FreeBlock(node);
      FSeenFilter->Forget(ip, port, fragID);
      return false;
    }
    node->IP = ip;
    node->Port = port;
    node->MsgNo = msgNo;
    node->MsgLen = msgLen;
    node->Received = 0;
    node->FragID = fragID;
    node->CreatedTick = now;
    std::memset(node->Slots, 0, sizeof node->Slots);
    void* head = nullptr;
    if (FRecvTable.Get(key, head) && head) {
      auto* h = static_cast<TPartial*>(head);
      node->Prev = h;
      node->Next = h->Next;
      if (h->Next)
        h->Next->Prev = node;
      h->Next = node;
    } else {
      node->Prev = nullptr;
      node->Next = nullptr;
      FRecvTable.Add(key, node);
    }
    node->Older = FNewestPartial;
    node->Newer = nullptr;
    (FNewestPartial ? FNewestPartial->Newer : FOldestPartial) = node;
    FNewestPartial = node;
    FPartialBytes += msgLen;
    FSenderBytes[(uint64_t(uint32_t(ip)) << 16) | port] += msgLen;
  }
  const uint8_t bit = static_cast<uint8_t>(1u << (slot % 8));
  std::memcpy(node->Buffer + fragOffset, payload, fragLen);
  if (node->Received + fragLen < node->MsgLen) {
    node->Slots[slot / 8] |= bit;
    node->SlotFragID[slot] = fragID;
    node->Received += fragLen;
    return true;
  }
  // The last part: the message is handed up; an owner that cannot take it now leaves this part unacknowledged,
  // to be completed by its resend.
  const bool taken = FDeferAck ? RaiseHeld(ip, port, fragID, node->MsgLen, node->Buffer)
                               : RaiseOnData(ip, node->MsgLen, node->Buffer, port);
  if (!taken) {
    FSeenFilter->Forget(ip, port, fragID);
    return false;
  }
  UnlinkPartial(key, node);
  return true;
}

// --- TzavUDP -----------------------------------------------------------------------------------------------

bool TzavUDP::SendCmd(int32_t ip, uint16_t port, uint32_t sessionKey, int32_t len, const char* data, bool once)
{
  return SendEncoded(ip, port, sessionKey, len, data, once, 0);
}

bool TzavUDP::SendCmdTracked(int32_t ip, uint16_t port, uint32_t sessionKey, int32_t len, const char* data,
                             uint64_t tag)
{
  return tag != 0 && SendEncoded(ip, port, sessionKey, len, data, false, tag);
}

bool TzavUDP::SendEncoded(int32_t ip, uint16_t port, uint32_t sessionKey, int32_t len, const char* data, bool once,
                          uint64_t tag)
{
  if (len < 0 || (len > 0 && !data))
    return false;
  const std::size_t encodedLen = TEAEncodedSize(static_cast<std::size_t>(len));
  if (encodedLen > static_cast<std::size_t>(kMaxMessage))
    return false;
  const TTEAKey key = SessionTEAKey(sessionKey);
  char local[2048];
  std::unique_ptr<char[]> heap;
  char* buffer = local;
  if (encodedLen > sizeof local) {
    heap.reset(new (std::nothrow) char[encodedLen]);
    if (!heap)
      return false;
    buffer = heap.get();
  }
  TEAEncodeInto(data, static_cast<std::size_t>(len), key, buffer);
  if (tag != 0)
    return SendTracked(ip, port, static_cast<int32_t>(encodedLen), buffer, tag);
  return once ? SendOnce(ip, port, static_cast<int32_t>(encodedLen), buffer)
              : Send(ip, port, true, static_cast<int32_t>(encodedLen), buffer);
}
