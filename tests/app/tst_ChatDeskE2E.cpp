// Desktop viewing in the one-to-one chat window, the whole program against a real zavserver (IM server and peer-link
// relay): the program signed in as 10002 views the screen of a friend whose session list runs in this test (10001,
// sharing a picture the test draws), through the real links of the invitation ("RHAccept", "RHdecline") and the
// viewer window; and it invites from "远程桌面" where no screen can be captured.
#include "ChatIM.h"
#include "ChatSingle.h"
#include "ReostDeskunit.h"
#include "ReostFormUnit.h"
#include "VideoDisp.h"
#include "zavAppTestSupport.h"
#include "zavChatCFG.h"
#include "zavChatDesk.h"
#include "zavContactTrees.h"
#include "zavForms.h"
#include "zavProgramParts.h"
#include "zavTestClient.h"
#include "zavTestSupport.h"
#include "zavWBView.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>

namespace {

using namespace zav::e2e;

// Registers a gtest global environment that builds the QApplication these end-to-end tests run in.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);
const TUserNo kPeer{10001}, kProgram{10002};
// The friend's shared screen is 320×240; both the test screen and the checks on the viewer use
// this size.
const QSize kScreen(320, 240);

// The friend's screen: flat coloured cells, moved sideways by shift.
QImage Screen(int shift)
{
  QImage image(kScreen, QImage::Format_RGB888);
  for (int y = 0; y < kScreen.height(); ++y)
    for (int x = 0; x < kScreen.width(); ++x) {
      // Each 16×16 cell gets one colour from its column and row index; pixel x shows the cell of x
      // + shift, so with shift 40 the column at x = 0 is index 2, entered 8 pixels in, and the
      // picture moves 40 pixels left.
      const quint32 c = (quint32((x + shift) / 16) * 2654435761u ^ quint32(y / 16) * 40503u) * 2246822519u;
      image.setPixel(x, y, qRgb(int(c >> 24), int((c >> 16) & 0xFF), int((c >> 8) & 0xFF)));
    }
  return image;
}

// The largest mean difference over 16 × 16 cells (inside their edges) of two pictures of one size.
double WorstCell(const QImage& a, const QImage& b)
{
  // Only the inner 12×12 pixels of each grid cell are compared, and the sum is divided by 12 × 12
  // × 3 = 432: a cell whose red channel is off by 48 everywhere scores 144 × 48 / 432 = 16, which
  // already fails the check for a value below 16.
  double worst = 0;
  for (int ry = 0; ry < kScreen.height(); ry += 16)
    for (int rx = 0; rx < kScreen.width(); rx += 16) {
      double sum = 0;
      for (int y = ry + 2; y < ry + 14; ++y)
        for (int x = rx + 2; x < rx + 14; ++x) {
          const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
          sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
      worst = std::max(worst, sum / (12 * 12 * 3));
    }
  return worst;
}

// A screen that always opens and grabs the current Screen(*shift) picture; the shift is shared
// with the fixture, so changing it changes the next grab.
class TTestScreen : public TReostScreen {
public:
  explicit TTestScreen(std::shared_ptr<int> shift) : shift_(std::move(shift)) {}
  bool Open(QString*) override { return true; }
  QSize Size() const override { return kScreen; }
  const uchar* Grab(int* stride, QString*) override
  {
    // mirrored() flips the rows and rgbSwapped() swaps red and blue, which gives the bottom-up BGR
    // layout the capture code reads.
    const QImage rgb = Screen(*shift_).mirrored().rgbSwapped();  // bottom row first, B G R
    // The bytes are copied into bits_, so the returned pointer stays valid after the local image
    // is gone, until the next Grab.
    bits_ = QByteArray(reinterpret_cast<const char*>(rgb.constBits()), rgb.sizeInBytes());
    *stride = int(rgb.bytesPerLine());
    return reinterpret_cast<const uchar*>(bits_.constData());
  }

private:
  std::shared_ptr<int> shift_;
  QByteArray bits_;
};

// The friend at the other end: a signed-in client with its own session list, fed from its packets on a timer.
struct TPeer {
  TPeer(TServerProcess& server, quint16 relayPort, std::shared_ptr<int> shift) : im(server.tokenPort(), server.imPort())
  {
    // The friend signs in through its own test client; signedIn is checked by the fixture before
    // any test runs.
    signedIn = im.signIn(kPeer);
    TReostEnv env;
    env.transfer.send = [this](const QByteArray& p) { im.send(p); };
    env.transfer.head = [this] { return im.head(); };
    env.transfer.relayAddr = [] { return HostToIP(QStringLiteral("127.0.0.1")); };
    env.transfer.relayPort = relayPort;
    env.transfer.isFriend = [](TUserNo u) { return u == kProgram; };
    env.screen = [shift] { return std::make_unique<TTestScreen>(shift); };
    // No start delay and four chunks per tick, so pictures reach the viewer quickly.
    env.startDelayMs = 0;
    env.pacing.chunksPerTick = 4;
    desk = std::make_unique<TReostHandShakeManage>(env);
    // The session manager registers its packet handlers on manage, which the pump below feeds.
    desk->RegisterHandlers(manage);
    QObject::connect(desk.get(), &TReostHandShakeManage::answered,
                     [this](TUserNo, const QString&, bool accepted) { answer = accepted; });
    QObject::connect(desk.get(), &TReostHandShakeManage::ended,
                     [this](TUserNo, const QString&, bool peerEnded, const QString&) { endedByPeer = peerEnded; });
    // Every 2 ms the four desktop command codes are drained without waiting, and each packet is
    // dispatched to the session handlers.
    QObject::connect(&pump, &QTimer::timeout, [this] {
      for (const TCmdCode code :
           {TCmdCode::CmdReostRequest, TCmdCode::CmdReostResponse, TCmdCode::CmdReostCancel, TCmdCode::CmdReostStop})
        while (auto p = im.waitFor(code, 0))
          manage.Dispatch(*p);
    });
    pump.start(2);
  }

  TTestClient im;
  TPackManage manage;
  std::unique_ptr<TReostHandShakeManage> desk;
  QTimer pump;
  std::optional<bool> answer;
  std::optional<bool> endedByPeer;
  bool signedIn = false;
};

class ChatDeskE2E : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    // DISPLAY is removed so that the program under test cannot capture a screen; TearDown puts it
    // back only if it was set before.
    displayBefore = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");  // the program itself has no screen to share
    server = std::make_unique<TServerProcess>(dir.filePath("server"));
    QString out;
    ASSERT_EQ(server->tool({"seed-demo", "--iterations", "1000"}, &out), 0) << out.toStdString();
    // The same free UDP port is given to the server's transfer relay, to the program's TransPort
    // and to the friend.
    const quint16 relayPort = FreeUdpPort();
    ASSERT_TRUE(server->start({"--trans-port", QString::number(relayPort)}));
    const QString home = dir.filePath("home") + u'/';
    QDir().mkpath(home);
    windows = std::make_unique<TProgramWindows>(CreateProgramWindows(home));
    parts = std::make_unique<TProgramParts>(*windows, home);
    w = windows->frmChatIM.get();
    ChatCFG->ServerList = QStringList{QStringLiteral("127.0.0.1")};
    ChatCFG->TokenPort = server->tokenPort();
    ChatCFG->ServerPort = server->imPort();
    ChatCFG->TransPort = relayPort;
    w->show();
    w->NumberBox()->setEditText(QString::number(kProgram.value));
    w->PasswordBox()->setText(QStringLiteral("123456"));
    w->btnLoginClick();
    ASSERT_TRUE(SpinUntil([&] {
      return w->PanelState() == TfrmChatIM::PanelChatState && w->FriendTree()->GroupUsers(DefaultGroupNo).size() >= 3;
    }));
    TChatEnv env = ChatEnv();
    // Yes/no questions are recorded in questions and answered with answerYes, which is false
    // unless a test changes it.
    env.askYesNo = [this](QWidget*, const QString& text) {
      questions << text;
      return answerYes;
    };
    SetChatEnv(env);
    // The friend is created only after the program has signed in.
    peer = std::make_unique<TPeer>(*server, relayPort, shift);
    ASSERT_TRUE(peer->signedIn);
  }
  void TearDown() override
  {
    // The friend is freed first, which stops its pump timer before the windows go.
    peer.reset();
    if (w)
      w->close();
    parts.reset();
    windows.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!displayBefore.isEmpty())
      qputenv("DISPLAY", displayBefore);
  }

  // The friend invites the program; the window that shows the invitation.
  TfrmChatSingle* Invited()
  {
    QString error;
    // Invite returns a non-empty value on success; otherwise the error text is printed.
    EXPECT_FALSE(peer->desk->Invite(kProgram, &error).isEmpty()) << error.toStdString();
    TfrmChatSingle* chat = nullptr;
    // If the wait runs out, the last window found is returned, which may be null.
    SpinUntil([&] {
      chat = FindSingleChat(kPeer);
      return chat && Shown(chat).contains(QStringLiteral("邀请您开始观看桌面"));
    });
    return chat;
  }
  // With ZAV_SHOTS_DIR set, a picture of the window for a person to look at.
  static void Shot(QWidget* window, const QString& name)
  {
    const QString folder = qEnvironmentVariable("ZAV_SHOTS_DIR");
    if (folder.isEmpty())
      return;
    window->raise();
    QApplication::processEvents();
    window->grab().save(QDir(folder).filePath(name + ".png"));
  }
  static QString Shown(TfrmChatSingle* chat) { return chat->View()->toPlainText(); }
  static QStringList Links(TfrmChatSingle* chat)
  {
    QStringList links;
    // Collects each distinct link of the chat view once, in document order.
    for (QTextBlock b = chat->View()->document()->begin(); b.isValid(); b = b.next())
      for (auto it = b.begin(); !it.atEnd(); ++it)
        if (const QString href = it.fragment().charFormat().anchorHref(); !href.isEmpty() && !links.contains(href))
          links << href;
    return links;
  }
  static void Click(TfrmChatSingle* chat, const QString& start)
  {
    for (const QString& href : Links(chat))
      if (href.startsWith(start)) {
        emit chat->View()->anchorClicked(QUrl(href));
        return;
      }
    // On failure, every link present is printed, to show which prefixes there were.
    ADD_FAILURE() << "no link " << start.toStdString() << " in " << Links(chat).join(' ').toStdString();
  }

  QTemporaryDir dir;
  QTemporaryDir runtime;
  QByteArray displayBefore;
  std::unique_ptr<TServerProcess> server;
  std::unique_ptr<TProgramWindows> windows;
  std::unique_ptr<TProgramParts> parts;
  std::shared_ptr<int> shift = std::make_shared<int>(0);
  std::unique_ptr<TPeer> peer;
  TfrmChatIM* w = nullptr;
  QStringList questions;
  bool answerYes = false;
};

}  // namespace

TEST_F(ChatDeskE2E, TheViewerShowsTheFriendsScreenFollowsItAndClosingItEndsBothSides)
{
  TfrmChatSingle* chat = Invited();
  ASSERT_NE(chat, nullptr);
  Shot(chat, "desk-invitation");
  Click(chat, "RHAccept_");
  TReostForm* viewer = nullptr;
  ASSERT_TRUE(SpinUntil([&] { return (viewer = FindReostForm(kPeer)) != nullptr; }));
  EXPECT_EQ(viewer->windowTitle(), QStringLiteral("远程协助"));
  // Waits until the viewer's picture has the shared screen's size and no cell differs from
  // Screen(s) by 16 or more on average.
  const auto shows = [&](int s) {
    return SpinUntil([&] {
      const QImage& got = viewer->Display()->Picture();
      return got.size() == kScreen && WorstCell(got.convertToFormat(QImage::Format_RGB888), Screen(s)) < 16.0;
    });
  };
  ASSERT_TRUE(shows(0));
  // The friend must have seen the acceptance as true by the time the first picture arrives.
  EXPECT_EQ(peer->answer, std::optional<bool>(true));
  EXPECT_TRUE(Shown(chat).contains(QStringLiteral("进行观看桌面对话")));
  *shift = 40;  // the friend's desktop changes
  ASSERT_TRUE(shows(40));
  Shot(viewer, "desk-viewer");
  Shot(chat, "desk-running");

  // Closing the chat window asks first and is refused either way.
  chat->close();
  // Exactly one question is asked, and because the answer is no, the chat window must stay open.
  EXPECT_EQ(questions, QStringList{QStringLiteral("你有一个观看桌面任务尚未结束, 是否现在结束?")});
  EXPECT_TRUE(chat->isVisible());

  viewer->close();  // message 5139 to the chat window ends the session
  // Closing the viewer ends the session, and the friend must see the end as coming from its peer.
  ASSERT_TRUE(SpinUntil([&] { return peer->endedByPeer.has_value(); }));
  EXPECT_TRUE(*peer->endedByPeer);
  ASSERT_TRUE(SpinUntil([&] { return Shown(chat).contains(QStringLiteral("（已结束）")); }))
      << Shown(chat).toStdString();
  // After the end, the chat must no longer offer a stop link.
  EXPECT_FALSE(Links(chat).join(' ').contains("RHStop_"));
  Shot(chat, "desk-ended");
}

TEST_F(ChatDeskE2E, RefusalAndTheFriendsEndReachTheWindow)
{
  TfrmChatSingle* chat = Invited();
  ASSERT_NE(chat, nullptr);
  // Declining must reach the friend as an answer of false and mark the invitation as refused in
  // the chat.
  Click(chat, "RHdecline_");
  ASSERT_TRUE(SpinUntil([&] { return peer->answer.has_value(); }));
  EXPECT_FALSE(*peer->answer);
  EXPECT_TRUE(Shown(chat).contains(QStringLiteral("（已拒绝）"))) << Shown(chat).toStdString();

  // The answer is cleared so that the wait below sees only the answer to the second invitation.
  peer->answer.reset();
  QString error;
  ASSERT_FALSE(peer->desk->Invite(kProgram, &error).isEmpty());
  // Because links are deduplicated, a count of 1 means exactly one distinct accept link is shown,
  // the one from the new invitation.
  ASSERT_TRUE(SpinUntil([&] { return Links(chat).join(' ').count("RHAccept_") == 1; }));
  Click(chat, "RHAccept_");
  // The viewer window and the friend's answer must both exist before the friend ends the session.
  ASSERT_TRUE(SpinUntil([&] { return FindReostForm(kPeer) != nullptr && peer->answer.has_value(); }));
  peer->desk->StopWith(kProgram);  // the friend ends it
  ASSERT_TRUE(SpinUntil([&] { return Shown(chat).contains(QStringLiteral("结束了观看桌面。")); }))
      << Shown(chat).toStdString();
  EXPECT_TRUE(SpinUntil([&] { return FindReostForm(kPeer) == nullptr; })) << "the viewer window closes";
}

TEST_F(ChatDeskE2E, RemoteDesktopWithoutAScreenSaysWhy)
{
  TfrmChatSingle* chat = OpenSingleChat(kPeer);
  ASSERT_NE(chat, nullptr);
  QAction* remote = nullptr;
  // The "远程桌面" action is searched for in every tool button's menu of the chat window; if several
  // match, the last one is used.
  for (QToolButton* b : chat->findChildren<QToolButton*>())
    if (b->menu())
      for (QAction* a : b->menu()->actions())
        if (a->text() == QStringLiteral("远程桌面"))
          remote = a;
  ASSERT_NE(remote, nullptr);
  remote->trigger();
  EXPECT_TRUE(Shown(chat).contains(QStringLiteral("无法截取屏幕"))) << Shown(chat).toStdString();
  // With no screen to capture, no invitation reaches the friend, so it has no answer.
  EXPECT_FALSE(peer->answer.has_value());
  remote->trigger();  // within three seconds: nothing more
  // The second trigger must not add a second "无法截取屏幕" message.
  EXPECT_EQ(Shown(chat).count(QStringLiteral("无法截取屏幕")), 1);
}
