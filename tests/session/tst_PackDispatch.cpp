// The dispatcher and the drive from the inbound queue: which packets reach a handler, the family buffers, order,
// and a handler that throws.
#include "PackDriveThread.h"
#include "PackManage.h"
#include "SessionFixture.h"
#include "zavDebug.h"
#include "zavThreads.h"

#include <QObject>
#include <QThread>

#include <stdexcept>

namespace {

// A packet of the given total length with the magic at offset 0 and the code at offset 4; the rest
// is left as TPackWriter initialises it.
QByteArray Packet(qint32 code, int length)
{
  TPackWriter w(length);
  w.I32(0, PackMagic);
  w.I32(4, code);
  return w.take();
}

// Dropped means malformed (bad magic, under 8 bytes, or shorter than the code's required length,
// so 50001 at 301 bytes fails and at 302 passes), Ignored means well formed with no handler to
// run, and only Handled calls the handler once.
TEST(PackManage, OnlyWellFormedPacketsOfTheInboundTableReachAHandler)
{
  TPackManage manage;
  std::vector<qint32> seen;
  for (const qint32 code : {10022, 50001, 50008})
    manage.Register(code, [&seen, code](const QByteArray&) { seen.push_back(code); });

  struct TCase {
    const char* what;
    QByteArray packet;
    TPackManage::TResult result;
  };
  QByteArray magic55 = Packet(10022, 26);
  // Changing byte 0 breaks the magic while leaving the code intact.
  magic55[0] = 55;
  const TCase cases[] = {
      {"handled", Packet(10022, 26), TPackManage::TResult::Handled},
      {"first int32 55", magic55, TPackManage::TResult::Dropped},
      {"under 8 bytes", Packet(10022, 26).left(7), TPackManage::TResult::Dropped},
      {"code outside the table", Packet(12345, 26), TPackManage::TResult::Ignored},
      {"client-to-server code", Packet(10001, 60), TPackManage::TResult::Ignored},
      {"no handler registered", Packet(10027, 26), TPackManage::TResult::Ignored},
      {"ignored code", Packet(19901, 26), TPackManage::TResult::Ignored},
      {"file request one byte short", Packet(50001, 301), TPackManage::TResult::Dropped},
      {"file request at its length", Packet(50001, 302), TPackManage::TResult::Handled},
      {"peer address ack short", Packet(50008, 116), TPackManage::TResult::Dropped},
  };
  for (const TCase& c : cases) {
    seen.clear();
    const auto result = manage.Dispatch(c.packet);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(seen.size(), result == TPackManage::TResult::Handled ? 1u : 0u) << c.what;
  }
  // Register refuses a code outside the inbound table and a code the client sends to the server.
  EXPECT_FALSE(manage.Register(12345, [](const QByteArray&) {}));
  EXPECT_FALSE(manage.Register(TCmdCode::CmdLogin, [](const QByteArray&) {}));
}

TEST(PackManage, FamilyPacketsAreCopiedAtTheirFixedLengthIntoTheirCodesBuffer)
{
  TPackManage manage;
  QByteArray got;
  // 50016 is copied at 34 bytes: byte 30 is set to show it is kept and byte 39 to show it is cut.
  manage.Register(TCmdCode::CmdReostCancel, [&](const QByteArray& p) { got = p; });
  QByteArray longer = Packet(50016, 40);
  longer[30] = 'x';
  longer[39] = 'y';
  ASSERT_EQ(manage.Dispatch(longer), TPackManage::TResult::Handled);
  EXPECT_EQ(got.size(), 34);
  EXPECT_EQ(got, longer.left(34));
  EXPECT_EQ(manage.FamilyBuffer(50016), longer.left(34));

  // A second packet of the same code replaces the buffer rather than adding to it, and another
  // code's buffer stays empty.
  QByteArray next = Packet(50016, 34);
  ASSERT_EQ(manage.Dispatch(next), TPackManage::TResult::Handled);
  EXPECT_EQ(manage.FamilyBuffer(50016), next);
  EXPECT_EQ(got, next);
  EXPECT_TRUE(manage.FamilyBuffer(50017).isEmpty());
}

TEST(PackManage, AThrowingHandlerIsLoggedAndDispatchGoesOn)
{
  TPackManage manage;
  QStringList errors;
  std::mutex lock;
  // The observer fills errors under lock, and the test reads them under the same lock.
  const int h = DebugAddObserver([&](TDebugLevel level, const QString& t) {
    const std::lock_guard guard(lock);
    if (level == TDebugLevel::Error)
      errors << t;
  });
  int after = 0;
  manage.Register(TCmdCode::AnsShakeHand, [](const QByteArray&) { throw std::runtime_error("boom"); });
  // A throw of a non-std type is caught too; for it only the logged prefix with the code is
  // checked.
  manage.Register(TCmdCode::AnsFindUser, [](const QByteArray&) { throw 7; });
  manage.Register(TCmdCode::AnsChangeState, [&](const QByteArray&) { ++after; });
  // Failed reports the throw, and the third dispatch shows later packets still reach their
  // handlers.
  EXPECT_EQ(manage.Dispatch(Packet(10022, 26)), TPackManage::TResult::Failed);
  EXPECT_EQ(manage.Dispatch(Packet(10037, 30)), TPackManage::TResult::Failed);
  EXPECT_EQ(manage.Dispatch(Packet(10012, 26)), TPackManage::TResult::Handled);
  // Removing the observer before the checks stops further messages reaching errors while they are
  // read.
  DebugRemoveObserver(h);
  EXPECT_EQ(after, 1);
  const std::lock_guard guard(lock);
  EXPECT_TRUE(errors.contains(QStringLiteral("Dispatch 10022: boom"))) << errors.join('|').toStdString();
  EXPECT_TRUE(errors.filter(QStringLiteral("Dispatch 10037: ")).size() == 1);
}

// The drive thread hands three queued packets to the main thread in arrival order, one per pass, and a throwing
// handler neither stops it nor keeps its packet.
class DriveThreadTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { SessionTestApp(); }

  QObject mainContext;
  std::mutex lock;
  TPackDrive::TQueue queue;
  TPackManage manage;
  TPackDrive drive{manage, queue, lock, &mainContext};

  void Push(const QByteArray& p)
  {
    const std::lock_guard guard(lock);
    queue.push_back(p);
  }
  bool WaitFor(const std::function<bool()>& pred)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }
};

TEST_F(DriveThreadTest, ThreeQueuedPacketsAreHandledInOrderOnePerPass)
{
  // Pending is read inside each handler, so the counts 2, 1, 0 show each packet leaves the queue
  // before its handler runs.
  std::vector<std::pair<qint32, std::size_t>> seen;  // code, packets left in the queue at that moment
  bool onMain = true;
  for (const qint32 code : {10022, 10012, 10013})
    manage.Register(code, [&, code](const QByteArray&) {
      // Every handler call must run on mainContext's thread, not on the drive thread.
      onMain = onMain && QThread::currentThread() == mainContext.thread();
      seen.emplace_back(code, drive.Pending());
    });
  Push(Packet(10022, 26));
  Push(Packet(10012, 26));
  Push(Packet(10013, 26));

  TPackDriveThread thread(QString(), true);
  AttachPackDrive(thread, drive);
  thread.SetPeriods(std::chrono::milliseconds(1), std::chrono::milliseconds(1));
  thread.Resume();
  // Waiting runs the event loop on this thread, since the handlers are expected to run through it.
  ASSERT_TRUE(WaitFor([&] { return seen.size() == 3; }));
  // The thread is stopped and joined before the fixture's queue, manage and drive are destroyed.
  thread.Terminate();
  thread.WaitFor();
  EXPECT_TRUE(onMain);
  EXPECT_EQ(seen, (std::vector<std::pair<qint32, std::size_t>>{{10022, 2}, {10012, 1}, {10013, 0}}));
}

TEST_F(DriveThreadTest, AThrowingHandlerNeitherStopsTheDriveNorKeepsThePacket)
{
  int good = 0;
  manage.Register(TCmdCode::AnsShakeHand, [](const QByteArray&) { throw std::runtime_error("boom"); });
  manage.Register(TCmdCode::AnsChangeState, [&](const QByteArray&) { ++good; });
  Push(Packet(10022, 26));
  Push(Packet(10012, 26));
  Push(Packet(12345, 26));  // unknown: removed without effect
  Push(Packet(10022, 26));
  Push(Packet(10012, 26));

  TPackDriveThread thread(QString(), true);
  AttachPackDrive(thread, drive);
  thread.SetPeriods(std::chrono::milliseconds(1), std::chrono::milliseconds(50));
  thread.Resume();
  // Two good handler runs with nothing pending means both throwing packets and the unknown one
  // were removed as well.
  ASSERT_TRUE(WaitFor([&] { return good == 2 && drive.Pending() == 0; }));
  thread.Terminate();
  thread.WaitFor();
  EXPECT_EQ(drive.Pending(), 0u);
}

}  // namespace
