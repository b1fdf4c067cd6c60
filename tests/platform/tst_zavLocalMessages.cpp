// Frames of the local message socket: whole, cut and oversized frames, and a round trip through the server.
#include "zavLocalMessages.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

QCoreApplication* App()
{
  static int argc = 1;
  static char name[] = "tst_local_messages";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

TEST(LocalMessagesTest, FramesAreTakenWholeOneAtATime)
{
  const TLocalMessage first{74, 10002, 0, QByteArray("李四\0", 7)};
  const TLocalMessage second{1512, 7, -1, {}};
  QByteArray stream = EncodeLocalMessage(first) + EncodeLocalMessage(second);

  QByteArray cut = stream.left(kLocalMessageHeadSize + 3);
  TLocalMessage out;
  EXPECT_EQ(DecodeLocalMessage(cut, out), 0);  // more bytes needed, nothing taken
  EXPECT_EQ(cut.size(), kLocalMessageHeadSize + 3);

  ASSERT_EQ(DecodeLocalMessage(stream, out), 1);
  EXPECT_EQ(out.Msg, 74);
  EXPECT_EQ(out.WParam, 10002);
  EXPECT_EQ(out.Data, first.Data);
  ASSERT_EQ(DecodeLocalMessage(stream, out), 1);
  EXPECT_EQ(out.Msg, 1512);
  EXPECT_EQ(out.LParam, -1);
  EXPECT_TRUE(out.Data.isEmpty());
  EXPECT_TRUE(stream.isEmpty());
}

TEST(LocalMessagesTest, OversizedDataIsRefusedOnBothSides)
{
  EXPECT_TRUE(EncodeLocalMessage({74, 1, 0, QByteArray(kLocalMessageDataLimit + 1, 'x')}).isEmpty());
  QByteArray frame = EncodeLocalMessage({74, 1, 0, QByteArray(10, 'x')});
  frame[20] = char(0xff);  // a length of 65535 in the head
  frame[21] = char(0xff);
  TLocalMessage out;
  EXPECT_EQ(DecodeLocalMessage(frame, out), -1);
}

TEST(LocalMessagesTest, ServerDeliversEveryMessageOfAConnection)
{
  App();
  QTemporaryDir runtime;
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  TLocalMessageServer server;
  ASSERT_TRUE(server.Listen(QStringLiteral("TfrmTest")));
  TLocalMessageServer second;
  EXPECT_FALSE(second.Listen(QStringLiteral("TfrmTest")));  // a live instance keeps its name

  std::vector<int> got;
  QObject::connect(&server, &TLocalMessageServer::messageArrived,
                   [&](int msg, qint64, qint64, const QByteArray&) { got.push_back(msg); });
  QLocalSocket client;
  client.connectToServer(LocalMessageSocketName(QStringLiteral("TfrmTest")));
  ASSERT_TRUE(client.waitForConnected(2000));
  client.write(EncodeLocalMessage({1490, 0, 0, {}}) + EncodeLocalMessage({1135, 5, 1, {}}));
  client.flush();
  QEventLoop loop;
  QTimer guard;
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  QObject::connect(&server, &TLocalMessageServer::messageArrived, &loop, [&] {
    if (got.size() == 2)
      loop.quit();
  });
  guard.start(5000);
  if (got.size() < 2)
    loop.exec();
  EXPECT_EQ(got, (std::vector<int>{1490, 1135}));
}

}  // namespace
