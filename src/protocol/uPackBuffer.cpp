/*
 * Converts between QString and the GBK bytes of packet fields, and between QDateTime and the
 * wire's day-count doubles. It also reads and writes little-endian fields at fixed offsets.
 * TPackReader checks every read against the packet and keeps only the first failure message; Has
 * refuses every later read once ok() is false, so out-of-range reads give zero or empty.
 * TPackWriter starts from a zero-filled packet of fixed length and skips any field outside it. A
 * text field is one length byte followed by that many GBK bytes.
 */
#include "uPackBuffer.h"

#include "uCrypt.h"

#include <QDate>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTime>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr qint64 MsecsPerDay = 86400000;
// 30 December 1899, day 0 of the wire's date-times.
const qint64 WireEpochJulianDay = QDate(1899, 12, 30).toJulianDay();

// Opening a converter costs far more than converting a short text, so each thread keeps one of each.  They are
// stateless (an unfinished sequence is not carried into the next call), so texts stay apart.
QString FromGbk(QByteArrayView bytes)
{
  // resetState after each decode keeps one text's leftovers out of the next text on the same
  // thread.
  thread_local QStringDecoder decoder("GBK", QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  decoder.resetState();
  return text;
}

QByteArray ToGbk(QStringView text)
{
  thread_local QStringEncoder encoder("GBK", QStringEncoder::Flag::Stateless);
  QByteArray bytes = encoder.encode(text);
  encoder.resetState();
  return bytes;
}

}  // namespace

// --- GBK ---------------------------------------------------------------------------------------------------------

QByteArray GbkFromText(const QString& text)
{
  return ToGbk(text);
}

QString TextFromGbk(QByteArrayView bytes)
{
  return FromGbk(bytes);
}

// A negative or zero limit gives empty bytes; a text that fits whole is returned as a single
// conversion.
QByteArray GbkCut(const QString& text, int maxBytes)
{
  if (maxBytes <= 0) {
    return {};
  }
  QByteArray all = ToGbk(text);
  if (all.size() <= maxBytes) {
    return all;
  }
  // Too long: take whole characters (a surrogate pair is one character) while they fit.
  QByteArray out;
  out.reserve(maxBytes);
  for (qsizetype i = 0; i < text.size();) {
    // A high surrogate at the very end has no partner and is converted alone.
    const qsizetype n = (text.at(i).isHighSurrogate() && i + 1 < text.size()) ? 2 : 1;
    const QByteArray one = ToGbk(QStringView(text).mid(i, n));
    // Stopping at the first character that does not fit means no GBK character is ever split. For
    // example, "a中" with maxBytes 2 gives "a": "a" takes 1 byte, and "中" would bring it to 3.
    if (out.size() + one.size() > maxBytes) {
      break;
    }
    out += one;
    i += n;
  }
  return out;
}

// The text as the receiver will see it once the field has cut it.
QString CutToField(const QString& text, int maxBytes)
{
  return FromGbk(GbkCut(text, maxBytes));
}

// --- Date-times --------------------------------------------------------------------------------------------------

double DateTimeToWire(const QDateTime& time)
{
  // An invalid time is sent as 0.0, which reads back as midnight of the epoch.
  if (!time.isValid()) {
    return 0.0;
  }
  const QDateTime local = time.toLocalTime();
  const qint64 days = local.date().toJulianDay() - WireEpochJulianDay;
  const double fraction = double(local.time().msecsSinceStartOfDay()) / double(MsecsPerDay);
  // Before the epoch the whole days count backwards and the time of day still counts forwards.
  return days >= 0 ? double(days) + fraction : double(days) - fraction;
}

QDateTime DateTimeFromWire(double days)
{
  // Years 100..9999, the range of the desktop encoding.
  if (!std::isfinite(days) || days < -657434.0 || days >= 2958466.0) {
    return {};
  }
  const double whole = std::trunc(days);
  // fabs is needed because a negative day count still carries the time of day as a positive
  // fraction. For example, -1.75 gives whole -1 and 64800000 ms, which is 18:00.
  qint64 msecs = std::llround(std::fabs(days - whole) * double(MsecsPerDay));
  qint64 day = qint64(whole);
  // For example, a fraction within half a millisecond of 1.0 rounds to 86400000 and becomes 00:00
  // of the next day.
  if (msecs >= MsecsPerDay) {  // a time of day that rounds up to midnight of the next day
    msecs -= MsecsPerDay;
    day += 1;
  }
  const QDate date = QDate::fromJulianDay(WireEpochJulianDay + day);
  // This is read as local time, matching the toLocalTime used when encoding.
  return QDateTime(date, QTime::fromMSecsSinceStartOfDay(int(msecs)), Qt::LocalTime);
}

void ReadLocalZoneOnce()
{
  // Any TZ the environment already has is left as it is; setenv with 0 never overwrites.
  if (!std::getenv("TZ")) {
    ::setenv("TZ", ":/etc/localtime", 0);
  }
}

// --- Reader ------------------------------------------------------------------------------------------------------

TPackReader::TPackReader(QByteArrayView packet, const char* what) : data_(packet), what_(what) {}

void TPackReader::Fail(const QString& why)
{
  if (error_.isEmpty()) {
    error_ = QString::fromLatin1(what_) + QStringLiteral(": ") + why;
  }
}

bool TPackReader::Has(int offset, int width)
{
  if (!ok()) {
    return false;
  }
  // The sum is taken in qint64 so that an offset near the int maximum cannot wrap around and pass.
  if (offset < 0 || width < 0 || qint64(offset) + width > data_.size()) {
    Fail(QStringLiteral("%1 bytes at offset %2 lie outside the packet of %3 bytes")
             .arg(width)
             .arg(offset)
             .arg(data_.size()));
    return false;
  }
  return true;
}

bool TPackReader::Need(int length)
{
  if (!ok()) {
    return false;
  }
  if (data_.size() < length) {
    Fail(QStringLiteral("packet of %1 bytes is shorter than %2").arg(data_.size()).arg(length));
    return false;
  }
  return true;
}

namespace {
template <class T>
T LoadLE(const char* p)
{
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // The bytes are assembled unsigned so that shifts never sign-extend. For example, bytes 34 12
    // give 0x1234.
    v = U(v | (U(quint8(p[i])) << (8 * i)));
  }
  return T(v);
}
template <class T>
void StoreLE(char* p, T value)
{
  using U = std::make_unsigned_t<T>;
  const U v = U(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    p[i] = char(quint8(v >> (8 * i)));
  }
}
}  // namespace

quint8 TPackReader::U8(int offset)
{
  // Out of range gives 0, and the failure is recorded.
  return Has(offset, 1) ? quint8(data_[offset]) : 0;
}

qint8 TPackReader::I8(int offset)
{
  return qint8(U8(offset));
}

qint16 TPackReader::I16(int offset)
{
  return Has(offset, 2) ? LoadLE<qint16>(data_.data() + offset) : 0;
}

quint16 TPackReader::U16(int offset)
{
  return quint16(I16(offset));
}

qint32 TPackReader::I32(int offset)
{
  return Has(offset, 4) ? LoadLE<qint32>(data_.data() + offset) : 0;
}

qint64 TPackReader::I64(int offset)
{
  return Has(offset, 8) ? LoadLE<qint64>(data_.data() + offset) : 0;
}

double TPackReader::F64(int offset)
{
  // The 8 little-endian bytes are taken as the bit pattern of an IEEE double; memcpy avoids an
  // aliasing cast.
  const quint64 bits = quint64(I64(offset));
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

QByteArray TPackReader::TextBytes(int offset, int maxLen)
{
  // For example, offset 10 with a length byte of 5 gives the bytes at offsets 11 to 15; a length
  // over maxLen fails even if the packet holds it.
  const int len = U8(offset);
  if (!ok()) {
    return {};
  }
  if (len > maxLen) {
    Fail(QStringLiteral("text at offset %1 has length %2, over its field of %3").arg(offset).arg(len).arg(maxLen));
    return {};
  }
  if (!Has(offset + 1, len)) {
    return {};
  }
  return data_.sliced(offset + 1, len).toByteArray();
}

QString TPackReader::Text(int offset, int maxLen, TTextClean clean)
{
  const QByteArray bytes = TextBytes(offset, maxLen);
  // An empty field, or a read that failed, gives an empty QString without decoding.
  if (bytes.isEmpty()) {
    return {};
  }
  const QString text = FromGbk(bytes);
  return clean != TTextClean::Keep ? CleanText(text) : text;
}

QByteArray TPackReader::Bytes(int offset, int length)
{
  return Has(offset, length) ? data_.sliced(offset, length).toByteArray() : QByteArray();
}

int TPackReader::Count(int offset, int firstEntry, int entrySize)
{
  const qint32 count = I32(offset);
  if (!ok()) {
    return 0;
  }
  if (count < 0) {
    Fail(QStringLiteral("negative count %1 at offset %2").arg(count).arg(offset));
    return 0;
  }
  // qint64 keeps a huge count from overflowing. For example, firstEntry 12, count 3 and entrySize
  // 40 need 132 bytes.
  const qint64 need = qint64(firstEntry) + qint64(count) * entrySize;
  if (need > data_.size()) {
    Fail(QStringLiteral("count %1 at offset %2 needs %3 bytes, the packet has %4")
             .arg(count)
             .arg(offset)
             .arg(need)
             .arg(data_.size()));
    return 0;
  }
  return count;
}

int TPackReader::SmallCount(int offset, int maxCount)
{
  // The byte is read signed, so a byte above 127 comes out negative and fails.
  const int count = I8(offset);
  if (!ok()) {
    return 0;
  }
  if (count < 0 || count > maxCount) {
    Fail(QStringLiteral("count %1 at offset %2 outside 0..%3").arg(count).arg(offset).arg(maxCount));
    return 0;
  }
  return count;
}

int TPackReader::DataLength(int offset, int dataOffset)
{
  const qint32 n = I32(offset);
  if (!ok()) {
    return 0;
  }
  // The length must not be negative, and dataOffset + n must fit inside the packet.
  if (n < 0 || qint64(dataOffset) + n > data_.size()) {
    Fail(QStringLiteral("length %1 at offset %2 does not fit the packet of %3 bytes")
             .arg(n)
             .arg(offset)
             .arg(data_.size()));
    return 0;
  }
  return n;
}

// --- Writer ------------------------------------------------------------------------------------------------------

TPackWriter::TPackWriter(int length) : data_(qMax(length, 0), '\0') {}

bool TPackWriter::Fits(int offset, int width) const
{
  // A layout that writes outside its own packet is a fault of the layout; the bytes are not written.
  const bool fits = offset >= 0 && width >= 0 && qint64(offset) + width <= data_.size();
  // Only debug builds stop here; other builds just skip the write.
  Q_ASSERT_X(fits, "TPackWriter", "field outside the packet");
  return fits;
}

void TPackWriter::U8(int offset, quint8 v)
{
  if (Fits(offset, 1)) {
    data_[offset] = char(v);
  }
}

void TPackWriter::U16(int offset, quint16 v)
{
  if (Fits(offset, 2)) {
    StoreLE(data_.data() + offset, v);
  }
}

void TPackWriter::I32(int offset, qint32 v)
{
  if (Fits(offset, 4)) {
    StoreLE(data_.data() + offset, v);
  }
}

void TPackWriter::I64(int offset, qint64 v)
{
  if (Fits(offset, 8)) {
    StoreLE(data_.data() + offset, v);
  }
}

void TPackWriter::F64(int offset, double v)
{
  quint64 bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  I64(offset, qint64(bits));
}

void TPackWriter::TextBytes(int offset, int maxLen, const QByteArray& bytes)
{
  // The length byte holds at most 255. For example, 300 bytes with maxLen 400 are written as 255.
  const int len = int(qMin<qsizetype>(bytes.size(), qMin(maxLen, 255)));
  if (Fits(offset, 1 + len)) {
    data_[offset] = char(quint8(len));
    std::memcpy(data_.data() + offset + 1, bytes.constData(), std::size_t(len));
  }
}

void TPackWriter::Text(int offset, int maxLen, const QString& text)
{
  // Cutting to whole characters first means TextBytes never has to cut further, so no character is
  // split.
  TextBytes(offset, maxLen, GbkCut(text, qMin(maxLen, 255)));
}

void TPackWriter::Bytes(int offset, QByteArrayView bytes)
{
  // With empty bytes nothing is copied, though a bad offset is still reported.
  if (Fits(offset, int(bytes.size())) && !bytes.isEmpty()) {
    std::memcpy(data_.data() + offset, bytes.data(), std::size_t(bytes.size()));
  }
}

void PutFixedBytes(TPackWriter& w, int offset, int size, QByteArrayView bytes)
{
  // Bytes beyond size are dropped; shorter bytes leave the rest of the field as it was, zero in a
  // new packet.
  w.Bytes(offset, bytes.first(std::min<qsizetype>(bytes.size(), size)));
}

QByteArray GetFixedBytes(TPackReader& r, int offset, int size)
{
  QByteArray bytes = r.Bytes(offset, size);
  // A field of only zero bytes reads as empty, and so does a read that failed.
  return bytes.count('\0') == bytes.size() ? QByteArray() : bytes;
}
