// Files in the one-to-one chat window, the whole program against a real zavserver (IM server and peer-link relay):
// the program signed in as 10002 takes files from a friend's transfer list (10001, in this process) through the real
// links of the offer notice ("TFAccept", "TFdecline", "TFStop", "File://"), and sends one through "发送文件".
#include "ChatIM.h"
#include "ChatSingle.h"
#include "TransmitFileUnit.h"
#include "UserFriendManage.h"
#include "zavAppTestSupport.h"
#include "zavChatCFG.h"
#include "zavChatMngSingle.h"
#include "zavContactTrees.h"
#include "zavForms.h"
#include "zavLocks.h"
#include "zavProgramParts.h"
#include "zavScreenGrab.h"
#include "zavTestClient.h"
#include "zavTestSupport.h"
#include "zavWBView.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QImageReader>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace {

using namespace zav::e2e;

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);
const TUserNo kPeer{10001}, kProgram{10002};

void WriteRandom(const QString& path, qint64 size)
{
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  QByteArray data(size, Qt::Uninitialized);
  QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
  ASSERT_EQ(f.write(data), size);
}

// The friend at the other end: a signed-in client with its own transfer list, fed from its packets on a timer.
struct TPeer {
  TPeer(TServerProcess& server, quint16 relayPort, const QString& incoming) : im(server.tokenPort(), server.imPort())
  {
    signedIn = im.signIn(kPeer);
    TTransferEnv env;
    env.send = [this](const QByteArray& p) { im.send(p); };
    env.head = [this] { return im.head(); };
    env.relayAddr = [] { return HostToIP(QStringLiteral("127.0.0.1")); };
    env.relayPort = relayPort;
    env.incomingDir = incoming;
    env.isFriend = [](TUserNo u) { return u == kProgram; };
    env.offerGapMs = 0;
    env.progressGapMs = 20;
    files = std::make_unique<TTransmitFileManage>(env);
    files->RegisterHandlers(manage);
    QObject::connect(files.get(), &TTransmitFileManage::offerArrived, [this](const TFileOffer& o) {
      offer = o.key;
      offerIsPicture = o.screenshot;
    });
    QObject::connect(files.get(), &TTransmitFileManage::ended,
                     [this](const QString&, TFileOutcome o, const QString& d) {
                       outcome = o;
                       detail = d;
                     });
    QObject::connect(&pump, &QTimer::timeout, [this] {
      for (const TCmdCode code : {TCmdCode::CmdFileRequest, TCmdCode::CmdFileAnswer, TCmdCode::CmdFileCancel,
                                  TCmdCode::CmdFileStop, TCmdCode::CmdFileReady})
        while (auto p = im.waitFor(code, 0))
          manage.Dispatch(*p);
    });
    pump.start(2);
  }

  TTestClient im;
  TPackManage manage;
  std::unique_ptr<TTransmitFileManage> files;
  QTimer pump;
  QString offer;
  bool offerIsPicture = false;
  std::optional<TFileOutcome> outcome;
  QString detail;
  bool signedIn = false;
};

class ChatFilesE2E : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    server = std::make_unique<TServerProcess>(dir.filePath("server"));
    QString out;
    ASSERT_EQ(server->tool({"seed-demo", "--iterations", "1000"}, &out), 0) << out.toStdString();
    const quint16 relayPort = FreeUdpPort();
    ASSERT_TRUE(server->start({"--trans-port", QString::number(relayPort)}));
    const QString home = dir.filePath("home") + u'/';
    QDir().mkpath(home);
    QDir().mkpath(dir.filePath("out"));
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
    })) << int(w->PanelState())
        << " " << w->FriendTree()->GroupUsers(DefaultGroupNo).size();
    // The dialogs answer as the user would.
    TChatEnv env = ChatEnv();
    env.askSavePath = [this](QWidget*, const QString& proposed) {
      proposedName = QFileInfo(proposed).fileName();
      return dir.filePath("out/" + proposedName);
    };
    env.askOpenPath = [this](QWidget*) { return toSend; };
    env.askYesNo = [this](QWidget*, const QString& text) {
      questions << text;
      return answerYes;
    };
    env.openPath = [this](const QString& path) { opened << path; };
    SetChatEnv(env);
    peer = std::make_unique<TPeer>(*server, relayPort, dir.filePath("peer-incoming"));
    ASSERT_TRUE(peer->signedIn);
    // The friend signed in after the program: the program hears of it a moment later, and until then rightly warns
    // that the friend is not online.
    ASSERT_TRUE(SpinUntil([&] {
      const std::lock_guard guard(csUser);
      const TUserRec* rec = w->Friends().Find(kPeer);
      return rec && rec->Status == StatusOnline;
    }));
  }
  void TearDown() override
  {
    peer.reset();
    if (w)
      w->close();
    parts.reset();
    windows.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // The friend offers a file; the window that shows its notice.
  TfrmChatSingle* OfferToProgram(const QString& path, QString* key)
  {
    QString error;
    *key = peer->files->Offer(kProgram, path, false, &error);
    EXPECT_FALSE(key->isEmpty()) << error.toStdString();
    TfrmChatSingle* chat = nullptr;
    SpinUntil([&] {
      chat = FindSingleChat(kPeer);
      return chat && Shown(chat).contains(QStringLiteral("要给您发送文件"));
    });
    return chat;
  }
  // With ZAV_SHOTS_DIR set, a picture of the window for a person to look at.
  static void Shot(TfrmChatSingle* chat, const QString& name)
  {
    const QString folder = qEnvironmentVariable("ZAV_SHOTS_DIR");
    if (folder.isEmpty())
      return;
    chat->raise();
    chat->activateWindow();
    chat->View()->ScrollToBottom();
    QApplication::processEvents();
    chat->grab().save(QDir(folder).filePath(name + ".png"));
  }
  static QString Shown(TfrmChatSingle* chat) { return chat->View()->toPlainText(); }
  // The link targets the conversation shows, in their order.
  static QStringList Links(TfrmChatSingle* chat)
  {
    QStringList links;
    for (QTextBlock b = chat->View()->document()->begin(); b.isValid(); b = b.next())
      for (auto it = b.begin(); !it.atEnd(); ++it)
        if (const QString href = it.fragment().charFormat().anchorHref(); !href.isEmpty() && !links.contains(href))
          links << href;
    return links;
  }
  // The pictures the conversation shows: the names of its images that the view can load.
  static QStringList Pictures(TfrmChatSingle* chat)
  {
    QStringList pictures;
    QTextDocument* doc = chat->View()->document();
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
      for (auto it = b.begin(); !it.atEnd(); ++it)
        if (const QTextCharFormat f = it.fragment().charFormat(); f.isImageFormat()) {
          const QString name = f.toImageFormat().name();
          if (!doc->resource(QTextDocument::ImageResource, QUrl(name)).isNull() && !pictures.contains(name))
            pictures << name;
        }
    return pictures;
  }
  // The user clicks the shown link that starts with the text.
  static void Click(TfrmChatSingle* chat, const QString& start)
  {
    for (const QString& href : Links(chat))
      if (href.startsWith(start)) {
        emit chat->View()->anchorClicked(QUrl(href));
        return;
      }
    ADD_FAILURE() << "no link " << start.toStdString() << " in " << Links(chat).join(' ').toStdString();
  }

  QTemporaryDir dir;
  QTemporaryDir runtime;
  std::unique_ptr<TServerProcess> server;
  std::unique_ptr<TProgramWindows> windows;
  std::unique_ptr<TProgramParts> parts;
  std::unique_ptr<TPeer> peer;
  TfrmChatIM* w = nullptr;
  QString proposedName, toSend;
  QStringList questions, opened;
  bool answerYes = false;
};

TEST_F(ChatFilesE2E, AnAcceptedFileArrivesIntactAndItsLinkOpensIt)
{
  const QString src = dir.filePath("报告 一.bin");
  WriteRandom(src, 300 * 1024 + 5);
  QString key;
  TfrmChatSingle* chat = OfferToProgram(src, &key);
  ASSERT_NE(chat, nullptr);
  EXPECT_TRUE(chat->isVisible());
  EXPECT_TRUE(Links(chat).contains("TFAccept_" + key)) << Links(chat).join(' ').toStdString();
  Shot(chat, "offer-notice");

  Click(chat, "TFAccept_" + key);
  EXPECT_EQ(proposedName, QStringLiteral("报告 一.bin"));
  ASSERT_TRUE(SpinUntil([&] { return peer->outcome.has_value(); }));
  EXPECT_EQ(*peer->outcome, TFileOutcome::Completed);
  ASSERT_TRUE(SpinUntil([&] { return Shown(chat).contains(QStringLiteral("文件接受完毕")); }))
      << Shown(chat).toStdString();
  const QString arrived = dir.filePath("out/报告 一.bin");
  EXPECT_EQ(Md5Of(arrived), Md5Of(src));
  EXPECT_TRUE(Shown(chat).contains(QStringLiteral("您成功的从")));
  Shot(chat, "finished-link");

  // The finished file's link, spaces and all, opens that very file.
  Click(chat, QStringLiteral("about:blankFile://_") + dir.filePath("out/报告"));
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened.front(), arrived);
}

TEST_F(ChatFilesE2E, ARefusedFileEndsOnBothSides)
{
  const QString src = dir.filePath("refused.bin");
  WriteRandom(src, 4096);
  QString key;
  TfrmChatSingle* chat = OfferToProgram(src, &key);
  ASSERT_NE(chat, nullptr);
  Click(chat, "TFdecline_" + key);
  ASSERT_TRUE(SpinUntil([&] { return peer->outcome.has_value(); }));
  EXPECT_EQ(*peer->outcome, TFileOutcome::Refused);
  EXPECT_TRUE(Shown(chat).contains(QStringLiteral("您已拒绝接受此文件")));
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("out/refused.bin")));
}

// While it runs (the acceptance and the clicks below come before the event loop turns again, so the end of the
// transfer cannot be reported in between), closing is refused with the question and the transfer runs on after no;
// the stop link ends it on both sides.
TEST_F(ChatFilesE2E, ARunningFileKeepsTheWindowOpenAndItsStopLinkEndsIt)
{
  const QString src = dir.filePath("big.bin");
  WriteRandom(src, 16 * 1024 * 1024);
  QString key;
  TfrmChatSingle* chat = OfferToProgram(src, &key);
  ASSERT_NE(chat, nullptr);
  Click(chat, "TFAccept_" + key);
  EXPECT_TRUE(Shown(chat).contains(QStringLiteral("准备接受文件...")));
  Shot(chat, "running-stop-link");

  answerYes = false;
  EXPECT_FALSE(chat->close());
  ASSERT_EQ(questions.size(), 1);
  EXPECT_EQ(questions.front(), QStringLiteral("你有一个传送文件任务尚未结束, 是否现在结束?"));
  EXPECT_EQ(FindSingleChat(kPeer), chat);
  EXPECT_FALSE(peer->outcome.has_value());

  Click(chat, "TFStop_" + key);
  ASSERT_TRUE(SpinUntil([&] { return peer->outcome.has_value(); }));
  EXPECT_EQ(*peer->outcome, TFileOutcome::Interrupted);
  EXPECT_TRUE(Shown(chat).contains(QStringLiteral("您中断了此文件的传输"))) << Shown(chat).toStdString();
  Shot(chat, "stopped");
  EXPECT_TRUE(chat->close());  // nothing runs any more
  EXPECT_EQ(questions.size(), 1);
}

// Closing with yes ends the transfer (the friend hears of it), and this close is still refused.
TEST_F(ChatFilesE2E, ClosingWithYesStopsTheTransferAndTheNextCloseCloses)
{
  const QString src = dir.filePath("big.bin");
  // Large enough for a progress report to show when a picture of it is wanted.
  WriteRandom(src, qEnvironmentVariableIsEmpty("ZAV_SHOTS_DIR") ? 16 * 1024 * 1024 : 256 * 1024 * 1024);
  QString key;
  TfrmChatSingle* chat = OfferToProgram(src, &key);
  ASSERT_NE(chat, nullptr);
  Click(chat, "TFAccept_" + key);
  if (!qEnvironmentVariableIsEmpty("ZAV_SHOTS_DIR") &&
      SpinUntil([&] { return Shown(chat).contains(QStringLiteral("已传输")) || peer->outcome.has_value(); }) &&
      !peer->outcome.has_value())
    Shot(chat, "progress");
  answerYes = true;
  EXPECT_FALSE(chat->close());
  ASSERT_TRUE(SpinUntil([&] { return peer->outcome.has_value(); }));
  EXPECT_EQ(*peer->outcome, TFileOutcome::Interrupted);
  EXPECT_TRUE(chat->close());
}

TEST_F(ChatFilesE2E, AFileSentFromTheMenuArrivesIntact)
{
  toSend = dir.filePath("sent.bin");
  WriteRandom(toSend, 200 * 1024 + 3);
  TfrmChatSingle* chat = OpenSingleChat(kPeer);
  ASSERT_NE(chat, nullptr);
  QAction* sendFile = nullptr;
  for (QAction* a : chat->findChild<QToolButton*>(QStringLiteral("xbtnFile"))->menu()->actions())
    if (a->text() == QStringLiteral("发送文件"))
      sendFile = a;
  ASSERT_NE(sendFile, nullptr);
  sendFile->trigger();
  ASSERT_TRUE(SpinUntil([&] { return !peer->offer.isEmpty(); }));
  EXPECT_TRUE(Shown(chat).contains(QStringLiteral("等待对方回应...")));
  EXPECT_FALSE(Shown(chat).contains(QStringLiteral("不在线")));  // the friend is online
  sendFile->trigger();                                           // within 3 s: nothing

  QString error;
  const QString target = dir.filePath("peer-out.bin");
  ASSERT_TRUE(peer->files->Accept(peer->offer, target, false, &error)) << error.toStdString();
  ASSERT_TRUE(SpinUntil([&] { return peer->outcome.has_value(); }));
  ASSERT_EQ(*peer->outcome, TFileOutcome::Completed) << peer->detail.toStdString();
  EXPECT_EQ(Md5Of(peer->detail), Md5Of(toSend));
  ASSERT_TRUE(SpinUntil([&] { return Shown(chat).contains(QStringLiteral("文件发送完毕")); }))
      << Shown(chat).toStdString();
  Shot(chat, "sent");
  EXPECT_EQ(peer->files->Count(), 0);  // the second click offered nothing
}

// Two offers at once: each has its own notice and links; one arrives while the other waits, then that one is refused.
TEST_F(ChatFilesE2E, TwoOffersInOneWindowKeepTheirOwnNotices)
{
  const QString first = dir.filePath("first.bin"), second = dir.filePath("second.bin");
  WriteRandom(first, 64 * 1024);
  WriteRandom(second, 96 * 1024 + 1);
  QString firstKey, secondKey, error;
  TfrmChatSingle* chat = OfferToProgram(first, &firstKey);
  ASSERT_NE(chat, nullptr);
  secondKey = peer->files->Offer(kProgram, second, false, &error);
  ASSERT_FALSE(secondKey.isEmpty()) << error.toStdString();
  ASSERT_TRUE(SpinUntil([&] { return Links(chat).contains("TFAccept_" + secondKey); }));
  EXPECT_EQ(FindSingleChat(kPeer), chat);
  EXPECT_TRUE(Links(chat).contains("TFAccept_" + firstKey));

  Click(chat, "TFAccept_" + secondKey);
  ASSERT_TRUE(SpinUntil([&] { return Shown(chat).contains(QStringLiteral("文件接受完毕")); }))
      << Shown(chat).toStdString();
  Click(chat, "TFdecline_" + firstKey);
  ASSERT_TRUE(SpinUntil([&] { return Shown(chat).contains(QStringLiteral("文件接受完毕")); }))
      << Shown(chat).toStdString();
  EXPECT_TRUE(Shown(chat).contains(QStringLiteral("您已拒绝接受此文件")));
  EXPECT_EQ(Md5Of(dir.filePath("out/second.bin")), Md5Of(second));
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("out/first.bin")));
}

// Refusing one of two offers from the same friend, then accepting the other: the other arrives (the relay counts
// each offer of a pair of users until its own answer).
TEST_F(ChatFilesE2E, RefusingOneOfferLeavesTheOtherToArrive)
{
  const QString first = dir.filePath("first.bin"), second = dir.filePath("second.bin");
  WriteRandom(first, 64 * 1024);
  WriteRandom(second, 96 * 1024 + 1);
  QString firstKey, error;
  TfrmChatSingle* chat = OfferToProgram(first, &firstKey);
  ASSERT_NE(chat, nullptr);
  const QString secondKey = peer->files->Offer(kProgram, second, false, &error);
  ASSERT_TRUE(SpinUntil([&] { return Links(chat).contains("TFAccept_" + secondKey); }));
  Click(chat, "TFdecline_" + firstKey);
  Click(chat, "TFAccept_" + secondKey);
  ASSERT_TRUE(SpinUntil([&] { return Shown(chat).contains(QStringLiteral("文件接受完毕")); }))
      << Shown(chat).toStdString();
  EXPECT_EQ(Md5Of(dir.filePath("out/second.bin")), Md5Of(second));
}

// A screen with something on it: the real one where it can be read (a picture of it is then wanted), else a
// drawing of the same kind.
QImage TestScreen(QString* why)
{
  QImage screen = GrabScreen(why);
  if (!screen.isNull())
    return screen;
  screen = QImage(640, 480, QImage::Format_RGB32);
  screen.fill(QColor(0xea, 0xf3, 0xfb));
  QPainter p(&screen);
  p.fillRect(40, 40, 300, 160, QColor(0x0d, 0x5d, 0xb3));
  p.setPen(Qt::white);
  p.drawText(QRect(40, 40, 300, 160), Qt::AlignCenter, QStringLiteral("截屏 测试"));
  return screen;
}

// A friend's screenshot is taken without asking, shown once it has arrived, and its link saves it as the picture
// format the chosen name asks for.
TEST_F(ChatFilesE2E, AScreenshotFromAFriendShowsAsAPictureAndSaves)
{
  const QString src = dir.filePath("1765000000000.jpg");
  QString why;
  ASSERT_TRUE(TestScreen(&why).copy(0, 0, 400, 300).save(src, "JPG"));
  QString error;
  const QString key = peer->files->Offer(kProgram, src, true, &error);
  ASSERT_FALSE(key.isEmpty()) << error.toStdString();
  ASSERT_TRUE(SpinUntil([&] { return peer->outcome.has_value(); }));
  ASSERT_EQ(*peer->outcome, TFileOutcome::Completed) << peer->detail.toStdString();
  TfrmChatSingle* chat = nullptr;
  ASSERT_TRUE(SpinUntil([&] {
    chat = FindSingleChat(kPeer);
    return chat && Shown(chat).contains(QStringLiteral("给您发了截屏图"));
  }));
  const QString kept = dir.filePath("home/Screens/10001/R1765000000000.jpg");
  EXPECT_EQ(Md5Of(kept), Md5Of(src));
  EXPECT_EQ(Pictures(chat), QStringList{kept});
  EXPECT_TRUE(questions.isEmpty());  // nobody was asked
  Shot(chat, "received-screenshot");

  Click(chat, "TFileSav_10001_R1765000000000.jpg");
  EXPECT_EQ(proposedName, QStringLiteral("截屏图.bmp"));
  const QString saved = dir.filePath("out/截屏图.bmp");
  EXPECT_EQ(QImageReader::imageFormat(saved), "bmp");
  EXPECT_EQ(QImage(saved).size(), QSize(400, 300));
}

// "截屏" in the input panel: the part of the screen the user picks goes to the friend as a picture; a screen that
// cannot be read says so and offers nothing.
TEST_F(ChatFilesE2E, TheScreenshotButtonSendsThePickedPart)
{
  TfrmChatSingle* chat = OpenSingleChat(kPeer);
  ASSERT_NE(chat, nullptr);
  TChatEnv env = ChatEnv();
  env.screenShot.grab = [](QString* why) {
    *why = QStringLiteral("没有 X11 显示");
    return QImage();
  };
  env.screenShot.pick = [](const QImage& screen) { return screen.rect(); };
  SetChatEnv(env);
  chat->Input()->ToolButton(4)->click();
  EXPECT_TRUE(Shown(chat).contains(QStringLiteral("无法截屏：没有 X11 显示"))) << Shown(chat).toStdString();

  env.screenShot.grab = TestScreen;
  env.screenShot.pick = [](const QImage&) { return QRect(20, 30, 240, 120); };
  SetChatEnv(env);
  chat->Input()->ToolButton(4)->click();
  ASSERT_TRUE(SpinUntil([&] { return !peer->offer.isEmpty(); })) << Shown(chat).toStdString();
  EXPECT_TRUE(peer->offerIsPicture);
  ASSERT_EQ(Pictures(chat).size(), 1);
  EXPECT_TRUE(Pictures(chat).front().startsWith(dir.filePath("home/Screens/")));
  EXPECT_TRUE(Shown(chat).contains(QStringLiteral("您给")));
  Shot(chat, "sent-screenshot");
  const QString sent = Pictures(chat).front();
  QString error;
  ASSERT_TRUE(peer->files->Accept(peer->offer, dir.filePath("peer-shot.jpg"), false, &error)) << error.toStdString();
  ASSERT_TRUE(SpinUntil([&] { return peer->outcome.has_value(); }));
  ASSERT_EQ(*peer->outcome, TFileOutcome::Completed) << peer->detail.toStdString();
  EXPECT_EQ(Md5Of(peer->detail), Md5Of(sent));
  EXPECT_EQ(QImage(peer->detail).size(), QSize(240, 120));
}

}  // namespace
