/*
 * Drives TSoundThread against FakePlayer, a player that records each file it is asked to start and
 * keeps that file's completion callback until the test calls FinishCurrent. The tests expect Play
 * to refuse empty paths, missing paths and folders. They expect it to queue real files. The player
 * gets one file at a time, and the next file starts only after the stored callback runs. Terminate
 * followed by WaitFor drops the queue and calls the player's Stop once. After that, Play refuses
 * new files.
 */
#include "zavSound.h"

#include "zavTestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace {

// A player whose files finish only when the test says so.
class FakePlayer : public TSoundPlayer {
public:
  void Start(const QString& fileName, std::function<void()> done) override
  {
    // Start runs on the sound thread while the test reads started and pending from its own thread,
    // so every access goes through this one mutex.
    const std::lock_guard guard(lock);
    started << fileName;
    // Only the latest callback is kept, so FinishCurrent can end only the file that started last.
    pending = std::move(done);
    // Wakes a WaitStarted blocked on the condition variable so it can re-check the count.
    changed.notify_all();
  }
  void Stop() override
  {
    const std::lock_guard guard(lock);
    ++stops;
  }
  // Waits until count files have started (a generous guard against a hang, not a timing check).
  bool WaitStarted(qsizetype count)
  {
    std::unique_lock guard(lock);
    // The predicate form also returns at once when the files had already started before the call.
    // It survives spurious wakeups. It gives false only after twenty seconds without enough
    // starts.
    return changed.wait_for(guard, std::chrono::seconds(20), [&] { return started.size() >= count; });
  }
  void FinishCurrent()
  {
    // The callback is taken out under the lock but called after it is released. Whatever the
    // callback leads to, such as the next Start, can then take the lock again.
    std::function<void()> done;
    {
      const std::lock_guard guard(lock);
      done = std::move(pending);
      // A moved-from std::function is left in an unspecified state. Clearing it makes a second
      // FinishCurrent with no new Start do nothing.
      pending = nullptr;
    }
    if (done)
      done();
  }
  QStringList Started()
  {
    const std::lock_guard guard(lock);
    return started;
  }

  std::mutex lock;
  std::condition_variable changed;
  QStringList started;
  std::function<void()> pending;
  // Counts Stop calls. The test reads it only after WaitFor has returned.
  int stops = 0;
};

class SoundThreadTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The non-ASCII names check that the path travels intact through Play and into the player.
    first = dir.filePath("消息.wav");
    second = dir.filePath("按键.wav");
    // Play checks only that a file exists, so four bytes are enough. The fake player never reads
    // them.
    WriteFileBytes(first, "RIFF");
    WriteFileBytes(second, "RIFF");
  }
  QTemporaryDir dir;
  QString first, second;
  FakePlayer player;
};

TEST_F(SoundThreadTest, TwoSoundsPlayOneAfterTheOther)
{
  TSoundThread sound(player);
  ASSERT_TRUE(sound.Play(first));
  ASSERT_TRUE(sound.Play(second));
  ASSERT_TRUE(player.WaitStarted(1));
  EXPECT_EQ(player.Started(), QStringList({first}));  // the second waits for the first
  EXPECT_EQ(sound.Queued(), QStringList({second}));
  player.FinishCurrent();
  ASSERT_TRUE(player.WaitStarted(2));
  EXPECT_EQ(player.Started(), QStringList({first, second}));
}

TEST_F(SoundThreadTest, MissingFileIsNotQueued)
{
  TSoundThread sound(player);
  EXPECT_FALSE(sound.Play(dir.filePath("none.wav")));
  EXPECT_FALSE(sound.Play(QString()));
  EXPECT_FALSE(sound.Play(dir.path()));  // a folder is not a sound
  ASSERT_TRUE(sound.Play(first));
  ASSERT_TRUE(player.WaitStarted(1));
  EXPECT_EQ(player.Started(), QStringList({first}));
}

TEST_F(SoundThreadTest, PlayAfterTheQueueRanDryIsNotLost)
{
  TSoundThread sound(player);
  // Each round waits for the running total of starts: round 3 needs three entries in started. A
  // Play that arrives just after the queue emptied must still start within the guard time.
  for (int round = 1; round <= 50; ++round) {
    ASSERT_TRUE(sound.Play(round % 2 ? first : second));
    ASSERT_TRUE(player.WaitStarted(round)) << round;
    player.FinishCurrent();
  }
}

TEST_F(SoundThreadTest, TerminateDropsTheQueueAndStopsTheCurrentFile)
{
  std::function<void()> late;
  {
    TSoundThread sound(player);
    ASSERT_TRUE(sound.Play(first));
    ASSERT_TRUE(sound.Play(second));
    ASSERT_TRUE(player.WaitStarted(1));
    sound.Terminate();
    sound.WaitFor();
    EXPECT_FALSE(sound.Play(first));
    EXPECT_EQ(player.stops, 1);
    // Keeps the callback the player never ran, so it can be called after TSoundThread is
    // destroyed.
    late = player.pending;
  }
  if (late)
    late();  // a player that reports the end after the thread is gone does no harm
  // The second file was dropped by Terminate, so only the first ever reached the player.
  EXPECT_EQ(player.Started(), QStringList({first}));
}

}  // namespace
