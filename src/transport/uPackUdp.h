// The reliable datagram channel.  A message of up to 65535 bytes goes out in fragments of at most 800 bytes;
// every fragment received is acknowledged, duplicates are dropped, messages are reassembled per sender and
// handed to OnData as they complete.  An unacknowledged fragment is sent again after a wait taken from the round
// trip measured to its destination (RFC 6298, doubled for each unanswered sending, never longer than the fixed
// rule of n * 200 + 500 ms after the n-th sending), again and again until kResendDeadlineMs after its first
// sending, then forgotten: a lost message is not reported, unless it was sent with SendTracked.  Each fragment
// taken is remembered for kSeenLifetimeMs, longer than the deadline with room for the network's delays, so a resend
// after a lost acknowledgement is never handed up twice.
//
// Wire: data fragment (kind 1000) = FF FF FF FF, u16 kind, i32 FragID, u16 MsgNo, u16 MsgLen, u16 FragOffset,
// u16 FragLen, payload; acknowledgement (kind 1001, exactly 10 bytes) = FF FF FF FF, u16 kind, i32 FragID.
// Little-endian.  A datagram of 5 bytes or less, or without the mark, is a raw datagram passed up as it is.
//
// Threads: receiving and OnData run on the endpoint's receive thread; Send and SendCmd may be called from any
// thread; the resend timer is a QTimer of the thread that created the channel (it needs that thread's event
// loop), or the owner drives ResendTimerTimer itself.
#pragma once

#include "uBlockMemoryMng.h"
#include "uCrypt.h"
#include "uDataStructure.h"
#include "uUdp.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

class QTimer;

// Milliseconds of a steady clock (never goes back).
using TTickSource = std::function<int64_t()>;
int64_t SteadyTickMs();

class TPackUdp {
public:
  // A complete message or a raw datagram; data is valid only during the call.
  using TDataEvent = std::function<void(TPackUdp* sender, int32_t ip, int32_t len, const char* data, uint16_t port)>;
  // The same, for an owner that may refuse a message it cannot take now: false leaves the message's last
  // fragment unacknowledged and unremembered, so the sender sends it again (the result of a raw datagram is not
  // used).
  using TOfferEvent = std::function<bool(TPackUdp* sender, int32_t ip, int32_t len, const char* data, uint16_t port)>;

  enum class TTimerMode {
    QtTimer,  // a 500 ms QTimer in the creating thread drives ResendTimerTimer
    Manual,   // the owner calls ResendTimerTimer (tests, benchmarks, loops without Qt)
  };

  static constexpr int kMark = -1;
  static constexpr uint16_t kKindData = 1000;
  static constexpr uint16_t kKindAck = 1001;
  static constexpr int kHeaderSize = 18;
  static constexpr int kAckSize = 10;
  static constexpr int kMaxFragLen = 800;
  static constexpr int kMaxMessage = 65535;
  // The period of the resend timer while nothing waits for an acknowledgement, and while something does.
  static constexpr int kResendIntervalMs = 500;
  static constexpr int kTimerTickMs = 2;
  // The fixed rule's waits (n * 200 + 500 ms after the n-th sending) are the ceiling from the third sending on.
  static constexpr int kMaxTransmissions = 3;
  // The shortest wait for an answer, and the clock's granularity in the RFC 6298 formula.
  static constexpr int kMinResendWaitMs = 3;
  static constexpr int kClockGranularityMs = 1;
  // A fragment is remembered by its receiver for kSeenLifetimeMs; no resend leaves later than kResendDeadlineMs
  // after the first sending, so each arrives while its first sending is still remembered, with two seconds for
  // the network's delays.  A fragment unanswered at its first due time past the deadline is given up.
  static constexpr int64_t kSeenLifetimeMs = 10000;
  static constexpr int64_t kResendDeadlineMs = kSeenLifetimeMs - 2000;
  static constexpr int64_t kPartialLifetimeMs = 600000;
  // The fragments of one message carry FragIDs close together and rising with the offset; a fragment this far
  // from a partial message's FragIDs, out of their order, of another length or for a slot held under another
  // FragID belongs to a new message under the same number: the partial one is replaced, never completed with it.
  static constexpr int64_t kSameMessageFragIDs = 32768;
  static constexpr int kPartialSweepTicks = 60;
  static constexpr int32_t kMaxFragID = 2147483646;
  static constexpr int32_t kMaxMsgNo = 65530;

  // Without an endpoint the channel makes its own TUDP; without a clock it uses SteadyTickMs.
  explicit TPackUdp(std::unique_ptr<TDatagramEndpoint> endpoint = nullptr, TTickSource clock = {},
                    TTimerMode timerMode = TTimerMode::QtTimer);
  virtual ~TPackUdp();
  TPackUdp(const TPackUdp&) = delete;
  TPackUdp& operator=(const TPackUdp&) = delete;

  // Set before activation; OnDataOffer, when set, is used instead of OnData.
  TDataEvent OnData;
  TOfferEvent OnDataOffer;

  bool Active() const { return FActive.load(); }
  // On: activates the endpoint on LocalPort and starts the resend timer.  Off: stops both, discards pending
  // fragments, partial messages and the duplicate filter, and restarts the counters.  Never call it from
  // OnData.  Raises TUDPException when the socket cannot be opened.
  void SetActive(bool value);
  uint16_t LocalPort() const { return FLocalPort; }
  void SetLocalPort(uint16_t port);
  // The port actually bound (useful with LocalPort 0).
  uint16_t BoundPort() const { return FEndpoint->BoundPort(); }

  // Sends data as one raw datagram (reliable false) or as a fragmented message (reliable true).  The caller
  // keeps data.  False when the channel is inactive, len is out of range (1..65535 for a message), or no
  // memory is left; network errors are swallowed.
  bool Send(int32_t ip, uint16_t port, bool reliable, int32_t len, const char* data);
  // Sends data as a fragmented message that is never sent again and never waits for its acknowledgements: for
  // answers to a source that has not yet shown it can receive (a spoofed one would draw every resend).
  bool SendOnce(int32_t ip, uint16_t port, int32_t len, const char* data);

  // One step of the resend timer: resend what is due, give up what is past its deadline, and every 30 s drop
  // partial messages older than 10 minutes.  Owners driving it themselves call it every kTimerTickMs while
  // PendingCount() is not 0.
  void ResendTimerTimer();

  // The FragID counter's value before the first fragment, kept across deactivation.  Unset, each activation starts
  // from a new random value: a peer remembers (address, port, FragID) for kSeenLifetimeMs, and a new process on
  // a recently used port, or a channel activated again, would otherwise have its first fragments taken for
  // repeats of the old ones and dropped unacknowledged.
  void SetInitialFragID(int32_t lastFragID);
  // Upper bound of the bytes held by partial messages of all senders together (default 16 MB); a fragment that
  // would start a new partial message beyond it is dropped unacknowledged, so its sender sends it again.
  void SetMaxPartialBytes(std::size_t bytes) { FMaxPartialBytes = bytes; }
  // Bytes of partial messages one sender may hold: a sender the owner knows (IsKnownSender) and any other.  A new
  // partial message beyond it first pushes out the sender's own oldest ones; one that cannot fit is dropped
  // unacknowledged.  Defaults: 1 MB for everyone.
  void SetSenderBudget(std::size_t known, std::size_t unknown);
  // Asked on the receive thread for a sender about to start a partial message; unset: every sender is known.
  std::function<bool(int32_t ip, uint16_t port)> IsKnownSender;
  // How many (sender, FragID) keys the duplicate filter may hold in all (default 1,048,576, allocated as used):
  // room for every fragment of kSeenLifetimeMs from all senders.  A fragment beyond it, or beyond a sender's own
  // limit (SetSeenLimits), is dropped unacknowledged rather than letting a live key be forgotten.  Before
  // activation only.
  void SetSeenCapacity(std::size_t keys);
  void SetSeenLimits(const TSeenFilter::TLimits& limits);
  // One MsgNo counter per destination instead of one for all: a server sending to many clients would otherwise
  // turn its counter round within a client's partial-message lifetime.  Before activation only.
  void SetMsgNoPerDestination(bool on) { FPerDestination = on; }

  // --- Delivery reports, for an owner that must know whether a message arrived (to delete its stored copy).
  // OnDelivery(tag, true) once every fragment of a message sent with SendTracked was acknowledged, (tag, false)
  // when the channel gave up on one of them (still unacknowledged past its deadline, one wait after its last
  // sending).
  // Once per message, on the receive thread or the resend timer's, outside the channel's locks; never for what
  // deactivation discards.  Set before activation.
  using TDeliveryEvent = std::function<void(uint64_t tag, bool delivered)>;
  TDeliveryEvent OnDelivery;
  // A reliable message with a report under the owner's tag (non-zero, unique among tracked messages in flight).
  // False, and no report, when the sending refuses.
  bool SendTracked(int32_t ip, uint16_t port, int32_t len, const char* data, uint64_t tag);

  // --- Deferred acknowledgement, for an owner that takes a message durably before its sender may forget it.
  // With it on, the fragment that completes a message is not acknowledged on reception: during OnData, HeldAck()
  // gives its ticket, and the owner must pass every ticket to ReleaseAck once it has taken the message (from any
  // thread).  Until then repeats of that fragment are not acknowledged either.  Off by default; before activation.
  struct TAckTicket {
    int32_t IP = 0;
    uint16_t Port = 0;
    int32_t FragID = 0;
    bool Held = false;  // false: nothing to release (deferral off, or a raw datagram)
  };
  void SetDeferAck(bool on)
  {
    if (!FActive)
      FDeferAck = on;
  }
  TAckTicket HeldAck() const { return FCurrentAck; }  // the receive thread, inside OnData only
  void ReleaseAck(const TAckTicket& ticket);
  // For a message the owner took but dropped where its sender must learn it did not arrive: the acknowledgement is
  // never sent, and the sender's repeats are neither acknowledged nor handed up while the channel remembers the
  // fragment (kSeenLifetimeMs).  Any thread.
  void RefuseAck(const TAckTicket& ticket);

  // The period of the resend timer in QtTimer mode while nothing waits (500 ms; shorter only in tests, whose clock
  // decides when a fragment is due).
  void SetResendInterval(int ms);
  // The wait before the next sending of a fragment sent `sendings` times to the destination.
  int64_t ResendWait(int32_t ip, uint16_t port, int32_t sendings) const;

  // State, for tests and diagnostics.
  std::size_t PendingCount() const;
  std::size_t PartialCount() const;
  std::size_t SeenCount() const { return FSeenFilter->Count(); }
  int32_t LastFragID() const { return FLastFragID.load(); }
  int32_t LastMsgNo() const { return FLastMsgNo.load(); }
  TDatagramEndpoint& Endpoint() { return *FEndpoint; }
  // The socket endpoint when the channel made its own (for buffer sizes and the like); nullptr with a double.
  TUDP* UDP() { return dynamic_cast<TUDP*>(FEndpoint.get()); }

  // The receive path (the endpoint's OnRecv); public so that fuzzers and tests can feed datagrams directly.
  void DoRecv(int32_t ip, uint16_t port, int32_t len, const char* data);

protected:
  // False when the owner refused the message (OnDataOffer).
  bool RaiseOnData(int32_t ip, int32_t len, const char* data, uint16_t port);

private:
  struct TPendingFrag;
  struct TPartial;

  bool SendMessage(int32_t ip, uint16_t port, int32_t len, const char* data, bool keepForResend, uint64_t tag = 0);
  using TReports = std::vector<std::pair<uint64_t, bool>>;
  // Counts a tracked fragment as acknowledged (or the message as given up); under csSend.
  void Settle(uint64_t tag, bool delivered, TReports& reports);
  void Report(const TReports& reports);
  // Hands a completed message up with its acknowledgement held back.
  bool RaiseHeld(int32_t ip, uint16_t port, int32_t fragID, int32_t len, const char* data);
  bool IsHeld(int32_t ip, uint16_t port, int32_t fragID) const;
  int32_t NextFragID();
  int32_t NextMsgNo(int32_t ip, uint16_t port);
  void RecvFragment(int32_t ip, uint16_t port, int32_t len, const char* data);
  void RecvAck(const char* data);
  TSeenFilter::TResult CheckSeen(int32_t ip, uint16_t port, int32_t fragID);
  // Whether a fragment starting a new partial message fits the budgets; makes room from the sender's own oldest
  // partial messages.  Under csRecv.
  bool MakeRoom(int32_t key, int32_t ip, uint16_t port, uint16_t msgLen);
  // False when the fragment was dropped for want of room (it is then neither acknowledged nor remembered).
  bool Reassemble(int32_t ip, uint16_t port, int32_t fragID, uint16_t msgNo, uint16_t msgLen, uint16_t fragOffset,
                  uint16_t fragLen, const char* payload);
  void UnlinkPartial(int32_t senderKey, TPartial* node);  // under csRecv
  // Enters the fragment's next due time into the resend heap.  Under csSend.
  void QueuePending(TPendingFrag* frag);
  // Takes a round trip measured to a destination into its estimate; true for its first.  Under csSend.
  bool SampleRoundTrip(int32_t ip, uint16_t port, int64_t sample);
  // Once the first round trip to a destination is known, the fragments sent to it once and still waiting on the
  // fixed rule's first wait are due after the measured one instead.  Under csSend.
  void RetimeFirstSendings(int32_t ip, uint16_t port);
  void SetTimerInterval(int ms);
  void ClearState();
  void StartTimer(bool on);

  std::unique_ptr<TDatagramEndpoint> FEndpoint;
  TTickSource FClock;
  TTimerMode FTimerMode;
  mutable std::mutex csSend;
  mutable std::mutex csRecv;
  std::atomic<bool> FActive{false};
  uint16_t FLocalPort = 0;
  TBlockMemoryMng FFragPool;
  TBlockMemoryMng FNodePool;
  std::unique_ptr<TSeenFilter> FSeenFilter = std::make_unique<TSeenFilter>(kSeenLifetimeMs);  // receive thread only
  THashList FSendTable{1000};
  // Due times of the pending fragments, earliest first: the timer looks only at the fragments that are due.
  // Under csSend.
  struct TResendEntry {
    int64_t Due;
    int32_t FragID;
    uint32_t Serial;
    bool operator>(const TResendEntry& o) const { return Due > o.Due; }
  };
  std::vector<TResendEntry> FResendHeap;
  uint32_t FResendSerial = 0;
  // The round-trip estimate of each destination, once one was measured.  Under csSend.
  struct TRtt {
    int64_t Srtt8 = -1;   // smoothed round trip, eighths of a ms
    int64_t Rttvar4 = 0;  // its variation, quarters of a ms
    int64_t Rto = 0;      // the wait after a first sending, ms
  };
  std::unordered_map<uint64_t, TRtt> FRtt;
  static constexpr std::size_t kMaxRttDestinations = 1u << 16;
  std::atomic<bool> FTimerFast{false};  // the timer ticks every kTimerTickMs
  int FIdleIntervalMs = kResendIntervalMs;
  int64_t FLastSweepTick = 0;
  std::vector<char> FResendBatch;  // copies of due datagrams, sent outside csSend; timer only
  THashList FRecvTable{1000};
  TPartial* FOldestPartial = nullptr;  // partial messages in creation order, under csRecv
  TPartial* FNewestPartial = nullptr;
  std::atomic<int32_t> FLastFragID{0};
  std::atomic<int32_t> FLastMsgNo{0};
  int32_t FInitialFragID = -1;  // -1: random at each activation
  std::size_t FPartialBytes = 0;
  std::size_t FMaxPartialBytes = 16u * 1024 * 1024;
  std::size_t FKnownBudget = 1u << 20;
  std::size_t FUnknownBudget = 1u << 20;
  std::unordered_map<uint64_t, std::size_t> FSenderBytes;  // partial bytes by sender, under csRecv
  bool FPerDestination = false;
  std::vector<uint16_t> FDestMsgNo;  // per destination (hashed), under csSend
  QTimer* FResendTimer = nullptr;
  std::atomic<bool> FInTimer{false};
  std::unordered_map<uint64_t, int32_t> FTracked;  // fragments still unacknowledged, by tag; under csSend
  bool FDeferAck = false;
  mutable std::mutex csHeld;
  std::set<std::tuple<int32_t, uint16_t, int32_t>> FHeld;  // completing fragments not yet acknowledged
  // Refused ones among them, oldest first, each with the time it was refused: the timer lets them go.
  std::deque<std::pair<std::tuple<int32_t, uint16_t, int32_t>, int64_t>> FRefused;
  TAckTicket FCurrentAck;  // receive thread
};

// A message taken from a channel with its acknowledgement ticket (SetDeferAck): whoever finishes with the message
// releases the ticket; one never released is never acknowledged, and its sender sends it again or reports it lost.
struct TInboundPacket {
  TInboundPacket(QByteArray packet = {}, TPackUdp::TAckTicket ack = {}) : Packet(std::move(packet)), Ack(ack) {}
  QByteArray Packet;
  TPackUdp::TAckTicket Ack;
};

// The channel to the IM server: SendCmd encrypts each message with the TEA codec under the session key.
class TzavUDP : public TPackUdp {
public:
  using TPackUdp::TPackUdp;

  // Encrypts len bytes under four copies of sessionKey (a per-call buffer, so any thread may call it) and sends
  // them as a reliable message (once: with SendOnce).  False when the encrypted form would exceed 65535 bytes or the
  // sending refuses.
  bool SendCmd(int32_t ip, uint16_t port, uint32_t sessionKey, int32_t len, const char* data, bool once = false);
  // The same as a tracked message (SendTracked).
  bool SendCmdTracked(int32_t ip, uint16_t port, uint32_t sessionKey, int32_t len, const char* data, uint64_t tag);

  const TCrypt& Crypt() const { return FCrypt; }

private:
  bool SendEncoded(int32_t ip, uint16_t port, uint32_t sessionKey, int32_t len, const char* data, bool once,
                   uint64_t tag);

  TCrypt FCrypt;
};
