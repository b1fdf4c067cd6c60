/*
 * Captures and saves screen pictures. CopyScreenjpg grabs the screen through source.grab or
 * GrabScreen, asks source.pick or PickScreenRegion for a region, clips that region to the image
 * and writes it as JPEG at quality 85. PickScreenRegion shows a TfrmScreenPicker full screen and
 * blocks in a local event loop until the picker emits done or is destroyed. The picker works in
 * widget pixels, and Finish scales the selection to the image's pixels. SavePictureAs copies a
 * received picture to a chosen file and re-encodes it only when the target's extension names
 * another writable format.
 */
#include "zavScreenShot.h"

#include "zavScreenGrab.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSaveFile>
#include <QScreen>

TfrmScreenPicker::TfrmScreenPicker(const QImage& screen, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), screen_(screen)
{
  setObjectName(QStringLiteral("frmScreenPicker"));
  setWindowTitle(QStringLiteral("截屏"));
  setCursor(Qt::CrossCursor);
  setMouseTracking(true);
  // Finish's close() deletes the picker, which also ends PickScreenRegion's loop through
  // destroyed. The picker made there has no parent and is freed this way.
  setAttribute(Qt::WA_DeleteOnClose);
}

QRect TfrmScreenPicker::Selection() const
{
  // Normalised, so a drag up or to the left still gives a positive width and height.
  return QRect(from_, to_).normalized();
}

void TfrmScreenPicker::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  // The whole image is stretched over the window, then dimmed by the translucent black fill.
  p.drawImage(rect(), screen_);
  p.fillRect(rect(), QColor(0, 0, 0, 110));
  const QRect sel = Selection();
  if (dragging_ && sel.isValid()) {
    // Maps widget pixels to image pixels; max(1, …) avoids a division by zero before the window
    // has a size. Example: a 3840-pixel image in a 1920-pixel window gives sx = 2, so a selection
    // 100 wide is labelled 200.
    const double sx = double(screen_.width()) / std::max(1, width());
    const double sy = double(screen_.height()) / std::max(1, height());
    // Redraws the selected part undimmed from the matching rectangle of the source image.
    p.drawImage(sel, screen_, QRectF(sel.x() * sx, sel.y() * sy, sel.width() * sx, sel.height() * sy));
    p.setPen(QPen(QColor(0x3d, 0x8e, 0xe0), 2));
    p.drawRect(sel);
    p.setPen(Qt::white);
    p.drawText(sel.topLeft() + QPoint(4, -6),
               QStringLiteral("%1 × %2").arg(int(sel.width() * sx)).arg(int(sel.height() * sy)));
  } else {
    p.setPen(Qt::white);
    p.drawText(rect().adjusted(0, 20, 0, 0), Qt::AlignHCenter | Qt::AlignTop,
               QStringLiteral("拖动鼠标选择截屏区域，回车或双击截取全屏，Esc 取消"));
  }
}

void TfrmScreenPicker::mousePressEvent(QMouseEvent* event)
{
  if (event->button() == Qt::RightButton) {
    // The right button gives up at any time, even in the middle of a drag.
    Finish({});
    return;
  }
  if (event->button() != Qt::LeftButton)
    return;
  dragging_ = true;
  // Each press starts a new selection of zero size.
  from_ = to_ = event->position().toPoint();
  update();
}

void TfrmScreenPicker::mouseMoveEvent(QMouseEvent* event)
{
  if (!dragging_)
    return;
  to_ = event->position().toPoint();
  update();
}

void TfrmScreenPicker::mouseReleaseEvent(QMouseEvent* event)
{
  if (!dragging_ || event->button() != Qt::LeftButton)
    return;
  dragging_ = false;
  to_ = event->position().toPoint();
  const QRect sel = Selection();
  // A smaller release leaves the picker open with dragging off, so the user can drag again.
  if (sel.width() > 2 && sel.height() > 2)  // a mere click is not a region
    Finish(sel);
}

void TfrmScreenPicker::mouseDoubleClickEvent(QMouseEvent*)
{
  // The whole widget rectangle becomes the whole image once Finish scales it.
  Finish(rect());
}

void TfrmScreenPicker::keyPressEvent(QKeyEvent* event)
{
  if (event->key() == Qt::Key_Escape)
    Finish({});
  else if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
    Finish(rect());
}

void TfrmScreenPicker::Finish(const QRect& inWidget)
{
  QRect picked;
  // The empty rectangle from Esc or the right button is invalid, so picked stays null and empty.
  if (inWidget.isValid() && width() > 0 && height() > 0) {
    const double sx = double(screen_.width()) / width();
    const double sy = double(screen_.height()) / height();
    // Scaling truncates, and the intersection keeps the result inside the image. Example: sx = 1.5
    // maps widget x 10, width 101 to image x 15, width 151.
    picked =
        QRect(int(inWidget.x() * sx), int(inWidget.y() * sy), int(inWidget.width() * sx), int(inWidget.height() * sy)) &
        screen_.rect();
  }
  // Emitted before close(), so the loop stores the rectangle before destroyed quits it.
  emit done(picked);
  close();
}

QRect PickScreenRegion(const QImage& screen)
{
  auto* picker = new TfrmScreenPicker(screen);
  QEventLoop loop;
  QRect picked;
  // The connection's context is loop, so it is dropped together with the loop when this function
  // returns.
  QObject::connect(picker, &TfrmScreenPicker::done, &loop, [&picked, &loop](const QRect& r) {
    picked = r;
    loop.quit();
  });
  // If the picker goes away without emitting done, the wait still ends and picked stays empty.
  QObject::connect(picker, &QObject::destroyed, &loop, &QEventLoop::quit);
  if (QScreen* s = QGuiApplication::primaryScreen())
    picker->setGeometry(s->geometry());
  picker->showFullScreen();
  picker->activateWindow();
  picker->raise();
  loop.exec();
  return picked;
}

TScreenShotResult CopyScreenjpg(const QString& fileName, const TScreenShotSource& source, QString* whyNot)
{
  QString why;
  const QImage screen = source.grab ? source.grab(&why) : GrabScreen(&why);
  if (screen.isNull()) {
    *whyNot = why.isEmpty() ? QStringLiteral("无法读取屏幕") : why;
    return TScreenShotResult::Failed;
  }
  // The result is clipped again because a replaced pick may return any rectangle.
  const QRect part = (source.pick ? source.pick(screen) : PickScreenRegion(screen)) & screen.rect();
  // GaveUp leaves whyNot untouched; only Failed sets it.
  if (part.isEmpty())
    return TScreenShotResult::GaveUp;
  // mkpath creates missing folders. A failure of either mkpath or the JPEG write reports Failed
  // together with the file name.
  if (!QDir().mkpath(QFileInfo(fileName).absolutePath()) || !screen.copy(part).save(fileName, "JPG", 85)) {
    *whyNot = QStringLiteral("无法保存截屏图 ") + fileName;
    return TScreenShotResult::Failed;
  }
  return TScreenShotResult::Saved;
}

bool SavePictureAs(const QString& source, const QString& target, QString* error)
{
  QFile in(source);
  if (!in.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("无法读取截屏图: ") + in.errorString();
    return false;
  }
  const QByteArray bytes = in.readAll();
  // Taken from the target's extension in lower case, so "截屏图.BMP" asks for "bmp".
  const QByteArray want = QFileInfo(target).suffix().toLower().toLatin1();
  // Detected from the file content, not the source name; "jpeg" is folded to "jpg" so the two
  // spellings compare equal.
  QByteArray have = QImageReader::imageFormat(source);
  if (have == "jpeg")
    have = "jpg";
  // Conversion needs a non-empty extension that differs from the content's format and that the
  // writer supports. JPEG data saved as ".jpeg", or saved under an unknown extension, is copied
  // byte for byte.
  const bool convert = !want.isEmpty() && want != have && !(want == "jpeg" && have == "jpg") &&
                       QImageWriter::supportedImageFormats().contains(want);
  // QSaveFile writes elsewhere and replaces the target only on commit, so a failed save leaves an
  // existing file as it was.
  QSaveFile out(target);
  bool ok = out.open(QIODevice::WriteOnly);
  if (ok && convert) {
    QImage image;
    // Decodes the bytes already read instead of opening the source a second time.
    ok = image.loadFromData(bytes) && image.save(&out, want.constData());
  } else if (ok) {
    ok = out.write(bytes) == bytes.size();
  }
  // Commits only when every step succeeded; an uncommitted QSaveFile discards what it wrote.
  ok = ok && out.commit();
  if (!ok)
    *error = QStringLiteral("无法保存截屏图到 ") + target + QStringLiteral(": ") + out.errorString();
  return ok;
}
