/*
 * Keeps one HTML notice per file transfer, stored in files_ under the transfer key, and renders it
 * whole again whenever the attached transfer list reports an offer, an acceptance, progress or an
 * end. The user's actions (Offer, OfferPicture, Accept, Decline, Cancel, Stop) go to the transfer
 * list. Its signals come back into the On* handlers, which update the TNotice and emit noticeAdded
 * or noticeChanged with fresh HTML. OnEnded erases the entry, so files_ holds only transfers that
 * have not ended, and later signals for that key are ignored. Screenshots live in files_ as
 * pictures with no status or progress, and are shown only as the picture itself. Until Attach is
 * given a list, every action returns empty or false.
 */
#include "zavFileNotices.h"

#include "zavDebug.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

const QString kTextColour = QStringLiteral("#0A5FA8");
const QString kStopColour = QStringLiteral("#990000");
const QString kBoxOpen =
    QStringLiteral("<div style=\"border:1px solid #A0A0A0;background-color:#F6F9FC;padding:4px;\">");

// The text goes in as it is, so callers pass constant text or text already escaped.
QString Red(const QString& text)
{
  return QStringLiteral("<font color=\"") + kStopColour + QStringLiteral("\">") + text + QStringLiteral("</font>");
}

// Only href is HTML-escaped; title and text are inserted as they are and must already be valid
// markup.
QString Anchor(const QString& href, const QString& title, const QString& text)
{
  return QStringLiteral("<a href=\"") + href.toHtmlEscaped() + QStringLiteral("\" title=\"") + title +
         QStringLiteral("\">") + text + QStringLiteral("</a>");
}

}  // namespace

// Division truncates: 1024 gives "1024 字节", 1025 and 2047 both give "1 K", 2048 gives "2 K".
QString FileSizeText(qint64 size)
{
  return size <= 1024 ? QString::number(size) + QStringLiteral(" 字节")
                      : QString::number(size / 1024) + QStringLiteral(" K");
}

TFileNotices::TFileNotices(TFileNoticeEnv env, QObject* parent) : QObject(parent), env_(std::move(env)) {}

void TFileNotices::Attach(TTransmitFileManage* manage)
{
  // Disconnecting first means no signal from the old list reaches the handlers while its entries
  // are being ended below.
  for (const QMetaObject::Connection& c : links_)
    disconnect(c);
  links_.clear();
  // Transfers of the list left behind end with it; their notices say so.
  for (auto it = files_.begin(); it != files_.end();) {
    TNotice& n = it->second;
    n.closedIcon = true;
    n.status = FileOutcomeText(TFileOutcome::Interrupted);
    n.action = Red(QStringLiteral("已中断"));
    // Key and peer are copied and the HTML is rendered before erase, which invalidates n.
    const QString key = it->first;
    const TUserNo peer = n.peer;
    const QString html = Render(key, n);
    it = files_.erase(it);
    // Emitted after the erase, so a slot that calls IsOpen(key) already sees the transfer closed.
    emit noticeChanged(peer, key, html);
  }
  // manage_ is a QPointer: if the list is destroyed it reads as null, and the actions below then
  // behave as if no one is signed in.
  manage_ = manage;
  if (!manage)
    return;
  // The connections are kept so that the next Attach drops exactly these and no others.
  links_ << connect(manage, &TTransmitFileManage::offerArrived, this, &TFileNotices::OnOffer)
         << connect(manage, &TTransmitFileManage::accepted, this, &TFileNotices::OnAccepted)
         << connect(manage, &TTransmitFileManage::progress, this, &TFileNotices::OnProgress)
         << connect(manage, &TTransmitFileManage::ended, this, &TFileNotices::OnEnded);
}

QString TFileNotices::Nick(TUserNo user) const
{
  // Falls back to the decimal user number when nickOf is unset or returns empty; user 10001 with
  // no nick shows as "10001".
  const QString nick = env_.nickOf ? env_.nickOf(user) : QString();
  return nick.isEmpty() ? QString::number(user.value) : nick;
}

QString TFileNotices::FileLink(const QString& path)
{
  QString p = path;
  return QStringLiteral("about:blankFile://_") + p.replace(QLatin1Char(' '), QStringLiteral("%20"));
}

QString TFileNotices::PathOfFileLink(const QString& id)
{
  QString p = id;
  // Only "%20" is turned back into a space; no prefix is removed here.
  return p.replace(QStringLiteral("%20"), QStringLiteral(" "));
}

// Builds the complete notice box. The ids Percent_, Completed_, Undone_ and Action each embed the
// escaped key, so every notice's elements are distinct.
QString TFileNotices::Render(const QString& key, const TNotice& n) const
{
  const QString name = n.name.toHtmlEscaped();
  const QString nick = Nick(n.peer).toHtmlEscaped();
  QString html = kBoxOpen;
  html += QStringLiteral("<img src=\"") +
          (env_.imagesFolder + (n.closedIcon ? "FileClose.gif" : "File.gif")).toHtmlEscaped() +
          QStringLiteral("\" align=\"absbottom\"> ");
  if (n.incoming)
    html += nick + QStringLiteral(" 要给您发送文件：");
  else
    html += QStringLiteral(" 您要给 ") + nick + QStringLiteral(" 发送文件：");
  html += name + QStringLiteral("（") + FileSizeText(n.size) + QStringLiteral("）<br>");
  // status and action are inserted unescaped; every writer builds them from constants or escaped
  // text (OnProgress escapes p.text, OnEnded escapes detail).
  html += QStringLiteral("<span id=\"Percent_") + key.toHtmlEscaped() +
          QStringLiteral("\" style=\"position:relative;top:18px;left:5px;\">") + n.status +
          QStringLiteral("</span><br>");
  html += QStringLiteral(
      "<table width=\"288\" cellspacing=\"1\" bgcolor=\"#808080\"><tr><td>"
      "<table width=\"288\" height=\"18\" cellspacing=\"0\" bgcolor=\"#FFFFCE\"><tr>");
  // The bar is two cells whose widths add up to 100%: at 37 they are 37% and 63%, at 0 only the
  // undone cell is drawn, and at 100 only the completed one.
  if (n.percent > 0)
    html += QStringLiteral("<td id=\"Completed_") + key.toHtmlEscaped() + QStringLiteral("\" width=\"") +
            QString::number(n.percent) + QStringLiteral("%\" bgcolor=\"#5FFF3F\">&nbsp;</td>");
  if (n.percent < 100)
    html += QStringLiteral("<td id=\"Undone_") + key.toHtmlEscaped() + QStringLiteral("\" width=\"") +
            QString::number(100 - n.percent) + QStringLiteral("%\">&nbsp;</td>");
  html += QStringLiteral("</tr></table></td></tr></table>");
  html += QStringLiteral("<span id=\"Action") + key.toHtmlEscaped() + QStringLiteral("\">") + n.action +
          QStringLiteral("</span></div><br>");
  return html;
}

void TFileNotices::Changed(const QString& key)
{
  // Silent for a key that has ended or was never known, so late calls emit nothing.
  const auto it = files_.find(key);
  if (it != files_.end())
    emit noticeChanged(it->second.peer, key, Render(key, it->second));
}

QString TFileNotices::Offer(TUserNo to, const QString& path, QString* error)
{
  if (!manage_) {
    if (error)
      *error = QStringLiteral("请登录后进行此操作");
    return {};
  }
  // An empty key means the list refused the offer; no notice is created then.
  const QString key = manage_->Offer(to, path, false, error);
  if (key.isEmpty())
    return {};
  TNotice n;
  n.peer = to;
  n.name = QFileInfo(path).fileName();
  // Size is read from disk at offer time; QFileInfo gives 0 for a file that does not exist.
  n.size = QFileInfo(path).size();
  n.status = QStringLiteral("等待对方回应...");
  n.action = Anchor(QStringLiteral("TFCancel_") + key, QStringLiteral("取消发送此文件"), QStringLiteral("取消")) +
             QLatin1Char(' ');
  // Rendered before n is moved into the map.
  const QString html = Render(key, n);
  files_[key] = std::move(n);
  emit noticeAdded(to, key, html);
  return key;
}

QString TFileNotices::OfferPicture(TUserNo to, const QString& path, QString* error)
{
  if (!manage_) {
    if (error)
      *error = QStringLiteral("请登录后进行此操作");
    return {};
  }
  const QString key = manage_->Offer(to, path, true, error);
  if (key.isEmpty())
    return {};
  TNotice n;
  n.peer = to;
  n.picture = true;
  n.name = QFileInfo(path).fileName();
  n.size = QFileInfo(path).size();
  // Kept so that RenderPicture can show the file.
  n.path = path;
  const QString html = RenderPicture(n);
  files_[key] = std::move(n);
  emit noticeAdded(to, key, html);
  return key;
}

QString TFileNotices::RenderPicture(const TNotice& n) const
{
  const QString nick = Nick(n.peer).toHtmlEscaped();
  QString html = kBoxOpen;
  if (n.incoming)
    html += nick + QStringLiteral(" 给您发了截屏图<br>");
  else
    html += QStringLiteral("您给 ") + nick + QStringLiteral(" 发了截屏图<br>");
  // When the width is 0, negative or unset, the width attribute is left out.
  const int width = env_.pictureWidth ? env_.pictureWidth(n.path) : 0;
  html += QStringLiteral("<img src=\"") + n.path.toHtmlEscaped() + QLatin1Char('"') +
          (width > 0 ? QStringLiteral(" width=\"") + QString::number(width) + QLatin1Char('"') : QString()) +
          QStringLiteral("><br>");
  if (n.incoming)
    html += Anchor(
        QStringLiteral("TFileSav_") + QString::number(n.peer.value) + QLatin1Char('_') + QFileInfo(n.path).fileName(),
        QString(), QStringLiteral("保存截屏图"));
  return html + QStringLiteral("</div><br>");
}

QString TFileNotices::PictureOfSaveLink(const QString& id) const
{
  // One to ten digits, an underscore, then a name with no slash or backslash: "12345_Rshot.png"
  // maps to screensFolder + "12345/Rshot.png". "12_a/b" does not match, and the names "." and ".."
  // are rejected below.
  static const QRegularExpression form(QStringLiteral("^([0-9]{1,10})_([^/\\\\]+)$"));
  const QRegularExpressionMatch m = form.match(id);
  if (!m.hasMatch() || env_.screensFolder.isEmpty() || m.captured(2) == QStringLiteral(".") ||
      m.captured(2) == QStringLiteral(".."))
    return {};
  return env_.screensFolder + m.captured(1) + QLatin1Char('/') + m.captured(2);
}

// A friend's screenshot is taken at once, without a notice until it has arrived.
void TFileNotices::OnPictureOffer(const TFileOffer& offer)
{
  const auto refuse = [&](const QString& why) {
    DebugMsg(QStringLiteral("TFileNotices: a screenshot from %1 was refused: ").arg(offer.sender.value) + why);
    manage_->Decline(offer.key);
  };
  // Checked before anything is created on disk: with no screens folder, or above maxPictureBytes,
  // the offer is declined at once.
  if (env_.screensFolder.isEmpty() || offer.size > env_.maxPictureBytes)
    return refuse(QStringLiteral("too large or nowhere to keep it"));
  const QString folder = env_.screensFolder + QString::number(offer.sender.value);
  QString error;
  const QString path =
      QDir().mkpath(folder) ? ReservePathIn(folder, QStringLiteral("R") + offer.fileName, &error) : QString();
  if (path.isEmpty())
    return refuse(QStringLiteral("cannot keep it in ") + folder + QStringLiteral(": ") + error);
  TNotice n;
  n.peer = offer.sender;
  n.incoming = true;
  n.picture = true;
  n.running = true;
  n.name = offer.fileName;
  n.size = offer.size;
  n.path = path;
  // The notice is stored before Accept so that signals emitted during Accept find it.
  files_[offer.key] = std::move(n);
  // If Accept fails, the entry and the reserved file are both removed before declining.
  if (!manage_->Accept(offer.key, path, true, &error)) {
    files_.erase(offer.key);
    QFile::remove(path);
    return refuse(error);
  }
}

void TFileNotices::OnOffer(const TFileOffer& offer)
{
  if (offer.screenshot) {
    // For a screenshot, offerArrived is emitted before the picture is taken; its noticeAdded comes
    // only once it has arrived.
    emit offerArrived(offer.sender, offer.key);
    OnPictureOffer(offer);
    return;
  }
  TNotice n;
  n.peer = offer.sender;
  n.incoming = true;
  n.name = offer.fileName;
  n.size = offer.size;
  n.status = QStringLiteral("等待您的回应...");
  n.action =
      Anchor(QStringLiteral("TFAccept_") + offer.key, QStringLiteral("接受此文件"), QStringLiteral("接受")) +
      QStringLiteral("　") +
      Anchor(QStringLiteral("TFdecline_") + offer.key, QStringLiteral("拒绝接受此文件"), QStringLiteral("拒绝")) +
      QLatin1Char(' ');
  const QString html = Render(offer.key, n);
  files_[offer.key] = std::move(n);
  emit offerArrived(offer.sender, offer.key);
  emit noticeAdded(offer.sender, offer.key, html);
}

bool TFileNotices::Accept(const QString& key, const QString& finalPath, bool resume, QString* error)
{
  const auto it = files_.find(key);
  // Unknown keys, outgoing transfers and transfers already running all get the same message.
  if (!manage_ || it == files_.end() || !it->second.incoming || it->second.running) {
    if (error)
      *error = QStringLiteral("此文件已不在传输列表中");
    return false;
  }
  if (!manage_->Accept(key, finalPath, resume, error))
    return false;
  const auto again = files_.find(key);  // an empty file completes within Accept
  if (again == files_.end())
    return true;
  // it is not reused, because OnEnded may have erased the entry during Accept.
  TNotice& n = again->second;
  n.running = true;
  n.status = QStringLiteral("准备接受文件...");
  n.action = Anchor(QStringLiteral("TFStop_") + key, QStringLiteral("中断传输文件"), QStringLiteral("中断")) +
             QLatin1Char(' ');
  Changed(key);
  return true;
}

void TFileNotices::OnAccepted(const QString& key)
{
  const auto it = files_.find(key);
  if (it == files_.end())
    return;
  TNotice& n = it->second;
  // Pictures are marked running too, so that RunningWith and EndAllWith count them, but their box
  // is not re-rendered.
  n.running = true;
  if (n.picture)
    return;
  n.status = QStringLiteral("准备发送文件...");
  n.action = Anchor(QStringLiteral("TFStop_") + key, QStringLiteral("中断传输文件"), QStringLiteral("中断")) +
             QLatin1Char(' ');
  Changed(key);
}

void TFileNotices::OnProgress(const QString& key, const TFileProgress& p)
{
  const auto it = files_.find(key);
  // Ignored for ended keys, for pictures, and when size is not positive, so the division below
  // never divides by zero.
  if (it == files_.end() || p.size <= 0 || it->second.picture)
    return;
  // 512 of 2048 bytes gives 25; an overshoot such as 3000 of 2048 is clamped to 100.
  it->second.percent = int(std::clamp<qint64>(p.bytes * 100 / p.size, 0, 100));
  it->second.status = p.text.toHtmlEscaped();
  Changed(key);
}

void TFileNotices::Decline(const QString& key)
{
  // Nothing changes locally; the notice is updated only when ended() arrives.
  if (manage_ && files_.contains(key))
    manage_->Decline(key);  // ended() writes the outcome
}

void TFileNotices::Cancel(const QString& key)
{
  if (manage_ && files_.contains(key))
    manage_->Cancel(key);
}

void TFileNotices::Stop(const QString& key)
{
  const auto it = files_.find(key);
  if (!manage_ || it == files_.end())
    return;
  // Set before Stop so that OnEnded's Interrupted case reports the stop as the user's own and adds
  // no line.
  it->second.stoppedHere = true;
  manage_->Stop(key);
}

bool TFileNotices::HasPartial(const QString& key) const
{
  return manage_ && manage_->HasPartial(key);
}

QString TFileNotices::FileName(const QString& key) const
{
  const auto it = files_.find(key);
  return it == files_.end() ? QString() : it->second.name;
}

TUserNo TFileNotices::PeerOf(const QString& key) const
{
  const auto it = files_.find(key);
  return it == files_.end() ? TUserNo{} : it->second.peer;
}

bool TFileNotices::RunningWith(TUserNo peer) const
{
  // Open offers do not count; only transfers accepted on either side and not yet ended do.
  for (const auto& [key, n] : files_)
    if (n.peer == peer && n.running)
      return true;
  return false;
}

void TFileNotices::EndAllWith(TUserNo peer)
{
  // Keys are collected first because Stop, Decline or Cancel may end a transfer at once, and
  // OnEnded then erases from files_; each key is therefore looked up again.
  QList<QString> keys;
  for (const auto& [key, n] : files_)
    if (n.peer == peer)
      keys << key;
  for (const QString& key : keys) {
    const auto it = files_.find(key);
    if (it == files_.end())
      continue;
    // A running transfer is stopped, an open incoming offer is declined, and an open outgoing
    // offer is cancelled.
    if (it->second.running)
      Stop(key);
    else if (it->second.incoming)
      Decline(key);
    else
      Cancel(key);
  }
}

void TFileNotices::OnEnded(const QString& key, TFileOutcome outcome, const QString& detail)
{
  const auto it = files_.find(key);
  if (it == files_.end())
    return;
  // Moved out and erased before anything is emitted, so slots see the transfer closed and any
  // later signal for this key is ignored.
  TNotice n = std::move(it->second);
  files_.erase(it);
  if (n.picture) {
    // A picture has no outcome notice: the receiver shows it once it is complete, the sender showed it already.
    if (n.incoming && outcome == TFileOutcome::Completed) {
      // For a completed incoming picture, detail is taken as the file's final path.
      n.path = detail;
      emit noticeAdded(n.peer, key, RenderPicture(n));
    } else if (n.incoming && QFileInfo(n.path).size() == 0) {
      QFile::remove(n.path);  // the name reserved for it
    }
    emit transferEnded(n.peer, key, outcome);
    return;
  }
  const QString nick = Nick(n.peer).toHtmlEscaped();
  const QString name = n.name.toHtmlEscaped();
  const QString closedLine = QStringLiteral("<div style=\"color:#990000\"><img src=\"") +
                             (env_.imagesFolder + QStringLiteral("FileClose.gif")).toHtmlEscaped() +
                             QStringLiteral("\" align=\"absbottom\"> ");
  QString line;
  // Every outcome except completion shows the closed icon.
  n.closedIcon = outcome != TFileOutcome::Completed;
  n.running = false;
  // A conversation line is added only for what the other side did: a refusal appears only to the
  // sender, a cancellation only to the receiver, an interruption only when it was not stopped
  // here, and a failure adds none.
  switch (outcome) {
  case TFileOutcome::Completed:
    n.percent = 100;
    n.status = QStringLiteral("已完成");
    if (n.incoming) {
      const QString folder = QFileInfo(detail).absolutePath();
      n.action = QStringLiteral("<font color=\"") + kTextColour + QStringLiteral("\">文件接受完毕</font>　") +
                 Anchor(FileLink(folder), QString(), QStringLiteral("打开所在文件夹"));
      line = QStringLiteral("<div style=\"color:") + kTextColour + QStringLiteral("\"><img src=\"") +
             (env_.imagesFolder + QStringLiteral("File.gif")).toHtmlEscaped() +
             QStringLiteral("\" align=\"absbottom\"> 您成功的从 ") + nick + QStringLiteral(" 处接收了 ") +
             Anchor(FileLink(detail), QString(), QFileInfo(detail).fileName().toHtmlEscaped()) +
             QStringLiteral("</div>");
    } else {
      n.action = QStringLiteral("<font color=\"") + kTextColour + QStringLiteral("\">文件发送完毕</font>");
      line = QStringLiteral("<div style=\"color:") + kTextColour + QStringLiteral("\"><img src=\"") +
             (env_.imagesFolder + QStringLiteral("File.gif")).toHtmlEscaped() +
             QStringLiteral("\" align=\"absbottom\"> 文件 ") + name + QStringLiteral(" 发送完毕</div>");
    }
    break;
  case TFileOutcome::Refused:
    n.status = n.incoming ? QStringLiteral("您已拒绝接受此文件") : QStringLiteral("对方拒绝接受此文件");
    n.action = Red(n.incoming ? QStringLiteral("已拒绝") : QStringLiteral("已被拒绝"));
    if (!n.incoming)
      line = closedLine + nick + QStringLiteral(" 拒绝接受文件：") + name + QStringLiteral("</div>");
    break;
  case TFileOutcome::Cancelled:
    n.status = n.incoming ? QStringLiteral("对方已取消发送此文件") : QStringLiteral("您已取消发送此文件");
    n.action = Red(QStringLiteral("已取消"));
    if (n.incoming)
      line = closedLine + nick + QStringLiteral(" 取消了发送文件：") + name + QStringLiteral("</div>");
    break;
  case TFileOutcome::Interrupted:
    n.status = n.stoppedHere ? QStringLiteral("您中断了此文件的传输") : QStringLiteral("对方中断了此文件的传输");
    n.action = Red(QStringLiteral("已中断"));
    if (!n.stoppedHere)
      line = closedLine + nick + QStringLiteral(" 中断了传输文件：") + name + QStringLiteral("</div>");
    break;
  case TFileOutcome::Failed:
    n.status = QStringLiteral("传输失败：") + detail.toHtmlEscaped();
    n.action = Red(QStringLiteral("失败"));
    break;
  }
  // Order of signals: the final notice first, then the optional line, then transferEnded last.
  emit noticeChanged(n.peer, key, Render(key, n));
  if (!line.isEmpty())
    emit lineAdded(n.peer, line + QStringLiteral("<br>"));
  emit transferEnded(n.peer, key, outcome);
}
