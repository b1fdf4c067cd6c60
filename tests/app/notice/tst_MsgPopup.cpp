// System pop-ups offscreen: where they stand, what their text can become, and their close after ten seconds.
#include "zavMsgPopup.h"
#include "zavTestSupport.h"

#include <QApplication>
#include <QEventLoop>
#include <QScreen>
#include <QTextBrowser>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment<QApplication>);

// One placement case: the available work area, the pop-up size, how many pop-ups are open counting
// the new one, and the expected top-left corner.
struct PositionCase {
  const char* name;
  QRect work;
  QSize size;
  int count;
  QPoint expected;
};

class PopupPositionTest : public ::testing::TestWithParam<PositionCase> {};

TEST_P(PopupPositionTest, StandsAboveTheTaskBarAndAboveThoseAlreadyShown)
{
  const PositionCase& c = GetParam();
  EXPECT_EQ(PopupPosition(c.work, c.size, c.count), c.expected);
}

// The expected corners follow x = right of the work area − width and y = bottom − count × height:
// on a 1280×1024 area with a 254×123 pop-up, count 1 gives (1026, 901) and count 3 gives (1026,
// 1024 − 369 = 655).
INSTANTIATE_TEST_SUITE_P(
    Screens, PopupPositionTest,
    ::testing::Values(
        PositionCase{"FirstOnAFullScreen", QRect(0, 0, 1280, 1024), QSize(254, 123), 1, QPoint(1026, 901)},
        PositionCase{"ThirdStandsThreeHeightsUp", QRect(0, 0, 1280, 1024), QSize(254, 123), 3, QPoint(1026, 655)},
        PositionCase{"TaskBarAtTheBottom", QRect(0, 0, 1280, 984), QSize(254, 123), 1, QPoint(1026, 861)},
        PositionCase{"SecondScreenOnTheRight", QRect(1280, 0, 1920, 1080), QSize(254, 123), 2, QPoint(2946, 834)},
        PositionCase{"CountBelowOneCountsAsOne", QRect(0, 0, 800, 600), QSize(254, 123), 0, QPoint(546, 477)}),
    [](const ::testing::TestParamInfo<PositionCase>& p) { return std::string(p.param.name); });

TEST(PopupHtml, AddressesBecomeLinksAndNothingElseBecomesMarkup)
{
  const QString html = PopupHtml(QStringLiteral("新版本见 http://example.com/a?b=1&c=2 或 www.example.org\n谢谢"));
  EXPECT_TRUE(html.contains(QStringLiteral("<a href=\"http://example.com/a?b=1&amp;c=2\">")));
  EXPECT_TRUE(html.contains(QStringLiteral("<a href=\"http://www.example.org\">www.example.org</a>")));
  EXPECT_TRUE(html.contains(QStringLiteral("<br>谢谢")));

  // Each hostile input must come out with no script or img tag, no file: or javascript: link, and
  // no quote that could open an onmouseover attribute.
  for (const char* hostile : {"<script>alert(1)</script>", "<img src=\"http://x/y.png\">", "javascript:alert(1)",
                              "http://x\"onmouseover=\"alert(1)", "<a href=\"file:///etc/passwd\">x</a>"}) {
    const QString out = PopupHtml(QString::fromUtf8(hostile));
    EXPECT_FALSE(out.contains(QStringLiteral("<script"))) << hostile;
    EXPECT_FALSE(out.contains(QStringLiteral("<img"))) << hostile;
    EXPECT_FALSE(out.contains(QStringLiteral("href=\"file"))) << hostile;
    EXPECT_FALSE(out.contains(QStringLiteral("href=\"javascript"))) << hostile;
    EXPECT_FALSE(out.contains(QStringLiteral("\"onmouseover"))) << hostile;
  }
}

TEST(SystemPopup, ThreeNoticesStackUpwardsAndEachClosesAfterTenSeconds)
{
  QWidget owner;
  TfrmMsgPopup* first = ShowSystemPopup(QStringLiteral("一"), &owner);
  TfrmMsgPopup* second = ShowSystemPopup(QStringLiteral("二"), &owner);
  TfrmMsgPopup* third = ShowSystemPopup(QStringLiteral("三"), &owner);
  // Open() lists the pop-ups that are still open, so all three must be in it.
  ASSERT_EQ(TfrmMsgPopup::Open().size(), 3);
  EXPECT_EQ(first->windowTitle(), QStringLiteral("系统消息"));
  EXPECT_EQ(first->x(), second->x());
  // Each stands on the one below, frame on frame.
  EXPECT_EQ(first->y() - second->y(), second->frameGeometry().height());
  EXPECT_EQ(second->y() - third->y(), third->frameGeometry().height());
  const QRect area = owner.screen()->availableGeometry();
  EXPECT_EQ(first->frameGeometry().bottom(), area.bottom());  // above the task bar, not below the screen
  EXPECT_EQ(first->frameGeometry().right(), area.right());
  for (TfrmMsgPopup* p : {first, second, third}) {
    EXPECT_TRUE(p->isVisible());
    // Each pop-up must have a running single-shot timer of kLifeMs, and kLifeMs must be 10000.
    EXPECT_TRUE(p->CloseTimer()->isActive());
    EXPECT_TRUE(p->CloseTimer()->isSingleShot());
    EXPECT_EQ(p->CloseTimer()->interval(), TfrmMsgPopup::kLifeMs);
    EXPECT_EQ(p->CloseTimer()->interval(), 10000);
  }

  // Run the clock out: the pop-ups close and free themselves.
  for (TfrmMsgPopup* p : {first, second, third})
    p->CloseTimer()->start(0);
  QEventLoop loop;
  QTimer guard;
  // Polls every 5 ms and leaves the loop as soon as every pop-up has closed and left Open(); the
  // 30-second single shot ends the loop if they never do.
  QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
    if (TfrmMsgPopup::Open().isEmpty())
      loop.quit();
  });
  guard.start(5);
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_TRUE(TfrmMsgPopup::Open().isEmpty());
}

}  // namespace
