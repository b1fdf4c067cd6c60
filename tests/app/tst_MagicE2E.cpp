// Magic emoticons through the program's windows against a real zavserver (IM server and its HTTP port): the program
// signed in as 10002 picks on the page zavserver serves from the one-to-one window's button, and is told each of the
// four results; 10001, a client in this process, sends it one, which plays with no chat window open and closes by
// itself.  A crowd window's picker sends nothing.
#include "ChatIM.h"
#include "ChatSingle.h"
#include "uPackMessages.h"
#include "zavAppTestSupport.h"
#include "zavChatCFG.h"
#include "zavChatMngSingle.h"
#include "zavContactTrees.h"
#include "zavCrowdWindow.h"
#include "zavForms.h"
#include "zavProgramParts.h"
#include "zavSelectFlash.h"
#include "zavShowFlash.h"
#include "zavTestClient.h"
#include "zavTestSupport.h"
#include "zavWBView.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace zav::e2e;

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);
const TUserNo kPeer{10001}, kProgram{10002}, kOffline{10003};

template <typename T>
T* OpenWindow()
{
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* t = qobject_cast<T*>(w);
    if (t && !t->isHidden())
      return t;
  }
  return nullptr;
}

class ChatMagicE2E : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    server = std::make_unique<TServerProcess>(dir.filePath("server"));
    ASSERT_TRUE(server->seedDemo());
    // 30 pays for one rose (10), not for a balloon (100).
    ASSERT_EQ(server->tool({"money", "--data", server->dataDir(), "--number", "10002", "--set", "30"}), 0);
    const quint16 httpPort = FreeTcpPort();
    const quint16 relayPort = FreeUdpPort();
    ASSERT_TRUE(server->start({"--http-port", QString::number(httpPort), "--trans-port", QString::number(relayPort)}));
    const QString home = dir.filePath("home") + u'/';
    QDir().mkpath(home);
    windows = std::make_unique<TProgramWindows>(CreateProgramWindows(home));
    parts = std::make_unique<TProgramParts>(*windows, home);
    w = windows->frmChatIM.get();
    ChatCFG->ServerList = QStringList{QStringLiteral("127.0.0.1")};
    ChatCFG->TokenPort = server->tokenPort();
    ChatCFG->ServerPort = server->imPort();
    ChatCFG->TransPort = relayPort;
    ChatCFG->UrlSelectFlash = QStringLiteral("http://127.0.0.1:%1/magic/").arg(httpPort);
    ChatCFG->UrlGetFlash = ChatCFG->UrlSelectFlash;
    w->show();
    w->NumberBox()->setEditText(QString::number(kProgram.value));
    w->PasswordBox()->setText(QStringLiteral("123456"));
    w->btnLoginClick();
    ASSERT_TRUE(SpinUntil([&] {
      return w->PanelState() == TfrmChatIM::PanelChatState && w->FriendTree()->GroupUsers(DefaultGroupNo).size() >= 3 &&
             w->Crowds().Count() >= 1;
    })) << int(w->PanelState())
        << " " << w->FriendTree()->GroupUsers(DefaultGroupNo).size() << " " << w->Crowds().Count();
    peer = std::make_unique<TTestClient>(server->tokenPort(), server->imPort());
    ASSERT_TRUE(peer->signIn(kPeer));
  }
  void TearDown() override
  {
    peer.reset();
    for (QWidget* t : QApplication::topLevelWidgets())
      if (qobject_cast<TfrmSelectFlash*>(t) || qobject_cast<TfrmShowFlash*>(t))
        t->close();
    if (w)
      w->close();
    parts.reset();
    windows.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // The user clicks the window's "选择魔法表情"; the picker, once its page shows the first entry.
  TfrmSelectFlash* OpenPicker(TzavChatMngSingle* input)
  {
    QTest::mouseClick(input->ToolButton(3), Qt::LeftButton);
    TfrmSelectFlash* picker = nullptr;
    EXPECT_TRUE(SpinUntil([&] { return (picker = OpenWindow<TfrmSelectFlash>()) != nullptr; }));
    if (picker) {
      EXPECT_TRUE(SpinUntil([&] { return !Centre(picker, QStringLiteral("m1")).isNull(); }));
    }
    return picker;
  }
  // The middle of the page's element with the id, in the view; null when there is none (yet).
  static QPoint Centre(TfrmSelectFlash* picker, const QString& id)
  {
    QPoint at;
    bool answered = false;
    picker->View()->page()->runJavaScript(
        QStringLiteral("(function(){var e=document.getElementById('%1');if(!e)return null;"
                       "var r=e.getBoundingClientRect();return [r.x+r.width/2,r.y+r.height/2];})()")
            .arg(id),
        [&](const QVariant& v) {
          const QVariantList xy = v.toList();
          if (xy.size() == 2)
            at = QPoint(qRound(xy[0].toDouble()), qRound(xy[1].toDouble()));
          answered = true;
        });
    SpinUntil([&] { return answered; });
    return at;
  }
  // A link the page gets (as another page of the operator could have it), at the top.
  static void AddLink(TfrmSelectFlash* picker, const QString& id, const QString& href)
  {
    bool done = false;
    picker->View()->page()->runJavaScript(
        QStringLiteral("var a=document.createElement('a');a.id='%1';a.href='%2';a.textContent='link';"
                       "a.style='display:block;width:200px;height:30px';document.body.prepend(a);true")
            .arg(id, href),
        [&](const QVariant&) { done = true; });
    SpinUntil([&] { return done; });
  }
  // The user clicks the element with the mouse.
  static bool Click(TfrmSelectFlash* picker, const QString& id)
  {
    const QPoint at = Centre(picker, id);
    if (at.isNull())
      return false;
    QWidget* target = picker->View()->focusProxy() ? picker->View()->focusProxy() : picker->View();
    QTest::mouseClick(target, Qt::LeftButton, {}, at);
    return true;
  }
  // Picks the entry in the window's picker: the picker closes.
  void Pick(TzavChatMngSingle* input, const QString& id, const QString& href = {})
  {
    QPointer<TfrmSelectFlash> picker = OpenPicker(input);
    ASSERT_TRUE(picker);
    if (!href.isEmpty())
      AddLink(picker, id, href);
    ASSERT_TRUE(Click(picker, id));
    EXPECT_TRUE(SpinUntil([&] { return !picker; }));
  }
  static QString Shown(TfrmChatSingle* chat) { return chat->View()->toPlainText(); }

  QTemporaryDir dir;
  QTemporaryDir runtime;
  std::unique_ptr<TServerProcess> server;
  std::unique_ptr<TProgramWindows> windows;
  std::unique_ptr<TProgramParts> parts;
  std::unique_ptr<TTestClient> peer;
  TfrmChatIM* w = nullptr;
};

}  // namespace

TEST_F(ChatMagicE2E, EachResultOfASendingShowsItsTextAndOnlyWhatWasSentIsPaid)
{
  TfrmChatSingle* chat = OpenSingleChat(kPeer);
  ASSERT_NE(chat, nullptr);
  // Enough money: sent, and the friend's client gets the rose.
  Pick(chat->Input(), QStringLiteral("m1"));
  ASSERT_TRUE(SpinUntil([&] { return Shown(chat).contains(QStringLiteral("魔法表情 张三 发送成功")); }))
      << Shown(chat).toStdString();
  const auto arrived = peer->waitFor(TCmdCode::CmdMagicEmotion);
  ASSERT_TRUE(arrived);
  const auto cmd = TCmdMagicEmotion::Read(*arrived);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->MagicNo, 1);
  EXPECT_EQ(cmd->MagicName, QStringLiteral("玫瑰"));
  // A number the catalogue does not have.
  Pick(chat->Input(), QStringLiteral("m77"), QStringLiteral("magic:/77|"));
  ASSERT_TRUE(SpinUntil([&] { return Shown(chat).contains(QStringLiteral("魔法表情发送失败, 指定的魔法表情不存在")); }))
      << Shown(chat).toStdString();
  // Too little money for the balloon.
  Pick(chat->Input(), QStringLiteral("m6"));
  ASSERT_TRUE(SpinUntil([&] { return Shown(chat).contains(QStringLiteral("魔法表情发送失败, 余额不足请充值")); }))
      << Shown(chat).toStdString();
  // A friend who is not signed in.
  TfrmChatSingle* offline = OpenSingleChat(kOffline);
  ASSERT_NE(offline, nullptr);
  Pick(offline->Input(), QStringLiteral("m1"));
  ASSERT_TRUE(SpinUntil([&] { return Shown(offline).contains(QStringLiteral("魔法表情发送失败, 该好友不在线")); }))
      << Shown(offline).toStdString();
  EXPECT_FALSE(Shown(chat).contains(QStringLiteral("该好友不在线")));
  // Only the rose was paid: 30 - 10.
  TTestClient again(server->tokenPort(), server->imPort());
  const auto login = again.login(kProgram, QStringLiteral("123456"));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Own.UserMoney, 20);
}

TEST_F(ChatMagicE2E, ALinkWithoutABarNavigatesInsideThePicker)
{
  TfrmChatSingle* chat = OpenSingleChat(kPeer);
  ASSERT_NE(chat, nullptr);
  QPointer<TfrmSelectFlash> picker = OpenPicker(chat->Input());
  ASSERT_TRUE(picker);
  AddLink(picker, QStringLiteral("plain"), QStringLiteral("/"));
  ASSERT_TRUE(Click(picker, QStringLiteral("plain")));
  // The registration page of the same port shows inside the picker, which stays open.
  EXPECT_TRUE(SpinUntil([&] { return !picker || picker->View()->url().path() == QLatin1String("/"); }));
  ASSERT_TRUE(picker);  // still open: it is freed when it closes
  EXPECT_FALSE(peer->waitFor(TCmdCode::CmdMagicEmotion, 300));
}

TEST_F(ChatMagicE2E, APickInACrowdWindowClosesThePickerAndSendsNothing)
{
  TfrmCrowd* crowd = OpenCrowdChat(w->Crowds().Get(0)->CrowdID);
  ASSERT_NE(crowd, nullptr);
  Pick(crowd->Input(), QStringLiteral("m1"));
  // Then a sending from a one-to-one window: its answer is the first the server gives.
  TfrmChatSingle* chat = OpenSingleChat(kPeer);
  ASSERT_NE(chat, nullptr);
  Pick(chat->Input(), QStringLiteral("m2"));
  const auto arrived = peer->waitFor(TCmdCode::CmdMagicEmotion);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(TCmdMagicEmotion::Read(*arrived)->MagicNo, 2);
  EXPECT_FALSE(crowd->Input()->zavWBView->toPlainText().contains(QStringLiteral("魔法表情")));
}

TEST_F(ChatMagicE2E, AReceivedOnePlaysWithNoChatWindowOpenAndClosesByItself)
{
  if (!QFile::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/Flash/ruffle/ruffle.js")))
    GTEST_SKIP() << "Ruffle is not laid beside the program (scripts/setup fetches it)";
  ASSERT_EQ(FindSingleChat(kPeer), nullptr);
  const auto send = [&](qint32 number) {
    TCmdMagicEmotion cmd;
    cmd.Head = peer->head();
    cmd.NickName = QStringLiteral("张三");
    cmd.Receiver = kProgram;
    cmd.ReceiverName = QStringLiteral("李四");
    cmd.MagicNo = number;
    peer->send(cmd.Write());
    const auto ans = peer->waitFor(TCmdCode::AnsMagicEmotion);
    return ans ? TAnsMagicEmotion::Read(*ans)->Result : -1;
  };
  ASSERT_EQ(send(2), MagicSent);
  QPointer<TfrmShowFlash> player;
  ASSERT_TRUE(SpinUntil([&] { return (player = OpenWindow<TfrmShowFlash>()) != nullptr; }));
  EXPECT_TRUE(SpinUntil([&] { return !player; }));
  EXPECT_EQ(FindSingleChat(kPeer), nullptr);
  // With the window open, it also says so there.
  TfrmChatSingle* chat = OpenSingleChat(kPeer);
  ASSERT_NE(chat, nullptr);
  ASSERT_EQ(send(3), MagicSent);
  EXPECT_TRUE(SpinUntil([&] { return Shown(chat).contains(QStringLiteral("你收到来自 张三 的魔法表情 烟花")); }))
      << Shown(chat).toStdString();
}
