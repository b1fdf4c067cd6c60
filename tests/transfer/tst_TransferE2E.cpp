// File transfer between two signed-in clients through zavserver (IM server and peer-link relay, a separate process
// on 127.0.0.1): relayed and direct paths, resume after an interruption, a partial file that was altered, refusal,
// hostile offers, and the headless sendfile / receive jobs.  Demo accounts 10001..10004 are friends of each other.
#include "MySocket.h"
#include "TransmitFileUnit.h"
#include "uCrypt.h"
#include "uPackSession.h"
#include "zavBlockDigest.h"
#include "zavFileJobs.h"
#include "zavTestClient.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

using namespace zav::e2e;

namespace {

const TUserNo kA{10001}, kB{10002}, kC{10003};
constexpr int kTransferWaitMs = 60'000;

QCoreApplication* App()
{
  static int argc = 1;
  static char name[] = "zav_transfer_e2e_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

// The length the record of a partial download vouches for (0 without a record).
qint64 VouchedBytes(const QString& partial)
{
  QFile f(partial + ".meta");
  if (!f.open(QIODevice::ReadOnly))
    return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("safe="))
      return line.mid(5).toLongLong();
  return 0;
}

bool WriteRandom(const QString& path, qint64 size)
{
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly))
    return false;
  QByteArray chunk(1 << 16, Qt::Uninitialized);
  for (qint64 left = size; left > 0;) {
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
    const qint64 n = std::min<qint64>(left, chunk.size());
    if (f.write(chunk.constData(), n) != n)
      return false;
    left -= n;
  }
  return true;
}

// One signed-in client with its dispatcher and its transfer list.
struct TClient {
  TClient(TServerProcess& server, quint16 relayPort, TUserNo user, const QString& home, bool punch = true,
          int stallLimitMs = 20'000, int inFlight = 1)
      : im(server.tokenPort(), server.imPort()), incoming(home + QStringLiteral("/Incoming"))
  {
    signedIn = im.signIn(user);
    TTransferEnv env;
    env.send = [this](const QByteArray& p) { im.send(p); };
    env.head = [this] { return im.head(); };
    env.relayAddr = [] { return HostToIP(QStringLiteral("127.0.0.1")); };
    env.relayPort = relayPort;
    env.incomingDir = incoming;
    env.isFriend = [this](TUserNo u) { return friends.contains(u.value); };
    env.socketPeriods.punch = punch;
    env.offerGapMs = 0;
    env.progressGapMs = 20;  // reports soon enough to stop a transfer early and to see where a resumed one began
    env.stallLimitMs = stallLimitMs;
    env.blocksInFlight = inFlight;
    files = std::make_unique<TTransmitFileManage>(env);
    files->RegisterHandlers(manage);
    QObject::connect(files.get(), &TTransmitFileManage::ended,
                     [this](const QString& k, TFileOutcome o, const QString& d) {
                       keys.push_back(k);
                       outcomes.push_back(o);
                       details.push_back(d);
                     });
  }

  void Pump()
  {
    for (const TCmdCode code : {TCmdCode::CmdFileRequest, TCmdCode::CmdFileAnswer, TCmdCode::CmdFileCancel,
                                TCmdCode::CmdFileStop, TCmdCode::CmdFileReady})
      while (auto p = im.waitFor(code, 0))
        manage.Dispatch(*p);
  }

  TTestClient im;
  QString incoming;
  QSet<qint32> friends = {kA.value, kB.value, kC.value};
  TPackManage manage;
  std::unique_ptr<TTransmitFileManage> files;
  std::vector<QString> keys;
  std::vector<TFileOutcome> outcomes;
  std::vector<QString> details;
  bool signedIn = false;
};

class TransferE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() { App(); }

  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    server = std::make_unique<TServerProcess>(dir.filePath("data"));
    QString out;
    ASSERT_EQ(server->tool({"seed-demo", "--iterations", "1000"}, &out), 0) << out.toStdString();
    relayPort = FreeUdpPort();
    ASSERT_TRUE(server->start({"--trans-port", QString::number(relayPort)}));
    QDir().mkpath(dir.filePath("out"));
  }

  std::unique_ptr<TClient> Client(TUserNo user, bool punch = true, int stallLimitMs = 20'000, int inFlight = 1)
  {
    auto c =
        std::make_unique<TClient>(*server, relayPort, user, dir.filePath(user.Key()), punch, stallLimitMs, inFlight);
    EXPECT_TRUE(c->signedIn);
    clients.push_back(c.get());
    return c;
  }

  bool Pump(const std::function<bool()>& pred, int limitMs = kTransferWaitMs)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      for (TClient* c : clients)
        c->Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Offers the file from a to b, b accepting into out/ (resume as given); the receiver's key.
  QString OfferAndAccept(TClient& a, TClient& b, const QString& path, bool resume = true)
  {
    QString offered;
    const auto conn = QObject::connect(b.files.get(), &TTransmitFileManage::offerArrived,
                                       [&](const TFileOffer& o) { offered = o.key; });
    QString error;
    const QString key = a.files->Offer(b.im.user(), path, false, &error);
    EXPECT_FALSE(key.isEmpty()) << error.toStdString();
    EXPECT_TRUE(Pump([&] { return !offered.isEmpty(); }, kAnswerWaitMs));
    QObject::disconnect(conn);
    EXPECT_EQ(offered, key);
    if (offered.isEmpty())
      return {};
    EXPECT_TRUE(b.files->Accept(offered, dir.filePath("out/" + QFileInfo(path).fileName()), resume, &error))
        << error.toStdString();
    return offered;
  }

  QTemporaryDir dir;
  std::unique_ptr<TServerProcess> server;
  quint16 relayPort = 0;
  std::vector<TClient*> clients;
};

TEST_F(TransferE2E, RelayedTransferArrivesIdentical)
{
  auto a = Client(kA, false), b = Client(kB, false);
  const QString src = dir.filePath("relayed.bin");
  ASSERT_TRUE(WriteRandom(src, 3 * 1024 * 1024 + 77));
  const QString key = OfferAndAccept(*a, *b, src);
  ASSERT_FALSE(key.isEmpty());
  ASSERT_TRUE(Pump([&] { return !a->outcomes.empty() && !b->outcomes.empty(); }));
  EXPECT_EQ(a->outcomes.front(), TFileOutcome::Completed);
  ASSERT_EQ(b->outcomes.front(), TFileOutcome::Completed) << b->details.front().toStdString();
  EXPECT_EQ(Md5Of(b->details.front()), Md5Of(src));
  EXPECT_FALSE(QFileInfo::exists(b->incoming + "/" + FileIdOf("relayed.bin", QFileInfo(src).size())));
}

// A third party on the network who knows both user numbers and, at worst, the transfer key and the receiver's
// socket: it signs in as itself (its own ticket), registers at the relay as itself and as the sender, introduces
// itself to the receiver in the sender's name, and answers every block request it sees with blocks of its own,
// through the relay and straight at the receiver's socket.  The file arrives as sent, the third party sees no
// request, and it never draws more bytes than it sends.
class ThirdPartyOnTheRelay : public TransferE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(ThirdPartyOnTheRelay, NeitherSeesNorForgesTheFile)
{
  const bool punch = GetParam();
  auto a = Client(kA, punch), b = Client(kB, punch), c = Client(kC, punch);
  const QByteArray ownTicket = RelayTicket(c->im.sessionId(), c->im.head().NetKey, kC);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  qint64 bytesIn = 0, bytesOut = 0;  // as the relay and the clients see it: what it sent, what it drew
  int requestsSeen = 0;
  QByteArray cookie;  // the relay's, for its own registration
  const auto sendTo = [&](quint16 port, const QByteArray& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (::sendto(fd, d.constData(), size_t(d.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
      bytesIn += d.size();
  };
  QString key;
  TPeerEndpoint receiverAt;
  const auto forge = [&](qint64 position) {
    TPeerBlock block;
    block.Receiver = kB;
    block.Key = key.toLatin1();
    block.SegEnd = kFileSegmentSize;
    block.Position = position;
    block.Data = QByteArray(kFileBlockData, 'X');
    const TDigest digest = BlockDigest(block.Data);
    block.Digest = QByteArray(digest.data(), qsizetype(digest.size()));
    block.SegIndex = 1;
    block.Forward = receiverAt;
    sendTo(relayPort, WithRelayTag(block.Write()));
    if (receiverAt.Port > 0)
      sendTo(quint16(receiverAt.Port), block.Write());
  };
  auto lastRound = std::chrono::steady_clock::now();
  const auto hostile = [&] {
    char buf[2048];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      bytesOut += n;
      const QByteArrayView d(buf, n);
      if (const auto r = TPeerRegister::Read(d))
        cookie = r->Cookie;
      if (const auto r = TPeerRequest::Read(d)) {
        ++requestsSeen;
        forge(r->Position);
      }
    }
    if (std::chrono::steady_clock::now() - lastRound < std::chrono::milliseconds(20))
      return;
    lastRound = std::chrono::steady_clock::now();
    if (TMySocket* link = key.isEmpty() ? nullptr : b->files->LinkOf(key))
      receiverAt = link->OwnPublic();
    for (const TPeerRegister& r : {TPeerRegister{kA, {}, {}, kB, {}, {}}, TPeerRegister{kA, {}, {}, kB, ownTicket, {}},
                                   TPeerRegister{kC, {}, {}, kB, ownTicket, cookie}})
      sendTo(relayPort, WithRelayTag(r.Write()));
    for (const TUserNo as : {kA, kC})
      sendTo(relayPort, WithRelayTag(TPeerIntroduce{kB, as, receiverAt, {"127.0.0.1", 9}, {"127.0.0.1", 9}}.Write()));
    for (qint64 at = 0; at < 4 * kFileBlockData; at += kFileBlockData)
      forge(at);
  };

  const QString src = dir.filePath("guarded.bin");
  ASSERT_TRUE(WriteRandom(src, 2 * 1024 * 1024 + 11));
  key = OfferAndAccept(*a, *b, src);
  ASSERT_FALSE(key.isEmpty());
  ASSERT_TRUE(Pump([&] {
    hostile();
    return !a->outcomes.empty() && !b->outcomes.empty();
  }));
  ::close(fd);
  EXPECT_EQ(a->outcomes.front(), TFileOutcome::Completed);
  ASSERT_EQ(b->outcomes.front(), TFileOutcome::Completed) << b->details.front().toStdString();
  EXPECT_EQ(Md5Of(b->details.front()), Md5Of(src)) << "the file holds the third party's bytes";
  EXPECT_EQ(requestsSeen, 0);
  EXPECT_LE(bytesOut, bytesIn);
  std::printf("third party (%s path): %lld bytes sent, %lld bytes drawn\n", punch ? "direct" : "relayed",
              static_cast<long long>(bytesIn), static_cast<long long>(bytesOut));
}

INSTANTIATE_TEST_SUITE_P(Paths, ThirdPartyOnTheRelay, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Direct" : "Relayed"; });

TEST_F(TransferE2E, TransferMovesToTheDirectPath)
{
  auto a = Client(kA), b = Client(kB);
  const QString src = dir.filePath("direct.bin");
  ASSERT_TRUE(WriteRandom(src, 8 * 1024 * 1024));
  bool senderDirect = false, receiverDirect = false;
  QObject::connect(a->files.get(), &TTransmitFileManage::directPath, [&] { senderDirect = true; });
  QObject::connect(b->files.get(), &TTransmitFileManage::directPath, [&] { receiverDirect = true; });
  ASSERT_FALSE(OfferAndAccept(*a, *b, src).isEmpty());
  ASSERT_TRUE(Pump([&] { return !a->outcomes.empty() && !b->outcomes.empty(); }));
  ASSERT_EQ(b->outcomes.front(), TFileOutcome::Completed) << b->details.front().toStdString();
  EXPECT_EQ(Md5Of(b->details.front()), Md5Of(src));
  EXPECT_TRUE(senderDirect);
  EXPECT_TRUE(receiverDirect);
}

// A receiver asking several blocks ahead on each chain, relayed and direct.
TEST_F(TransferE2E, BlocksAskedAheadArriveIdentical)
{
  for (const bool punch : {false, true}) {
    auto a = Client(kA, punch), b = Client(kB, punch, 20'000, 8);
    const QString src = dir.filePath(punch ? "ahead-direct.bin" : "ahead-relayed.bin");
    ASSERT_TRUE(WriteRandom(src, 5 * 1024 * 1024 + 1234));
    ASSERT_FALSE(OfferAndAccept(*a, *b, src).isEmpty());
    ASSERT_TRUE(Pump([&] { return !a->outcomes.empty() && !b->outcomes.empty(); }));
    ASSERT_EQ(b->outcomes.front(), TFileOutcome::Completed) << b->details.front().toStdString();
    EXPECT_EQ(a->outcomes.front(), TFileOutcome::Completed);
    EXPECT_EQ(Md5Of(b->details.front()), Md5Of(src));
    clients.clear();
  }
}

TEST_F(TransferE2E, EmptyFileCompletesAtOnce)
{
  auto a = Client(kA), b = Client(kB);
  const QString src = dir.filePath("empty.txt");
  ASSERT_TRUE(WriteRandom(src, 0));
  ASSERT_FALSE(OfferAndAccept(*a, *b, src).isEmpty());
  ASSERT_TRUE(Pump([&] { return !a->outcomes.empty() && !b->outcomes.empty(); }));
  EXPECT_EQ(a->outcomes.front(), TFileOutcome::Completed);
  ASSERT_EQ(b->outcomes.front(), TFileOutcome::Completed);
  EXPECT_EQ(QFileInfo(b->details.front()).size(), 0);
}

// Interrupted by the receiver, then offered again: the receiver takes up its partial file (also when a crash had
// left it pre-sized beyond what was vouched for), or starts afresh when the partial file was altered.
enum class TAfterStop { Resume, PreSized, Altered };

class TransferResume : public TransferE2E, public ::testing::WithParamInterface<TAfterStop> {};

TEST_P(TransferResume, SecondOfferGivesAnIdenticalFile)
{
  auto a = Client(kA), b = Client(kB);
  const QString src = dir.filePath("resume.bin");
  const qint64 size = 32 * 1024 * 1024 + 5;  // large enough to be stopped at its first progress report
  ASSERT_TRUE(WriteRandom(src, size));
  const QString key = OfferAndAccept(*a, *b, src);
  ASSERT_FALSE(key.isEmpty());
  qint64 seen = 0;
  QObject::connect(b->files.get(), &TTransmitFileManage::progress,
                   [&](const QString&, const TFileProgress& p) { seen = p.bytes; });
  // Stopped once some of it is vouched for: a chain whose first requests went before the sender had the answer
  // may lag behind the others by a sweep.
  const QString partial = b->incoming + "/" + FileIdOf("resume.bin", size);
  ASSERT_TRUE(Pump([&] { return seen >= 1024 * 1024 && VouchedBytes(partial) > 0; }));
  b->files->Stop(key);
  ASSERT_TRUE(Pump([&] { return !a->outcomes.empty(); }));
  EXPECT_EQ(a->outcomes.front(), TFileOutcome::Interrupted);
  ASSERT_EQ(b->outcomes.front(), TFileOutcome::Interrupted);

  const qint64 kept = QFileInfo(partial).size();
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, size);
  {
    QFile f(partial);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    if (GetParam() == TAfterStop::PreSized) {
      ASSERT_TRUE(f.resize(size));  // zero-filled holes past the vouched length, as a crash leaves them
    } else if (GetParam() == TAfterStop::Altered) {
      f.seek(kept / 2);
      const char c = f.peek(1).at(0);
      f.write(QByteArray(1, char(c ^ 0x5A)));
    }
  }

  qint64 resumedFrom = -1;
  QObject::connect(b->files.get(), &TTransmitFileManage::progress,
                   [&](const QString&, const TFileProgress& p) { resumedFrom = p.resumedFrom; });
  ASSERT_FALSE(OfferAndAccept(*a, *b, src).isEmpty());
  ASSERT_TRUE(Pump([&] { return a->outcomes.size() == 2 && b->outcomes.size() == 2; }));
  ASSERT_EQ(b->outcomes.back(), TFileOutcome::Completed) << b->details.back().toStdString();
  EXPECT_EQ(a->outcomes.back(), TFileOutcome::Completed);
  EXPECT_EQ(Md5Of(b->details.back()), Md5Of(src));
  EXPECT_EQ(resumedFrom, GetParam() == TAfterStop::Altered ? 0 : kept);
}

INSTANTIATE_TEST_SUITE_P(AfterStop, TransferResume,
                         ::testing::Values(TAfterStop::Resume, TAfterStop::PreSized, TAfterStop::Altered),
                         [](const auto& p) {
                           switch (p.param) {
                           case TAfterStop::Resume: return std::string("Resume");
                           case TAfterStop::PreSized: return std::string("PreSizedByACrash");
                           case TAfterStop::Altered: return std::string("AlteredPartialNotTrusted");
                           }
                           return std::string();
                         });

TEST_F(TransferE2E, SenderVanishesThenTheNextOfferIsTakenUp)
{
  auto a = Client(kA);
  auto b = Client(kB, true, 1500);
  const QString src = dir.filePath("vanish.bin");
  const qint64 size = 32 * 1024 * 1024;
  ASSERT_TRUE(WriteRandom(src, size));
  ASSERT_FALSE(OfferAndAccept(*a, *b, src).isEmpty());
  qint64 seen = 0;
  const auto conn = QObject::connect(b->files.get(), &TTransmitFileManage::progress,
                                     [&](const QString&, const TFileProgress& p) { seen = p.bytes; });
  const QString partial = b->incoming + "/" + FileIdOf("vanish.bin", size);
  ASSERT_TRUE(Pump([&] { return seen >= 1024 * 1024 && VouchedBytes(partial) > 0; }));
  QObject::disconnect(conn);
  std::erase(clients, a.get());
  a.reset();  // gone without a word: the receiver gives up after its stall limit
  ASSERT_TRUE(Pump([&] { return !b->outcomes.empty(); }));
  EXPECT_EQ(b->outcomes.front(), TFileOutcome::Failed);

  auto again = Client(kA);
  qint64 resumedFrom = -1;
  QObject::connect(b->files.get(), &TTransmitFileManage::progress,
                   [&](const QString&, const TFileProgress& p) { resumedFrom = p.resumedFrom; });
  ASSERT_FALSE(OfferAndAccept(*again, *b, src).isEmpty());
  ASSERT_TRUE(Pump([&] { return b->outcomes.size() == 2; }));
  ASSERT_EQ(b->outcomes.back(), TFileOutcome::Completed) << b->details.back().toStdString();
  EXPECT_EQ(Md5Of(b->details.back()), Md5Of(src));
  EXPECT_GT(resumedFrom, 0);
}

TEST_F(TransferE2E, FailedMoveIsReportedAsAFailure)
{
  auto a = Client(kA), b = Client(kB);
  const QString src = dir.filePath("nowhere.txt");
  ASSERT_TRUE(WriteRandom(src, 50'000));
  QString offered;
  QObject::connect(b->files.get(), &TTransmitFileManage::offerArrived, [&](const TFileOffer& o) { offered = o.key; });
  QString error;
  ASSERT_FALSE(a->files->Offer(kB, src, false, &error).isEmpty());
  ASSERT_TRUE(Pump([&] { return !offered.isEmpty(); }));
  ASSERT_TRUE(b->files->Accept(offered, dir.filePath("missing/folder/nowhere.txt"), true, &error));
  ASSERT_TRUE(Pump([&] { return !b->outcomes.empty(); }));
  EXPECT_EQ(b->outcomes.front(), TFileOutcome::Failed);
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("missing/folder/nowhere.txt")));
  // The bytes did arrive: they stay in the incoming folder.
  EXPECT_EQ(Md5Of(b->incoming + "/" + FileIdOf("nowhere.txt", 50'000)), Md5Of(src));
}

TEST_F(TransferE2E, SourceCutShortFailsBothSides)
{
  auto a = Client(kA), b = Client(kB);
  const QString src = dir.filePath("shrinks.bin");
  ASSERT_TRUE(WriteRandom(src, 32 * 1024 * 1024));
  ASSERT_FALSE(OfferAndAccept(*a, *b, src).isEmpty());
  qint64 seen = 0;
  QObject::connect(b->files.get(), &TTransmitFileManage::progress,
                   [&](const QString&, const TFileProgress& p) { seen = p.bytes; });
  ASSERT_TRUE(Pump([&] { return seen > 0; }));
  ASSERT_TRUE(QFile::resize(src, 1024));
  ASSERT_TRUE(Pump([&] { return !a->outcomes.empty() && !b->outcomes.empty(); }));
  EXPECT_EQ(a->outcomes.front(), TFileOutcome::Failed);
  EXPECT_EQ(b->outcomes.front(), TFileOutcome::Interrupted);
}

TEST_F(TransferE2E, RefusalEndsTheSenderWithAFailureStatus)
{
  auto a = Client(kA), b = Client(kB);
  const QString src = dir.filePath("refused.txt");
  ASSERT_TRUE(WriteRandom(src, 1000));
  QObject::connect(b->files.get(), &TTransmitFileManage::offerArrived,
                   [&](const TFileOffer& o) { b->files->Decline(o.key); });
  QStringList lines;
  TFileSendJob job(*a->files, kB, src, [&](const QString& l) { lines << l; });
  job.Start();
  ASSERT_TRUE(Pump([&] { return job.ExitStatus() >= 0; }));
  EXPECT_EQ(job.ExitStatus(), 1);
  EXPECT_EQ(a->outcomes.front(), TFileOutcome::Refused);
  EXPECT_EQ(b->outcomes.front(), TFileOutcome::Refused);
}

// A relay looked for on the wrong port: the sender is told at which address and port it looked and where the port
// came from, not only that nothing answered.
TEST_F(TransferE2E, ASilentRelayIsNamedWithWhereItsPortCameFrom)
{
  auto b = Client(kB);
  TTestClient im(server->tokenPort(), server->imPort());
  ASSERT_TRUE(im.signIn(kA));
  const quint16 silent = FreeUdpPort();
  for (const QString& from :
       {QStringLiteral("Config.ini [ServerTrans] Port"), QStringLiteral("zavchat --trans-port")}) {
    TTransferEnv env;
    env.send = [&im](const QByteArray& p) { im.send(p); };
    env.head = [&im] { return im.head(); };
    env.relayAddr = [] { return HostToIP(QStringLiteral("127.0.0.1")); };
    env.relayPort = silent;
    env.relayPortFrom = from;
    env.incomingDir = dir.filePath("silent/Incoming");
    env.isFriend = [](TUserNo) { return true; };
    env.offerGapMs = 0;
    env.socketPeriods.registerTries = 3;
    env.socketPeriods.registerIntervalMs = 20;
    TTransmitFileManage files(env);
    const QString src = dir.filePath("silent.txt");
    ASSERT_TRUE(WriteRandom(src, 1000));
    QStringList lines;
    TFileSendJob job(
        files, kB, src, [&](const QString& l) { lines << l; }, 0);
    job.Start();
    const QString expected =
        QStringLiteral("文件中转服务器 127.0.0.1:%1 没有回应（端口取自 %2）").arg(silent).arg(from);
    EXPECT_TRUE(Pump([&] { return lines.contains(expected); }, kAnswerWaitMs)) << lines.join(u'\n').toStdString();
    files.Cancel(job.Key());
  }
}

TEST_F(TransferE2E, SendfileAndReceiveJobsDeliverTheFile)
{
  auto a = Client(kA), b = Client(kB);
  const QString src = dir.filePath("..hidden name.dat");  // arrives under a plain base name
  ASSERT_TRUE(WriteRandom(src, 300'000));
  QStringList sendLines, recvLines;
  TFileReceiveJob recv(*b->files, dir.filePath("out"), 0, [&](const QString& l) { recvLines << l; });
  recv.Start();
  TFileSendJob send(*a->files, kB, src, [&](const QString& l) { sendLines << l; });
  send.Start();
  ASSERT_TRUE(Pump([&] { return send.ExitStatus() >= 0 && !recv.Received().isEmpty(); }))
      << sendLines.join('\n').toStdString() << recvLines.join('\n').toStdString();
  EXPECT_EQ(send.ExitStatus(), 0) << sendLines.join('\n').toStdString();
  ASSERT_EQ(recv.Received().size(), 1);
  EXPECT_EQ(recv.Received().front(), dir.filePath("out/hidden name.dat"));
  EXPECT_EQ(Md5Of(recv.Received().front()), Md5Of(src));
  recv.Finish();
  EXPECT_EQ(recv.ExitStatus(), 0);
}

// The blocking forms a command-line program calls; the inbound packets are dispatched by a timer meanwhile, as the
// program's drive does.
TEST_F(TransferE2E, BlockingSendfileAndReceiveGiveTheirExitStatus)
{
  auto a = Client(kA), b = Client(kB);
  QTimer drive;
  QObject::connect(&drive, &QTimer::timeout, [&] {
    for (TClient* c : clients)
      c->Pump();
  });
  drive.start(2);
  const QString src = dir.filePath("blocking.bin");
  ASSERT_TRUE(WriteRandom(src, 200'000));
  TFileReceiveJob recv(*b->files, dir.filePath("out"), 0, [](const QString&) {});
  recv.Start();
  QStringList lines;
  EXPECT_EQ(RunSendFile(*a->files, kB, src, [&](const QString& l) { lines << l; }), 0)
      << lines.join('\n').toStdString();
  EXPECT_EQ(RunSendFile(*a->files, kB, dir.filePath("no such file"), [](const QString&) {}), 1);
  ASSERT_TRUE(Pump([&] { return !recv.Received().isEmpty(); }));
  EXPECT_EQ(Md5Of(recv.Received().front()), Md5Of(src));
  recv.Finish();
  // Nothing offered within the time: status 0.
  EXPECT_EQ(RunReceive(*b->files, dir.filePath("out"), 1, [](const QString&) {}), 0);
}

TEST_F(TransferE2E, OffersFromNonFriendsAreIgnored)
{
  auto a = Client(kA), b = Client(kB);
  b->friends.remove(kA.value);
  bool offered = false;
  QObject::connect(b->files.get(), &TTransmitFileManage::offerArrived, [&] { offered = true; });
  const QString src = dir.filePath("stranger.txt");
  ASSERT_TRUE(WriteRandom(src, 10));
  QString error;
  ASSERT_FALSE(a->files->Offer(kB, src, false, &error).isEmpty());
  EXPECT_FALSE(Pump([&] { return offered; }, 1500));
  EXPECT_EQ(b->files->Count(), 0);
}

// Offers whose fields do not hold together never reach the user; hostile names arrive as base names.
struct THostileOffer {
  const char* name;
  std::function<void(TCmdFileRequest&)> change;
  const char* expectedName;  // nullptr: the offer is ignored
};

class HostileOffer : public TransferE2E, public ::testing::WithParamInterface<THostileOffer> {};

TEST_P(HostileOffer, IsRefusedOrMadeSafe)
{
  auto b = Client(kB);
  TTestClient evil(server->tokenPort(), server->imPort());
  ASSERT_TRUE(evil.signIn(kA));
  std::optional<TFileOffer> got;
  QObject::connect(b->files.get(), &TTransmitFileManage::offerArrived, [&](const TFileOffer& o) { got = o; });
  TCmdFileRequest r;
  r.Head = evil.head();
  r.Receiver = kB;
  r.Sender = kA;
  r.FileName = QStringLiteral("plain.txt");
  r.FileSize = 100;
  r.FileId = FileIdOf(r.FileName, r.FileSize);
  r.TransferKey = QStringLiteral("10001_10002_%1_123").arg(r.FileId);
  r.Addrs = {"127.0.0.1", 1, "127.0.0.1", 1};
  const QString plainId = r.FileId;
  GetParam().change(r);
  if (r.FileId == plainId) {  // a case that leaves the id alone offers the id of its own name and size
    r.FileId = FileIdOf(r.FileName, r.FileSize);
    r.TransferKey.replace(plainId, r.FileId);
  }
  evil.send(r.Write());
  const bool arrived = Pump([&] { return got.has_value(); }, GetParam().expectedName ? kAnswerWaitMs : 1500);
  if (!GetParam().expectedName) {
    EXPECT_FALSE(arrived);
    EXPECT_EQ(b->files->Count(), 0);
    return;
  }
  ASSERT_TRUE(arrived);
  EXPECT_EQ(got->fileName, QString::fromUtf8(GetParam().expectedName));
  const QString path = ReservePathIn(dir.filePath("out"), got->fileName);
  EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(dir.filePath("out/x")).absolutePath());
}

INSTANTIATE_TEST_SUITE_P(
    Offers, HostileOffer,
    ::testing::Values(
        THostileOffer{"PathUp", [](TCmdFileRequest& r) { r.FileName = "../../.bashrc"; }, "bashrc"},
        THostileOffer{"BackslashPath", [](TCmdFileRequest& r) { r.FileName = "..\\..\\evil.exe"; }, "evil.exe"},
        THostileOffer{"DotDot", [](TCmdFileRequest& r) { r.FileName = ".."; }, "file"},
        THostileOffer{"DeviceName", [](TCmdFileRequest& r) { r.FileName = "con.txt"; }, "_con.txt"},
        THostileOffer{"MarkupAndControls", [](TCmdFileRequest& r) { r.FileName = "a<b>\"c\n.txt"; }, "abc.txt"},
        THostileOffer{"NegativeSize", [](TCmdFileRequest& r) { r.FileSize = -5; }, nullptr},
        THostileOffer{"SizeOverTheLayout", [](TCmdFileRequest& r) { r.FileSize = qint64(1) << 33; }, nullptr},
        THostileOffer{"FileIdNotHex",
                      [](TCmdFileRequest& r) {
                        r.FileId = "../../../../../../../etc/passwd";
                        r.TransferKey = "10001_10002_" + r.FileId + "_1";
                      },
                      nullptr},
        THostileOffer{"KeyOfAnotherReceiver",
                      [](TCmdFileRequest& r) { r.TransferKey = QStringLiteral("10001_10003_%1_1").arg(r.FileId); },
                      nullptr},
        THostileOffer{"KeyWithAnotherFileId",
                      [](TCmdFileRequest& r) { r.TransferKey = "10001_10002_" + QString(32, 'A') + "_1"; }, nullptr},
        THostileOffer{"SenderNotTheSession", [](TCmdFileRequest& r) { r.Sender = kC; }, nullptr},
        // The id names the partial file: one of another name or size would reach another download's bytes.
        THostileOffer{"IdOfAnotherFile",
                      [](TCmdFileRequest& r) {
                        r.FileId = FileIdOf(QStringLiteral("other.bin"), r.FileSize);
                        r.TransferKey = "10001_10002_" + r.FileId + "_1";
                      },
                      nullptr},
        THostileOffer{"IdOfAnotherSize",
                      [](TCmdFileRequest& r) {
                        r.FileId = FileIdOf(r.FileName, r.FileSize + 1);
                        r.TransferKey = "10001_10002_" + r.FileId + "_1";
                      },
                      nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// Every place a transfer is ended from, on each side: the listeners of the end are told the transfer's own key, its
// outcome and the detail (final path or reason) once the transfer is gone, and listeners of its acceptance keep a
// key that outlives a transfer ended by an earlier listener.
enum class TEndFrom {
  Completion,          // receiver: its move; sender: the ready step
  FailedMove,          // receiver: its move failing; sender: the ready step
  Decline,             // receiver: declining; sender: the refusing answer
  CancelBeforeAnswer,  // sender: cancelling; receiver: the cancel
  CancelAfterAccept,   // sender: cancelling before it saw the acceptance; receiver, running: the cancel
  ReceiverStops,       // receiver: stopping; sender: the stop step
  SenderStopsAtOnce,   // sender: stopping from a listener of the acceptance; receiver: the stop step
  SourceUnreadable,    // sender: a local failure (its file shrank); receiver: the stop step
  SenderSilent,        // receiver: its stall limit (the sender is gone)
};

struct TEndCase {
  const char* name;
  TEndFrom from;
  std::optional<TFileOutcome> sender;  // none: the sender is gone before the end
  TFileOutcome receiver;
  QString senderDetail, receiverDetail;  // empty: the case's path, or any reason of a failure
};

void PrintTo(const TEndCase& c, std::ostream* os)
{
  *os << c.name;
}

class TransferEnds : public TransferE2E, public ::testing::WithParamInterface<TEndCase> {};

TEST_P(TransferEnds, EachSideIsToldTheKeyOutcomeAndDetail)
{
  const TEndCase& c = GetParam();
  auto a = Client(kA);
  auto b = Client(kB, true, c.from == TEndFrom::SenderSilent ? 1500 : 20'000);
  const QString src = dir.filePath("ends.bin");
  const bool whole = c.from == TEndFrom::Completion || c.from == TEndFrom::FailedMove;
  ASSERT_TRUE(WriteRandom(src, whole ? 50'000 : 8 * 1024 * 1024));
  const QString target = dir.filePath(c.from == TEndFrom::FailedMove ? QStringLiteral("missing/folder/ends.bin")
                                                                     : QStringLiteral("out/ends.bin"));

  QString offered;
  QObject::connect(b->files.get(), &TTransmitFileManage::offerArrived, [&](const TFileOffer& o) { offered = o.key; });
  QString error;
  const QString key = a->files->Offer(kB, src, false, &error);
  ASSERT_FALSE(key.isEmpty()) << error.toStdString();
  QStringList acceptedKeys;
  if (c.from == TEndFrom::SenderStopsAtOnce)
    QObject::connect(a->files.get(), &TTransmitFileManage::accepted, [&](const QString& k) { a->files->Stop(k); });
  QObject::connect(a->files.get(), &TTransmitFileManage::accepted, [&](const QString& k) { acceptedKeys << k; });
  ASSERT_TRUE(Pump([&] { return !offered.isEmpty(); }, kAnswerWaitMs));
  ASSERT_EQ(offered, key);

  switch (c.from) {
  case TEndFrom::Decline: b->files->Decline(key); break;
  case TEndFrom::CancelBeforeAnswer: a->files->Cancel(key); break;
  default:
    if (c.from == TEndFrom::SourceUnreadable) {
      ASSERT_TRUE(QFile::resize(src, 1024));
    }
    ASSERT_TRUE(b->files->Accept(key, target, false, &error)) << error.toStdString();
    if (c.from == TEndFrom::CancelAfterAccept) {
      // Once the acceptance reached the sender (the receiver runs), before the sender took it in.
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
      while (!a->im.has(TCmdCode::CmdFileAnswer) && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      ASSERT_TRUE(a->im.has(TCmdCode::CmdFileAnswer));
      a->files->Cancel(key);
    } else if (c.from == TEndFrom::ReceiverStops) {
      b->files->Stop(key);
    } else if (c.from == TEndFrom::SenderSilent) {
      std::erase(clients, a.get());
      a.reset();
    }
  }
  ASSERT_TRUE(Pump([&] { return !b->outcomes.empty() && (!a || !a->outcomes.empty()); }));
  Pump([] { return false; }, 200);  // nothing more comes

  ASSERT_EQ(b->keys.size(), 1u) << "the receiver's end is told once";
  EXPECT_EQ(b->keys.front().toStdString(), key.toStdString());
  EXPECT_EQ(b->outcomes.front(), c.receiver);
  const QString receiverDetail = !c.receiverDetail.isEmpty()             ? c.receiverDetail
                                 : c.receiver == TFileOutcome::Completed ? target
                                                                         : b->details.front();
  EXPECT_EQ(b->details.front().toStdString(), receiverDetail.toStdString());
  EXPECT_FALSE(b->details.front().isEmpty());
  if (!c.sender) {
    EXPECT_FALSE(a);
    return;
  }
  ASSERT_EQ(a->keys.size(), 1u) << "the sender's end is told once";
  EXPECT_EQ(a->keys.front().toStdString(), key.toStdString());
  EXPECT_EQ(a->outcomes.front(), *c.sender);
  const QString senderDetail = !c.senderDetail.isEmpty()              ? c.senderDetail
                               : *c.sender == TFileOutcome::Completed ? src
                                                                      : a->details.front();
  EXPECT_EQ(a->details.front().toStdString(), senderDetail.toStdString());
  EXPECT_FALSE(a->details.front().isEmpty());
  for (const QString& k : acceptedKeys)
    EXPECT_EQ(k.toStdString(), key.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    From, TransferEnds,
    ::testing::Values(
        TEndCase{"Completion", TEndFrom::Completion, TFileOutcome::Completed, TFileOutcome::Completed, {}, {}},
        TEndCase{"FailedMove", TEndFrom::FailedMove, TFileOutcome::Completed, TFileOutcome::Failed, {}, {}},
        TEndCase{"Decline", TEndFrom::Decline, TFileOutcome::Refused, TFileOutcome::Refused,
                 QStringLiteral("对方拒绝接受此文件"), QStringLiteral("您已拒绝接受此文件")},
        TEndCase{"CancelBeforeAnswer", TEndFrom::CancelBeforeAnswer, TFileOutcome::Cancelled, TFileOutcome::Cancelled,
                 QStringLiteral("您已取消发送此文件"), QStringLiteral("对方已取消发送此文件")},
        TEndCase{"CancelAfterAccept", TEndFrom::CancelAfterAccept, TFileOutcome::Cancelled, TFileOutcome::Interrupted,
                 QStringLiteral("您已取消发送此文件"), QStringLiteral("对方已取消发送此文件")},
        TEndCase{"ReceiverStops", TEndFrom::ReceiverStops, TFileOutcome::Interrupted, TFileOutcome::Interrupted,
                 QStringLiteral("对方中断了此文件的传输"), QStringLiteral("您中断了此文件的传输")},
        TEndCase{"SenderStopsAtOnce", TEndFrom::SenderStopsAtOnce, TFileOutcome::Interrupted, TFileOutcome::Interrupted,
                 QStringLiteral("您中断了此文件的传输"), QStringLiteral("对方中断了此文件的传输")},
        TEndCase{"SourceUnreadable",
                 TEndFrom::SourceUnreadable,
                 TFileOutcome::Failed,
                 TFileOutcome::Interrupted,
                 {},
                 QStringLiteral("对方中断了此文件的传输")},
        TEndCase{"SenderSilent",
                 TEndFrom::SenderSilent,
                 std::nullopt,
                 TFileOutcome::Failed,
                 {},
                 QStringLiteral("传输超时：对方长时间没有响应")}),
    [](const auto& p) { return std::string(p.param.name); });

// Two friends send files of one name at the same moment to a receiving job: each keeps its own bytes under its own
// name, and a file that was already there is left as it was.
TEST_F(TransferE2E, SameNamedFilesAtOnceKeepTheirOwnBytes)
{
  auto a = Client(kA), b = Client(kB), c = Client(kC);
  const QString out = dir.filePath("out");
  {
    QFile kept(out + "/same.txt");
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.write("kept");
  }
  QDir().mkpath(dir.filePath("fromA"));
  QDir().mkpath(dir.filePath("fromC"));
  const QString srcA = dir.filePath("fromA/same.txt"), srcC = dir.filePath("fromC/same.txt");
  ASSERT_TRUE(WriteRandom(srcA, 3 * 1024 * 1024 + 1));
  ASSERT_TRUE(WriteRandom(srcC, 2 * 1024 * 1024 + 3));
  QStringList lines;
  TFileReceiveJob recv(*b->files, out, 0, [&](const QString& l) { lines << l; });
  recv.Start();
  QString error;
  ASSERT_FALSE(a->files->Offer(kB, srcA, false, &error).isEmpty()) << error.toStdString();
  ASSERT_FALSE(c->files->Offer(kB, srcC, false, &error).isEmpty()) << error.toStdString();
  ASSERT_TRUE(Pump([&] { return recv.Received().size() == 2; })) << lines.join('\n').toStdString();
  recv.Finish();
  EXPECT_EQ(recv.ExitStatus(), 0);
  const QStringList got = recv.Received();
  EXPECT_NE(got[0], got[1]);
  QSet<QByteArray> sums;
  for (const QString& path : got)
    sums.insert(Md5Of(path));
  EXPECT_EQ(sums, (QSet<QByteArray>{Md5Of(srcA), Md5Of(srcC)}));
  QFile kept(out + "/same.txt");
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), "kept");
}

// A name with "%0" and "%1" in it: printed as it is, and kept as it is in the partial file's record, so the stopped
// download is taken up again.
TEST_F(TransferE2E, PercentSignsInANameStayAsTheyAre)
{
  auto a = Client(kA), b = Client(kB);
  const QString name = QStringLiteral("a%0b%1c%2.bin");
  const QString src = dir.filePath(name);
  const qint64 size = 32 * 1024 * 1024 + 5;
  ASSERT_TRUE(WriteRandom(src, size));
  QStringList lines;
  TFileReceiveJob recv(*b->files, dir.filePath("out"), 0, [&](const QString& l) { lines << l; });
  recv.Start();
  QString error;
  ASSERT_FALSE(a->files->Offer(kB, src, false, &error).isEmpty()) << error.toStdString();
  const QString partial = b->incoming + "/" + FileIdOf(name, size);
  ASSERT_TRUE(Pump([&] { return VouchedBytes(partial) > 0; }));
  recv.Finish();
  EXPECT_TRUE(lines.contains(QStringLiteral("10001 要给您发送文件：%1（%2 字节）").arg(name, QString::number(size))))
      << lines.join('\n').toStdString();
  ASSERT_TRUE(Pump([&] { return !a->outcomes.empty(); }));
  QFile meta(partial + ".meta");
  ASSERT_TRUE(meta.open(QIODevice::ReadOnly));
  EXPECT_TRUE(meta.readAll().split('\n').contains("name=" + name.toUtf8()));

  lines.clear();
  TFileReceiveJob again(*b->files, dir.filePath("out"), 0, [&](const QString& l) { lines << l; });
  again.Start();
  ASSERT_FALSE(a->files->Offer(kB, src, false, &error).isEmpty()) << error.toStdString();
  ASSERT_TRUE(Pump([&] { return !again.Received().isEmpty(); })) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines.contains(name + QStringLiteral(": 使用断点续传方式接收"))) << lines.join('\n').toStdString();
  EXPECT_EQ(QFileInfo(again.Received().front()).fileName(), name);
  EXPECT_EQ(Md5Of(again.Received().front()), Md5Of(src));
}

// A friend who keeps offering holds at most its share of open offers (each a socket and a thread).
TEST_F(TransferE2E, OpenOffersAreCappedPerFriend)
{
  auto a = Client(kA), b = Client(kB);
  int offered = 0;
  QObject::connect(b->files.get(), &TTransmitFileManage::offerArrived, [&] { ++offered; });
  const int cap = b->files->Env().maxOffersPerPeer;
  for (int i = 0; i <= cap; ++i) {
    const QString src = dir.filePath(QStringLiteral("many%1.txt").arg(i));
    ASSERT_TRUE(WriteRandom(src, 10 + i));
    QString error;
    ASSERT_FALSE(a->files->Offer(kB, src, false, &error).isEmpty()) << error.toStdString();
  }
  ASSERT_TRUE(Pump([&] { return offered == cap; }, kAnswerWaitMs));
  EXPECT_FALSE(Pump([&] { return offered > cap; }, 1500));
  EXPECT_EQ(b->files->Count(), cap);
}

// Partial files left in the incoming folder go when they are old, and the oldest go while they take too much room.
TEST(PartialFiles, OldOnesAndTheOldestOverTheBoundAreRemoved)
{
  App();
  QTemporaryDir home;
  const QString incoming = home.filePath("Incoming");
  QDir().mkpath(incoming);
  const auto partial = [&](const char* name, qint64 bytes, int ageHours) {
    const QString id = FileIdOf(QString::fromLatin1(name), bytes);
    for (const QString& path : {incoming + "/" + id, incoming + "/" + id + ".meta"}) {
      QFile f(path);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
      f.resize(path.endsWith(".meta") ? 10 : bytes);
      f.setFileTime(QDateTime::currentDateTime().addSecs(-3600 * ageHours), QFileDevice::FileModificationTime);
    }
    return incoming + "/" + id;
  };
  const QString fresh = partial("fresh", 1000, 1);
  const QString older = partial("older", 1000, 2);
  const QString oldest = partial("oldest", 1000, 3);
  const QString stale = partial("stale", 10, 24 * 8);
  QFile other(incoming + "/notes.txt");  // not a partial file
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.close();
  TTransferEnv env;
  env.incomingDir = incoming;
  env.partialMaxAgeSecs = 7 * 24 * 3600;
  env.partialMaxBytes = 2500;
  TTransmitFileManage manage(env);
  EXPECT_TRUE(QFileInfo::exists(fresh));
  EXPECT_TRUE(QFileInfo::exists(older));
  for (const QString& gone : {oldest, stale}) {
    EXPECT_FALSE(QFileInfo::exists(gone)) << gone.toStdString();
    EXPECT_FALSE(QFileInfo::exists(gone + ".meta")) << gone.toStdString();
  }
  EXPECT_TRUE(other.exists());
}

// Completion on another file system: the copy beside the target is a new file of mode 0600 (never a link planted
// there, never written through), and a file that took the target's name stays as it was.
TEST(MoveInto, AnotherFileSystemCreatesItsCopyPrivately)
{
  QTemporaryDir target;
  QTemporaryDir source(QStringLiteral("/dev/shm/zav-move-XXXXXX"));
  struct stat a {
  }, b{};
  if (!source.isValid() || ::stat(QFile::encodeName(target.path()).constData(), &a) != 0 ||
      ::stat(QFile::encodeName(source.path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const auto write = [](const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
  };
  const QString to = target.filePath("got.txt");
  // A link planted where the copy goes.
  const QString victim = target.filePath("victim.txt");
  ASSERT_TRUE(write(victim, "victim"));
  ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(to + ".part").constData()), 0);
  ASSERT_TRUE(write(source.filePath("p1"), "one"));
  QString error;
  EXPECT_TRUE(TMoveFile::MoveInto(source.filePath("p1"), to, TReservedFile{}, &error).isEmpty());
  QFile v(victim);
  ASSERT_TRUE(v.open(QIODevice::ReadOnly));
  EXPECT_EQ(v.readAll(), "victim");
  ASSERT_TRUE(QFile::remove(to + ".part"));

  // A name reserved at acceptance is filled; a file that took the name keeps it, the download goes beside it.
  ASSERT_TRUE(ReservePathIn(target.path(), "got.txt") == to);
  const TReservedFile reserved = ReservedFileAt(to);
  ASSERT_TRUE(reserved.held);
  EXPECT_EQ(TMoveFile::MoveInto(source.filePath("p1"), to, reserved, &error), to) << error.toStdString();
  EXPECT_EQ(QFileInfo(to).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
  ASSERT_TRUE(write(source.filePath("p2"), "two"));
  EXPECT_EQ(TMoveFile::MoveInto(source.filePath("p2"), to, reserved, &error), target.filePath("got (2).txt"))
      << error.toStdString();
  QFile first(to);
  ASSERT_TRUE(first.open(QIODevice::ReadOnly));
  EXPECT_EQ(first.readAll(), "one");
}

}  // namespace
