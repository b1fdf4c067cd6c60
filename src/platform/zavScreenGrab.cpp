#include "zavScreenGrab.h"

#include "zavDebug.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct TFreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using TReply = std::unique_ptr<T, TFreeReply>;

struct TConnection {
  xcb_connection_t* c = nullptr;
  ~TConnection()
  {
    if (c)
      xcb_disconnect(c);
  }
};

// The bits per pixel the server uses for images of this depth (0 when it has no such format).
int BitsPerPixel(const xcb_setup_t* setup, uint8_t depth)
{
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == depth)
      return it.data->bits_per_pixel;
  return 0;
}

// Copies 32-bit pixels of the given row stride into an RGB32 picture.
QImage FromPixels(const uint8_t* data, int width, int height, int stride)
{
  QImage image(width, height, QImage::Format_RGB32);
  if (image.isNull())
    return {};
  for (int y = 0; y < height; ++y)
    std::memcpy(image.scanLine(y), data + qsizetype(y) * stride, size_t(width) * 4);
  return image;
}

// The root window through a shared-memory segment; null when the extension or the segment is not there.
QImage GrabShared(xcb_connection_t* c, const xcb_screen_t* screen)
{
  // A request of an extension the server lacks would close the connection: ask whether it is there first.
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  if (!shm || !shm->present)
    return {};
  const TReply<xcb_shm_query_version_reply_t> version(
      xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  if (!version)
    return {};
  const int w = screen->width_in_pixels, h = screen->height_in_pixels;
  const size_t bytes = size_t(w) * size_t(h) * 4;
  const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0)
    return {};
  void* mem = ::shmat(id, nullptr, SHM_RDONLY);  // the server writes, we only read
  ::shmctl(id, IPC_RMID, nullptr);               // goes once both sides have let go of it
  if (mem == reinterpret_cast<void*>(-1))
    return {};
  QImage image;
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  if (!xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(id), 0))) {
    const TReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, screen->root, 0, 0, uint16_t(w), uint16_t(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
        nullptr));
    if (reply && size_t(reply->size) >= bytes)
      image = FromPixels(static_cast<const uint8_t*>(mem), w, h, w * 4);
    xcb_shm_detach(c, seg);
    xcb_flush(c);
  }
  ::shmdt(mem);
  return image;
}

// The root window through a plain image request.
QImage GrabPlain(xcb_connection_t* c, const xcb_screen_t* screen)
{
  const int w = screen->width_in_pixels, h = screen->height_in_pixels;
  const TReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, uint16_t(w), uint16_t(h), ~0u), nullptr));
  if (!reply)
    return {};
  const int length = xcb_get_image_data_length(reply.get());
  if (h == 0 || length < w * h * 4)
    return {};
  return FromPixels(xcb_get_image_data(reply.get()), w, h, length / h);
}

QImage GrabX11(QString* whyNot)
{
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    *whyNot = QStringLiteral("没有 X11 显示");
    return {};
  }
  int screenNo = 0;
  TConnection conn;
  conn.c = xcb_connect(nullptr, &screenNo);
  if (!conn.c || xcb_connection_has_error(conn.c)) {
    *whyNot = QStringLiteral("无法连接 X11 显示 ") + qEnvironmentVariable("DISPLAY");
    return {};
  }
  const xcb_setup_t* setup = xcb_get_setup(conn.c);
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNo && it.rem; ++i)
    xcb_screen_next(&it);
  const xcb_screen_t* screen = it.rem ? it.data : nullptr;
  if (!screen || (screen->root_depth != 24 && screen->root_depth != 32) ||
      BitsPerPixel(setup, screen->root_depth) != 32) {
    *whyNot = QStringLiteral("不支持的屏幕颜色格式");
    return {};
  }
  QImage image = GrabShared(conn.c, screen);
  if (image.isNull())
    image = GrabPlain(conn.c, screen);
  if (image.isNull())
    *whyNot = QStringLiteral("读取屏幕图像失败");
  return image;
}

// A Qt platform that can grab (not the offscreen one, whose screen holds no desktop).
QImage GrabThroughQt(QString* whyNot)
{
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ||
      QGuiApplication::platformName() == QStringLiteral("offscreen") ||
      QGuiApplication::platformName() == QStringLiteral("minimal"))
    return {};
  QScreen* screen = QGuiApplication::primaryScreen();
  const QImage image = screen ? screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32) : QImage();
  if (!image.isNull())
    whyNot->clear();
  return image;
}

}  // namespace

QImage GrabScreen(QString* whyNot)
{
  QString reason;
  QImage image = GrabX11(&reason);
  if (image.isNull())
    image = GrabThroughQt(&reason);
  if (image.isNull()) {
    DebugMsg(QStringLiteral("GrabScreen: ") + reason);
    if (whyNot)
      *whyNot = reason;
  }
  return image;
}
