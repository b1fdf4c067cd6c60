// Desktop viewing in the one-to-one chat windows: the notices go to the friend's window (an invitation opens it),
// an accepted invitation opens the viewer window "远程协助" owned by that window, and the viewer window closing
// (message 5139 to the chat window) ends the session.  The window's own parts ("远程桌面", the RH links, the
// closing question) are TfrmChatSingle members defined beside these.
#pragma once

#include "ReostDeskunit.h"
#include "ReostNotices.h"

#include <functional>
#include <memory>

class TReostForm;

// Connects the notices to the chat windows (SetChatEnv does it for the notices of its environment).
void ConnectDesk(TReostNotices* desk);
void DisconnectDesk(TReostNotices* desk);
// The viewer window for the friend, or nullptr.
TReostForm* FindReostForm(TUserNo peer);

// The desktop-viewing part of a program: the notices live as long as it, the session list belongs to the signed-in
// account.
class TDeskPart {
public:
  TDeskPart(QString imagesFolder, std::function<QString(TUserNo)> nickOf);
  ~TDeskPart();
  // After a sign-in: a new list for another account (the old one's sessions end); the same account keeps its own.
  // The screen shared is the X display DISPLAY names.
  void SignedIn(TTransferEnv transfer, TUserNo own, TPackManage& manage);
  // Before the dispatcher goes: the handlers leave it and the list ends.
  void Release(TPackManage& manage);
  TReostNotices* Notices() const { return notices_.get(); }

private:
  std::unique_ptr<TReostNotices> notices_;
  std::unique_ptr<TReostHandShakeManage> manage_;
  TUserNo owner_;
};
