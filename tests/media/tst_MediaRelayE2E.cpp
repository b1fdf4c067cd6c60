// zavserver with its media relay as a separate process, and relay clients on real sockets: a signed-in user's
// sender is accepted and its media reaches a viewer; a user who is not signed in is refused.
#include "uPackMedia.h"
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
#include <cstdio>

#include <gtest/gtest.h>

namespace {

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QCoreApplication>);

using namespace zav::e2e;

const int32_t kLoopback = int32_t(htonl(INADDR_LOOPBACK));

template <class F>
bool WaitUntil(F done, int ms = kAnswerWaitMs)
{
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// zavserver with the demo accounts, its media relay on a free port.
struct TMediaServer {
  QTemporaryDir dir;
  TServerProcess server{dir.path()};
  const quint16 mediaPort = FreeUdpPort();

  bool up()
  {
    return server.tool({"seed-demo", "--iterations", "1000"}) == 0 &&
           server.start({"--media-port", QString::number(mediaPort)});
  }
};

TEST(MediaRelayE2E, SignedInSenderReachesAViewerAndOthersAreRefused)
{
  TMediaServer running;
  ASSERT_TRUE(running.up());
  TServerProcess& server = running.server;
  const quint16 mediaPort = running.mediaPort;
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

// A viewer invited through the IM server watches while a third party, signed in as itself, tries what it can:
// logging in as the sender, subscribing to the stream unasked (without a ticket, with its own, with a made-up
// cookie), and flooding subscriptions to made-up users.  It gets no media and never draws more bytes than it sends;
// the invited viewer's stream goes on.
TEST(MediaRelayE2E, AnInvitedViewerWatchesAndAThirdPartyGetsNothing)
{
  TMediaServer running;
  ASSERT_TRUE(running.up());
  TServerProcess& server = running.server;
  const quint16 mediaPort = running.mediaPort;
  TTestClient owner(server.tokenPort(), server.imPort()), guest(server.tokenPort(), server.imPort()),
      third(server.tokenPort(), server.imPort());
  ASSERT_TRUE(owner.signIn(TUserNo(10001)));
  ASSERT_TRUE(guest.signIn(TUserNo(10002)));
  ASSERT_TRUE(third.signIn(TUserNo(10003)));
  const auto ticketOf = [](TTestClient& c) { return RelayTicket(c.sessionId(), c.head().NetKey, c.user()); };

  TzavSendUDP sender;
  sender.Ticket = ticketOf(owner);
  sender.Start(TUserNo(10001), "张三", 1000, mediaPort, kLoopback);
  ASSERT_TRUE(WaitUntil([&] { return sender.Client()->State() == csConnected; }));

  // Before the invitation the guest is refused; the call request carried by the IM server lets it in.
  TzavRecvUDP early;
  early.Proof = {TUserNo(10002), ticketOf(guest)};
  early.Start(TUserNo(10001), "张三", 1000, false, true, mediaPort, kLoopback, false);
  EXPECT_TRUE(WaitUntil([&] { return early.Client()->State() == csRefused; }));
  early.Stop();
  TCmdVideoRequest call;
  call.Receiver = TUserNo(10002);
  call.Sender = TUserNo(10001);
  call.RelayAddr = QStringLiteral("127.0.0.1");
  call.RelayPort = mediaPort;
  owner.send(call.Write());
  ASSERT_TRUE(guest.waitFor(TCmdCode::CmdVideoRequest).has_value());

  TzavRecvUDP viewer;
  std::atomic<int> got{0};
  viewer.OnAVPack = [&](TzavRecvUDP*, quint8 channel, const char*, int size) {
    if (channel == zavRelay::AudioChannel && size == 300)
      ++got;
  };
  viewer.Proof = {TUserNo(10002), ticketOf(guest)};
  viewer.Start(TUserNo(10001), "张三", 1000, false, true, mediaPort, kLoopback, false);
  ASSERT_TRUE(WaitUntil([&] { return viewer.Client()->State() == csConnected; }));
  const QByteArray payload(300, 'a');
  ASSERT_TRUE(WaitUntil([&] {
    sender.SendMediaData(zavRelay::AudioChannel, payload.constData(), int(payload.size()));
    return got.load() >= 5;
  }));

  // The third party.
  QUdpSocket evil;
  evil.setProxy(QNetworkProxy::NoProxy);
  ASSERT_TRUE(evil.bind(QHostAddress::LocalHost, 0));
  qint64 bytesIn = 0, bytesOut = 0, media = 0;
  const auto sendEvil = [&](const QByteArray& d) {
    if (evil.writeDatagram(d, QHostAddress::LocalHost, mediaPort) > 0)
      bytesIn += d.size();
  };
  const QByteArray own = ticketOf(third);
  sendEvil(TCmdTransLogin{zavRelay::CmdTransSendLogin, "k", TUserNo(10001), TUserNo(10001), own}.Write());
  sendEvil(TCmdTransLogin{zavRelay::CmdTransRecvLogin, "k", TUserNo(10001), TUserNo(10003), own}.Write());
  for (int round = 0; round < 3; ++round) {
    sendEvil(TCmdTransSubscribe{TUserNo(10001), zavRelay::AllChannels, TUserNo(10002), {}, {}}.Write());
    sendEvil(TCmdTransSubscribe{TUserNo(10001), zavRelay::AllChannels, TUserNo(10003), own, {}}.Write());
    sendEvil(
        TCmdTransSubscribe{TUserNo(10001), zavRelay::AllChannels, TUserNo(10002), own, QByteArray(8, 'c')}.Write());
    for (int i = 0; i < 2000; ++i)
      sendEvil(TCmdTransSubscribe{TUserNo(50000 + i), zavRelay::AllChannels, TUserNo(10003), own, {}}.Write());
  }
  const int before = got.load();
  EXPECT_TRUE(WaitUntil([&] {
    sender.SendMediaData(zavRelay::AudioChannel, payload.constData(), int(payload.size()));
    while (evil.hasPendingDatagrams()) {
      QByteArray d(int(evil.pendingDatagramSize()), '\0');
      evil.readDatagram(d.data(), d.size());
      bytesOut += d.size();
      media += zavRelay::LeadingWord(d.constData(), int(d.size())) == zavRelay::MediaPackMark ? 1 : 0;
    }
    return got.load() >= before + 20;
  })) << "the invited viewer's stream stopped";
  EXPECT_EQ(media, 0);
  EXPECT_LE(bytesOut, bytesIn);
  EXPECT_EQ(sender.Client()->State(), csConnected);
  std::printf("third party at the media relay: %lld bytes sent, %lld bytes drawn, %lld media datagrams\n",
              static_cast<long long>(bytesIn), static_cast<long long>(bytesOut), static_cast<long long>(media));
  viewer.Stop();
  sender.Stop();
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
