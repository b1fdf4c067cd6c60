/*
 * Sends and receives sequenced media datagrams over a datagram endpoint with resend-based loss
 * repair. SendMediaPack stamps each payload with a per-channel sequence in a lazily made ring
 * slot, and AnswerResend serves resend requests from that ring. On receive, DoReadPack filters by
 * the trusted peer and dispatches: ReadMedia notes gaps in a per-channel loss table, and
 * ResendSweep (timer, every 100 ms while active) turns old enough gaps into resend requests. FLock
 * guards rings, channel counters, loss tables and the repeat counter, and sends and user callbacks
 * run outside it.
 */
#include "uBufferUdp.h"

#include "zavDebug.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

using namespace zavRelay;

quint32 MediaTickNow()
{
  using namespace std::chrono;
  // Truncated to 32 bits, so callers compare ticks by unsigned or signed difference rather than by
  // order.
  return quint32(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

TGetTick::TGetTick(TMediaClock clock) : FClock(clock ? std::move(clock) : TMediaClock(MediaTickNow)) {}

quint32 TGetTick::NextTick()
{
  quint32 now = FClock();
  // The signed difference keeps working across wraparound: if the last tick was 100 and the clock
  // still reads 100 (or less), 101 is returned.
  if (FGiven && qint32(now - FLast) <= 0)
    now = FLast + 1;
  FLast = now;
  FGiven = true;
  return now;
}

namespace zavSeq {

namespace {
// Number of distinct sequences, so 0 follows LastSequence.
constexpr qint64 Period = qint64(LastSequence) + 1;
}

quint32 Next(quint32 s)
{
  return s >= LastSequence ? 0u : s + 1;
}

qint64 Diff(quint32 s, quint32 h)
{
  // Example: s = 0, h = LastSequence gives d = -LastSequence, below -Period/2, so Period is added
  // and the result is 1, meaning s is one ahead.
  qint64 d = (qint64(s) - qint64(h)) % Period;
  if (d > Period / 2)
    d -= Period;
  else if (d < -Period / 2)
    d += Period;
  return d;
}

}  // namespace zavSeq

namespace {

quint64 PeerKey(int32_t ip, uint16_t port)
{
  // Address in the upper bits and port in the low 16, so a key is zero only for address 0 and port
  // 0.
  return (quint64(quint32(ip)) << 16) | port;
}

}  // namespace

// Non-positive slot counts and slots too small for a head fall back to 200 and 2048.
TBufferUDP::TBufferUDP(int slotCount, int slotSize, std::unique_ptr<TDatagramEndpoint> endpoint, TMediaClock clock)
    : FSlotCount(slotCount > 0 ? slotCount : 200),
      FSlotSize(slotSize > MediaHeadSize ? slotSize : 2048),
      FEndpoint(endpoint ? std::move(endpoint) : std::make_unique<TUDP>()),
      FClock(clock ? std::move(clock) : TMediaClock(MediaTickNow)),
      FChannels(std::make_unique<TChannel[]>(MaxChannel))
{
  FEndpoint->SetOnRecv(
      [this](int32_t ip, uint16_t port, int32_t len, const char* data) { DoReadPack(ip, port, len, data); });
  FSweep.setInterval(SweepIntervalMs);
  QObject::connect(&FSweep, &QTimer::timeout, &FContext, [this] { ResendSweep(); });
}

TBufferUDP::~TBufferUDP()
{
  // The endpoint is stopped first so no receive callback can enter DoReadPack while the sweep and
  // channel state are torn down.
  FEndpoint->SetActive(false);
  FSweep.stop();
  std::lock_guard<std::mutex> guard(FLock);
  ResetCounters();
  for (int i = 0; i < MaxChannel; ++i)
    FChannels[i].Ring.reset();
}

void TBufferUDP::SetTrustedPeer(int32_t ip, uint16_t port)
{
  FTrusted = ip == 0 ? 0 : PeerKey(ip, port);
}

void TBufferUDP::SetActive(bool value)
{
  // An unchanged state returns early, so counters and loss tables are reset only on a real switch.
  if (FEndpoint->GetActive() == value)
    return;
  FEndpoint->SetActive(value);
  {
    std::lock_guard<std::mutex> guard(FLock);
    ResetCounters();
  }
  if (FEndpoint->GetActive())
    FSweep.start();
  else
    FSweep.stop();
}

void TBufferUDP::ResetCounters()
{
  for (int i = 0; i < MaxChannel; ++i) {
    TChannel& c = FChannels[i];
    c.NextSeq = 0;
    c.Highest = 0;
    c.LastRecvTick = 0;
    c.Received = false;
    ClearLoss(c);
  }
  FRepeat = 0;
}

void TBufferUDP::ClearLoss(TChannel& c)
{
  for (TLoss& l : c.Loss)
    l = TLoss{};
}

void TBufferUDP::ClearRing(TChannel& c)
{
  if (c.Ring)
    std::memset(c.Ring.get(), 0, size_t(FSlotCount) * FSlotSize);
}

void TBufferUDP::SendMediaPack(int channel, int32_t ip, uint16_t port, const char* data, int len)
{
  // Channels map to FChannels[channel - 1]; the payload must leave room for the head within one
  // slot.
  if (channel < MinChannel || channel > MaxChannel || len < 0 || len > FSlotSize - MediaHeadSize || (len > 0 && !data))
    return;
  std::lock_guard<std::mutex> guard(FLock);
  TChannel& c = FChannels[channel - 1];
  // The ring is made on the first send on a channel; its presence is what ReadMedia uses to
  // recognise this socket's own datagrams coming back.
  if (!c.Ring)
    c.Ring = std::make_unique<char[]>(size_t(FSlotCount) * FSlotSize);
  // Slot NextSeq % FSlotCount is overwritten in turn, so with 200 slots the last 200 datagrams of
  // the channel stay answerable.
  char* slot = Slot(c, c.NextSeq);
  TMediaPackHead{c.NextSeq, quint16(len), quint8(channel)}.Write(slot);
  c.NextSeq = zavSeq::Next(c.NextSeq);
  if (len > 0)
    std::memcpy(slot + MediaHeadSize, data, size_t(len));
  // The slot itself is sent: head and payload are already laid out there.
  FEndpoint->Send(ip, port, len + MediaHeadSize, slot);
}

const char* TBufferUDP::ParseMediaPack(const char* datagram, int size, int* len, int* channel)
{
  const auto head = datagram ? TMediaPackHead::Read(datagram, size) : std::nullopt;
  if (!head) {
    if (len)
      *len = 0;
    if (channel)
      *channel = 0;
    return nullptr;
  }
  if (len)
    *len = head->Length;
  if (channel)
    *channel = head->Channel;
  return datagram + MediaHeadSize;
}

void TBufferUDP::DoReadPack(int32_t ip, uint16_t port, int32_t size, const char* datagram)
{
  try {
    const quint64 trusted = FTrusted.load();
    if (trusted != 0 && trusted != PeerKey(ip, port))
      return;
    const quint32 word = LeadingWord(datagram, size);
    // A resend-mark datagram that fails to parse, and any datagram that is not a valid MediaPack,
    // falls through to OnRecv.
    if (size >= 4 && word == ResendMark) {
      if (const auto req = TResendRequest::Read(datagram, size)) {
        AnswerResend(ip, port, *req);
        return;
      }
    } else if (size >= 4 && word == MediaPackMark && TMediaPackHead::Read(datagram, size)) {
      ReadMedia(ip, port, size, datagram);
      return;
    }
    if (OnRecv)
      OnRecv(ip, port, size, datagram);
  } catch (const std::exception& e) {
    DebugError(QStringLiteral("TBufferUDP.DoReadPack:") + QString::fromLocal8Bit(e.what()));
  } catch (...) {
    DebugError(QStringLiteral("TBufferUDP.DoReadPack:unknown error"));
  }
}

void TBufferUDP::AnswerResend(int32_t ip, uint16_t port, const TResendRequest& req)
{
  if (req.Channel < MinChannel || req.Channel > MaxChannel)
    return;
  std::vector<char> copy;
  {
    std::lock_guard<std::mutex> guard(FLock);
    TChannel& c = FChannels[req.Channel - 1];
    if (!c.Ring)
      return;
    const char* slot = Slot(c, req.Sequence);
    // Mark and sequence must both match, so a slot since reused by a later sequence is not sent
    // for an older request.
    if (GetU32(slot) != MediaPackMark || GetU32(slot + 4) != req.Sequence)
      return;
    const int len = GetU16(slot + 8) + MediaHeadSize;
    if (len > FSlotSize)
      return;
    // Copied under the lock so the send can happen after unlocking without the slot changing
    // underneath.
    copy.assign(slot, slot + len);
  }
  FEndpoint->Send(ip, port, int32_t(copy.size()), copy.data());
}

void TBufferUDP::ReadMedia(int32_t ip, uint16_t port, int32_t size, const char* datagram)
{
  const quint32 s = GetU32(datagram + 4);
  // Sequence sits at offset 4 and the channel byte at offset 10 of the head.
  const int channel = quint8(datagram[10]);
  if (channel >= MinChannel && channel <= MaxChannel) {
    std::lock_guard<std::mutex> guard(FLock);
    TChannel& c = FChannels[channel - 1];
    c.LastRecvTick = FClock();
    c.Received = true;
    const qint64 jump = zavSeq::Diff(s, c.Highest);
    // Example: Highest 1000 and s 1400 gives a jump of 400, over the limit of 300, so tracking
    // restarts at 1400 with empty loss table and ring.
    if (jump > qint64(JumpLimit) || jump < -qint64(JumpLimit)) {
      // A restarted or far-jumped stream: start over from here instead of asking for hundreds of datagrams.
      c.Highest = s;
      ClearLoss(c);
      ClearRing(c);
    }
    if (c.Ring) {
      // This socket sends on the channel itself: a datagram matching its own ring is its own, coming back.
      const char* slot = Slot(c, s);
      // Up to RepeatLimit (10) matching echoes are dropped without reaching OnMediaData; the next
      // one resets the channel. FRepeat is shared by all channels and zeroed by any non-matching
      // datagram.
      if (GetU32(slot) == MediaPackMark && GetU32(slot + 4) == s) {
        if (++FRepeat <= RepeatLimit)
          return;
        FRepeat = 0;
        c.Highest = s;
        ClearLoss(c);
        ClearRing(c);
      } else {
        FRepeat = 0;
      }
    }
    TLoss& own = c.Loss[s % LossSlots];
    // An arriving datagram clears its own loss entry, whether it came by resend or late.
    if (own.Used && own.Sequence == s)
      own = TLoss{};
    const qint64 gap = zavSeq::Diff(s, c.Highest);
    // Example: Highest 10 and s 14 gives gap 4, so 11, 12 and 13 are noted with the sender's
    // address. A slot already holding a different sequence (same value mod 1000) is overwritten.
    if (gap > 1) {
      const quint32 now = FClock();
      quint32 n = zavSeq::Next(c.Highest);
      for (qint64 i = 1; i < gap; ++i, n = zavSeq::Next(n)) {
        TLoss& l = c.Loss[n % LossSlots];
        if (!(l.Used && l.Sequence == n))
          l = TLoss{true, n, ip, port, 0, now};
      }
    }
    // Late or repeated datagrams (gap 0 or less) leave Highest unchanged.
    if (gap > 0)
      c.Highest = s;
  }
  // Called outside the lock for every accepted MediaPack, including ones on channels outside 1..32
  // that skip the tables.
  if (OnMediaData)
    OnMediaData(ip, port, size, datagram);
}

void TBufferUDP::ResendSweep()
{
  // Guards against a nested call, since FInSweep is set only for the duration of one sweep.
  if (FInSweep)
    return;
  FInSweep = true;
  struct TAsk {
    int32_t ip;
    uint16_t port;
    TResendRequest req;
  };
  std::vector<TAsk> asks;
  {
    std::lock_guard<std::mutex> guard(FLock);
    const quint32 now = FClock();
    for (int ch = MinChannel; ch <= MaxChannel; ++ch) {
      TChannel& c = FChannels[ch - 1];
      // Channels never heard from, or silent for SilentChannelMs (180 s) or longer, get no
      // requests.
      if (!c.Received || quint32(now - c.LastRecvTick) >= SilentChannelMs)
        continue;
      for (TLoss& l : c.Loss) {
        // A loss is asked for only after more than 500 ms since it was noted or last requested.
        if (!l.Used || quint32(now - l.Tick) <= RequestSpacingMs)
          continue;
        if (l.Requests < MaxRequests) {
          ++l.Requests;
          l.Tick = now;
          asks.push_back({l.IP, l.Port, {l.Sequence, quint8(ch)}});
        }
        // After the second request the entry is freed, so each missing datagram is asked for at
        // most MaxRequests times.
        if (l.Requests >= MaxRequests)
          l = TLoss{};
      }
    }
  }
  // Requests go out after the lock is released, each to the address the gap was seen from.
  for (const TAsk& a : asks) {
    char d[ResendRequestSize];
    a.req.Write(d);
    FEndpoint->Send(a.ip, a.port, ResendRequestSize, d);
    std::this_thread::yield();
  }
  FInSweep = false;
}

quint32 TBufferUDP::NextSequence(int channel) const
{
  std::lock_guard<std::mutex> guard(FLock);
  return channel >= MinChannel && channel <= MaxChannel ? FChannels[channel - 1].NextSeq : 0;
}

quint32 TBufferUDP::HighestReceived(int channel) const
{
  std::lock_guard<std::mutex> guard(FLock);
  return channel >= MinChannel && channel <= MaxChannel ? FChannels[channel - 1].Highest : 0;
}

int TBufferUDP::LossCount(int channel) const
{
  std::lock_guard<std::mutex> guard(FLock);
  if (channel < MinChannel || channel > MaxChannel)
    return 0;
  int n = 0;
  for (const TLoss& l : FChannels[channel - 1].Loss)
    n += l.Used ? 1 : 0;
  return n;
}

bool TBufferUDP::HasRing(int channel) const
{
  std::lock_guard<std::mutex> guard(FLock);
  return channel >= MinChannel && channel <= MaxChannel && FChannels[channel - 1].Ring != nullptr;
}
