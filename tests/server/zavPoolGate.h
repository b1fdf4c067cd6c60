// Holds a password pool's workers until the test opens it, and waits (within a generous limit whose reaching is a
// failure, never a pass) for jobs to start or finish.  Pass notify() as the pool's wake-up.
#pragma once

#include "zavPasswordPool.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zav::server::test {

struct TPoolGate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int started = 0;

  void set(bool value)
  {
    {
      const std::lock_guard guard(lock);
      open = value;
    }
    changed.notify_all();
  }
  // On a worker: counts the start, then waits until the gate is open.
  void pass()
  {
    std::unique_lock guard(lock);
    ++started;
    changed.notify_all();
    changed.wait(guard, [this] { return open; });
  }
  void notify()
  {
    const std::lock_guard guard(lock);
    changed.notify_all();
  }
  bool waitStarted(int count)
  {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] { return started >= count; });
  }
  bool waitFinished(const TPasswordPool& pool, int count)
  {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] { return pool.finished() >= count; });
  }
};

}  // namespace zav::server::test
