// Password derivations off the routing thread.  A few worker threads take jobs from a bounded queue; when a job's
// work is done its completion waits until the routing thread calls deliver(), which runs it there, so everything a
// completion touches stays on that one thread.  The queue is bounded twice: by a number of jobs, and by the time the
// jobs already waiting are expected to take (from the measured time of a job), so that a burst of cheap checks is
// taken whole while expensive ones never wait longer than a client waits before it asks again.  A full queue takes
// nothing more: the caller decides what a job it could not queue means.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zav::server {

class TPasswordPool {
public:
  // wake is called on a worker each time a completion starts waiting for deliver(); it must be thread-safe.
  TPasswordPool(int threads, int queueLimit, std::function<void()> wake,
                std::chrono::milliseconds longestWait = std::chrono::milliseconds(4000));
  // Stops the workers after the work they are doing; queued jobs and undelivered completions are dropped.
  ~TPasswordPool();
  TPasswordPool(const TPasswordPool&) = delete;
  TPasswordPool& operator=(const TPasswordPool&) = delete;

  // Queues work (run on a worker) and done (run by deliver() once work has run); false, and nothing is queued, when
  // queueLimit jobs wait for a worker already, or when those waiting would keep a new one longer than longestWait.
  bool submit(std::function<void()> work, std::function<void()> done);
  // Runs the completions of the finished jobs, in the order they finished.  On the routing thread only.
  void deliver();

  // Jobs not yet started, and jobs finished whose completion has not run.
  int waiting() const;
  int finished() const;

  // One worker per core the routing thread leaves, at least one and at most four.
  static int DefaultThreads();

private:
  struct TJob {
    std::function<void()> work;
    std::function<void()> done;
  };
  void run();

  const int m_limit;
  const int64_t m_longestWaitNs;
  int64_t m_jobNs = 0;  // a job's measured time, smoothed; 0 until one has run
  const std::function<void()> m_wake;
  mutable std::mutex m_lock;
  std::condition_variable m_ready;
  std::deque<TJob> m_queue;
  std::vector<std::function<void()>> m_finished;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace zav::server
