// The screen picture read from a throwaway X server (Xvfb), through shared memory and without it.
#include "zavScreenGrab.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

namespace {

// An Xvfb on a display number it picks itself; DISPLAY names it while the object lives.
class TXvfb {
public:
  // Without an Xvfb on the path, display_ stays empty and Running() reports false. With
  // "-displayfd 1", Xvfb picks a free display number and writes it to its standard output. The
  // 320x240 screen is the size the test expects.
  explicit TXvfb(const QStringList& extra)
  {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
      return;
    process_.start(QStringLiteral("Xvfb"),
                   QStringList{QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                               QStringLiteral("0"), QStringLiteral("320x240x24"), QStringLiteral("-noreset"),
                               QStringLiteral("-nolisten"), QStringLiteral("tcp")} +
                       extra);
    QByteArray out;
    // Reads until a whole line has come or ten seconds pass with no output. A line such as "99"
    // becomes the display name ":99".
    while (!out.contains('\n') && process_.waitForReadyRead(10'000))
      out += process_.readAllStandardOutput();
    if (!out.trimmed().isEmpty()) {
      display_ = ":" + out.trimmed();
      // The caller's DISPLAY is kept here and put back by the destructor, so later tests in the
      // process see it unchanged.
      old_ = qgetenv("DISPLAY");
      qputenv("DISPLAY", display_);
    }
  }
  ~TXvfb()
  {
    // DISPLAY is put back only if the constructor changed it. A failed start leaves the
    // environment as it was.
    if (!display_.isEmpty())
      qputenv("DISPLAY", old_);
    process_.terminate();
    process_.waitForFinished(5'000);
  }
  bool Running() const { return !display_.isEmpty(); }

private:
  QProcess process_;
  QByteArray display_, old_;
};

// Fills the root window: the upper half with one colour, the lower right quarter with another.
bool PaintRoot(uint32_t upper, uint32_t lowerRight)
{
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // For the 320x240 screen, the width and height fit easily into the 16-bit fields of
  // xcb_rectangle_t.
  const int16_t w = int16_t(s->width_in_pixels), h = int16_t(s->height_in_pixels);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, s->root, XCB_GC_FOREGROUND, &upper);
  // The upper rectangle covers rows 0 to h/2-1, which is rows 0 to 119 on a 240-row screen.
  const xcb_rectangle_t top{0, 0, uint16_t(w), uint16_t(h / 2)};
  xcb_poly_fill_rectangle(c, s->root, gc, 1, &top);
  xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &lowerRight);
  // On 320x240 the corner starts at (160,120) and is 160 by 120. The lower-left quarter is left as
  // the server drew it.
  const xcb_rectangle_t corner{int16_t(w / 2), int16_t(h / 2), uint16_t(w / 2), uint16_t(h / 2)};
  xcb_poly_fill_rectangle(c, s->root, gc, 1, &corner);
  xcb_free_gc(c, gc);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the drawing is done once this returns
  xcb_disconnect(c);
  return true;
}

TEST(ScreenGrab, ReadsTheRootWindowWithAndWithoutSharedMemory)
{
  const struct {
    const char* name;
    QStringList extra;
  } cases[] = {{"shared memory", {}}, {"plain request", {QStringLiteral("-extension"), QStringLiteral("MIT-SHM")}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TXvfb x(c.extra);
    // GTEST_SKIP returns from the whole test, so a machine without Xvfb skips the second case too,
    // not only the first.
    if (!x.Running())
      GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(PaintRoot(0x336699, 0xCC2211));
    QString why;
    const QImage image = GrabScreen(&why);
    ASSERT_FALSE(image.isNull()) << why.toStdString();
    EXPECT_EQ(image.size(), QSize(320, 240));
    // (5,5) lies in the upper half and (315,235) in the lower-right quarter. The last check shows
    // that the corner colour did not spread into the lower-left quarter at (5,235).
    EXPECT_EQ(image.pixel(5, 5), qRgb(0x33, 0x66, 0x99));
    EXPECT_EQ(image.pixel(315, 235), qRgb(0xCC, 0x22, 0x11));
    EXPECT_NE(image.pixel(5, 235), image.pixel(315, 235));
  }
}

TEST(ScreenGrab, WithoutADisplayItSaysWhy)
{
  // With DISPLAY removed, GrabScreen cannot reach a server. It must return a null image and fill
  // in a reason.
  const QByteArray old = qgetenv("DISPLAY");
  qunsetenv("DISPLAY");
  QString why;
  EXPECT_TRUE(GrabScreen(&why).isNull());
  EXPECT_FALSE(why.isEmpty());
  qputenv("DISPLAY", old);
}

}  // namespace
