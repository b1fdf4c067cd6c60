#include "zavWindowMessage.h"

#include <QCoreApplication>

QEvent::Type TWindowMessageEvent::Type()
{
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

TWindowMessageEvent::TWindowMessageEvent(int msg, qintptr wParam, qintptr lParam)
    : QEvent(Type()), msg_(msg), wParam_(wParam), lParam_(lParam)
{}

bool PostWindowMessage(QObject* target, int msg, qintptr wParam, qintptr lParam)
{
  if (!target)
    return false;
  QCoreApplication::postEvent(target, new TWindowMessageEvent(msg, wParam, lParam));
  return true;
}
