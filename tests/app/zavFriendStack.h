// One signed-in client with the friend windows and the settings window, built from the program's pieces the way
// the main window builds them (shell, session, dispatcher, registries, contact and friend handlers), for the
// end-to-end tests of the dialogs and for the screenshot driver.  The program's objects are process-wide, so a
// process holds one stack at a time.
#pragma once

#include "PackDriveThread.h"
#include "PackManage.h"
#include "UserFriendManage.h"
#include "UserGroup.h"
#include "uContactHandlers.h"
#include "uFriendHandlers.h"
#include "uSession.h"
#include "uUserManage_IM.h"
#include "zavFriendWindows.h"
#include "zavSetUserInfo.h"
#include "zavShell.h"

#include <QWidget>

#include <functional>
#include <memory>

class TFriendStack {
public:
  // exeDir: a program folder (with "/"); the client talks to the token server at 127.0.0.1:tokenPort.
  TFriendStack(const QString& exeDir, quint16 tokenPort);
  ~TFriendStack();

  // Signs in and waits until the group and friend lists are in; false when that does not happen.
  bool SignIn(TUserNo user, const QString& password);

  QWidget& Owner() { return *owner_; }
  TSession& Session() { return *session_; }
  TFriendHandlers& Handlers() { return *friendHandlers_; }
  TContactHandlers& Contacts() { return *contacts_; }
  TFriendWindows& Windows() { return *windows_; }
  TfrmSetUserInfo& Settings() { return *settings_; }
  TUserManage& Users() { return users_; }
  TUserFriendManage& Friends() { return friends_; }
  TUserGroup& Groups() { return groups_; }

private:
  class TNullPlayer : public TSoundPlayer {
  public:
    void Start(const QString&, std::function<void()> done) override
    {
      if (done)
        done();
    }
  };

  TNullPlayer player_;
  std::unique_ptr<QWidget> owner_;
  std::unique_ptr<TAppShell> shell_;
  std::unique_ptr<TSession> session_;
  std::unique_ptr<TPackManage> manage_;
  std::unique_ptr<TPackDrive> drive_;
  TUserManage users_;
  TUserFriendManage friends_;
  TUserGroup groups_;
  TCrowdManage crowds_;
  std::unique_ptr<TContactHandlers> contacts_;
  std::unique_ptr<TFriendHandlers> friendHandlers_;
  std::unique_ptr<TFriendWindows> windows_;
  std::unique_ptr<TfrmSetUserInfo> settings_;
  bool friendsIn_ = false;
};

// Runs the event loop until the condition holds or a generous guard passes (never a timing check).
bool SpinUntil(const std::function<bool()>& condition, int guardMs = 20000);
