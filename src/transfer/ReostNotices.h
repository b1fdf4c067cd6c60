// The desktop-viewing notices of the one-to-one chat windows, without a display.
//
// Every session with a friend has one notice in that friend's conversation, named by the session's link text: the
// invitation with its links ("RHCancel_", "RHAccept_", "RHdecline_" + link), then the running line with its stop
// link ("RHStop_" + link), then the plain text of the last line with the outcome in red.  Outcomes that concern the
// other side add a line of their own (accepted, refused, ended by the friend), and so do refusals made here for the
// user (a second invitation while a session runs, a screen that cannot be captured).
#pragma once

#include "ReostDeskunit.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>

struct TReostNoticeEnv {
  QString imagesFolder;                    // the icons "Video.gif" and "VideoClose.gif"; ends with "/"
  std::function<QString(TUserNo)> nickOf;  // a friend's nick as shown (empty: the number)
};

class TReostNotices : public QObject {
  Q_OBJECT

public:
  explicit TReostNotices(TReostNoticeEnv env, QObject* parent = nullptr);

  // The session list of the signed-in account (null: none).  Sessions of an earlier list end with it.
  void Attach(TReostHandShakeManage* manage);
  TReostHandShakeManage* Manage() const { return manage_; }

  // "远程桌面": invites the friend and adds the notice; false with the reason.
  bool Invite(TUserNo to, QString* error);
  void Accept(const QString& link);
  void Decline(const QString& link);
  void Cancel(const QString& link);
  void Stop(const QString& link);
  // Ends whatever session runs or waits with the friend (the viewer window closed, message 5139).
  void StopWith(TUserNo peer);
  bool RunningWith(TUserNo peer) const;
  // The friend of the session the link names (0 when none).
  TUserNo PeerOf(const QString& link) const;

  // The notice's content for a state, as rendered (for tests and the windows).
  QString Render(const QString& link) const;

signals:
  // An invitation (or a refusal made here for the user) from the friend: his window is to be found or opened first.
  void invitationArrived(TUserNo from);
  // The own acceptance went out: the viewer window for the friend is to be opened.
  void viewerWanted(TUserNo peer, const QString& link, QSize size);
  // The session with the friend ended: his viewer window, when open, closes.
  void sessionEnded(TUserNo peer);
  void noticeAdded(TUserNo peer, const QString& id, const QString& html);
  void noticeChanged(TUserNo peer, const QString& id, const QString& html);
  void lineAdded(TUserNo peer, const QString& html);

private:
  enum class TState { Inviting, Invited, Running, Declined, Refused, Cancelled, Ended };
  struct TNotice {
    TUserNo peer;
    TState state = TState::Inviting;
    QString text;  // the span's content
  };
  void OnInvited(TUserNo peer, const QString& link, QSize size);
  void OnRefusedBusy(TUserNo peer);
  void OnAnswered(TUserNo peer, const QString& link, bool accepted);
  void OnCancelled(TUserNo peer, const QString& link);
  void OnEnded(TUserNo peer, const QString& link, bool byPeer, const QString& reason);
  // Sets the state and the span's content, and reports the change.
  void Change(const QString& link, TState state);
  QString Nick(TUserNo user) const;
  QString Line(bool closed, const QString& text) const;

  TReostNoticeEnv env_;
  QPointer<TReostHandShakeManage> manage_;
  QList<QMetaObject::Connection> links_;
  std::map<QString, TNotice> notices_;
};
