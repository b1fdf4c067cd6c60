// Places top-level windows and pop-ups with the rules of zavPlacement on the available area of the screen they open
// on.  The rules work on outer rectangles; these functions add the window manager's frame (known from the window
// itself once shown, else from another framed window of the program) and move the window by its frame.
#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>

class QWidget;

namespace zavPlace {

// The available area of the screen at a point (the primary screen's when no screen is there).
QRect AvailableAreaAt(QPoint point);
// The available area of the screen a window stands on, or will: near's when given, else the window's own.
QRect AvailableAreaOf(const QWidget* w, const QWidget* near = nullptr);
// The frame the window manager draws around the window: its own once shown, else that of a shown framed window of
// the program; none for pop-ups and frameless windows.
QMargins FrameMargins(const QWidget* w);
// The outer rectangle the window takes at a client size.
QSize OuterSize(const QWidget* w);
// Moves the window so that its outer rectangle is outer, shrinking it when outer is smaller.
void ApplyOuter(QWidget* w, const QRect& outer);

// Where it stands now (or where it was asked to stand), brought inside the available area.
void KeepInside(QWidget* w);
// The next free place of the cascade shared by the conversation windows (chat, temporary chat, crowd chat).
void Cascade(QWidget* w, const QWidget* near = nullptr);
// In the middle of the available area.
void Centre(QWidget* w, const QWidget* near = nullptr);
// Over the middle of its owner, inside the area.
void CentreOver(QWidget* w, const QWidget* owner);
// A pop-up at a point of the screen (the mouse).
void PopupAt(QWidget* w, QPoint global);
// Beside another window, to its right or else its left.
void Beside(QWidget* w, const QWidget* anchor);
// The count-th notice of a stack in the lower right corner.
void Stack(QWidget* w, int count, const QWidget* near = nullptr);

}  // namespace zavPlace
