/*
 * Runs one-to-one calls without a display for zavchat. The command forms parse options and read
 * the microphone WAV; RunCall or RunAnswer then build a TCallJob. A TCallJob joins the shared
 * sender (TzavAVHost), the call signalling handlers and a viewer (TzavAVRecv) to a TSingleCall,
 * and serves as that call's TCallHost. The call reports back through CallEvent, which records each
 * event. The Run functions move on by waiting in WaitFor for the events they expect, and every
 * path ends through Finish, which closes the call and waits for the last signalling. OnInvitation
 * is set after the job is built and before the call starts, and Open must come before anything
 * that reaches call_.
 */
#include "zavCallJob.h"

#include "VideoCompress.h"
#include "uPackSession.h"
#include "uUserManage_IM.h"
#include "zavAVHost.h"
#include "zavAVRecv.h"
#include "zavAppLocks.h"
#include "zavCallHandlers.h"
#include "zavChatCFG.h"
#include "zavChatClient.h"
#include "zavDebug.h"
#include "zavLocks.h"
#include "zavSingleCall.h"
#include "zavWaveDevice.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#ifdef ZAV_CALL_FRAMES
#include <QImage>
#endif
#include <QTextStream>
#include <QTimer>

#include <cstring>
#include <optional>
#include <vector>

namespace {

QTextStream& Out()
{
  // Created on first use and kept for the rest of the program.
  static QTextStream out(stdout);
  return out;
}

QTextStream& Err()
{
  static QTextStream err(stderr);
  return err;
}

const char* EventName(TCallEvent e)
{
  switch (e) {
  case TCallEvent::InviteSent:
  // A sent and a received invitation print the same word.
  case TCallEvent::Invited: return "invited";
  case TCallEvent::Accepted: return "accepted";
  case TCallEvent::Refused: return "refused";
  case TCallEvent::Withdrawn: return "withdrawn";
  case TCallEvent::Ended: return "ended";
  // Failed prints no line, but CallEvent still records it for WaitFor.
  case TCallEvent::Failed: return nullptr;
  }
  return nullptr;
}

#ifdef ZAV_CALL_FRAMES
// A decoded frame (head + bottom-up BGR) as an image; null when the head does not fit the data.
QImage FrameImage(const char* frame, int len)
{
  const auto h = TVideoFrameHead::ReadHead(frame, len);
  // Rows must be unpadded: a 320x240 picture needs exactly 230400 data bytes after the head.
  if (!h || !zavVideo::PictureFits(*h) || h->DataLength != h->Width * h->Height * 3 ||
      len < TVideoFrameHead::Size + h->DataLength)
    return {};
  QImage image(h->Width, h->Height, QImage::Format_BGR888);
  const char* px = frame + TVideoFrameHead::Size;
  for (int y = 0; y < h->Height; ++y)
    std::memcpy(image.scanLine(h->Height - 1 - y), px + size_t(y) * size_t(h->Width) * 3, size_t(h->Width) * 3);
  return image;
}
#endif

class TCallJob : public TCallHost {
public:
  // Sends go straight to the client's session; the video setting falls back to 1000 when there is
  // no configuration.
  TCallJob(TChatClient& client, const TCallOptions& options, std::vector<int16_t> microphone)
      : client_(client),
        options_(options),
        host_({[&client](const QByteArray& p) { client.Session().SendToServer(p); },
               [] { return HeadFieldsOf(OwnUser); }, [] { return OwnUser.NickName; },
               ChatCFG ? ChatCFG->VideoSingle : 1000, 0}),
        handlers_({[&client](TUserNo user) {
                     // csUser guards the friend list; a user counts as a friend only when their
                     // group number is DefaultGroupNo or above.
                     const std::lock_guard guard(csUser);
                     const TUserRec* rec = client.Friends().Find(user);
                     return rec && rec->FriendGroupID.value >= DefaultGroupNo.value;
                   },
                   [] { return ChatCFG ? qint32(ChatCFG->ServerIP) : 0; }})
  {
    // Both register on the client's dispatcher; the destructor unregisters them in the opposite
    // order.
    host_.RegisterHandlers(client_.Manage());
    handlers_.RegisterHandlers(client_.Manage());
    // No camera without a display: the test pattern.  The microphone is the file (or silence).
    host_.Sender().Video().SourceFactory = [](int) { return std::unique_ptr<TVideoSource>(); };
    host_.Sender().Audio().InputFactory = [samples = std::move(microphone)] {
      return std::make_unique<TWaveFileInput>(samples);
    };
    // Without --audio-out, the viewer keeps its default audio output.
    if (!options_.audioOut.isEmpty())
      peer_.zavAudioRecv().OutputFactory = [path = options_.audioOut] {
        return std::make_unique<TWaveFileOutput>(path);
      };
    peer_.OnFrame = [this](const char* frame, int len) { SaveFrame(frame, len); };
    timer_.setSingleShot(true);
    // context_ is a member, so this connection ends with the job; the timer is the one TSingleCall
    // asks for through StartCallTimer.
    QObject::connect(&timer_, &QTimer::timeout, &context_, [this] {
      if (call_)
        call_->TimerFired();
    });
    // Answers, withdrawals and endings from anyone but the current friend are ignored, as is
    // anything before Open.
    handlers_.OnAnswer = [this](TUserNo from, bool accepted) {
      if (call_ && from == friend_)
        call_->Answer(accepted);
    };
    handlers_.OnWithdrawn = [this](TUserNo from) {
      if (call_ && from == friend_)
        call_->Withdrawn();
    };
    handlers_.OnEnded = [this](TUserNo from) {
      if (call_ && from == friend_)
        call_->EndedByFriend();
    };
  }

  ~TCallJob() override
  {
    // The call is closed before the viewer stops and the handlers go, so its last messages still
    // have a way out.
    if (call_)
      call_->Close();
    peer_.Stop();
    handlers_.UnregisterHandlers(client_.Manage());
    host_.UnregisterHandlers(client_.Manage());
  }

  void Open(TUserNo with, const QString& nick)
  {
    // friend_ and friendNick_ are set before the call exists, because its handlers and
    // StartPeerView read them.
    friend_ = with;
    friendNick_ = nick;
    call_ = std::make_unique<TSingleCall>(*this, TSingleCall::TParty{OwnUser.UserID, OwnUser.NickName, with, nick},
                                          ChatCFG ? ChatCFG->ExeDir + QStringLiteral("Images/") : QString(),
                                          [] { return QDateTime::currentMSecsSinceEpoch(); });
  }

  // Waits for one of the events (or the session's end); the event, if one came.
  std::optional<TCallEvent> WaitFor(std::initializer_list<TCallEvent> wanted, int ms)
  {
    std::optional<TCallEvent> got;
    client_.WaitUntil(
        [&] {
          // Scanning resumes at the first event not yet seen and uses up everything up to the
          // match, so earlier events that were not wanted are skipped for good. Example: events
          // [InviteSent, Accepted], seen_ 0, wanted {Accepted}: seen_ ends at 2 and Accepted is
          // returned.
          for (; seen_ < events_.size(); ++seen_) {
            for (const TCallEvent e : wanted) {
              if (events_[seen_] == e) {
                got = e;
                ++seen_;
                return true;
              }
            }
          }
          // Leaving the signed-in phase also ends the wait, with no event.
          return client_.Session().Phase() != TSession::TPhase::SignedIn;
        },
        ms);
    return got;
  }

  // The shared sender is idle again (every use given back).
  bool SenderIdle() { return host_.Uses() == 0 && !host_.Sender().Active(); }

  TChatClient& client_;
  // A reference: the caller's options must outlive the job.
  const TCallOptions& options_;
  TzavAVHost host_;
  TzavCallHandlers handlers_;
  TzavAVRecv peer_;
  std::unique_ptr<TSingleCall> call_;
  TUserNo friend_;
  QString friendNick_;
  std::vector<TCallEvent> events_;
  size_t seen_ = 0;
  int frames_ = 0;
  QObject context_;
  QTimer timer_;

  // ---- TCallHost
  void SendToServer(const QByteArray& packet) override { client_.Session().SendToServer(packet); }
  void AskRelay() override { host_.AskRelay(); }
  bool OwnRelay(qint32& addr, quint16& port) override
  {
    // The out parameters are written only when the host has a relay.
    const auto own = host_.OwnRelay();
    if (!own)
      return false;
    addr = own->Addr;
    port = own->Port;
    return true;
  }
  void StartCallTimer(int ms) override { timer_.start(ms); }
  void StopCallTimer() override { timer_.stop(); }
  void HoldSender(bool video) override { host_.StartSend(video); }
  void ReleaseSender(bool video) override { host_.StopSend(video); }
  void StartPeerView(qint32 addr, quint16 port, bool videoOff) override
  {
    const THeadFields head = HeadFieldsOf(OwnUser);
    // The viewer proves who it is with the own user number and a ticket built from the own session
    // fields.
    peer_.Proof = {head.UserID, RelayTicket(head.SessionID, head.NetKey, head.UserID)};
    peer_.Start(friend_, friendNick_, ChatCFG ? ChatCFG->VideoSingle : 1000, port, addr, false);
    peer_.SetAudioActive(true);
    if (videoOff)
      peer_.VideoOff();
  }
  void StartSelfView(qint32, quint16, bool) override {}  // nothing to look at without a display
  void StopViews() override { peer_.Stop(); }
  // Calls that only feed the chat window's interface do nothing here.
  void ShowCallPanel(bool) override {}
  void BlueNotice(const QString& text) override { DebugMsg(text); }
  void AddNotice(const QString&, const QString&) override {}
  void ChangeNotice(const QString&, const QString&) override {}
  void AddLine(const QString&) override {}
  void Log(const QString& text) override { DebugMsg(text); }
  void CallEvent(TCallEvent event, TCallKind kind) override
  {
    // Every event is recorded for WaitFor, named or not.
    events_.push_back(event);
    if (const char* name = EventName(event)) {
      Out() << QDateTime::currentDateTime().toString(Qt::ISODateWithMs) << '\t' << name << '\t' << friend_.value << '\t'
            << (kind == ckVideo ? "video" : "audio") << Qt::endl;
    }
  }

  void SaveFrame(const char* frame, int len)
  {
    if (!frame || options_.framesDir.isEmpty())
      return;
#ifdef ZAV_CALL_FRAMES
    const QImage image = FrameImage(frame, len);
    if (image.isNull())
      return;
    // Pictures are numbered from 1: f00001.png, f00002.png and so on.
    ++frames_;
    image.save(QDir(options_.framesDir).filePath(QStringLiteral("f%1.png").arg(frames_, 5, 10, QLatin1Char('0'))),
               "PNG");
#else
    (void)len;
#endif
  }
};

// nullopt stops the command for a file that cannot be read or decoded; with no file, an empty
// sample list stands for silence.
std::optional<std::vector<int16_t>> Microphone(const TCallOptions& o)
{
  if (o.audioIn.isEmpty())
    return std::vector<int16_t>();
  QFile f(o.audioIn);
  if (!f.open(QIODevice::ReadOnly)) {
    Err() << "zavchat: cannot read " << o.audioIn << Qt::endl;
    return std::nullopt;
  }
  QString why;
  auto samples = zavWave::Decode(f.readAll(), &why);
  if (!samples)
    Err() << "zavchat: " << o.audioIn << ": " << why << Qt::endl;
  return samples;
}

int Finish(TCallJob& job, int code)
{
  // Finish closes the call, stops the viewer and waits up to 1.5 s for the server's
  // acknowledgement. It warns if the sender is still in use, and returns code unchanged so callers
  // can return its result.
  if (job.call_)
    job.call_->Close();
  job.peer_.Stop();
  job.client_.WaitAcknowledged(1500);  // the last signalling on its way
  if (!job.SenderIdle())
    Err() << "zavchat: the media sender is still running" << Qt::endl;
  return code;
}

}  // namespace

bool ParseCallOptions(const QStringList& args, TCallOptions& o, QString* why)
{
  // Flags stand alone, and value options take the next argument. Example: "--seconds 5" sets 5,
  // while "--seconds -5", "--seconds x" and a trailing "--seconds" all fail.
  for (int i = 0; i < args.size(); ++i) {
    const QString& a = args.at(i);
    // Uses up the next argument by advancing i, so the loop does not read the value as an option.
    const auto value = [&](QString& into) {
      if (i + 1 >= args.size())
        return false;
      into = args.at(++i);
      return true;
    };
    const auto number = [&](int& into) {
      QString text;
      bool ok = false;
      if (!value(text))
        return false;
      into = text.toInt(&ok);
      // Only whole numbers of zero or more are accepted.
      return ok && into >= 0;
    };
    bool ok = true;
    if (a == u"--video")
      o.video = true;
    else if (a == u"--refuse")
      o.refuse = true;
    else if (a == u"--seconds")
      ok = number(o.seconds);
    else if (a == u"--answer-seconds")
      ok = number(o.answerSeconds);
    else if (a == u"--audio-in")
      ok = value(o.audioIn);
    else if (a == u"--audio-out")
      ok = value(o.audioOut);
    else if (a == u"--frames")
#ifdef ZAV_CALL_FRAMES
      ok = value(o.framesDir);
#else
      ok = false;  // this build writes no pictures
#endif
    else
      ok = false;
    if (!ok) {
      if (why)
        *why = QStringLiteral("bad option ") + a;
      return false;
    }
  }
  return true;
}

int RunCall(TChatClient& client, const QString& toText, const TCallOptions& o)
{
  bool ok = false;
  // Only a positive whole number is a user number.
  const TUserNo to(toText.toInt(&ok));
  if (!ok || to.value <= 0) {
    Err() << "call: not a user number: " << toText << Qt::endl;
    return TChatClient::ExitUsage;
  }
  const auto microphone = Microphone(o);
  if (!microphone)
    return TChatClient::ExitUsage;
  // Waits up to 3 s for the friend list so the nick can be looked up; a user who is not a friend
  // is shown by number.
  client.WaitFriends(3000);
  QString nick = QString::number(to.value);
  {
    const std::lock_guard guard(csUser);
    if (const TUserRec* rec = client.Friends().Find(to))
      nick = rec->NickName;
  }
  TCallJob job(client, o, *microphone);
  // Set here, so only invitations from the called friend reach the call.
  job.handlers_.OnInvitation = [&job](TUserNo from, const QString&, int kind, qint32 addr, quint16 port) {
    if (job.call_ && from == job.friend_)
      job.call_->Invitation(TCallKind(kind), addr, port);
  };
  job.Open(to, nick);
  job.call_->Start(o.video ? ckVideo : ckAudio);
  // InviteSent comes once a relay address is known and the invitation is out. Failed, or nothing
  // within 10 s, ends the command with CallNoRelay.
  const auto opened = job.WaitFor({TCallEvent::InviteSent, TCallEvent::Failed}, 10000);
  if (opened != TCallEvent::InviteSent) {
    Err() << "call: no media relay address" << Qt::endl;
    return Finish(job, CallNoRelay);
  }
  // Ended counts as an answer too; it falls through to CallOk.
  const auto answer =
      job.WaitFor({TCallEvent::Accepted, TCallEvent::Refused, TCallEvent::Ended}, o.answerSeconds * 1000);
  if (answer == TCallEvent::Refused)
    return Finish(job, CallRefused);
  if (!answer) {
    // No answer within answerSeconds: the call's cancel link is followed before finishing.
    job.call_->Link(QStringLiteral("VHCancel"));
    return Finish(job, CallNoAnswer);
  }
  if (answer == TCallEvent::Accepted) {
    // Streams 10 s by default. If the friend has not ended by then, the call is ended here.
    const int seconds = o.seconds >= 0 ? o.seconds : 10;
    if (!job.WaitFor({TCallEvent::Ended}, seconds * 1000))
      job.call_->EndHere();
  }
  return Finish(job, CallOk);
}

int RunAnswer(TChatClient& client, const TCallOptions& o)
{
  const auto microphone = Microphone(o);
  if (!microphone)
    return TChatClient::ExitUsage;
  client.WaitFriends(3000);
  TCallJob job(client, o, *microphone);
  // The first invitation opens the call with its sender. A repeated one from the same friend runs
  // Invitation and the answer link again, and invitations from anyone else are dropped.
  job.handlers_.OnInvitation = [&job, &o](TUserNo from, const QString& nick, int kind, qint32 addr, quint16 port) {
    if (!job.call_) {
      job.Open(from, nick);
    } else if (from != job.friend_) {
      return;  // one call at a time
    }
    job.call_->Invitation(TCallKind(kind), addr, port);
    // Only the side that did not start the call follows the accept or decline link.
    if (!job.call_->CallStarter())
      job.call_->Link(o.refuse ? QStringLiteral("VHdecline") : QStringLiteral("VHAccept"));
  };
  // The same bound applies to the wait for an invitation and to the streaming, so the command may
  // take up to twice seconds.
  const int seconds = o.seconds >= 0 ? o.seconds : 60;
  const auto answered = job.WaitFor({TCallEvent::Accepted, TCallEvent::Refused}, seconds * 1000);
  if (!answered) {
    Err() << "answer: no invitation" << Qt::endl;
    return Finish(job, CallNoAnswer);
  }
  if (answered == TCallEvent::Refused)
    return Finish(job, CallRefused);
  // Failed means no relay could be reached and Withdrawn means the caller gave up. If nothing
  // comes in time, the call is ended here and counts as CallOk.
  const auto end = job.WaitFor({TCallEvent::Ended, TCallEvent::Withdrawn, TCallEvent::Failed}, seconds * 1000);
  if (end == TCallEvent::Failed) {
    Err() << "answer: no media relay address" << Qt::endl;
    return Finish(job, CallNoRelay);
  }
  if (end == TCallEvent::Withdrawn)
    return Finish(job, CallNoAnswer);
  if (!end)
    job.call_->EndHere();
  return Finish(job, CallOk);
}

int CallCommand(TChatClient& client, const QStringList& args)
{
  TCallOptions o;
  QString why;
  // args.at(0) is the friend to call, so the command table must pass at least one argument.
  if (!ParseCallOptions(args.mid(1), o, &why)) {
    Err() << "call: " << why << Qt::endl;
    return TChatClient::ExitUsage;
  }
  return RunCall(client, args.at(0), o);
}

int AnswerCommand(TChatClient& client, const QStringList& args)
{
  TCallOptions o;
  QString why;
  // answer cannot start a video call; why is empty when --video is the only problem.
  if (!ParseCallOptions(args, o, &why) || o.video) {
    Err() << "answer: " << (why.isEmpty() ? QStringLiteral("bad option --video") : why) << Qt::endl;
    return TChatClient::ExitUsage;
  }
  return RunAnswer(client, o);
}
