// The notification-sound player: files play one at a time, in the order they were asked for.
#pragma once

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Plays one file.  Start may be called on any thread; the player calls done exactly once, from any thread, when
// the file has finished or cannot be played (no device, unknown format): a failure is not an error of the caller.
class TSoundPlayer {
public:
  virtual ~TSoundPlayer() = default;
  virtual void Start(const QString& fileName, std::function<void()> done) = 0;
  // Ends the current file early (shutdown); done may still be called afterwards.
  virtual void Stop() {}
};

class TSoundThread {
public:
  // The thread starts idle (nothing queued) and sleeps until a Play.
  explicit TSoundThread(TSoundPlayer& player);
  ~TSoundThread();  // Terminate + WaitFor
  TSoundThread(const TSoundThread&) = delete;
  TSoundThread& operator=(const TSoundThread&) = delete;

  // Queues the file when it exists; the name of a missing file is ignored.  False when not queued.
  bool Play(const QString& fileName);
  // Asks the thread to end; queued names are dropped and the current file is stopped.
  void Terminate();
  void WaitFor();

  QStringList Queued() const;
  bool Playing() const;

private:
  void Execute();

  // Shared with the done callbacks, which a player may call after this object is gone.
  struct TState {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<QString> queue;
    bool playing = false;
    bool terminated = false;
    unsigned long long generation = 0;  // counts files started, so a late done of an old file is ignored
  };

  TSoundPlayer& player_;
  std::shared_ptr<TState> state_;
  std::thread thread_;
};
