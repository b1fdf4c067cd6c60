// A picture of the whole screen, for screenshots and desktop viewing.
//
// On X11 the root window is read through xcb, with a shared-memory segment (MIT-SHM) when the server offers one and
// a plain image request otherwise.  Without an X11 display the application's primary screen is asked instead (a Qt
// platform that can grab); where nothing can be read, a null picture and the reason.
#pragma once

#include <QImage>
#include <QString>

// The screen as RGB32 (null with the reason in whyNot when it cannot be read).  Main thread or any other: the X11
// path opens a connection of its own.
QImage GrabScreen(QString* whyNot);
