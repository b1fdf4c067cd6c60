// Desktop viewing: a user shares his screen with a friend who accepted his invitation.
//
// The invitation and its answers are IM commands (CmdReostRequest, CmdReostCancel, CmdReostResponse, CmdReostStop);
// the pictures travel over a peer link (TMySocket) as the chunks of ReostChunks.h.  The inviter shares: once the
// friend accepts, TReostThread captures the screen over and over, encodes each picture with TMarloXVIDReostClass and
// sends its chunks at the pace set.  The invitee views: chunks are collected, decoded and handed out as pictures.
//
// What is taken from whom: an invitation only from a friend (the isFriend test of the environment), naming the own
// user, with a screen size within the codec's limits; an answer, a cancel or a stop only from the friend of the
// session it names.  One session at a time: an invitation while another session exists is refused at once, and
// Invite refuses while one exists.  A screen that cannot be captured ends the session with the reason.
//
// Sessions are keyed by the friend's number; their link text is "V" + friend + "_" + tick, as the notice links
// name it.  Threads: the list and its commands live on the main thread, whose signals they emit.  Chunks and
// repeat requests are handled on the peer link's receive thread (pictures are decoded there); the capture thread
// encodes and sends on its own.  picture and speed are emitted from the receive thread (queued to main-thread
// receivers).
#pragma once

#include "MySocket.h"
#include "PackManage.h"
#include "ReostChunks.h"
#include "ReostCodec.h"
#include "TransmitFileUnit.h"

#include <QObject>
#include <QSize>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

// A screen as the sharer captures it; opened on the main thread, grabbed on the capture thread.
class TReostScreen {
public:
  virtual ~TReostScreen() = default;
  // False with the reason when the screen cannot be captured.
  virtual bool Open(QString* error) = 0;
  virtual QSize Size() const = 0;
  // One picture of the whole screen: Size().height() rows of stride bytes, bottom row first, 3 bytes BGR per
  // pixel; the pointer stays valid until the next Grab.  Null with the reason when capture failed.
  virtual const uchar* Grab(int* stride, QString* error) = 0;
};
using TReostScreenFactory = std::function<std::unique_ptr<TReostScreen>()>;

// How fast the sharer sends a picture's chunks: chunksPerTick chunks, then a pause of tickMs (each pause is cut
// short when the session ends).
struct TReostPacing {
  int chunksPerTick = 1;
  int tickMs = 50;
};

struct TReostEnv {
  TTransferEnv transfer;       // the IM server path, header values, the relay, isFriend, socket periods
  TReostScreenFactory screen;  // sharing side
  TReostPacing pacing;
  int startDelayMs = 2'000;  // before the first picture
  int codecWaitMs = 200;     // while the codec is not open
};

// "V" + friend + "_" + tick.
QString ReostLinkText(TUserNo peer, quint32 tick);

class TReostThread;

// One session, either side.
class TReostHandShake {
public:
  enum TRole { Sharer = 0, Viewer = 1 };
  enum TState { Invited, Running };

  TReostHandShake(TRole role, TUserNo peer, QString link);
  ~TReostHandShake();

  TRole role;
  TUserNo peer;
  QString link;
  TState state = Invited;
  QSize size;  // the sharer's picture size
  std::unique_ptr<TMySocket> socket;
  bool requestPending = false;  // sharer: the invitation waits for the relay's answer
  bool answerPending = false;   // viewer: the acceptance waits for the relay's answer
  std::unique_ptr<TReostScreen> screen;
  std::unique_ptr<TMarloXVIDReostClass> codec;
  std::unique_ptr<TReostThread> thread;
  zavReost::TReostRepeats repeats;

  // Viewing side, receive thread.
  std::mutex viewLock;
  std::unique_ptr<zavReost::TReostCollector> collector;
  QByteArray decoded;
  qint64 speedPackets = 0;
  qint64 speedBytes = 0;
  qint64 speedSince = 0;
};

class TReostHandShakeManage : public QObject {
  Q_OBJECT

public:
  explicit TReostHandShakeManage(TReostEnv env, QObject* parent = nullptr);
  ~TReostHandShakeManage() override;

  // CmdReostRequest, CmdReostCancel, CmdReostResponse, CmdReostStop.
  void RegisterHandlers(TPackManage& manage);
  void UnregisterHandlers(TPackManage& manage);

  // Sharer: invites the friend; the link text, or empty with the reason (a session exists, the screen cannot be
  // captured, no socket).
  QString Invite(TUserNo peer, QString* error);
  // Viewer: accepts or refuses the invitation the link names.
  bool AcceptLink(const QString& link);
  void DeclineLink(const QString& link);
  // Sharer: withdraws the invitation before an answer.
  void CancelLink(const QString& link);
  // Either side: ends the session the link names.
  void StopLink(const QString& link);
  // Ends the session with the friend, whatever its state (the viewer window closed, the chat window closes).
  void StopWith(TUserNo peer);

  bool Has(TUserNo peer) const { return sessions_.contains(peer.value); }
  bool RunningWith(TUserNo peer) const;
  TReostHandShake* Find(TUserNo peer) const;
  TReostHandShake* FindLink(const QString& link) const;
  int Count() const { return int(sessions_.size()); }

  // The speed caption: packets per second, "FPS，", and bytes per second ("1K/S" below 1025, else KB "K/S").
  static QString SpeedCaption(qint64 packets, qint64 bytes, qint64 elapsedMs);

  void DoCmdReostRequest(const QByteArray& packet);
  void DoCmdReostResponse(const QByteArray& packet);
  void DoCmdReostEnd(const QByteArray& packet);  // CmdReostCancel and CmdReostStop

signals:
  // Viewer: a friend's invitation arrived (its chat window is to be found or opened, the notice added).
  void invited(TUserNo peer, const QString& link, QSize size);
  // Viewer: an invitation came while another session exists; it was refused.
  void refusedBusy(TUserNo peer);
  // Sharer: the friend answered.  Viewer: the own acceptance went out (accepted true).
  void answered(TUserNo peer, const QString& link, bool accepted);
  // Viewer: the inviter withdrew the invitation.
  void cancelled(TUserNo peer, const QString& link);
  // Either side: the session ended; byPeer when the other side ended it; reason when it failed here.
  void ended(TUserNo peer, const QString& link, bool byPeer, const QString& reason);
  // Viewer: a decoded picture (bottom-up BGR, size.width() × 3 bytes a row).
  void picture(TUserNo peer, const QByteArray& bgr, QSize size, qint32 frame);
  // Viewer: the caption's figures, about once a second.
  void speed(TUserNo peer, const QString& caption);

private:
  void OpenSocket(TReostHandShake& s);
  void SendRequest(TReostHandShake& s);
  void SendAnswer(TReostHandShake& s, bool accept);
  void SendEnd(TCmdCode code, TUserNo peer);
  void StartSharing(TReostHandShake& s);
  void OnPeerData(TReostHandShake& s, const TPeerHead& h);  // receive thread
  void End(TUserNo peer, bool sendStop, bool byPeer, const QString& reason);
  void Free(TUserNo peer);

  TReostEnv env_;
  std::map<qint32, std::unique_ptr<TReostHandShake>> sessions_;
};

// Captures, encodes and sends on its own thread until stopped.  A picture that would need more than 1024 chunks is
// encoded again as a key frame at coarser quantisers; one that still does not fit is skipped.
class TReostThread {
public:
  TReostThread(TReostScreen& screen, TMarloXVIDReostClass& codec, TMySocket& socket, zavReost::TReostRepeats& repeats,
               TReostEnv env, std::function<void(QString)> failed);
  ~TReostThread();
  void Start();
  // Stops and waits for the thread.
  void Stop();
  QSize SentSize() const { return sent_; }
  // The pictures sent so far.
  int Frames() const { return frames_.load(); }

  // One picture (bottom-up BGR of the sent size) encoded within the chunk limit; empty with the reason on a codec
  // error.  forceKey asks for a key frame.
  static QByteArray EncodeWithin(TMarloXVIDReostClass& codec, const uchar* picture, bool forceKey, QString* error);

private:
  void Execute();
  bool Pause(int ms);  // false when told to stop

  TReostScreen& screen_;
  TMarloXVIDReostClass& codec_;
  TMySocket& socket_;
  zavReost::TReostRepeats& repeats_;
  TReostEnv env_;
  std::function<void(QString)> failed_;
  QSize sent_;
  std::atomic<int> frames_{0};
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};
