// Desktop viewing end to end: zavserver (IM server and peer-link relay) and two zavchat processes on loopback, the
// sharer showing an Xvfb display of its own with a known picture on it.
#include "zavChildProcess.h"
#include "zavTestClient.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

using namespace zav::e2e;
using zav::test::TChildProcess;

namespace {

// Matches the 640x480x24 screen Xvfb is started with, and is the size every received frame must
// have.
const QSize kScreen(640, 480);

QCoreApplication* App()
{
  static int argc = 1;
  static char name[] = "zav_desk_e2e_tests";
  static char* argv[] = {name, nullptr};
  // Reuses an application object made elsewhere; one made here is never deleted and lives as long
  // as the test program.
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

// The known picture: flat 16 × 16 cells of colours that change from cell to cell, as an RGB colour at (x, y).
QRgb Known(int x, int y)
{
  // Depends only on x / 16 and y / 16, so every pixel of a cell has one colour: (5, 20) and (15,
  // 31) both fall in cell (0, 1).
  const quint32 c = (quint32(x / 16) * 2654435761u ^ quint32(y / 16) * 40503u) * 2246822519u;
  // The top three bytes of the mix become red, green and blue; the low byte is dropped.
  return qRgb(int(c >> 24), int((c >> 16) & 0xFF), int((c >> 8) & 0xFF));
}

struct TRun {
  // Stays -1 when the child was killed by a signal or never finished.
  int code = -1;
  QString out, err;
};

class DeskE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() { App(); }

  void SetUp() override
  {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
    ASSERT_TRUE(dir.isValid());
    // -displayfd 1 makes Xvfb print the display number it picked on its standard output, which the
    // next line waits for; -noreset keeps the picture drawn below after the drawing client
    // disconnects.
    ASSERT_TRUE(display.start(xvfb, {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"}));
    ASSERT_TRUE(display.waitForLine(20'000));
    // The printed number, for example 99, becomes the display name ":99".
    displayName = ":" + display.readAllStandardOutput().trimmed();
    ShowKnownPicture();
    server = std::make_unique<TServerProcess>(dir.filePath("data"));
    QString out;
    // A nonzero exit fails the setup here, with the tool's output shown.
    ASSERT_EQ(server->tool({"seed-demo", "--iterations", "1000"}, &out), 0) << out.toStdString();
    // The same port goes to the server as its relay port and to every zavchat, so both sides meet
    // there.
    relayPort = FreeUdpPort();
    ASSERT_TRUE(server->start({"--trans-port", QString::number(relayPort)}));
  }

  void ShowKnownPicture()
  {
    xcb_connection_t* c = xcb_connect(displayName.constData(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, 0, nullptr);
    // One band of 16 rows at 32 bits per pixel, as depth 24 Z-pixmaps are laid out: 640 × 16 × 4 =
    // 40960 bytes per request, 30 requests for the 480 rows.
    std::vector<quint32> band(size_t(kScreen.width()) * 16);
    for (int y0 = 0; y0 < kScreen.height(); y0 += 16) {
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < kScreen.width(); ++x) {
          // Masking drops the alpha byte that qRgb sets.
          band[size_t(y * kScreen.width() + x)] = Known(x, y0 + y) & 0xFFFFFF;
        }
      }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, quint16(kScreen.width()), 16, 0, qint16(y0), 0, 24,
                    quint32(band.size() * 4), reinterpret_cast<const uint8_t*>(band.data()));
    }
    // Waiting for a reply makes the server handle every earlier put_image before the connection
    // closes.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  }

  // zavchat for a user, its home under the test's folder, with the X display given (empty: none); not waited for.
  std::unique_ptr<TChildProcess> Start(int user, const QStringList& command, bool withDisplay = false)
  {
    auto p = std::make_unique<TChildProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = dir.filePath(QString::number(user));
    QDir().mkpath(home);
    env.insert("ZAV_HOME", home);
    env.insert("ZAV_PASSWORD", "123456");
    // Neither display variable is inherited, so only a process started withDisplay can capture a
    // screen.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    if (withDisplay) {
      env.insert("DISPLAY", QString::fromLatin1(displayName));
    }
    p->setProcessEnvironment(env);
    // EXPECT rather than ASSERT because this function returns a value; when nothing was started,
    // waitForFinished returns at once.
    EXPECT_TRUE(p->start(ZAV_ZAVCHAT_EXE,
                         QStringList{"--server", QStringLiteral("127.0.0.1:%1").arg(server->tokenPort()), "--user",
                                     QString::number(user), "--trans-port", QString::number(relayPort)} +
                             command));
    return p;
  }

  static TRun Finish(TChildProcess& p, int ms = 90'000)
  {
    TRun r;
    // On timeout the child is killed and given five more seconds to be reaped, so its output so
    // far can still be read.
    if (!p.waitForFinished(ms)) {
      p.kill();
      p.waitForFinished(5000);
    }
    // A child ended by a signal reports -1, never an exit code.
    r.code = p.normalExit() ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
  }

  // The viewer has signed in and taken its friend list by then (as the chat tests settle).
  static void Settle() { QThread::msleep(1500); }

  QTemporaryDir dir;
  TChildProcess display;
  QByteArray displayName;
  std::unique_ptr<TServerProcess> server;
  quint16 relayPort = 0;
};

}  // namespace

TEST_F(DeskE2E, TheViewerShowsTheSharedScreenRegionByRegion)
{
  const QString frames = dir.filePath("frames");
  // The viewer starts first and gets time to sign in, so the sharer's invitation finds it; its 60
  // seconds are longer than the sharer's 8.
  auto viewer = Start(10002, {"view-desktop", "--seconds", "60", "--frames", frames});
  Settle();
  // The temporary child lives until the end of this statement, so it is finished and reaped before
  // the viewer is waited for.
  const TRun shared = Finish(*Start(10001, {"share-desktop", "10002", "--seconds", "8"}, true));
  const TRun viewed = Finish(*viewer);
  EXPECT_EQ(shared.code, 0) << shared.out.toStdString() << shared.err.toStdString();
  EXPECT_EQ(viewed.code, 0) << viewed.out.toStdString() << viewed.err.toStdString();
  EXPECT_TRUE(viewed.out.contains(QStringLiteral("10001 结束了观看桌面。"))) << viewed.out.toStdString();
  EXPECT_TRUE(viewed.out.contains(QStringLiteral("FPS，"))) << viewed.out.toStdString();
  // Sorted by name, so the zero-padded numbers put the frames in number order.
  const QStringList pictures = QDir(frames).entryList({"f*.png"}, QDir::Files, QDir::Name);
  ASSERT_FALSE(pictures.isEmpty()) << viewed.out.toStdString() << viewed.err.toStdString();
  EXPECT_EQ(pictures.front(), "f00001.png");
  const QImage last(QDir(frames).filePath(pictures.back()));
  ASSERT_EQ(last.size(), kScreen);
  double worst = 0;
  for (int ry = 0; ry < kScreen.height(); ry += 16) {
    for (int rx = 0; rx < kScreen.width(); rx += 16) {
      double sum = 0;
      for (int y = ry + 2; y < ry + 14; ++y) {  // inside the cell: its edges blur a little
        for (int x = rx + 2; x < rx + 14; ++x) {
          const QRgb got = last.pixel(x, y), want = Known(x, y);
          sum += std::abs(qRed(got) - qRed(want)) + std::abs(qGreen(got) - qGreen(want)) +
                 std::abs(qBlue(got) - qBlue(want));
        }
      }
      // Mean absolute difference per channel over the 12 × 12 inner pixels, 432 values; the worst
      // of the 40 × 30 cells is kept.
      worst = std::max(worst, sum / (12 * 12 * 3));
    }
  }
  // Every cell must be within 16 of 255 levels per channel on average.
  EXPECT_LT(worst, 16.0);
}

TEST_F(DeskE2E, RefusalNoInvitationAndNoScreenGiveTheirExitCodes)
{
  {
    // Each block's children are destroyed at the block's end, so no zavchat of one case is still
    // running into the next.
    auto viewer = Start(10002, {"view-desktop", "--refuse", "--seconds", "30"});
    Settle();
    const TRun shared = Finish(*Start(10001, {"share-desktop", "10002"}, true));
    const TRun viewed = Finish(*viewer);
    EXPECT_EQ(shared.code, 5) << shared.out.toStdString() << shared.err.toStdString();
    EXPECT_TRUE(shared.out.contains(QStringLiteral("拒绝了您的观看桌面邀请"))) << shared.out.toStdString();
    // Both ends leave with 5 when the invitation is refused.
    EXPECT_EQ(viewed.code, 5);
  }
  {
    // Started without a display, the sharer cannot capture and also exits with 5, giving its
    // reason on standard error.
    const TRun noScreen = Finish(*Start(10001, {"share-desktop", "10002"}, false));
    EXPECT_EQ(noScreen.code, 5);
    EXPECT_TRUE(noScreen.err.contains(QStringLiteral("无法截取屏幕"))) << noScreen.err.toStdString();
  }
  {
    // A viewer whom nobody invites gives up after its 2 seconds with exit code 6.
    const TRun nothing = Finish(*Start(10002, {"view-desktop", "--seconds", "2"}));
    EXPECT_EQ(nothing.code, 6) << nothing.err.toStdString();
  }
}

// The viewer's end (its time up, as its window closing) ends the sharer's session too.
TEST_F(DeskE2E, TheViewerEndingEndsTheSharer)
{
  auto viewer = Start(10002, {"view-desktop", "--seconds", "8"});
  Settle();
  auto sharer = Start(10001, {"share-desktop", "10002", "--seconds", "60"}, true);
  const TRun viewed = Finish(*viewer);
  // The sharer's own 60 seconds exceed this 30-second wait, so the test passes only if the
  // viewer's end stops the sharer.
  const TRun shared = Finish(*sharer, 30'000);
  EXPECT_EQ(viewed.code, 0) << viewed.err.toStdString();
  EXPECT_EQ(shared.code, 0) << shared.err.toStdString();
  EXPECT_TRUE(shared.out.contains(QStringLiteral("10002 结束了观看桌面。"))) << shared.out.toStdString();
}
