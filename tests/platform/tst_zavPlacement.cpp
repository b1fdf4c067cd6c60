// Where windows stand: every window that places itself, on every kind of screen, lies inside the screen's available
// area; and the rules themselves, case by case.
#include "zavPlacement.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace zavPlacement;

namespace {

// Frames as openbox draws them around a client (4 pixels at the sides and bottom, a 26-pixel title).
QSize Framed(int w, int h)
{
  return {w + 8, h + 30};
}

struct Screen {
  const char* name;
  QRect area;    // available area
  QPoint mouse;  // where the mouse stands when a pop-up opens
  QRect owner;   // the main window (or the dialog a window opens beside)
};

const Screen kScreens[] = {
    // The size the faults were seen at, the mouse and the main window in the lower right.
    {"Full1280x1024", QRect(0, 0, 1280, 1024), QPoint(1262, 1000), QRect(980, 20, 272, 630)},
    {"TaskBarBelow", QRect(0, 0, 1280, 984), QPoint(700, 980), QRect(693, 631, 595, 438)},
    {"DockOnTheLeft", QRect(64, 0, 1216, 1024), QPoint(70, 10), QRect(64, 0, 306, 438)},
    {"Small800x600", QRect(0, 0, 800, 600), QPoint(799, 599), QRect(500, 200, 306, 438)},
    {"SecondScreenRight", QRect(1280, 0, 1920, 1050), QPoint(3190, 1040), QRect(2900, 600, 340, 440)},
    {"SmallerThanTheHistory", QRect(0, 0, 640, 480), QPoint(320, 240), QRect(0, 0, 272, 470)},
};

struct Window {
  const char* name;
  QSize size;
  // How the window places itself on a screen; index is how many of its kind are open already.
  std::function<QRect(QSize, const Screen&, int index)> place;
};

const auto cascade = [](QSize size, const Screen& s, int index) { return CascadePlace(size, index, s.area); };
const auto centred = [](QSize size, const Screen& s, int) { return CentreIn(size, s.area); };
const auto overOwner = [](QSize size, const Screen& s, int) { return CentreOver(s.owner, size, s.area); };
const auto atMouse = [](QSize size, const Screen& s, int) { return PopupAt(s.mouse, size, s.area); };
const auto beside = [](QSize size, const Screen& s, int) { return BesidePlace(s.owner, size, s.area); };
const auto stacked = [](QSize size, const Screen& s, int index) { return StackPlace(size, index + 1, s.area); };
const auto mainWindow = [](QSize size, const Screen& s, int) {
  return PlaceInside(QRect(QPoint(s.area.right() + 1 - 300, s.area.top() + 20), size), s.area);
};

const Window kWindows[] = {
    {"MainWindow", Framed(264, 600), mainWindow},
    {"ChatWindow", Framed(587, 408), cascade},
    {"ChatWindowWithHistory", Framed(675, 408), cascade},
    {"TempChat", Framed(442, 300), cascade},
    {"CrowdWindow", Framed(640, 420), cascade},
    {"History", Framed(781, 587), centred},
    {"Settings", Framed(560, 420), centred},
    {"FindUser", Framed(480, 400), centred},
    {"Register", Framed(480, 420), centred},
    {"WebNotice", Framed(392, 266), centred},
    {"CrowdSettings", Framed(380, 291), overOwner},
    {"CrowdCreate", Framed(298, 155), overOwner},
    {"SelectFriend", Framed(200, 438), beside},
    {"EmotionPicker", QSize(454, 220), atMouse},
    {"Emotion3DPicker", QSize(404, 240), atMouse},
    {"HeadPicker", QSize(421, 290), atMouse},
    {"NoticePopup", Framed(254, 123), stacked},
};

bool Fits(QSize size, const QRect& area)
{
  return size.width() <= area.width() && size.height() <= area.height();
}

}  // namespace

// Every window on every screen, the first and a long run of further ones of its kind: inside the available area,
// and at its own size whenever the area can hold it.
TEST(Placement, EveryWindowStandsInsideTheAvailableAreaOfEveryScreen)
{
  for (const Window& w : kWindows) {
    for (const Screen& s : kScreens) {
      for (int index = 0; index < 40; ++index) {
        const QRect r = w.place(w.size, s, index);
        SCOPED_TRACE(std::string(w.name) + " on " + s.name + " #" + std::to_string(index));
        EXPECT_TRUE(s.area.contains(r)) << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
        if (Fits(w.size, s.area))
          EXPECT_EQ(r.size(), w.size);
        else
          EXPECT_TRUE(r.width() <= s.area.width() && r.height() <= s.area.height());
      }
    }
  }
}

struct InsideCase {
  const char* name;
  QRect rect;
  QRect area;
  QRect expected;
};

class PlaceInsideTest : public ::testing::TestWithParam<InsideCase> {};

TEST_P(PlaceInsideTest, MovesTheLeastAndShrinksOnlyWhatIsTooLarge)
{
  EXPECT_EQ(PlaceInside(GetParam().rect, GetParam().area), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceInsideTest,
    ::testing::Values(
        // The positions the faults were seen at on 1280x1024.
        InsideCase{"SecondChatWindow", QRect(693, 631, 595, 438), QRect(0, 0, 1280, 1024), QRect(685, 586, 595, 438)},
        InsideCase{"HistoryWindow", QRect(499, 452, 789, 617), QRect(0, 0, 1280, 1024), QRect(491, 407, 789, 617)},
        InsideCase{"SelectFriendAtTheRightEdge", QRect(1262, 100, 208, 438), QRect(0, 0, 1280, 1024),
                   QRect(1072, 100, 208, 438)},
        InsideCase{"CrowdWindow", QRect(640, 619, 648, 450), QRect(0, 0, 1280, 1024), QRect(632, 574, 648, 450)},
        InsideCase{"AlreadyInsideStays", QRect(10, 10, 100, 100), QRect(0, 0, 1280, 1024), QRect(10, 10, 100, 100)},
        InsideCase{"AboveAndLeftComesDown", QRect(-50, -20, 100, 100), QRect(0, 0, 800, 600), QRect(0, 0, 100, 100)},
        InsideCase{"TooLargeIsShrunk", QRect(100, 100, 900, 700), QRect(0, 0, 800, 600), QRect(0, 0, 800, 600)},
        InsideCase{"OffsetScreen", QRect(100, 100, 300, 200), QRect(1280, 0, 1920, 1080), QRect(1280, 100, 300, 200)}),
    [](const ::testing::TestParamInfo<InsideCase>& p) { return std::string(p.param.name); });

struct PopupCase {
  const char* name;
  QPoint at;
  QSize size;
  QRect area;
  QPoint expected;
};

class PopupAtTest : public ::testing::TestWithParam<PopupCase> {};

TEST_P(PopupAtTest, OpensAtThePointOrFlipsAwayFromTheEdge)
{
  EXPECT_EQ(PopupAt(GetParam().at, GetParam().size, GetParam().area).topLeft(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PopupAtTest,
    ::testing::Values(
        PopupCase{"RoomEverywhere", QPoint(100, 100), QSize(454, 220), QRect(0, 0, 1280, 1024), QPoint(100, 100)},
        PopupCase{"RightEdgeFlipsLeft", QPoint(1000, 100), QSize(454, 220), QRect(0, 0, 1280, 1024), QPoint(546, 100)},
        PopupCase{"BottomFlipsUp", QPoint(100, 900), QSize(454, 220), QRect(0, 0, 1280, 1024), QPoint(100, 680)},
        PopupCase{"CornerFlipsBoth", QPoint(1200, 1000), QSize(454, 220), QRect(0, 0, 1280, 1024), QPoint(746, 780)},
        // Flipped it would leave at the other side: kept inside instead.
        PopupCase{"NarrowScreen", QPoint(300, 10), QSize(454, 220), QRect(0, 0, 640, 480), QPoint(186, 10)},
        PopupCase{"TaskBarAtTheBottom", QPoint(100, 950), QSize(454, 220), QRect(0, 0, 1280, 984), QPoint(100, 730)}),
    [](const ::testing::TestParamInfo<PopupCase>& p) { return std::string(p.param.name); });

struct BesideCase {
  const char* name;
  QRect anchor;
  QSize size;
  QRect area;
  QPoint expected;
};

class BesidePlaceTest : public ::testing::TestWithParam<BesideCase> {};

TEST_P(BesidePlaceTest, StandsRightOfTheAnchorOrLeftWhenTheRightIsFull)
{
  EXPECT_EQ(BesidePlace(GetParam().anchor, GetParam().size, GetParam().area).topLeft(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, BesidePlaceTest,
                         ::testing::Values(BesideCase{"RoomOnTheRight", QRect(400, 300, 388, 321), QSize(208, 321),
                                                      QRect(0, 0, 1280, 1024), QPoint(788, 300)},
                                           // The picker of the fault: its asking dialog ended at x 1261.
                                           BesideCase{"DialogAtTheRightEdge", QRect(874, 300, 388, 321),
                                                      QSize(208, 321), QRect(0, 0, 1280, 1024), QPoint(666, 300)},
                                           BesideCase{"NoRoomEitherSide", QRect(100, 100, 600, 321), QSize(208, 321),
                                                      QRect(0, 0, 800, 600), QPoint(592, 100)},
                                           BesideCase{"AnchorLowOnTheScreen", QRect(100, 800, 388, 321),
                                                      QSize(208, 321), QRect(0, 0, 1280, 1024), QPoint(488, 703)}),
                         [](const ::testing::TestParamInfo<BesideCase>& p) { return std::string(p.param.name); });

struct StackCase {
  const char* name;
  QSize size;
  int count;
  QRect area;
  QPoint expected;
};

class StackPlaceTest : public ::testing::TestWithParam<StackCase> {};

TEST_P(StackPlaceTest, StacksUpFromTheBottomRightAndWrapsIntoANewColumn)
{
  EXPECT_EQ(StackPlace(GetParam().size, GetParam().count, GetParam().area).topLeft(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StackPlaceTest,
                         ::testing::Values(
                             // The notice pop-up with its frame: its lower edge on the area's, above the task bar.
                             StackCase{"FirstFramed", QSize(262, 153), 1, QRect(0, 0, 1280, 1024), QPoint(1018, 871)},
                             StackCase{"AboveATaskBar", QSize(262, 153), 1, QRect(0, 0, 1280, 984), QPoint(1018, 831)},
                             StackCase{"ThirdOnTop", QSize(262, 153), 3, QRect(0, 0, 1280, 1024), QPoint(1018, 565)},
                             // Six fit in 1024 pixels; the seventh starts a column to the left.
                             StackCase{"SeventhInANewColumn", QSize(262, 153), 7, QRect(0, 0, 1280, 1024),
                                       QPoint(756, 871)},
                             StackCase{"ZeroCountsAsOne", QSize(262, 153), 0, QRect(0, 0, 800, 600), QPoint(538, 447)}),
                         [](const ::testing::TestParamInfo<StackCase>& p) { return std::string(p.param.name); });

TEST(CascadePlace, EachFurtherWindowStandsAStepRightAndDownAndNoTwoOfARunCoincide)
{
  const QRect area(0, 0, 1280, 1024);
  const QSize chat = Framed(587, 408);
  EXPECT_EQ(CascadePlace(chat, 0, area).topLeft(), QPoint(kCascadeStep, kCascadeStep));
  EXPECT_EQ(CascadePlace(chat, 1, area).topLeft(), QPoint(2 * kCascadeStep, 2 * kCascadeStep));
  for (int i = 0; i + 1 < 60; ++i)
    EXPECT_NE(CascadePlace(chat, i, area).topLeft(), CascadePlace(chat, i + 1, area).topLeft()) << i;
  // A window as large as the area stands at its corner.
  EXPECT_EQ(CascadePlace(area.size(), 3, area), area);
}

TEST(CentreIn, CentresAndKeepsInside)
{
  EXPECT_EQ(CentreIn(QSize(789, 617), QRect(0, 0, 1280, 1024)).topLeft(), QPoint(245, 203));
  EXPECT_EQ(CentreIn(QSize(789, 617), QRect(0, 0, 640, 480)), QRect(0, 0, 640, 480));
  EXPECT_EQ(CentreOver(QRect(980, 20, 272, 630), QSize(388, 321), QRect(0, 0, 1280, 1024)).topLeft(), QPoint(892, 174));
}
