#include "uPackSession.h"

#include "uMD5.h"

#include <QMessageAuthenticationCode>
#include <QtEndian>

using C = TCmdCode;

// --- Header-only commands ----------------------------------------------------------------------------------------

std::optional<THeadOnlyShape> HeadOnlyShape(TCmdCode code)
{
  switch (code) {
  case C::CmdShakeHand:
  case C::CmdGetFriendList:
  case C::CmdGetOfflineMsg:
  case C::CmdGetEmotionList:
  case C::CmdGetEmotion3DList: return THeadOnlyShape{26, HeadLayout::S};
  case C::CmdGetGroupList: return THeadOnlyShape{26, HeadLayout::SNoKey};
  case C::CmdGetCrowdList: return THeadOnlyShape{26, HeadLayout::C};
  case C::CmdGetRoomList:
  case C::CmdGetFavoriteRooms:
  case C::CmdGetRoomClass: return THeadOnlyShape{26, HeadLayout::UserAt22};
  case C::CmdGetTransAddr: return THeadOnlyShape{22, HeadLayout::GetTransAddr};
  case C::CmdFreeTransAddr: return THeadOnlyShape{18, HeadLayout::FreeTransAddr};
  case C::CmdServerTest: return THeadOnlyShape{22, HeadLayout::None};
  case C::AnsServerTest:
  case C::CmdServerClose: return THeadOnlyShape{26, HeadLayout::None};
  default: return std::nullopt;
  }
}

QByteArray TCmdHeadOnly::Write() const
{
  const auto shape = HeadOnlyShape(Code);
  Q_ASSERT(shape);
  if (!shape) {
    return {};
  }
  TPackWriter w(shape->length);
  WriteHead(w, Code, shape->layout, Head);
  return w.take();
}

TParseResult<TCmdHeadOnly> TCmdHeadOnly::Read(QByteArrayView packet)
{
  TPackReader r(packet, "header-only command");
  const auto code = PeekCmdCode(packet);
  const auto shape = code ? HeadOnlyShape(static_cast<TCmdCode>(*code)) : std::nullopt;
  if (!shape) {
    r.Fail(QStringLiteral("not a header-only command"));
    return r.Finish(TCmdHeadOnly{});
  }
  TCmdHeadOnly b;
  b.Code = ReadStart(r, {static_cast<TCmdCode>(*code)}, shape->length);
  b.Head = ReadHead(r, shape->layout);
  return r.Finish(b);
}

// --- Login -------------------------------------------------------------------------------------------------------

QByteArray TCmdLogin::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdLogin, HeadLayout::L, Head);
  w.TextBytes(26, 32, Digest.toLatin1());
  w.U8(59, LoginStatus);
  return w.take();
}

TParseResult<TCmdLogin> TCmdLogin::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdLogin");
  TCmdLogin b;
  ReadStart(r, {C::CmdLogin}, Length);
  b.Head = ReadHead(r, HeadLayout::L);
  b.Digest = QString::fromLatin1(r.TextBytes(26, 32));
  b.LoginStatus = r.U8(59);
  return r.Finish(b);
}

QByteArray TAnsLogin::Write() const
{
  // A refusal carries its reason at 22 and is still at least as long as an answer with the record.
  const QByteArray reason = Result == 0 ? QByteArray() : GbkCut(Reason, 255);
  TPackWriter w(qMax(Length, 23 + int(reason.size())));
  WriteHead(w, C::AnsLogin, HeadLayout::None, {});
  w.I32(14, UserID.value);
  w.I32(18, Result);
  if (Result == 0) {
    WriteUserRec(w, RecordAt, Own);
  } else {
    w.TextBytes(22, 255, reason);
  }
  return w.take();
}

TParseResult<TAnsLogin> TAnsLogin::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsLogin");
  TAnsLogin b;
  ReadStart(r, {C::AnsLogin}, 23);
  b.UserID = TUserNo(r.I32(14));
  b.Result = r.I32(18);
  if (b.Result == 0) {
    b.Own = ReadUserRec(r, RecordAt);
  } else {
    b.Reason = r.OpenText(22);
  }
  return r.Finish(b);
}

// --- Status ------------------------------------------------------------------------------------------------------

namespace {
const THeadLayout& StatusLayout(TCmdCode code)
{
  return code == C::CmdNotifyOnline ? HeadLayout::NotifyOnline : HeadLayout::S;
}
}  // namespace

QByteArray TCmdStatus::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, Code, StatusLayout(Code), Head);
  w.U8(26, Status);
  return w.take();
}

TParseResult<TCmdStatus> TCmdStatus::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdChangeState");
  TCmdStatus b;
  b.Code = ReadStart(r, {C::CmdChangeState, C::CmdNotifyOnline}, Length);
  b.Head = ReadHead(r, StatusLayout(b.Code));
  b.Status = r.U8(26);
  return r.Finish(b);
}

QByteArray TAnsChangeState::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::AnsChangeState, HeadLayout::None, {});
  w.I32(14, UserID.value);
  w.I32(18, Reason);
  w.U8(22, Status);
  return w.take();
}

TParseResult<TAnsChangeState> TAnsChangeState::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsChangeState");
  TAnsChangeState b;
  ReadStart(r, {C::AnsChangeState}, Length);
  b.UserID = TUserNo(r.I32(14));
  b.Reason = r.I32(18);
  b.Status = r.U8(22);
  return r.Finish(b);
}

QByteArray TCmdFriendState::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdFriendState, HeadLayout::None, {});
  w.I32(14, Friend.value);
  w.U8(22, Status);
  return w.take();
}

TParseResult<TCmdFriendState> TCmdFriendState::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdFriendState");
  TCmdFriendState b;
  ReadStart(r, {C::CmdFriendState}, Length);
  b.Friend = TUserNo(r.I32(14));
  b.Status = r.U8(22);
  return r.Finish(b);
}

QByteArray TAnsShakeHand::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::AnsShakeHand, HeadLayout::None, {});
  w.I32(8, NetAddr);
  w.U16(12, NetPort);
  w.I32(22, OnlineCount);
  return w.take();
}

TParseResult<TAnsShakeHand> TAnsShakeHand::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsShakeHand");
  TAnsShakeHand b;
  ReadStart(r, {C::AnsShakeHand}, Length);
  b.NetAddr = r.I32(8);
  b.NetPort = r.U16(12);
  b.OnlineCount = r.I32(22);
  return r.Finish(b);
}

// --- System notices ----------------------------------------------------------------------------------------------

QByteArray TCmdRegisterNotify::Write() const
{
  const QByteArray nick = GbkCut(NickName, 255);
  TPackWriter w(MinLength + int(nick.size()));
  WriteHead(w, C::CmdRegisterNotify, HeadLayout::None, {});
  w.I32(18, NewUser.value);
  w.Text(22, 32, Password);
  w.TextBytes(55, 255, nick);
  return w.take();
}

TParseResult<TCmdRegisterNotify> TCmdRegisterNotify::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdRegisterNotify");
  TCmdRegisterNotify b;
  ReadStart(r, {C::CmdRegisterNotify}, MinLength);
  b.NewUser = TUserNo(r.I32(18));
  b.Password = r.Text(22, 32);
  b.NickName = r.OpenText(55, TTextClean::Clean);
  return r.Finish(b);
}

QByteArray TCmdSystemMessage::Write() const
{
  const QByteArray text = GbkCut(Text, 255);
  TPackWriter w(MinLength + int(text.size()));
  WriteHead(w, C::CmdSystemMessage, HeadLayout::None, {});
  w.U8(14, Kind);
  w.TextBytes(19, 255, text);
  return w.take();
}

TParseResult<TCmdSystemMessage> TCmdSystemMessage::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdSystemMessage");
  TCmdSystemMessage b;
  ReadStart(r, {C::CmdSystemMessage}, MinLength);
  b.Kind = r.U8(14);
  b.Text = r.OpenText(19);
  return r.Finish(b);
}

// --- Token exchange ----------------------------------------------------------------------------------------------

QByteArray TCmdToken::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::CmdToken, HeadLayout::None, {});
  w.I32(14, ServerAddr);
  return w.take();
}

TParseResult<TCmdToken> TCmdToken::Read(QByteArrayView packet)
{
  TPackReader r(packet, "CmdToken");
  TCmdToken b;
  ReadStart(r, {C::CmdToken}, Length);
  b.ServerAddr = r.I32(14);
  return r.Finish(b);
}

QByteArray TAnsToken::Write() const
{
  TPackWriter w(Length);
  WriteHead(w, C::AnsToken, HeadLayout::None, {});
  w.I32(8, SessionKey);
  w.I32(14, ServerIP);
  w.I32(18, SessionID.value);
  return w.take();
}

TParseResult<TAnsToken> TAnsToken::Read(QByteArrayView packet)
{
  TPackReader r(packet, "AnsToken");
  TAnsToken b;
  ReadStart(r, {C::AnsToken}, Length);
  b.SessionKey = r.I32(8);
  b.ServerIP = r.I32(14);
  b.SessionID = TSessionId(r.I32(18));
  return r.Finish(b);
}

QString RegisterTicket(TSessionId session, qint32 netKey)
{
  return MD5Hex(QStringLiteral("register:%1:%2").arg(session.value).arg(netKey).toLatin1());
}

QByteArray RelayTicket(TSessionId session, qint32 netKey, TUserNo user)
{
  const QByteArray key = QStringLiteral("relay:%1:%2").arg(session.value).arg(netKey).toLatin1();
  QByteArray message(4, '\0');
  qToLittleEndian(user.value, message.data());
  return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256).left(kRelayTicketSize);
}
