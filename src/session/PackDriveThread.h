// The drive logic between the inbound queue and the dispatcher.  The drive thread (TPackDriveThread of the shell,
// with Drive plugged to TPackDrive::Drive) counts the queue under its lock; when something waits, it runs
// DispatchOne on the main thread and waits for it to return (one packet per pass, then 10 ms; 50 ms when idle).
// DispatchOne takes the oldest packet out of the queue, releases the lock and dispatches it; the packet is a
// value, so it is freed whatever the handler does.  Then the packet's acknowledgement is released (SetReleaseAck):
// the server hears that it arrived only once its handler has taken it.
#pragma once

#include "PackManage.h"
#include "uPackUdp.h"

#include <QByteArray>
#include <QPointer>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

class QObject;
class TPackDriveThread;

class TPackDrive {
public:
  using TQueue = std::deque<TInboundPacket>;
  using TReleaseAck = std::function<void(const TPackUdp::TAckTicket&)>;

  // queue and lock: the inbound queue and the lock that guards it (RecvPackList and csRecvPack in the program);
  // mainContext: an object of the main thread (DispatchOne runs in its thread).
  TPackDrive(TPackManage& manage, TQueue& queue, std::mutex& lock, QObject* mainContext);

  TPackManage& Manage() { return manage_; }
  // Called on the main thread with the ticket of each dispatched packet that holds one.
  void SetReleaseAck(TReleaseAck release) { release_ = std::move(release); }
  // For a handler that keeps the packet being dispatched somewhere it does not survive the program (it waits for
  // something): the acknowledgement is not released when the handler returns, and the function returned releases
  // it once the packet was taken.  Empty when there is nothing to hold.
  std::function<void()> HoldCurrent();

  // Main thread: dispatches the oldest queued packet.  False when the queue was empty.
  bool DispatchOne();
  // Drive thread: when the queue holds a packet, runs DispatchOne on the main thread and waits for it; true when
  // there was work.  Called on the main thread itself, it dispatches directly.  False when the main-thread object
  // is gone.
  bool Drive();

  std::size_t Pending() const;

private:
  TPackManage& manage_;
  TQueue& queue_;
  std::mutex& lock_;
  QPointer<QObject> context_;
  TReleaseAck release_;
  TPackUdp::TAckTicket current_;  // of the packet being dispatched, main thread
};

// Plugs the drive into the drive thread with the usual periods (10 ms busy, 50 ms idle); the thread may already run.
void AttachPackDrive(TPackDriveThread& thread, TPackDrive& drive);
