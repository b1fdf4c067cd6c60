/*
 * Runs desktop-sharing sessions between two users. A manager keyed by peer number holds at most
 * one session, driven by invitation, answer, cancel and stop commands from the server connection.
 * The sharing side opens a relay socket and sends its invitation once the relay has registered
 * that socket; on acceptance it starts a capture thread that grabs, scales when needed, encodes
 * and sends paced chunks, keeping each picture for repeats. The viewing side opens its decoder and
 * collector when the user accepts, answers once registered, and passes each incoming chunk through
 * the collector, decoding every whole picture into the picture signal.
 */
#include "ReostDeskunit.h"

#include "uPackMedia.h"
#include "uPackSession.h"
#include "uPackUdp.h"
#include "zavDebug.h"

#include <QMetaObject>

using zavReost::ChunkCount;
using zavReost::ChunkHeads;
using zavReost::kMaxChunks;

// The peer number and a steady-clock tick; for example, peer 42 at tick 123456 gives "V42_123456".
// Callbacks use it through FindLink to find their session again.
QString ReostLinkText(TUserNo peer, quint32 tick)
{
  return QStringLiteral("V%1_%2").arg(peer.value).arg(tick);
}

// ------------------------------------------------------------------------------------------------ TReostHandShake

TReostHandShake::TReostHandShake(TRole r, TUserNo p, QString l) : role(r), peer(p), link(std::move(l)) {}

TReostHandShake::~TReostHandShake()
{
  // The capture thread and the socket's receive thread use the rest: both end first.
  if (thread) {
    thread->Stop();
  }
  if (socket) {
    socket->Close();
  }
}

// ------------------------------------------------------------------------------------------------ TReostThread

TReostThread::TReostThread(TReostScreen& screen, TMarloXVIDReostClass& codec, TMySocket& socket,
                           zavReost::TReostRepeats& repeats, TReostEnv env, std::function<void(QString)> failed)
    : screen_(screen),
      codec_(codec),
      socket_(socket),
      repeats_(repeats),
      env_(std::move(env)),
      failed_(std::move(failed)),
      sent_(zavReost::SentSize(screen.Size()))
{}

TReostThread::~TReostThread()
{
  Stop();
}

void TReostThread::Start()
{
  // Execute runs on the new thread until Stop. Start is called once, because assigning to a
  // still-joinable std::thread calls std::terminate.
  thread_ = std::thread([this] { Execute(); });
}

void TReostThread::Stop()
{
  {
    const std::lock_guard g(lock_);
    // stop_ is set under the lock so a waiting Pause sees it. The join then waits until Execute
    // reaches its next Pause and returns.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

// Waits up to ms milliseconds or until Stop, returning false once a stop was asked. With ms 0 it
// only checks stop_, which is how the capture loop polls.
bool TReostThread::Pause(int ms)
{
  std::unique_lock g(lock_);
  if (ms > 0) {
    wake_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stop_; });
  }
  return !stop_;
}

// Encodes at the normal quantiser first. While the result needs more than 1024 chunks, it encodes
// the same picture again as a key frame at quantiser 16, then 31. An empty result with the error
// set means the encoder failed; an empty result with the error cleared means even the coarsest try
// was too big.
QByteArray TReostThread::EncodeWithin(TMarloXVIDReostClass& codec, const uchar* picture, bool forceKey, QString* error)
{
  QByteArray out;
  bool key = false;
  if (!codec.Encode(picture, TMarloXVIDReostClass::kQuantiser, forceKey, out, &key, error)) {
    return {};
  }
  // Too big to send: again as a key frame (the picture the encoder now predicts from never reached the viewer),
  // coarser each time.
  for (const int quantiser : {16, TMarloXVIDReostClass::kCoarsestQuantiser}) {
    if (ChunkCount(out.size()) <= kMaxChunks) {
      return out;
    }
    if (!codec.Encode(picture, quantiser, true, out, &key, error)) {
      return {};
    }
  }
  if (ChunkCount(out.size()) <= kMaxChunks) {
    return out;
  }
  if (error) {
    error->clear();
  }
  return {};
}

void TReostThread::Execute()
{
  // A stop during the start delay ends the thread before anything is grabbed.
  if (!Pause(env_.startDelayMs)) {
    return;
  }
  // The sharer number and screen size stay fixed for the thread's life; sent_ was derived from the
  // same screen size in the constructor.
  const qint32 sharer = socket_.Own().value;
  const QSize size = screen_.Size();
  QByteArray scaled;
  bool forceKey = false;
  qint32 frame = 0;
  // Clamped to at least 1, and the loop below pauses after every perTick chunks. For example, with
  // 4 per tick, a picture of 10 heads pauses after the 4th and the 8th.
  const int perTick = std::max(1, env_.pacing.chunksPerTick);
  while (Pause(0)) {
    int stride = 0;
    QString why;
    const uchar* bits = screen_.Grab(&stride, &why);
    // A failed grab ends sharing: failed_ hands the reason to the manager, which ends the session.
    if (!bits) {
      DebugError(QStringLiteral("Reost Excute: ") + why);
      failed_(why);
      return;
    }
    // Without an open encoder the thread waits and tries again rather than failing.
    if (!codec_.EncoderOpen()) {
      if (!Pause(env_.codecWaitMs)) {
        return;
      }
      continue;
    }
    const uchar* picture = bits;
    // Scales when the sent size differs or the grabbed rows are padded, because Encode expects
    // packed rows of width × 3 bytes. For example, a 1366-wide screen with a stride of 4100
    // instead of 4098 is copied even though its size fits.
    if (sent_ != size || stride != size.width() * 3) {
      scaled.resize(qsizetype(sent_.width()) * sent_.height() * 3);
      zavReost::ScalePicture(bits, size, stride, reinterpret_cast<uchar*>(scaled.data()), sent_);
      picture = reinterpret_cast<const uchar*>(scaled.constData());
    }
    QString error;
    const QByteArray out = EncodeWithin(codec_, picture, forceKey, &error);
    if (out.isEmpty()) {
      if (!error.isEmpty()) {
        DebugError(QStringLiteral("Reost Excute: ") + error);
        failed_(error);
        return;
      }
      DebugMsg(QStringLiteral("Reost Excute: a picture above %1 chunks was skipped").arg(kMaxChunks));
      // The viewer never received the skipped picture the encoder now predicts from, so the next
      // one is forced to be a key frame.
      forceKey = true;
      if (!Pause(env_.pacing.tickMs)) {
        return;
      }
      continue;
    }
    forceKey = false;
    // The repeat copy is set before the first chunk goes out, so a request for any of these chunks
    // can be answered as soon as it arrives.
    repeats_.SetCurrent(sharer, frame, sent_, out);
    int inTick = 0;
    for (const TPeerHead& h : ChunkHeads(sharer, frame, sent_, out)) {
      socket_.SendControl(h);
      if (++inTick >= perTick) {
        inTick = 0;
        if (!Pause(env_.pacing.tickMs)) {
          return;
        }
      }
    }
    // Only pictures actually sent are counted, so a skipped picture leaves no gap in frame
    // numbers.
    ++frame;
    ++frames_;
  }
}

// ------------------------------------------------------------------------------------------------ the list

TReostHandShakeManage::TReostHandShakeManage(TReostEnv env, QObject* parent) : QObject(parent), env_(std::move(env)) {}

TReostHandShakeManage::~TReostHandShakeManage()
{
  // Sessions are destroyed before the manager's other members, so their threads and sockets stop
  // while the manager is still whole.
  sessions_.clear();
}

void TReostHandShakeManage::RegisterHandlers(TPackManage& manage)
{
  manage.Register(TCmdCode::CmdReostRequest, [this](const QByteArray& p) { DoCmdReostRequest(p); });
  manage.Register(TCmdCode::CmdReostResponse, [this](const QByteArray& p) { DoCmdReostResponse(p); });
  manage.Register(TCmdCode::CmdReostCancel, [this](const QByteArray& p) { DoCmdReostEnd(p); });
  manage.Register(TCmdCode::CmdReostStop, [this](const QByteArray& p) { DoCmdReostEnd(p); });
}

void TReostHandShakeManage::UnregisterHandlers(TPackManage& manage)
{
  for (TCmdCode code :
       {TCmdCode::CmdReostRequest, TCmdCode::CmdReostResponse, TCmdCode::CmdReostCancel, TCmdCode::CmdReostStop}) {
    // Each of the four codes gets an empty handler in place of this manager's.
    manage.Register(code, {});
  }
}

TReostHandShake* TReostHandShakeManage::Find(TUserNo peer) const
{
  const auto it = sessions_.find(peer.value);
  return it == sessions_.end() ? nullptr : it->second.get();
}

TReostHandShake* TReostHandShakeManage::FindLink(const QString& link) const
{
  for (const auto& [k, s] : sessions_) {
    if (s->link == link) {
      return s.get();
    }
  }
  return nullptr;
}

bool TReostHandShakeManage::RunningWith(TUserNo peer) const
{
  const TReostHandShake* s = Find(peer);
  return s && s->state == TReostHandShake::Running;
}

// Gives the rate in kilobytes per second, showing anything under 1025 bytes a second as 1K/S. For
// example, 30 packets and 61,440 bytes over 1000 ms give "30FPS，60K/S". A time of zero or less
// counts as 1 ms.
QString TReostHandShakeManage::SpeedCaption(qint64 packets, qint64 bytes, qint64 elapsedMs)
{
  if (elapsedMs <= 0) {
    elapsedMs = 1;
  }
  const qint64 perSecond = bytes * 1000 / elapsedMs;
  const QString rate = perSecond < 1025 ? QStringLiteral("1K/S") : QStringLiteral("%1K/S").arg(perSecond / 1024);
  return QStringLiteral("%1FPS，%2").arg(packets * 1000 / elapsedMs).arg(rate);
}

void TReostHandShakeManage::OpenSocket(TReostHandShake& s)
{
  const THeadFields head = env_.transfer.head();
  s.socket = std::make_unique<TMySocket>(head.UserID, env_.transfer.relayPort, env_.transfer.relayAddr(), s.peer,
                                         env_.transfer.socketPeriods);
  s.socket->SetTicket(RelayTicket(head.SessionID, head.NetKey, head.UserID));
  // The callbacks keep a raw pointer to the session; they live in its socket, which the session's
  // destructor closes first.
  TReostHandShake* raw = &s;
  if (s.role == TReostHandShake::Sharer) {
    s.socket->OnPeerControl = [raw](const TPeerHead& h) {
      if (const auto again = raw->repeats.Repeat(h)) {
        raw->socket->SendControl(*again);
      }
    };
  } else {
    // Data chunks go to OnPeerData, which runs on the socket's receive thread and so works under
    // viewLock.
    s.socket->OnPeerData = [this, raw](const TPeerHead& h) { OnPeerData(*raw, h); };
  }
  s.socket->OnSpeed = [](const QString& text) { DebugMsg(QStringLiteral("TMySocket speed: ") + text); };
  // The invitation and the acceptance carry the public endpoint the relay gave us: they wait for its answer.
  const QString link = s.link;
  // Looked up again by link rather than through the captured session, because the session may have
  // been freed or replaced by the time the relay answers.
  const auto registered = [this, link] {
    TReostHandShake* t = FindLink(link);
    if (!t) {
      return;
    }
    if (t->requestPending) {
      t->requestPending = false;
      SendRequest(*t);
    }
    if (t->answerPending) {
      t->answerPending = false;
      SendAnswer(*t, true);
      t->socket->StartPunch();
    }
  };
  s.socket->OnRegistered = registered;
  // A failed registration still sends whatever invitation or answer is pending, after logging that
  // the relay was silent.
  s.socket->OnRegisterFailed = [this, registered] {
    DebugError(QStringLiteral("TReostHandShakeManage: ") +
               RelaySilentText(env_.transfer.relayAddr(), env_.transfer.relayPort, env_.transfer.relayPortFrom));
    registered();
  };
  s.socket->Open();
}

void TReostHandShakeManage::SendRequest(TReostHandShake& s)
{
  TCmdReostRequest r;
  r.Head = env_.transfer.head();
  r.RelayServer = env_.transfer.relayAddr();
  r.Friend = s.peer;
  r.Own = r.Head.UserID;
  r.ScreenWidth = s.size.width();
  r.ScreenHeight = s.size.height();
  // Both our local and our public endpoints go to the viewer, so it can reach us through either.
  r.Addrs = {s.socket->OwnLocal().Addr, s.socket->OwnLocal().Port, s.socket->OwnPublic().Addr,
             s.socket->OwnPublic().Port};
  env_.transfer.send(r.Write());
}

void TReostHandShakeManage::SendAnswer(TReostHandShake& s, bool accept)
{
  TCmdReostResponse a;
  a.Head = env_.transfer.head();
  a.Friend = s.peer;
  a.Own = a.Head.UserID;
  a.Accept = accept;
  // A refusal carries no endpoints.
  if (accept) {
    a.Addrs = {s.socket->OwnLocal().Addr, s.socket->OwnLocal().Port, s.socket->OwnPublic().Addr,
               s.socket->OwnPublic().Port};
  }
  env_.transfer.send(a.Write());
}

void TReostHandShakeManage::SendEnd(TCmdCode code, TUserNo peer)
{
  TCmdReostEnd e;
  e.Code = code;
  e.Head = env_.transfer.head();
  e.Friend = peer;
  e.Own = e.Head.UserID;
  env_.transfer.send(e.Write());
}

// Returns the new link, or an empty string with the reason. It is refused while any session
// exists. The opened screen's sent size becomes the size named in the invitation, and the
// invitation waits in requestPending until the socket registers.
QString TReostHandShakeManage::Invite(TUserNo peer, QString* error)
{
  const auto fail = [error](const QString& why) {
    if (error) {
      *error = why;
    }
    return QString();
  };
  if (!sessions_.empty()) {
    return fail(QStringLiteral("已有一个观看桌面任务尚未结束"));
  }
  std::unique_ptr<TReostScreen> screen = env_.screen ? env_.screen() : nullptr;
  QString why = QStringLiteral("没有可用的屏幕截取方式");
  if (!screen || !screen->Open(&why)) {
    return fail(QStringLiteral("无法截取屏幕: ") + why);
  }
  const QSize sent = zavReost::SentSize(screen->Size());
  if (sent.isEmpty()) {
    return fail(QStringLiteral("无法截取屏幕: 屏幕尺寸无效"));
  }
  auto s =
      std::make_unique<TReostHandShake>(TReostHandShake::Sharer, peer, ReostLinkText(peer, quint32(SteadyTickMs())));
  s->size = sent;
  s->screen = std::move(screen);
  s->requestPending = true;
  TReostHandShake& ref = *s;
  sessions_.emplace(peer.value, std::move(s));
  try {
    OpenSocket(ref);
  } catch (const std::exception& e) {
    // If the socket cannot be opened the session is removed again, so a failed Invite leaves the
    // list empty.
    sessions_.erase(peer.value);
    return fail(QStringLiteral("无法打开连接: ") + QString::fromUtf8(e.what()));
  }
  // ref stays valid after the move, because the map entry's unique_ptr owns the same object.
  return ref.link;
}

bool TReostHandShakeManage::AcceptLink(const QString& link)
{
  TReostHandShake* s = FindLink(link);
  // Only a viewer session that is still Invited can be accepted. A decoder failure below leaves it
  // Invited.
  if (!s || s->role != TReostHandShake::Viewer || s->state != TReostHandShake::Invited) {
    return false;
  }
  auto codec = std::make_unique<TMarloXVIDReostClass>();
  QString why;
  if (!codec->OpenDecoder(s->size.width(), s->size.height(), &why)) {
    DebugError(QStringLiteral("Reost Accept: ") + why);
    return false;
  }
  {
    // The codec and collector are installed under viewLock, because OnPeerData checks for both
    // under the same lock and drops data until they exist.
    const std::lock_guard g(s->viewLock);
    s->codec = std::move(codec);
    s->collector = std::make_unique<zavReost::TReostCollector>([] { return SteadyTickMs(); });
    s->speedPackets = s->speedBytes = 0;
    s->speedSince = SteadyTickMs();
  }
  s->state = TReostHandShake::Running;
  // Answers now if the socket is registered, otherwise when registration completes; either way
  // StartPunch follows the answer.
  if (s->socket->Registered()) {
    SendAnswer(*s, true);
    s->socket->StartPunch();
  } else {
    s->answerPending = true;
  }
  emit answered(s->peer, link, true);
  return true;
}

void TReostHandShakeManage::DeclineLink(const QString& link)
{
  TReostHandShake* s = FindLink(link);
  if (!s || s->role != TReostHandShake::Viewer || s->state != TReostHandShake::Invited) {
    return;
  }
  const TUserNo peer = s->peer;
  SendAnswer(*s, false);
  Free(peer);
  emit answered(peer, link, false);
}

void TReostHandShakeManage::CancelLink(const QString& link)
{
  TReostHandShake* s = FindLink(link);
  if (!s || s->role != TReostHandShake::Sharer || s->state != TReostHandShake::Invited) {
    return;
  }
  const TUserNo peer = s->peer;
  // While the request is still pending, the peer has never heard of the invitation, so nothing is
  // sent.
  if (!s->requestPending) {
    SendEnd(TCmdCode::CmdReostCancel, peer);
  }
  Free(peer);
  emit cancelled(peer, link);
}

void TReostHandShakeManage::StopLink(const QString& link)
{
  TReostHandShake* s = FindLink(link);
  if (s && s->state == TReostHandShake::Running) {
    End(s->peer, true, false, {});
  }
}

void TReostHandShakeManage::StopWith(TUserNo peer)
{
  TReostHandShake* s = Find(peer);
  if (!s) {
    return;
  }
  // A running session ends with a stop; otherwise the pending invitation is cancelled by the
  // sharer or declined by the viewer.
  if (s->state == TReostHandShake::Running) {
    End(peer, true, false, {});
  } else if (s->role == TReostHandShake::Sharer) {
    CancelLink(s->link);
  } else {
    DeclineLink(s->link);
  }
}

void TReostHandShakeManage::StartSharing(TReostHandShake& s)
{
  s.codec = std::make_unique<TMarloXVIDReostClass>();
  QString why;
  if (!s.codec->OpenEncoder(s.size.width(), s.size.height(), &why)) {
    // Failing to open the encoder ends the session at once and sends a stop.
    End(s.peer, true, false, why);
    return;
  }
  const QString link = s.link;
  const TUserNo peer = s.peer;
  // The failure callback runs on the capture thread. It posts to the manager's thread and ends the
  // session only if the same link and peer are still present, since the session may already have
  // ended or been replaced.
  s.thread = std::make_unique<TReostThread>(*s.screen, *s.codec, *s.socket, s.repeats, env_,
                                            [this, link, peer](QString reason) {
                                              QMetaObject::invokeMethod(this, [this, link, peer, reason] {
                                                if (TReostHandShake* t = FindLink(link); t && t->peer == peer) {
                                                  End(peer, true, false, QStringLiteral("无法截取屏幕: ") + reason);
                                                }
                                              });
                                            });
  s.thread->Start();
}

void TReostHandShakeManage::End(TUserNo peer, bool sendStop, bool byPeer, const QString& reason)
{
  TReostHandShake* s = Find(peer);
  if (!s) {
    return;
  }
  // The link is saved first, because the session is gone after Free and ended still reports it.
  const QString link = s->link;
  DebugMsg(QStringLiteral("Reost Stop: 1"));
  if (sendStop) {
    SendEnd(TCmdCode::CmdReostStop, peer);
  }
  Free(peer);
  DebugMsg(QStringLiteral("Reost Stop: 6"));
  emit ended(peer, link, byPeer, reason);
}

void TReostHandShakeManage::Free(TUserNo peer)
{
  const auto it = sessions_.find(peer.value);
  if (it == sessions_.end()) {
    return;
  }
  // The session leaves the map before it is destroyed, so Find and FindLink no longer see it while
  // its thread and socket shut down.
  std::unique_ptr<TReostHandShake> gone = std::move(it->second);
  sessions_.erase(it);
  gone.reset();
}

// ------------------------------------------------------------------------------------------------ commands

void TReostHandShakeManage::DoCmdReostRequest(const QByteArray& packet)
{
  const auto r = TCmdReostRequest::Read(packet);
  if (!r) {
    return;
  }
  const TUserNo own = env_.transfer.head().UserID;
  const TUserNo peer = r->Own;
  // The invitation must come from the user its own head names, be addressed to us, not come from
  // ourselves, and name a positive user number.
  if (r->Head.UserID != peer || r->Friend != own || peer == own || peer.value <= 0) {
    DebugMsg(QStringLiteral("DoCmdReostRequest: an invitation that does not hold together was ignored"));
    return;
  }
  if (!env_.transfer.isFriend || !env_.transfer.isFriend(peer)) {
    DebugMsg(
        QStringLiteral("DoCmdReostRequest: an invitation from %1, who is not a friend, was ignored").arg(peer.value));
    return;
  }
  if (!TMarloXVIDReostClass::SizeFits(r->ScreenWidth, r->ScreenHeight)) {
    DebugMsg(QStringLiteral("DoCmdReostRequest: an invitation for a %1x%2 screen was ignored")
                 .arg(r->ScreenWidth)
                 .arg(r->ScreenHeight));
    return;
  }
  // A new invitation from the same friend replaces one still waiting for an answer (he started again).
  if (TReostHandShake* old = Find(peer);
      old && old->role == TReostHandShake::Viewer && old->state == TReostHandShake::Invited) {
    const QString oldLink = old->link;
    Free(peer);
    emit cancelled(peer, oldLink);
  }
  // Any other session makes us busy. The refusal is built here because no session exists to answer
  // through.
  if (!sessions_.empty()) {
    TCmdReostResponse a;
    a.Head = env_.transfer.head();
    a.Friend = peer;
    a.Own = own;
    a.Accept = false;
    env_.transfer.send(a.Write());
    emit refusedBusy(peer);
    return;
  }
  auto s =
      std::make_unique<TReostHandShake>(TReostHandShake::Viewer, peer, ReostLinkText(peer, quint32(SteadyTickMs())));
  s->size = QSize(r->ScreenWidth, r->ScreenHeight);
  TReostHandShake& ref = *s;
  sessions_.emplace(peer.value, std::move(s));
  try {
    OpenSocket(ref);
  } catch (const std::exception& e) {
    DebugError(QStringLiteral("DoCmdReostRequest: ") + QString::fromUtf8(e.what()));
    sessions_.erase(peer.value);
    return;
  }
  // The sharer's endpoints come from the invitation; punching starts only after the user accepts.
  ref.socket->SetPeerAddrs({r->Addrs.LocalAddr, r->Addrs.LocalPort}, {r->Addrs.PublicAddr, r->Addrs.PublicPort});
  emit invited(peer, ref.link, ref.size);
}

void TReostHandShakeManage::DoCmdReostResponse(const QByteArray& packet)
{
  const auto a = TCmdReostResponse::Read(packet);
  if (!a) {
    return;
  }
  const TUserNo own = env_.transfer.head().UserID;
  TReostHandShake* s = Find(a->Own);
  // Taken only for our sharer session that is still waiting and whose invitation was actually
  // sent, and only when the response comes from that peer and is addressed to us.
  if (!s || s->role != TReostHandShake::Sharer || s->state != TReostHandShake::Invited || s->requestPending ||
      a->Head.UserID != a->Own || a->Friend != own) {
    return;
  }
  const TUserNo peer = s->peer;
  const QString link = s->link;
  if (!a->Accept) {
    Free(peer);
    emit answered(peer, link, false);
    return;
  }
  s->socket->SetPeerAddrs({a->Addrs.LocalAddr, a->Addrs.LocalPort}, {a->Addrs.PublicAddr, a->Addrs.PublicPort});
  s->socket->StartPunch();
  s->state = TReostHandShake::Running;
  emit answered(peer, link, true);
  // A slot connected to answered may have ended the session, so sharing starts only if the same
  // session is still in place.
  if (Find(peer) == s) {
    StartSharing(*s);
  }
}

void TReostHandShakeManage::DoCmdReostEnd(const QByteArray& packet)
{
  const auto e = TCmdReostEnd::Read(packet);
  if (!e) {
    return;
  }
  const TUserNo own = env_.transfer.head().UserID;
  TReostHandShake* s = Find(e->Own);
  if (!s || e->Head.UserID != e->Own || e->Friend != own) {
    return;
  }
  // A cancel removes only a viewer invitation not yet accepted. Any other code ends the session
  // whatever its state, without sending a stop back.
  if (e->Code == TCmdCode::CmdReostCancel) {
    if (s->role == TReostHandShake::Viewer && s->state == TReostHandShake::Invited) {
      const QString link = s->link;
      Free(e->Own);
      emit cancelled(e->Own, link);
    }
    return;
  }
  End(e->Own, false, true, {});
}

// ------------------------------------------------------------------------------------------------ viewing

void TReostHandShakeManage::OnPeerData(TReostHandShake& s, const TPeerHead& h)
{
  // Holds viewLock against AcceptLink while the collector and codec are used.
  const std::lock_guard g(s.viewLock);
  if (!s.collector || !s.codec) {
    return;  // not accepted
  }
  auto r = s.collector->Take(h);
  for (const TPeerHead& c : r.controls) {
    s.socket->SendControl(c);
  }
  const qint64 now = SteadyTickMs();
  // Only chunks that carried picture data count toward the rate. A caption goes out once more than
  // a second has passed, and the counts then restart.
  if (r.dataBytes > 0) {
    ++s.speedPackets;
    s.speedBytes += r.dataBytes;
  }
  if (now - s.speedSince > 1000) {
    emit speed(s.peer, SpeedCaption(s.speedPackets, s.speedBytes, now - s.speedSince));
    s.speedPackets = s.speedBytes = 0;
    s.speedSince = now;
  }
  if (!r.complete) {
    return;
  }
  QString why;
  // A picture of a new size reopens the decoder at that size. A failed reopen drops the picture
  // and keeps the old size in s.size.
  if (r.size != s.size) {
    if (!s.codec->OpenDecoder(r.size.width(), r.size.height(), &why)) {
      DebugError(QStringLiteral("ProcessCBReost: ") + why);
      return;
    }
    s.size = r.size;
  }
  bool key = false;
  // Decode fills s.decoded, which is reused across pictures. A picture the decoder refuses, such
  // as one before the first stream header, emits nothing.
  if (!s.codec->Decode(r.picture, s.decoded, &key, &why)) {
    DebugError(QStringLiteral("ProcessCBReost: ") + why);
    return;
  }
  emit picture(s.peer, s.decoded, s.size, r.frame);
}
