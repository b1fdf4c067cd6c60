/*
 * Helpers the relay clients share: a login key derived from a setting, a datagram endpoint taken
 * from an optional factory or else a real socket, and running a function on the thread that owns a
 * given object.
 */
#include "zavRelayClient.h"

#include "uCrypt.h"
#include "zavHandOff.h"

#include <QThread>

#include <memory>

namespace zavRelayClient {

QByteArray LoginKey(int videoSingle)
{
  return Scramble(QByteArray::number(videoSingle)).left(20);
}

std::unique_ptr<TDatagramEndpoint> MakeEndpoint(const TEndpointFactory& factory)
{
  // A real socket is used both when no factory is set and when the factory returns null.
  if (factory) {
    if (auto e = factory())
      return e;
  }
  return std::make_unique<TUDP>();
}

void RunOn(QObject& context, std::function<void()> fn)
{
  if (QThread::currentThread() == context.thread())
    fn();
  else {
    // The function moves into a shared holder whose address pairs the release and acquire marks
    // across the two threads.
    auto handed = std::make_shared<std::function<void()>>(std::move(fn));
    HandOffRelease(handed.get());
    QMetaObject::invokeMethod(
        &context,
        [handed] {
          HandOffAcquire(handed.get());
          (*handed)();
        },
        Qt::QueuedConnection);
  }
}

}  // namespace zavRelayClient
