/*
 * Encodes and decodes the peer-link datagrams, each a kind byte followed by a fixed body. Most
 * message structs describe their layout once in a templated Fields: WritePeer runs it with a
 * TFieldWriter and ReadPeer with a TFieldReader, so one offset list serves both directions.
 * ReadPeer first checks the kind and length through Check. TPeerBlock and TPeerHead are coded by
 * hand because their data length is validated or variable. An endpoint is an address text field at
 * one body offset with an int32 port at another. The relay-tag helpers and PeerForwardOf work on
 * the raw bytes without a full parse.
 */
#include "uPackPeer.h"

#include "uPackFields.h"

#include <algorithm>

namespace {

// Body offsets are one past the kind byte.
constexpr int B = 1;

// Addresses are dotted ASCII, the same bytes in GBK: they skip the codec, which costs more than the rest of a
// block's fields (every block and request carries one).  Anything else goes through it as before.
bool IsAscii(QByteArrayView bytes)
{
  // Any byte of 0x80 or above makes the text non-ASCII, and the caller then falls back to the IP
  // codec.
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return quint8(c) < 0x80; });
}

void PutAddr(TPackWriter& w, int offset, const QString& addr)
{
  const bool ascii = std::all_of(addr.begin(), addr.end(), [](QChar c) { return c.unicode() < 0x80; });
  if (ascii) {
    w.TextBytes(offset, 15, addr.toLatin1());
  } else {
    w.IPText(offset, addr);
  }
}

// Reads the same 15 bytes back. If all are below 0x80 they are taken as Latin-1, so an ASCII
// address written by PutAddr round-trips without the codec; otherwise the field is read again
// through IPText.
QString GetAddr(TPackReader& r, int offset)
{
  const QByteArray bytes = r.TextBytes(offset, 15);
  return IsAscii(bytes) ? QString::fromLatin1(bytes) : r.IPText(offset);
}

// An endpoint: the address at addrOffset, its int32 port at portOffset (offsets in the body).
template <class IO, class E>
void Endpoint(IO& io, int addrOffset, int portOffset, E& e)
{
  // Via pairs the write and read functions so this one line serves both directions. Adding B turns
  // body offsets into datagram offsets.
  io.Via(PutAddr, GetAddr, e.Addr, B + addrOffset);
  io.I32(B + portOffset, e.Port);
}

// Lets the hand-written block and head readers, which hold a raw TPackReader, share the endpoint
// layout with the Fields-based codecs.
TPeerEndpoint GetEndpoint(TPackReader& r, int addrOffset, int portOffset)
{
  TPeerEndpoint e;
  TFieldReader io(r);
  Endpoint(io, addrOffset, portOffset, e);
  return e;
}

void PutEndpoint(TPackWriter& w, int addrOffset, int portOffset, const TPeerEndpoint& e)
{
  TFieldWriter io(w);
  Endpoint(io, addrOffset, portOffset, e);
}

// Sizes the whole datagram as the kind byte plus the body and sets byte 0. For example, a
// registration is 1 + 72 = 73 bytes.
TPackWriter Start(TPeerKind kind, int bodySize)
{
  TPackWriter w(B + bodySize);
  w.U8(0, quint8(kind));
  return w;
}

// The reader starts: the datagram holds the kind byte and `bodySize` bytes, and its kind is one of the two given.
TPeerKind Check(TPackReader& r, TPeerKind kind, int bodySize, std::optional<TPeerKind> other = std::nullopt)
{
  // On a datagram too short for the body the kind byte is not examined, and the expected kind
  // comes back.
  if (!r.Need(B + bodySize)) {
    return kind;
  }
  const auto k = TPeerKind(r.U8(0));
  // A mismatch fails the reader but still returns the kind found. The message names only the first
  // expected kind even when other is given; for example, 0x99 read where 0x98 was expected reports
  // "kind 0x99 where 0x98 was expected".
  if (k != kind && (!other || k != *other)) {
    r.Fail(QStringLiteral("peer datagram of kind 0x%1 where 0x%2 was expected")
               .arg(quint8(k), 2, 16, QLatin1Char('0'))
               .arg(quint8(kind), 2, 16, QLatin1Char('0')));
  }
  return k;
}

// A datagram of `kind` with the body's fields.
template <class D>
QByteArray WritePeer(const D& d, TPeerKind kind, int bodySize)
{
  TPackWriter w = Start(kind, bodySize);
  TFieldWriter io(w);
  // Every field is written at an explicit offset, so the order of the calls in Fields does not
  // change the layout.
  D::Fields(io, d);
  return w.take();
}

// The body from a datagram of `kind` (or `other`, kept in d.Kind) that holds bodySize bytes after the kind byte.
template <class D>
TParseResult<D> ReadPeer(QByteArrayView datagram, const char* what, TPeerKind kind, int bodySize,
                         std::optional<TPeerKind> other = std::nullopt)
{
  TPackReader r(datagram, what);
  D d;
  const TPeerKind found = Check(r, kind, bodySize, other);
  // Only body types with a Kind member record which of the allowed kinds arrived; for the others
  // the checked kind is dropped.
  if constexpr (requires { d.Kind; }) {
    d.Kind = found;
  }
  TFieldReader io(r);
  // Fields runs even when Check has failed the reader. r.Finish, which receives that state,
  // produces the result.
  D::Fields(io, d);
  return r.Finish(std::move(d));
}

}  // namespace

std::optional<quint8> PeekPeerKind(QByteArrayView datagram)
{
  if (datagram.isEmpty()) {
    return std::nullopt;
  }
  // The byte is returned raw, so values outside TPeerKind pass through for the caller to judge.
  return quint8(datagram[0]);
}

QByteArray WithRelayTag(QByteArrayView direct)
{
  QByteArray out;
  // A single reservation covers the tag plus the direct form; for example, 5 + 73 = 78 bytes for a
  // registration.
  out.reserve(kPeerRelayTagSize + direct.size());
  out.append(kPeerRelayTag, kPeerRelayTagSize);
  out.append(direct.data(), direct.size());
  return out;
}

std::optional<QByteArrayView> StripRelayTag(QByteArrayView tagged)
{
  // The <= test also refuses a datagram that is only the tag, so a stripped result is never empty.
  if (tagged.size() <= kPeerRelayTagSize || !tagged.startsWith(QByteArrayView(kPeerRelayTag, kPeerRelayTagSize))) {
    return std::nullopt;
  }
  // The result views the caller's buffer and must not outlive it.
  return tagged.sliced(kPeerRelayTagSize);
}

// --- Registration and hole punching ------------------------------------------------------------------------------

template <class IO, class D>
void TPeerRegister::Fields(IO& io, D& d)
{
  io.I32(B + 0, d.User);
  // Each endpoint spans 20 bytes: a 16-byte address field and a 4-byte port. Local, for example,
  // has its address at 4..19 and its port at 20..23.
  Endpoint(io, 4, 20, d.Local);
  Endpoint(io, 24, 40, d.Public);
  io.I32(B + 44, d.Peer);
  io.FixedBytes(B + 48, TicketSize, d.Ticket);
  // The cookie ends at body offset 72, which is exactly BodySize.
  io.FixedBytes(B + 64, CookieSize, d.Cookie);
}

QByteArray TPeerRegister::Write() const
{
  return WritePeer(*this, TPeerKind::Register, BodySize);
}

TParseResult<TPeerRegister> TPeerRegister::Read(QByteArrayView datagram)
{
  return ReadPeer<TPeerRegister>(datagram, "PeerRegister", TPeerKind::Register, BodySize);
}

template <class IO, class D>
void TPeerIntroduce::Fields(IO& io, D& d)
{
  io.I32(B + 0, d.Peer);
  io.I32(B + 4, d.Own);
  Endpoint(io, 8, 24, d.PeerPublic);
  Endpoint(io, 28, 44, d.OwnLocal);
  Endpoint(io, 48, 64, d.OwnPublic);
}

QByteArray TPeerIntroduce::Write() const
{
  return WritePeer(*this, TPeerKind::Introduce, BodySize);
}

TParseResult<TPeerIntroduce> TPeerIntroduce::Read(QByteArrayView datagram)
{
  return ReadPeer<TPeerIntroduce>(datagram, "PeerIntroduce", TPeerKind::Introduce, BodySize);
}

template <class IO, class D>
void TPeerPunch::Fields(IO& io, D& d)
{
  io.I32(B + 0, d.Peer);
  io.I32(B + 4, d.Own);
  Endpoint(io, 8, 24, d.Tried);
}

QByteArray TPeerPunch::Write() const
{
  // Kind is written as stored, so the same struct sends either a Punch or a PunchAsk.
  return WritePeer(*this, Kind, BodySize);
}

TParseResult<TPeerPunch> TPeerPunch::Read(QByteArrayView datagram)
{
  // Accepts Punch or PunchAsk; ReadPeer stores the one found into Kind.
  return ReadPeer<TPeerPunch>(datagram, "PeerPunch", TPeerKind::Punch, BodySize, TPeerKind::PunchAsk);
}

template <class IO, class D>
void TPeerPunchReply::Fields(IO& io, D& d)
{
  io.I32(B + 0, d.Peer);
  io.I32(B + 4, d.Own);
  Endpoint(io, 8, 24, d.PeerPublic);
  // The fields end at body offset 48, inside the 63 bytes that travel, so the cut-off tail is
  // neither written nor read.
  Endpoint(io, 28, 44, d.PunchedTo);
}

QByteArray TPeerPunchReply::Write() const
{
  // SentSize sizes the datagram, not BodySize: 1 + 63 = 64 bytes. Read demands the same 63 bytes.
  return WritePeer(*this, TPeerKind::PunchReply, SentSize);
}

TParseResult<TPeerPunchReply> TPeerPunchReply::Read(QByteArrayView datagram)
{
  return ReadPeer<TPeerPunchReply>(datagram, "PeerPunchReply", TPeerKind::PunchReply, SentSize);
}

template <class IO, class D>
void TPeerSpeedProbe::Fields(IO& io, D& d)
{
  // Only the two ticks are coded; Fields does not touch the other 100 body bytes.
  io.U32(B + 0, d.SendTick);
  io.U32(B + 4, d.CreationTick);
}

QByteArray TPeerSpeedProbe::Write() const
{
  return WritePeer(*this, TPeerKind::SpeedProbe, BodySize);
}

TParseResult<TPeerSpeedProbe> TPeerSpeedProbe::Read(QByteArrayView datagram)
{
  return ReadPeer<TPeerSpeedProbe>(datagram, "PeerSpeedProbe", TPeerKind::SpeedProbe, BodySize);
}

// --- File blocks -------------------------------------------------------------------------------------------------

template <class IO, class D>
void TPeerRequest::Fields(IO& io, D& d)
{
  io.I32(B + 0, d.Sender);
  // The key occupies body offsets 4..83; the position starts at 88.
  io.TextBytes(B + 4, kTransferKeyMax, d.Key);
  io.I64(B + 88, d.Position);
  io.I32(B + 96, d.SegStart);
  io.I32(B + 100, d.SegEnd);
  io.I32(B + 104, d.SegIndex);
  Endpoint(io, 108, 124, d.Forward);
  io.I32(B + 128, d.Received);
}

QByteArray TPeerRequest::Write() const
{
  return WritePeer(*this, TPeerKind::Request, BodySize);
}

TParseResult<TPeerRequest> TPeerRequest::Read(QByteArrayView datagram)
{
  return ReadPeer<TPeerRequest>(datagram, "PeerRequest", TPeerKind::Request, BodySize);
}

// Ties the public data and digest offsets to the body offsets used below, 1 + 108 and 1 + 1408.
static_assert(TPeerBlock::DataAt == B + 108 && TPeerBlock::DigestAt == B + 1408);

QByteArray TPeerBlock::Write() const
{
  TPackWriter w = Start(TPeerKind::Block, BodySize);
  w.I32(B + 0, Receiver.value);
  w.TextBytes(B + 4, kTransferKeyMax, Key);
  w.I32(B + 88, SegStart);
  w.I32(B + 92, SegEnd);
  w.I64(B + 96, Position);
  // Data over 1300 bytes is cut to 1300, and the length written is that of the cut view, so the
  // length and the bytes agree.
  const QByteArrayView data = QByteArrayView(Data).first(std::min<qsizetype>(Data.size(), kFileBlockData));
  w.I32(B + 104, qint32(data.size()));
  w.Bytes(DataAt, data);
  // The digest is copied as given, up to 16 bytes; it is not computed here.
  w.Bytes(DigestAt, QByteArrayView(Digest).first(std::min<qsizetype>(Digest.size(), 16)));
  w.I32(B + 1424, SegIndex);
  PutEndpoint(w, 1428, 1444, Forward);
  return w.take();
}

TParseResult<TPeerBlock> TPeerBlock::Read(QByteArrayView datagram)
{
  TPackReader r(datagram, "PeerBlock");
  TPeerBlock b;
  Check(r, TPeerKind::Block, BodySize);
  b.Receiver = TUserNo(r.I32(B + 0));
  b.Key = r.TextBytes(B + 4, kTransferKeyMax);
  b.SegStart = r.I32(B + 88);
  b.SegEnd = r.I32(B + 92);
  b.Position = r.I64(B + 96);
  const qint32 len = r.I32(B + 104);
  // A length outside 0..1300 fails before any slice is taken. A length of 1500, for example, would
  // run from 109 past the digest at 1409.
  if (r.ok() && (len < 0 || len > kFileBlockData)) {
    r.Fail(QStringLiteral("block data length %1 outside 0..%2").arg(len).arg(kFileBlockData));
  }
  if (r.ok()) {
    // Only len bytes are taken; the rest of the 1300-byte field is skipped.
    b.Data = r.Bytes(TPeerBlock::DataAt, len);
  }
  // The later fields are still read after a failure, and r.Finish receives the reader's state.
  b.Digest = r.Bytes(TPeerBlock::DigestAt, 16);
  b.SegIndex = r.I32(B + 1424);
  b.Forward = GetEndpoint(r, 1428, 1444);
  return r.Finish(b);
}

// --- Desktop-viewing heads ---------------------------------------------------------------------------------------

QByteArray TPeerHead::Write() const
{
  // Only PeerData carries a payload, plus one trailing byte. With 100 payload bytes the datagram
  // is 1 + 56 + 101 = 158 bytes. PeerControl has just the head.
  const bool data = Kind == TPeerKind::Data;
  const int payload = data ? int(Payload.size()) : 0;
  TPackWriter w = Start(Kind, HeadSize + (data ? payload + 1 : 0));
  w.I32(B + 0, Receiver);
  w.I32(B + 4, Sender);
  w.I32(B + 8, Chunks);
  w.I32(B + 12, ChunkIndex);
  // For PeerData the length field comes from Payload, not DataLength, so the field on the wire
  // always matches the bytes sent.
  w.I32(B + 16, data ? payload : DataLength);
  w.I32(B + 20, TotalLength);
  w.I32(B + 24, Width);
  w.I32(B + 28, Height);
  w.I32(B + 32, Frame);
  PutEndpoint(w, 36, 52, Forward);
  if (data) {
    // The extra byte after the payload is counted in the size but not written here.
    w.Bytes(B + HeadSize, Payload);
  }
  return w.take();
}

TParseResult<TPeerHead> TPeerHead::Read(QByteArrayView datagram)
{
  TPackReader r(datagram, "PeerHead");
  TPeerHead b;
  // Control is expected and Data is the alternative; the kind found decides below whether a
  // payload is read.
  b.Kind = Check(r, TPeerKind::Control, HeadSize, TPeerKind::Data);
  b.Receiver = r.I32(B + 0);
  b.Sender = r.I32(B + 4);
  b.Chunks = r.I32(B + 8);
  b.ChunkIndex = r.I32(B + 12);
  b.DataLength = r.I32(B + 16);
  b.TotalLength = r.I32(B + 20);
  b.Width = r.I32(B + 24);
  b.Height = r.I32(B + 28);
  b.Frame = r.I32(B + 32);
  b.Forward = GetEndpoint(r, 36, 52);
  if (r.ok() && b.Kind == TPeerKind::Data) {
    // Room is measured from the actual datagram, so a missing trailing byte is tolerated. For
    // example, a 157-byte datagram still leaves 100 bytes of room for a length of 100.
    const qint64 room = qint64(datagram.size()) - B - HeadSize;
    if (b.DataLength < 0 || b.DataLength > room) {
      r.Fail(QStringLiteral("peer data length %1 over the %2 bytes that follow the head").arg(b.DataLength).arg(room));
    } else {
      b.Payload = r.Bytes(B + HeadSize, b.DataLength);
    }
  }
  return r.Finish(b);
}

std::optional<TPeerEndpoint> PeerForwardOf(QByteArrayView datagram)
{
  // Reads only the forward endpoint, at the same offsets the full codecs use, without checking any
  // other field.
  const auto kind = PeekPeerKind(datagram);
  if (!kind) {
    return std::nullopt;
  }
  int need = 0, addr = 0, port = 0;
  switch (TPeerKind(*kind)) {
  case TPeerKind::Block: need = TPeerBlock::BodySize, addr = 1428, port = 1444; break;
  case TPeerKind::Request: need = TPeerRequest::BodySize, addr = 108, port = 124; break;
  case TPeerKind::Data:
  // Data and Control share the head layout. Only the 56-byte head must be present, not a Data
  // payload.
  case TPeerKind::Control: need = TPeerHead::HeadSize, addr = 36, port = 52; break;
  default: return std::nullopt;
  }
  TPackReader r(datagram, "peer forward address");
  // The result of Need is not tested here; the r.ok() check after the endpoint read decides.
  r.Need(B + need);
  TPeerEndpoint e = GetEndpoint(r, addr, port);
  if (!r.ok()) {
    return std::nullopt;
  }
  return e;
}
