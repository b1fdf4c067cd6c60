#include "TransmitFileUnit.h"

#include "uCrypt.h"
#include "uPackSession.h"
#include "uPackUdp.h"
#include "zavBlockDigest.h"
#include "zavDebug.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSet>

#include <openssl/evp.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

namespace {

constexpr int kMetaGapMs = 1000;
constexpr qint64 kGrowBytes = 4 << 20;
constexpr size_t kHeldDigests = 1 << 16;  // about 5 MB of digests, for 85 MB of blocks above the safe length
constexpr qint64 kMaxFileSize = std::numeric_limits<qint32>::max();

QString ErrnoText(int code)
{
  return QString::fromLocal8Bit(std::strerror(code));
}

bool PReadAll(int fd, char* data, qint64 len, qint64 pos)
{
  while (len > 0) {
    const ssize_t n = ::pread(fd, data, size_t(len), off_t(pos));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;  // the file is shorter than it was
      }
      return false;
    }
    data += n, len -= n, pos += n;
  }
  return true;
}

bool PWriteAll(int fd, const char* data, qint64 len, qint64 pos)
{
  while (len > 0) {
    const ssize_t n = ::pwrite(fd, data, size_t(len), off_t(pos));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n, len -= n, pos += n;
  }
  return true;
}

// MD5 that can be read in the middle and go on.
class TRunningMd5 {
public:
  TRunningMd5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~TRunningMd5() { EVP_MD_CTX_free(ctx_); }
  TRunningMd5(const TRunningMd5&) = delete;
  TRunningMd5& operator=(const TRunningMd5&) = delete;

  void Reset() { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  void Add(const char* data, qint64 len) { EVP_DigestUpdate(ctx_, data, size_t(len)); }
  QString Hex() const
  {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD_CTX_copy_ex(copy, ctx_);
    EVP_DigestFinal_ex(copy, out, &n);
    EVP_MD_CTX_free(copy);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), int(n)).toHex());
  }

private:
  EVP_MD_CTX* ctx_;
};

// The partial file's record vouches for the bytes below its safe length with one digest: the MD5 of the MD5
// digests of the 1300-byte blocks in order (the last one may be shorter).  A download checks every block's MD5 as
// it arrives, so the record grows from those digests without reading the data again; a resume reads the bytes back
// and computes the same.  Block boundaries are multiples of 1300 from the start of the file: every range a download
// hands out starts at such a multiple (19500 is 15 blocks) and the safe length is always a range's start or the end.
qint64 BlockLenAt(qint64 pos, qint64 end)
{
  return std::min<qint64>(kFileBlockData, end - pos);
}

// Adds the digests of the blocks of [from, to) read from the file; false on a read error.
bool HashRange(int fd, TRunningMd5& md5, qint64 from, qint64 to)
{
  QByteArray buf(1300 * 800, Qt::Uninitialized);
  while (from < to) {
    const qint64 n = std::min<qint64>(buf.size(), to - from);
    if (!PReadAll(fd, buf.data(), n, from)) {
      return false;
    }
    std::vector<QByteArrayView> blocks;
    for (qint64 at = 0; at < n; at += kFileBlockData) {
      blocks.emplace_back(buf.constData() + at, BlockLenAt(at, n));
    }
    std::vector<TDigest> digests(blocks.size());
    BlockDigests(blocks.data(), blocks.size(), digests.data());
    for (const TDigest& digest : digests) {
      md5.Add(digest.data(), qint64(digest.size()));
    }
    from += n;
  }
  return true;
}

struct TMeta {
  qint32 sender = 0;
  QString name;
  qint64 size = -1;
  qint64 safe = 0;
  QString md5;
};

std::optional<TMeta> ReadMeta(const QString& path)
{
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly) || f.size() > 4096) {
    return std::nullopt;
  }
  TMeta m;
  bool version = false;
  for (const QByteArray& line : f.readAll().split('\n')) {
    const int eq = line.indexOf('=');
    if (eq <= 0) {
      continue;
    }
    const QByteArray k = line.left(eq);
    const QString v = QString::fromUtf8(line.mid(eq + 1));
    if (k == "version") {
      version = v == QLatin1String("2");
    } else if (k == "sender") {
      m.sender = v.toInt();
    } else if (k == "name") {
      m.name = v;
    } else if (k == "size") {
      m.size = v.toLongLong();
    } else if (k == "safe") {
      m.safe = v.toLongLong();
    } else if (k == "md5") {
      m.md5 = v;
    }
  }
  if (!version || m.safe < 0 || m.size < 0 || m.safe > m.size) {
    return std::nullopt;
  }
  return m;
}

// durable: the record reaches the disk before it replaces the old one.  Without it a crash of the machine may leave
// an older or an empty record, which a resume verifies or refuses like any other.
bool WriteMeta(const QString& path, const TMeta& m, bool durable)
{
  const QString tmp = path + QStringLiteral(".tmp");
  // One pass over the template: a "%n" in the name stays as it is.
  const QByteArray text =
      QStringLiteral("version=2\nsender=%1\nname=%2\nsize=%3\nsafe=%4\nmd5=%5\n")
          .arg(QString::number(m.sender), m.name, QString::number(m.size), QString::number(m.safe), m.md5)
          .toUtf8();
  const int fd = ::open(QFile::encodeName(tmp).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  const bool ok = PWriteAll(fd, text.constData(), text.size(), 0) && (!durable || ::fsync(fd) == 0);
  ::close(fd);
  return ok && ::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) == 0;
}

QString AmountText(qint64 n)
{
  return n <= 1000 ? QString::number(n) + QStringLiteral(" 字节") : QString::number(n / 1024) + QStringLiteral(" K");
}

// The shortest decimal text of the number cut to its first three characters and read back.
QString ThreeChars(double v)
{
  const QString s = QString::number(v, 'g', QLocale::FloatingPointShortest).left(3);
  return QString::number(s.toDouble(), 'g', QLocale::FloatingPointShortest);
}

}  // namespace

// ------------------------------------------------------------------------------------------------ helpers

QString RelaySilentText(qint32 relayAddr, quint16 relayPort, const QString& portFrom)
{
  return QStringLiteral("文件中转服务器 %1:%2 没有回应（端口取自 %3）")
      .arg(IPToText(relayAddr))
      .arg(relayPort)
      .arg(portFrom.isEmpty() ? QStringLiteral("默认值") : portFrom);
}

QString FileOutcomeText(TFileOutcome o)
{
  switch (o) {
  case TFileOutcome::Completed: return QStringLiteral("已完成");
  case TFileOutcome::Refused: return QStringLiteral("已拒绝");
  case TFileOutcome::Cancelled: return QStringLiteral("已取消");
  case TFileOutcome::Interrupted: return QStringLiteral("已中断");
  case TFileOutcome::Failed: return QStringLiteral("失败");
  }
  return {};
}

QString FileProgressText(qint64 transferred, qint64 size, qint64 resumePoint, qint64 elapsedMs)
{
  const double seconds = double(elapsedMs) / 1000.0;
  const double speed = seconds > 0 ? std::round(double(transferred - resumePoint) / seconds) : 0.0;
  QString rate;
  if (speed > 1000000) {
    rate = ThreeChars(speed / 1000000) + QStringLiteral("M/秒");
  } else if (speed > 1000) {
    rate = ThreeChars(speed / 1000) + QStringLiteral("K/秒");
  } else {
    rate = ThreeChars(speed) + QStringLiteral("字节/秒");
  }
  return QStringLiteral("已传输 ") + AmountText(transferred) + QStringLiteral("，剩余 ") +
         AmountText(size - transferred) + QStringLiteral("，速度 ") + rate;
}

QString SafeFileName(const QString& remoteName)
{
  QString n = remoteName;
  const qsizetype cut = std::max(n.lastIndexOf(u'/'), n.lastIndexOf(u'\\'));
  if (cut >= 0) {
    n = n.mid(cut + 1);
  }
  QString kept;
  for (const QChar c : std::as_const(n)) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F || QStringLiteral("<>:\"|?*").contains(c)) {
      continue;
    }
    kept.append(c);
  }
  qsizetype a = 0, b = kept.size();
  while (a < b && (kept[a] == u'.' || kept[a].isSpace())) {
    ++a;
  }
  while (b > a && (kept[b - 1] == u'.' || kept[b - 1].isSpace())) {
    --b;
  }
  kept = kept.mid(a, b - a);
  static const QRegularExpression device(QStringLiteral("^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9]|CLOCK\\$)(\\..*)?$"),
                                         QRegularExpression::CaseInsensitiveOption);
  if (device.match(kept).hasMatch()) {
    kept.prepend(u'_');
  }
  kept = CutToField(kept, 100);
  return kept.isEmpty() ? QStringLiteral("file") : kept;
}

QString FileIdOf(const QString& fileName, qint64 size)
{
  return MD5HexUpper(GbkFromText(fileName) + QByteArray::number(size));
}

bool IsFileId(const QString& id)
{
  static const QRegularExpression form(QStringLiteral("^[0-9A-F]{32}$"));
  return form.match(id).hasMatch();
}

QString NumberedPathIn(const QString& dir, const QString& name, int n)
{
  const QDir d(dir);
  if (n <= 1) {
    return d.filePath(name);
  }
  const QFileInfo info(name);
  const QString suffix = info.suffix().isEmpty() ? QString() : u'.' + info.suffix();
  return d.filePath(info.completeBaseName() + QStringLiteral(" (") + QString::number(n) + u')' + suffix);
}

QString ReservePathIn(const QString& dir, const QString& name, QString* error)
{
  constexpr int kTries = 10'000;
  for (int n = 1; n <= kTries; ++n) {
    const QString path = NumberedPathIn(dir, name, n);
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) {
      if (error) {
        *error = ErrnoText(errno);
      }
      return {};
    }
  }
  if (error) {
    *error = ErrnoText(EEXIST);
  }
  return {};
}

TReservedFile ReservedFileAt(const QString& path)
{
  struct stat st {};
  TReservedFile r;
  if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    r.held = true;
    r.dev = st.st_dev;
    r.ino = st.st_ino;
  }
  return r;
}

// ------------------------------------------------------------------------------------------------ one transfer

struct TSegment {
  qint64 start = 0, pos = 0, end = 0;  // every byte of [start, pos) has arrived
  qint64 ahead = 0;                    // the next position to ask for (pos when one block is in flight)
  std::set<qint64> got;                // blocks that arrived beyond pos (more than one block in flight)
  qint64 lastTick = 0;
  int count = 0;

  qint64 BlockAt(qint64 p) const { return std::min<qint64>(kFileBlockData, end - p); }
  void Take(qint64 from, qint64 to)
  {
    start = pos = ahead = from;
    end = to;
    got.clear();
  }
};

class TTransmitFile {
public:
  TTransmitFile(TTransmitFileManage& owner, int direction) : owner_(owner), direction(direction) {}
  ~TTransmitFile();

  void OnBlock(const TPeerBlock& b);      // receive thread
  void OnRequest(const TPeerRequest& r);  // receive thread
  void RequestLocked(int index, qint64 position);
  // Asks for the segment's blocks up to the number in flight the environment allows.
  void TopUpLocked(int index);
  void AdvanceSafeLocked(qint64 safe, bool forceMeta);
  void CutAndClose();  // an unfinished download: the partial file keeps its safe length only
  void ProgressLocked(qint64 now);
  void FailLater(const QString& reason);
  TUserNo Peer() const { return direction == 0 ? receiver : sender; }
  TMeta MetaLocked() const;

  TTransmitFileManage& owner_;
  const int direction;  // 0 sending, 1 receiving
  TUserNo sender, receiver;
  QString key;
  QByteArray keyBytes;
  QString fileId, fileName, path, partialPath, metaPath;
  TReservedFile reserved;  // receiving: the empty file that held the final path at acceptance
  qint64 size = 0;
  bool screenshot = false;
  TPeerAddrs peerAddrs;
  std::unique_ptr<TMySocket> link;
  bool answerPending = false;  // receiver: accepted, waiting for the link's registration
  bool offerPending = false;   // sender: waiting for the link's registration

  std::mutex lock;  // everything below
  int fd = -1;
  qint64 transferred = 0, resumePoint = 0, safeLen = 0, nextRange = 0;
  qint64 sized = 0;  // receiving: the partial file's length while running
  qint64 startTick = 0, lastProgress = 0, lastActivity = 0, lastMeta = 0;
  qint64 recordedSafe = 0;  // the safe length the record on disk gives
  bool running = false, finished = false, moving = false, failing = false, resumeSet = false;
  std::array<TSegment, kFileSegments> segs{};
  int segCount = 0;
  // Per segment: sending, its range as read from the file; receiving, its range as it arrives.
  std::array<QByteArray, kFileSegments> bufs{};
  std::array<qint64, kFileSegments> bufStart{}, bufEnd{};
  TRunningMd5 md5;  // the record's digest of the blocks below hashedTo
  qint64 hashedTo = 0;
  // Digests of blocks written above hashedTo, kept until the safe length passes them (a block missing here is read
  // back from the file).
  std::map<qint64, TDigest> digests;
};

TTransmitFile::~TTransmitFile()
{
  if (link) {
    link->Close();  // no receive-thread event runs after this
  }
  link.reset();
  CutAndClose();
}

TMeta TTransmitFile::MetaLocked() const
{
  TMeta m;
  m.sender = sender.value;
  m.name = fileName;
  m.size = size;
  m.safe = safeLen;
  m.md5 = md5.Hex();
  return m;
}

void TTransmitFile::CutAndClose()
{
  const std::lock_guard g(lock);
  if (fd < 0) {
    return;
  }
  if (direction == 1 && !finished) {
    if (::ftruncate(fd, off_t(safeLen)) != 0 || ::fdatasync(fd) != 0 || !WriteMeta(metaPath, MetaLocked(), true)) {
      DebugError(QStringLiteral("TTransmitFile.Stop: ") + ErrnoText(errno));
    }
  }
  ::close(fd);
  fd = -1;
}

void TTransmitFile::FailLater(const QString& reason)
{
  if (failing) {
    return;
  }
  failing = true;
  const QString k = key;
  TTransmitFileManage* m = &owner_;
  QMetaObject::invokeMethod(m, [m, k, reason] { m->OnLocalFailure(k, reason); });
}

void TTransmitFile::ProgressLocked(qint64 now)
{
  if (now - lastProgress <= owner_.env_.progressGapMs || size == 0 || screenshot) {
    return;
  }
  lastProgress = now;
  TFileProgress p;
  p.bytes = transferred;
  p.size = size;
  p.resumedFrom = resumePoint;
  const qint64 elapsed = std::max<qint64>(now - startTick, 1);
  p.bytesPerSecond = (transferred - resumePoint) * 1000 / elapsed;
  p.secondsLeft = p.bytesPerSecond > 0 ? (size - transferred) / p.bytesPerSecond : -1;
  p.text = FileProgressText(transferred, size, resumePoint, elapsed);
  const QString k = key;
  TTransmitFileManage* m = &owner_;
  QMetaObject::invokeMethod(m, [m, k, p] {
    if (m->Has(k)) {
      emit m->progress(k, p);
    }
  });
}

void TTransmitFile::TopUpLocked(int index)
{
  TSegment& s = segs[size_t(index)];
  const qint64 window = qint64(std::max(1, owner_.env_.blocksInFlight)) * kFileBlockData;
  while (s.ahead < s.end && s.ahead < s.pos + window) {
    RequestLocked(index, s.ahead);
    s.ahead += s.BlockAt(s.ahead);
  }
}

void TTransmitFile::RequestLocked(int index, qint64 position)
{
  TSegment& s = segs[size_t(index)];
  TPeerRequest r;
  r.Sender = sender;
  r.Key = keyBytes;
  r.Position = position;
  r.SegStart = qint32(s.start);
  r.SegEnd = qint32(s.end);
  r.SegIndex = index + 1;
  r.Received = qint32(std::min<qint64>(transferred, kMaxFileSize));
  ++s.count;
  if (link) {
    link->SendRequest(r);
  }
}

void TTransmitFile::AdvanceSafeLocked(qint64 safe, bool forceMeta)
{
  while (hashedTo < safe) {
    const qint64 len = BlockLenAt(hashedTo, size);
    const auto it = digests.find(hashedTo);
    if (it != digests.end()) {
      md5.Add(it->second.data(), qint64(it->second.size()));
      digests.erase(it);
    } else if (!HashRange(fd, md5, hashedTo, hashedTo + len)) {
      FailLater(QStringLiteral("读取接收文件失败: ") + ErrnoText(errno));
      return;
    }
    hashedTo += len;
  }
  safeLen = std::max(safeLen, safe);
  const qint64 now = SteadyTickMs();
  // Rewritten at most once a second as the safe length grows, except the first time it vouches for anything.
  if (forceMeta || (safeLen > recordedSafe && (recordedSafe == 0 || now - lastMeta >= kMetaGapMs))) {
    lastMeta = now;
    recordedSafe = safeLen;
    // Written as it goes without waiting for the disk: the record only says which bytes to check, and a resume
    // reads them back against its digest, so bytes that did not survive a crash of the machine are not trusted.
    // (Waiting for the disk here held the receive thread for as long as the disk took to take the file so far.)
    if (!WriteMeta(metaPath, MetaLocked(), forceMeta)) {
      DebugError(QStringLiteral("TTransmitFile: the partial file's record could not be written: ") + ErrnoText(errno));
    }
  }
}

void TTransmitFile::OnBlock(const TPeerBlock& b)
{
  const std::lock_guard g(lock);
  if (!running || finished || failing || fd < 0 || b.Key != keyBytes || b.SegIndex < 1 || b.SegIndex > segCount) {
    return;
  }
  TSegment& s = segs[size_t(b.SegIndex - 1)];
  const qint64 len = b.Data.size();
  const qint64 p = b.Position;
  // Only a block that was asked for: at the chain's position or one of the positions asked ahead of it, as long as
  // the sender gives for it, and not yet written.
  if (b.SegStart != s.start || b.SegEnd != s.end || p < s.pos || p >= s.ahead || (p - s.pos) % kFileBlockData != 0 ||
      len == 0 || len != s.BlockAt(p) || s.got.contains(p)) {
    return;  // a repeat, a stale answer or a block of another range
  }
  // The link hands up only blocks whose data matches their digest: a damaged one never arrives, and the sweep asks
  // for it again.
  // A range's blocks are gathered in memory and written together once the range is complete.
  const int index = b.SegIndex - 1;
  QByteArray& held = bufs[size_t(index)];
  if (held.size() != s.end - s.start) {
    held.resize(s.end - s.start);
  }
  std::memcpy(held.data() + (p - s.start), b.Data.constData(), size_t(len));
  if (digests.size() < kHeldDigests) {
    std::array<char, 16>& d = digests[p];
    std::memcpy(d.data(), b.Digest.constData(), d.size());
  }
  const qint64 now = SteadyTickMs();
  transferred += len;
  if (p == s.pos) {
    s.pos += len;
    for (auto it = s.got.begin(); it != s.got.end() && *it == s.pos; it = s.got.erase(it)) {
      s.pos += s.BlockAt(s.pos);
    }
  } else {
    s.got.insert(p);
  }
  s.lastTick = now;
  lastActivity = now;
  if (s.pos >= s.end && !PWriteAll(fd, held.constData(), s.end - s.start, s.start)) {
    FailLater(QStringLiteral("写入文件失败: ") + ErrnoText(errno));
    return;
  }
  if (s.pos < s.end) {
    TopUpLocked(index);
  } else if (nextRange < size) {
    s.Take(nextRange, std::min<qint64>(nextRange + kFileSegmentSize, size));
    nextRange = s.end;
    // The partial file is kept at least as long as the furthest range handed out, grown in large steps.
    if (nextRange > sized) {
      sized = std::min<qint64>(size, nextRange + kGrowBytes);
      if (::ftruncate(fd, off_t(sized)) != 0) {
        FailLater(QStringLiteral("写入文件失败: ") + ErrnoText(errno));
        return;
      }
    }
    qint64 lowest = s.start;
    for (int i = 0; i < segCount; ++i) {
      lowest = std::min(lowest, segs[size_t(i)].start);
    }
    AdvanceSafeLocked(lowest, false);
    TopUpLocked(index);
  }
  if (transferred >= size) {
    finished = true;
    AdvanceSafeLocked(size, true);
    const QString k = key;
    TTransmitFileManage* m = &owner_;
    QMetaObject::invokeMethod(m, [m, k] { m->OnReceiveComplete(k); });
  } else {
    ProgressLocked(now);
  }
}

void TTransmitFile::OnRequest(const TPeerRequest& r)
{
  const std::lock_guard g(lock);
  if (!running || failing || fd < 0 || r.Key != keyBytes || r.SegIndex < 1 || r.SegIndex > kFileSegments) {
    return;
  }
  const qint64 start = r.SegStart, end = r.SegEnd;
  if (start < 0 || end > size || end - start > kFileSegmentSize || r.Position < start || r.Position >= end) {
    return;
  }
  const qint64 now = SteadyTickMs();
  lastActivity = now;
  transferred = std::clamp<qint64>(r.Received, 0, size);
  if (!resumeSet) {
    resumeSet = true;
    resumePoint = transferred;
  }
  const size_t i = size_t(r.SegIndex - 1);
  if (bufStart[i] != start || bufEnd[i] != end || bufs[i].size() != end - start) {
    bufs[i].resize(end - start);
    if (!PReadAll(fd, bufs[i].data(), end - start, start)) {
      bufEnd[i] = -1;
      DebugError(QStringLiteral("TTransmitFile.Send: ") + ErrnoText(errno));
      FailLater(QStringLiteral("读取源文件失败: ") + ErrnoText(errno));
      return;
    }
    bufStart[i] = start;
    bufEnd[i] = end;
  }
  TPeerBlock b;
  b.Receiver = receiver;
  b.Key = keyBytes;
  b.SegStart = qint32(start);
  b.SegEnd = qint32(end);
  b.Position = r.Position;
  b.Data = bufs[i].mid(r.Position - start, std::min<qint64>(kFileBlockData, end - r.Position));
  b.SegIndex = r.SegIndex;  // the digest is the link's to fill in
  if (link) {
    link->SendBlock(b);
  }
  ProgressLocked(now);
}

// ------------------------------------------------------------------------------------------------ the list

TTransmitFileManage::TTransmitFileManage(TTransferEnv env, QObject* parent) : QObject(parent), env_(std::move(env))
{
  connect(&sweep_, &QTimer::timeout, this, [this] { TransmitFileGet(env_.sweepMs); });
  PrunePartials();
}

void TTransmitFileManage::PrunePartials()
{
  if (env_.incomingDir.isEmpty()) {
    return;
  }
  const QDir dir(env_.incomingDir);
  QSet<QString> inUse;
  for (const auto& [k, f] : files_) {
    if (!f->partialPath.isEmpty()) {
      inUse.insert(QFileInfo(f->partialPath).fileName());
    }
  }
  // A partial file is named by its file id; its record lies beside it.
  QFileInfoList partials;
  for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Time)) {
    if (IsFileId(info.fileName()) && !inUse.contains(info.fileName())) {
      partials << info;
    }
  }
  const QDateTime oldest = QDateTime::currentDateTimeUtc().addSecs(-env_.partialMaxAgeSecs);
  qint64 total = 0;
  for (const QFileInfo& info : std::as_const(partials)) {  // newest first
    const qint64 bytes = info.size();
    if (info.lastModified().toUTC() >= oldest && total + bytes <= env_.partialMaxBytes) {
      total += bytes;
      continue;
    }
    DebugMsg(QStringLiteral("TTransmitFileManage: the partial file ") + info.fileName() +
             QStringLiteral(" was removed (too old, or over the space partial files may take)"));
    QFile::remove(info.filePath());
    QFile::remove(info.filePath() + QStringLiteral(".meta"));
  }
}

TTransmitFileManage::~TTransmitFileManage()
{
  sweep_.stop();
  files_.clear();  // links closed, unfinished downloads cut to their safe length
}

void TTransmitFileManage::RegisterHandlers(TPackManage& manage)
{
  manage.Register(TCmdCode::CmdFileRequest, [this](const QByteArray& p) { DoCmdFileRequest(p); });
  manage.Register(TCmdCode::CmdFileAnswer, [this](const QByteArray& p) { DoCmdFileAnswer(p); });
  manage.Register(TCmdCode::CmdFileCancel, [this](const QByteArray& p) { DoCmdFileCancel(p); });
  manage.Register(TCmdCode::CmdFileStop, [this](const QByteArray& p) { DoCmdFileStep(p); });
  manage.Register(TCmdCode::CmdFileReady, [this](const QByteArray& p) { DoCmdFileStep(p); });
}

TTransmitFile* TTransmitFileManage::Find(const QString& key) const
{
  const auto it = files_.find(key);
  return it == files_.end() ? nullptr : it->second.get();
}

TMySocket* TTransmitFileManage::LinkOf(const QString& key) const
{
  const TTransmitFile* f = Find(key);
  return f ? f->link.get() : nullptr;
}

void TTransmitFileManage::End(QString key, TFileOutcome outcome, QString detail)
{
  auto it = files_.find(key);
  if (it == files_.end()) {
    return;
  }
  std::unique_ptr<TTransmitFile> gone = std::move(it->second);
  files_.erase(it);
  gone.reset();
  UpdateSweep();
  emit ended(key, outcome, detail);
}

void TTransmitFileManage::SendStep(TCmdCode code, const TTransmitFile& f)
{
  TCmdFileStep s;
  s.Code = code;
  s.Head = env_.head();
  s.Other = f.Peer();
  s.Own = s.Head.UserID;
  s.TransferKey = f.key;
  env_.send(s.Write());
}

void TTransmitFileManage::OpenLink(TTransmitFile& f)
{
  const THeadFields head = env_.head();
  f.link = std::make_unique<TMySocket>(head.UserID, env_.relayPort, env_.relayAddr(), f.Peer(), env_.socketPeriods);
  f.link->SetTicket(RelayTicket(head.SessionID, head.NetKey, head.UserID));
  TTransmitFile* raw = &f;
  if (f.direction == 0) {
    f.link->OnRequest = [raw](const TPeerRequest& r) { raw->OnRequest(r); };
  } else {
    f.link->OnBlock = [raw](const TPeerBlock& b) { raw->OnBlock(b); };
  }
  const QString key = f.key;
  f.link->OnDirect = [this, key] { emit directPath(key); };
  f.link->OnSpeed = [](const QString& text) { DebugMsg(QStringLiteral("TMySocket speed: ") + text); };
  // Offers and answers carry the public endpoint the relay gave us: they wait for the registration's outcome.
  const auto registered = [this, key] {
    TTransmitFile* t = Find(key);
    if (!t) {
      return;
    }
    if (t->offerPending) {
      t->offerPending = false;
      TCmdFileRequest req;
      req.Head = env_.head();
      req.RelayServer = env_.relayAddr();
      req.Receiver = t->receiver;
      req.Sender = req.Head.UserID;
      req.FileId = t->fileId;
      req.TransferKey = t->key;
      req.FileName = t->fileName;
      req.FileSize = t->size;
      req.Screenshot = t->screenshot;
      req.Addrs = {t->link->OwnLocal().Addr, t->link->OwnLocal().Port, t->link->OwnPublic().Addr,
                   t->link->OwnPublic().Port};
      env_.send(req.Write());
    }
    if (t->answerPending) {
      t->answerPending = false;
      StartReceiving(*t);
    }
  };
  f.link->OnRegistered = registered;
  f.link->OnRegisterFailed = [this, key, registered] {
    const QString text = RelaySilentText(env_.relayAddr(), env_.relayPort, env_.relayPortFrom);
    DebugError(QStringLiteral("TTransmitFileManage: ") + text);
    emit relaySilent(key, text);
    registered();
  };
  f.link->Open();
}

QString TTransmitFileManage::Offer(TUserNo receiver, const QString& path, bool screenshot, QString* error)
{
  const auto fail = [error](const QString& why) {
    if (error) {
      *error = why;
    }
    return QString();
  };
  const qint64 now = SteadyTickMs();
  if (now - lastOffer_ < env_.offerGapMs) {
    return fail(QStringLiteral("发送文件过于频繁"));
  }
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(QStringLiteral("无法打开文件: ") + ErrnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(QStringLiteral("不是普通文件"));
  }
  if (st.st_size > kMaxFileSize) {
    ::close(fd);
    return fail(QStringLiteral("文件太大（最大 2 GB）"));
  }
  lastOffer_ = now;
  auto f = std::make_unique<TTransmitFile>(*this, 0);
  f->sender = env_.head().UserID;
  f->receiver = receiver;
  f->path = path;
  f->fileName = CutToField(QFileInfo(path).fileName(), 100);
  f->size = st.st_size;
  f->screenshot = screenshot;
  f->fileId = FileIdOf(f->fileName, f->size);
  f->key = QStringLiteral("%1_%2_%3_%4").arg(f->sender.value).arg(receiver.value).arg(f->fileId).arg(quint32(now));
  f->keyBytes = f->key.toLatin1();
  f->fd = fd;
  f->offerPending = true;
  const QString key = f->key;
  TTransmitFile& ref = *f;
  files_.emplace(key, std::move(f));
  try {
    OpenLink(ref);
  } catch (const std::exception& e) {
    files_.erase(key);
    return fail(QStringLiteral("无法打开连接: ") + QString::fromUtf8(e.what()));
  }
  return key;
}

bool TTransmitFileManage::HasPartial(const QString& key) const
{
  const TTransmitFile* f = Find(key);
  return f && f->direction == 1 && QFileInfo::exists(QDir(env_.incomingDir).filePath(f->fileId));
}

qint64 TTransmitFileManage::AcceptedFrom(const QString& key) const
{
  TTransmitFile* f = Find(key);
  if (!f || f->direction != 1) {
    return -1;
  }
  const std::lock_guard g(f->lock);
  return f->fd >= 0 ? f->resumePoint : -1;
}

bool TTransmitFileManage::Accept(const QString& key, const QString& finalPath, bool resume, QString* error)
{
  const auto fail = [error](const QString& why) {
    if (error) {
      *error = why;
    }
    return false;
  };
  TTransmitFile* f = Find(key);
  if (!f || f->direction != 1 || f->running || f->answerPending) {
    return fail(QStringLiteral("没有这个文件请求"));
  }
  for (const auto& [k, other] : files_) {
    if (other.get() != f && other->direction == 1 && other->fileId == f->fileId && other->fd >= 0) {
      return fail(QStringLiteral("同一文件正在接收"));
    }
  }
  if (!QDir().mkpath(env_.incomingDir)) {
    return fail(QStringLiteral("无法建立接收文件夹 ") + env_.incomingDir);
  }
  PrunePartials();
  f->path = finalPath;
  f->reserved = ReservedFileAt(finalPath);
  f->partialPath = QDir(env_.incomingDir).filePath(f->fileId);
  f->metaPath = f->partialPath + QStringLiteral(".meta");
  const int fd = ::open(QFile::encodeName(f->partialPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return fail(QStringLiteral("无法建立文件: ") + ErrnoText(errno));
  }
  // Take up what an earlier transfer left only when its record matches and its bytes read back to its digest.
  qint64 from = 0;
  f->md5.Reset();
  if (resume) {
    const auto meta = ReadMeta(f->metaPath);
    struct stat st {};
    if (meta && meta->sender == f->sender.value && meta->name == f->fileName && meta->size == f->size &&
        ::fstat(fd, &st) == 0 && st.st_size >= meta->safe && HashRange(fd, f->md5, 0, meta->safe) &&
        f->md5.Hex() == meta->md5) {
      from = meta->safe;
    } else {
      f->md5.Reset();
      if (meta || QFileInfo(f->partialPath).size() > 0) {
        DebugMsg(QStringLiteral("TTransmitFile: the partial file %1 does not match its record; starting afresh")
                     .arg(f->partialPath));
      }
    }
  }
  if (::ftruncate(fd, off_t(from)) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(QStringLiteral("无法建立文件: ") + ErrnoText(code));
  }
  {
    const std::lock_guard g(f->lock);
    f->fd = fd;
    f->transferred = f->resumePoint = f->safeLen = f->hashedTo = from;
  }
  if (f->link->Registered()) {
    StartReceiving(*f);
  } else {
    f->answerPending = true;  // the answer must carry the public endpoint: sent once the relay has answered
  }
  return true;
}

void TTransmitFileManage::StartReceiving(TTransmitFile& f)
{
  TCmdFileAnswer a;
  a.Head = env_.head();
  a.FileSender = f.sender;
  a.Accept = true;
  a.TransferKey = f.key;
  a.Addrs = {f.link->OwnLocal().Addr, f.link->OwnLocal().Port, f.link->OwnPublic().Addr, f.link->OwnPublic().Port};
  bool complete = false;
  {
    const std::lock_guard g(f.lock);
    const qint64 now = SteadyTickMs();
    f.running = true;
    f.startTick = f.lastActivity = f.lastProgress = now;
    f.segCount = 0;
    qint64 at = f.resumePoint;
    do {
      TSegment& s = f.segs[size_t(f.segCount++)];
      s.Take(at, std::min<qint64>(at + kFileSegmentSize, f.size));
      s.lastTick = now;
      at = s.end;
    } while (at < f.size && f.segCount < kFileSegments);
    f.nextRange = f.sized = at;
    if (::ftruncate(f.fd, off_t(f.nextRange)) != 0) {
      f.running = false;
    }
    complete = f.resumePoint >= f.size;
  }
  if (!f.running) {
    OnLocalFailure(f.key, QStringLiteral("写入文件失败: ") + ErrnoText(errno));
    return;
  }
  env_.send(a.Write());
  f.link->StartPunch();  // only now that the user has accepted
  if (complete) {
    {
      const std::lock_guard g(f.lock);
      f.finished = true;
      f.AdvanceSafeLocked(f.size, true);
    }
    OnReceiveComplete(f.key);
    return;
  }
  {
    const std::lock_guard g(f.lock);
    for (int i = 0; i < f.segCount; ++i) {
      f.TopUpLocked(i);
    }
  }
  UpdateSweep();
}

void TTransmitFileManage::OnReceiveComplete(QString key)
{
  TTransmitFile* f = Find(key);
  if (!f || f->moving) {
    return;
  }
  f->moving = true;
  SendStep(TCmdCode::CmdFileReady, *f);
  {
    const std::lock_guard g(f->lock);
    if (f->fd >= 0) {
      ::fdatasync(f->fd);
      ::close(f->fd);
      f->fd = -1;
    }
  }
  UpdateSweep();
  auto* move = new TMoveFile(f->partialPath, f->path, f->reserved, this,
                             [this, key](bool ok, const QString& detail) { OnMoved(key, ok, detail); });
  connect(move, &QThread::finished, move, &QObject::deleteLater);
  connect(this, &QObject::destroyed, move, [move] { move->wait(); });
  move->start();
}

void TTransmitFileManage::OnMoved(const QString& key, bool ok, const QString& detail)
{
  TTransmitFile* f = Find(key);
  if (!f) {
    return;
  }
  if (ok) {
    QFile::remove(f->metaPath);
    f->path = detail;
    End(key, TFileOutcome::Completed, f->path);
  } else {
    DebugError(QStringLiteral("TMoveFile.Execute: ") + detail);
    End(key, TFileOutcome::Failed, detail);
  }
}

void TTransmitFileManage::OnLocalFailure(QString key, const QString& reason)
{
  TTransmitFile* f = Find(key);
  if (!f) {
    return;
  }
  SendStep(TCmdCode::CmdFileStop, *f);
  End(key, TFileOutcome::Failed, reason);
}

void TTransmitFileManage::Decline(const QString& key)
{
  TTransmitFile* f = Find(key);
  if (!f || f->direction != 1 || f->running) {
    return;
  }
  TCmdFileAnswer a;
  a.Head = env_.head();
  a.FileSender = f->sender;
  a.Accept = false;
  a.TransferKey = key;
  env_.send(a.Write());
  End(key, TFileOutcome::Refused, QStringLiteral("您已拒绝接受此文件"));
}

void TTransmitFileManage::Cancel(const QString& key)
{
  TTransmitFile* f = Find(key);
  if (!f || f->direction != 0 || f->running) {
    return;
  }
  TCmdFileCancel c;
  c.Head = env_.head();
  c.Receiver = f->receiver;
  c.TransferKey = key;
  env_.send(c.Write());
  End(key, TFileOutcome::Cancelled, QStringLiteral("您已取消发送此文件"));
}

void TTransmitFileManage::Stop(const QString& key)
{
  TTransmitFile* f = Find(key);
  if (!f) {
    return;
  }
  SendStep(TCmdCode::CmdFileStop, *f);
  End(key, TFileOutcome::Interrupted, QStringLiteral("您中断了此文件的传输"));
}

void TTransmitFileManage::UpdateSweep()
{
  bool any = false;
  for (const auto& [k, f] : files_) {
    any = any || f->running;
  }
  if (any && !sweep_.isActive()) {
    sweep_.start(env_.sweepMs);
  } else if (!any) {
    sweep_.stop();
  }
}

void TTransmitFileManage::TransmitFileGet(int timeoutMs)
{
  std::vector<QString> stalled;
  try {
    const qint64 now = SteadyTickMs();
    for (auto& [key, f] : files_) {
      const std::lock_guard g(f->lock);
      if (!f->running || f->moving || f->finished || f->failing) {
        continue;
      }
      if (now - f->lastActivity > env_.stallLimitMs) {
        stalled.push_back(key);
        continue;
      }
      if (f->direction != 1) {
        continue;
      }
      for (int i = 0; i < f->segCount; ++i) {
        const TSegment& s = f->segs[size_t(i)];
        if (s.pos < s.end && now - s.lastTick > timeoutMs) {
          for (qint64 p = s.pos; p < s.ahead; p += s.BlockAt(p)) {
            if (!s.got.contains(p)) {
              f->RequestLocked(i, p);
            }
          }
        }
      }
    }
  } catch (const std::exception& e) {
    DebugError(QStringLiteral("TTransmitFileManage.TransmitFileGet: ") + QString::fromUtf8(e.what()));
  }
  for (const QString& key : stalled) {
    OnLocalFailure(key, QStringLiteral("传输超时：对方长时间没有响应"));
  }
}

// ------------------------------------------------------------------------------------------------ commands

void TTransmitFileManage::FriendsKnown()
{
  friendsKnown_ = true;
  std::vector<QByteArray> held;
  held.swap(heldOffers_);
  for (const QByteArray& packet : held) {
    DoCmdFileRequest(packet);
  }
}

void TTransmitFileManage::DoCmdFileRequest(const QByteArray& packet)
{
  const auto r = TCmdFileRequest::Read(packet);
  if (!r) {
    return;
  }
  if (env_.waitForFriends && !friendsKnown_) {
    if (heldOffers_.size() < size_t(std::max(0, env_.maxOffers))) {
      heldOffers_.push_back(packet);
    }
    DebugMsg(QStringLiteral("DoCmdFileRequest: an offer from %1 waits for the friend list").arg(r->Sender.value));
    return;
  }
  const TUserNo own = env_.head().UserID;
  const QString expectedKey = QStringLiteral("%1_%2_%3_").arg(r->Sender.value).arg(own.value).arg(r->FileId);
  static const QRegularExpression tick(QStringLiteral("^[0-9]{1,10}$"));
  const bool keyOk = r->TransferKey.startsWith(expectedKey) &&
                     tick.match(r->TransferKey.mid(expectedKey.size())).hasMatch() &&
                     r->TransferKey.size() <= kTransferKeyMax;
  // The file id names the partial file: it must be the digest of the offered name and size, so that an offer can
  // reach only a partial file of that very name and size.
  if (r->Head.UserID != r->Sender || r->Receiver != own || !IsFileId(r->FileId) || !keyOk || r->FileSize < 0 ||
      r->FileSize > kMaxFileSize || r->FileId != FileIdOf(r->FileName, r->FileSize) ||
      files_.contains(r->TransferKey)) {
    DebugMsg(QStringLiteral("DoCmdFileRequest: an offer that does not hold together was ignored"));
    return;
  }
  if (!env_.isFriend || !env_.isFriend(r->Sender)) {
    DebugMsg(
        QStringLiteral("DoCmdFileRequest: an offer from %1, who is not a friend, was ignored").arg(r->Sender.value));
    return;
  }
  int fromPeer = 0, received = 0;
  for (const auto& [k, other] : files_) {
    if (other->direction == 1) {
      ++received;
      fromPeer += other->sender == r->Sender ? 1 : 0;
    }
  }
  if (fromPeer >= env_.maxOffersPerPeer || received >= env_.maxOffers) {
    DebugMsg(QStringLiteral("DoCmdFileRequest: an offer from %1 over the number of open offers was ignored")
                 .arg(r->Sender.value));
    return;
  }
  auto f = std::make_unique<TTransmitFile>(*this, 1);
  f->sender = r->Sender;
  f->receiver = own;
  f->key = r->TransferKey;
  f->keyBytes = f->key.toLatin1();
  f->fileId = r->FileId;
  f->fileName = SafeFileName(r->FileName);
  f->size = r->FileSize;
  f->screenshot = r->Screenshot;
  f->peerAddrs = r->Addrs;
  TTransmitFile& ref = *f;
  files_.emplace(f->key, std::move(f));
  try {
    OpenLink(ref);
  } catch (const std::exception& e) {
    DebugError(QStringLiteral("DoCmdFileRequest: ") + QString::fromUtf8(e.what()));
    files_.erase(r->TransferKey);
    return;
  }
  ref.link->SetPeerAddrs({r->Addrs.LocalAddr, r->Addrs.LocalPort}, {r->Addrs.PublicAddr, r->Addrs.PublicPort});
  TFileOffer offer;
  offer.key = ref.key;
  offer.sender = ref.sender;
  offer.fileName = ref.fileName;
  offer.size = ref.size;
  offer.screenshot = ref.screenshot;
  emit offerArrived(offer);
}

void TTransmitFileManage::DoCmdFileAnswer(const QByteArray& packet)
{
  const auto a = TCmdFileAnswer::Read(packet);
  TTransmitFile* f = a ? Find(a->TransferKey) : nullptr;
  if (!f || f->direction != 0 || f->running || f->offerPending || a->Head.UserID != f->receiver) {
    return;
  }
  if (!a->Accept) {
    End(f->key, TFileOutcome::Refused, QStringLiteral("对方拒绝接受此文件"));
    return;
  }
  f->link->SetPeerAddrs({a->Addrs.LocalAddr, a->Addrs.LocalPort}, {a->Addrs.PublicAddr, a->Addrs.PublicPort});
  f->link->StartPunch();
  {
    const std::lock_guard g(f->lock);
    f->running = true;
    f->startTick = f->lastActivity = f->lastProgress = SteadyTickMs();
  }
  UpdateSweep();
  const QString key = f->key;  // a listener may end the transfer, and f with it, before the next one is told
  emit accepted(key);
}

void TTransmitFileManage::DoCmdFileCancel(const QByteArray& packet)
{
  const auto c = TCmdFileCancel::Read(packet);
  TTransmitFile* f = c ? Find(c->TransferKey) : nullptr;
  if (!f || f->direction != 1 || c->Head.UserID != f->sender) {
    return;
  }
  End(f->key, f->running ? TFileOutcome::Interrupted : TFileOutcome::Cancelled, QStringLiteral("对方已取消发送此文件"));
}

void TTransmitFileManage::DoCmdFileStep(const QByteArray& packet)
{
  const auto s = TCmdFileStep::Read(packet);
  TTransmitFile* f = s ? Find(s->TransferKey) : nullptr;
  if (!f || s->Head.UserID != f->Peer() || s->Own != f->Peer()) {
    return;
  }
  if (s->Code == TCmdCode::CmdFileStop) {
    End(f->key, TFileOutcome::Interrupted, QStringLiteral("对方中断了此文件的传输"));
  } else if (f->direction == 0 && f->running) {
    End(f->key, TFileOutcome::Completed, f->path);
  }
}

// ------------------------------------------------------------------------------------------------ TMoveFile

TMoveFile::TMoveFile(QString from, QString to, TReservedFile reserved, QObject* context,
                     std::function<void(bool, QString)> done)
    : from_(std::move(from)), to_(std::move(to)), reserved_(reserved), context_(context), done_(std::move(done))
{}

TMoveFile::~TMoveFile()
{
  wait();
}

namespace {

// Renames src to dst without replacing a file at dst, except the reserved one; false with errno.
bool RenameInto(const QByteArray& src, const QByteArray& dst, const TReservedFile& reserved)
{
  if (reserved.held) {
    struct stat st {};
    if (::lstat(dst.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
        quint64(st.st_dev) == reserved.dev && quint64(st.st_ino) == reserved.ino) {
      return ::rename(src.constData(), dst.constData()) == 0;
    }
  }
  if (::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL) {
    return false;
  }
  // A file system without the flag: a new link fails where a name is taken.
  if (::link(src.constData(), dst.constData()) != 0) {
    return false;
  }
  ::unlink(src.constData());
  return true;
}

// Renames src into the target, or beside it under the next free numbered name when another file took it; the
// path used, or empty with errno.
QString RenameBeside(const QByteArray& src, const QString& to, const TReservedFile& reserved)
{
  const QFileInfo target(to);
  for (int n = 1; n <= 10'000; ++n) {
    const QString path = NumberedPathIn(target.path(), target.fileName(), n);
    if (RenameInto(src, QFile::encodeName(path), n == 1 ? reserved : TReservedFile{})) {
      return path;
    }
    if (errno != EEXIST) {
      return {};
    }
  }
  return {};
}

}  // namespace

QString TMoveFile::MoveInto(const QString& from, const QString& to, const TReservedFile& reserved, QString* error)
{
  const QByteArray src = QFile::encodeName(from);
  QString placed = RenameBeside(src, to, reserved);
  if (!placed.isEmpty()) {
    return placed;
  }
  if (errno != EXDEV) {
    *error = QStringLiteral("无法移动文件到 %1: %2").arg(to, ErrnoText(errno));
    return {};
  }
  // Another file system: copy beside the target, sync, then put it in place and remove the partial file.  The copy
  // is a new file of the owner's only: an existing name or a link there is never written through.
  const QString tmp = to + QStringLiteral(".part");
  const int in = ::open(src.constData(), O_RDONLY | O_CLOEXEC);
  const int out =
      ::open(QFile::encodeName(tmp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool created = out >= 0;
  bool ok = in >= 0 && out >= 0;
  QByteArray buf(1 << 20, Qt::Uninitialized);
  for (qint64 pos = 0; ok;) {
    const ssize_t n = ::pread(in, buf.data(), size_t(buf.size()), off_t(pos));
    if (n == 0) {
      break;
    }
    ok = n > 0 && PWriteAll(out, buf.constData(), n, pos);
    pos += n;
  }
  ok = ok && ::fsync(out) == 0;
  int code = errno;
  if (in >= 0) {
    ::close(in);
  }
  if (out >= 0) {
    ::close(out);
  }
  if (ok) {
    placed = RenameBeside(QFile::encodeName(tmp), to, reserved);
    code = errno;
  }
  if (placed.isEmpty()) {
    if (created) {
      ::unlink(QFile::encodeName(tmp).constData());
    }
    *error = QStringLiteral("无法移动文件到 %1: %2").arg(to, ErrnoText(code));
    return {};
  }
  ::unlink(src.constData());
  return placed;
}

void TMoveFile::run()
{
  QString error;
  const QString placed = MoveInto(from_, to_, reserved_, &error);
  const bool ok = !placed.isEmpty();
  QMetaObject::invokeMethod(context_, [done = done_, ok, detail = ok ? placed : error] { done(ok, detail); });
}
