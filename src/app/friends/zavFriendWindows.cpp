/*
 * Builds and shows the friend windows for the main window, and turns the handlers' friend and
 * registration notices into dialogs. The constructor supplies head pictures when the context has
 * none and connects to TFriendHandlers, so notices arrive through OnFriendNotice and OnRegistered.
 * Show centres each window it opens on the owner. The picker is the exception: its caller places
 * it. Only the search window is remembered, through a guarded pointer, so a second OpenFindUser
 * brings the same one forward.
 */
#include "zavFriendWindows.h"

#include "uCrypt.h"
#include "uPackSession.h"
#include "zavHeads.h"
#include "zavLocks.h"
#include "zavShell.h"
#include "zavShowWeb.h"
#include "zavWindowPlace.h"

#include <QUrlQuery>

#include <mutex>

TFriendWindows::TFriendWindows(TFriendContext ctx, QObject* parent) : QObject(parent), ctx_(std::move(ctx))
{
  // heads_ owns the loaded pictures and ctx_.heads points at them, so every window built from ctx_
  // shares this one set.
  if (!ctx_.heads) {
    heads_ = std::make_unique<THeadImages>(ctx_.exeDir);
    ctx_.heads = heads_.get();
  }
  // Friend notices sound the user's system-notice sound first, when sounds are on.
  ctx_.handlers->SetPlayNoticeSound([] {
    if (SoundThread && UserConfig && UserConfig->SoundOn)
      SoundThread->Play(UserConfig->SysSound);
  });
  connect(ctx_.handlers, &TFriendHandlers::friendNotice, this, &TFriendWindows::OnFriendNotice);
  connect(ctx_.handlers, &TFriendHandlers::registered, this, &TFriendWindows::OnRegistered);
}

TFriendWindows::~TFriendWindows()
{
  // findUser_ is a QPointer and becomes null once the window has freed itself, so this deletes
  // only a window that is still open.
  delete findUser_.data();
}

void TFriendWindows::Show(QWidget* window) const
{
  zavPlace::Centre(window, ctx_.owner);
  window->show();
}

TfrmFindUser* TFriendWindows::OpenFindUser()
{
  if (findUser_) {
    findUser_->ShowOnlineCount();
    findUser_->showNormal();
    findUser_->raise();
    findUser_->activateWindow();
    return findUser_;
  }
  // The callbacks capture this, which is why the destructor deletes the search window.
  findUser_ = new TfrmFindUser(
      ctx_, *ctx_.heads, [this](const TSearchEntry& e) { OpenAddFriend(e.UserID, CleanText(e.NickName)); },
      [this](const TSearchEntry& e) { OpenSendValidate(e.UserID, CleanText(e.NickName)); },
      [this](const TSearchEntry& e) { OpenUserInfo(e); }, ctx_.owner);
  Show(findUser_);
  return findUser_;
}

TfrmUserInfo* TFriendWindows::OpenUserInfo(TUserNo user)
{
  // The record is copied under csUser, so the profile window works from a snapshot and not from
  // the shared registry entry.
  TUserRec copy;
  {
    const std::lock_guard guard(csUser);
    copy = *ctx_.users->FindOrCreate(user);
  }
  auto* window = new TfrmUserInfo(ctx_, copy, ctx_.owner);
  Show(window);
  return window;
}

TfrmUserInfo* TFriendWindows::OpenUserInfo(const TSearchEntry& entry)
{
  // What the search told: number, nick name, sex, age, province and head.
  TUserRec rec;
  rec.UserID = entry.UserID;
  rec.NickName = entry.NickName;
  rec.Sex = entry.Sex;
  rec.Age = entry.Age;
  rec.Province = entry.Province;
  rec.HeadID = entry.HeadID;
  auto* window = new TfrmUserInfo(ctx_, rec, ctx_.owner);
  Show(window);
  return window;
}

TfrmAddFriend* TFriendWindows::OpenAddFriend(TUserNo user, const QString& nick)
{
  auto* dialog = new TfrmAddFriend(ctx_, user, nick, ctx_.owner);
  Show(dialog);
  return dialog;
}

TfrmSendValidate* TFriendWindows::OpenSendValidate(TUserNo user, const QString& nick)
{
  auto* dialog = new TfrmSendValidate(ctx_, user, nick, ctx_.owner);
  Show(dialog);
  return dialog;
}

TfrmSelectFriend* TFriendWindows::OpenSelectFriend(QObject* reportTo, QWidget* parent)
{
  return new TfrmSelectFriend(ctx_, *ctx_.heads, reportTo, parent);
}

TfrmShowWeb* TFriendWindows::OpenRegister(const QString& registUrl, bool signedIn)
{
  // An address that IsWebAddress rejects shows a notice and returns null, and no web window opens.
  QUrl url(registUrl.trimmed());
  if (!TfrmShowWeb::IsWebAddress(url)) {
    ShowFriendNotice(QStringLiteral("没有可用的注册页面"), ctx_.owner);
    return nullptr;
  }
  // Only a signed-in client with a known own record appends its number and a value made from its
  // session ID and net key.
  if (signedIn && ctx_.own) {
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("user"), ctx_.own->UserID.Key());
    query.addQueryItem(QStringLiteral("ticket"), RegisterTicket(ctx_.own->SessionID, ctx_.own->NetKey));
    url.setQuery(query);
  }
  return OpenUserRegister(url, nullptr);
}

// kind picks the window. Added opens a notice whose add-back action opens the add-friend dialog.
// Accepted opens that dialog directly, a request opens the answer dialog and a rejection opens its
// own notice. Any other kind is ignored.
void TFriendWindows::OnFriendNotice(int kind, qint32 other, const QString& nick, const QString& message, bool isFriend)
{
  const TUserNo user(other);
  switch (kind) {
  case TCmdFriendNotify::KindAdded: {
    auto* notice = new TfrmAddFriendNotify(
        user, nick, isFriend, [this, user, nick] { OpenAddFriend(user, nick); }, ctx_.owner);
    Show(notice);
    break;
  }
  case TCmdFriendNotify::KindAccepted: OpenAddFriend(user, nick); break;
  case TCmdFriendNotify::KindRequest: Show(new TfrmReceValidate(ctx_, user, nick, message, ctx_.owner)); break;
  case TCmdFriendNotify::KindRejected: Show(new TfrmRejectNotify(user, nick)); break;
  default: break;
  }
}

void TFriendWindows::OnRegistered(qint32 number, const QString& password, const QString& nick)
{
  // fillLogin_ is passed by value, so a later SetFillLogin does not change a notice already shown.
  Show(new TfrmRegisterNotify(TUserNo(number), nick, password, fillLogin_, ctx_.owner));
}
