/*
 * Turns the outer-rectangle rules of zavPlacement into window moves. Each placement takes the
 * available area of the right screen and the window's outer size (client size plus frame margins),
 * asks zavPlacement for an outer rectangle and passes it to ApplyOuter. When a window has not been
 * framed yet, its frame margins are borrowed from another shown, framed top-level window. Cascade
 * marks each window it places with a dynamic property, so that only those windows count as taking
 * a cascade slot.
 */
#include "zavWindowPlace.h"

#include "zavPlacement.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>

namespace zavPlace {

namespace {

const char* const kCascadeProperty = "zavCascade";

bool Frameless(const QWidget* w)
{
  // Pop-ups, tooltips, frameless windows and windows that bypass the window manager get no frame
  // margins.
  const Qt::WindowFlags flags = w->windowFlags();
  return w->windowType() == Qt::Popup || w->windowType() == Qt::ToolTip || flags.testFlag(Qt::FramelessWindowHint) ||
         flags.testFlag(Qt::X11BypassWindowManagerHint);
}

QMargins MarginsOf(const QWidget* w)
{
  // The margin on each side is the gap between frame and client. Example: frame (0,0)-(809,629)
  // and client (4,24)-(805,625) give left 4, top 24, right 4, bottom 4.
  const QRect outer = w->frameGeometry();
  const QRect inner = w->geometry();
  return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
          outer.bottom() - inner.bottom()};
}

}  // namespace

QRect AvailableAreaAt(QPoint point)
{
  const QScreen* screen = QGuiApplication::screenAt(point);
  if (!screen)
    screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

QRect AvailableAreaOf(const QWidget* w, const QWidget* near)
{
  // near counts only while it is shown. A window not shown yet takes the screen Qt will show it
  // on, since its position does not yet say anything.
  const QWidget* on = near && near->isVisible() ? near : w;
  if (on && on->isVisible())
    return AvailableAreaAt(on->frameGeometry().center());
  const QScreen* screen = on ? on->screen() : QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

QMargins FrameMargins(const QWidget* w)
{
  if (Frameless(w))
    return {};
  // The frame is known only once the window manager has framed the shown window, which shows as
  // unequal geometries.
  if (w->isVisible() && w->frameGeometry() != w->geometry())
    return MarginsOf(w);
  // With no framed window of its own, any other shown framed window's margins are used; with none
  // at all, the margins are zero.
  for (const QWidget* other : QApplication::topLevelWidgets())
    if (other != w && other->isVisible() && !Frameless(other) && other->frameGeometry() != other->geometry())
      return MarginsOf(other);
  return {};
}

QSize OuterSize(const QWidget* w)
{
  // A window not shown yet takes the size its layout asks for only when shown: asked for here already.
  if (!w->isVisible() && w->layout())
    w->layout()->activate();
  const QMargins m = FrameMargins(w);
  return w->size().grownBy(m);
}

void ApplyOuter(QWidget* w, const QRect& outer)
{
  const QMargins m = FrameMargins(w);
  // The window only shrinks, never grows, and never below its minimum size. Example: an 800x600
  // window with margins 4,24,4,4 and an outer 700x500 becomes 692x472.
  const QSize client = outer.size().shrunkBy(m);
  if (client.width() < w->width() || client.height() < w->height())
    w->resize(client.boundedTo(w->size()).expandedTo(w->minimumSize()));
  // For a top-level window, move() places the frame's top left, which matches outer.
  w->move(outer.topLeft());
}

void KeepInside(QWidget* w)
{
  const QRect area = AvailableAreaOf(w);
  // pos() is also the frame's position, so it pairs with the outer size.
  ApplyOuter(w, zavPlacement::PlaceInside(QRect(w->pos(), OuterSize(w)), area));
}

void Cascade(QWidget* w, const QWidget* near)
{
  w->setProperty(kCascadeProperty, true);
  const QRect area = AvailableAreaOf(w, near);
  const QSize size = OuterSize(w);
  QList<QPoint> taken;
  // Positions of the other shown windows placed by Cascade. Windows placed any other way never
  // block a slot.
  for (const QWidget* other : QApplication::topLevelWidgets())
    if (other != w && other->isVisible() && other->property(kCascadeProperty).toBool())
      taken.append(other->pos());
  QRect place = zavPlacement::CascadePlace(size, 0, area);
  // Slot 0 is tried, then 1, 2, and so on, up to the number of taken positions. With n taken, at
  // most n+1 slots are tried, and the last one tried is kept.
  for (int index = 1; taken.contains(place.topLeft()) && index <= taken.size(); ++index)
    place = zavPlacement::CascadePlace(size, index, area);
  ApplyOuter(w, place);
}

void Centre(QWidget* w, const QWidget* near)
{
  ApplyOuter(w, zavPlacement::CentreIn(OuterSize(w), AvailableAreaOf(w, near)));
}

void CentreOver(QWidget* w, const QWidget* owner)
{
  // A missing or hidden owner has no frame to centre over, so the window is centred on the area of
  // the owner's screen.
  if (!owner || !owner->isVisible()) {
    Centre(w, owner);
    return;
  }
  ApplyOuter(w, zavPlacement::CentreOver(owner->frameGeometry(), OuterSize(w), AvailableAreaOf(w, owner)));
}

void PopupAt(QWidget* w, QPoint global)
{
  // The area is that of the screen under the point, not the window's own.
  ApplyOuter(w, zavPlacement::PopupAt(global, OuterSize(w), AvailableAreaAt(global)));
}

void Beside(QWidget* w, const QWidget* anchor)
{
  // Without an anchor, the window is centred on its own screen.
  if (!anchor) {
    Centre(w);
    return;
  }
  ApplyOuter(w, zavPlacement::BesidePlace(anchor->frameGeometry(), OuterSize(w), AvailableAreaOf(w, anchor)));
}

void Stack(QWidget* w, int count, const QWidget* near)
{
  ApplyOuter(w, zavPlacement::StackPlace(OuterSize(w), count, AvailableAreaOf(w, near)));
}

}  // namespace zavPlace
