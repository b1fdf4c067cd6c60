// The entry points of the friend windows for the main window: the search window (one at a time), a user's
// profile, the add-friend and validation dialogs, the friend picker and registration, and the windows the
// friend notices and the registration notice open.
//
// The main window creates one TFriendWindows after its registries and handlers, registers the handlers'
// packets with TFriendHandlers::RegisterHandlers and plugs the entry points into its menus:
//   OpenFindUser()                      "查找用户", the left-bar search button
//   OpenUserInfo(TUserNo)               "查看好友资料", chat windows
//   OpenSelectFriend(QObject* reportTo) the friend picker (message 2124 to reportTo)
//   OpenRegister()                      "申请号码" (the web window on [URL] Regist)
// and SetFillLogin so that the registration notice can put the new number into the login panel.
#pragma once

#include "zavFriendDialogs.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class TfrmShowWeb;

class TFriendWindows : public QObject {
  Q_OBJECT
public:
  // ctx.heads may be left empty: the pictures are loaded from ctx.exeDir.
  explicit TFriendWindows(TFriendContext ctx, QObject* parent = nullptr);
  ~TFriendWindows() override;

  const TFriendContext& Context() const { return ctx_; }

  // The search window; an open one is brought to the front.
  TfrmFindUser* OpenFindUser();
  // The profile window of a registered user (a placeholder record is made for an unknown number).
  TfrmUserInfo* OpenUserInfo(TUserNo user);
  TfrmUserInfo* OpenUserInfo(const TSearchEntry& entry);
  TfrmAddFriend* OpenAddFriend(TUserNo user, const QString& nick);
  TfrmSendValidate* OpenSendValidate(TUserNo user, const QString& nick);
  // A new picker reporting to reportTo; the opener places, shows and frees it.
  TfrmSelectFriend* OpenSelectFriend(QObject* reportTo, QWidget* parent = nullptr);
  // The registration page ([URL] Regist of "Config.ini"), only for http and https addresses.  A signed-in client
  // adds its number and session ticket, so the server can tell it the new number.  Null when there is no page.
  TfrmShowWeb* OpenRegister(const QString& registUrl, bool signedIn);

  // "确定" of the registration notice: the number and password into the login panel, "记住密码" and "隐身登录"
  // unchecked.
  void SetFillLogin(std::function<void(TUserNo, const QString&)> fill) { fillLogin_ = std::move(fill); }

  // The friend notices and the registration notice (connected to TFriendHandlers in the constructor).
  void OnFriendNotice(int kind, qint32 other, const QString& nick, const QString& message, bool isFriend);
  void OnRegistered(qint32 number, const QString& password, const QString& nick);

  TfrmFindUser* FindUserWindow() const { return findUser_; }

private:
  // A window the friend functions open, in the middle of the owner's screen.
  void Show(QWidget* window) const;
  TFriendContext ctx_;
  std::unique_ptr<THeadImages> heads_;
  QPointer<TfrmFindUser> findUser_;
  std::function<void(TUserNo, const QString&)> fillLogin_;
};
