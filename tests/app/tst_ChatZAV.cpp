// The windowed program offscreen: start-up and close, the real sound back end without a sound device, and the
// record a crash of the real program leaves.
#include "uPackMessages.h"
#include "zavAppTestSupport.h"
#include "zavForms.h"
#include "zavHotKeyX11.h"
#include "zavProgramParts.h"
#include "zavSoundPlayerQt.h"
#include "zavTestSupport.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>
#include <chrono>
#include <map>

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

// The files of a program folder (settings, numbers, user folders) and their digests; the log is left out.
std::map<QString, QByteArray> SettingsFiles(const QString& home)
{
  std::map<QString, QByteArray> out;
  QDirIterator it(home, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (path.endsWith(QLatin1String(".log")))
      continue;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
      out[path] = QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
  }
  return out;
}

// The real program, crashed from outside: it ends with the signal, ChatZAV.log tells the signal, the version and
// the stack, and the settings files are as they were.
TEST(ProgramTest, ACrashLeavesItsRecordInTheLogAndTheSettingsAsTheyWere)
{
  QTemporaryDir home;
  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("ZAV_HOME"), home.path());
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  program.setProcessEnvironment(env);
  program.start(QStringLiteral(ZAV_CHATZAV_EXE), {});
  ASSERT_TRUE(program.waitForStarted());
  const QString log = home.filePath(QStringLiteral("ChatZAV.log"));
  // Up: the log has its first lines and the settings are written.
  ASSERT_TRUE(SpinUntil([&] { return QFileInfo(log).size() > 0 && QFile::exists(home.filePath("Config.ini")); }));
  const auto before = SettingsFiles(home.path());
  ASSERT_FALSE(before.empty());

  ::kill(static_cast<pid_t>(program.processId()), SIGSEGV);
  ASSERT_TRUE(program.waitForFinished(30000));
  EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
  EXPECT_EQ(program.exitCode(), SIGSEGV);
  QFile file(log);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray text = file.readAll();
  EXPECT_TRUE(text.contains("*** ChatZAV " + QByteArray(ZAV_VERSION) + " crashed: signal 11 (SIGSEGV), sent by pid"))
      << text.toStdString();
  EXPECT_TRUE(text.contains("ChatZAV(main+")) << "the stack reaches main";
  EXPECT_TRUE(text.endsWith("*** end of stack\n"));
  EXPECT_TRUE(program.readAllStandardError().contains("crashed: signal 11 (SIGSEGV)"));
  EXPECT_EQ(SettingsFiles(home.path()), before);
}

}  // namespace
