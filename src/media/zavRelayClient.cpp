#include "zavRelayClient.h"

#include "uCrypt.h"

#include <QThread>

namespace zavRelayClient {

QByteArray LoginKey(int videoSingle)
{
  return Scramble(QByteArray::number(videoSingle)).left(20);
}

std::unique_ptr<TDatagramEndpoint> MakeEndpoint(const TEndpointFactory& factory)
{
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
  else
    QMetaObject::invokeMethod(&context, std::move(fn), Qt::QueuedConnection);
}

}  // namespace zavRelayClient
