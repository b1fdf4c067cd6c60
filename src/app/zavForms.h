// The top-level windows created at program start, in this order: the main window TfrmChatIM (main/ChatIM.h),
// the audio settings window TfrmAudio, the personal settings window TfrmSetUserInfo, the data module TdatChatIM
// (the local store) and the web page window TfrmShowWeb.  The settings, audio and web views here are frames
// filled in by their own parts of the program.
#pragma once

#include "AudioSet.h"
#include "ChatIM.h"
#include "zavSetUserInfo.h"
#include "zavShell.h"
#include "zavShowWeb.h"

#include <QWidget>

#include <memory>

class TdatChatIM;

// The program's windows and data module, created by CreateProgramWindows in the fixed order.
struct TProgramWindows {
  std::unique_ptr<TfrmChatIM> frmChatIM;
  std::unique_ptr<TfrmAudio> frmAudio;
  std::unique_ptr<TfrmSetUserInfo> frmSetUserInfo;
  std::unique_ptr<TdatChatIM> datChatIM;
  std::unique_ptr<TfrmShowWeb> frmShowWeb;

  TProgramWindows();
  ~TProgramWindows();  // frees in the reverse order; the main window (FormDestroy) last
  TProgramWindows(TProgramWindows&&) noexcept;
};

TProgramWindows CreateProgramWindows(const QString& exeDir);
// Loads the skin (a Qt style sheet in "Skin/" of the resource folder) for every window; false when the file is
// missing.
bool LoadSkin(const QString& resourceDir);
