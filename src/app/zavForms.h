// The top-level windows created at program start, in this order: the main window TfrmChatIM, the audio settings
// window TfrmAudio, the personal settings window TfrmSetUserInfo, the data module TdatChatIM (the local store)
// and the web page window TfrmShowWeb.  The windows here are the program's frames: the main window carries the
// start-up and shutdown steps of TAppShell and a login panel; the contact, settings, audio and web views are
// filled in by their own parts of the program.
#pragma once

#include "AudioSet.h"
#include "UserFriendManage.h"
#include "UserGroup.h"
#include "uUserManage_IM.h"
#include "zavShell.h"

#include <QMainWindow>
#include <QWidget>

#include <memory>

class QLabel;
class QComboBox;
class QLineEdit;
class QCheckBox;
class QPushButton;
class QTimer;
class TdatChatIM;
class THotKeyX11;
class TSession;
class TPackManage;
class TPackDrive;
class TContactHandlers;
class TQtSoundPlayer;

class TfrmChatIM : public QMainWindow {
  Q_OBJECT
public:
  // FormCreate runs here: the program-wide objects exist when the constructor returns.
  TfrmChatIM(const QString& exeDir, QWidget* parent = nullptr);
  ~TfrmChatIM() override;  // FormDestroy

  TAppShell& Shell() { return *shell_; }
  TSession& Session() { return *session_; }
  // Shows a short notice ("提示", a red text and "确认"); modal or not.
  static void ShowNotice(const QString& text, bool modal, QWidget* parent = nullptr);

protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  void BuildLoginPanel();
  void PlaceOnScreen();
  void ConnectSession();
  void btnLoginClick();
  void ShowPhase(int phase);

  std::unique_ptr<TQtSoundPlayer> player_;
  std::unique_ptr<THotKeyX11> hotKeys_;
  std::unique_ptr<TAppShell> shell_;
  std::unique_ptr<TSession> session_;
  std::unique_ptr<TPackManage> packManage_;
  std::unique_ptr<TPackDrive> packDrive_;
  // The registries live as long as the main window.
  TUserManage users_;
  TUserFriendManage friends_;
  TUserGroup groups_;
  TCrowdManage crowds_;
  std::unique_ptr<TContactHandlers> contactHandlers_;
  QTimer* tmrRefresh = nullptr;  // the user registry's refresh cycle, started at the first sign-in
  QWidget* PanelLogin = nullptr;
  QLabel* lbState = nullptr;
  QComboBox* cbUserID = nullptr;
  QLineEdit* edPassword = nullptr;
  QCheckBox* cbSavePWD = nullptr;
  QCheckBox* cbHideLogin = nullptr;
  QPushButton* btnLogin = nullptr;
  bool firstShow_ = true;
};

class TfrmSetUserInfo : public QWidget {
  Q_OBJECT
public:
  explicit TfrmSetUserInfo(QWidget* parent = nullptr);
};

class TfrmShowWeb : public QWidget {
  Q_OBJECT
public:
  explicit TfrmShowWeb(QWidget* parent = nullptr);
};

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
// Loads the skin (a Qt style sheet in "Skin/") for every window; false when the file is missing.
bool LoadSkin(const QString& exeDir);

extern TdatChatIM* datChatIM;
