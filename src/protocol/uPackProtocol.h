// Every command body of the protocol, in one include: session and system (uPackSession.h), contacts and friend
// requests (uPackContacts.h), messages, crowds, multi-person chat and rooms (uPackMessages.h), media, file and
// desktop signalling (uPackMedia.h).
#pragma once

#include "uPackContacts.h"
#include "uPackMedia.h"
#include "uPackMessages.h"
#include "uPackSession.h"
#include "zavChatCommand.h"

#include <variant>

// Which side reads a packet: the same code may carry another layout in each direction (20101 is a magic emoticon
// from a client and a result from the server).
enum class TPackSide { AtServer, AtClient };

// Reads the packet with the body reader its code selects for that side.  Empty when the packet is acceptable;
// otherwise the reason it is refused ("unknown code" for codes outside the catalogue, or a command that side never
// receives).  Codes accepted and ignored pass.
QString CheckPacket(QByteArrayView packet, TPackSide side);

// A packet a server reads, parsed once by the body reader its code selects: every command a client sends and the
// forwarded ones.  monostate for a code the server accepts and ignores.
using TServerBody =
    std::variant<std::monostate, TCmdHeadOnly, TCmdLogin, TCmdStatus, TCmdFindUser, TCmdAddFriend, TCmdDeleteFriend,
                 TCmdGroupChange, TCmdModifyPwd, TCmdGetUserInfo, TCmdMoveFriend, TCmdModifyMyInfo, TCmdSendValidate,
                 TCmdAnswerValidate, TCmdSingleChat, TCmdMagicEmotion, TCmdCreateCrowd, TCmdCrowdMember,
                 TCmdModifyCrowd, TCmdCrowdChat, TCmdToken, TCmdMultiChat, TCmdMultiChatJoin, TCmdMultiChatQuit,
                 TCmdInviteToRoom, TCmdFileRequest, TCmdFileAnswer, TCmdFileCancel, TCmdFileStep, TCmdPeerAddress,
                 TCmdVideoRequest, TCmdVideoCancel, TCmdVideoResponse, TCmdVideoStop, TCmdReostRequest, TCmdReostEnd,
                 TCmdReostResponse>;

// The packet read as a server reads it, refused for the reasons CheckPacket gives on that side.
TParseResult<TServerBody> ReadAtServer(QByteArrayView packet);

// The session values the body carries in its header (all zero for a body without them).
THeadFields HeadOf(const TServerBody& body);
