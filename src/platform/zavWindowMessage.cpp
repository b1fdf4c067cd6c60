/*
 * Builds and posts window-message events and keeps the window-to-handle table. Post wraps the
 * encoded arguments in a heap event, passes it through HandOffRelease and gives it to Qt's queue,
 * which then owns it. TWindowHandles hands out handles from a counter and looks them up by linear
 * scan.
 */
#include "zavWindowMessage.h"

#include <QCoreApplication>

#include <limits>

QEvent::Type TWindowMessageEvent::Type()
{
  // A function-local static registers the type on the first call only, so every message shares one
  // event type.
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

TWindowMessageEvent::TWindowMessageEvent(int msg, qint64 wParam, qint64 lParam)
    : QEvent(Type()), msg_(msg), wParam_(wParam), lParam_(lParam)
{}

bool TWindowMessageEvent::Post(QObject* target, int msg, qint64 wParam, qint64 lParam)
{
  if (!target)
    return false;
  auto* event = new TWindowMessageEvent(msg, wParam, lParam);
  // Paired with the HandOffAcquire in the destructor and in AsWindowMessage.
  HandOffRelease(event);
  QCoreApplication::postEvent(target, event);
  return true;
}

qint32 TWindowHandles::HandleOf(QObject* window)
{
  // Entries of closed windows are dropped as new ones come, so the table stays as small as the open windows.
  std::erase_if(entries_, [](const TEntry& e) { return e.window.isNull(); });
  for (const TEntry& e : entries_)
    if (e.window == window)
      return e.handle;
  const qint32 handle = next_;
  // Past the qint32 maximum the counter goes back to 1, so a handle is always positive.
  next_ = next_ == std::numeric_limits<qint32>::max() ? 1 : next_ + 1;
  entries_.push_back({handle, window});
  return handle;
}

QObject* TWindowHandles::Find(qint32 handle) const
{
  for (const TEntry& e : entries_)
    if (e.handle == handle)
      return e.window.data();
  return nullptr;
}
