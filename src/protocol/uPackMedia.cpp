#include "uPackMedia.h"

using C = TCmdCode;

// --- Own relay endpoint ------------------------------------------------------------------------------------------

QByteArray TAnsTransAddr::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::AnsTransAddr, HeadLayout::None, {});
  w.I32(14, User.value);
  w.I32(18, RelayAddr);
  w.U16(22, RelayPort);
  return w.take();
}

TParseResult<TAnsTransAddr> TAnsTransAddr::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsTransAddr");
  TAnsTransAddr b;
  ReadStart(r, {C::AnsTransAddr}, Length);
  b.User = TUserNo(r.I32(14));
  b.RelayAddr = r.I32(18);
  b.RelayPort = r.U16(22);
  return r.Finish(b);
}

// --- Calls -------------------------------------------------------------------------------------------------------

QByteArray TCmdPeerAddress::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdPeerAddress, HeadLayout::None, {});
  w.I32(30, Receiver.value);
  w.I32(45, Sender.value);
  w.Text(49, 30, NickName);
  w.IPText(100, RelayAddr);
  w.I32(116, RelayPort);
  return w.take();
}

TParseResult<TCmdPeerAddress> TCmdPeerAddress::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdPeerAddress");
  TCmdPeerAddress b;
  ReadStart(r, {C::CmdPeerAddress}, Length);
  b.Receiver = TUserNo(r.I32(30));
  b.Sender = TUserNo(r.I32(45));
  b.NickName = r.Text(49, 30, TTextClean::Clean);
  b.RelayAddr = r.IPText(100);
  b.RelayPort = r.I32(116);
  return r.Finish(b);
}

QByteArray TCmdPeerAddressAck::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdPeerAddressAck, HeadLayout::None, {});
  return w.take();
}

TParseResult<TCmdPeerAddressAck> TCmdPeerAddressAck::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdPeerAddressAck");
  ReadStart(r, {C::CmdPeerAddressAck}, Length);
  return r.Finish(TCmdPeerAddressAck{});
}

QByteArray TCmdVideoRequest::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, Code, HeadLayout::None, {});
  w.Text(30, 10, CallId);
  w.I32(41, Receiver.value);
  w.I32(45, Sender.value);
  w.Text(49, 30, NickName);
  w.IPText(140, RelayAddr);
  w.I32(156, RelayPort);
  return w.take();
}

TParseResult<TCmdVideoRequest> TCmdVideoRequest::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdVideoRequest");
  TCmdVideoRequest b;
  b.Code = ReadStart(r, {C::CmdVideoRequest, C::CmdMultiVideoRequest}, Length);
  b.CallId = r.Text(30, 10);
  b.Receiver = TUserNo(r.I32(41));
  b.Sender = TUserNo(r.I32(45));
  b.NickName = r.Text(49, 30, TTextClean::Clean);
  b.RelayAddr = r.IPText(140);
  b.RelayPort = r.I32(156);
  return r.Finish(b);
}

QByteArray TCmdVideoCancel::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, Code, HeadLayout::None, {});
  w.I32(28, Receiver.value);
  w.Text(32, 10, CallId);
  w.I32(44, Sender.value);
  w.Text(48, 30, NickName);
  return w.take();
}

TParseResult<TCmdVideoCancel> TCmdVideoCancel::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdVideoCancel");
  TCmdVideoCancel b;
  b.Code = ReadStart(r, {C::CmdVideoCancel, C::CmdMultiVideoCancel}, Length);
  b.Receiver = TUserNo(r.I32(28));
  b.CallId = r.Text(32, 10);
  b.Sender = TUserNo(r.I32(44));
  b.NickName = r.Text(48, 30, TTextClean::Clean);
  return r.Finish(b);
}

QByteArray TCmdVideoResponse::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, Code, HeadLayout::None, {});
  w.I32(26, Receiver.value);
  w.Text(30, 10, CallId);
  w.I32(41, Sender.value);
  w.Text(45, 30, NickName);
  w.U8(76, Accept ? 1 : 0);
  w.IPText(137, RelayAddr);
  w.I32(153, RelayPort);
  return w.take();
}

TParseResult<TCmdVideoResponse> TCmdVideoResponse::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdVideoResponse");
  TCmdVideoResponse b;
  b.Code = ReadStart(r, {C::CmdVideoResponse, C::CmdMultiVideoResponse}, Length);
  b.Receiver = TUserNo(r.I32(26));
  b.CallId = r.Text(30, 10);
  b.Sender = TUserNo(r.I32(41));
  b.NickName = r.Text(45, 30, TTextClean::Clean);
  b.Accept = r.U8(76) == 1;
  b.RelayAddr = r.IPText(137);
  b.RelayPort = r.I32(153);
  return r.Finish(b);
}

QByteArray TCmdVideoStop::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, Code, HeadLayout::None, {});
  w.I32(27, Receiver.value);
  w.Text(31, 10, CallId);
  w.I32(42, Sender.value);
  w.Text(46, 30, NickName);
  return w.take();
}

TParseResult<TCmdVideoStop> TCmdVideoStop::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdVideoStop");
  TCmdVideoStop b;
  b.Code = ReadStart(r, {C::CmdVideoStop, C::CmdMultiVideoStop}, Length);
  b.Receiver = TUserNo(r.I32(27));
  b.CallId = r.Text(31, 10);
  b.Sender = TUserNo(r.I32(42));
  b.NickName = r.Text(46, 30, TTextClean::Clean);
  return r.Finish(b);
}

// --- Peer-link addresses -----------------------------------------------------------------------------------------

void TPeerAddrs::Write(TPackWriter& w, int o) const
{
  w.IPText(o + 0, LocalAddr);
  w.I32(o + 16, LocalPort);
  w.IPText(o + 20, PublicAddr);
  w.I32(o + 36, PublicPort);
}

TPeerAddrs TPeerAddrs::Read(TPackReader& r, int o)
{
  TPeerAddrs a;
  a.LocalAddr = r.IPText(o + 0);
  a.LocalPort = r.I32(o + 16);
  a.PublicAddr = r.IPText(o + 20);
  a.PublicPort = r.I32(o + 36);
  return a;
}

// --- File transfer -----------------------------------------------------------------------------------------------

QByteArray TCmdFileRequest::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdFileRequest, HeadLayout::SNoKey, Head);
  w.I32(26, RelayServer);
  w.I32(30, Receiver.value);
  w.I32(34, Sender.value);
  w.Text(38, 32, FileId);
  w.Text(71, 80, TransferKey);
  w.Text(152, 100, FileName);
  w.I64(253, FileSize);
  w.U8(261, Screenshot ? 1 : 0);
  Addrs.Write(w, 262);
  return w.take();
}

TParseResult<TCmdFileRequest> TCmdFileRequest::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdFileRequest");
  TCmdFileRequest b;
  ReadStart(r, {C::CmdFileRequest}, Length);
  b.Head = ReadHead(r, HeadLayout::SNoKey);
  b.RelayServer = r.I32(26);
  b.Receiver = TUserNo(r.I32(30));
  b.Sender = TUserNo(r.I32(34));
  b.FileId = r.Text(38, 32);
  b.TransferKey = r.Text(71, 80);
  b.FileName = r.Text(152, 100);
  b.FileSize = r.I64(253);
  b.Screenshot = r.U8(261) == 1;
  b.Addrs = TPeerAddrs::Read(r, 262);
  return r.Finish(b);
}

QByteArray TCmdFileAnswer::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdFileAnswer, HeadLayout::SNoKey, Head);
  w.I32(26, FileSender.value);
  w.U8(30, Accept ? 1 : 0);
  w.Text(31, 80, TransferKey);
  if (Accept) {
    Addrs.Write(w, 112);
  }
  return w.take();
}

TParseResult<TCmdFileAnswer> TCmdFileAnswer::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdFileAnswer");
  TCmdFileAnswer b;
  ReadStart(r, {C::CmdFileAnswer}, Length);
  b.Head = ReadHead(r, HeadLayout::SNoKey);
  b.FileSender = TUserNo(r.I32(26));
  b.Accept = r.U8(30) == 1;
  b.TransferKey = r.Text(31, 80);
  if (b.Accept) {
    b.Addrs = TPeerAddrs::Read(r, 112);
  }
  return r.Finish(b);
}

QByteArray TCmdFileCancel::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdFileCancel, HeadLayout::SNoKey, Head);
  w.I32(26, Receiver.value);
  w.Text(30, 80, TransferKey);
  return w.take();
}

TParseResult<TCmdFileCancel> TCmdFileCancel::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdFileCancel");
  TCmdFileCancel b;
  ReadStart(r, {C::CmdFileCancel}, Length);
  b.Head = ReadHead(r, HeadLayout::SNoKey);
  b.Receiver = TUserNo(r.I32(26));
  b.TransferKey = r.Text(30, 80);
  return r.Finish(b);
}

QByteArray TCmdFileStep::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, Code, HeadLayout::SNoKey, Head);
  w.I32(26, Other.value);
  w.I32(30, Own.value);
  w.Text(34, 80, TransferKey);
  return w.take();
}

TParseResult<TCmdFileStep> TCmdFileStep::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdFileStop");
  TCmdFileStep b;
  b.Code = ReadStart(r, {C::CmdFileStop, C::CmdFileReady}, Length);
  b.Head = ReadHead(r, HeadLayout::SNoKey);
  b.Other = TUserNo(r.I32(26));
  b.Own = TUserNo(r.I32(30));
  b.TransferKey = r.Text(34, 80);
  return r.Finish(b);
}

// --- Desktop viewing ---------------------------------------------------------------------------------------------

QByteArray TCmdReostRequest::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdReostRequest, HeadLayout::SNoKey, Head);
  w.I32(26, RelayServer);
  w.I32(30, Friend.value);
  w.I32(34, Own.value);
  w.I32(38, ScreenWidth);
  w.I32(42, ScreenHeight);
  Addrs.Write(w, 46);
  return w.take();
}

TParseResult<TCmdReostRequest> TCmdReostRequest::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdReostRequest");
  TCmdReostRequest b;
  ReadStart(r, {C::CmdReostRequest}, Length);
  b.Head = ReadHead(r, HeadLayout::SNoKey);
  b.RelayServer = r.I32(26);
  b.Friend = TUserNo(r.I32(30));
  b.Own = TUserNo(r.I32(34));
  b.ScreenWidth = r.I32(38);
  b.ScreenHeight = r.I32(42);
  b.Addrs = TPeerAddrs::Read(r, 46);
  return r.Finish(b);
}

QByteArray TCmdReostEnd::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, Code, HeadLayout::SNoKey, Head);
  w.I32(26, Friend.value);
  w.I32(30, Own.value);
  return w.take();
}

TParseResult<TCmdReostEnd> TCmdReostEnd::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdReostStop");
  TCmdReostEnd b;
  b.Code = ReadStart(r, {C::CmdReostStop, C::CmdReostCancel}, Length);
  b.Head = ReadHead(r, HeadLayout::SNoKey);
  b.Friend = TUserNo(r.I32(26));
  b.Own = TUserNo(r.I32(30));
  return r.Finish(b);
}

QByteArray TCmdReostResponse::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdReostResponse, HeadLayout::SNoKey, Head);
  w.I32(26, Friend.value);
  w.I32(30, Own.value);
  w.U8(34, Accept ? 1 : 0);
  if (Accept) {
    Addrs.Write(w, 35);
  }
  return w.take();
}

TParseResult<TCmdReostResponse> TCmdReostResponse::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdReostResponse");
  TCmdReostResponse b;
  ReadStart(r, {C::CmdReostResponse}, Length);
  b.Head = ReadHead(r, HeadLayout::SNoKey);
  b.Friend = TUserNo(r.I32(26));
  b.Own = TUserNo(r.I32(30));
  b.Accept = r.U8(34) == 1;
  if (b.Accept) {
    b.Addrs = TPeerAddrs::Read(r, 35);
  }
  return r.Finish(b);
}

// --- Media relay datagrams ---------------------------------------------------------------------------------------

using namespace zavRelay;

void TMediaPackHead::Write(char* at) const
{
  PutU32(at, MediaPackMark);
  PutU32(at + 4, Sequence);
  PutU16(at + 8, Length);
  at[10] = char(Channel);
}

std::optional<TMediaPackHead> TMediaPackHead::Read(const char* data, int size)
{
  if (size < MediaHeadSize || GetU32(data) != MediaPackMark)
    return std::nullopt;
  TMediaPackHead h;
  h.Sequence = GetU32(data + 4);
  h.Length = GetU16(data + 8);
  h.Channel = quint8(data[10]);
  if (size != int(h.Length) + MediaHeadSize)
    return std::nullopt;
  return h;
}

void TResendRequest::Write(char* at) const
{
  PutU32(at, ResendMark);
  PutU32(at + 4, Sequence);
  at[8] = char(Channel);
}

QByteArray TResendRequest::Write() const
{
  QByteArray d(ResendRequestSize, '\0');
  Write(d.data());
  return d;
}

std::optional<TResendRequest> TResendRequest::Read(const char* data, int size)
{
  if (size != ResendRequestSize || GetU32(data) != ResendMark)
    return std::nullopt;
  return TResendRequest{GetU32(data + 4), quint8(data[8])};
}

namespace {

void ReadCode(TPackReader& r, qint32 code, int length)
{
  if (r.size() != length) {
    r.Fail(QStringLiteral("length %1, expected %2").arg(r.size()).arg(length));
    return;
  }
  if (r.I32(0) != code)
    r.Fail(QStringLiteral("code %1, expected %2").arg(r.I32(0)).arg(code));
}

}  // namespace

QByteArray TCmdTransLogin::Write() const
{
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
  b.Ticket = GetFixedBytes(r, 33, TicketSize);
  return r.Finish(b);
}

QByteArray TAnsTransSendLogin::Write() const
{
  TPackWriter w(Length);
  w.I32(0, AnsTransSendLogin);
  w.U8(4, Result);
  w.I32(5, User.value);
  return w.take();
}

TParseResult<TAnsTransSendLogin> TAnsTransSendLogin::Read(QByteArrayView datagram)
{
  TPackReader r(datagram, "AnsTransSendLogin");
  TAnsTransSendLogin b;
  ReadCode(r, AnsTransSendLogin, Length);
  b.Result = r.U8(4);
  b.User = TUserNo(r.I32(5));
  return r.Finish(b);
}

QByteArray TAnsTransRecvLogin::Write() const
{
  TPackWriter w(Length);
  w.I32(0, AnsTransRecvLogin);
  w.I32(12, MediaAddr);
  w.U16(16, MediaPort);
  w.Bytes(18, QByteArrayView(Text).first(std::min<qsizetype>(Text.size(), TextSize)));
  return w.take();
}

TParseResult<TAnsTransRecvLogin> TAnsTransRecvLogin::Read(QByteArrayView datagram)
{
  TPackReader r(datagram, "AnsTransRecvLogin");
  TAnsTransRecvLogin b;
  ReadCode(r, AnsTransRecvLogin, Length);
  b.MediaAddr = r.I32(12);
  b.MediaPort = r.U16(16);
  b.Text = r.Bytes(18, TextSize);
  return r.Finish(b);
}

QByteArray TCmdTransSubscribe::Write() const
{
  TPackWriter w(Length);
  w.I32(0, CmdTransSubscribe);
  w.I32(4, User.value);
  w.I32(8, qint32(Mask));
  w.I32(12, Viewer.value);
  PutFixedBytes(w, 16, TicketSize, Ticket);
  PutFixedBytes(w, 32, CookieSize, Cookie);
  return w.take();
}

TParseResult<TCmdTransSubscribe> TCmdTransSubscribe::Read(QByteArrayView datagram)
{
  TPackReader r(datagram, "CmdTransSubscribe");
  TCmdTransSubscribe b;
  ReadCode(r, CmdTransSubscribe, Length);
  b.User = TUserNo(r.I32(4));
  b.Mask = quint32(r.I32(8));
  b.Viewer = TUserNo(r.I32(12));
  b.Ticket = GetFixedBytes(r, 16, TicketSize);
  b.Cookie = GetFixedBytes(r, 32, CookieSize);
  return r.Finish(b);
}

QByteArray TCmdTransLeave::Write() const
{
  TPackWriter w(Length);
  w.I32(0, CmdTransLeave);
  w.I32(4, User.value);
  return w.take();
}

TParseResult<TCmdTransLeave> TCmdTransLeave::Read(QByteArrayView datagram)
{
  TPackReader r(datagram, "CmdTransLeave");
  TCmdTransLeave b;
  ReadCode(r, CmdTransLeave, Length);
  b.User = TUserNo(r.I32(4));
  return r.Finish(b);
}

// --- Media payloads ----------------------------------------------------------------------------------------------

void TAudioPackHead::Write(char* at) const
{
  PutU32(at, quint32(Kind));
  PutU32(at + 4, quint32(Sequence));
  PutU32(at + 8, Tick);
  PutU32(at + 12, quint32(Length));
}

std::optional<TAudioPackHead> TAudioPackHead::Read(const char* data, int size)
{
  if (size < Size || qint32(GetU32(data)) != Kind)
    return std::nullopt;
  TAudioPackHead h;
  h.Sequence = qint32(GetU32(data + 4));
  h.Tick = GetU32(data + 8);
  h.Length = qint32(GetU32(data + 12));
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
  at[28] = char(Flags);
  PutU32(at + 29, quint32(DataLength));
  PutU32(at + 33, quint32(Carried));
}

std::optional<TVideoFrameHead> TVideoFrameHead::ReadHead(const char* data, int size)
{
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
  if (!h || h->Carried < 0 || qint64(h->Carried) + Size != size)
    return std::nullopt;
  return h;
}
