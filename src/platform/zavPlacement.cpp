/*
 * Computes window rectangles from sizes, anchors and an area using integer arithmetic only. Each
 * placement function builds a candidate rectangle by its own rule and passes it through
 * PlaceInside, which does all the shrinking and clamping. QRect's right() and bottom() are
 * left+width-1 and top+height-1, which the flip and clamp steps rely on.
 */
#include "zavPlacement.h"

#include <algorithm>

namespace zavPlacement {

QRect PlaceInside(const QRect& rect, const QRect& area)
{
  // With an invalid area the rectangle comes back unchanged, not even shrunk.
  if (!area.isValid())
    return rect;
  QRect r(rect.topLeft(), QSize(std::min(rect.width(), area.width()), std::min(rect.height(), area.height())));
  // Example: rect (900,50) 300x200 in area (0,0) 1000x800 has right 1199, so it moves to right 999
  // and left 700.
  if (r.right() > area.right())
    r.moveRight(area.right());
  if (r.bottom() > area.bottom())
    r.moveBottom(area.bottom());
  if (r.left() < area.left())
    r.moveLeft(area.left());
  if (r.top() < area.top())
    r.moveTop(area.top());
  return r;
}

QRect CentreIn(QSize size, const QRect& area)
{
  // Integer halves; a size larger than the area gives a negative offset here, and PlaceInside then
  // shrinks the rectangle.
  const QRect r(area.left() + (area.width() - size.width()) / 2, area.top() + (area.height() - size.height()) / 2,
                size.width(), size.height());
  return PlaceInside(r, area);
}

QRect CentreOver(const QRect& owner, QSize size, const QRect& area)
{
  return PlaceInside(QRect(owner.left() + (owner.width() - size.width()) / 2,
                           owner.top() + (owner.height() - size.height()) / 2, size.width(), size.height()),
                     area);
}

QRect CascadePlace(QSize size, int index, const QRect& area)
{
  const QSize fit(std::min(size.width(), area.width()), std::min(size.height(), area.height()));
  const int slackX = area.width() - fit.width();
  const int slackY = area.height() - fit.height();
  // One run goes down the diagonal as far as both slacks allow; each further run starts a step more to the right.
  const int perRun = std::max(1, std::min(slackX, slackY) / kCascadeStep);
  const int k = std::max(index, 0) % perRun;
  const int run = std::max(index, 0) / perRun;
  // The modulo by slack+1 wraps a run that has drifted past the right slack back toward the left
  // edge.
  const int x = ((k + 1 + run) * kCascadeStep) % (slackX + 1);
  const int y = ((k + 1) * kCascadeStep) % (slackY + 1);
  return PlaceInside(QRect(QPoint(area.left() + x, area.top() + y), fit), area);
}

QRect PopupAt(QPoint point, QSize size, const QRect& area)
{
  QRect r(point, size);
  // Flipped only where the flipped side has room; otherwise the edge keeps it inside.
  if (r.right() > area.right() && point.x() - size.width() >= area.left())
    r.moveRight(point.x() - 1);
  if (r.bottom() > area.bottom() && point.y() - size.height() >= area.top())
    r.moveBottom(point.y() - 1);
  return PlaceInside(r, area);
}

QRect BesidePlace(const QRect& anchor, QSize size, const QRect& area)
{
  QRect r(QPoint(anchor.right() + 1, anchor.top()), size);
  if (r.right() > area.right()) {
    const QRect left(QPoint(anchor.left() - size.width(), anchor.top()), size);
    if (left.left() >= area.left())
      r = left;
  }
  return PlaceInside(r, area);
}

QRect StackPlace(QSize size, int count, const QRect& area)
{
  const QSize fit(std::min(size.width(), area.width()), std::min(size.height(), area.height()));
  const int slot = std::max(count, 1) - 1;
  // Example: area 1920x1040 and size 300x100 hold 10 per column. Count 1 stands at (1620,940), and
  // count 11 starts a second column at (1320,940).
  const int perColumn = std::max(1, area.height() / std::max(fit.height(), 1));
  const int column = slot / perColumn;
  const int row = slot % perColumn;
  const QRect r(area.left() + area.width() - fit.width() * (column + 1),
                area.top() + area.height() - fit.height() * (row + 1), fit.width(), fit.height());
  return PlaceInside(r, area);
}

}  // namespace zavPlacement
