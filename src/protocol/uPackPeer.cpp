#include "uPackPeer.h"

#include <algorithm>

namespace {

// Body offsets are one past the kind byte.
constexpr int B = 1;

// Addresses are dotted ASCII, the same bytes in GBK: they skip the codec, which costs more than the rest of a
// block's fields (every block and request carries one).  Anything else goes through it as before.
bool IsAscii(QByteArrayView bytes)
{
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return quint8(c) < 0x80; });
}

void PutEndpoint(TPackWriter& w, int addrOffset, int portOffset, const TPeerEndpoint& e)
{
  const bool ascii = std::all_of(e.Addr.begin(), e.Addr.end(), [](QChar c) { return c.unicode() < 0x80; });
  if (ascii) {
    w.TextBytes(B + addrOffset, 15, e.Addr.toLatin1());
  } else {
    w.IPText(B + addrOffset, e.Addr);
  }
  w.I32(B + portOffset, e.Port);
}

TPeerEndpoint GetEndpoint(TPackReader& r, int addrOffset, int portOffset)
{
  TPeerEndpoint e;
  const QByteArray bytes = r.TextBytes(B + addrOffset, 15);
  e.Addr = IsAscii(bytes) ? QString::fromLatin1(bytes) : r.IPText(B + addrOffset);
  e.Port = r.I32(B + portOffset);
  return e;
}

TPackWriter Start(TPeerKind kind, int bodySize)
{
  TPackWriter w(B + bodySize);
  w.U8(0, quint8(kind));
  return w;
}

// The reader starts: the datagram holds the kind byte and `bodySize` bytes, and its kind is one of the two given.
TPeerKind Check(TPackReader& r, TPeerKind kind, int bodySize, std::optional<TPeerKind> other = std::nullopt)
{
  if (!r.Need(B + bodySize)) {
    return kind;
  }
  const auto k = TPeerKind(r.U8(0));
  if (k != kind && (!other || k != *other)) {
    r.Fail(QStringLiteral("peer datagram of kind 0x%1 where 0x%2 was expected")
               .arg(quint8(k), 2, 16, QLatin1Char('0'))
               .arg(quint8(kind), 2, 16, QLatin1Char('0')));
  }
  return k;
}

}  // namespace

std::optional<quint8> PeekPeerKind(QByteArrayView datagram)
{
  if (datagram.isEmpty()) {
    return std::nullopt;
  }
  return quint8(datagram[0]);
}

QByteArray WithRelayTag(QByteArrayView direct)
{
  QByteArray out;
  out.reserve(kPeerRelayTagSize + direct.size());
  out.append(kPeerRelayTag, kPeerRelayTagSize);
  out.append(direct.data(), direct.size());
  return out;
}

std::optional<QByteArrayView> StripRelayTag(QByteArrayView tagged)
{
  if (tagged.size() <= kPeerRelayTagSize || !tagged.startsWith(QByteArrayView(kPeerRelayTag, kPeerRelayTagSize))) {
    return std::nullopt;
  }
  return tagged.sliced(kPeerRelayTagSize);
}

// --- Registration and hole punching ------------------------------------------------------------------------------

QByteArray TPeerRegister::Write() const
{
  TPackWriter w = Start(TPeerKind::Register, BodySize);
  w.I32(B + 0, User.value);
  PutEndpoint(w, 4, 20, Local);
  PutEndpoint(w, 24, 40, Public);
  w.I32(B + 44, Peer.value);
  PutFixedBytes(w, B + 48, TicketSize, Ticket);
  PutFixedBytes(w, B + 64, CookieSize, Cookie);
  return w.take();
}

TParseResult<TPeerRegister> TPeerRegister::Read(QByteArrayView datagram)
{
  TPackReader r(datagram, "PeerRegister");
  TPeerRegister b;
  Check(r, TPeerKind::Register, BodySize);
  b.User = TUserNo(r.I32(B + 0));
  b.Local = GetEndpoint(r, 4, 20);
  b.Public = GetEndpoint(r, 24, 40);
  b.Peer = TUserNo(r.I32(B + 44));
  b.Ticket = GetFixedBytes(r, B + 48, TicketSize);
  b.Cookie = GetFixedBytes(r, B + 64, CookieSize);
  return r.Finish(b);
}

QByteArray TPeerIntroduce::Write() const
{
  TPackWriter w = Start(TPeerKind::Introduce, BodySize);
  w.I32(B + 0, Peer.value);
  w.I32(B + 4, Own.value);
  PutEndpoint(w, 8, 24, PeerPublic);
  PutEndpoint(w, 28, 44, OwnLocal);
  PutEndpoint(w, 48, 64, OwnPublic);
  return w.take();
}

TParseResult<TPeerIntroduce> TPeerIntroduce::Read(QByteArrayView datagram)
{
  TPackReader r(datagram, "PeerIntroduce");
  TPeerIntroduce b;
  Check(r, TPeerKind::Introduce, BodySize);
  b.Peer = TUserNo(r.I32(B + 0));
  b.Own = TUserNo(r.I32(B + 4));
  b.PeerPublic = GetEndpoint(r, 8, 24);
  b.OwnLocal = GetEndpoint(r, 28, 44);
  b.OwnPublic = GetEndpoint(r, 48, 64);
  return r.Finish(b);
}

QByteArray TPeerPunch::Write() const
{
  TPackWriter w = Start(Kind, BodySize);
  w.I32(B + 0, Peer.value);
  w.I32(B + 4, Own.value);
  PutEndpoint(w, 8, 24, Tried);
  return w.take();
}

TParseResult<TPeerPunch> TPeerPunch::Read(QByteArrayView datagram)
{
  TPackReader r(datagram, "PeerPunch");
  TPeerPunch b;
  b.Kind = Check(r, TPeerKind::Punch, BodySize, TPeerKind::PunchAsk);
  b.Peer = TUserNo(r.I32(B + 0));
  b.Own = TUserNo(r.I32(B + 4));
  b.Tried = GetEndpoint(r, 8, 24);
  return r.Finish(b);
}

QByteArray TPeerPunchReply::Write() const
{
  TPackWriter w = Start(TPeerKind::PunchReply, SentSize);
  w.I32(B + 0, Peer.value);
  w.I32(B + 4, Own.value);
  PutEndpoint(w, 8, 24, PeerPublic);
  PutEndpoint(w, 28, 44, PunchedTo);
  return w.take();
}

TParseResult<TPeerPunchReply> TPeerPunchReply::Read(QByteArrayView datagram)
{
  TPackReader r(datagram, "PeerPunchReply");
  TPeerPunchReply b;
  Check(r, TPeerKind::PunchReply, SentSize);
  b.Peer = TUserNo(r.I32(B + 0));
  b.Own = TUserNo(r.I32(B + 4));
  b.PeerPublic = GetEndpoint(r, 8, 24);
  b.PunchedTo = GetEndpoint(r, 28, 44);
  return r.Finish(b);
}

QByteArray TPeerSpeedProbe::Write() const
{
  TPackWriter w = Start(TPeerKind::SpeedProbe, BodySize);
  w.I32(B + 0, qint32(SendTick));
  w.I32(B + 4, qint32(CreationTick));
  return w.take();
}

TParseResult<TPeerSpeedProbe> TPeerSpeedProbe::Read(QByteArrayView datagram)
{
  TPackReader r(datagram, "PeerSpeedProbe");
  TPeerSpeedProbe b;
  Check(r, TPeerKind::SpeedProbe, BodySize);
  b.SendTick = quint32(r.I32(B + 0));
  b.CreationTick = quint32(r.I32(B + 4));
  return r.Finish(b);
}

// --- File blocks -------------------------------------------------------------------------------------------------

QByteArray TPeerRequest::Write() const
{
  TPackWriter w = Start(TPeerKind::Request, BodySize);
  w.I32(B + 0, Sender.value);
  w.TextBytes(B + 4, kTransferKeyMax, Key);
  w.I64(B + 88, Position);
  w.I32(B + 96, SegStart);
  w.I32(B + 100, SegEnd);
  w.I32(B + 104, SegIndex);
  PutEndpoint(w, 108, 124, Forward);
  w.I32(B + 128, Received);
  return w.take();
}

TParseResult<TPeerRequest> TPeerRequest::Read(QByteArrayView datagram)
{
  TPackReader r(datagram, "PeerRequest");
  TPeerRequest b;
  Check(r, TPeerKind::Request, BodySize);
  b.Sender = TUserNo(r.I32(B + 0));
  b.Key = r.TextBytes(B + 4, kTransferKeyMax);
  b.Position = r.I64(B + 88);
  b.SegStart = r.I32(B + 96);
  b.SegEnd = r.I32(B + 100);
  b.SegIndex = r.I32(B + 104);
  b.Forward = GetEndpoint(r, 108, 124);
  b.Received = r.I32(B + 128);
  return r.Finish(b);
}

static_assert(TPeerBlock::DataAt == B + 108 && TPeerBlock::DigestAt == B + 1408);

QByteArray TPeerBlock::Write() const
{
  TPackWriter w = Start(TPeerKind::Block, BodySize);
  w.I32(B + 0, Receiver.value);
  w.TextBytes(B + 4, kTransferKeyMax, Key);
  w.I32(B + 88, SegStart);
  w.I32(B + 92, SegEnd);
  w.I64(B + 96, Position);
  const QByteArrayView data = QByteArrayView(Data).first(std::min<qsizetype>(Data.size(), kFileBlockData));
  w.I32(B + 104, qint32(data.size()));
  w.Bytes(DataAt, data);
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
  if (r.ok() && (len < 0 || len > kFileBlockData)) {
    r.Fail(QStringLiteral("block data length %1 outside 0..%2").arg(len).arg(kFileBlockData));
  }
  if (r.ok()) {
    b.Data = r.Bytes(TPeerBlock::DataAt, len);
  }
  b.Digest = r.Bytes(TPeerBlock::DigestAt, 16);
  b.SegIndex = r.I32(B + 1424);
  b.Forward = GetEndpoint(r, 1428, 1444);
  return r.Finish(b);
}

// --- Desktop-viewing heads ---------------------------------------------------------------------------------------

QByteArray TPeerHead::Write() const
{
  const bool data = Kind == TPeerKind::Data;
  const int payload = data ? int(Payload.size()) : 0;
  TPackWriter w = Start(Kind, HeadSize + (data ? payload + 1 : 0));
  w.I32(B + 0, Receiver);
  w.I32(B + 4, Sender);
  w.I32(B + 8, Chunks);
  w.I32(B + 12, ChunkIndex);
  w.I32(B + 16, data ? payload : DataLength);
  w.I32(B + 20, TotalLength);
  w.I32(B + 24, Width);
  w.I32(B + 28, Height);
  w.I32(B + 32, Frame);
  PutEndpoint(w, 36, 52, Forward);
  if (data) {
    w.Bytes(B + HeadSize, Payload);
  }
  return w.take();
}

TParseResult<TPeerHead> TPeerHead::Read(QByteArrayView datagram)
{
  TPackReader r(datagram, "PeerHead");
  TPeerHead b;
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
  const auto kind = PeekPeerKind(datagram);
  if (!kind) {
    return std::nullopt;
  }
  int need = 0, addr = 0, port = 0;
  switch (TPeerKind(*kind)) {
  case TPeerKind::Block: need = TPeerBlock::BodySize, addr = 1428, port = 1444; break;
  case TPeerKind::Request: need = TPeerRequest::BodySize, addr = 108, port = 124; break;
  case TPeerKind::Data:
  case TPeerKind::Control: need = TPeerHead::HeadSize, addr = 36, port = 52; break;
  default: return std::nullopt;
  }
  TPackReader r(datagram, "peer forward address");
  r.Need(B + need);
  TPeerEndpoint e = GetEndpoint(r, addr, port);
  if (!r.ok()) {
    return std::nullopt;
  }
  return e;
}
