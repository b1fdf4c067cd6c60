// Posted window messages: a message number with its two arguments, carried between threads and windows as a
// QEvent of our own type.  PostWindowMessage may be called from any thread; the event is delivered on the thread
// of the target object.  A target that is already gone (a null QPointer) is skipped.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>

#include <vector>

class TWindowMessageEvent : public QEvent {
public:
  TWindowMessageEvent(int msg, qintptr wParam, qintptr lParam);

  // The event type of every window message (registered once per process).
  static QEvent::Type Type();

  int Msg() const { return msg_; }
  qintptr WParam() const { return wParam_; }
  qintptr LParam() const { return lParam_; }

private:
  int msg_;
  qintptr wParam_;
  qintptr lParam_;
};

// Posts the message to the target; false when the target is null.
bool PostWindowMessage(QObject* target, int msg, qintptr wParam = 0, qintptr lParam = 0);
inline bool PostWindowMessage(const QPointer<QObject>& target, int msg, qintptr wParam = 0, qintptr lParam = 0)
{
  return PostWindowMessage(target.data(), msg, wParam, lParam);
}

// The message of an event, or nullptr when the event is not a window message.
inline const TWindowMessageEvent* AsWindowMessage(const QEvent* e)
{
  return e && e->type() == TWindowMessageEvent::Type() ? static_cast<const TWindowMessageEvent*>(e) : nullptr;
}

// Handles of windows that travel in requests and come back in the answers: a window takes a handle when it makes
// its first request and keeps it for life.  Handles are never reused, so a late answer for a closed window finds
// nothing rather than a newer window.  Main thread only.
class TWindowHandles {
public:
  // The window's handle, made on first use (positive).
  qint32 HandleOf(QObject* window);
  // The live window of a handle, or nullptr.
  QObject* Find(qint32 handle) const;

private:
  struct TEntry {
    qint32 handle;
    QPointer<QObject> window;
  };
  std::vector<TEntry> entries_;
  qint32 next_ = 1;
};
