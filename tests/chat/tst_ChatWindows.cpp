// The chat widgets offscreen: what the editor sends for what was typed and inserted, the pickers' pages and
// previews, the viewer's harmless rendering and link commands, and OpenSingleChat's refusal of non-friends.
#include "ChatHistory.h"
#include "ChatIMData.h"
#include "ChatSingle.h"
#include "UserFriendManage.h"
#include "UserGroup.h"
#include "frmChatHistory.h"
#include "uChatHandlers.h"
#include "uUserManage_IM.h"
#include "zavScreenShot.h"
#include "zavSelectEmotion.h"
#include "zavTestSupport.h"
#include "zavWBEdit.h"
#include "zavWBView.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTreeWidget>

#include <functional>
#include <optional>

namespace {

// Registered at static initialisation. gtest owns the environment and sets it up before any test,
// so the widgets below run under it.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);

TEST(ChatEditor, TypedTextAndEmoticonsBecomeChatText)
{
  TzavWBEdit edit;
  edit.SetEmotionPath(QStringLiteral("/p/picture/"));
  edit.SetEmotionLists({{1, QStringLiteral("笑")}}, {{3, 10}, {4, 15}});
  // The two typed spaces come back as one, and the angle brackets come back escaped.
  QTest::keyClicks(&edit, QStringLiteral("a <b>  c"));
  edit.InsertEmotion(1);
  edit.InsertEmotion3D(3);
  edit.InsertEmotion3D(4);
  qint32 price = 0;
  // Codes follow in insertion order. The price is the 3D prices 10 + 15 = 25; the ordinary
  // emoticon costs nothing.
  EXPECT_EQ(edit.GetChatText(&price), QStringLiteral("a &lt;b&gt; c\\e0001\\E0003\\E0004"));
  EXPECT_EQ(price, 25);

  QString sent;
  QObject::connect(&edit, &TzavWBEdit::enterChat, [&](const QString& text, qint32) { sent = text; });
  // Ctrl+Return starts a new line without sending; the plain Return afterwards emits enterChat.
  QTest::keyClick(&edit, Qt::Key_Return, Qt::ControlModifier);
  QTest::keyClicks(&edit, QStringLiteral("second line"));
  QTest::keyClick(&edit, Qt::Key_Return);
  EXPECT_EQ(sent, QStringLiteral("a &lt;b&gt; c\\e0001\\E0003\\E0004"));  // only the first line travels
}

TEST(ChatEditor, FontChoiceBuildsTheStyleAndCapsTheSize)
{
  TzavWBEdit edit;
  TChatFont f;
  f.Face = QStringLiteral("Arial");
  f.SizePt = 12;
  f.Bold = true;
  f.Color = 0x0000FF;
  // 12 is under the size cap, so it stays, and colour 0x0000FF is written as #ff0000.
  edit.ApplyFont(f, true);
  EXPECT_EQ(edit.FontStyle, QStringLiteral("font:bold 12pt Arial; color:#ff0000"));
}

TEST(EmotionPicker, PagesAndPreviewSides)
{
  // 91 icons, numbered 0 to 90.
  std::vector<TfrmSelectEmotion::TIcon> icons(91);
  for (int i = 0; i < 91; ++i)
    icons[static_cast<size_t>(i)].Id = i;
  TfrmSelectEmotion picker(false, icons);
  // Page 1 of 2. The first page holds icons 0 to 89, as the click below shows.
  EXPECT_EQ(picker.PageLabel(), QStringLiteral("1/2"));
  EXPECT_TRUE(picker.NextEnabled());
  EXPECT_FALSE(picker.PrevEnabled());
  // Icon 2 shows its preview on the right and icon 12 on the left.
  EXPECT_EQ(picker.PreviewSideFor(2), TfrmSelectEmotion::TPreviewSide::Right);
  EXPECT_EQ(picker.PreviewSideFor(12), TfrmSelectEmotion::TPreviewSide::Left);
  picker.SetPage(1);
  EXPECT_EQ(picker.PageLabel(), QStringLiteral("2/2"));
  EXPECT_FALSE(picker.NextEnabled());
  qint32 picked = -1;
  QObject::connect(&picker, &TfrmSelectEmotion::picked, [&](qint32 id) { picked = id; });
  // (5, 5) lies in the first cell, which on page 2 is icon 90.
  QTest::mouseClick(&picker, Qt::LeftButton, {}, QPoint(5, 5));  // first icon of page 2
  EXPECT_EQ(picked, 90);
  // 50 3D icons fit on one page.
  TfrmSelectEmotion picker3D(true, std::vector<TfrmSelectEmotion::TIcon>(50));
  EXPECT_EQ(picker3D.PageLabel(), QStringLiteral("1/1"));
}

TEST(ChatViewer, PeerHtmlIsShownAsTextAndOnlyOwnNoticesCarryCommands)
{
  TzavWBView view;
  view.InitPage(TUserNo{1}, {}, true, QStringLiteral("/p/picture/"));
  // A peer's name with tags, and a message holding a command link, a remote image and an emoticon
  // code.
  view.AddChat(TUserNo{2}, QStringLiteral("<i>x</i>"), true, false,
               QStringLiteral("<a href=\"VHAccept_9\">go</a><img src=\"http://evil/x\">\\e0001"),
               QDateTime::currentDateTime());
  const QString html = view.toHtml();
  EXPECT_FALSE(html.contains(QStringLiteral("VHAccept")));
  EXPECT_FALSE(html.contains(QStringLiteral("http://evil")));
  // The name shows as its literal text, tags and all.
  EXPECT_TRUE(view.toPlainText().contains(QStringLiteral("<i>x</i>")));

  // Own notices keep their links and can be found again by key; ReplaceHtml reports whether the
  // key was found.
  view.AddHtml(QStringLiteral("<a href=\"TFCancel_k1\">取消</a>"), QStringLiteral("offer"));
  EXPECT_TRUE(view.ReplaceHtml(QStringLiteral("offer"), QStringLiteral("已取消")));
  EXPECT_TRUE(view.toPlainText().contains(QStringLiteral("已取消")));
  EXPECT_FALSE(view.ReplaceHtml(QStringLiteral("none"), QString()));

  // The about:blank prefix is stripped and the prefix is matched without regard to case.
  // Everything after the first underscore, later underscores included, becomes the Id.
  const TLinkCommand c = ParseLinkCommand(QStringLiteral("about:blankvhaccept_10001_7"));
  EXPECT_EQ(c.Prefix, QStringLiteral("VHAccept"));
  EXPECT_EQ(c.Id, QStringLiteral("10001_7"));
  // A link that is not a command has an empty prefix.
  EXPECT_TRUE(ParseLinkCommand(QStringLiteral("http://x/")).Prefix.isEmpty());
}

TEST(SingleChat, OpensOncePerFriendAndNeverForOthers)
{
  TUserManage users;
  TUserFriendManage friends;
  TUserRec own;
  own.UserID = TUserNo{1};
  own.NickName = QStringLiteral("我");
  const auto add = [&](int id, int group) {
    TUserRec r;
    r.UserID = TUserNo{id};
    r.NickName = QStringLiteral("友%1").arg(id);
    r.FriendGroupID = TGroupNo{group};
    friends.Add(users.AddOrUpdate(r));
  };
  // User 2 goes in group -1 and user 3 in group -3.
  add(2, -1);
  add(3, -3);
  QStringList unread;
  TChatHandlers chat(users, friends, own, unread);
  TChatEnv env;
  env.chat = &chat;
  env.users = &users;
  env.friends = &friends;
  env.own = &own;
  SetChatEnv(env);
  // A friend's window is titled with the friend's nickname.
  TfrmChatSingle* w = OpenSingleChat(TUserNo{2});
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowTitle(), QStringLiteral("与 友2 聊天中"));
  // A second call returns the same window instead of opening another.
  EXPECT_EQ(OpenSingleChat(TUserNo{2}), w);
  EXPECT_EQ(OpenSingleChat(TUserNo{3}), nullptr);  // blacklisted
  EXPECT_EQ(OpenSingleChat(TUserNo{4}), nullptr);  // unknown
  // With nothing stored for the friend, the history pane's label reads 0 of 0 pages.
  w->btnHistoryClick();
  EXPECT_EQ(w->HistoryLabel()->text(), QStringLiteral("第0/0页"));
  w->close();
  // close schedules deletion, and delivering the deferred deletes destroys the window, after which
  // FindSingleChat no longer finds it.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(FindSingleChat(TUserNo{2}), nullptr);
}

TEST(ChatHistoryWindow, OpenedForAUserShowsTheConversationAndNamesTheGroups)
{
  QTemporaryDir dir;
  TdatChatIM store(dir.path());
  ASSERT_TRUE(store.OpenStore(TUserNo{1}));
  TUserManage users;
  TUserFriendManage friends;
  TUserGroup groups;
  // Group 5, named 同学, is the friend's group, and its name must appear as the tree's first
  // top-level item.
  groups.Add(TGroupRec{TGroupNo{5}, QStringLiteral("同学")});
  TUserRec own;
  own.UserID = TUserNo{1};
  own.NickName = QStringLiteral("我");
  TUserRec r;
  r.UserID = TUserNo{2};
  r.NickName = QStringLiteral("友2");
  r.FriendGroupID = TGroupNo{5};
  friends.Add(users.AddOrUpdate(r));
  // One stored message from the friend makes exactly one page.
  ASSERT_TRUE(store.AppendChatMessage(TUserNo{2}, QStringLiteral("友2"), true, QDateTime::currentDateTime(),
                                      QStringLiteral("你好"), QStringLiteral("我"), TUserNo{1}));
  QStringList unread;
  TChatHandlers chat(users, friends, own, unread);
  TChatEnv env;
  env.chat = &chat;
  env.users = &users;
  env.friends = &friends;
  env.groups = &groups;
  env.store = &store;
  env.own = &own;
  SetChatEnv(env);
  TfrmChatHistory* w = OpenChatHistory(TUserNo{2});
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->History().PageCount(), 1);
  EXPECT_EQ(w->Tree()->topLevelItem(0)->text(0), QStringLiteral("同学"));
  w->close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Clears the environment so later tests see no pointers to this test's locals, which are
  // destroyed at return.
  SetChatEnv({});
}

}  // namespace

namespace {

// The vertical alignments of the emoticons a document shows, in order.
std::vector<int> EmoticonAlignments(const QTextDocument& doc)
{
  // Walks every fragment of every block; image fragments whose name contains Emotion are the
  // emoticons, ordinary or 3D.
  std::vector<int> out;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it)
      if (const QTextCharFormat f = it.fragment().charFormat();
          f.isImageFormat() && f.toImageFormat().name().contains(QStringLiteral("Emotion")))
        out.push_back(f.verticalAlignment());
  return out;
}

// Emoticons sit centred on the text line wherever a message shows: typed into the editor, in the conversation, on a
// history page (they stood on the base line, with the text at their foot).
TEST(Emoticons, SitOnTheTextLineWhereverAMessageShows)
{
  const QString folder = QStringLiteral("/p/picture/");
  // One ordinary and one 3D emoticon, the same pair the editor gets below, so each document holds
  // two.
  const QString html = QStringLiteral("<FONT STYLE=\"font:9pt Arial; color:#000000\">a\\e0001b\\E0002c</FONT>");
  TzavWBEdit edit;
  edit.SetEmotionPath(folder);
  edit.SetEmotionLists({{1, QStringLiteral("笑")}}, {{2, 10}});
  QTest::keyClicks(&edit, QStringLiteral("a"));
  edit.InsertEmotion(1);
  edit.InsertEmotion3D(2);
  TzavWBView view;
  view.InitPage(TUserNo{1}, {}, true, folder);
  view.AddChat(TUserNo{2}, QStringLiteral("n"), true, false, html, QDateTime::currentDateTime());
  QTextBrowser page;
  TfrmChatHistory::ShowHtml(&page, ChatHtmlForView(html, true, folder));
  // Each document must show exactly two emoticons, both with AlignMiddle.
  const std::vector<int> middle(2, QTextCharFormat::AlignMiddle);
  const std::pair<const char*, const QTextDocument*> documents[] = {
      {"editor", edit.document()}, {"viewer", view.document()}, {"history page", page.document()}};
  for (const auto& [name, doc] : documents)
    EXPECT_EQ(EmoticonAlignments(*doc), middle) << name;
}

TEST(ChatViewer, MessagesShowInTheirFontAndColour)
{
  TzavWBView view;
  view.InitPage(TUserNo{1}, {}, true, QStringLiteral("/p/picture/"));
  view.AddChat(TUserNo{2}, QStringLiteral("n"), true, false,
               QStringLiteral("<FONT STYLE=\"font:bold italic 14pt DejaVu Sans; color:#c00000\">  styled</FONT>"),
               QDateTime::currentDateTime());
  QTextCursor cursor = view.document()->find(QStringLiteral("styled"));
  ASSERT_FALSE(cursor.isNull());
  // The style's bold, italic, colour #c00000 and 14pt must all reach the characters' format.
  const QTextCharFormat format = cursor.charFormat();
  EXPECT_EQ(format.fontWeight(), QFont::Bold);
  EXPECT_TRUE(format.fontItalic());
  EXPECT_EQ(format.foreground().color(), QColor(0xc0, 0, 0));
  EXPECT_EQ(format.fontPointSize(), 14);
}

// The region picker shows the screen at its own size: what the user drags out is taken in the picture's pixels.
TEST(ScreenPicker, TheDraggedPartIsTakenInThePicturesPixels)
{
  // A light 800×600 picture with a blue block, handed to the picker as the screen.
  QImage screen(800, 600, QImage::Format_RGB32);
  screen.fill(QColor(0xea, 0xf3, 0xfb));
  QPainter(&screen).fillRect(100, 100, 300, 200, QColor(0x0d, 0x5d, 0xb3));
  // Each gesture is made on a widget at half the picture's size, so points double. A drag between
  // (60, 30) and (160, 80) picks (120, 60) to (320, 160), which is 200×100, in either direction.
  // Enter takes the whole picture; a click then Esc, or the right button, gives an empty
  // rectangle.
  const struct {
    const char* gesture;
    std::function<void(QWidget*)> act;
    QRect picked;
  } cases[] = {
      {"drag",
       [](QWidget* w) {
         QTest::mousePress(w, Qt::LeftButton, {}, QPoint(60, 30));
         // The release point differs from the last move, and the expected rectangle follows the
         // release.
         QTest::mouseMove(w, QPoint(120, 80));
         // When ZAV_SHOTS_DIR is set, saves a picture of the picker mid-drag into that folder.
         if (const QString folder = qEnvironmentVariable("ZAV_SHOTS_DIR"); !folder.isEmpty())
           w->grab().save(QDir(folder).filePath("screen-picker.png"));
         QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(160, 80));
       },
       QRect(120, 60, 200, 100)},
      {"drag upwards",
       [](QWidget* w) {
         QTest::mousePress(w, Qt::LeftButton, {}, QPoint(160, 80));
         QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(60, 30));
       },
       QRect(120, 60, 200, 100)},
      {"a mere click, then Esc",
       [](QWidget* w) {
         QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(60, 30));
         QTest::keyClick(w, Qt::Key_Escape);
       },
       QRect()},
      {"Enter", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Return); }, QRect(0, 0, 800, 600)},
      {"right button", [](QWidget* w) { QTest::mouseClick(w, Qt::RightButton, {}, QPoint(60, 30)); }, QRect()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gesture);
    auto* picker = new TfrmScreenPicker(screen);
    // At half size, each widget pixel stands for two picture pixels.
    picker->resize(400, 300);  // half the picture's size
    picker->show();
    std::optional<QRect> picked;
    QObject::connect(picker, &TfrmScreenPicker::done, [&picked](const QRect& r) { picked = r; });
    c.act(picker);
    // Every gesture must end in done, including the ones that end with an empty rectangle.
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(*picked, c.picked);
    // Runs the pending deferred deletions before the next case; each picker is created without a
    // parent.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace
