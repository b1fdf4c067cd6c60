// The heartbeat of a signed-in session, run by the heartbeat thread (TShakeHandThread of the shell, with Beat and
// Period plugged here).  Each round: when more than the silence limit has passed since the last answer of the
// server (AnsLogin or AnsShakeHand), the connection is reported lost (window message 1927 to the session); then
// CmdShakeHand goes out.  Rounds are about 20 seconds apart.  The thread is paused between rounds, never inside a
// send, so a paused thread holds no lock of the sending path.
#pragma once

#include "uPackUdp.h"
#include "zavWindowMessageDefs.h"

#include <QPointer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

class QObject;
class TShakeHandThread;

// Every period of the session in one place, so tests can run the timers fast.
struct TSessionPeriods {
  int TokenIntervalMs = 3000;       // TokenTime: CmdToken rounds at 0, 3 and 6 s
  int TokenRounds = 3;              // after three rounds without an answer: time-out (9 s)
  int LoginIntervalMs = 5000;       // LoginTimer: CmdLogin every 5 s
  int LoginRequests = 5;            // after five requests without an answer: time-out (25 s)
  int HeartbeatIntervalMs = 20010;  // 2001 pauses of 10 ms
  int64_t SilenceLimitMs = 300000;  // more than this without an answer ends the session
};

class THeartbeat {
public:
  // clock: steady milliseconds; lastAnswerTick: written by the main thread on every answer; send: sends one
  // CmdShakeHand (thread-safe); target: where message 1927 goes.
  THeartbeat(TTickSource clock, const std::atomic<int64_t>& lastAnswerTick, std::function<void()> send, QObject* target,
             int64_t silenceLimitMs);

  // One round; true when the silence was reported.
  bool Beat();
  // Whether the silence since the last answer exceeds the limit now.
  bool Silent() const;

private:
  TTickSource clock_;
  const std::atomic<int64_t>& lastAnswerTick_;
  std::function<void()> send_;
  QPointer<QObject> target_;
  int64_t silenceLimitMs_;
};

// Plugs the heartbeat into the heartbeat thread.  Call it before the thread is resumed.
void AttachHeartbeat(TShakeHandThread& thread, THeartbeat& beat, int periodMs);
