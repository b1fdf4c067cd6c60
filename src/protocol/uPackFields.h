// Each body layout described once and run in both directions.
//
// A body states its fields in one static member template
//
//   template <class IO, class B>
//   void TCmdSingleChat::Fields(IO& io, B& b)
//   {
//     io.Head(HeadLayout::S, b.Head);
//     io.Text(26, 30, b.NickName, TTextClean::CleanBoth);
//     io.Time(57, b.SendTime);
//     ...
//   }
//
// which WriteBody runs with a TFieldWriter (B is the const body: every call puts the value at its offset) and
// ReadBody with a TFieldReader (B is the body being filled: every call takes the value from its offset).  Offsets,
// sizes and text rules are therefore named once, and a writer and a reader of the same body cannot disagree.
//
// Both sides offer the same calls with the same arguments; the value argument is `T&` on the reading side and
// `const T&` on the writing side.  What only one side does is said where it happens:
//   - Fixed32/Fixed8: a value the layout fixes; written, not checked when read;
//   - `if constexpr (IO::Writing)`: a field written again that the reader takes from its first place;
//   - a text rule: Clean cleans a text when it is read, CleanBoth also when it is written.
// Lists are an int32 count followed by entries of E::Size bytes; an entry type (and a Part, a group of fields
// that stands in several bodies) states its own fields as `template <class IO, class E> static void Fields(IO& io,
// E& e, int o)` with offsets from its start o.
#pragma once

#include "zavChatCommand.h"

#include "uCrypt.h"

#include <initializer_list>
#include <utility>

class TFieldReader {
public:
  static constexpr bool Writing = false;

  explicit TFieldReader(TPackReader& r) : r_(r) {}
  TPackReader& raw() { return r_; }
  bool ok() const { return r_.ok(); }

  void U8(int o, quint8& v) { v = r_.U8(o); }
  void I8(int o, qint8& v) { v = r_.I8(o); }
  void U16(int o, quint16& v) { v = r_.U16(o); }
  void I16(int o, qint16& v) { v = r_.I16(o); }
  template <class Tag>
  void I16(int o, TNumber<Tag>& v)
  {
    v = TNumber<Tag>(r_.I16(o));
  }
  void I32(int o, qint32& v) { v = r_.I32(o); }
  template <class Tag>
  void I32(int o, TNumber<Tag>& v)
  {
    v = TNumber<Tag>(r_.I32(o));
  }
  void U32(int o, quint32& v) { v = quint32(r_.I32(o)); }
  void I64(int o, qint64& v) { v = r_.I64(o); }
  void F64(int o, double& v) { v = r_.F64(o); }
  void Time(int o, QDateTime& v) { v = r_.Time(o); }
  // A flag byte: 1 is set, anything else is not.
  void Flag(int o, bool& v) { v = r_.U8(o) == 1; }
  void Text(int o, int maxLen, QString& v, TTextClean clean = TTextClean::Keep) { v = r_.Text(o, maxLen, clean); }
  void TextBytes(int o, int maxLen, QByteArray& v) { v = r_.TextBytes(o, maxLen); }
  // A text[maxLen] of Latin-1 bytes (passwords as they are typed).
  void Latin1(int o, int maxLen, QString& v) { v = QString::fromLatin1(r_.TextBytes(o, maxLen)); }
  void OpenText(int o, QString& v, TTextClean clean = TTextClean::Keep) { v = r_.OpenText(o, clean); }
  void IPText(int o, QString& v) { v = r_.IPText(o); }
  void FixedBytes(int o, int size, QByteArray& v) { v = GetFixedBytes(r_, o, size); }
  // `size` bytes as they stand.
  void Raw(int o, int size, QByteArray& v) { v = r_.Bytes(o, size); }
  // An int32 length at lengthOffset and that many bytes at dataOffset.
  void Data(int lengthOffset, int dataOffset, QByteArray& v)
  {
    v = r_.Bytes(dataOffset, r_.DataLength(lengthOffset, dataOffset));
  }
  void Fixed32(int, qint32) {}
  void Fixed8(int, quint8) {}
  // The packet must hold `length` bytes (a length that depends on a field read before).
  void Need(int length) { r_.Need(length); }
  void Head(const THeadLayout& layout, THeadFields& v) { v = ReadHead(r_, layout); }
  void UserRec(int o, TUserRec& v) { v = ReadUserRec(r_, o); }
  void PeerUserRec(int o, TUserRec& v) { v = ReadUserRec(r_, o); }
  void CrowdRec(int o, TCrowdRec& v) { v = ReadCrowdRec(r_, o); }
  // A group of fields at offset o that states its own layout (P::Fields).
  template <class P>
  void Part(int o, P& v)
  {
    P::Fields(*this, v, o);
  }
  // A field with its own pair of functions: put(writer, at..., value) and get(reader, at...).
  template <class Put, class Get, class T, class... At>
  void Via(Put&&, Get&& get, T& v, At... at)
  {
    v = get(r_, at...);
  }

  // An int32 count at countOffset of entries from first.
  template <class E>
  void List(int countOffset, int first, QVector<E>& list)
  {
    Entries(first, r_.Count(countOffset, first, E::Size), list);
  }
  // The int32 count at countOffset of entries of entrySize bytes from first.
  void Count(int countOffset, int first, int entrySize, int& n) { n = r_.Count(countOffset, first, entrySize); }
  // The int32 at countOffset is the last index (-1 for none); a count is accepted as well, as some servers send
  // one: the entries are index + 1 where the packet holds them, else as many as it holds.
  void LastIndex(int countOffset, int first, int entrySize, int& n)
  {
    const qint32 last = r_.I32(countOffset);
    const int held = (r_.size() - first) / entrySize;
    if (r_.ok() && (last < -1 || last > held)) {
      r_.Fail(QStringLiteral("last index %1 with %2 entries in the packet").arg(last).arg(held));
    }
    n = r_.ok() ? qMin(last + 1, held) : 0;
  }
  // A byte-wide count with its largest allowed value.
  void SmallCount(int o, int maxCount, int& n) { n = r_.SmallCount(o, maxCount); }
  // n int32 numbers from first, one every `stride` bytes.
  template <class Tag>
  void Numbers(int first, int stride, int n, QVector<TNumber<Tag>>& list)
  {
    list.clear();
    for (int i = 0; i < n && r_.ok(); ++i) {
      list.append(TNumber<Tag>(r_.I32(first + stride * i)));
    }
  }
  // n entries from first (the count was read before).
  template <class E>
  void Entries(int first, int n, QVector<E>& list)
  {
    list.clear();
    for (int i = 0; i < n && r_.ok(); ++i) {
      E e;
      E::Fields(*this, e, first + E::Size * i);
      list.append(std::move(e));
    }
  }

private:
  TPackReader& r_;
};

class TFieldWriter {
public:
  static constexpr bool Writing = true;

  explicit TFieldWriter(TPackWriter& w) : w_(w) {}
  TPackWriter& raw() { return w_; }

  void U8(int o, quint8 v) { w_.U8(o, v); }
  void I8(int o, qint8 v) { w_.I8(o, v); }
  void U16(int o, quint16 v) { w_.U16(o, v); }
  void I16(int o, qint16 v) { w_.I16(o, v); }
  template <class Tag>
  void I16(int o, TNumber<Tag> v)
  {
    w_.I16(o, qint16(v.value));
  }
  void I32(int o, qint32 v) { w_.I32(o, v); }
  template <class Tag>
  void I32(int o, TNumber<Tag> v)
  {
    w_.I32(o, v.value);
  }
  void U32(int o, quint32 v) { w_.I32(o, qint32(v)); }
  void I64(int o, qint64 v) { w_.I64(o, v); }
  void F64(int o, double v) { w_.F64(o, v); }
  void Time(int o, const QDateTime& v) { w_.Time(o, v); }
  void Flag(int o, bool v) { w_.U8(o, v ? 1 : 0); }
  void Text(int o, int maxLen, const QString& v, TTextClean clean = TTextClean::Keep)
  {
    w_.Text(o, maxLen, clean == TTextClean::CleanBoth ? CleanText(v) : v);
  }
  void TextBytes(int o, int maxLen, const QByteArray& v) { w_.TextBytes(o, maxLen, v); }
  void Latin1(int o, int maxLen, const QString& v) { w_.TextBytes(o, maxLen, v.toLatin1()); }
  void OpenText(int o, const QString& v, TTextClean clean = TTextClean::Keep) { Text(o, 255, v, clean); }
  void IPText(int o, const QString& v) { w_.IPText(o, v); }
  void FixedBytes(int o, int size, const QByteArray& v) { PutFixedBytes(w_, o, size, v); }
  // At most `size` bytes; the rest of the field stays zero.
  void Raw(int o, int size, const QByteArray& v)
  {
    w_.Bytes(o, QByteArrayView(v).first(qMin<qsizetype>(v.size(), size)));
  }
  void Data(int lengthOffset, int dataOffset, const QByteArray& v)
  {
    w_.I32(lengthOffset, qint32(v.size()));
    w_.Bytes(dataOffset, v);
  }
  void Fixed32(int o, qint32 v) { w_.I32(o, v); }
  void Fixed8(int o, quint8 v) { w_.U8(o, v); }
  void Need(int) {}
  void Head(const THeadLayout& layout, const THeadFields& v) { WriteHeadFields(w_, layout, v); }
  void UserRec(int o, const TUserRec& v) { WriteUserRec(w_, o, v); }
  // A record going to another client: written without passwords, session id or net key.
  void PeerUserRec(int o, const TUserRec& v) { WriteUserRec(w_, o, PeerSafeCopy(v)); }
  void CrowdRec(int o, const TCrowdRec& v) { WriteCrowdRec(w_, o, v); }
  template <class P>
  void Part(int o, const P& v)
  {
    P::Fields(*this, v, o);
  }
  template <class Put, class Get, class T, class... At>
  void Via(Put&& put, Get&&, const T& v, At... at)
  {
    put(w_, at..., v);
  }

  template <class E>
  void List(int countOffset, int first, const QVector<E>& list)
  {
    w_.I32(countOffset, qint32(list.size()));
    Entries(first, int(list.size()), list);
  }
  void Count(int countOffset, int, int, int n) { w_.I32(countOffset, n); }
  void LastIndex(int countOffset, int, int, int n) { w_.I32(countOffset, n - 1); }
  void SmallCount(int o, int, int n) { w_.I8(o, qint8(n)); }
  template <class Tag>
  void Numbers(int first, int stride, int n, const QVector<TNumber<Tag>>& list)
  {
    for (int i = 0; i < n; ++i) {
      w_.I32(first + stride * i, list[i].value);
    }
  }
  template <class E>
  void Entries(int first, int n, const QVector<E>& list)
  {
    for (int i = 0; i < n; ++i) {
      E::Fields(*this, list[i], first + E::Size * i);
    }
  }

private:
  TPackWriter& w_;
};

// The packet of `length` bytes under `code`, with the body's fields at their offsets.
template <class B>
QByteArray WriteBody(const B& b, TCmdCode code, int length)
{
  TPackWriter w(length);
  WriteHead(w, code, HeadLayout::None, {});
  TFieldWriter io(w);
  B::Fields(io, b);
  return w.take();
}

// The body from a packet of at least minLength bytes under one of the codes (kept in b.Code where the body has
// one), or the reason it was refused; `what` names the layout in that reason.
template <class B>
TParseResult<B> ReadBody(QByteArrayView packet, const char* what, std::initializer_list<TCmdCode> codes, int minLength)
{
  TPackReader r(packet, what);
  B b;
  const TCmdCode code = ReadStart(r, codes, minLength);
  if constexpr (requires { b.Code; }) {
    b.Code = code;
  }
  TFieldReader io(r);
  B::Fields(io, b);
  return r.Finish(std::move(b));
}
