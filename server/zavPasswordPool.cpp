/*
 * Runs password jobs on a fixed set of worker threads. submit() queues a job under the one mutex
 * and wakes a worker. The worker runs the work outside the lock, folds its duration into the
 * smoothed job time, and moves the completion to m_finished. It then calls wake, so the owning
 * thread calls deliver(), which runs the completions without holding the lock. The smoothed time
 * feeds back into submit()'s admission test.
 */
#include "zavPasswordPool.h"

#include <algorithm>

namespace zav::server {

TPasswordPool::TPasswordPool(int threads, int queueLimit, std::function<void()> wake,
                             std::chrono::milliseconds longestWait)
    : m_limit(std::max(1, queueLimit)),
      m_longestWaitNs(std::chrono::duration_cast<std::chrono::nanoseconds>(longestWait).count()),
      m_wake(std::move(wake))
{
  // A thread count below 1 still gets one worker, so the division by the worker count in submit()
  // never divides by zero.
  const int count = std::max(1, threads);
  m_threads.reserve(size_t(count));
  for (int i = 0; i < count; ++i)
    m_threads.emplace_back([this] { run(); });
}

TPasswordPool::~TPasswordPool()
{
  {
    const std::lock_guard guard(m_lock);
    m_stopping = true;
  }
  m_ready.notify_all();
  for (std::thread& t : m_threads)
    t.join();
}

int TPasswordPool::DefaultThreads()
{
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores - 1, 1, 4);
}

bool TPasswordPool::submit(std::function<void()> work, std::function<void()> done)
{
  {
    const std::lock_guard guard(m_lock);
    if (m_stopping || int(m_queue.size()) >= m_limit)
      return false;
    // The expected wait is the jobs ahead plus this one, times the smoothed job time, spread over
    // the workers: 7 queued, 20 ms jobs and 2 workers give 8 * 20 / 2 = 80 ms. Until a job has
    // run, m_jobNs is 0, so only the count limit applies.
    const int64_t expectedNs = int64_t(m_queue.size() + 1) * m_jobNs / int64_t(m_threads.size());
    if (expectedNs > m_longestWaitNs)
      return false;
    m_queue.push_back({std::move(work), std::move(done)});
  }
  m_ready.notify_one();
  return true;
}

void TPasswordPool::run()
{
  for (;;) {
    TJob job;
    {
      std::unique_lock guard(m_lock);
      m_ready.wait(guard, [this] { return m_stopping || !m_queue.empty(); });
      // Stopping wins over queued jobs, so the destructor's joins wait only for work already
      // running.
      if (m_stopping)
        return;
      job = std::move(m_queue.front());
      m_queue.pop_front();
    }
    const auto started = std::chrono::steady_clock::now();
    if (job.work)
      job.work();
    const int64_t tookNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    {
      const std::lock_guard guard(m_lock);
      if (m_stopping)
        return;
      // The new time gets weight one eighth: a smoothed 80 ms and a 160 ms job give (560 + 160) /
      // 8 = 90 ms.
      m_jobNs = m_jobNs == 0 ? tookNs : (m_jobNs * 7 + tookNs) / 8;
      m_finished.push_back(std::move(job.done));
    }
    if (m_wake)
      m_wake();
  }
}

void TPasswordPool::deliver()
{
  std::vector<std::function<void()>> ready;
  {
    const std::lock_guard guard(m_lock);
    // Taking the list under the lock and running it outside lets a completion call submit()
    // without deadlocking.
    ready.swap(m_finished);
  }
  for (auto& done : ready)
    if (done)
      done();
}

int TPasswordPool::waiting() const
{
  const std::lock_guard guard(m_lock);
  return static_cast<int>(m_queue.size());
}

int TPasswordPool::finished() const
{
  const std::lock_guard guard(m_lock);
  return static_cast<int>(m_finished.size());
}

}  // namespace zav::server
