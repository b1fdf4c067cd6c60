/*
 * Runs the headless client's file commands on the main thread by following the transfer list's
 * signals for their own keys. TFileSendJob offers one file, withdraws it when the answer timer
 * runs out, and ends on ended() for its key. TFileReceiveJob accepts each offer that arrives after
 * reserving a name in its folder, and gives that name back when the download does not complete.
 * Both print through print_ and emit done() only once, with 0 or 1; RunSendFile and RunReceive
 * wait for it in a nested event loop. TransferEnvOf builds the environment the transfers use from
 * the session, the configuration, the own record and the friend list.
 */
#include "zavFileJobs.h"

#include "UserFriendManage.h"
#include "uSession.h"
#include "zavChatCFG.h"
#include "zavLocks.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

namespace {

QString ProgressLine(const QString& name, const TFileProgress& p)
{
  // An empty file counts as 100%; otherwise, for example, 650 of 1300 bytes gives 50.
  const qint64 percent = p.size > 0 ? p.bytes * 100 / p.size : 100;
  QString line = QStringLiteral("%1: %2% %3").arg(name, QString::number(percent), p.text);
  // secondsLeft is -1 while unknown, so the remaining time is added only once it is known.
  if (p.secondsLeft >= 0) {
    line += QStringLiteral("，还需 %1 秒").arg(p.secondsLeft);
  }
  return line;
}

}  // namespace

// ------------------------------------------------------------------------------------------------ sendfile

TFileSendJob::TFileSendJob(TTransmitFileManage& manage, TUserNo to, QString path, TPrintFn print, int answerTimeoutMs,
                           QObject* parent)
    : QObject(parent), manage_(manage), to_(to), path_(std::move(path)), print_(std::move(print))
{
  answerTimer_.setSingleShot(true);
  answerTimer_.setInterval(answerTimeoutMs);
  // Fires only while no answer has come; the offer is withdrawn through Cancel under key_.
  connect(&answerTimer_, &QTimer::timeout, this, [this] {
    print_(QStringLiteral("对方没有回应，已取消发送"));
    manage_.Cancel(key_);
  });
  // Stopping the timer here keeps a long transfer from being withdrawn once the receiver has taken
  // it.
  connect(&manage_, &TTransmitFileManage::accepted, this, [this](const QString& key) {
    if (key == key_) {
      answerTimer_.stop();
      print_(QStringLiteral("对方已接受，开始发送"));
    }
  });
  connect(&manage_, &TTransmitFileManage::directPath, this, [this](const QString& key) {
    if (key == key_) {
      print_(QStringLiteral("已建立直接连接"));
    }
  });
  connect(&manage_, &TTransmitFileManage::relaySilent, this, [this](const QString& key, const QString& text) {
    if (key == key_) {
      print_(text);
    }
  });
  connect(&manage_, &TTransmitFileManage::progress, this, [this](const QString& key, const TFileProgress& p) {
    if (key == key_) {
      print_(ProgressLine(QFileInfo(path_).fileName(), p));
    }
  });
  connect(&manage_, &TTransmitFileManage::ended, this,
          [this](const QString& key, TFileOutcome outcome, const QString& detail) {
            // Every handler filters on key_, so transfers of other jobs on the same list are
            // ignored.
            if (key != key_) {
              return;
            }
            // Only Completed gives status 0; refusal, cancellation, interruption and failure all
            // give 1.
            if (outcome == TFileOutcome::Completed) {
              print_(QStringLiteral("文件 %1 发送完毕").arg(QFileInfo(path_).fileName()));
              Finish(0);
            } else {
              print_(QStringLiteral("%1: %2").arg(FileOutcomeText(outcome), detail));
              Finish(1);
            }
          });
}

void TFileSendJob::Start()
{
  QString error;
  key_ = manage_.Offer(to_, path_, false, &error);
  if (key_.isEmpty()) {
    print_(QStringLiteral("无法发送 %1: %2").arg(path_, error));
    // Finish is deferred to the event loop, so done() is emitted after Start returns and the
    // waiting loop receives it.
    QTimer::singleShot(0, this, [this] { Finish(1); });
    return;
  }
  print_(QStringLiteral("等待对方回应..."));
  // An interval of 0 means the offer waits for an answer for ever.
  if (answerTimer_.interval() > 0) {
    answerTimer_.start();
  }
}

void TFileSendJob::Finish(int status)
{
  // A status of 0 or more means the job has ended; later calls are ignored, so done() is emitted
  // once.
  if (status_ >= 0) {
    return;
  }
  answerTimer_.stop();
  status_ = status;
  emit done(status);
}

// ------------------------------------------------------------------------------------------------ receive

TFileReceiveJob::TFileReceiveJob(TTransmitFileManage& manage, QString dir, int seconds, TPrintFn print, QObject* parent)
    : QObject(parent), manage_(manage), dir_(std::move(dir)), seconds_(seconds), print_(std::move(print))
{
  deadline_.setSingleShot(true);
  connect(&deadline_, &QTimer::timeout, this, &TFileReceiveJob::Finish);
  connect(&manage_, &TTransmitFileManage::offerArrived, this, &TFileReceiveJob::OnOffer);
  connect(&manage_, &TTransmitFileManage::progress, this, [this](const QString& key, const TFileProgress& p) {
    if (mine_.contains(key)) {
      print_(ProgressLine(key, p));
    }
  });
  connect(&manage_, &TTransmitFileManage::ended, this,
          [this](const QString& key, TFileOutcome outcome, const QString& detail) {
            // remove() is false for keys this job did not accept, which leaves other transfers
            // alone.
            if (!mine_.remove(key)) {
              return;
            }
            const TReservedName reserved = reserved_.take(key);
            if (outcome == TFileOutcome::Completed) {
              received_ << detail;
              print_(QStringLiteral("已接收: %1").arg(detail));
              emit fileReceived(detail);
            } else {
              failed_ = true;
              print_(QStringLiteral("%1 %2: %3").arg(key, FileOutcomeText(outcome), detail));
              // The name reserved for it is given back while nothing else was put there.
              const TReservedFile now = ReservedFileAt(reserved.path);
              // The name is removed only when it still holds the same empty file (same device and
              // inode) that was created at acceptance; anything written there since stays.
              if (reserved.file.held && now.held && now.dev == reserved.file.dev && now.ino == reserved.file.ino) {
                QFile::remove(reserved.path);
              }
            }
          });
}

void TFileReceiveJob::Start()
{
  // A folder that cannot be made ends the job with status 1, through the same deferred Finish as
  // the send job.
  if (!QDir().mkpath(dir_)) {
    print_(QStringLiteral("无法建立文件夹 %1").arg(dir_));
    QTimer::singleShot(0, this, [this] {
      failed_ = true;
      Finish();
    });
    return;
  }
  if (seconds_ > 0) {
    deadline_.start(seconds_ * 1000);
  }
}

void TFileReceiveJob::OnOffer(const TFileOffer& offer)
{
  // Once the job has finished, further offers are left unanswered.
  if (status_ >= 0) {
    return;
  }
  print_(QStringLiteral("%1 要给您发送文件：%2（%3 字节）")
             .arg(QString::number(offer.sender.value), offer.fileName, QString::number(offer.size)));
  // Checked before Accept, which always asks to resume; a message is printed below only when a
  // partial file existed.
  const bool resume = manage_.HasPartial(offer.key);
  QString error;
  // The name is taken in the folder now, so that two files of one name arriving together get two names.
  const QString path = ReservePathIn(dir_, offer.fileName, &error);
  // On either failure the reserved empty file is removed, the offer is declined and the exit
  // status becomes 1.
  if (path.isEmpty() || !manage_.Accept(offer.key, path, true, &error)) {
    if (!path.isEmpty()) {
      QFile::remove(path);
    }
    print_(QStringLiteral("无法接收 %1: %2").arg(offer.fileName, error));
    manage_.Decline(offer.key);
    failed_ = true;
    return;
  }
  mine_.insert(offer.key);
  // The device and inode of the empty reservation are kept for the comparison made when the
  // transfer ends.
  reserved_.insert(offer.key, {path, ReservedFileAt(path)});
  if (!resume) {
    return;
  }
  // Taken up only when the partial file passed its check; one that did not is received again from the start.
  if (manage_.AcceptedFrom(offer.key) > 0) {
    print_(QStringLiteral("%1: 使用断点续传方式接收").arg(offer.fileName));
  } else {
    print_(QStringLiteral("%1: 未完成的文件与记录不符，从头接收").arg(offer.fileName));
  }
}

void TFileReceiveJob::Finish()
{
  if (status_ >= 0) {
    return;
  }
  deadline_.stop();
  // A copy is walked because the ended() handler erases keys from mine_.
  const QSet<QString> running = mine_;
  for (const QString& key : running) {
    manage_.Stop(key);  // reported through ended(): counts as not received
  }
  status_ = failed_ ? 1 : 0;
  emit done(status_);
}

// ------------------------------------------------------------------------------------------------ blocking forms

int RunSendFile(TTransmitFileManage& manage, TUserNo to, const QString& path, const TPrintFn& print,
                int answerTimeoutMs)
{
  TFileSendJob job(manage, to, path, print, answerTimeoutMs);
  QEventLoop loop;
  QObject::connect(&job, &TFileSendJob::done, &loop, &QEventLoop::exit);
  job.Start();
  // loop.exec() returns the status that done() passes to QEventLoop::exit; the check covers a
  // status already set during Start.
  return job.ExitStatus() >= 0 ? job.ExitStatus() : loop.exec();
}

int RunReceive(TTransmitFileManage& manage, const QString& dir, int seconds, const TPrintFn& print)
{
  TFileReceiveJob job(manage, dir, seconds, print);
  QEventLoop loop;
  QObject::connect(&job, &TFileReceiveJob::done, &loop, &QEventLoop::exit);
  job.Start();
  return job.ExitStatus() >= 0 ? job.ExitStatus() : loop.exec();
}

TTransferEnv TransferEnvOf(TSession& session, const TzavChatCFG& cfg, const TUserRec& own,
                           const TUserFriendManage* friends)
{
  TTransferEnv env;
  // These lambdas hold references, so the objects must outlive the transfer list, as the header
  // requires.
  env.send = [&session](const QByteArray& packet) { session.SendToServer(packet); };
  env.head = [&own] { return HeadFieldsOf(own); };
  // Read at every call, so each transfer uses the current session's server.
  env.relayAddr = [&cfg] { return qint32(cfg.ServerIP); };  // the server of the current session
  env.relayPort = quint16(cfg.TransPort);
  env.relayPortFrom = cfg.TransPortFrom;
  env.blocksInFlight = cfg.TransBlocksInFlight;
  env.incomingDir = cfg.ExeDir + QString::number(own.UserID.value) + QStringLiteral("/Incoming/");
  env.isFriend = [friends](TUserNo user) {
    if (!friends) {
      return false;
    }
    // The friend list is read under csUser. A user counts as a friend only when listed with a
    // group number at least DefaultGroupNo; with no list, no offer is taken.
    const std::lock_guard guard(csUser);
    const TUserRec* rec = friends->Find(user);
    return rec && rec->FriendGroupID.value >= DefaultGroupNo.value;
  };
  return env;
}
