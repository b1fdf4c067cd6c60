// The sharer's screen on X11: the display DISPLAY names, captured through MIT-SHM where the server offers it.
#pragma once

#include "ReostDeskunit.h"
#include "zavScreenCaptureX11.h"

class TReostX11Screen : public TReostScreen {
public:
  explicit TReostX11Screen(QByteArray display = {}) : capture_(std::move(display)) {}
  bool Open(QString* error) override;
  QSize Size() const override { return capture_.Size(); }
  const uchar* Grab(int* stride, QString* error) override;

  // A factory for TReostEnv::screen.
  static TReostScreenFactory Factory();

private:
  TzavScreenCaptureX11 capture_;
  QByteArray picture_;
};
