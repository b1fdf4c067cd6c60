// The windowed program offscreen: start-up and close, and the real sound back end without a sound device.
#include "uPackMessages.h"
#include "zavAppTestSupport.h"
#include "zavForms.h"
#include "zavHotKeyX11.h"
#include "zavProgramParts.h"
#include "zavSoundPlayerQt.h"
#include "zavTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>

#include <memory>

namespace {

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);

TEST(ProgramTest, StartsAndClosesOffscreen)
{
  QTemporaryDir dir;
  const TLogCapture log;
  {
    TProgramWindows windows = CreateProgramWindows(dir.path() + u'/');
    ASSERT_NE(windows.frmChatIM, nullptr);
    EXPECT_EQ(windows.frmChatIM->windowTitle(), "ZAVIO");
    EXPECT_EQ(windows.frmSetUserInfo->windowTitle(), QStringLiteral("个人设置"));
    EXPECT_NE(datChatIM, nullptr);
    EXPECT_NE(MainUDP, nullptr);
    windows.frmChatIM->show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(windows.frmChatIM->close());
    EXPECT_FALSE(windows.frmChatIM->isVisible());
  }
  EXPECT_EQ(MainUDP, nullptr);
  EXPECT_EQ(datChatIM, nullptr);
  EXPECT_TRUE(log.Errors().contains(QStringLiteral("程序被CLOSE")));
  EXPECT_TRUE(QFile::exists(dir.filePath("Config.ini")));
}

// ChatZAV's main lets its program parts go before the windows.  Nothing the windows do as they go may reach what
// the parts owned: the settings window's profile handlers, or handlers a packet queued just then is dispatched to
// while the main window waits for the session's threads (a memory checker shows either).
TEST(ProgramTest, TheProgramPartsGoBeforeTheWindowsAndLeaveThemNothingFreed)
{
  QTemporaryDir dir;
  for (int round = 0; round < 3; ++round) {
    TProgramWindows windows = CreateProgramWindows(dir.path() + u'/');
    auto parts = std::make_unique<TProgramParts>(windows, dir.path() + u'/');
    TAnsEmotion3DList prices;
    prices.Emotions.resize(3);
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(windows.frmChatIM->Shell().QueuePacket(prices.Write()));
    parts.reset();
  }  // the windows go here: the shell stops its threads first
  SUCCEED();
}

// The main window is a tool window: closing the only other window (settings, a chat) must not end the program.
TEST(ProgramTest, ClosingAnotherWindowLeavesTheProgramRunning)
{
  QTemporaryDir dir;
  TProgramWindows windows = CreateProgramWindows(dir.path() + u'/');
  windows.frmChatIM->show();
  windows.frmSetUserInfo->show();
  QCoreApplication::processEvents();
  const TLogCapture log;
  // Qt ends a program on its last window only from the application's own event loop.
  QTimer::singleShot(0, windows.frmSetUserInfo.get(), [&] { windows.frmSetUserInfo->close(); });
  QTimer::singleShot(300, qApp, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
  EXPECT_FALSE(windows.frmSetUserInfo->isVisible());
  EXPECT_TRUE(windows.frmChatIM->isVisible());
  EXPECT_FALSE(log.Errors().contains(QStringLiteral("程序被CLOSE")));
}

TEST(ProgramTest, ARunningTransferKeepsTheMainWindowOpen)
{
  QTemporaryDir dir;
  TProgramWindows windows = CreateProgramWindows(dir.path() + u'/');
  windows.frmChatIM->Shell().Hooks.unfinishedTransfers = [] { return 1; };
  windows.frmChatIM->show();
  const TLogCapture log;
  EXPECT_FALSE(windows.frmChatIM->close());
  EXPECT_TRUE(windows.frmChatIM->isVisible());
  EXPECT_FALSE(log.Errors().contains(QStringLiteral("程序被CLOSE")));
  windows.frmChatIM->Shell().Hooks.unfinishedTransfers = nullptr;
}

TEST(ProgramTest, RealPlayerFinishesEachFileWithOrWithoutADevice)
{
  QTemporaryDir dir;
  const QString wav = QDir(QStringLiteral(ZAV_SOURCE_DIR)).filePath(QStringLiteral("resources/Music/按键.wav"));
  const QString midi = dir.filePath(QStringLiteral("tune.mid"));
  WriteFileBytes(midi, "MThd");
  const QString broken = dir.filePath(QStringLiteral("broken.wav"));
  WriteFileBytes(broken, "not a wave file");
  ASSERT_TRUE(QFile::exists(wav));

  TQtSoundPlayer player;
  player.LoadPeriod = std::chrono::milliseconds(200);  // the damaged file never loads; do not wait long for it
  TSoundThread sound(player);
  for (const QString& file : {wav, midi, broken, wav}) {
    ASSERT_TRUE(sound.Play(file));
  }
  EXPECT_TRUE(SpinUntil([&] { return sound.Queued().isEmpty() && !sound.Playing(); }));
}

TEST(ProgramTest, GlobalHotKeysNeedAnX11Display)
{
  THotKeyX11 keys;
  const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
  EXPECT_EQ(keys.RegisterHotKey(TUserConfig::kMsgHotKeyId, 2, 85), x11);  // Ctrl+U
  EXPECT_FALSE(keys.RegisterHotKey(TUserConfig::kScrHotKeyId, 2, 255));   // no such key in the table
  keys.UnregisterHotKey(TUserConfig::kMsgHotKeyId);
  keys.UnregisterHotKey(TUserConfig::kScrHotKeyId);
}

}  // namespace
