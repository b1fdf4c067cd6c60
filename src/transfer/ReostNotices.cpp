/*
 * Keeps one HTML notice per desktop-viewing session, keyed by its link text, and rewrites it as
 * the session list's signals arrive. Attach connects to one TReostHandShakeManage at a time, and
 * its signals reach the On handlers. Each handler calls Change, which rebuilds the notice's text
 * and emits noticeChanged with the Render output. A notice that reaches an outcome is erased right
 * after that last change, so a later signal for the same link finds nothing. The user's actions
 * are only passed on to the list; the notice changes when the list signals back.
 */
#include "ReostNotices.h"

#include <QRegularExpression>

namespace {

// Colour of the notice's span in Render; the separate lines made by Line choose their own colour.
const QString kTextColour = QStringLiteral("#0A5FA8");

QString Red(const QString& text)
{
  return QStringLiteral("<font color=\"#990000\">") + text + QStringLiteral("</font>");
}

QString Anchor(const QString& href, const QString& title, const QString& text)
{
  // Only the href is escaped, because the link text is part of it; callers pass fixed words for
  // title and text.
  return QStringLiteral("<a href=\"") + href.toHtmlEscaped() + QStringLiteral("\" title=\"") + title +
         QStringLiteral("\">") + text + QStringLiteral("</a>");
}

// The text of a span's content without its markup (the links' words stay).
QString PlainText(const QString& html)
{
  // Compiled once. It removes every tag, so an anchor keeps its words but loses its href: "请等待回应或
  // <a href=…>取消</a> 该邀请。" becomes "请等待回应或 取消 该邀请。".
  static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
  QString text = html;
  return text.remove(tag);
}

}  // namespace

TReostNotices::TReostNotices(TReostNoticeEnv env, QObject* parent) : QObject(parent), env_(std::move(env)) {}

void TReostNotices::Attach(TReostHandShakeManage* manage)
{
  // Drop the previous list's connections first, so its signals no longer reach these handlers.
  for (const QMetaObject::Connection& c : links_) {
    disconnect(c);
  }
  links_.clear();
  // Sessions of the list left behind end with it; their notices say so.
  for (auto& [link, n] : notices_) {
    // Open notices get a final state: Running becomes Ended, Inviting and Invited become
    // Cancelled. sessionEnded lets an open viewer window close.
    if (n.state == TState::Inviting || n.state == TState::Invited || n.state == TState::Running) {
      const TUserNo peer = n.peer;
      Change(link, n.state == TState::Running ? TState::Ended : TState::Cancelled);
      emit sessionEnded(peer);
    }
  }
  // Cleared only after the loop, because Change must still find each notice.
  notices_.clear();
  manage_ = manage;
  // With no list, nothing is connected, and Invite reports that the user must sign in.
  if (!manage) {
    return;
  }
  links_ << connect(manage, &TReostHandShakeManage::invited, this, &TReostNotices::OnInvited)
         << connect(manage, &TReostHandShakeManage::refusedBusy, this, &TReostNotices::OnRefusedBusy)
         << connect(manage, &TReostHandShakeManage::answered, this, &TReostNotices::OnAnswered)
         << connect(manage, &TReostHandShakeManage::cancelled, this, &TReostNotices::OnCancelled)
         << connect(manage, &TReostHandShakeManage::ended, this, &TReostNotices::OnEnded);
}

QString TReostNotices::Nick(TUserNo user) const
{
  // nickOf is optional; a missing function or an empty nick falls back to the number. The result
  // is escaped because it goes into HTML.
  const QString nick = env_.nickOf ? env_.nickOf(user) : QString();
  return (nick.isEmpty() ? QString::number(user.value) : nick).toHtmlEscaped();
}

QString TReostNotices::Line(bool closed, const QString& text) const
{
  // A closed line is red with VideoClose.gif, otherwise blue with Video.gif; imagesFolder must end
  // with "/" for the path to join.
  return QStringLiteral("<div style=\"color:") + (closed ? QStringLiteral("#990000") : QStringLiteral("#000099")) +
         QStringLiteral("\"><img src=\"") +
         (env_.imagesFolder + (closed ? QStringLiteral("VideoClose.gif") : QStringLiteral("Video.gif")))
             .toHtmlEscaped() +
         QStringLiteral("\" align=\"texttop\"> ") + text + QStringLiteral("</div>");
}

QString TReostNotices::Render(const QString& link) const
{
  const auto it = notices_.find(link);
  if (it == notices_.end()) {
    return {};
  }
  const TNotice& n = it->second;
  // Ended keeps the open icon; only Declined, Refused and Cancelled switch to VideoClose.gif.
  const bool closed = n.state == TState::Declined || n.state == TState::Refused || n.state == TState::Cancelled;
  // The ids "Image_"+link and "Action"+link let a window address this notice's icon and span.
  return QStringLiteral("<div style=\"border:1px solid #A0A0A0;background-color:#F6F9FC;padding:4px;\"><img id=\"") +
         QStringLiteral("Image_") + link.toHtmlEscaped() + QStringLiteral("\" src=\"") +
         (env_.imagesFolder + (closed ? QStringLiteral("VideoClose.gif") : QStringLiteral("Video.gif")))
             .toHtmlEscaped() +
         QStringLiteral("\" align=\"texttop\"> <span id=\"Action") + link.toHtmlEscaped() +
         QStringLiteral("\" style=\"color:") + kTextColour + QStringLiteral("\">") + n.text +
         QStringLiteral("</span></div>");
}

void TReostNotices::Change(const QString& link, TState state)
{
  const auto it = notices_.find(link);
  if (it == notices_.end()) {
    return;
  }
  TNotice& n = it->second;
  // The three waiting or running states rebuild the text from the nick. The outcome states build
  // on the current text instead, so an Invited notice that is declined shows the invitation's
  // words followed by the red mark.
  const QString nick = Nick(n.peer);
  n.state = state;
  switch (state) {
  case TState::Inviting:
    n.text = QStringLiteral("您已邀请 ") + nick + QStringLiteral(" 开始观看桌面，请等待回应或 ") +
             Anchor(QStringLiteral("RHCancel_") + link, QStringLiteral("取消观看桌面邀请"), QStringLiteral("取消")) +
             QStringLiteral(" 该邀请。");
    break;
  case TState::Invited:
    n.text = nick + QStringLiteral(" 邀请您开始观看桌面，您可以选择 ") +
             Anchor(QStringLiteral("RHAccept_") + link, QStringLiteral("接受观看桌面邀请"), QStringLiteral("接受")) +
             QStringLiteral(" 或 ") +
             Anchor(QStringLiteral("RHdecline_") + link, QStringLiteral("拒绝观看桌面邀请"), QStringLiteral("拒绝")) +
             QStringLiteral(" 该邀请。");
    break;
  case TState::Running:
    n.text = QStringLiteral("正在与 ") + nick + QStringLiteral(" 进行观看桌面对话... ") +
             Anchor(QStringLiteral("RHStop_") + link, QStringLiteral("结束观看桌面"), QStringLiteral("结束"));
    break;
  case TState::Declined: n.text = PlainText(n.text) + Red(QStringLiteral("（已拒绝）")); break;
  case TState::Refused: n.text = PlainText(n.text) + Red(QStringLiteral("（已被拒绝）")); break;
  case TState::Cancelled: n.text = PlainText(n.text) + Red(QStringLiteral("（已取消）")); break;
  case TState::Ended: n.text = PlainText(n.text) + Red(QStringLiteral("（已结束）")); break;
  }
  // Render reads notices_ again, so the emitted HTML already has the new state's icon.
  emit noticeChanged(n.peer, link, Render(link));
}

bool TReostNotices::Invite(TUserNo to, QString* error)
{
  if (!manage_) {
    if (error) {
      *error = QStringLiteral("请登录后进行此操作");
    }
    return false;
  }
  // The list fills error and returns an empty link when it refuses.
  const QString link = manage_->Invite(to, error);
  if (link.isEmpty()) {
    return false;
  }
  // The notice exists only once the list has made the session; Change then fills in its text.
  notices_[link] = TNotice{to, TState::Inviting, {}};
  Change(link, TState::Inviting);
  emit noticeAdded(to, link, Render(link));
  return true;
}

void TReostNotices::Accept(const QString& link)
{
  if (manage_) {
    manage_->AcceptLink(link);
  }
}

void TReostNotices::Decline(const QString& link)
{
  if (manage_) {
    manage_->DeclineLink(link);
  }
}

void TReostNotices::Cancel(const QString& link)
{
  if (manage_) {
    manage_->CancelLink(link);
  }
}

void TReostNotices::Stop(const QString& link)
{
  if (manage_) {
    manage_->StopLink(link);
  }
}

void TReostNotices::StopWith(TUserNo peer)
{
  if (manage_) {
    manage_->StopWith(peer);
  }
}

bool TReostNotices::RunningWith(TUserNo peer) const
{
  return manage_ && manage_->RunningWith(peer);
}

TUserNo TReostNotices::PeerOf(const QString& link) const
{
  const auto it = notices_.find(link);
  return it == notices_.end() ? TUserNo{} : it->second.peer;
}

// The size is not kept here; viewerWanted later takes it from the session.
void TReostNotices::OnInvited(TUserNo peer, const QString& link, QSize)
{
  emit invitationArrived(peer);
  notices_[link] = TNotice{peer, TState::Invited, {}};
  Change(link, TState::Invited);
  emit noticeAdded(peer, link, Render(link));
}

// No notice is made, because the refused invitation has no session; only a closed line is added.
void TReostNotices::OnRefusedBusy(TUserNo peer)
{
  emit invitationArrived(peer);
  emit lineAdded(
      peer,
      Line(true, Nick(peer) + QStringLiteral(" 邀请您观看桌面，但您已有一个观看桌面任务尚未结束，已拒绝该邀请。")));
}

void TReostNotices::OnAnswered(TUserNo peer, const QString& link, bool accepted)
{
  const auto it = notices_.find(link);
  if (it == notices_.end()) {
    return;
  }
  // Invited means this is the viewer's own notice, so the answer is the user's own acceptance or
  // refusal. Any other state is the sharer's Inviting notice.
  if (it->second.state == TState::Invited) {  // the own answer
    if (accepted) {
      Change(link, TState::Running);
      TReostHandShake* s = manage_ ? manage_->FindLink(link) : nullptr;
      // An empty QSize is sent when the session is already gone.
      emit viewerWanted(peer, link, s ? s->size : QSize());
    } else {
      Change(link, TState::Declined);
      // Erased after Change, so noticeChanged has already carried the final text.
      notices_.erase(link);
    }
    return;
  }
  if (accepted) {
    emit lineAdded(peer, Line(false, Nick(peer) + QStringLiteral(" 接受了您的观看桌面邀请。")));
    Change(link, TState::Running);
  } else {
    Change(link, TState::Refused);
    emit lineAdded(peer, Line(true, Nick(peer) + QStringLiteral(" 拒绝了您的观看桌面邀请。")));
    notices_.erase(link);
  }
}

void TReostNotices::OnCancelled(TUserNo peer, const QString& link)
{
  // For an unknown link Change does nothing, but sessionEnded is still emitted.
  Change(link, TState::Cancelled);
  notices_.erase(link);
  emit sessionEnded(peer);
}

void TReostNotices::OnEnded(TUserNo peer, const QString& link, bool byPeer, const QString& reason)
{
  emit sessionEnded(peer);
  if (byPeer) {
    emit lineAdded(peer, Line(true, Nick(peer) + QStringLiteral(" 结束了观看桌面。")));
  }
  // The reason is free text, so it is escaped before it goes into the line.
  if (!reason.isEmpty()) {
    emit lineAdded(peer, Line(true, reason.toHtmlEscaped()));
  }
  // Ended appends to the current text, so a Running notice keeps "正在与 … 结束" as plain words
  // followed by the red mark.
  Change(link, TState::Ended);
  notices_.erase(link);
}
