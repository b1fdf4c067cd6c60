/*
 * Gives each worker a std::thread that Resume starts on first use, and one mutex and condition
 * variable that carry the suspended, terminated and finished flags. Run wraps the subclass's
 * Execute, logs any exception and then sets finished_, which WaitFor waits on before it joins.
 * Loops call WaitWhileSuspended at the top of each pass and Pause between passes; both return
 * false once Terminate was called, which ends the loop. The drive thread copies its hook and
 * periods under its own lock at each pass.
 */
#include "zavThreads.h"

#include "zavDebug.h"

#include <QCoreApplication>
#include <QThread>

TzavThread::TzavThread(bool createSuspended) : suspended_(createSuspended) {}

TzavThread::~TzavThread()
{
  // A subclass must have stopped its loop already (its destructor calls Terminate + WaitFor); this is the
  // last line of defence for the thread object itself.
  Terminate();
  WaitFor();
}

void TzavThread::Resume()
{
  const std::lock_guard guard(lock_);
  suspended_ = false;
  // A thread is started only when none is held and Terminate has not been called; later calls just
  // clear the suspended flag and wake the loop.
  if (!thread_.joinable() && !terminated_.load())
    thread_ = std::thread([this] { Run(); });
  wake_.notify_all();
}

void TzavThread::Suspend()
{
  const std::lock_guard guard(lock_);
  suspended_ = true;
  wake_.notify_all();
}

void TzavThread::Terminate()
{
  {
    const std::lock_guard guard(lock_);
    // Stored under the lock so that a waiter that has just checked its predicate cannot miss the
    // notification that follows.
    terminated_.store(true);
  }
  wake_.notify_all();
}

bool TzavThread::Suspended() const
{
  const std::lock_guard guard(lock_);
  return suspended_;
}

bool TzavThread::Started() const
{
  const std::lock_guard guard(lock_);
  // finished_ keeps this true after WaitFor has moved the thread object out.
  return thread_.joinable() || finished_;
}

bool TzavThread::Finished() const
{
  const std::lock_guard guard(lock_);
  return finished_;
}

void TzavThread::WaitFor()
{
  std::unique_lock guard(lock_);
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id())
    return;
  const QCoreApplication* app = QCoreApplication::instance();
  const bool onMainThread = app && QThread::currentThread() == app->thread();
  while (!finished_) {
    // On the main thread the wait runs in 10 ms slices with queued events delivered between them;
    // other threads simply block until finished_.
    if (onMainThread) {
      guard.unlock();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      guard.lock();
      wake_.wait_for(guard, std::chrono::milliseconds(10), [this] { return finished_; });
    } else {
      wake_.wait(guard, [this] { return finished_; });
    }
  }
  // Moving the thread out makes a second WaitFor return at once, and joining after unlocking
  // leaves the other accessors free while the worker leaves Run.
  std::thread worker = std::move(thread_);
  guard.unlock();
  worker.join();
}

void TzavThread::Run()
{
  try {
    Execute();
  } catch (const std::exception& e) {
    DebugError(QStringLiteral("TzavThread: ") + QString::fromLocal8Bit(e.what()));
  } catch (...) {
    DebugError(QStringLiteral("TzavThread: unknown exception"));
  }
  {
    const std::lock_guard guard(lock_);
    finished_ = true;
  }
  wake_.notify_all();
}

bool TzavThread::WaitWhileSuspended()
{
  std::unique_lock guard(lock_);
  wake_.wait(guard, [this] { return terminated_.load() || !suspended_; });
  return !terminated_.load();
}

bool TzavThread::Pause(std::chrono::milliseconds period)
{
  std::unique_lock guard(lock_);
  // Ends early on Suspend as well, so the loop reaches WaitWhileSuspended without sleeping out the
  // period.
  wake_.wait_for(guard, period, [this] { return terminated_.load() || suspended_; });
  return !terminated_.load();
}

// ---- TPackDriveThread ---------------------------------------------------------------------------------------

TPackDriveThread::TPackDriveThread(QString soundFolder, bool createSuspended)
    : TzavThread(createSuspended), soundFolder_(std::move(soundFolder))
{}

TPackDriveThread::~TPackDriveThread()
{
  Terminate();
  WaitFor();
}

void TPackDriveThread::SetDrive(std::function<bool()> drive)
{
  const std::lock_guard guard(hookLock_);
  drive_ = std::move(drive);
}

void TPackDriveThread::SetPeriods(std::chrono::milliseconds busy, std::chrono::milliseconds idle)
{
  const std::lock_guard guard(hookLock_);
  busyPeriod_ = busy;
  idlePeriod_ = idle;
}

void TPackDriveThread::Execute()
{
  while (WaitWhileSuspended()) {
    std::function<bool()> drive;
    std::chrono::milliseconds busy, idle;
    {
      const std::lock_guard guard(hookLock_);
      drive = drive_;
      busy = busyPeriod_;
      idle = idlePeriod_;
    }
    // With no drive step set the idle period applies; with the default periods a handled packet
    // brings the next pass after 10 ms, an empty pass after 50 ms.
    const bool worked = drive ? drive() : false;
    if (!Pause(worked ? busy : idle))
      break;
  }
}

// ---- TShakeHandThread ---------------------------------------------------------------------------------------

TShakeHandThread::TShakeHandThread(QObject* mainWindow, bool createSuspended)
    : TzavThread(createSuspended), mainWindow_(mainWindow)
{}

TShakeHandThread::~TShakeHandThread()
{
  Terminate();
  WaitFor();
}

void TShakeHandThread::Execute()
{
  while (WaitWhileSuspended()) {
    // With no Beat set the loop only pauses Period between passes.
    if (Beat)
      Beat();
    if (!Pause(Period))
      break;
  }
}
