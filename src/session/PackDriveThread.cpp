#include "PackDriveThread.h"

#include "zavThreads.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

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
  QByteArray packet;
  {
    const std::lock_guard guard(lock_);
    if (queue_.empty())
      return false;
    packet = std::move(queue_.front());
    queue_.pop_front();
  }
  manage_.Dispatch(packet);
  return true;
}

bool TPackDrive::Drive()
{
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
