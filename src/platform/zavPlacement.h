// Where windows and pop-ups stand on a screen: pure functions of rectangles, so every rule can be checked without a
// display.  Every rectangle here is a window's outer (framed) rectangle and every area a screen's available area
// (the screen less task bars and docks); each function returns a rectangle that lies inside the area whenever the
// area can hold it, and is shrunk to the area when it cannot.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace zavPlacement {

// The rectangle shrunk to the area's size when it is larger, then moved the least distance that brings it inside.
QRect PlaceInside(const QRect& rect, const QRect& area);

// Centred in the area.
QRect CentreIn(QSize size, const QRect& area);

// Centred over an owner window, then kept inside the area.
QRect CentreOver(const QRect& owner, QSize size, const QRect& area);

// The cascade step of windows of one kind opened one after another.
inline constexpr int kCascadeStep = 26;

// The index-th window (0 for the first) of a kind that cascades: the first stands a step in from the area's top
// left, each further one a step right and down; when the next one would leave the area a new run starts at the
// top, one step further right than the run before (wrapping to the left edge).
QRect CascadePlace(QSize size, int index, const QRect& area);

// A pop-up opened at a point (the mouse): its top left at the point; flipped to the left of the point when it would
// leave the area on the right, above the point when it would leave it at the bottom (each only where the other
// side has room); then kept inside.
QRect PopupAt(QPoint point, QSize size, const QRect& area);

// A window that stands beside another (the anchor): to its right at the same top; to its left when the right has
// no room; over the anchor's right part when neither side has; then kept inside.
QRect BesidePlace(const QRect& anchor, QSize size, const QRect& area);

// The count-th of a stack of notices (1 for the lowest; 0 counts as 1) in the area's lower right corner: the first
// stands on the area's bottom edge, each further one on top of the one before.  When a column is full the stack
// goes on in a new column to the left.
QRect StackPlace(QSize size, int count, const QRect& area);

}  // namespace zavPlacement
