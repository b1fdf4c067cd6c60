/*
 * Captures the whole root window of an X server through XCB as 32-bit pixels and converts them to
 * bottom-up 24-bit BGR rows. Open connects and accepts only a 24-bit true-colour root visual
 * stored as B, G, R, unused. It sets up an MIT-SHM segment when the server has the extension and
 * accepts the attach; otherwise grabs use plain GetImage replies. TX owns the connection, the
 * segment and the last reply, so Close or a new Open releases them all. The pixels that GrabRaw or
 * GrabPlain point to last only until the next grab or Close.
 */
#include "zavScreenCaptureX11.h"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

struct TzavScreenCaptureX11::TX {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  bool shm = false;
  int shmId = -1;
  uchar* shmAddr = nullptr;
  xcb_shm_seg_t seg = 0;
  size_t bytes = 0;
  xcb_get_image_reply_t* plain = nullptr;  // the last plain picture

  // The segment is detached on the server and the request flushed while the connection lives; then
  // the local mapping is dropped, and the connection closes last.
  ~TX()
  {
    free(plain);
    // seg is left non-zero only when the server accepted the attach.
    if (conn && shm && seg) {
      xcb_shm_detach(conn, seg);
      xcb_flush(conn);
    }
    if (shmAddr) {
      shmdt(shmAddr);
    }
    if (conn) {
      xcb_disconnect(conn);
    }
  }
};

namespace {

bool Fail(QString* error, const QString& text)
{
  if (error) {
    *error = text;
  }
  return false;
}

}  // namespace

TzavScreenCaptureX11::TzavScreenCaptureX11(QByteArray display) : display_(std::move(display)) {}

TzavScreenCaptureX11::~TzavScreenCaptureX11() = default;

void TzavScreenCaptureX11::Close()
{
  x_.reset();
  size_ = {};
}

bool TzavScreenCaptureX11::SharedMemory() const
{
  return x_ && x_->shm;
}

bool TzavScreenCaptureX11::Open(QString* error)
{
  Close();
  // An empty display_ means the DISPLAY environment variable.
  const QByteArray name = display_.isEmpty() ? qgetenv("DISPLAY") : display_;
  if (name.isEmpty()) {
    return Fail(error, qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                           ? QStringLiteral("没有 X 显示（DISPLAY 未设置）")
                           : QStringLiteral("Wayland 桌面没有 X 显示（DISPLAY 未设置），无法截取屏幕"));
  }
  auto x = std::make_unique<TX>();
  int screenNo = 0;
  x->conn = xcb_connect(name.constData(), &screenNo);
  if (!x->conn || xcb_connection_has_error(x->conn)) {
    return Fail(error, QStringLiteral("无法连接 X 显示 %1").arg(QString::fromLocal8Bit(name)));
  }
  const xcb_setup_t* setup = xcb_get_setup(x->conn);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  // xcb_connect reports which screen the display name selects; the loop walks the roots to that
  // screen and stops if the list ends early.
  for (int i = 0; i < screenNo && it.rem; ++i) {
    xcb_screen_next(&it);
  }
  if (!it.rem) {
    return Fail(error, QStringLiteral("X 显示 %1 没有屏幕").arg(QString::fromLocal8Bit(name)));
  }
  const xcb_screen_t* screen = it.data;
  // Depth 24 in 32-bit pixels, red in the high byte: B, G, R, unused in memory.
  bool format = false;
  // A depth-24 pixmap format with 32 bits per pixel makes every pixel 4 bytes.
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    if (f.data->depth == 24 && f.data->bits_per_pixel == 32) {
      format = true;
    }
  }
  bool trueColor = false;
  // Only the entry for the root visual decides trueColor; any other visual is ignored.
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) {
        trueColor = d.data->depth == 24 && v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
                    v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 && v.data->blue_mask == 0xFF;
      }
    }
  }
  // With LSB-first order, a 0x00RRGGBB pixel lies in memory as B, G, R, 0, which ToBottomUpBgr
  // relies on.
  if (!format || !trueColor || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return Fail(error, QStringLiteral("不支持的屏幕颜色格式（需要 24 位真彩色）"));
  }
  x->root = screen->root;
  const QSize size(screen->width_in_pixels, screen->height_in_pixels);
  // Example: 1920x1080 gives 8,294,400 bytes, the size of both the segment and the least accepted
  // plain reply.
  x->bytes = size_t(size.width()) * size_t(size.height()) * 4;
  // MIT-SHM where the server has it and can reach our segment.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x->conn, &xcb_shm_id);
  if (ext && ext->present) {
    // Mode 0600 lets only processes of the same user attach the segment.
    x->shmId = shmget(IPC_PRIVATE, x->bytes, IPC_CREAT | 0600);
    if (x->shmId >= 0) {
      void* addr = shmat(x->shmId, nullptr, 0);
      if (addr != reinterpret_cast<void*>(-1)) {
        x->shmAddr = static_cast<uchar*>(addr);
        x->seg = xcb_generate_id(x->conn);  // the server writes the pictures: attached read-write
        xcb_generic_error_t* e =
            xcb_request_check(x->conn, xcb_shm_attach_checked(x->conn, x->seg, quint32(x->shmId), 0));
        x->shm = e == nullptr;
        free(e);
      }
      shmctl(x->shmId, IPC_RMID, nullptr);  // gone once both sides let go
    }
    // After any failed step the mapping is dropped and seg cleared, so grabs fall back to plain
    // replies.
    if (!x->shm && x->shmAddr) {
      shmdt(x->shmAddr);
      x->shmAddr = nullptr;
      x->seg = 0;
    }
  }
  x_ = std::move(x);
  size_ = size;
  return true;
}

const uchar* TzavScreenCaptureX11::GrabPlain(int* stride, QString* error)
{
  if (!x_) {
    Fail(error, QStringLiteral("屏幕未打开"));
    return nullptr;
  }
  // The previous reply is freed here, so a pointer from an earlier GrabPlain must not be used
  // after this call.
  free(x_->plain);
  x_->plain = nullptr;
  xcb_generic_error_t* e = nullptr;
  xcb_get_image_reply_t* r = xcb_get_image_reply(x_->conn,
                                                 xcb_get_image(x_->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, x_->root, 0, 0,
                                                               quint16(size_.width()), quint16(size_.height()), ~0u),
                                                 &e);
  free(e);
  // A reply shorter than a full screen is refused, so callers never read past its data.
  if (!r || size_t(xcb_get_image_data_length(r)) < x_->bytes) {
    free(r);
    Fail(error, xcb_connection_has_error(x_->conn) ? QStringLiteral("与 X 显示的连接已断开")
                                                   : QStringLiteral("无法读取屏幕图像"));
    return nullptr;
  }
  x_->plain = r;
  *stride = size_.width() * 4;
  return xcb_get_image_data(r);
}

const uchar* TzavScreenCaptureX11::GrabRaw(int* stride, QString* error)
{
  if (!x_) {
    Fail(error, QStringLiteral("屏幕未打开"));
    return nullptr;
  }
  if (!x_->shm) {
    return GrabPlain(stride, error);
  }
  xcb_generic_error_t* e = nullptr;
  xcb_shm_get_image_reply_t* r =
      xcb_shm_get_image_reply(x_->conn,
                              xcb_shm_get_image(x_->conn, x_->root, 0, 0, quint16(size_.width()),
                                                quint16(size_.height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, x_->seg, 0),
                              &e);
  const bool ok = r != nullptr && e == nullptr;
  // The reply only confirms the request; the pixels are already in the shared segment.
  free(r);
  free(e);
  if (!ok) {
    Fail(error, xcb_connection_has_error(x_->conn) ? QStringLiteral("与 X 显示的连接已断开")
                                                   : QStringLiteral("无法读取屏幕图像"));
    return nullptr;
  }
  *stride = size_.width() * 4;
  return x_->shmAddr;
}

void TzavScreenCaptureX11::ToBottomUpBgr(const uchar* src, int stride, QSize size, uchar* dst)
{
  const int w = size.width(), h = size.height();
  for (int y = 0; y < h; ++y) {
    // Rows are reversed: with h = 3, output row 0 comes from source row 2.
    const uchar* in = src + qsizetype(h - 1 - y) * stride;
    uchar* out = dst + qsizetype(y) * w * 3;
    for (int x = 0; x < w; ++x) {
      // Keeps B, G, R in their order and drops the fourth byte of each source pixel.
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      in += 4;
      out += 3;
    }
  }
}

bool TzavScreenCaptureX11::GrabBottomUp(QByteArray& out, QString* error)
{
  int stride = 0;
  const uchar* raw = GrabRaw(&stride, error);
  if (!raw) {
    return false;
  }
  // Output rows are packed at w*3 bytes with no padding, so out holds exactly w*h*3 bytes.
  out.resize(qsizetype(size_.width()) * size_.height() * 3);
  ToBottomUpBgr(raw, stride, size_, reinterpret_cast<uchar*>(out.data()));
  return true;
}
