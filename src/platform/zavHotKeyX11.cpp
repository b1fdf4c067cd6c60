/*
 * Provides global hot keys on X11 by grabbing keys on the root window and recognising presses in
 * the native xcb events Qt passes to its filters. RegisterHotKey turns a Windows virtual-key code
 * into a keysym and keycode, grabs it under each lock-modifier variant and records the grab under
 * its id. nativeEventFilter compares each key press with the recorded grabs and emits
 * HotKeyPressed for the first match. The destructor releases every grab before leaving the filter
 * chain.
 */
#include "zavHotKeyX11.h"

#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace {

Display* X11Display()
{
  // Null when there is no GUI application or Qt is not running on X11, which makes registration
  // return false.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->display() : nullptr;
}

int IgnoreXError(Display*, XErrorEvent*)
{
  return 0;
}

// The lock modifiers that must not change whether a hot key fires.
constexpr unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

THotKeyX11::THotKeyX11(QObject* parent) : QObject(parent)
{
  if (qGuiApp)
    qGuiApp->installNativeEventFilter(this);
}

THotKeyX11::~THotKeyX11()
{
  while (!grabs_.empty())
    UnregisterHotKey(grabs_.begin()->first);
  if (qGuiApp)
    qGuiApp->removeNativeEventFilter(this);
}

unsigned long THotKeyX11::KeySymOfVirtualKey(int key)
{
  // Windows letter codes are uppercase ASCII and map to the lowercase keysyms, so 'C' (67) gives
  // XK_c.
  if (key >= 'A' && key <= 'Z')
    return XK_a + static_cast<unsigned long>(key - 'A');
  if (key >= '0' && key <= '9')
    return XK_0 + static_cast<unsigned long>(key - '0');
  // Codes 112 to 123 are F1 to F12; 96 to 105 below are the keypad digits.
  if (key >= 112 && key <= 123)
    return XK_F1 + static_cast<unsigned long>(key - 112);
  if (key >= 96 && key <= 105)
    return XK_KP_0 + static_cast<unsigned long>(key - 96);
  switch (key) {
  case 8: return XK_BackSpace;
  case 9: return XK_Tab;
  case 13: return XK_Return;
  case 27: return XK_Escape;
  case 32: return XK_space;
  case 33: return XK_Prior;
  case 34: return XK_Next;
  case 35: return XK_End;
  case 36: return XK_Home;
  case 37: return XK_Left;
  case 38: return XK_Up;
  case 39: return XK_Right;
  case 40: return XK_Down;
  case 45: return XK_Insert;
  case 46: return XK_Delete;
  // Any other code gives 0, which RegisterHotKey refuses.
  default: return 0;
  }
}

bool THotKeyX11::RegisterHotKey(int id, int modifiers, int key)
{
  // Registering an id again first releases its old grab.
  UnregisterHotKey(id);
  Display* display = X11Display();
  const unsigned long sym = KeySymOfVirtualKey(key);
  if (!display || sym == 0)
    return false;
  TGrab grab;
  grab.keycode = XKeysymToKeycode(display, sym);
  if (grab.keycode == 0)
    return false;
  // For example, modifiers 3 (Alt and Ctrl) give Mod1Mask | ControlMask, grabbed four times, once
  // with each lock variant added.
  if (modifiers & 1)
    grab.modifiers |= Mod1Mask;
  if (modifiers & 2)
    grab.modifiers |= ControlMask;
  if (modifiers & 4)
    grab.modifiers |= ShiftMask;
  // X reports errors asynchronously. XSync before the old handler comes back makes them arrive
  // while they are still ignored.
  const auto previous = XSetErrorHandler(IgnoreXError);  // a key another program holds is simply not ours
  for (unsigned int lock : kLockVariants)
    XGrabKey(display, static_cast<int>(grab.keycode), grab.modifiers | lock, DefaultRootWindow(display), True,
             GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  XSetErrorHandler(previous);
  // Recorded even when another program holds the key; presses then never arrive, but unregistering
  // still works.
  grabs_[id] = grab;
  return true;
}

void THotKeyX11::UnregisterHotKey(int id)
{
  const auto it = grabs_.find(id);
  if (it == grabs_.end())
    return;
  if (Display* display = X11Display()) {
    const auto previous = XSetErrorHandler(IgnoreXError);
    for (unsigned int lock : kLockVariants)
      XUngrabKey(display, static_cast<int>(it->second.keycode), it->second.modifiers | lock,
                 DefaultRootWindow(display));
    XSync(display, False);
    XSetErrorHandler(previous);
  }
  // The entry is erased even when no display is available to ungrab on.
  grabs_.erase(it);
}

bool THotKeyX11::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
  if (eventType != "xcb_generic_event_t" || grabs_.empty())
    return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit of response_type marks events sent by another client, so masking it lets those
  // presses count too.
  if ((event->response_type & 0x7f) != XCB_KEY_PRESS)
    return false;
  const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
  // Only Alt, Ctrl and Shift are compared, so a press with any lock modifier on matches the
  // recorded set.
  const unsigned int state = press->state & (ShiftMask | ControlMask | Mod1Mask);
  for (const auto& [id, grab] : grabs_) {
    if (grab.keycode == press->detail && grab.modifiers == state) {
      emit HotKeyPressed(id);
      // Returning true consumes the press, so Qt does not pass it on.
      return true;
    }
  }
  return false;
}
