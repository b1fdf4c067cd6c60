// The media relay socket: plain datagrams with a light loss repair.  Every media datagram (MediaPack) carries a
// per-channel sequence number; the sending side keeps its last datagrams per channel in a ring and answers resend
// requests from it, the receiving side notes the gaps it sees and asks for each missing datagram at most twice.
// Nothing is reordered or de-duplicated here: the audio and video caches sort by the tick of their payloads.
//
// Only the relay is listened to: once a trusted peer is set, datagrams from any other address are dropped before
// they are read, so neither a stranger's media nor its resend requests (which would draw stored media to any
// address) reach this socket's logic.
#pragma once

#include "uPackMedia.h"
#include "uUdp.h"

#include <QObject>
#include <QTimer>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// Milliseconds of a monotonic clock; tests give their own.
using TMediaClock = std::function<quint32()>;
quint32 MediaTickNow();

// A millisecond tick that never repeats: the clock's value, or the last value given plus one when the clock has
// not moved past it.
class TGetTick {
public:
  explicit TGetTick(TMediaClock clock = {});
  quint32 NextTick();

private:
  TMediaClock FClock;
  quint32 FLast = 0;
  bool FGiven = false;
};

// Sequence arithmetic: sequences run 0..0xFFFFFFFA and then start again at 0.
namespace zavSeq {
quint32 Next(quint32 s);
// s - h on the circle of sequences, in -(period/2)..period/2.
qint64 Diff(quint32 s, quint32 h);
}  // namespace zavSeq

class TBufferUDP {
public:
  using TMediaEvent = std::function<void(int32_t ip, uint16_t port, int32_t size, const char* datagram)>;
  using TRecvEvent = TDatagramEndpoint::TRecvEvent;

  static constexpr int LossSlots = 1000;
  static constexpr quint32 JumpLimit = 300;
  static constexpr int RepeatLimit = 10;
  static constexpr quint32 RequestSpacingMs = 500;
  static constexpr int MaxRequests = 2;
  static constexpr quint32 SilentChannelMs = 180000;
  static constexpr int SweepIntervalMs = 100;

  // Without an endpoint a real socket (TUDP) is used.
  TBufferUDP(int slotCount = 200, int slotSize = 2048, std::unique_ptr<TDatagramEndpoint> endpoint = nullptr,
             TMediaClock clock = {});
  ~TBufferUDP();
  TBufferUDP(const TBufferUDP&) = delete;
  TBufferUDP& operator=(const TBufferUDP&) = delete;

  // Channel 1..32 and a payload that fits a slot, else nothing happens.
  void SendMediaPack(int channel, int32_t ip, uint16_t port, const char* data, int len);
  // The payload of a valid MediaPack (null otherwise), its length and channel.
  static const char* ParseMediaPack(const char* datagram, int size, int* len, int* channel);

  bool Active() const { return FEndpoint->GetActive(); }
  // Switching really on or off resets every channel's counters and loss table and starts or stops the sweep.
  void SetActive(bool value);
  void SetLocalPort(uint16_t port) { FEndpoint->SetLocalPort(port); }
  uint16_t BoundPort() const { return FEndpoint->BoundPort(); }
  // A plain datagram (control messages).
  void Send(int32_t ip, uint16_t port, int32_t len, const char* data) { FEndpoint->Send(ip, port, len, data); }
  // Only datagrams from this address and port are read; ip 0 reads every source.
  void SetTrustedPeer(int32_t ip, uint16_t port);

  // The receive path (receive thread of the endpoint).
  void DoReadPack(int32_t ip, uint16_t port, int32_t size, const char* datagram);
  // Asks again for missing datagrams; every 100 ms while active, on the thread that made the socket.
  void ResendSweep();

  TMediaEvent OnMediaData;  // accepted MediaPacks, whole datagram
  TRecvEvent OnRecv;        // every other datagram from the trusted peer

  // For tests and the log.
  quint32 NextSequence(int channel) const;
  quint32 HighestReceived(int channel) const;
  int LossCount(int channel) const;
  bool HasRing(int channel) const;

private:
  struct TLoss {
    bool Used = false;
    quint32 Sequence = 0;
    int32_t IP = 0;
    uint16_t Port = 0;
    int Requests = 0;
    quint32 Tick = 0;
  };
  struct TChannel {
    std::unique_ptr<char[]> Ring;
    quint32 NextSeq = 0;
    quint32 Highest = 0;
    quint32 LastRecvTick = 0;
    bool Received = false;
    std::array<TLoss, LossSlots> Loss;
  };

  void ResetCounters();  // lock held
  void ClearLoss(TChannel& c);
  void ClearRing(TChannel& c);
  void ReadMedia(int32_t ip, uint16_t port, int32_t size, const char* datagram);
  void AnswerResend(int32_t ip, uint16_t port, const TResendRequest& req);
  char* Slot(TChannel& c, quint32 seq) const { return c.Ring.get() + size_t(seq % quint32(FSlotCount)) * FSlotSize; }

  const int FSlotCount;
  const int FSlotSize;
  std::unique_ptr<TDatagramEndpoint> FEndpoint;
  TMediaClock FClock;
  mutable std::mutex FLock;  // rings, channel counters, loss tables, repeat counter
  std::unique_ptr<TChannel[]> FChannels;
  int FRepeat = 0;
  std::atomic<quint64> FTrusted{0};  // address << 16 | port; 0 reads every source
  QObject FContext;
  QTimer FSweep;
  bool FInSweep = false;
};
