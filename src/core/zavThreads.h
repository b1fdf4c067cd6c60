// Thread shells created at start-up: the drive thread that hands queued inbound packets to the dispatcher, and
// the heartbeat thread.  Their loop bodies are hooks that the dispatch and session code fill in.
#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class QObject;

// A worker thread in the style of the program's other threads: created suspended or running, suspended and
// resumed at loop points, terminated on request and joined.
class TzavThread {
public:
  explicit TzavThread(bool createSuspended);
  virtual ~TzavThread();  // Terminate + WaitFor
  TzavThread(const TzavThread&) = delete;
  TzavThread& operator=(const TzavThread&) = delete;

  void Resume();     // starts the thread on first use
  void Suspend();    // takes effect at the loop's next suspension point
  void Terminate();  // a request; the loop ends at its next check
  // Joins the thread.  On the application's main thread it keeps delivering queued events while it waits, so a
  // worker blocked in a call to the main thread can finish.
  void WaitFor();

  bool Terminated() const { return terminated_.load(); }
  bool Suspended() const;
  bool Started() const;
  bool Finished() const;

protected:
  virtual void Execute() = 0;
  // Blocks while suspended; false once terminated.
  bool WaitWhileSuspended();
  // Sleeps for the period or until terminated (or suspended); false once terminated.
  bool Pause(std::chrono::milliseconds period);

private:
  void Run();

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::atomic<bool> terminated_{false};
  bool suspended_;
  bool finished_ = false;
  std::thread thread_;
};

// Hands queued inbound packets to the dispatcher, one at a time.
class TPackDriveThread : public TzavThread {
public:
  TPackDriveThread(QString soundFolder, bool createSuspended = true);
  ~TPackDriveThread() override;

  const QString& SoundFolder() const { return soundFolder_; }
  // One dispatch step; true when a packet was handled (the loop comes back sooner).  The thread runs from
  // start-up on, so the step and the pauses may be set while it runs; the loop takes them at its next pass.
  void SetDrive(std::function<bool()> drive);
  void SetPeriods(std::chrono::milliseconds busy, std::chrono::milliseconds idle);

protected:
  void Execute() override;

private:
  QString soundFolder_;
  std::mutex hookLock_;
  std::function<bool()> drive_;
  std::chrono::milliseconds busyPeriod_{10};
  std::chrono::milliseconds idlePeriod_{50};
};

// Sends the heartbeat and watches for silence while signed in; idle (suspended) until a login succeeds.
class TShakeHandThread : public TzavThread {
public:
  explicit TShakeHandThread(QObject* mainWindow, bool createSuspended = true);
  ~TShakeHandThread() override;

  QObject* MainWindow() const { return mainWindow_; }
  // One heartbeat step; set before Resume.
  std::function<void()> Beat;
  std::chrono::milliseconds Period{1000};

protected:
  void Execute() override;

private:
  QObject* mainWindow_;
};
