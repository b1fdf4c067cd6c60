// zavserver with its media relay as a separate process, and relay clients on real sockets: a signed-in user's
// sender is accepted and its media reaches a viewer; a user who is not signed in is refused.
#include "uPackSession.h"
#include "zavRecvUDP.h"
#include "zavSendUDP.h"
#include "zavTestClient.h"
#include "zavTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <arpa/inet.h>

#include <atomic>

#include <gtest/gtest.h>

namespace {

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QCoreApplication>);

using namespace zav::e2e;

const int32_t kLoopback = int32_t(htonl(INADDR_LOOPBACK));

quint16 FreeUdpPort()
{
  QUdpSocket s;
  s.setProxy(QNetworkProxy::NoProxy);
  s.bind(QHostAddress::LocalHost, 0);
  return s.localPort();
}

template <class F>
bool WaitUntil(F done, int ms = kAnswerWaitMs)
{
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

TEST(MediaRelayE2E, SignedInSenderReachesAViewerAndOthersAreRefused)
{
  QTemporaryDir dir;
  TServerProcess server(dir.path());
  ASSERT_EQ(server.tool({"seed-demo", "--iterations", "1000"}), 0);
  const quint16 mediaPort = FreeUdpPort();
  ASSERT_TRUE(server.start({"--media-port", QString::number(mediaPort)}));
  TTestClient im(server.tokenPort(), server.imPort());
  ASSERT_TRUE(im.signIn(TUserNo(10001)));

  const QByteArray ticket = RelayTicket(im.sessionId(), im.head().NetKey, TUserNo(10001));
  TzavSendUDP stranger;
  stranger.Ticket = RelayTicket(im.sessionId(), im.head().NetKey, TUserNo(10002));  // 10002 is not signed in
  stranger.Start(TUserNo(10002), "李四", 1000, mediaPort, kLoopback);
  TzavSendUDP sender;
  sender.Ticket = ticket;
  sender.Start(TUserNo(10001), "张三", 1000, mediaPort, kLoopback);
  ASSERT_TRUE(WaitUntil([&] { return sender.Client()->State() == csConnected; }));
  EXPECT_TRUE(WaitUntil([&] { return stranger.Client()->State() == csRefused; }));

  TzavRecvUDP viewer;
  std::atomic<int> got{0};
  viewer.OnAVPack = [&](TzavRecvUDP*, quint8 channel, const char*, int size) {
    if (channel == zavRelay::AudioChannel && size == 300)
      ++got;
  };
  viewer.Proof = {TUserNo(10001), ticket};  // the user's own stream
  viewer.Start(TUserNo(10001), "张三", 1000, false, true, mediaPort, kLoopback, false);
  ASSERT_TRUE(WaitUntil([&] { return viewer.Client()->State() == csConnected; }));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 100);  // the subscription on its way
  const QByteArray payload(300, 'a');
  EXPECT_TRUE(WaitUntil([&] {
    sender.SendMediaData(zavRelay::AudioChannel, payload.constData(), int(payload.size()));
    return got.load() >= 5;
  }));
  viewer.Stop();
  sender.Stop();
  stranger.Stop();
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
