/*
 * Runs one heartbeat round: it reports the connection lost when the last server answer is older
 * than the limit, then sends CmdShakeHand.
 */
#include "ShakeHandThread.h"

#include "zavThreads.h"
#include "zavWindowMessage.h"

THeartbeat::THeartbeat(TTickSource clock, const std::atomic<int64_t>& lastAnswerTick, std::function<void()> send,
                       QObject* target, int64_t silenceLimitMs)
    : clock_(clock ? std::move(clock) : TTickSource(SteadyTickMs)),
      lastAnswerTick_(lastAnswerTick),
      send_(std::move(send)),
      target_(target),
      silenceLimitMs_(silenceLimitMs)
{}

bool THeartbeat::Silent() const
{
  // Strictly greater: with the limit at 300000, a last answer at 100000 and a clock at 400000, the
  // gap is 300000 and is not silent yet.
  return clock_() - lastAnswerTick_.load() > silenceLimitMs_;
}

bool THeartbeat::Beat()
{
  const bool silent = Silent();
  if (silent)
    WmConnectionLost::Post(target_);
  // The shake-hand goes out even in a silent round.
  if (send_)
    send_();
  return silent;
}

void AttachHeartbeat(TShakeHandThread& thread, THeartbeat& beat, int periodMs)
{
  thread.Period = std::chrono::milliseconds(periodMs);
  thread.Beat = [&beat] { beat.Beat(); };
}
