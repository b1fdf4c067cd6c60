/*
 * Checks command packets by their code. The code is looked up in a table, packets not read on the
 * given side are refused, and the code then selects the body type whose Read parses the packet. At
 * the server, ReadAtServer returns the parsed body inside the TServerBody variant. At the client,
 * CheckPacket reports only the error text, empty when the packet is accepted. The signalling codes
 * map to body types in one shared switch used by both sides, while each side keeps its own switch
 * for the rest. HeadOf pulls the common head out of any server body.
 */
#include "uPackProtocol.h"

namespace {

using C = TCmdCode;

// An empty string means the packet parsed; any other value is the reader's error.
template <class T>
QString Check(QByteArrayView packet)
{
  const auto parsed = T::Read(packet);
  return parsed ? QString() : parsed.error();
}

// Moves a typed parse result into the variant result; a failure keeps only the error text.
template <class T>
TParseResult<TServerBody> Body(QByteArrayView packet)
{
  auto parsed = T::Read(packet);
  if (!parsed) {
    return TParseResult<TServerBody>::Fail(parsed.error());
  }
  return TServerBody(std::move(parsed.value()));
}

// The signalling family reads the same layout on both sides: read.operator()<T>() with the body type of the code,
// nullopt for other codes.
template <class R, class F>
std::optional<R> WithSignallingBody(C code, F&& read)
{
  // Several codes share one body type; for example, CmdFileStop and CmdFileReady both read as
  // TCmdFileStep. The caller's lambda decides what is produced for the chosen type.
  switch (code) {
  case C::CmdFileRequest: return read.template operator()<TCmdFileRequest>();
  case C::CmdFileAnswer: return read.template operator()<TCmdFileAnswer>();
  case C::CmdFileCancel: return read.template operator()<TCmdFileCancel>();
  case C::CmdFileStop:
  case C::CmdFileReady: return read.template operator()<TCmdFileStep>();
  case C::CmdPeerAddress: return read.template operator()<TCmdPeerAddress>();
  case C::CmdVideoRequest:
  case C::CmdMultiVideoRequest: return read.template operator()<TCmdVideoRequest>();
  case C::CmdVideoCancel:
  case C::CmdMultiVideoCancel: return read.template operator()<TCmdVideoCancel>();
  case C::CmdVideoResponse:
  case C::CmdMultiVideoResponse: return read.template operator()<TCmdVideoResponse>();
  case C::CmdVideoStop:
  case C::CmdMultiVideoStop: return read.template operator()<TCmdVideoStop>();
  case C::CmdReostRequest: return read.template operator()<TCmdReostRequest>();
  case C::CmdReostCancel:
  case C::CmdReostStop: return read.template operator()<TCmdReostEnd>();
  case C::CmdReostResponse: return read.template operator()<TCmdReostResponse>();
  default: return std::nullopt;
  }
}

// Commands a server reads: everything a client sends, and the forwarded ones.
TParseResult<TServerBody> ReadBodyAtServer(C code, QByteArrayView p)
{
  // Signalling codes are tried first. A nullopt means the code is not among them, and the switch
  // below takes over.
  if (auto signalling = WithSignallingBody<TParseResult<TServerBody>>(code, [p]<class T>() { return Body<T>(p); })) {
    return *signalling;
  }
  switch (code) {
  case C::CmdLogin: return Body<TCmdLogin>(p);
  case C::CmdNotifyOnline:
  case C::CmdChangeState: return Body<TCmdStatus>(p);
  case C::CmdFindUser: return Body<TCmdFindUser>(p);
  case C::CmdAddFriend: return Body<TCmdAddFriend>(p);
  case C::CmdDeleteFriend: return Body<TCmdDeleteFriend>(p);
  case C::CmdDeleteGroup:
  case C::CmdRenameGroup:
  case C::CmdAddGroup: return Body<TCmdGroupChange>(p);
  case C::CmdModifyPwd: return Body<TCmdModifyPwd>(p);
  case C::CmdGetUserInfo: return Body<TCmdGetUserInfo>(p);
  case C::CmdMoveFriend: return Body<TCmdMoveFriend>(p);
  case C::CmdModifyMyInfo: return Body<TCmdModifyMyInfo>(p);
  case C::CmdSendValidate: return Body<TCmdSendValidate>(p);
  case C::CmdAnswerValidate: return Body<TCmdAnswerValidate>(p);
  case C::CmdSingleChat: return Body<TCmdSingleChat>(p);
  case C::CmdMagicEmotion:
  case C::CmdMultiMagicEmotion: return Body<TCmdMagicEmotion>(p);
  case C::CmdCreateCrowd: return Body<TCmdCreateCrowd>(p);
  case C::CmdAddCrowdAdmin:
  case C::CmdDelCrowdAdmin:
  case C::CmdAddCrowdUser:
  case C::CmdDelCrowdUser:
  case C::CmdExitCrowd: return Body<TCmdCrowdMember>(p);
  case C::CmdModifyCrowd: return Body<TCmdModifyCrowd>(p);
  case C::CmdCrowdChat: return Body<TCmdCrowdChat>(p);
  case C::CmdToken: return Body<TCmdToken>(p);
  case C::CmdMultiChat: return Body<TCmdMultiChat>(p);
  case C::CmdMultiChatJoin: return Body<TCmdMultiChatJoin>(p);
  case C::CmdMultiChatQuit: return Body<TCmdMultiChatQuit>(p);
  case C::CmdInviteToRoom: return Body<TCmdInviteToRoom>(p);
  default: break;
  }
  // The remaining head-only codes are parsed as TCmdHeadOnly, except AnsServerTest and
  // CmdServerClose, which only the client switch checks that way.
  if (HeadOnlyShape(code) && code != C::AnsServerTest && code != C::CmdServerClose) {
    return Body<TCmdHeadOnly>(p);
  }
  // Any other code that reaches here gets an empty body without parsing, so success does not prove
  // the packet's layout.
  return TServerBody{};
}

// Commands a client reads: the server's answers and notices, and the forwarded ones.
QString CheckAtClient(C code, QByteArrayView p)
{
  // Codes with no case here fall through to an empty string and are accepted unparsed.
  switch (code) {
  case C::AnsLogin: return Check<TAnsLogin>(p);
  case C::AnsChangeState: return Check<TAnsChangeState>(p);
  case C::CmdFriendState: return Check<TCmdFriendState>(p);
  case C::AnsShakeHand: return Check<TAnsShakeHand>(p);
  case C::AnsGroupList: return Check<TAnsGroupList>(p);
  case C::AnsFriendList: return Check<TAnsFriendList>(p);
  case C::AnsFindUser: return Check<TAnsFindUser>(p);
  case C::AnsAddFriend: return Check<TAnsAddFriend>(p);
  case C::AnsModifyPwd: return Check<TAnsModifyPwd>(p);
  case C::AnsUserInfo: return Check<TAnsUserInfo>(p);
  case C::AnsModifyMyInfo: return Check<TAnsModifyMyInfo>(p);
  case C::CmdRegisterNotify: return Check<TCmdRegisterNotify>(p);
  case C::AnsSendValidate: return Check<TAnsSendValidate>(p);
  case C::CmdSingleChat: return Check<TCmdSingleChat>(p);
  case C::AnsOfflineMsg: return Check<TAnsOfflineMsg>(p);
  case C::AnsEmotionList: return Check<TAnsEmotionList>(p);
  case C::AnsEmotion3DList: return Check<TAnsEmotion3DList>(p);
  case C::CmdMagicEmotion: return Check<TCmdMagicEmotion>(p);
  case C::AnsMagicEmotion: return Check<TAnsMagicEmotion>(p);
  case C::AnsCreateCrowd: return Check<TAnsCreateCrowd>(p);
  case C::AnsAddCrowdAdmin:
  case C::AnsDelCrowdAdmin:
  case C::AnsAddCrowdUser:
  case C::AnsDelCrowdUser:
  case C::AnsExitCrowd: return Check<TAnsCrowdMember>(p);
  case C::AnsModifyCrowd: return Check<TAnsModifyCrowd>(p);
  case C::AnsCrowdList: return Check<TAnsCrowdList>(p);
  case C::CmdCrowdChat: return Check<TCmdCrowdChat>(p);
  case C::CmdFriendNotify: return Check<TCmdFriendNotify>(p);
  case C::CmdServerClose:
  case C::AnsServerTest: return Check<TCmdHeadOnly>(p);
  case C::CmdSystemMessage: return Check<TCmdSystemMessage>(p);
  case C::AnsTransAddr: return Check<TAnsTransAddr>(p);
  case C::AnsToken: return Check<TAnsToken>(p);
  case C::CmdMultiChat: return Check<TCmdMultiChat>(p);
  case C::CmdMultiChatJoin: return Check<TCmdMultiChatJoin>(p);
  case C::CmdMultiChatQuit: return Check<TCmdMultiChatQuit>(p);
  // At the client this code is read as TMultiMagicEmotionResult, while the server reads it as
  // TCmdMagicEmotion.
  case C::CmdMultiMagicEmotion: return Check<TMultiMagicEmotionResult>(p);
  case C::CmdMultiMagicEmotionArrive: return Check<TCmdMultiMagicEmotionArrive>(p);
  case C::AnsRoomList:
  case C::AnsFavoriteRooms: return Check<TAnsRoomList>(p);
  case C::AnsRoomClass: return Check<TAnsRoomClass>(p);
  case C::CmdInviteToRoom: return Check<TCmdInviteToRoom>(p);
  case C::CmdPeerAddressAck: return Check<TCmdPeerAddressAck>(p);
  default: break;
  }
  return QString();
}

// Both-way codes are read on either side, and the token-server directions count with their plain
// counterparts. The trailing false covers a dir value outside these cases.
bool ReadOnSide(const TCmdInfo& info, TPackSide side)
{
  switch (info.dir) {
  case TCmdDir::Both: return true;
  case TCmdDir::ToServer:
  case TCmdDir::ToTokenServer: return side == TPackSide::AtServer;
  case TCmdDir::ToClient:
  case TCmdDir::FromTokenServer: return side == TPackSide::AtClient;
  }
  return false;
}

}  // namespace

TParseResult<TServerBody> ReadAtServer(QByteArrayView packet)
{
  const auto code = PeekCmdCode(packet);
  if (!code) {
    return TParseResult<TServerBody>::Fail(QStringLiteral("no packet mark or shorter than 8 bytes"));
  }
  // Ignored codes succeed with an empty body before the table lookup, so they need no table entry.
  if (IsIgnoredCode(*code)) {
    return TServerBody{};
  }
  const TCmdInfo* info = FindCmdInfo(*code);
  if (!info) {
    return TParseResult<TServerBody>::Fail(QStringLiteral("unknown code %1").arg(*code));
  }
  // A known code that travels the other way is refused by name rather than parsed.
  if (!ReadOnSide(*info, TPackSide::AtServer)) {
    return TParseResult<TServerBody>::Fail(
        QStringLiteral("%1 is not read on this side").arg(QString::fromLatin1(info->name)));
  }
  return ReadBodyAtServer(info->code, packet);
}

QString CheckPacket(QByteArrayView packet, TPackSide side)
{
  // The server side reuses the full parse and keeps only its error, so both entry points apply the
  // same checks.
  if (side == TPackSide::AtServer) {
    return ReadAtServer(packet).error();
  }
  const auto code = PeekCmdCode(packet);
  if (!code) {
    return QStringLiteral("no packet mark or shorter than 8 bytes");
  }
  if (IsIgnoredCode(*code)) {
    return QString();
  }
  const TCmdInfo* info = FindCmdInfo(*code);
  if (!info) {
    return QStringLiteral("unknown code %1").arg(*code);
  }
  if (!ReadOnSide(*info, side)) {
    return QStringLiteral("%1 is not read on this side").arg(QString::fromLatin1(info->name));
  }
  // Signalling codes are checked before the client switch, in the same order ReadBodyAtServer
  // uses.
  if (auto signalling = WithSignallingBody<QString>(info->code, [packet]<class T>() { return Check<T>(packet); })) {
    return *signalling;
  }
  return CheckAtClient(info->code, packet);
}

THeadFields HeadOf(const TServerBody& body)
{
  // The requires test is resolved separately for each alternative. Body types without a Head
  // member, including the empty default body, give default head fields.
  return std::visit(
      [](const auto& b) -> THeadFields {
        if constexpr (requires { b.Head; }) {
          return b.Head;
        } else {
          return {};
        }
      },
      body);
}
