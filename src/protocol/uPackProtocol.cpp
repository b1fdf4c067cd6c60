#include "uPackProtocol.h"

namespace {

using C = TCmdCode;

template <class T>
QString Check(QByteArrayView packet)
{
  const auto parsed = T::Read(packet);
  return parsed ? QString() : parsed.error();
}

// Commands a server reads: everything a client sends, and the forwarded ones.
QString CheckAtServer(C code, QByteArrayView p)
{
  switch (code) {
  case C::CmdLogin: return Check<TCmdLogin>(p);
  case C::CmdNotifyOnline:
  case C::CmdChangeState: return Check<TCmdStatus>(p);
  case C::CmdFindUser: return Check<TCmdFindUser>(p);
  case C::CmdAddFriend: return Check<TCmdAddFriend>(p);
  case C::CmdDeleteFriend: return Check<TCmdDeleteFriend>(p);
  case C::CmdDeleteGroup:
  case C::CmdRenameGroup:
  case C::CmdAddGroup: return Check<TCmdGroupChange>(p);
  case C::CmdModifyPwd: return Check<TCmdModifyPwd>(p);
  case C::CmdGetUserInfo: return Check<TCmdGetUserInfo>(p);
  case C::CmdMoveFriend: return Check<TCmdMoveFriend>(p);
  case C::CmdModifyMyInfo: return Check<TCmdModifyMyInfo>(p);
  case C::CmdSendValidate: return Check<TCmdSendValidate>(p);
  case C::CmdAnswerValidate: return Check<TCmdAnswerValidate>(p);
  case C::CmdSingleChat: return Check<TCmdSingleChat>(p);
  case C::CmdMagicEmotion:
  case C::CmdMultiMagicEmotion: return Check<TCmdMagicEmotion>(p);
  case C::CmdCreateCrowd: return Check<TCmdCreateCrowd>(p);
  case C::CmdAddCrowdAdmin:
  case C::CmdDelCrowdAdmin:
  case C::CmdAddCrowdUser:
  case C::CmdDelCrowdUser:
  case C::CmdExitCrowd: return Check<TCmdCrowdMember>(p);
  case C::CmdModifyCrowd: return Check<TCmdModifyCrowd>(p);
  case C::CmdCrowdChat: return Check<TCmdCrowdChat>(p);
  case C::CmdToken: return Check<TCmdToken>(p);
  case C::CmdMultiChat: return Check<TCmdMultiChat>(p);
  case C::CmdMultiChatJoin: return Check<TCmdMultiChatJoin>(p);
  case C::CmdMultiChatQuit: return Check<TCmdMultiChatQuit>(p);
  case C::CmdInviteToRoom: return Check<TCmdInviteToRoom>(p);
  default: break;
  }
  if (HeadOnlyShape(code) && code != C::AnsServerTest && code != C::CmdServerClose) {
    return Check<TCmdHeadOnly>(p);
  }
  return QString();
}

// Commands a client reads: the server's answers and notices, and the forwarded ones.
QString CheckAtClient(C code, QByteArrayView p)
{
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

// The signalling family reads the same layout on both sides; nullopt for other codes.
std::optional<QString> CheckSignalling(C code, QByteArrayView p)
{
  switch (code) {
  case C::CmdFileRequest: return Check<TCmdFileRequest>(p);
  case C::CmdFileAnswer: return Check<TCmdFileAnswer>(p);
  case C::CmdFileCancel: return Check<TCmdFileCancel>(p);
  case C::CmdFileStop:
  case C::CmdFileReady: return Check<TCmdFileStep>(p);
  case C::CmdPeerAddress: return Check<TCmdPeerAddress>(p);
  case C::CmdVideoRequest:
  case C::CmdMultiVideoRequest: return Check<TCmdVideoRequest>(p);
  case C::CmdVideoCancel:
  case C::CmdMultiVideoCancel: return Check<TCmdVideoCancel>(p);
  case C::CmdVideoResponse:
  case C::CmdMultiVideoResponse: return Check<TCmdVideoResponse>(p);
  case C::CmdVideoStop:
  case C::CmdMultiVideoStop: return Check<TCmdVideoStop>(p);
  case C::CmdReostRequest: return Check<TCmdReostRequest>(p);
  case C::CmdReostCancel:
  case C::CmdReostStop: return Check<TCmdReostEnd>(p);
  case C::CmdReostResponse: return Check<TCmdReostResponse>(p);
  default: return std::nullopt;
  }
}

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

QString CheckPacket(QByteArrayView packet, TPackSide side)
{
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
  if (auto signalling = CheckSignalling(info->code, packet)) {
    return *signalling;
  }
  return side == TPackSide::AtServer ? CheckAtServer(info->code, packet) : CheckAtClient(info->code, packet);
}
