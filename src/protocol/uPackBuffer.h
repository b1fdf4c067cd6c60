// The one place where packet bytes are read and written.
//
// Every layout of the protocol is a fixed-offset record: a 26-byte header followed by a body.  TPackWriter builds
// a packet of a known total length, zero-filled, and puts each field at its offset; TPackReader takes each field
// from its offset and never reads outside the packet.  A read that does not fit (a short packet, a text whose
// length byte is over its field, a negative count, a count the packet cannot hold) marks the whole read as failed
// with a reason for the debug log; the body readers then refuse the packet.
//
// Texts: a text[N] is one length byte and at most N bytes of GBK.  GbkFromText/TextFromGbk are the only
// conversion between the wire's GBK and QString; writing cuts at a whole character so that a text never exceeds N
// bytes and never ends inside a two-byte character.
//
// Date-times: the wire carries a double of days since 30 December 1899, the fraction being the time of day (for
// days before that date the fraction still counts forward from midnight).  Inside, the program uses QDateTime in
// local time: the wire value is the sender's wall-clock time, as the desktop encoding always was.  The two
// conversions below round-trip exactly to the millisecond.
//
// Addresses: an IPv4 address in an int32 field is kept as the int32 the sockets interface holds (network order,
// in_addr.s_addr, as HostToIP and IPToText of the transport use it) and written little-endian, so its four octets
// stand on the wire in their usual order.  An "IP text[15]" is the dotted text in a text[15] field.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>

// The value read from a packet, or the reason the packet was refused.
template <class T>
class TParseResult {
public:
  TParseResult(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose, `return body;`
  static TParseResult Fail(QString why)
  {
    TParseResult r;
    r.error_ = std::move(why);
    return r;
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return &*value_; }
  // Empty when ok().
  const QString& error() const { return error_; }

private:
  TParseResult() = default;
  std::optional<T> value_;
  QString error_;
};

// --- GBK ---------------------------------------------------------------------------------------------------------
// The whole text in GBK (characters GBK cannot hold become "?").
QByteArray GbkFromText(const QString& text);
// GBK bytes as text (invalid sequences become U+FFFD).
QString TextFromGbk(QByteArrayView bytes);
// The longest prefix of the text, in whole characters, whose GBK form fits in maxBytes.
QByteArray GbkCut(const QString& text, int maxBytes);
// The same prefix as text: what a text[maxBytes] field can carry of it.
QString CutToField(const QString& text, int maxBytes);

// --- Date-times --------------------------------------------------------------------------------------------------
// An invalid QDateTime is written as 0.0 (30 December 1899, midnight).
double DateTimeToWire(const QDateTime& time);
// Local time; an invalid QDateTime when the value is not finite or lies outside years 100..9999.
QDateTime DateTimeFromWire(double days);
// Without TZ the C library reads /etc/localtime again (a stat at the least) on every local-time conversion; a process
// that converts one per message names the same file in TZ, once, before it starts threads, so it is read once.  A
// change of the machine's zone is seen at the next start.  Nothing changes when TZ is set.
void ReadLocalZoneOnce();

// Whether a text read from a packet is passed through CleanText (tags removed, first line only); CleanBoth also
// cleans it where a body writes it.
enum class TTextClean { Keep, Clean, CleanBoth };

class TPackReader {
public:
  // `what` names the layout in the refusal reasons ("CmdLogin", "user record", ...).
  TPackReader(QByteArrayView packet, const char* what);

  int size() const { return int(data_.size()); }
  bool ok() const { return error_.isEmpty(); }
  const QString& error() const { return error_; }
  // Marks the read as failed (the first reason is kept).
  void Fail(const QString& why);

  // The packet must hold at least `length` bytes.
  bool Need(int length);

  quint8 U8(int offset);
  qint8 I8(int offset);
  qint16 I16(int offset);
  quint16 U16(int offset);
  qint32 I32(int offset);
  qint64 I64(int offset);
  double F64(int offset);
  QDateTime Time(int offset) { return DateTimeFromWire(F64(offset)); }
  // text[maxLen]: the length byte at offset, then that many bytes; a length over maxLen refuses the packet.
  QString Text(int offset, int maxLen, TTextClean clean = TTextClean::Keep);
  // The raw bytes of a text[maxLen] (digests, keys, ids that must not be re-encoded).
  QByteArray TextBytes(int offset, int maxLen);
  // A text the layout leaves open (at most 255 bytes); it must end inside the packet.
  QString OpenText(int offset, TTextClean clean = TTextClean::Keep) { return Text(offset, 255, clean); }
  QString IPText(int offset) { return Text(offset, 15); }
  QByteArray Bytes(int offset, int length);
  // An int32 count of entries of entrySize bytes starting at firstEntry: refused when negative or when the packet
  // cannot hold that many entries.  0 after a failure.
  int Count(int offset, int firstEntry, int entrySize);
  // A byte-wide count with its largest allowed value.
  int SmallCount(int offset, int maxCount);
  // An int32 length of a byte run starting at dataOffset: refused when negative or past the packet end.
  int DataLength(int offset, int dataOffset);

  template <class T>
  TParseResult<T> Finish(T value) const
  {
    if (!ok()) {
      return TParseResult<T>::Fail(error_);
    }
    return TParseResult<T>(std::move(value));
  }

private:
  bool Has(int offset, int width);
  QByteArrayView data_;
  const char* what_;
  QString error_;
};

class TPackWriter {
public:
  // A zero-filled packet of exactly `length` bytes; every write must lie inside it.
  explicit TPackWriter(int length);

  int size() const { return int(data_.size()); }
  void U8(int offset, quint8 v);
  void I8(int offset, qint8 v) { U8(offset, quint8(v)); }
  void I16(int offset, qint16 v) { U16(offset, quint16(v)); }
  void U16(int offset, quint16 v);
  void I32(int offset, qint32 v);
  void I64(int offset, qint64 v);
  void F64(int offset, double v);
  void Time(int offset, const QDateTime& t) { F64(offset, DateTimeToWire(t)); }
  // text[maxLen]: cut to whole characters within maxLen bytes; the unused bytes of the field stay zero.
  void Text(int offset, int maxLen, const QString& text);
  // Raw bytes as a text[maxLen] (cut to maxLen; for ASCII digests, keys and ids).
  void TextBytes(int offset, int maxLen, const QByteArray& bytes);
  void IPText(int offset, const QString& dotted) { Text(offset, 15, dotted); }
  void Bytes(int offset, QByteArrayView bytes);

  const QByteArray& data() const { return data_; }
  QByteArray take() { return std::move(data_); }

private:
  bool Fits(int offset, int width) const;
  QByteArray data_;
};

// A fixed-size field of raw bytes (a ticket, a cookie): written cut to its size, the rest zero; read as empty when
// it is all zero (nothing was given).
void PutFixedBytes(TPackWriter& w, int offset, int size, QByteArrayView bytes);
QByteArray GetFixedBytes(TPackReader& r, int offset, int size);
