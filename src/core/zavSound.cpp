/*
 * Runs one worker thread that takes file names from a shared queue and hands each to the player,
 * then waits for the player's done callback before starting the next. Play and Terminate change
 * the queue and flags under the state's lock and wake the worker. The done callback holds only a
 * weak reference to the state and the generation it was started with, so a callback that comes
 * after this object is gone, or for an older file, changes nothing.
 */
#include "zavSound.h"

#include "zavDebug.h"

#include <QFileInfo>

TSoundThread::TSoundThread(TSoundPlayer& player)
    : player_(player), state_(std::make_shared<TState>()), thread_([this] { Execute(); })
{}

TSoundThread::~TSoundThread()
{
  Terminate();
  WaitFor();
}

bool TSoundThread::Play(const QString& fileName)
{
  if (fileName.isEmpty() || !QFileInfo(fileName).isFile())
    return false;
  {
    const std::lock_guard guard(state_->lock);
    if (state_->terminated)
      return false;
    state_->queue.push_back(fileName);
  }
  state_->wake.notify_all();
  return true;
}

void TSoundThread::Terminate()
{
  bool wasPlaying = false;
  {
    const std::lock_guard guard(state_->lock);
    if (state_->terminated)
      return;
    state_->terminated = true;
    state_->queue.clear();
    wasPlaying = state_->playing;
  }
  state_->wake.notify_all();
  if (wasPlaying)
    player_.Stop();
}

void TSoundThread::WaitFor()
{
  // Joining from inside the worker itself would deadlock, so a call made on that thread returns at
  // once.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

QStringList TSoundThread::Queued() const
{
  const std::lock_guard guard(state_->lock);
  return QStringList(state_->queue.begin(), state_->queue.end());
}

bool TSoundThread::Playing() const
{
  const std::lock_guard guard(state_->lock);
  return state_->playing;
}

void TSoundThread::Execute()
{
  TState& s = *state_;
  std::unique_lock guard(s.lock);
  while (!s.terminated) {
    s.wake.wait(guard, [&s] { return s.terminated || !s.queue.empty(); });
    if (s.terminated)
      break;
    const QString file = s.queue.front();
    s.queue.pop_front();
    s.playing = true;
    // Each start takes a new generation: if file A (generation 1) reports done late while B
    // (generation 2) plays, the check fails and B keeps playing.
    const unsigned long long mine = ++s.generation;
    guard.unlock();
    try {
      player_.Start(file, [weak = std::weak_ptr<TState>(state_), mine] {
        const std::shared_ptr<TState> state = weak.lock();
        if (!state)
          return;
        {
          const std::lock_guard doneGuard(state->lock);
          if (state->generation != mine || !state->playing)
            return;
          state->playing = false;
        }
        state->wake.notify_all();
      });
    } catch (...) {
      // A player that throws never calls done, so playing is cleared here; otherwise the wait
      // below would block until Terminate.
      DebugError(QStringLiteral("TSoundThread: cannot play ") + file);
      const std::lock_guard doneGuard(s.lock);
      s.playing = false;
    }
    guard.lock();
    // One file at a time: the next one starts only when this one is done.
    s.wake.wait(guard, [&s] { return s.terminated || !s.playing; });
    s.playing = false;
  }
}
