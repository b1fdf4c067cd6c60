// Helpers of the window tests.
#pragma once

#include <QEventLoop>
#include <QTimer>

// Runs the event loop until the condition holds (a generous guard against a hang, not a timing check).
template <typename Condition>
bool SpinUntil(Condition condition)
{
  QEventLoop loop;
  QTimer poll;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (condition())
      loop.quit();
  });
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  poll.start(5);
  guard.start(60000);
  if (!condition())
    loop.exec();
  return condition();
}
