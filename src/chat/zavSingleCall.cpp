/*
 * Drives one one-to-one audio or video call through its states. Start, or a friend's Invitation,
 * sets the kind and a CallID. StartCall then asks the host for a relay and arms a timer, and
 * TimerFired, once the relay answer is in, takes the shared sender and sends a request carrying
 * that relay. Answers, withdrawals, ends and notice links lead to EndCall or StopCall, which stop
 * the timer, give the sender back and reset the kind to ckNone, the state every handler checks
 * first. FSpan holds the current notice sentence, which later notices rewrite and render again
 * under the same CallID.
 */
#include "zavSingleCall.h"

#include "uPackMedia.h"
#include "zavChatHtml.h"

#include <QRegularExpression>

#include <arpa/inet.h>

namespace {

// Formats an IPv4 address already in network order as dotted text, or returns an empty string when
// inet_ntop fails.
QString DottedOf(qint32 addr)
{
  in_addr a{};
  a.s_addr = quint32(addr);
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &a, text, sizeof text) ? QString::fromLatin1(text) : QString();
}

QString PlainOf(const QString& html)
{
  // Strips every tag, then decodes entities and encodes again, so the sentence keeps its text but
  // loses its links before a closing mark is appended. The pattern is static, so it compiles once.
  static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
  return HtmlEncode(DecodeHtmlEntities(QString(html).remove(tags)));
}

}  // namespace

TSingleCall::TSingleCall(TCallHost& host, TParty party, QString imagesFolder, std::function<qint64()> tick)
    : FHost(host), FParty(std::move(party)), FImages(std::move(imagesFolder)), FTick(std::move(tick))
{}

TSingleCall::~TSingleCall() = default;

QString TSingleCall::KindWord() const
{
  return FKind == ckAudio ? QStringLiteral("音频") : QStringLiteral("视频");
}

void TSingleCall::Start(TCallKind kind)
{
  // ckNone or any other value starts nothing.
  if (kind != ckVideo && kind != ckAudio)
    return;
  // Only one call runs at a time: a second Start during a call just reports which kind is running.
  if (FKind != ckNone) {
    FHost.BlueNotice(FKind == ckVideo ? QStringLiteral("正在进行视频聊天!") : QStringLiteral("正在进行音频聊天!"));
    return;
  }
  // The tick's value as text becomes the notice id, so tick 123456 gives CallID "123456"; without
  // a tick every call gets "0".
  FCallID = QString::number(FTick ? FTick() : 0);
  FStarter = true;
  FAccepted = false;
  FKind = kind;
  StartCall();
}

void TSingleCall::StartCall()
{
  FHost.BlueNotice(FKind == ckVideo ? QStringLiteral("进行视频连接初始化...")
                                    : QStringLiteral("进行音频连接初始化..."));
  // The relay answer is not awaited here: the timer gives it CallTimerMs (2000 ms) to arrive, and
  // TimerFired reads it through OwnRelay.
  FHost.AskRelay();
  FTimer = true;
  FHost.StartCallTimer(CallTimerMs);
}

void TSingleCall::TimerFired()
{
  // A timer event that comes after the timer was stopped is ignored, and the first fire stops the
  // timer, so it acts once per StartCall.
  if (!FTimer)
    return;
  FTimer = false;
  FHost.StopCallTimer();
  // The call may have ended while the timer ran.
  if (FKind == ckNone)
    return;
  qint32 addr = 0;
  quint16 port = 0;
  if (!FHost.OwnRelay(addr, port)) {
    FHost.BlueNotice(QStringLiteral("提示:打开视频通道失败,无法进行音视频聊天!"));
    FHost.CallEvent(TCallEvent::Failed, FKind);
    // A side that already accepted tells the friend, whose call would otherwise wait for a half that never comes.
    if (!FStarter)
      SendStop();
    FHost.ShowCallPanel(false);
    StopCall();
    return;
  }
  FHost.Log(QStringLiteral("媒体中转地址: %1:%2").arg(DottedOf(addr)).arg(port));
  if (FStarter)
    FHost.ShowCallPanel(true);
  // Both kinds send: an audio call sends the microphone alone.
  if (!FHolding) {
    // FHolding keeps the sender from being taken twice. FHoldVideo records which use was taken, so
    // Release gives back the same one.
    FHolding = true;
    FHoldVideo = FKind == ckVideo;
    FHost.HoldSender(FHoldVideo);
  }
  SendRequest();
  if (FStarter) {
    NoticeInviteSent();
    FHost.CallEvent(TCallEvent::InviteSent, FKind);
  }
}

void TSingleCall::Invitation(TCallKind kind, qint32 addr, quint16 port)
{
  if (kind != ckVideo && kind != ckAudio)
    return;
  // Only a fresh call gets a new CallID and clears FAccepted; while a call runs, its id and notice
  // stay.
  if (FKind == ckNone) {
    FCallID = QString::number(FTick ? FTick() : 0);
    FAccepted = false;
  }
  // The friend's relay endpoint is kept for VHAccept, which opens the peer view from it later.
  FPeerAddr = addr;
  FPeerPort = port;
  FKind = kind;
  // An invitation to a side that did not start is shown and waits for a link. At the starter it is
  // the friend's reply with its relay, so the peer view opens at once and an acceptance goes back.
  if (!FStarter) {
    FHost.ShowCallPanel(true);
    NoticeInviteReceived();
    FHost.CallEvent(TCallEvent::Invited, FKind);
    return;
  }
  FHost.Log(QStringLiteral("打开对方视频: %1 %2").arg(DottedOf(addr)).arg(port));
  FHost.StartPeerView(addr, port, FKind == ckAudio);
  SendResponse(true);
}

void TSingleCall::Answer(bool accepted)
{
  if (FKind == ckNone)
    return;  // an answer to a call that has ended here
  if (FStarter) {
    NoticeInviteAnswered(accepted);
    FHost.CallEvent(accepted ? TCallEvent::Accepted : TCallEvent::Refused, FKind);
  }
  // On acceptance the call goes on, and the self view opens only when the own relay answer is
  // known.
  if (accepted) {
    qint32 addr = 0;
    quint16 port = 0;
    if (FHost.OwnRelay(addr, port)) {
      FHost.Log(QStringLiteral("打开自己视频: %1 %2").arg(DottedOf(addr)).arg(port));
      FHost.StartSelfView(addr, port, FKind == ckAudio);
    }
    return;
  }
  // A refusal ends the call on this side without sending anything.
  FHost.ShowCallPanel(false);
  FHost.StopViews();
  EndCall();
}

void TSingleCall::Withdrawn()
{
  if (FKind == ckNone)
    return;
  NoticeInviteWithdrawn();
  FHost.CallEvent(TCallEvent::Withdrawn, FKind);
  FHost.ShowCallPanel(false);
  FHost.StopViews();
  EndCall();
}

void TSingleCall::EndedByFriend()
{
  if (FKind == ckNone)
    return;
  NoticeCallEnded(true);
  FHost.CallEvent(TCallEvent::Ended, FKind);
  FHost.ShowCallPanel(false);
  StopCall();
}

void TSingleCall::EndHere()
{
  if (FKind == ckNone)
    return;
  FHost.ShowCallPanel(false);
  NoticeCallEnded(false);
  FHost.CallEvent(TCallEvent::Ended, FKind);
  StopCall();
  SendStop();
}

void TSingleCall::Link(const QString& prefix)
{
  if (FKind == ckNone)
    return;
  // Each link acts only for its side: VHCancel for the starter, VHdecline and VHAccept for the
  // invited side before it accepts.
  if (prefix == u"VHCancel") {
    if (!FStarter)
      return;
    NoticeInviteWithdrawn();
    FHost.CallEvent(TCallEvent::Withdrawn, FKind);
    SendCancel();
    FHost.ShowCallPanel(false);
    FHost.StopViews();
    EndCall();
  } else if (prefix == u"VHdecline") {
    if (FStarter || FAccepted)
      return;
    SendResponse(false);
    NoticeInviteAnswered(false);
    FHost.CallEvent(TCallEvent::Refused, FKind);
    FHost.ShowCallPanel(false);
    EndCall();
  } else if (prefix == u"VHAccept") {
    if (FStarter || FAccepted)
      return;
    // Blocks a second accept or decline from the same notice.
    FAccepted = true;
    FHost.Log(QStringLiteral("打开对方视频: %1 %2").arg(DottedOf(FPeerAddr)).arg(FPeerPort));
    FHost.StartPeerView(FPeerAddr, FPeerPort, FKind == ckAudio);
    SendResponse(true);
    NoticeInviteAnswered(true);
    FHost.CallEvent(TCallEvent::Accepted, FKind);
    // The invited side now asks for its own relay and, when the timer fires, sends its request
    // too.
    StartCall();
  } else if (prefix == u"VHStop") {
    EndHere();
  }
}

void TSingleCall::Close()
{
  // Unlike EndHere it sends nothing and shows no notice, and it leaves FAccepted as it is.
  if (FTimer) {
    FTimer = false;
    FHost.StopCallTimer();
  }
  FHost.StopViews();
  Release();
  FKind = ckNone;
  FStarter = false;
}

void TSingleCall::StopCall()
{
  FHost.StopViews();
  EndCall();
}

void TSingleCall::EndCall()
{
  if (FTimer) {
    FTimer = false;
    FHost.StopCallTimer();
  }
  Release();
  FKind = ckNone;
  FStarter = false;
  FAccepted = false;
}

void TSingleCall::Release()
{
  // Gives back the sender at most once per hold, with the video flag it was held with.
  if (!FHolding)
    return;
  FHolding = false;
  FHost.ReleaseSender(FHoldVideo);
}

// ---- signalling ---------------------------------------------------------------------------------------------------

namespace {

// A signalling body addressed to the friend, from this side.
template <class T>
T Addressed(const TSingleCall::TParty& party)
{
  // Every signalling body goes to the friend, with this side's number and nick as sender.
  T m;
  m.Receiver = party.Friend;
  m.Sender = party.Own;
  m.NickName = party.OwnNick;
  return m;
}

template <class T>
QByteArray WithRelay(T m, qint32 addr, quint16 port)
{
  // Takes m by value, so the caller's body keeps no relay fields; the address goes as dotted text.
  m.RelayAddr = DottedOf(addr);
  m.RelayPort = port;
  return m.Write();
}

}  // namespace

void TSingleCall::SendRequest()
{
  qint32 addr = 0;
  quint16 port = 0;
  FHost.OwnRelay(addr, port);
  // A video call sends a video request and an audio call a peer-address body; both carry this
  // side's relay.
  FHost.SendToServer(FKind == ckVideo ? WithRelay(Addressed<TCmdVideoRequest>(FParty), addr, port)
                                      : WithRelay(Addressed<TCmdPeerAddress>(FParty), addr, port));
}

void TSingleCall::SendResponse(bool accept)
{
  auto m = Addressed<TCmdVideoResponse>(FParty);
  m.Accept = accept;
  qint32 addr = 0;
  quint16 port = 0;
  // The relay rides only on an acceptance whose own relay is known. A refusal, or an acceptance
  // before the relay answer, goes without it.
  FHost.SendToServer(accept && FHost.OwnRelay(addr, port) ? WithRelay(m, addr, port) : m.Write());
}

void TSingleCall::SendCancel()
{
  FHost.SendToServer(Addressed<TCmdVideoCancel>(FParty).Write());
}

void TSingleCall::SendStop()
{
  FHost.SendToServer(Addressed<TCmdVideoStop>(FParty).Write());
}

// ---- notices ------------------------------------------------------------------------------------------------------

QString TSingleCall::Icon(bool closed) const
{
  const bool audio = FKind == ckAudio;
  // The file name is appended straight to FImages, which is why the folder must end with "/".
  return FImages + (audio ? (closed ? QStringLiteral("AudioClose.gif") : QStringLiteral("Audio.gif"))
                          : (closed ? QStringLiteral("VideoClose.gif") : QStringLiteral("Video.gif")));
}

QString TSingleCall::Html(bool closed) const
{
  // The image and the span both carry the CallID in their ids ("<id>_img" and "<id>").
  return QStringLiteral(
             "<img id=\"%1_img\" src=\"%2\" align=\"texttop\"> <span id=\"%1\" "
             "style=\"color:#545454\">%3</span>")
      .arg(FCallID, Icon(closed), FSpan);
}

void TSingleCall::Render(bool closed)
{
  FHost.ChangeNotice(FCallID, Html(closed));
}

void TSingleCall::NoticeInviteSent()
{
  const QString k = KindWord();
  const QString u = QString::number(FParty.Friend.value);
  // Each link target joins a prefix and the friend number, so friend 12345 gives "VHCancel_12345".
  FSpan = QStringLiteral("您已邀请 ") + HtmlEncode(FParty.FriendNick) + QStringLiteral(" 加入") + k +
          QStringLiteral("对话，请等待回应或 <a href=\"VHCancel_") + u + QStringLiteral("\" title=\"取消") + k +
          QStringLiteral("对话邀请\">取消</a> 该邀请。");
  FHost.AddNotice(FCallID, Html(false));
}

void TSingleCall::NoticeInviteReceived()
{
  const QString k = KindWord();
  const QString u = QString::number(FParty.Friend.value);
  FSpan = HtmlEncode(FParty.FriendNick) + QStringLiteral(" 邀请您加入") + k +
          QStringLiteral("对话，您可以选择 <a href=\"VHAccept_") + u + QStringLiteral("\" title=\"接受") + k +
          QStringLiteral("对话邀请\">接受</a> 或 <a href=\"VHdecline_") + u + QStringLiteral("\" title=\"拒绝") + k +
          QStringLiteral("对话邀请\">拒绝</a> 该邀请。");
  FHost.AddNotice(FCallID, Html(false));
}

void TSingleCall::NoticeInviteAnswered(bool accepted)
{
  const QString k = KindWord();
  if (accepted) {
    FSpan = QStringLiteral("正在进行") + k + QStringLiteral("对话... <a href=\"VHStop_") +
            QString::number(FParty.Friend.value) + QStringLiteral("\" title=\"结束") + k +
            QStringLiteral("对话\">结束</a> 。");
    Render(false);
    return;
  }
  // A refusal keeps the old sentence as plain text with a red mark and switches to the closed
  // icon.
  FSpan = PlainOf(FSpan) + QStringLiteral("<font color=\"#990000\">（已拒绝）</font>");
  Render(true);
}

void TSingleCall::NoticeInviteWithdrawn()
{
  FSpan = PlainOf(FSpan) + QStringLiteral("<font color=\"#990000\">（已取消）</font>");
  Render(true);
}

void TSingleCall::NoticeCallEnded(bool byFriend)
{
  FSpan = PlainOf(FSpan) + QStringLiteral("<font color=\"#990000\">（已结束）</font>");
  // The notice keeps the open icon; the closed icon appears on the separate line added below it.
  Render(false);
  const QString k = KindWord();
  FHost.AddLine(QStringLiteral("<div style=\"color:#990000\"><img src=\"") + Icon(true) +
                QStringLiteral("\" align=\"texttop\"> ") +
                (byFriend ? HtmlEncode(FParty.FriendNick) + QStringLiteral(" 结束了") : QStringLiteral("您 结束了")) +
                k + QStringLiteral("对话。</div>"));
}
