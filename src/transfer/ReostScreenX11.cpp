/*
 * Adapts the X11 capture to TReostScreen: Grab fills picture_ bottom-up and gives a stride of
 * width × 3 bytes, with no row padding.
 */
#include "ReostScreenX11.h"

bool TReostX11Screen::Open(QString* error)
{
  return capture_.Open(error);
}

const uchar* TReostX11Screen::Grab(int* stride, QString* error)
{
  if (!capture_.GrabBottomUp(picture_, error)) {
    return nullptr;
  }
  *stride = capture_.Size().width() * 3;
  return reinterpret_cast<const uchar*>(picture_.constData());
}

TReostScreenFactory TReostX11Screen::Factory()
{
  return [] { return std::make_unique<TReostX11Screen>(); };
}
