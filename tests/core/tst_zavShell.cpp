/*
 * Drives TAppShell, which creates and tears down the program-wide objects in a temporary folder:
 * ChatCFG, the UDP channels, the receive queue, the sound, drive and heartbeat threads, and
 * UserConfig. The shell reaches the rest of the program only through its Hooks callbacks. The
 * fixture replaces these with lambdas that append step names, so tests check which steps ran and
 * in what order. Close saves state according to the login state, and CloseQuery returns a refusal
 * text or an empty string. QueuePacket feeds the inbound queue until Destroy, which must stop the
 * threads before the channels.
 */
#include "zavPaths.h"
#include "zavShell.h"

#include "zavAppLocks.h"
#include "zavChatCommand.h"
#include "zavTestSupport.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <stdexcept>

namespace {

// The channels' resend timers need an application object on this thread.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QCoreApplication>);

class SilentPlayer : public TSoundPlayer {
public:
  // Calls the completion callback at once, so no test waits for a sound to finish.
  void Start(const QString&, std::function<void()> done) override { done(); }
};

class ShellTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The lambda reads loginState on every call, so a test can switch to signed-in after Create.
    shell.Hooks.loginState = [this] { return loginState; };
    shell.Hooks.sendOffline = [this] { steps << "sendOffline"; };
    shell.Hooks.stopTipTimer = [this] { steps << "stopTipTimer"; };
    shell.Hooks.saveOpenConversations = [this] { steps << "saveOpenConversations"; };
    shell.Hooks.saveOwnProfile = [this] { steps << "saveOwnProfile"; };
    shell.Hooks.closeMultiChats = [this] { steps << "closeMultiChats"; };
    // Records whether each thread had finished or never started at the moment the channels stop; 1
    // means true.
    shell.Hooks.stopChannels = [this] {
      // Nothing that uses the channels may still run when they stop.
      steps << QStringLiteral("stopChannels drive=%1 heartbeat=%2")
                   .arg(PackDriveThread->Finished() || !PackDriveThread->Started())
                   .arg(ShakeHandThread->Finished() || !ShakeHandThread->Started());
    };
  }
  QString ExeDir() const { return dir.path() + u'/'; }

  // The objects are process-wide globals, so every test destroys them; tests that already called
  // Destroy have it run a second time here.
  void TearDown() override { shell.Destroy(); }

  QTemporaryDir dir;
  SilentPlayer player;
  int loginState = kLoginStateSignedOut;
  QStringList steps;
  // Declared last, so dir and player are already built when the shell is given dir.path() and
  // player.
  TAppShell shell{dir.path(), player, nullptr};
};

TEST_F(ShellTest, CreateBuildsTheProgramWideObjects)
{
  shell.Create(nullptr);
  ASSERT_NE(ChatCFG, nullptr);
  EXPECT_EQ(ChatCFG->ExeDir, ExeDir());
  EXPECT_NE(Crypt, nullptr);
  ASSERT_NE(MainUDP, nullptr);
  EXPECT_TRUE(MainUDP->Active());
  EXPECT_NE(MainUDP->BoundPort(), 0);
  ASSERT_NE(TokenUDP, nullptr);
  EXPECT_TRUE(TokenUDP->Active());
  EXPECT_NE(RecvPackList, nullptr);
  EXPECT_NE(UnreadList, nullptr);
  EXPECT_NE(SoundThread, nullptr);
  ASSERT_NE(PackDriveThread, nullptr);
  // Sounds are read-only resources: they come from beside the program, never from the data folder.
  EXPECT_EQ(PackDriveThread->SoundFolder(), ProgramResourceDir() + "Music/");
  EXPECT_TRUE(PackDriveThread->Started());
  ASSERT_NE(ShakeHandThread, nullptr);
  // The heartbeat thread is created suspended and runs only once resumed, as after a login.
  EXPECT_TRUE(ShakeHandThread->Suspended());
  EXPECT_FALSE(ShakeHandThread->Started());
  ASSERT_NE(UserConfig, nullptr);
  EXPECT_EQ(UserConfig->ExeDir, ExeDir());
  // Destroy sets each global pointer back to nullptr, AppShell included.
  shell.Destroy();
  EXPECT_EQ(ChatCFG, nullptr);
  EXPECT_EQ(MainUDP, nullptr);
  EXPECT_EQ(TokenUDP, nullptr);
  EXPECT_EQ(RecvPackList, nullptr);
  EXPECT_EQ(AppShell, nullptr);
}

TEST_F(ShellTest, CloseWhileSignedOutSendsAndSavesNothingButLogs)
{
  shell.Create(nullptr);
  const TLogCapture log;
  shell.Close();
  EXPECT_TRUE(steps.isEmpty()) << steps.join(", ").toStdString();
  EXPECT_EQ(log.Errors(), QStringList({QStringLiteral("程序被CLOSE")}));
  // No User.dat is written under folder 0 while signed out.
  EXPECT_FALSE(QFile::exists(ExeDir() + "0/User.dat"));
}

TEST_F(ShellTest, CloseWhileSignedInSendsOfflineThenSavesEverything)
{
  shell.Create(nullptr);
  // A login state of 0 counts as signed in; the fixture starts at kLoginStateSignedOut.
  loginState = 0;
  UserConfig->UserID = 31;
  ChatCFG->AutoLogin = true;
  shell.Close();
  // The offline notice comes first, then the local saves; Close also writes Config.ini and the
  // signed-in user's User.dat.
  EXPECT_EQ(steps, QStringList({"sendOffline", "stopTipTimer", "saveOpenConversations", "saveOwnProfile"}));
  EXPECT_TRUE(ReadFileBytes(ExeDir() + "Config.ini").contains("AutoLogin=1"));
  EXPECT_TRUE(ReadFileBytes(ExeDir() + "31/User.dat").contains("[Sound]"));
}

TEST_F(ShellTest, AFailedSaveAtCloseIsLoggedAndTheCloseGoesOn)
{
  shell.Create(nullptr);
  loginState = 0;
  shell.Hooks.saveOpenConversations = [] { throw std::runtime_error("disk full"); };
  const TLogCapture log;
  shell.Close();
  // The exception text is logged right after "FormClose", with no separator, and saveOwnProfile,
  // which follows the failing step, never runs.
  EXPECT_EQ(log.Errors(), QStringList({QStringLiteral("程序被CLOSE"), QStringLiteral("FormClosedisk full")}));
  EXPECT_EQ(steps, QStringList({"sendOffline", "stopTipTimer"}));
}

struct CloseQueryCase {
  int transfers;
  bool desktop;
  const char* refusal;  // UTF-8, empty when the close may go on
  bool multiChatsClosed;
};

class CloseQueryTable : public ShellTest, public ::testing::WithParamInterface<CloseQueryCase> {};

TEST_P(CloseQueryTable, RunningTransfersAndDesktopSessionsRefuseTheClose)
{
  // GetParam is static, so the lambdas need no capture. Transfers are checked before a desktop
  // session, as the first case with both shows, and closeMultiChats runs only when the close is
  // allowed.
  shell.Hooks.unfinishedTransfers = [] { return GetParam().transfers; };
  shell.Hooks.desktopSessionRunning = [] { return GetParam().desktop; };
  shell.Create(nullptr);
  EXPECT_EQ(shell.CloseQuery(), QString::fromUtf8(GetParam().refusal));
  EXPECT_EQ(steps.contains("closeMultiChats"), GetParam().multiChatsClosed);
}

INSTANTIATE_TEST_SUITE_P(Shell, CloseQueryTable,
                         ::testing::Values(CloseQueryCase{1, true, "你有一个文件传送任务尚未结束", false},
                                           CloseQueryCase{2, false, "你有一个文件传送任务尚未结束", false},
                                           CloseQueryCase{0, true, "你有一个远程协助任务尚未结束", false},
                                           CloseQueryCase{0, false, "", true}));

TEST_F(ShellTest, AThrowingMultiChatCloseDoesNotStopTheClose)
{
  shell.Hooks.closeMultiChats = [] { throw std::runtime_error("window gone"); };
  shell.Create(nullptr);
  // An exception from closing the multi-chat windows is caught, and the close is still allowed.
  EXPECT_EQ(shell.CloseQuery(), QString());
}

TEST_F(ShellTest, PacketsStillQueuedAtShutdownAreFreedNotDispatched)
{
  shell.Create(nullptr);
  ASSERT_TRUE(shell.QueuePacket(QByteArray(100, 'a')));
  ASSERT_TRUE(shell.QueuePacket(QByteArray(200, 'b')));
  ASSERT_EQ(RecvPackList->size(), 2u);  // this shell's drive thread dispatches nothing
  shell.Destroy();
  EXPECT_EQ(RecvPackList, nullptr);
  EXPECT_FALSE(shell.QueuePacket(QByteArray(1, 'c')));
}

// The queue refuses peer packets beyond its bound (the channel leaves them for the server's resend) and always
// takes the server's own answers about the session.
TEST_F(ShellTest, InboundQueueIsBoundedForPeerPacketsButNeverForSessionAnswers)
{
  shell.Create(nullptr);
  // Builds an 80-byte packet with PackMagic in byte 0 and the command code as a native-order
  // 32-bit value at offset 4.
  const auto packet = [](TCmdCode code) {
    QByteArray p(80, '\0');
    p[0] = char(PackMagic);
    const qint32 c = CodeOf(code);
    std::memcpy(p.data() + 4, &c, 4);
    return p;
  };
  for (std::size_t i = 0; i < kMaxQueuedPeerPackets; ++i)
    ASSERT_TRUE(shell.QueuePacket(packet(TCmdCode::CmdSingleChat))) << i;
  struct TCase {
    QByteArray packet;
    bool taken;
  };
  QByteArray unknown = packet(TCmdCode::CmdSingleChat);
  // Changing byte 4 gives a code that no command uses; it is refused like a peer packet.
  unknown[4] = 1;
  const TCase cases[] = {
      {packet(TCmdCode::CmdSingleChat), false},  {packet(TCmdCode::CmdCrowdChat), false},
      {packet(TCmdCode::CmdFileRequest), false}, {unknown, false},
      {packet(TCmdCode::AnsShakeHand), true},    {packet(TCmdCode::AnsLogin), true},
      {packet(TCmdCode::AnsChangeState), true},  {packet(TCmdCode::CmdServerClose), true},
      {packet(TCmdCode::AnsFriendList), true},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(shell.QueuePacket(c.packet), c.taken) << PeekCmdCode(c.packet).value_or(0);
  // The queue holds kMaxQueuedPeerPackets peer packets plus the five session answers taken past
  // the bound.
  EXPECT_EQ(RecvPackList->size(), kMaxQueuedPeerPackets + 5);
  {
    const std::lock_guard guard(csRecvPack);
    // csRecvPack guards the list that the drive thread also uses; removing six entries leaves
    // kMaxQueuedPeerPackets + 5 - 6, one below the bound.
    RecvPackList->erase(RecvPackList->begin(), RecvPackList->begin() + 6);
  }
  EXPECT_TRUE(shell.QueuePacket(packet(TCmdCode::CmdSingleChat))) << "room again once the dispatcher caught up";
}

TEST_F(ShellTest, ThreadsAreJoinedBeforeTheChannelsStopAndGo)
{
  shell.Create(nullptr);
  ShakeHandThread->Resume();  // as after a login
  shell.Destroy();
  // Only stopChannels appears because the shell is signed out, and both flags are 1: the drive
  // thread and the resumed heartbeat thread have finished before the channels stop.
  EXPECT_EQ(steps, QStringList({"stopChannels drive=1 heartbeat=1"}));
}

}  // namespace
