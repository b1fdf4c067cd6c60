/*
 * Encodes and decodes the call, file-transfer, desktop-viewing and media relay messages declared
 * in uPackMedia.h. Each signalling body states its offsets once in a Fields template, which
 * WriteBody and ReadBody run with a field writer or reader. Relay control datagrams use the local
 * WriteRelay and ReadRelay instead: they have no packet head, only a leading int32 code and an
 * exact length. TCmdTransLogin is coded by hand. The media data path (media pack, resend request,
 * audio and video heads) is put and got in place with the little-endian helpers, and any mismatch
 * gives std::nullopt rather than a failure reason.
 */
#include "uPackMedia.h"

#include "uPackFields.h"

using C = TCmdCode;
using enum TTextClean;

// --- Own relay endpoint ------------------------------------------------------------------------------------------

template <class IO, class B>
void TAnsTransAddr::Fields(IO& io, B& b)
{
  io.I32(14, b.User);
  io.I32(18, b.RelayAddr);
  // RelayPort goes through the unsigned 16-bit calls, so a port above 32767 keeps its value on
  // both sides.
  io.U16(22, b.RelayPort);
}

QByteArray TAnsTransAddr::Write() const
{
  return WriteBody(*this, C::AnsTransAddr, Length);
}

TParseResult<TAnsTransAddr> TAnsTransAddr::Read(QByteArrayView packet)
{
  // Length is passed as the minimum length, so ReadStart refuses any packet shorter than 26 bytes.
  return ReadBody<TAnsTransAddr>(packet, "AnsTransAddr", {C::AnsTransAddr}, Length);
}

// --- Calls -------------------------------------------------------------------------------------------------------

template <class IO, class B>
void TCmdPeerAddress::Fields(IO& io, B& b)
{
  // Bytes between the stated fields (for example 34 to 44) are neither written nor read by Fields.
  io.I32(30, b.Receiver);
  io.I32(45, b.Sender);
  // With Clean the nickname is cleaned only when read; a written nickname goes out as given.
  // CleanBoth would clean it in both directions.
  io.Text(49, 30, b.NickName, Clean);
  io.IPText(100, b.RelayAddr);
  io.I32(116, b.RelayPort);
}

QByteArray TCmdPeerAddress::Write() const
{
  return WriteBody(*this, C::CmdPeerAddress, Length);
}

TParseResult<TCmdPeerAddress> TCmdPeerAddress::Read(QByteArrayView packet)
{
  return ReadBody<TCmdPeerAddress>(packet, "CmdPeerAddress", {C::CmdPeerAddress}, Length);
}

// An empty layout: writing gives the head and code padded to 117 bytes, and reading checks only
// the code and minimum length through ReadStart.
template <class IO, class B>
void TCmdPeerAddressAck::Fields(IO&, B&)
{}

QByteArray TCmdPeerAddressAck::Write() const
{
  return WriteBody(*this, C::CmdPeerAddressAck, Length);
}

TParseResult<TCmdPeerAddressAck> TCmdPeerAddressAck::Read(QByteArrayView packet)
{
  return ReadBody<TCmdPeerAddressAck>(packet, "CmdPeerAddressAck", {C::CmdPeerAddressAck}, Length);
}

template <class IO, class B>
void TCmdVideoRequest::Fields(IO& io, B& b)
{
  io.Text(30, 10, b.CallId);
  io.I32(41, b.Receiver);
  io.I32(45, b.Sender);
  io.Text(49, 30, b.NickName, Clean);
  io.IPText(140, b.RelayAddr);
  io.I32(156, b.RelayPort);
}

QByteArray TCmdVideoRequest::Write() const
{
  // The body's own Code is written, so one layout serves both the single and the multi variant.
  // Read accepts either code, and ReadBody stores the one it found in Code because this struct has
  // that member.
  return WriteBody(*this, Code, Length);
}

TParseResult<TCmdVideoRequest> TCmdVideoRequest::Read(QByteArrayView packet)
{
  return ReadBody<TCmdVideoRequest>(packet, "CmdVideoRequest", {C::CmdVideoRequest, C::CmdMultiVideoRequest}, Length);
}

template <class IO, class B>
void TCmdVideoCancel::Fields(IO& io, B& b)
{
  // Here Receiver comes before CallId, unlike in the request, so each command keeps its own
  // offsets and none may be copied between them.
  io.I32(28, b.Receiver);
  io.Text(32, 10, b.CallId);
  io.I32(44, b.Sender);
  io.Text(48, 30, b.NickName, Clean);
}

QByteArray TCmdVideoCancel::Write() const
{
  return WriteBody(*this, Code, Length);
}

TParseResult<TCmdVideoCancel> TCmdVideoCancel::Read(QByteArrayView packet)
{
  return ReadBody<TCmdVideoCancel>(packet, "CmdVideoCancel", {C::CmdVideoCancel, C::CmdMultiVideoCancel}, Length);
}

template <class IO, class B>
void TCmdVideoResponse::Fields(IO& io, B& b)
{
  io.I32(26, b.Receiver);
  io.Text(30, 10, b.CallId);
  io.I32(41, b.Sender);
  io.Text(45, 30, b.NickName, Clean);
  // On reading, only the byte value 1 counts as accepted. On writing, the byte is always 1 or 0.
  io.Flag(76, b.Accept);
  io.IPText(137, b.RelayAddr);
  io.I32(153, b.RelayPort);
}

QByteArray TCmdVideoResponse::Write() const
{
  return WriteBody(*this, Code, Length);
}

TParseResult<TCmdVideoResponse> TCmdVideoResponse::Read(QByteArrayView packet)
{
  return ReadBody<TCmdVideoResponse>(packet, "CmdVideoResponse", {C::CmdVideoResponse, C::CmdMultiVideoResponse},
                                     Length);
}

template <class IO, class B>
void TCmdVideoStop::Fields(IO& io, B& b)
{
  io.I32(27, b.Receiver);
  io.Text(31, 10, b.CallId);
  io.I32(42, b.Sender);
  io.Text(46, 30, b.NickName, Clean);
}

QByteArray TCmdVideoStop::Write() const
{
  return WriteBody(*this, Code, Length);
}

TParseResult<TCmdVideoStop> TCmdVideoStop::Read(QByteArrayView packet)
{
  return ReadBody<TCmdVideoStop>(packet, "CmdVideoStop", {C::CmdVideoStop, C::CmdMultiVideoStop}, Length);
}

// --- Peer-link addresses -----------------------------------------------------------------------------------------

template <class IO, class P>
void TPeerAddrs::Fields(IO& io, P& a, int o)
{
  // Offsets are relative to o. In TCmdFileRequest, o = 262 puts the local port at 278, the public
  // address at 282 and the public port at 298, ending exactly at the 302-byte length.
  io.IPText(o + 0, a.LocalAddr);
  io.I32(o + 16, a.LocalPort);
  io.IPText(o + 20, a.PublicAddr);
  io.I32(o + 36, a.PublicPort);
}

// --- File transfer -----------------------------------------------------------------------------------------------

template <class IO, class B>
void TCmdFileRequest::Fields(IO& io, B& b)
{
  // WriteBody has already put the code with HeadLayout::None. This call writes the SNoKey head
  // fields over that, and on reading fills b.Head from the same layout.
  io.Head(HeadLayout::SNoKey, b.Head);
  io.I32(26, b.RelayServer);
  io.I32(30, b.Receiver);
  io.I32(34, b.Sender);
  io.Text(38, 32, b.FileId);
  io.Text(71, 80, b.TransferKey);
  io.Text(152, 100, b.FileName);
  // The 64-bit size fills 253 to 260, so the flag follows at 261.
  io.I64(253, b.FileSize);
  io.Flag(261, b.Screenshot);
  io.Part(262, b.Addrs);
}

QByteArray TCmdFileRequest::Write() const
{
  return WriteBody(*this, C::CmdFileRequest, Length);
}

TParseResult<TCmdFileRequest> TCmdFileRequest::Read(QByteArrayView packet)
{
  return ReadBody<TCmdFileRequest>(packet, "CmdFileRequest", {C::CmdFileRequest}, Length);
}

template <class IO, class B>
void TCmdFileAnswer::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::SNoKey, b.Head);
  io.I32(26, b.FileSender);
  io.Flag(30, b.Accept);
  io.Text(31, 80, b.TransferKey);
  // Flag runs first, so on reading the condition sees the Accept value just read. For a refusal,
  // Addrs stays default (empty texts, zero ports) whatever the packet holds at 112, and writing
  // leaves those bytes untouched.
  if (b.Accept) {
    io.Part(112, b.Addrs);
  }
}

QByteArray TCmdFileAnswer::Write() const
{
  return WriteBody(*this, C::CmdFileAnswer, Length);
}

TParseResult<TCmdFileAnswer> TCmdFileAnswer::Read(QByteArrayView packet)
{
  return ReadBody<TCmdFileAnswer>(packet, "CmdFileAnswer", {C::CmdFileAnswer}, Length);
}

template <class IO, class B>
void TCmdFileCancel::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::SNoKey, b.Head);
  io.I32(26, b.Receiver);
  io.Text(30, 80, b.TransferKey);
}

QByteArray TCmdFileCancel::Write() const
{
  return WriteBody(*this, C::CmdFileCancel, Length);
}

TParseResult<TCmdFileCancel> TCmdFileCancel::Read(QByteArrayView packet)
{
  return ReadBody<TCmdFileCancel>(packet, "CmdFileCancel", {C::CmdFileCancel}, Length);
}

template <class IO, class B>
void TCmdFileStep::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::SNoKey, b.Head);
  io.I32(26, b.Other);
  io.I32(30, b.Own);
  io.Text(34, 80, b.TransferKey);
}

QByteArray TCmdFileStep::Write() const
{
  return WriteBody(*this, Code, Length);
}

TParseResult<TCmdFileStep> TCmdFileStep::Read(QByteArrayView packet)
{
  // Both codes share one layout, and a refusal names "CmdFileStop" even for a CmdFileReady packet.
  return ReadBody<TCmdFileStep>(packet, "CmdFileStop", {C::CmdFileStop, C::CmdFileReady}, Length);
}

// --- Desktop viewing ---------------------------------------------------------------------------------------------

template <class IO, class B>
void TCmdReostRequest::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::SNoKey, b.Head);
  io.I32(26, b.RelayServer);
  io.I32(30, b.Friend);
  io.I32(34, b.Own);
  io.I32(38, b.ScreenWidth);
  io.I32(42, b.ScreenHeight);
  // The address part runs from 46 to 86, exactly the length.
  io.Part(46, b.Addrs);
}

QByteArray TCmdReostRequest::Write() const
{
  return WriteBody(*this, C::CmdReostRequest, Length);
}

TParseResult<TCmdReostRequest> TCmdReostRequest::Read(QByteArrayView packet)
{
  return ReadBody<TCmdReostRequest>(packet, "CmdReostRequest", {C::CmdReostRequest}, Length);
}

template <class IO, class B>
void TCmdReostEnd::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::SNoKey, b.Head);
  io.I32(26, b.Friend);
  io.I32(30, b.Own);
}

QByteArray TCmdReostEnd::Write() const
{
  return WriteBody(*this, Code, Length);
}

TParseResult<TCmdReostEnd> TCmdReostEnd::Read(QByteArrayView packet)
{
  // A refusal names "CmdReostStop" even when the packet was a CmdReostCancel.
  return ReadBody<TCmdReostEnd>(packet, "CmdReostStop", {C::CmdReostStop, C::CmdReostCancel}, Length);
}

template <class IO, class B>
void TCmdReostResponse::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::SNoKey, b.Head);
  io.I32(26, b.Friend);
  io.I32(30, b.Own);
  io.Flag(34, b.Accept);
  // As in TCmdFileAnswer, addresses are taken only when accepted. Here 35 + 40 = 75, the full
  // length.
  if (b.Accept) {
    io.Part(35, b.Addrs);
  }
}

QByteArray TCmdReostResponse::Write() const
{
  return WriteBody(*this, C::CmdReostResponse, Length);
}

TParseResult<TCmdReostResponse> TCmdReostResponse::Read(QByteArrayView packet)
{
  return ReadBody<TCmdReostResponse>(packet, "CmdReostResponse", {C::CmdReostResponse}, Length);
}

// --- Media relay datagrams ---------------------------------------------------------------------------------------

using namespace zavRelay;

void TMediaPackHead::Write(char* at) const
{
  // Only the 11-byte head is put; the caller's buffer must hold at least MediaHeadSize bytes, and
  // the payload is written elsewhere.
  PutU32(at, MediaPackMark);
  PutU32(at + 4, Sequence);
  PutU16(at + 8, Length);
  at[10] = char(Channel);
}

std::optional<TMediaPackHead> TMediaPackHead::Read(const char* data, int size)
{
  // The size is checked before the mark is read, so data shorter than 11 bytes is never read past
  // its end.
  if (size < MediaHeadSize || GetU32(data) != MediaPackMark)
    return std::nullopt;
  TMediaPackHead h;
  h.Sequence = GetU32(data + 4);
  h.Length = GetU16(data + 8);
  h.Channel = quint8(data[10]);
  // For example, Length 100 requires a datagram of exactly 111 bytes; a truncated payload and a
  // trailing byte are both refused. The channel value is not checked.
  if (size != int(h.Length) + MediaHeadSize)
    return std::nullopt;
  return h;
}

void TResendRequest::Write(char* at) const
{
  // Puts 9 bytes; the caller must provide at least ResendRequestSize bytes.
  PutU32(at, ResendMark);
  PutU32(at + 4, Sequence);
  at[8] = char(Channel);
}

QByteArray TResendRequest::Write() const
{
  // A zero-filled buffer of exactly ResendRequestSize bytes, filled in place by the overload
  // above.
  QByteArray d(ResendRequestSize, '\0');
  Write(d.data());
  return d;
}

std::optional<TResendRequest> TResendRequest::Read(const char* data, int size)
{
  // Any size other than exactly 9 is refused before a byte is read.
  if (size != ResendRequestSize || GetU32(data) != ResendMark)
    return std::nullopt;
  return TResendRequest{GetU32(data + 4), quint8(data[8])};
}

namespace {

void ReadCode(TPackReader& r, qint32 code, int length)
{
  // The length is checked first and returns early, so the code is never read from a datagram of
  // the wrong size. ReadRelay still runs Fields after a failure here, and r.Finish gives the
  // outcome.
  if (r.size() != length) {
    r.Fail(QStringLiteral("length %1, expected %2").arg(r.size()).arg(length));
    return;
  }
  if (r.I32(0) != code)
    r.Fail(QStringLiteral("code %1, expected %2").arg(r.I32(0)).arg(code));
}

// A relay datagram of exactly D::Length bytes under `code`, with the body's fields.
template <class D>
QByteArray WriteRelay(const D& d, qint32 code)
{
  // The buffer is exactly D::Length bytes with the code at 0. Unlike WriteBody there is no packet
  // head, so fields start at 4.
  TPackWriter w(D::Length);
  w.I32(0, code);
  TFieldWriter io(w);
  D::Fields(io, d);
  return w.take();
}

template <class D>
TParseResult<D> ReadRelay(QByteArrayView datagram, const char* what, qint32 code)
{
  TPackReader r(datagram, what);
  D d;
  ReadCode(r, code, D::Length);
  TFieldReader io(r);
  D::Fields(io, d);
  return r.Finish(std::move(d));
}

}  // namespace

QByteArray TCmdTransLogin::Write() const
{
  // Written by hand rather than through WriteRelay, because this datagram may carry either of two
  // codes while ReadCode checks for just one.
  TPackWriter w(Length);
  w.I32(0, Code);
  w.TextBytes(4, 20, Key);
  w.I32(25, User.value);
  w.I32(29, Own.value);
  PutFixedBytes(w, 33, TicketSize, Ticket);
  return w.take();
}

TParseResult<TCmdTransLogin> TCmdTransLogin::Read(QByteArrayView datagram)
{
  TPackReader r(datagram, "CmdTransLogin");
  TCmdTransLogin b;
  // A wrong length returns at once without reading any field. A wrong code is recorded as a
  // failure, but the fields are still read below.
  if (datagram.size() != Length) {
    r.Fail(QStringLiteral("length %1, expected %2").arg(datagram.size()).arg(Length));
    return r.Finish(b);
  }
  b.Code = r.I32(0);
  if (b.Code != CmdTransSendLogin && b.Code != CmdTransRecvLogin)
    r.Fail(QStringLiteral("code %1").arg(b.Code));
  b.Key = r.TextBytes(4, 20);
  b.User = TUserNo(r.I32(25));
  b.Own = TUserNo(r.I32(29));
  // The ticket fills 33 to 48; bytes 49 to 217 are neither read nor written.
  b.Ticket = GetFixedBytes(r, 33, TicketSize);
  return r.Finish(b);
}

template <class IO, class D>
void TAnsTransSendLogin::Fields(IO& io, D& d)
{
  io.U8(4, d.Result);
  io.I32(5, d.User);
}

QByteArray TAnsTransSendLogin::Write() const
{
  return WriteRelay(*this, AnsTransSendLogin);
}

TParseResult<TAnsTransSendLogin> TAnsTransSendLogin::Read(QByteArrayView datagram)
{
  return ReadRelay<TAnsTransSendLogin>(datagram, "AnsTransSendLogin", AnsTransSendLogin);
}

template <class IO, class D>
void TAnsTransRecvLogin::Fields(IO& io, D& d)
{
  io.I32(12, d.MediaAddr);
  io.U16(16, d.MediaPort);
  // Reading takes all 200 bytes as they stand, making 18 + 200 = 218. Writing puts at most 200
  // bytes of Text, and a shorter Text leaves the rest of the field untouched.
  io.Raw(18, TextSize, d.Text);
}

QByteArray TAnsTransRecvLogin::Write() const
{
  return WriteRelay(*this, AnsTransRecvLogin);
}

TParseResult<TAnsTransRecvLogin> TAnsTransRecvLogin::Read(QByteArrayView datagram)
{
  return ReadRelay<TAnsTransRecvLogin>(datagram, "AnsTransRecvLogin", AnsTransRecvLogin);
}

template <class IO, class D>
void TCmdTransSubscribe::Fields(IO& io, D& d)
{
  io.I32(4, d.User);
  // The mask goes through a signed int32 cast both ways, so bit 31 (channel 32) survives a round
  // trip.
  io.U32(8, d.Mask);
  io.I32(12, d.Viewer);
  // The ticket fills 16 to 31 and the cookie 32 to 39, ending at the 40-byte length.
  io.FixedBytes(16, TicketSize, d.Ticket);
  io.FixedBytes(32, CookieSize, d.Cookie);
}

QByteArray TCmdTransSubscribe::Write() const
{
  return WriteRelay(*this, CmdTransSubscribe);
}

TParseResult<TCmdTransSubscribe> TCmdTransSubscribe::Read(QByteArrayView datagram)
{
  return ReadRelay<TCmdTransSubscribe>(datagram, "CmdTransSubscribe", CmdTransSubscribe);
}

template <class IO, class D>
void TCmdTransLeave::Fields(IO& io, D& d)
{
  io.I32(4, d.User);
}

QByteArray TCmdTransLeave::Write() const
{
  return WriteRelay(*this, CmdTransLeave);
}

TParseResult<TCmdTransLeave> TCmdTransLeave::Read(QByteArrayView datagram)
{
  return ReadRelay<TCmdTransLeave>(datagram, "CmdTransLeave", CmdTransLeave);
}

// --- Media payloads ----------------------------------------------------------------------------------------------

void TAudioPackHead::Write(char* at) const
{
  // Puts the 16-byte head only, always with the constant Kind; the encoded audio follows at 16.
  PutU32(at, quint32(Kind));
  PutU32(at + 4, quint32(Sequence));
  PutU32(at + 8, Tick);
  PutU32(at + 12, quint32(Length));
}

std::optional<TAudioPackHead> TAudioPackHead::Read(const char* data, int size)
{
  // The size is checked before the kind is read, so fewer than 16 bytes are never read.
  if (size < Size || qint32(GetU32(data)) != Kind)
    return std::nullopt;
  TAudioPackHead h;
  h.Sequence = qint32(GetU32(data + 4));
  h.Tick = GetU32(data + 8);
  h.Length = qint32(GetU32(data + 12));
  // A negative length is refused, and the sum is taken in 64 bits so it cannot overflow. For
  // example, Length 100 requires exactly 116 bytes.
  if (h.Length < 0 || qint64(h.Length) + Size != size)
    return std::nullopt;
  return h;
}

void TVideoFrameHead::Write(char* at) const
{
  PutU32(at, quint32(Kind));
  PutU32(at + 4, quint32(Frame));
  PutU32(at + 8, quint32(Mode));
  PutU32(at + 12, quint32(Width));
  PutU32(at + 16, quint32(Height));
  PutU32(at + 20, quint32(Bits));
  PutU32(at + 24, Tick);
  // The single flag byte at 28 leaves DataLength and Carried unaligned at 29 and 33; PutU32 and
  // GetU32 work byte by byte, so alignment does not matter.
  at[28] = char(Flags);
  PutU32(at + 29, quint32(DataLength));
  PutU32(at + 33, quint32(Carried));
}

std::optional<TVideoFrameHead> TVideoFrameHead::ReadHead(const char* data, int size)
{
  // Only the size of at least 37 and the kind are checked; DataLength and Carried are taken as
  // they stand.
  if (size < Size || qint32(GetU32(data)) != Kind)
    return std::nullopt;
  TVideoFrameHead h;
  h.Frame = qint32(GetU32(data + 4));
  h.Mode = qint32(GetU32(data + 8));
  h.Width = qint32(GetU32(data + 12));
  h.Height = qint32(GetU32(data + 16));
  h.Bits = qint32(GetU32(data + 20));
  h.Tick = GetU32(data + 24);
  h.Flags = quint8(data[28]);
  h.DataLength = qint32(GetU32(data + 29));
  h.Carried = qint32(GetU32(data + 33));
  return h;
}

std::optional<TVideoFrameHead> TVideoFrameHead::ReadPackage(const char* data, int size)
{
  auto h = ReadHead(data, size);
  // For example, Carried 1000 requires exactly 1037 bytes. The 64-bit sum keeps a Carried near the
  // int32 maximum from overflowing.
  if (!h || h->Carried < 0 || qint64(h->Carried) + Size != size)
    return std::nullopt;
  return h;
}
