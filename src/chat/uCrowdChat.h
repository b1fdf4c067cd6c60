// Crowd messages and the rules of the crowd windows, without a window.
//
// TCrowdChat lives on the main thread.  It registers CmdCrowdChat (11101) with the dispatcher: a message for a
// crowd of the registry is stored unread, counted in the crowd's UnreadCount and announced; a message for a crowd
// this client does not know (left, removed, or never a member) is dropped.  It sends crowd messages through the
// send function the program binds to the session's path; own messages are not stored, as the server never echoes
// them.  The member orders and the button rules of the crowd windows are functions here, so the windows only
// draw what they say.
#pragma once

#include "ChatIMData.h"
#include "PackManage.h"
#include "uUserManage_IM.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <vector>

class TCrowdChat : public QObject {
  Q_OBJECT

public:
  using TSend = std::function<void(const QByteArray& packet)>;

  // own: OwnUser, whose nickname and login state a crowd message carries.
  TCrowdChat(TCrowdManage& crowds, const TUserRec& own, QObject* parent = nullptr);

  void SetSend(TSend send) { send_ = std::move(send); }
  void SetStore(TdatChatIM* store) { store_ = store; }

  void RegisterHandlers(TPackManage& manage);
  void DoCmdCrowdChat(const QByteArray& packet);

  enum class TSendResult { Sent, NotSignedIn, TooLong, UnknownCrowd };
  // CmdCrowdChat with the own nickname, now, the crowd, the total price and the chat HTML.  Nothing is stored.
  TSendResult SendCrowdChat(TCrowdNo crowd, const QString& html, qint32 totalPrice);
  // The crowd's unread messages in stored order, marked read; its UnreadCount becomes 0.
  TMessageItems TakeUnread(TCrowdNo crowd);

  // Administration requests; window is the asking window's handle, which the answer carries back.  Each returns
  // false when nothing was sent (not signed in, or no sending path).
  bool SendCreateCrowd(qint32 window, const QString& name, const QString& description);
  bool SendModifyCrowd(qint32 window, TCrowdNo crowd, const QString& name, const QString& description);
  // code: CmdAddCrowdAdmin, CmdDelCrowdAdmin, CmdAddCrowdUser, CmdDelCrowdUser or CmdExitCrowd.
  bool SendCrowdMember(TCmdCode code, qint32 window, TCrowdNo crowd, TUserNo member);

signals:
  // A message was stored unread for the crowd (the main window blinks, an open crowd window takes it).
  void crowdChatArrived(qint32 crowd);

private:
  TCrowdManage& crowds_;
  const TUserRec& own_;
  TSend send_;
  TdatChatIM* store_ = nullptr;
};

// ---- rules of the crowd windows ----------------------------------------------------------------------------------

enum class TCrowdRole { Owner, Admin, Member };
TCrowdRole CrowdRoleOf(const TCrowd& crowd, TUserNo user);

// Where a member node goes in the crowd window's member tree, given the online flags of the nodes already there in
// tree order: an online member stands directly after the last online member above the end (before the first run
// of members who are not online); anybody else is appended.
int CrowdMemberInsertIndex(const std::vector<bool>& onlineInTree, bool online);

// The settings dialog's member list order: the owner first, then the administrators in list order, then the
// others in list order.
std::vector<TUserNo> CrowdSettingsOrder(const TCrowd& crowd, const std::vector<TUserNo>& rows);

// Which member buttons of the settings dialog are enabled for the signed-in user's role and the selected row.
struct TCrowdButtons {
  bool AddMember = true;
  bool RemoveMember = true;
  bool SetAdmin = true;
  bool UnsetAdmin = true;
  friend bool operator==(const TCrowdButtons&, const TCrowdButtons&) = default;
};
TCrowdButtons CrowdButtonsFor(TCrowdRole me, TCrowdRole selected);
