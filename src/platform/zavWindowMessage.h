// Posted window messages: a message number with its two arguments, carried between threads and windows as a
// QEvent of our own type.  PostWindowMessage may be called from any thread; the event is delivered on the thread
// of the target object.  A target that is already gone (a null QPointer) is skipped.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>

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
