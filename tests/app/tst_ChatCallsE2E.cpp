// Calls in the one-to-one chat window, the whole program against a real zavserver with its media relay: the program
// is signed in as 10002, and its friend 10001 is a zavchat process at the other end.  A video call started from the
// menu and one accepted through the notice's link both show pictures in the two panes, and "结束" ends them on both
// sides with the shared sender given back.
#include "ChatIM.h"
#include "ChatSingle.h"
#include "VideoDisplay.h"
#include "zavAVHost.h"
#include "zavAppTestSupport.h"
#include "zavCallPanel.h"
#include "zavChatCFG.h"
#include "zavChildProcess.h"
#include "zavContactTrees.h"
#include "zavForms.h"
#include "zavProgramParts.h"
#include "zavTestClient.h"
#include "zavTestSupport.h"
#include "zavVideoRecv.h"
#include "zavWBView.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace zav::e2e;
using zav::test::TChildProcess;

// Registers a gtest global environment that builds the QApplication these end-to-end tests run in.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);
const TUserNo kPeer{10001}, kProgram{10002};

class ChatCallsE2E : public ::testing::Test {
protected:
  void SetUp() override
  {
    // XDG_RUNTIME_DIR points into a temporary folder for each test; the server is then seeded with
    // demo users and given free UDP ports for its media and transfer relays.
    ASSERT_TRUE(dir.isValid());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    server = std::make_unique<TServerProcess>(dir.filePath("server"));
    ASSERT_EQ(server->tool({"seed-demo", "--iterations", "1000"}), 0);
    ASSERT_TRUE(server->start(
        {"--media-port", QString::number(FreeUdpPort()), "--trans-port", QString::number(FreeUdpPort())}));
    const QString home = dir.filePath("home") + u'/';
    QDir().mkpath(home);
    windows = std::make_unique<TProgramWindows>(CreateProgramWindows(home));
    parts = std::make_unique<TProgramParts>(*windows, home);
    w = windows->frmChatIM.get();
    // The client is pointed at the local server's token and IM ports before the login button is
    // pressed.
    ChatCFG->ServerList = QStringList{QStringLiteral("127.0.0.1")};
    ChatCFG->TokenPort = server->tokenPort();
    ChatCFG->ServerPort = server->imPort();
    w->show();
    w->NumberBox()->setEditText(QString::number(kProgram.value));
    w->PasswordBox()->setText(QStringLiteral("123456"));
    w->btnLoginClick();
    // Sign-in counts as done only when the chat panel shows and the default group holds at least
    // three friends, so the tests can open the peer's chat at once.
    ASSERT_TRUE(SpinUntil([&] {
      return w->PanelState() == TfrmChatIM::PanelChatState && w->FriendTree()->GroupUsers(DefaultGroupNo).size() >= 3;
    }));
  }
  void TearDown() override
  {
    // The friend's process is killed first, so it cannot keep a call open while the windows are
    // torn down.
    if (peer) {
      peer->kill();
      peer->waitForFinished(5000);
    }
    if (w)
      w->close();
    // parts was built from *windows, so it is freed first; posted deferred deletes are then
    // delivered so no deleteLater object outlives the test.
    parts.reset();
    windows.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // The friend's zavchat, started.
  void StartPeer(const QStringList& command)
  {
    // The friend gets its own ZAV_HOME folder and its password through the environment, then is
    // given the server address, its number and the command to run.
    peer = std::make_unique<TChildProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = dir.filePath("peer");
    QDir().mkpath(home);
    env.insert("ZAV_HOME", home);
    env.insert("ZAV_PASSWORD", "123456");
    peer->setProcessEnvironment(env);
    ASSERT_TRUE(
        peer->start(ZAV_ZAVCHAT_EXE, QStringList{"--server", QStringLiteral("127.0.0.1:%1").arg(server->tokenPort()),
                                                 "--user", QString::number(kPeer.value)} +
                                         command));
  }
  // The friend's events, once its zavchat has ended (the exit code in code).
  QStringList PeerEvents(int* code)
  {
    QStringList events;
    // Waits in 10 ms steps while the event loop keeps running; a crash or kill gives code -1
    // instead of an exit code.
    SpinUntil([&] { return peer->waitForFinished(10); });
    *code = peer->normalExit() ? peer->exitCode() : -1;
    const QString out = QString::fromUtf8(peer->readAllStandardOutput());
    // Keeps the second tab-separated field of each output line, so the line "a\tinvited\tb" gives
    // "invited".
    for (const QString& line : out.split(u'\n', Qt::SkipEmptyParts))
      events << line.section(u'\t', 1, 1);
    return events;
  }

  static QString Shown(TfrmChatSingle* chat) { return chat->View()->toPlainText(); }
  static void Click(TfrmChatSingle* chat, const QString& start)
  {
    // Walks every text fragment of the chat view and emits anchorClicked for the first link
    // starting with start, which is the signal a real click on that link sends.
    for (QTextBlock b = chat->View()->document()->begin(); b.isValid(); b = b.next())
      for (auto it = b.begin(); !it.atEnd(); ++it)
        if (const QString href = it.fragment().charFormat().anchorHref(); href.startsWith(start)) {
          emit chat->View()->anchorClicked(QUrl(href));
          return;
        }
    ADD_FAILURE() << "no link " << start.toStdString();
  }
  // With ZAV_SHOTS_DIR set, a picture of the window for a person to look at.
  static void Shot(QWidget* window, const QString& name)
  {
    const QString folder = qEnvironmentVariable("ZAV_SHOTS_DIR");
    if (folder.isEmpty())
      return;
    QApplication::processEvents();
    window->grab().save(QDir(folder).filePath(name + ".png"));
  }
  static bool BothPanesShowPictures(TfrmChatSingle* chat)
  {
    // A call counts as showing pictures only when the friend's pane and the own pane both have a
    // frame.
    return chat->Calls()->FriendView()->Display()->HasFrame() && chat->Calls()->OwnView()->Display()->HasFrame();
  }

  QTemporaryDir dir;
  QTemporaryDir runtime;
  std::unique_ptr<TServerProcess> server;
  std::unique_ptr<TProgramWindows> windows;
  std::unique_ptr<TProgramParts> parts;
  std::unique_ptr<TChildProcess> peer;
  TfrmChatIM* w = nullptr;
};

TEST_F(ChatCallsE2E, AVideoCallFromTheMenuShowsBothPanesAndEndsOnBothSides)
{
  StartPeer({"answer", "--seconds", "60"});
  TfrmChatSingle* chat = OpenSingleChat(kPeer);
  ASSERT_NE(chat, nullptr);
  // A fixed wait gives the friend's process time to sign in before it is called.
  QTest::qWait(1500);  // the friend signs in
  auto* video = chat->findChild<QToolButton*>(QStringLiteral("xbtnVideo"));
  ASSERT_NE(video, nullptr);
  QAction* start = nullptr;
  // The "视频聊天" action is looked up in the video button's menu; if several match, the last one is
  // used.
  for (QAction* a : video->menu()->actions())
    if (a->text() == QStringLiteral("视频聊天"))
      start = a;
  ASSERT_NE(start, nullptr);
  start->trigger();
  EXPECT_TRUE(Shown(chat).contains(QStringLiteral("进行视频连接初始化...")));
  ASSERT_TRUE(SpinUntil([&] { return Shown(chat).contains(QStringLiteral("正在进行视频对话")); }))
      << Shown(chat).toStdString();
  EXPECT_TRUE(chat->Calls()->EndButton()->isVisible());
  ASSERT_TRUE(SpinUntil([&] { return BothPanesShowPictures(chat); }));
  // During the call the shared audio-video host has exactly one user, and after the end it must
  // have none and the sender must be inactive.
  EXPECT_EQ(ChatEnv().av->Uses(), 1);
  Shot(chat, "calls-menu-call");

  chat->Calls()->EndButton()->click();
  EXPECT_TRUE(Shown(chat).contains(QStringLiteral("您 结束了视频对话。"))) << Shown(chat).toStdString();
  EXPECT_FALSE(chat->Calls()->EndButton()->isVisible());
  EXPECT_EQ(ChatEnv().av->Uses(), 0);
  EXPECT_FALSE(ChatEnv().av->Sender().Active());
  int code = -1;
  // The friend must have seen the invitation, the acceptance and the end in this order, then
  // exited with code 0.
  EXPECT_EQ(PeerEvents(&code), (QStringList{"invited", "accepted", "ended"}));
  EXPECT_EQ(code, 0);
  Shot(chat, "calls-menu-ended");
}

TEST_F(ChatCallsE2E, AFriendsCallAcceptedByTheLinkShowsPicturesAndEndsOnBothSides)
{
  StartPeer({"call", QString::number(kProgram.value), "--video", "--seconds", "60"});
  TfrmChatSingle* chat = nullptr;
  // The chat window appears only when the friend's invitation arrives, so it is looked up again on
  // every try.
  ASSERT_TRUE(SpinUntil([&] {
    chat = FindSingleChat(kPeer);
    return chat && Shown(chat).contains(QStringLiteral("邀请您加入视频对话"));
  }));
  Shot(chat, "calls-invited");
  // The accept and stop links carry the friend's number, 10001, after their prefix.
  Click(chat, QStringLiteral("VHAccept_10001"));
  ASSERT_TRUE(SpinUntil([&] { return BothPanesShowPictures(chat); }));
  EXPECT_TRUE(Shown(chat).contains(QStringLiteral("正在进行视频对话")));
  Shot(chat, "calls-accepted");

  Click(chat, QStringLiteral("VHStop_10001"));
  EXPECT_EQ(ChatEnv().av->Uses(), 0);
  int code = -1;
  EXPECT_EQ(PeerEvents(&code), (QStringList{"invited", "accepted", "ended"}));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Shown(chat).contains(QStringLiteral("（已结束）")));
}

}  // namespace
