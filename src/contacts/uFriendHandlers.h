// The inbound handlers of friend search, friend requests, the own profile and password, and registration:
// AnsFindUser 10037, AnsAddFriend 10047, AnsModifyPwd 10057, AnsModifyMyInfo 10067, CmdRegisterNotify 10072,
// AnsSendValidate 10082 and CmdFriendNotify 19001.
//
// The dialogs waiting for an answer register themselves here under the user they are about; an answer goes to
// the open dialog whose target number equals the number in the answer, and an answer without one is ignored.
// The registry changes (a new friend, the own profile, the new passwords) are made here, so the windows only show
// what happened.  Main thread only; csUser is taken around every registry change and never held while a dialog
// is told.
#pragma once

#include "PackManage.h"
#include "UserFriendManage.h"
#include "uPackContacts.h"
#include "uUserManage_IM.h"
#include "zavFriendRules.h"

#include <QObject>

#include <deque>
#include <functional>
#include <utility>
#include <vector>

// A dialog waiting for AnsAddFriend about its target.
class TAddFriendTarget {
public:
  virtual ~TAddFriendTarget() = default;
  virtual TUserNo AddTarget() const = 0;
  virtual TGroupNo ChosenGroup() const = 0;
  // added: the friend is registered and filed under the chosen group ("添加成功"); false: "添加失败".
  virtual void AddFriendAnswered(bool added) = 0;
};

// A dialog waiting for AnsSendValidate about its target.
class TSendValidateTarget {
public:
  virtual ~TSendValidateTarget() = default;
  virtual TUserNo ValidateTarget() const = 0;
  virtual void ValidateSent() = 0;  // "发送成功"
};

// The open search window.
class TFindUserTarget {
public:
  virtual ~TFindUserTarget() = default;
  virtual void UsersFound(const TAnsFindUser& answer) = 0;
};

// The settings window waiting for its profile or password answer.
class TOwnProfileTarget {
public:
  virtual ~TOwnProfileTarget() = default;
  virtual void ProfileAnswered(bool saved) = 0;
  virtual void PasswordAnswered(bool changed) = 0;
};

class TFriendHandlers : public QObject {
  Q_OBJECT

public:
  using TSend = std::function<void(const QByteArray& packet)>;

  // own: the signed-in user's record (OwnUser in the program); the profile and password answers change it.
  TFriendHandlers(TUserManage& users, TUserFriendManage& friends, TUserRec& own, QObject* parent = nullptr);

  void SetSend(TSend send) { send_ = std::move(send); }
  // Saves the own record to the local store after a password change (SaveMyInfo), so a remembered password
  // follows it.
  void SetSaveOwnProfile(std::function<void()> save) { saveOwnProfile_ = std::move(save); }
  // Plays the system-notice sound when the user's sound switch is on (before a friend notice opens).
  void SetPlayNoticeSound(std::function<void()> play) { playNoticeSound_ = std::move(play); }

  void RegisterHandlers(TPackManage& manage);

  // --- dialogs (registered while open) -------------------------------------------------------------------------
  void Add(TAddFriendTarget* target);
  void Remove(TAddFriendTarget* target);
  void Add(TSendValidateTarget* target);
  void Remove(TSendValidateTarget* target);
  void SetFindUser(TFindUserTarget* target) { findUser_ = target; }
  TFindUserTarget* FindUser() const { return findUser_; }
  void SetOwnProfile(TOwnProfileTarget* target) { ownProfile_ = target; }
  TOwnProfileTarget* OwnProfile() const { return ownProfile_; }

  // --- requests (the header is filled from the own record) ---------------------------------------------------------
  void SendFindUser(qint32 kind, qint32 page, const QString& text);
  void SendAddFriend(TUserNo target, TGroupNo group);
  void SendValidate(TUserNo target, const QString& message);
  void SendAnswerValidate(TUserNo requester, bool accept);
  void SendGetUserInfo(TUserNo user);
  void SendProfile(const TUserRec& profile);
  // Sends the changes the plan holds and keeps the new passwords until the next password answer; false when
  // the plan sends nothing.
  bool SendPasswordPlan(const TPasswordPlan& plan);
  bool PasswordPending() const { return !pending_.empty(); }

  // Whether the user is in the friend list now.
  bool IsFriend(TUserNo user) const;

  // --- handlers (main thread, through the dispatcher) ------------------------------------------------------------
  void DoAnsFindUser(const QByteArray& packet);
  void DoAnsAddFriend(const QByteArray& packet);
  void DoAnsModifyPwd(const QByteArray& packet);
  void DoAnsModifyMyInfo(const QByteArray& packet);
  void DoCmdRegisterNotify(const QByteArray& packet);
  void DoAnsSendValidate(const QByteArray& packet);
  void DoCmdFriendNotify(const QByteArray& packet);

signals:
  void friendsChanged();  // a friend was added: the tree is rebuilt
  void ownProfileChanged();
  // CmdFriendNotify: kind 1 added you (isFriend: already in the own list), 2 accepted, 3 asks (message), 4 refused.
  void friendNotice(int kind, qint32 other, const QString& nick, const QString& message, bool isFriend);
  void registered(qint32 number, const QString& password, const QString& nick);

private:
  TUserManage& users_;
  TUserFriendManage& friends_;
  TUserRec& own_;
  TSend send_;
  std::function<void()> saveOwnProfile_;
  std::function<void()> playNoticeSound_;
  std::vector<TAddFriendTarget*> adds_;
  std::vector<TSendValidateTarget*> validates_;
  TFindUserTarget* findUser_ = nullptr;
  TOwnProfileTarget* ownProfile_ = nullptr;
  // The password changes sent and not yet answered, in sending order: (exchange password?, new value).
  std::deque<std::pair<bool, QString>> pending_;
};
