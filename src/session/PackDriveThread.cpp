/*
 * Moves inbound packets from a shared queue to the dispatcher one at a time on the main thread,
 * and releases each packet's acknowledgement ticket only after its handler has returned. Drive,
 * run from the drive thread, checks the queue and hands the work to the main thread through a
 * blocking queued call. HoldCurrent lets a handler take over the ticket of the packet being
 * dispatched.
 */
#include "PackDriveThread.h"

#include "zavThreads.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <utility>

TPackDrive::TPackDrive(TPackManage& manage, TQueue& queue, std::mutex& lock, QObject* mainContext)
    : manage_(manage), queue_(queue), lock_(lock), context_(mainContext)
{}

std::size_t TPackDrive::Pending() const
{
  const std::lock_guard guard(lock_);
  return queue_.size();
}

bool TPackDrive::DispatchOne()
{
  TInboundPacket packet;
  {
    const std::lock_guard guard(lock_);
    if (queue_.empty())
      return false;
    packet = std::move(queue_.front());
    queue_.pop_front();
  }
  // Swapping current_ in and out means a nested DispatchOne releases only its own ticket and then
  // puts the outer packet's ticket back.
  const TPackUdp::TAckTicket outer = std::exchange(current_, packet.Ack);  // a handler may dispatch in turn
  manage_.Dispatch(packet.Packet);
  const TPackUdp::TAckTicket ack = std::exchange(current_, outer);
  // When the handler called HoldCurrent, current_ was emptied, so ack is not Held here and nothing
  // is released.
  if (ack.Held && release_)
    release_(ack);
  return true;
}

std::function<void()> TPackDrive::HoldCurrent()
{
  // Emptying current_ stops DispatchOne from releasing the ticket; the closure captures release_
  // as it stands now.
  const TPackUdp::TAckTicket ack = std::exchange(current_, {});
  if (!ack.Held)
    return {};
  return [release = release_, ack] {
    if (release)
      release(ack);
  };
}

bool TPackDrive::Drive()
{
  // The queue may change between this count and DispatchOne, which returns false on an empty
  // queue.
  if (Pending() == 0)
    return false;
  QObject* context = context_.data();
  if (!context)
    return false;
  if (QThread::currentThread() == context->thread())
    return DispatchOne();
  // A blocking queued call: the drive thread waits until the main thread has dispatched the packet.
  QMetaObject::invokeMethod(
      context, [this] { DispatchOne(); }, Qt::BlockingQueuedConnection);
  return true;
}

void AttachPackDrive(TPackDriveThread& thread, TPackDrive& drive)
{
  thread.SetPeriods(std::chrono::milliseconds(10), std::chrono::milliseconds(50));
  thread.SetDrive([&drive] { return drive.Drive(); });
}
