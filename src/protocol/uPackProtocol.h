// Every command body of the protocol, in one include: session and system (uPackSession.h), contacts and friend
// requests (uPackContacts.h), messages, crowds, multi-person chat and rooms (uPackMessages.h), media, file and
// desktop signalling (uPackMedia.h).
#pragma once

#include "uPackContacts.h"
#include "uPackMedia.h"
#include "uPackMessages.h"
#include "uPackSession.h"
#include "zavChatCommand.h"

// Which side reads a packet: the same code may carry another layout in each direction (20101 is a magic emoticon
// from a client and a result from the server).
enum class TPackSide { AtServer, AtClient };

// Reads the packet with the body reader its code selects for that side.  Empty when the packet is acceptable;
// otherwise the reason it is refused ("unknown code" for codes outside the catalogue, or a command that side never
// receives).  Codes accepted and ignored pass.
QString CheckPacket(QByteArrayView packet, TPackSide side);
