// The audio or video call of one one-to-one chat window, without a display: the call state (CallKind,
// CallStarter, CallID, the friend's relay endpoint), the 2000 ms call timer, the signalling sent to the friend, the
// use of the shared sender, the viewers, the call panel and the call notices with their links.  The window (or the
// headless client) gives the host that does the work and feeds in what happens: the menu, the timer, the friend's
// messages (invitation, answer, withdrawal, end), the links and the "结束" button.
#pragma once

#include "zavChatCommand.h"

#include <QByteArray>
#include <QString>

#include <functional>

enum TCallKind : qint32 { ckNone = 0, ckVideo = 1, ckAudio = 2 };

// What happened, for whoever reports calls (the headless client prints them).
enum class TCallEvent { InviteSent, Invited, Accepted, Refused, Withdrawn, Ended, Failed };

class TCallHost {
public:
  virtual ~TCallHost() = default;
  virtual void SendToServer(const QByteArray& packet) = 0;
  // CmdGetTransAddr; OwnRelay then tells whether the answer came (address in network order).
  virtual void AskRelay() = 0;
  virtual bool OwnRelay(qint32& addr, quint16& port) = 0;
  virtual void StartCallTimer(int ms) = 0;
  virtual void StopCallTimer() = 0;
  // One use of the main window's shared sender (audio alone unless video) / giving it back.
  virtual void HoldSender(bool video) = 0;
  virtual void ReleaseSender(bool video) = 0;
  virtual void StartPeerView(qint32 addr, quint16 port, bool videoOff) = 0;
  // The own stream as it comes back from the relay, its audio muted.
  virtual void StartSelfView(qint32 addr, quint16 port, bool videoOff) = 0;
  // Both viewers; errors are the host's to swallow.
  virtual void StopViews() = 0;
  virtual void ShowCallPanel(bool show) = 0;
  virtual void BlueNotice(const QString& text) = 0;
  // A call notice (icon and sentence) under its id, and its later changes.
  virtual void AddNotice(const QString& id, const QString& html) = 0;
  virtual void ChangeNotice(const QString& id, const QString& html) = 0;
  // A line of its own below the notices.
  virtual void AddLine(const QString& html) = 0;
  virtual void Log(const QString& text) = 0;
  virtual void CallEvent(TCallEvent event, TCallKind kind) = 0;
};

class TSingleCall {
public:
  static constexpr int CallTimerMs = 2000;

  struct TParty {
    TUserNo Own;
    QString OwnNick;
    TUserNo Friend;
    QString FriendNick;
  };

  // imagesFolder: where the notice icons are (ends with "/"); tick: the millisecond tick for CallID.
  TSingleCall(TCallHost& host, TParty party, QString imagesFolder, std::function<qint64()> tick);
  ~TSingleCall();
  TSingleCall(const TSingleCall&) = delete;
  TSingleCall& operator=(const TSingleCall&) = delete;

  TCallKind CallKind() const { return FKind; }
  bool CallStarter() const { return FStarter; }
  const QString& CallID() const { return FCallID; }
  qint32 PeerAddr() const { return FPeerAddr; }
  quint16 PeerPort() const { return FPeerPort; }
  bool HoldsSender() const { return FHolding; }
  void SetFriendNick(const QString& nick) { FParty.FriendNick = nick; }

  // Menu "视频聊天" (video) or "音频对话" (audio).
  void Start(TCallKind kind);
  void TimerFired();
  // Messages 1325 / 1335 (the endpoint already checked), 1326, 1327, 1328.
  void Invitation(TCallKind kind, qint32 addr, quint16 port);
  void Answer(bool accepted);
  void Withdrawn();
  void EndedByFriend();
  // A link command of the viewer: prefix "VHAccept", "VHdecline", "VHCancel", "VHStop" (the "AH" ones do nothing).
  void Link(const QString& prefix);
  // Button "结束".
  void EndHere();
  // The window goes: viewers stopped, the sender use given back.
  void Close();

private:
  void StartCall();
  void StopCall();
  void EndCall();
  void Release();
  void SendRequest();
  void SendResponse(bool accept);
  void SendCancel();
  void SendStop();
  QString KindWord() const;
  QString Icon(bool closed) const;
  QString Html(bool closed) const;
  void Render(bool closed);
  void NoticeInviteSent();
  void NoticeInviteReceived();
  void NoticeInviteAnswered(bool accepted);
  void NoticeInviteWithdrawn();
  void NoticeCallEnded(bool byFriend);
  void MarkSpan(const QString& mark);

  TCallHost& FHost;
  TParty FParty;
  QString FImages;
  std::function<qint64()> FTick;
  TCallKind FKind = ckNone;
  bool FStarter = false;
  bool FAccepted = false;  // this side accepted the friend's invitation
  bool FHolding = false;
  bool FHoldVideo = false;
  bool FTimer = false;
  QString FCallID;
  qint32 FPeerAddr = 0;
  quint16 FPeerPort = 0;
  QString FSpan;  // the sentence of the current notice (HTML)
};
