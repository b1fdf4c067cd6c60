// The inbound handlers the contacts code owns, and the reset of the registries when the signed-in account changes.
//
// TContactHandlers lives on the main thread.  It works on the four registries it is given (users, friends, groups,
// crowds), registers its handlers with the dispatcher and announces what changed through signals that the contact
// trees follow.  It sends requests (CmdGetFriendList after the group list) through a send callback that the
// program binds to the session's path to the IM server, and posts the answers' window messages: 1934 to the main
// window, 1525..1530 to the window whose request token a crowd answer carries at offset 14.
//
// Locks: every lookup and change of the user registry and the friend list is made under csUser, because the
// media and file threads read them.  Crowd changes that may create a user record are made under csUser too.
// csUser is never held while a signal is emitted or a message posted.
#pragma once

#include "PackManage.h"
#include "UserFriendManage.h"
#include "UserGroup.h"
#include "uPackMessages.h"
#include "uUserManage_IM.h"
#include "zavChatCommand.h"
#include "zavWindowMessageDefs.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <functional>
#include <set>
#include <utility>

class TContactHandlers : public QObject {
  Q_OBJECT

public:
  // Sends one whole command packet to the IM server (the session encrypts it).
  using TSend = std::function<void(const QByteArray& packet)>;
  // The window that made a crowd request, from the token the request carried; nullptr when it is gone.
  using TWindowResolver = std::function<QObject*(qint32 token)>;

  // own: the signed-in user's record (OwnUser in the program), read for the header of the requests sent and as
  // creator of a new crowd.  When the crowd registry has no member resolver yet, it gets the user registry's
  // FindOrCreate.
  TContactHandlers(TUserManage& users, TUserFriendManage& friends, TUserGroup& groups, TCrowdManage& crowds,
                   const TUserRec& own, QObject* parent = nullptr);

  void SetSend(TSend send) { send_ = std::move(send); }
  void SetMainWindow(QObject* window) { mainWindow_ = window; }
  void SetWindowResolver(TWindowResolver resolver) { resolveWindow_ = std::move(resolver); }

  // AnsGroupList, AnsFriendList, AnsUserInfo, AnsCrowdList, the crowd answers 11002, 11022, 11032, 11042,
  // 11052, 11062 and 11092, and the room answers 30012, 30014 and 30016.
  void RegisterHandlers(TPackManage& manage);

  // --- handlers (main thread, through the dispatcher) ----------------------------------------------------------
  void DoAnsGroupList(const QByteArray& packet);
  void DoAnsFriendList(const QByteArray& packet);
  void DoAnsUserInfo(const QByteArray& packet);
  void DoAnsCrowdList(const QByteArray& packet);
  void DoAnsCreateCrowd(const QByteArray& packet);
  void DoAnsModifyCrowd(const QByteArray& packet);
  void DoAnsCrowdMember(const QByteArray& packet);  // 11022, 11032, 11052, 11062 and 11092
  // Rooms are not registered anywhere: the answers are handed to the room tree as they are.
  void DoAnsRoomList(const QByteArray& packet);
  void DoAnsFavoriteRooms(const QByteArray& packet);
  void DoAnsRoomClass(const QByteArray& packet);

  TUserManage& Users() const { return users_; }
  TUserFriendManage& Friends() const { return friends_; }
  TUserGroup& Groups() const { return groups_; }
  TCrowdManage& Crowds() const { return crowds_; }

public slots:
  // A different account signed in: friends, crowds and groups are emptied first (they point into the user
  // registry), then the user registry.  Pointers to records held elsewhere become invalid.
  void ResetForAccount();
  // The session ended: every friend goes offline (status 3).
  void SetAllOffline();

signals:
  // The registries are about to be emptied (a different account): every pointer to their records must go now.
  void aboutToReset();
  void groupsChanged();               // the group list was refilled
  void friendsChanged();              // friends added, refreshed or set offline
  void crowdsChanged();               // crowds registered or the registry emptied
  void crowdChanged(qint32 crowd);    // a known crowd's members or administrators changed
  void crowdLeft(qint32 crowd);       // the own user left the crowd (it stays registered)
  void userInfoChanged(qint32 user);  // a registered user's profile was updated
  void roomClassesArrived(const QVector<TRoomClassEntry>& classes);  // AnsRoomClass
  void roomsArrived(const QVector<TRoomEntry>& rooms);               // AnsRoomList (one packet of rooms)
  void favouriteRoomsArrived(const QVector<TRoomEntry>& rooms);      // AnsFavoriteRooms

private:
  // The window that made the request with this token; nullptr when it is gone.
  QObject* Requester(qint32 token) const { return resolveWindow_ ? resolveWindow_(token) : nullptr; }

  TUserManage& users_;
  TUserFriendManage& friends_;
  TUserGroup& groups_;
  TCrowdManage& crowds_;
  const TUserRec& own_;
  TSend send_;
  // Crowd members known by number only, already asked for by name: (signed-in user, member).
  std::set<std::pair<qint32, qint32>> namesAsked_;
  QPointer<QObject> mainWindow_;
  TWindowResolver resolveWindow_;
};
