// The transfer notices of the one-to-one chat windows, without a display.
//
// Every transfer with a friend has one notice in that friend's conversation: the offer (name and size), a status
// line, a progress bar and its action links ("TFAccept_", "TFdecline_", "TFCancel_", "TFStop_" + key).  The notice
// is rendered whole and handed out again under the transfer key whenever its state changes; outcomes that concern
// the other side also add a line of their own.  A finished download gets "File://" links to the file and its folder
// ("about:blankFile://_" + path, spaces written as "%20").  Offers from friends only, as the transfer list decides.
//
// A screenshot is a picture offered the same way: the sender's conversation shows it at once, the receiver takes it
// without asking into the screens folder ("<sender>/R<name>") and shows it, with its "TFileSav_" link, once it has
// arrived.
#pragma once

#include "TransmitFileUnit.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>

struct TFileNoticeEnv {
  QString imagesFolder;                             // the notice icons "File.gif" and "FileClose.gif"; ends with "/"
  std::function<QString(TUserNo)> nickOf;           // a friend's nick as shown (empty: the number)
  QString screensFolder;                            // screenshots, sent and received; ends with "/"
  std::function<int(const QString&)> pictureWidth;  // the width to show a picture at (unset or 0: its own)
  qint64 maxPictureBytes = 32 << 20;                // a larger screenshot is refused, not taken silently
};

class TFileNotices : public QObject {
  Q_OBJECT

public:
  explicit TFileNotices(TFileNoticeEnv env, QObject* parent = nullptr);

  // The transfer list of the signed-in account (null: none).  Notices of an earlier list stay as they are.
  void Attach(TTransmitFileManage* manage);
  TTransmitFileManage* Manage() const { return manage_; }

  // Sender: offers the file and adds its notice; the key, or empty with the reason.
  QString Offer(TUserNo to, const QString& path, QString* error);
  // Sender: offers a screenshot (a picture file) and shows it.
  QString OfferPicture(TUserNo to, const QString& path, QString* error);
  // Receiver: accepts into finalPath; false with the reason (the offer stays open).
  bool Accept(const QString& key, const QString& finalPath, bool resume, QString* error);
  void Decline(const QString& key);
  void Cancel(const QString& key);
  void Stop(const QString& key);
  bool HasPartial(const QString& key) const;
  // The offered file's name (already a safe base name); empty for an unknown key.
  QString FileName(const QString& key) const;
  TUserNo PeerOf(const QString& key) const;
  bool IsOpen(const QString& key) const { return files_.contains(key); }
  // Whether a transfer with the friend has been accepted and not yet ended.
  bool RunningWith(TUserNo peer) const;
  // Ends every transfer with the friend: running ones are stopped, open offers withdrawn or refused.
  void EndAllWith(TUserNo peer);

  // "about:blankFile://_" + path, spaces as "%20"; and back.
  static QString FileLink(const QString& path);
  static QString PathOfFileLink(const QString& id);
  // The picture a "TFileSav_" identifier names ("<number>_<file>" inside the screens folder); empty when it names
  // anything else.
  QString PictureOfSaveLink(const QString& id) const;

signals:
  // An offer from a friend arrived: its window is to be found or opened before the notice is added.
  void offerArrived(TUserNo from, const QString& key);
  void noticeAdded(TUserNo peer, const QString& id, const QString& html);
  void noticeChanged(TUserNo peer, const QString& id, const QString& html);
  void lineAdded(TUserNo peer, const QString& html);
  void transferEnded(TUserNo peer, const QString& key, TFileOutcome outcome);

private:
  struct TNotice {
    TUserNo peer;
    bool incoming = false;
    bool running = false;
    bool closedIcon = false;
    bool stoppedHere = false;
    bool picture = false;
    QString path;  // a picture's file
    QString name;
    qint64 size = 0;
    int percent = 0;
    QString status;
    QString action;
  };
  void OnOffer(const TFileOffer& offer);
  void OnAccepted(const QString& key);
  void OnProgress(const QString& key, const TFileProgress& progress);
  void OnEnded(const QString& key, TFileOutcome outcome, const QString& detail);
  QString Render(const QString& key, const TNotice& n) const;
  QString RenderPicture(const TNotice& n) const;
  void OnPictureOffer(const TFileOffer& offer);
  QString Nick(TUserNo user) const;
  void Changed(const QString& key);

  TFileNoticeEnv env_;
  QPointer<TTransmitFileManage> manage_;
  QList<QMetaObject::Connection> links_;
  std::map<QString, TNotice> files_;
};

// " 字节" up to 1024 bytes, else the number div 1024 and " K".
QString FileSizeText(qint64 size);
