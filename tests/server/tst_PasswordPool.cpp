// The password pool: work on its workers, completions only on the thread that delivers them, a queue that takes
// no more than its limit, and nothing run after it stops.
#include "zavPasswordPool.h"
#include "zavPoolGate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace zav::server;

using TGate = zav::server::test::TPoolGate;

TEST(PasswordPool, CompletionsRunOnlyWhenDeliveredOnTheDeliveringThread)
{
  TGate gate;
  gate.set(true);
  TPasswordPool pool(2, 16, [&gate] { gate.notify(); });
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> workers(6), completions(6);
  for (size_t i = 0; i < 6; ++i)
    ASSERT_TRUE(pool.submit([&, i] { workers[i] = std::this_thread::get_id(); },
                            [&, i] { completions[i] = std::this_thread::get_id(); }));
  ASSERT_TRUE(gate.waitFinished(pool, 6));
  for (const auto& id : completions)
    EXPECT_EQ(id, std::thread::id()) << "nothing completes before deliver()";
  pool.deliver();
  EXPECT_EQ(pool.finished(), 0);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_NE(workers[i], caller) << i;
    EXPECT_EQ(completions[i], caller) << i;
  }
}

TEST(PasswordPool, FullQueueTakesNothingMoreUntilAWorkerIsFree)
{
  TGate gate;
  TPasswordPool pool(1, 3, [&gate] { gate.notify(); });
  int done = 0;
  const auto job = [&] { return pool.submit([&gate] { gate.pass(); }, [&done] { ++done; }); };
  ASSERT_TRUE(job());
  ASSERT_TRUE(gate.waitStarted(1));  // the one worker holds the first; three may wait
  EXPECT_TRUE(job());
  EXPECT_TRUE(job());
  EXPECT_TRUE(job());
  EXPECT_FALSE(job()) << "a fourth waiting job is refused";
  EXPECT_EQ(pool.waiting(), 3);
  gate.set(true);
  ASSERT_TRUE(gate.waitFinished(pool, 4));
  pool.deliver();
  EXPECT_EQ(done, 4) << "the refused one was never run";
  EXPECT_TRUE(job());
}

// The queue also ends where the jobs waiting would keep a new one too long, judged by how long a job took: a burst
// of cheap checks is taken whole, slow ones only as far as they can be done in time.
TEST(PasswordPool, QueueEndsWhereTheWaitWouldGrowTooLong)
{
  using namespace std::chrono_literals;
  TGate gate;
  TPasswordPool pool(
      1, 1000, [&gate] { gate.notify(); }, 1000ms);
  const auto submit = [&](auto work) { return pool.submit(work, [] {}); };

  int cheap = 0;
  while (cheap < 1000 && submit([] {}))
    ++cheap;
  EXPECT_EQ(cheap, 1000) << "cheap checks are limited by the count alone";
  ASSERT_TRUE(gate.waitFinished(pool, 1000));
  pool.deliver();

  // A pool whose first check took at least 100 ms: with its worker held, only a few may wait.
  TPasswordPool slowPool(
      1, 1000, [&gate] { gate.notify(); }, 1000ms);
  ASSERT_TRUE(slowPool.submit([] { std::this_thread::sleep_for(100ms); }, [] {}));
  ASSERT_TRUE(gate.waitFinished(slowPool, 1));
  slowPool.deliver();
  gate.set(false);
  ASSERT_TRUE(slowPool.submit([&gate] { gate.pass(); }, [] {}));
  ASSERT_TRUE(gate.waitStarted(1));
  int slow = 0;
  while (slow < 1000 && slowPool.submit([] {}, [] {}))
    ++slow;
  EXPECT_LE(slow, 10) << "ten slow checks already fill a second";
  gate.set(true);
  ASSERT_TRUE(gate.waitFinished(slowPool, 1));
}

TEST(PasswordPool, StoppingDropsQueuedJobsAndUndeliveredCompletions)
{
  TGate gate;
  int worked = 0;
  int completed = 0;
  {
    TPasswordPool pool(1, 8, [&gate] { gate.notify(); });
    ASSERT_TRUE(pool.submit([&] { ++worked; }, [&] { ++completed; }));
    ASSERT_TRUE(gate.waitFinished(pool, 1));
    ASSERT_TRUE(pool.submit([&gate] { gate.pass(); }, [&] { ++completed; }));
    ASSERT_TRUE(gate.waitStarted(1));
    ASSERT_TRUE(pool.submit([&] { ++worked; }, [&] { ++completed; }));
    gate.set(true);  // the running one finishes; the pool stops before the queued one
  }
  EXPECT_LE(worked, 2);
  EXPECT_EQ(completed, 0) << "no completion runs once the pool is gone";
}
