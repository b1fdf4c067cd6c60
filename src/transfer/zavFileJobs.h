// The two file commands of the headless client, on a signed-in session:
//   sendfile TO PATH              offers the file, waits for the answer, sends, prints progress; status 0 once the
//                                 receiver has the whole file, 1 on refusal, cancellation, interruption or failure
//   receive --dir DIR [--seconds S]  accepts offers from friends into DIR (a verified partial transfer is taken up
//                                 by itself), prints progress and the final path of each file; status 0 when every
//                                 accepted file arrived, 1 otherwise.  Each file's name in DIR is reserved (created
//                                 empty) when the offer is accepted: a file already there is never replaced.
// The jobs run on the main thread's event loop; the program keeps dispatching inbound packets meanwhile.
#pragma once

#include "TransmitFileUnit.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>

class TSession;
class TzavChatCFG;
class TUserFriendManage;
struct TUserRec;

// One line of output (progress, outcome), without the line end.
using TPrintFn = std::function<void(const QString& line)>;

class TFileSendJob : public QObject {
  Q_OBJECT
public:
  // answerTimeoutMs: how long to wait for the answer before withdrawing the offer (0: for ever).
  TFileSendJob(TTransmitFileManage& manage, TUserNo to, QString path, TPrintFn print, int answerTimeoutMs = 120'000,
               QObject* parent = nullptr);
  // Offers the file; done() follows (at once when the file cannot be offered).
  void Start();
  int ExitStatus() const { return status_; }
  const QString& Key() const { return key_; }

signals:
  void done(int status);

private:
  void Finish(int status);

  TTransmitFileManage& manage_;
  TUserNo to_;
  QString path_;
  TPrintFn print_;
  QString key_;
  QTimer answerTimer_;
  int status_ = -1;
};

class TFileReceiveJob : public QObject {
  Q_OBJECT
public:
  // seconds <= 0: runs until Finish() is called.
  TFileReceiveJob(TTransmitFileManage& manage, QString dir, int seconds, TPrintFn print, QObject* parent = nullptr);
  void Start();
  // Ends the job: transfers still running are stopped (their partial files stay for a later resume).
  void Finish();
  int ExitStatus() const { return status_; }
  const QStringList& Received() const { return received_; }

signals:
  void fileReceived(const QString& path);
  void done(int status);

private:
  void OnOffer(const TFileOffer& offer);

  TTransmitFileManage& manage_;
  QString dir_;
  int seconds_;
  TPrintFn print_;
  QSet<QString> mine_;
  struct TReservedName {
    QString path;
    TReservedFile file;
  };
  QHash<QString, TReservedName> reserved_;  // by transfer key
  QStringList received_;
  bool failed_ = false;
  QTimer deadline_;
  int status_ = -1;
};

// Blocking forms for a command-line program: the job runs in a nested event loop; the exit status.
int RunSendFile(TTransmitFileManage& manage, TUserNo to, const QString& path, const TPrintFn& print,
                int answerTimeoutMs = 120'000);
int RunReceive(TTransmitFileManage& manage, const QString& dir, int seconds, const TPrintFn& print);

// The transfer environment of a signed-in session: its path to the IM server, the own record's header values, the
// relay at the IM server's address and Config.ini's [ServerTrans] Port, partial files under the user's folder
// ("<program folder>/<user number>/Incoming/"), offers taken from listed friends only (looked up under csUser).
// Make it after sign-in (the incoming folder names the own number); the relay address is read at each transfer.
// session, cfg, own and friends must outlive the transfer list.
TTransferEnv TransferEnvOf(TSession& session, const TzavChatCFG& cfg, const TUserRec& own,
                           const TUserFriendManage* friends);
