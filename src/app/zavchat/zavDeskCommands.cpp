/*
 * Runs the two desktop-viewing commands: the sharing side invites a user and serves its screen,
 * and the viewing side waits for an invitation and takes the pictures. Each command makes a
 * TDeskCommand, which keeps a TReostHandShakeManage registered on the client's packet dispatcher
 * while the command runs. It connects lambdas to that object's signals, and these set local
 * optionals and counters. The command then spins the event loop with WaitUntil until those
 * optionals are set or a time limit passes. The lambdas capture locals by reference and are
 * connected to desk, which goes away with the command object at the end of the function.
 */
#include "zavDeskCommands.h"

#include "ReostScreenX11.h"
#include "zavAppLocks.h"
#include "zavChatCFG.h"
#include "zavChatClient.h"
#include "zavChatCommands.h"
#include "zavFileJobs.h"

#include <QDir>
#include <QElapsedTimer>
#if ZAV_FRAMES_PNG
#include <QImage>
#endif
#include <QTextStream>

#include <optional>

namespace {

// The exit code both commands use when the first awaited event (an answer or an invitation) does
// not arrive in time.
constexpr int kExitNothingInTime = 6;
// A fixed 30 s wait for the invitee's answer, separate from the --seconds sharing time.
constexpr int kAnswerWaitMs = 30'000;

QTextStream& Out()
{
  static QTextStream out(stdout);
  return out;
}

QTextStream& Err()
{
  static QTextStream err(stderr);
  return err;
}

// The desktop-viewing list of this run, its handlers registered for as long as the command runs.
class TDeskCommand {
public:
  // Handlers are registered in the constructor and unregistered in the destructor, so the desk
  // list takes packets only while the command object lives.
  explicit TDeskCommand(TChatClient& client) : manage_(client.Manage()), desk_(EnvOf(client))
  {
    desk_.RegisterHandlers(manage_);
  }
  ~TDeskCommand() { desk_.UnregisterHandlers(manage_); }
  TReostHandShakeManage& Desk() { return desk_; }

private:
  // Combines the file-transfer environment of the session with an X11 screen factory.
  static TReostEnv EnvOf(TChatClient& client)
  {
    TReostEnv env;
    env.transfer = TransferEnvOf(client.Session(), *ChatCFG, OwnUser, &client.Friends());
    env.screen = TReostX11Screen::Factory();
    return env;
  }
  TPackManage& manage_;
  TReostHandShakeManage desk_;
};

// How a session ended: byPeer when the other side ended it, and a reason text when it ended with
// an error.
struct TEnd {
  bool byPeer = false;
  QString reason;
};

// Writes the parsed value even on failure. It returns false for a non-number and for zero or less,
// so --seconds 0 is a usage error.
bool SecondsOption(const QStringList& args, int fallback, int* seconds)
{
  bool ok = true;
  *seconds = OptionValue(args, QStringLiteral("--seconds"), QString::number(fallback)).toInt(&ok);
  return ok && *seconds > 0;
}

}  // namespace

int ShareDesktop(TChatClient& client, const QStringList& args)
{
  bool ok = false;
  const int to = args.at(0).toInt(&ok);
  int seconds = 0;
  // TO must be a positive number; the share time defaults to 20 s.
  if (!ok || to <= 0 || !SecondsOption(args, 20, &seconds)) {
    Err() << "share-desktop: TO [--seconds S]" << Qt::endl;
    return TChatClient::ExitUsage;
  }
  client.WaitFriends(3000);
  TDeskCommand command(client);
  TReostHandShakeManage& desk = command.Desk();
  std::optional<bool> answer;
  std::optional<TEnd> end;
  QObject::connect(&desk, &TReostHandShakeManage::answered,
                   [&](TUserNo, const QString&, bool accepted) { answer = accepted; });
  QObject::connect(&desk, &TReostHandShakeManage::ended, [&](TUserNo, const QString&, bool byPeer, const QString& why) {
    end = TEnd{byPeer, why};
  });
  QString error;
  // An empty link means the invitation could not be made, and error holds the reason.
  const QString link = desk.Invite(TUserNo(to), &error);
  if (link.isEmpty()) {
    Err() << error << Qt::endl;
    return TChatClient::ExitFailed;
  }
  Out() << "invited " << to << Qt::endl;
  // On timeout the pending link is cancelled before the command exits with 6.
  if (!client.WaitUntil([&] { return answer.has_value(); }, kAnswerWaitMs)) {
    desk.CancelLink(link);
    Err() << "share-desktop: no answer in time" << Qt::endl;
    return kExitNothingInTime;
  }
  if (!*answer) {
    Out() << to << " 拒绝了您的观看桌面邀请。" << Qt::endl;
    return TChatClient::ExitFailed;
  }
  Out() << to << " 接受了您的观看桌面邀请。" << Qt::endl;
  // Sharing lasts at most seconds * 1000 ms, e.g. 20000 ms by default. After that the sharer stops
  // the link itself and exits 0.
  client.WaitUntil([&] { return end.has_value(); }, seconds * 1000);
  if (!end) {
    desk.StopLink(link);
    Out() << "ended" << Qt::endl;
    return TChatClient::ExitOk;
  }
  // A non-empty reason marks an end by error, which fails the command. An end without a reason is
  // the viewer ending normally.
  if (!end->reason.isEmpty()) {
    Err() << end->reason << Qt::endl;
    return TChatClient::ExitFailed;
  }
  Out() << to << " 结束了观看桌面。" << Qt::endl;
  return TChatClient::ExitOk;
}

int ViewDesktop(TChatClient& client, const QStringList& args)
{
  int seconds = 0;
  const bool refuse = args.contains(QStringLiteral("--refuse"));
  const QString frames = OptionValue(args, QStringLiteral("--frames"));
  // --frames without a value after it is a usage error, not a silent run without frames.
  if (!SecondsOption(args, 60, &seconds) || (args.contains(QStringLiteral("--frames")) && frames.isEmpty())) {
    Err() << "view-desktop: [--refuse] [--seconds S] [--frames DIR]" << Qt::endl;
    return TChatClient::ExitUsage;
  }
  // The frame folder is made before any handler is registered, so a bad path fails early.
  if (!frames.isEmpty() && !QDir().mkpath(frames)) {
    Err() << "view-desktop: cannot make " << frames << Qt::endl;
    return TChatClient::ExitFailed;
  }
  client.WaitFriends(3000);  // invitations are taken from friends only
  TDeskCommand command(client);
  TReostHandShakeManage& desk = command.Desk();
  std::optional<TUserNo> from;
  std::optional<TEnd> end;
  int written = 0;
  int pictures = 0;
  // Only the first invitation is handled; later ones return at once because from is already set.
  // When AcceptLink fails, the link is declined but from stays set, so the command still waits for
  // an end.
  QObject::connect(&desk, &TReostHandShakeManage::invited, [&](TUserNo peer, const QString& link, QSize size) {
    if (from) {
      return;
    }
    from = peer;
    Out() << "invited by " << peer.value << " (" << size.width() << "x" << size.height() << ")" << Qt::endl;
    if (refuse) {
      desk.DeclineLink(link);
    } else if (!desk.AcceptLink(link)) {
      Err() << "view-desktop: the picture decoder does not open" << Qt::endl;
      desk.DeclineLink(link);
    }
  });
  QObject::connect(&desk, &TReostHandShakeManage::ended, [&](TUserNo, const QString&, bool byPeer, const QString& why) {
    end = TEnd{byPeer, why};
  });
  // Every decoded picture is counted even when no folder was given, so the totals are printed
  // anyway.
  QObject::connect(
      &desk, &TReostHandShakeManage::picture, &desk, [&](TUserNo, const QByteArray& bgr, QSize size, qint32) {
        ++pictures;
        if (frames.isEmpty()) {
          return;
        }
        // written is raised first and padded with zeros to five digits, giving f00001.png,
        // f00002.png, and so on.
        const QString path = QDir(frames).filePath(QStringLiteral("f%1.png").arg(++written, 5, 10, QLatin1Char('0')));
#if ZAV_FRAMES_PNG
        // The QImage only wraps bgr: 3 bytes per pixel with no row padding. The rows come
        // bottom-up, so the image is flipped vertically before saving.
        const QImage bottomUp(reinterpret_cast<const uchar*>(bgr.constData()), size.width(), size.height(),
                              size.width() * 3, QImage::Format_BGR888);
        if (!bottomUp.mirrored().save(path)) {
          Err() << "view-desktop: cannot write " << path << Qt::endl;
        }
#else
                     Err() << "view-desktop: this build writes no pictures (" << path << ")" << Qt::endl;
#endif
      });
  int lastPictures = 0;
  // Each speed signal prints the caption and the number of pictures since the previous signal, as
  // the difference from lastPictures.
  QObject::connect(&desk, &TReostHandShakeManage::speed, &desk, [&](TUserNo, const QString& caption) {
    Out() << caption << '\t' << (pictures - lastPictures) << " pictures" << Qt::endl;
    lastPictures = pictures;
  });
  QElapsedTimer clock;
  clock.start();
  // One --seconds budget covers both the wait for an invitation and the viewing; clock measures
  // how much the first wait used.
  if (!client.WaitUntil([&] { return from.has_value(); }, seconds * 1000)) {
    Err() << "view-desktop: no invitation in time" << Qt::endl;
    return kExitNothingInTime;
  }
  // A refused invitation ends the command here with ExitFailed.
  if (refuse) {
    return TChatClient::ExitFailed;
  }
  // The remaining time, clamped at 0. With 60 s and an invitation after 12.5 s, the wait is 47500
  // ms.
  client.WaitUntil([&] { return end.has_value(); }, int(std::max<qint64>(0, seconds * 1000 - clock.elapsed())));
  if (!end) {
    // When time ran out, the viewer stops the session with the sharer itself.
    desk.StopWith(*from);
  } else if (end->byPeer) {
    Out() << from->value << " 结束了观看桌面。" << Qt::endl;
  }
  Out() << pictures << " pictures" << Qt::endl;
  return TChatClient::ExitOk;
}
