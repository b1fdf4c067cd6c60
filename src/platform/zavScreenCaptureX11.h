// The whole X11 screen, captured over and over: through a MIT-SHM segment the server writes the picture into
// (one copy per picture on our side, out of the segment), or with a plain GetImage where the server has no MIT-SHM
// or cannot share memory with us (another host).  Only TrueColor screens of depth 24 (32 bits a pixel) are taken.
//
// Not for Wayland without an X server: Open fails with the reason.  One thread at a time.
#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>

#include <memory>

class TzavScreenCaptureX11 {
public:
  // display: an X display name; empty for the one DISPLAY names.
  explicit TzavScreenCaptureX11(QByteArray display = {});
  ~TzavScreenCaptureX11();
  TzavScreenCaptureX11(const TzavScreenCaptureX11&) = delete;
  TzavScreenCaptureX11& operator=(const TzavScreenCaptureX11&) = delete;

  // Connects and prepares the shared segment; false with the reason (in Chinese, for the user).
  bool Open(QString* error);
  void Close();
  QSize Size() const { return size_; }
  // Whether pictures come through MIT-SHM.
  bool SharedMemory() const;

  // One picture, top row first, 4 bytes a pixel (B, G, R, unused), rows of *stride bytes; valid until the next
  // call.  Null with the reason.
  const uchar* GrabRaw(int* stride, QString* error);
  // The same through a plain GetImage, whatever the server offers (for comparison).
  const uchar* GrabPlain(int* stride, QString* error);
  // One picture as 24-bit BGR, bottom row first, rows without padding, into out (resized).
  bool GrabBottomUp(QByteArray& out, QString* error);

  // Rows of 32-bit BGRX, top first, into bottom-up BGR rows without padding.
  static void ToBottomUpBgr(const uchar* src, int stride, QSize size, uchar* dst);

private:
  struct TX;
  std::unique_ptr<TX> x_;
  QByteArray display_;
  QSize size_;
};
