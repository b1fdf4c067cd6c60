/*
 * Builds and reads the packets of session and system commands. Header-only commands take their
 * length and header placement from HeadOnlyShape. Each other body lists its fields once, by
 * offset, in a Fields template; Write hands the body, its code and its length to WriteBody, and
 * Read hands the accepted codes and minimum length to ReadBody, so both directions use the same
 * offsets. RegisterTicket and RelayTicket derive per-session proofs from a session id and the net
 * key given to that session.
 */
#include "uPackSession.h"

#include "uMD5.h"
#include "uPackFields.h"

#include <QMessageAuthenticationCode>
#include <QtEndian>

using C = TCmdCode;
using enum TTextClean;

// --- Header-only commands ----------------------------------------------------------------------------------------

std::optional<THeadOnlyShape> HeadOnlyShape(TCmdCode code)
{
  // Most header-only commands are 26 bytes; CmdGetTransAddr and CmdServerTest are 22 and
  // CmdFreeTransAddr 18. Any code not listed falls to nullopt, which Read turns into a refusal and
  // Write asserts on.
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
  // Q_ASSERT does nothing in release builds, so an unlisted Code there yields an empty array
  // instead of a packet.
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
  // The code is peeked before anything is checked, because the length to demand and the header
  // layout both depend on it. A packet under 8 bytes or without the mark gives nullopt and is
  // refused here.
  const auto code = PeekCmdCode(packet);
  const auto shape = code ? HeadOnlyShape(static_cast<TCmdCode>(*code)) : std::nullopt;
  if (!shape) {
    r.Fail(QStringLiteral("not a header-only command"));
    // The reader already holds the failure, so Finish reports it with the empty body.
    return r.Finish(TCmdHeadOnly{});
  }
  TCmdHeadOnly b;
  // ReadStart is given only the peeked code, so it checks the mark again and refuses a packet
  // shorter than that code's length.
  b.Code = ReadStart(r, {static_cast<TCmdCode>(*code)}, shape->length);
  b.Head = ReadHead(r, shape->layout);
  return r.Finish(b);
}

// --- Login -------------------------------------------------------------------------------------------------------

template <class IO, class B>
void TCmdLogin::Fields(IO& io, B& b)
{
  io.Head(HeadLayout::L, b.Head);
  io.Latin1(26, 32, b.Digest);
  // Byte 59 is the last byte of the 60-byte packet.
  io.U8(59, b.LoginStatus);
}

QByteArray TCmdLogin::Write() const
{
  return WriteBody(*this, C::CmdLogin, Length);
}

TParseResult<TCmdLogin> TCmdLogin::Read(QByteArrayView packet)
{
  return ReadBody<TCmdLogin>(packet, "CmdLogin", {C::CmdLogin}, Length);
}

template <class IO, class B>
void TAnsLogin::Fields(IO& io, B& b)
{
  io.I32(14, b.UserID);
  io.I32(18, b.Result);
  // Result is read before the branch, so on reading it decides which layout follows: 0 reads the
  // own record at 47; any other value reads the reason text at 22.
  if (b.Result == 0) {
    io.UserRec(RecordAt, b.Own);
  } else {
    io.OpenText(22, b.Reason);
  }
}

QByteArray TAnsLogin::Write() const
{
  // A refusal carries its reason at 22 and is still at least as long as an answer with the record.
  const int reason = Result == 0 ? 0 : int(GbkCut(Reason, 255).size());
  return WriteBody(*this, C::AnsLogin, qMax(Length, 23 + reason));
}

TParseResult<TAnsLogin> TAnsLogin::Read(QByteArrayView packet)
{
  // The minimum is 23, not Length, so a refusal shorter than 751 bytes is still accepted.
  return ReadBody<TAnsLogin>(packet, "AnsLogin", {C::AnsLogin}, 23);
}

// --- Status ------------------------------------------------------------------------------------------------------

namespace {
const THeadLayout& StatusLayout(TCmdCode code)
{
  // CmdNotifyOnline puts UserID at 18 and SessionID at 22; CmdChangeState uses header S.
  return code == C::CmdNotifyOnline ? HeadLayout::NotifyOnline : HeadLayout::S;
}
}  // namespace

template <class IO, class B>
void TCmdStatus::Fields(IO& io, B& b)
{
  // The layout follows the body's Code, so a CmdNotifyOnline must have Code set before it is
  // written.
  io.Head(StatusLayout(b.Code), b.Head);
  io.U8(26, b.Status);
}

QByteArray TCmdStatus::Write() const
{
  return WriteBody(*this, Code, Length);
}

TParseResult<TCmdStatus> TCmdStatus::Read(QByteArrayView packet)
{
  // Both codes share this body; the name passed is only the one used in refusal messages.
  return ReadBody<TCmdStatus>(packet, "CmdChangeState", {C::CmdChangeState, C::CmdNotifyOnline}, Length);
}

template <class IO, class B>
void TAnsChangeState::Fields(IO& io, B& b)
{
  io.I32(14, b.UserID);
  io.I32(18, b.Reason);
  io.U8(22, b.Status);
}

QByteArray TAnsChangeState::Write() const
{
  return WriteBody(*this, C::AnsChangeState, Length);
}

TParseResult<TAnsChangeState> TAnsChangeState::Read(QByteArrayView packet)
{
  return ReadBody<TAnsChangeState>(packet, "AnsChangeState", {C::AnsChangeState}, Length);
}

template <class IO, class B>
void TCmdFriendState::Fields(IO& io, B& b)
{
  io.I32(14, b.Friend);
  io.U8(22, b.Status);
}

QByteArray TCmdFriendState::Write() const
{
  return WriteBody(*this, C::CmdFriendState, Length);
}

TParseResult<TCmdFriendState> TCmdFriendState::Read(QByteArrayView packet)
{
  return ReadBody<TCmdFriendState>(packet, "CmdFriendState", {C::CmdFriendState}, Length);
}

template <class IO, class B>
void TAnsShakeHand::Fields(IO& io, B& b)
{
  io.I32(8, b.NetAddr);
  io.U16(12, b.NetPort);
  io.I32(22, b.OnlineCount);
}

QByteArray TAnsShakeHand::Write() const
{
  return WriteBody(*this, C::AnsShakeHand, Length);
}

TParseResult<TAnsShakeHand> TAnsShakeHand::Read(QByteArrayView packet)
{
  return ReadBody<TAnsShakeHand>(packet, "AnsShakeHand", {C::AnsShakeHand}, Length);
}

// --- System notices ----------------------------------------------------------------------------------------------

template <class IO, class B>
void TCmdRegisterNotify::Fields(IO& io, B& b)
{
  io.I32(18, b.NewUser);
  io.Text(22, 32, b.Password);
  io.OpenText(55, b.NickName, Clean);
}

QByteArray TCmdRegisterNotify::Write() const
{
  // The nickname is cut to 255 GBK bytes before its length is counted; a 6-byte nickname gives a
  // 62-byte packet.
  return WriteBody(*this, C::CmdRegisterNotify, MinLength + int(GbkCut(NickName, 255).size()));
}

TParseResult<TCmdRegisterNotify> TCmdRegisterNotify::Read(QByteArrayView packet)
{
  return ReadBody<TCmdRegisterNotify>(packet, "CmdRegisterNotify", {C::CmdRegisterNotify}, MinLength);
}

template <class IO, class B>
void TCmdSystemMessage::Fields(IO& io, B& b)
{
  io.U8(14, b.Kind);
  io.OpenText(19, b.Text);
}

QByteArray TCmdSystemMessage::Write() const
{
  // Same sizing as the registration notice: a 40-byte text gives 60 bytes.
  return WriteBody(*this, C::CmdSystemMessage, MinLength + int(GbkCut(Text, 255).size()));
}

TParseResult<TCmdSystemMessage> TCmdSystemMessage::Read(QByteArrayView packet)
{
  return ReadBody<TCmdSystemMessage>(packet, "CmdSystemMessage", {C::CmdSystemMessage}, MinLength);
}

// --- Token exchange ----------------------------------------------------------------------------------------------

template <class IO, class B>
void TCmdToken::Fields(IO& io, B& b)
{
  io.I32(14, b.ServerAddr);
}

QByteArray TCmdToken::Write() const
{
  return WriteBody(*this, C::CmdToken, Length);
}

TParseResult<TCmdToken> TCmdToken::Read(QByteArrayView packet)
{
  return ReadBody<TCmdToken>(packet, "CmdToken", {C::CmdToken}, Length);
}

template <class IO, class B>
void TAnsToken::Fields(IO& io, B& b)
{
  io.I32(8, b.SessionKey);
  io.I32(14, b.ServerIP);
  io.I32(18, b.SessionID);
}

QByteArray TAnsToken::Write() const
{
  return WriteBody(*this, C::AnsToken, Length);
}

TParseResult<TAnsToken> TAnsToken::Read(QByteArrayView packet)
{
  return ReadBody<TAnsToken>(packet, "AnsToken", {C::AnsToken}, Length);
}

QString RegisterTicket(TSessionId session, qint32 netKey)
{
  // The numbers go in as decimal text, so session 5 with net key 7 hashes the Latin-1 text
  // "register:5:7".
  return MD5Hex(QStringLiteral("register:%1:%2").arg(session.value).arg(netKey).toLatin1());
}

QByteArray RelayTicket(TSessionId session, qint32 netKey, TUserNo user)
{
  // The session id and net key form the HMAC key, and the user number is the message.
  const QByteArray key = QStringLiteral("relay:%1:%2").arg(session.value).arg(netKey).toLatin1();
  QByteArray message(4, '\0');
  // The user number is always written little-endian, whatever the host order, so client and server
  // compute the same bytes.
  qToLittleEndian(user.value, message.data());
  // Only the first kRelayTicketSize bytes of the 32-byte SHA-256 digest are kept.
  return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256).left(kRelayTicketSize);
}
