// File transfer over the peer link.
//
// The offer, its answer and the ends of a transfer travel as IM commands (CmdFileRequest, CmdFileAnswer,
// CmdFileCancel, CmdFileStop, CmdFileReady); the data travels over a TMySocket.  The receiver drives: it asks for
// every 1300-byte block it wants on up to 20 request chains of 19500-byte segments, checks each block's MD5, writes
// it at its place in a partial file named by the file id under the incoming folder, and moves the finished file to
// its final path (TMoveFile).
//
// What a received offer may do is limited: the offer is taken only from a friend (the isFriend test of the
// environment); the file name is cut to a safe base name; the file id must be 32 upper-case hexadecimal characters
// and the transfer key must name the offer's sender, receiver and file id; the size must be 0..2^31-1 (the block
// layouts carry segment bounds in 32 bits); every block and request is checked against the transfer's own segment
// table before any byte is written or read.  The partial file keeps a sidecar "<file id>.meta" (sender, name,
// size, safe length and the MD5 of the bytes below the safe length); an interrupted download is taken up again only
// after the partial file's bytes below the safe length have been read back and match that digest.
//
// Threads: TTransmitFileManage and its commands live on the main thread.  Blocks and requests are handled on each
// peer link's receive thread under the transfer's own lock.  TMoveFile moves the file on its own thread.  Signals
// are emitted on the main thread.
#pragma once

#include "MySocket.h"
#include "PackManage.h"
#include "uPackMedia.h"
#include "uPackPeer.h"

#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// Where a transfer ended.
enum class TFileOutcome {
  Completed,    // receiver: the file is at its final path; sender: the receiver reported all bytes in
  Refused,      // the receiver declined
  Cancelled,    // the sender withdrew the offer before an answer
  Interrupted,  // either side stopped a running transfer
  Failed,       // a file or disk error, a failed move, a stalled link
};
QString FileOutcomeText(TFileOutcome outcome);
// "文件中转服务器 ADDR:PORT 没有回应（端口取自 FROM）"; without a source the default is meant.
QString RelaySilentText(qint32 relayAddr, quint16 relayPort, const QString& portFrom);

// What a transfer needs from the program: the IM server path, the own header values and the peer-link relay.
struct TTransferEnv {
  std::function<void(const QByteArray&)> send;  // one command packet to the IM server
  std::function<THeadFields()> head;            // the own header values (UserID, SessionID, ...)
  std::function<qint32()> relayAddr;            // the IM server's address now (network order), where the relay is
  quint16 relayPort = 7500;                     // Config.ini [ServerTrans] Port
  QString relayPortFrom;                        // where relayPort was taken from, named when the relay is silent
  QString incomingDir;                          // partial downloads and their sidecars; must survive restarts
  std::function<bool(TUserNo)> isFriend;        // offers are taken only from users it accepts
  // The friend list is not known yet (just signed in): offers are kept, up to maxOffers, and decided once
  // FriendsKnown() is called.
  bool waitForFriends = false;
  TMySocket::TPeriods socketPeriods;
  int sweepMs = 50;           // stall sweep period and block time-out
  int stallLimitMs = 60'000;  // a running transfer without any traffic this long fails
  int offerGapMs = 3'000;     // at most one offer per this period
  int progressGapMs = 250;    // at most one progress report per this period
  // Offers received and not yet ended (each holds a socket and its receive thread): at most this many from one
  // friend, and in all; an offer over either is ignored.
  int maxOffersPerPeer = 4;
  int maxOffers = 16;
  // Partial files in the incoming folder that were not touched for this long are removed, and the oldest go while
  // all of them together hold more than this; looked at when the list starts and before each acceptance.
  qint64 partialMaxAgeSecs = 7 * 24 * 3600;
  qint64 partialMaxBytes = qint64(4) << 30;
  // Receiver: blocks asked for ahead on each of the 20 request chains.  1 keeps one block in flight per chain, the
  // protocol's own pacing; more lifts the rate where round trips, not the link, hold it down.  Senders serve every
  // request on its own, so any value works with any sender.
  int blocksInFlight = 1;
};

struct TFileOffer {
  QString key;
  TUserNo sender;
  QString fileName;  // already a safe base name
  qint64 size = 0;
  bool screenshot = false;
};

struct TFileProgress {
  qint64 bytes = 0;
  qint64 size = 0;
  qint64 resumedFrom = 0;  // bytes that were present when the transfer started (taken up from a partial file)
  qint64 bytesPerSecond = 0;
  qint64 secondsLeft = -1;  // -1 while unknown
  QString text;             // "已传输 …，剩余 …，速度 …"
};

// The status text of a progress update.
QString FileProgressText(qint64 transferred, qint64 size, qint64 resumePoint, qint64 elapsedMs);
// A file name from another client made safe to use as a base name in a folder of ours.
QString SafeFileName(const QString& remoteName);
// The file id of a name and size: MD5 of the name's GBK bytes followed by the size in decimal, upper-case hex.
QString FileIdOf(const QString& fileName, qint64 size);
bool IsFileId(const QString& id);
// The n-th candidate name for a file called name in a folder: the name itself for n <= 1, else "base (n).ext".
QString NumberedPathIn(const QString& dir, const QString& name, int n);
// A path for the name in the folder that no other file takes: the first candidate that could be created there
// exclusively, as an empty file of mode 0600, which holds the name until a download fills it.  Empty with the reason
// when none could be created.
QString ReservePathIn(const QString& dir, const QString& name, QString* error = nullptr);

class TTransmitFile;
class TMoveFile;

class TTransmitFileManage : public QObject {
  Q_OBJECT

public:
  explicit TTransmitFileManage(TTransferEnv env, QObject* parent = nullptr);
  ~TTransmitFileManage() override;

  // CmdFileRequest, CmdFileAnswer, CmdFileCancel, CmdFileStop, CmdFileReady.
  void RegisterHandlers(TPackManage& manage);

  // Sender: offers the file to the friend; the transfer key, or empty with the reason in error.
  QString Offer(TUserNo receiver, const QString& path, bool screenshot, QString* error);
  // Receiver: accepts an offer into finalPath.  A file there is never replaced, except an empty one that was there
  // at acceptance (a name reserved by ReservePathIn); a finished download finds another name beside it otherwise.
  // resume: take up a verified partial file of the same file id; otherwise start from 0.  False with the reason
  // when the acceptance cannot go ahead (the offer stays open).
  bool Accept(const QString& key, const QString& finalPath, bool resume, QString* error);
  // Whether a partial file of this offer's file id lies in the incoming folder.
  bool HasPartial(const QString& key) const;
  // After Accept: the bytes of a partial file that passed its check and were taken up (0 when the download starts
  // afresh); -1 for a key that is not an accepted download.
  qint64 AcceptedFrom(const QString& key) const;
  void Decline(const QString& key);
  void Cancel(const QString& key);  // sender, before an answer
  void Stop(const QString& key);    // either side, while running
  // The friend list has arrived: offers kept meanwhile are decided now, and later ones at once.
  void FriendsKnown();
  // The stall sweep: every running download's segments silent for timeoutMs are asked again.
  void TransmitFileGet(int timeoutMs);
  // Removes partial files (and their records) of the incoming folder over the age or the total size the
  // environment allows, oldest first; the ones of transfers in this list stay.
  void PrunePartials();

  int Count() const { return int(files_.size()); }
  bool Has(const QString& key) const { return files_.contains(key); }
  // The transfer's peer link (null when gone).
  TMySocket* LinkOf(const QString& key) const;
  const TTransferEnv& Env() const { return env_; }

  // --- handlers (main thread, through the dispatcher) ----------------------------------------------------------
  void DoCmdFileRequest(const QByteArray& packet);
  void DoCmdFileAnswer(const QByteArray& packet);
  void DoCmdFileCancel(const QByteArray& packet);
  void DoCmdFileStep(const QByteArray& packet);  // CmdFileStop and CmdFileReady

signals:
  void offerArrived(const TFileOffer& offer);
  void accepted(const QString& key);  // sender: the receiver accepted
  void progress(const QString& key, const TFileProgress& progress);
  void directPath(const QString& key);
  // The peer-link relay did not answer the registration: the text names its address and where the port came from.
  // The transfer goes on without the public endpoint (a direct path on one network may still be found).
  void relaySilent(const QString& key, const QString& text);
  void ended(const QString& key, TFileOutcome outcome, const QString& detail);  // detail: final path or reason

private:
  friend class TTransmitFile;
  TTransmitFile* Find(const QString& key) const;
  // key and detail are taken by value: callers pass the transfer's own fields, which End frees before it reports.
  void End(QString key, TFileOutcome outcome, QString detail);
  void SendStep(TCmdCode code, const TTransmitFile& f);
  void OpenLink(TTransmitFile& f);
  void StartReceiving(TTransmitFile& f);
  void OnReceiveComplete(QString key);
  void OnMoved(const QString& key, bool ok, const QString& detail);
  void OnLocalFailure(QString key, const QString& reason);
  void UpdateSweep();

  TTransferEnv env_;
  std::map<QString, std::unique_ptr<TTransmitFile>> files_;
  QTimer sweep_;
  qint64 lastOffer_ = -1'000'000;
  bool friendsKnown_ = false;
  std::vector<QByteArray> heldOffers_;
};

// Which file a reserved name held when the download was accepted (an empty regular file), or none.
struct TReservedFile {
  bool held = false;
  quint64 dev = 0, ino = 0;
};
TReservedFile ReservedFileAt(const QString& path);

// Moves a finished download into place on its own thread: the partial file is synced and renamed, or copied
// (into "<target>.part", created exclusively with mode 0600, no link followed) and synced when the final folder lies
// on another file system.  Nothing at the target is replaced but the empty file reserved for it; when another file
// took the name, the download goes to the next free "name (n).ext" beside it.  Reports the outcome to its callback
// on the thread of the object given: the final path, or the reason.
class TMoveFile : public QThread {
  Q_OBJECT
public:
  TMoveFile(QString from, QString to, TReservedFile reserved, QObject* context,
            std::function<void(bool ok, QString detail)> done);
  ~TMoveFile() override;

  // The move itself (any thread); the path the file went to, or empty with the reason.
  static QString MoveInto(const QString& from, const QString& to, const TReservedFile& reserved, QString* error);

protected:
  void run() override;

private:
  QString from_, to_;
  TReservedFile reserved_;
  QObject* context_;
  std::function<void(bool, QString)> done_;
};
