// The X11 screen capture against an Xvfb server of its own: a known picture put on the screen comes back the same
// through MIT-SHM and through a plain GetImage, turned into bottom-up BGR; no display gives a reason, not a crash.
#include "zavChildProcess.h"
#include "zavScreenCaptureX11.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QStandardPaths>

#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace {

const QSize kScreen(320, 200);

// The pixel the test puts at (x, y) of the screen, top row 0: B, G, R.
std::array<uchar, 3> Expected(int x, int y)
{
  return {uchar(x * 7 + y), uchar(y * 3), uchar((x / 16 + y / 16) % 2 ? 0xE0 : 0x20)};
}

class ScreenCapture : public ::testing::Test {
protected:
  void SetUp() override
  {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
    ASSERT_TRUE(server.start(xvfb, {"-displayfd", "1", "-screen", "0", "320x200x24", "-nolisten", "tcp", "-noreset"}));
    ASSERT_TRUE(server.waitForLine(20'000));
    display = ":" + server.readAllStandardOutput().trimmed();
    // Put the known picture on the root window (-noreset: it stays when this client leaves).
    xcb_connection_t* c = xcb_connect(display.constData(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    std::vector<uchar> pixels(size_t(kScreen.width() * kScreen.height() * 4));
    for (int y = 0; y < kScreen.height(); ++y) {
      for (int x = 0; x < kScreen.width(); ++x) {
        const auto p = Expected(x, y);
        uchar* px = &pixels[size_t((y * kScreen.width() + x) * 4)];
        px[0] = p[0];
        px[1] = p[1];
        px[2] = p[2];
        px[3] = 0;
      }
    }
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, 0, nullptr);
    // Rows in bands, to stay within the request size.
    for (int y = 0; y < kScreen.height(); y += 20) {
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, quint16(kScreen.width()), 20, 0, qint16(y), 0, 24,
                    quint32(kScreen.width() * 20 * 4), &pixels[size_t(y * kScreen.width() * 4)]);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has drawn it all
    xcb_disconnect(c);
  }

  void ExpectPicture(const QByteArray& bottomUp)
  {
    ASSERT_EQ(bottomUp.size(), kScreen.width() * kScreen.height() * 3);
    int wrong = 0;
    for (int y = 0; y < kScreen.height(); ++y) {
      for (int x = 0; x < kScreen.width(); ++x) {
        const auto want = Expected(x, y);
        const char* got = bottomUp.constData() + ((kScreen.height() - 1 - y) * kScreen.width() + x) * 3;
        wrong += uchar(got[0]) != want[0] || uchar(got[1]) != want[1] || uchar(got[2]) != want[2];
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  zav::test::TChildProcess server;
  QByteArray display;
};

}  // namespace

TEST_F(ScreenCapture, TheScreenComesBackBottomUpThroughSharedMemoryAndWithout)
{
  TzavScreenCaptureX11 capture(display);
  QString why;
  ASSERT_TRUE(capture.Open(&why)) << why.toStdString();
  EXPECT_EQ(capture.Size(), kScreen);
  EXPECT_TRUE(capture.SharedMemory()) << "Xvfb offers MIT-SHM";
  QByteArray picture;
  for (int i = 0; i < 2; ++i) {  // the segment is used again
    ASSERT_TRUE(capture.GrabBottomUp(picture, &why)) << why.toStdString();
    ExpectPicture(picture);
  }
  int stride = 0;
  const uchar* plain = capture.GrabPlain(&stride, &why);
  ASSERT_TRUE(plain) << why.toStdString();
  QByteArray converted(picture.size(), 0);
  TzavScreenCaptureX11::ToBottomUpBgr(plain, stride, kScreen, reinterpret_cast<uchar*>(converted.data()));
  ExpectPicture(converted);
}

TEST_F(ScreenCapture, NoDisplayGivesAReason)
{
  server.kill();
  server.waitForFinished(10'000);
  TzavScreenCaptureX11 capture(display);
  QString why;
  EXPECT_FALSE(capture.Open(&why));
  EXPECT_FALSE(why.isEmpty());
  int stride = 0;
  EXPECT_EQ(capture.GrabRaw(&stride, &why), nullptr);
}
