// The program objects of the headless client: the shell (settings, channels, queue, threads), the session, the
// registries with the contact and chat handlers, and the local store, kept where ChatZAV keeps them (the program
// folder, or ZAV_HOME).  Everything runs on the main thread; the commands wait by running the event loop.
#pragma once

#include "ChatIMData.h"
#include "PackDriveThread.h"
#include "PackManage.h"
#include "UserFriendManage.h"
#include "UserGroup.h"
#include "uChatHandlers.h"
#include "uContactHandlers.h"
#include "uSession.h"
#include "uUserManage_IM.h"
#include "zavShell.h"
#include "zavSound.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class TChatClient {
public:
  // Exit codes of the program.
  enum TExit { ExitOk = 0, ExitUsage = 64, ExitRefused = 2, ExitNoServer = 3, ExitNotDelivered = 4, ExitFailed = 5 };

  explicit TChatClient(const QString& exeDir);
  ~TChatClient();

  // Points this run at a token server (the IM server is on port + 1).
  void SetServer(const QString& host, int tokenPort);
  // Signs in and waits for the result: ExitOk, or ExitRefused / ExitNoServer with the reason in Reason().
  int SignIn(TUserNo user, const QString& password);
  // Status away with this automatic reply.
  bool GoAway(const QString& replyText);
  void SignOut();

  // Runs the event loop until pred holds or ms have passed; the value of pred.
  bool WaitUntil(const std::function<bool()>& pred, int ms);
  // Whether every command packet sent so far was acknowledged by the server within ms.
  bool WaitAcknowledged(int ms);
  // Waits (at most ms) for the friend list of this session.
  bool WaitFriends(int ms);

  const QString& Reason() const { return reason_; }
  TChatHandlers& Chat() { return *chat_; }
  TdatChatIM& Store() { return *store_; }
  TUserFriendManage& Friends() { return friends_; }
  TUserManage& Users() { return users_; }
  TContactHandlers& Contacts() { return *contacts_; }
  TSession& Session() { return *session_; }
  TPackManage& Manage() { return *manage_; }

private:
  class TNullPlayer : public TSoundPlayer {
  public:
    void Start(const QString&, std::function<void()> done) override { done(); }
  };

  TNullPlayer player_;
  QObject context_;
  std::unique_ptr<TAppShell> shell_;
  std::unique_ptr<TSession> session_;
  std::unique_ptr<TPackManage> manage_;
  std::unique_ptr<TPackDrive> drive_;
  TUserManage users_;
  TUserFriendManage friends_;
  TUserGroup groups_;
  TCrowdManage crowds_;
  std::unique_ptr<TContactHandlers> contacts_;
  std::unique_ptr<TChatHandlers> chat_;
  std::unique_ptr<TdatChatIM> store_;
  QString reason_;
  QString awayText_;
  bool friendsArrived_ = false;
  bool done_ = false;  // sign-in ended one way or the other
};
