// The shared sender and its uses, the main window's side of it (the own relay endpoint, CmdFreeTransAddr at the
// last use), and the viewer's caption and still-picture names.
#include "uPackMedia.h"
#include "uPackSession.h"
#include "zavAVHost.h"
#include "zavAVRecv.h"
#include "zavTestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace {

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QCoreApplication>);

const TUserNo kOwn{10001};
const qint32 kLoopback = qint32(htonl(INADDR_LOOPBACK));
constexpr quint16 kNobody = 41999;  // no relay listens here: the sender only tries to log in

struct THostFixture {
  std::vector<qint32> sent;
  TzavAVHost host{{[this](const QByteArray& p) { sent.push_back(qFromLittleEndian<qint32>(p.constData() + 4)); },
                   [] {
                     THeadFields h;
                     h.UserID = kOwn;
                     h.NetKey = 5;
                     return h;
                   },
                   [] { return QStringLiteral("张三"); }, 1000, 0}};

  void Answer(TUserNo user, qint32 addr = kLoopback, quint16 port = kNobody)
  {
    host.DoAnsTransAddr(TAnsTransAddr{user, addr, port}.Write());
  }
};

TEST(AVHost, TheEndpointIsTakenOnlyWhenTheAnswerNamesTheOwnUser)
{
  THostFixture f;
  f.host.AskRelay();
  EXPECT_EQ(f.sent, (std::vector<qint32>{qint32(TCmdCode::CmdGetTransAddr)}));
  f.Answer(TUserNo(10002));
  EXPECT_FALSE(f.host.OwnRelay());
  EXPECT_FALSE(f.host.StartSend(true)) << "no endpoint: nothing to send to";
  EXPECT_EQ(f.host.Uses(), 0);
  f.Answer(kOwn);
  ASSERT_TRUE(f.host.OwnRelay());
  EXPECT_EQ(*f.host.OwnRelay(), (TRelayEndpoint{kLoopback, kNobody}));
}

// Two sessions share the sender: it starts once, the camera runs while a video use is held, and the endpoint is
// released only with the last use.
TEST(AVHost, UsesShareOneSenderAndTheLastReleasesTheEndpoint)
{
  THostFixture f;
  f.Answer(kOwn);
  TzavAVSend& send = f.host.Sender();

  ASSERT_TRUE(f.host.StartSend(false));  // an audio call
  EXPECT_TRUE(send.Active());
  EXPECT_TRUE(send.Audio().Started()) << "an audio call sends the microphone";
  EXPECT_FALSE(send.VideoRunning()) << "an audio call opens no camera";
  TSendClient* client = send.Sender().Client();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->State(), csLogging);

  ASSERT_TRUE(f.host.StartSend(true));  // a video call with another friend
  EXPECT_EQ(send.StartCount(), 2);
  EXPECT_TRUE(send.VideoRunning());
  EXPECT_EQ(send.Sender().Client(), client) << "the sender is not restarted";

  f.host.StopSend(true);  // the video call ends: the audio call goes on, without the camera
  EXPECT_EQ(send.StartCount(), 1);
  EXPECT_TRUE(send.Active());
  EXPECT_FALSE(send.VideoRunning());
  EXPECT_EQ(send.Sender().Client(), client);
  EXPECT_TRUE(f.host.OwnRelay());
  EXPECT_TRUE(f.sent.empty());

  f.host.StopSend(false);
  EXPECT_FALSE(send.Active());
  EXPECT_FALSE(send.Audio().Started());
  EXPECT_EQ(send.Sender().Client(), nullptr);
  EXPECT_EQ(f.sent, (std::vector<qint32>{qint32(TCmdCode::CmdFreeTransAddr)}));
  EXPECT_FALSE(f.host.OwnRelay()) << "the next session asks for a new endpoint";

  f.host.StopSend(true);  // nothing held: nothing happens
  EXPECT_EQ(send.StartCount(), 0);
  EXPECT_EQ(f.sent.size(), 1u);
}

TEST(AVSend, StopWithoutAUseDoesNothingAndTheCountStaysAtZero)
{
  TzavAVSend send;
  send.Stop();
  send.Stop(false);
  EXPECT_EQ(send.StartCount(), 0);
  EXPECT_EQ(send.VideoCount(), 0);
  send.Start(kOwn, QStringLiteral("张三"), 1000, QString(), 0, kNobody, kLoopback, true);
  EXPECT_EQ(send.StartCount(), 1);
  EXPECT_TRUE(send.VideoRunning());
  send.Stop(true);
  send.Stop(true);
  EXPECT_EQ(send.StartCount(), 0);
  EXPECT_FALSE(send.Active());
}

TEST(RelayEndpoint, APeersEndpointIsCheckedBeforeAnythingIsSentThere)
{
  const qint32 publicServer = qint32(htonl(0x0A000001));  // 10.0.0.1
  struct TRow {
    const char* addr;
    qint32 port;
    qint32 server;
    bool taken;
  } rows[] = {
      {"10.0.0.1", 7000, publicServer, true},   {"127.0.0.1", 7000, kLoopback, true},
      {"127.0.0.1", 7000, publicServer, false},  // the peer may not point this client at its own host
      {"0.0.0.0", 7000, publicServer, false},   {"255.255.255.255", 7000, publicServer, false},
      {"224.0.0.1", 7000, publicServer, false}, {"10.0.0.1", 0, publicServer, false},
      {"10.0.0.1", 70000, publicServer, false}, {"relay.example", 7000, publicServer, false},
      {"10.0.0.1 ", 7000, publicServer, false}, {"", 7000, publicServer, false},
  };
  for (const TRow& r : rows)
    EXPECT_EQ(CheckedRelay(QString::fromLatin1(r.addr), r.port, r.server).has_value(), r.taken) << r.addr;
  EXPECT_EQ(RelayAddrText(*RelayAddrOf(QStringLiteral("192.168.1.20"))), QStringLiteral("192.168.1.20"));
}

TEST(AVRecv, CaptionsKeepTwelveCellsAndNeverHalfACharacter)
{
  const struct {
    const char* nick;
    const char* caption;
  } rows[] = {
      {"zhang", "zhang"},
      {"abcdefghijklmnop", "abcdefghijkl"},
      {"张三李四王五赵六钱七", "张三李四王五"},
      {"a张三李四王五赵六", "a张三李四王"},  // the sixth double-width character would need cells 12 and 13
      {"", ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(CutCaption(QString::fromUtf8(r.nick)), QString::fromUtf8(r.caption)) << r.nick;
}

TEST(AVRecv, StillPicturesAreNumberedWithoutOverwriting)
{
  QTemporaryDir dir;
  const QString folder = dir.path() + QLatin1Char('/');
  int counter = 0;
  const QString first = NextPictureName(folder, QStringLiteral("李四"), counter);
  EXPECT_EQ(first, folder + QStringLiteral("李四001.bmp"));
  QFile(first).open(QIODevice::WriteOnly);
  QFile(folder + QStringLiteral("李四002.bmp")).open(QIODevice::WriteOnly);
  EXPECT_EQ(NextPictureName(folder, QStringLiteral("李四"), counter), folder + QStringLiteral("李四003.bmp"));
  int fresh = 0;  // a new session finds 001 and 002 taken
  EXPECT_EQ(NextPictureName(folder, QStringLiteral("李四"), fresh), folder + QStringLiteral("李四003.bmp"));
}

TEST(AVRecv, RoutesAudioOnlyWhileActiveAndVideoOnlyWhileShowing)
{
  quint32 now = 1000;
  TzavAVRecv recv;
  recv.Clock = [&now] { return now; };
  recv.Start(kOwn, QStringLiteral("张三"), 1000, kNobody, kLoopback, true);
  EXPECT_TRUE(recv.Active());
  QByteArray audio(TAudioPackHead::Size, '\0');
  TAudioPackHead{0, 900, 4}.Write(audio.data());
  audio += "opus";
  recv.Route(zavRelay::AudioChannel, audio.constData(), int(audio.size()));
  EXPECT_EQ(recv.zavAudioRecv().Cache()->Count(), 0) << "muted: dropped before the queue";
  recv.SetAudioActive(true);
  recv.Route(zavRelay::AudioChannel, audio.constData(), int(audio.size()));
  EXPECT_EQ(recv.zavAudioRecv().Cache()->Count(), 1);
  recv.Route(7, audio.constData(), int(audio.size()));  // another channel: dropped
  recv.Stop();
  EXPECT_FALSE(recv.Active());
  EXPECT_EQ(recv.VideoCache(), nullptr);
  EXPECT_TRUE(recv.Caption().isEmpty());
  recv.Route(zavRelay::VideoChannel, audio.constData(), int(audio.size()));  // after the end: nothing, no crash
}

}  // namespace
