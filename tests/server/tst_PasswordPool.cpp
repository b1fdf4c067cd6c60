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
