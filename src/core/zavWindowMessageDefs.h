// Every window message of the program, each defined once: its number and the types of its two parameters.  The
// sender posts through the definition and the receiver decodes through it (see TWindowMessageDef).
#pragma once

#include "zavChatCommand.h"
#include "zavWindowMessage.h"

// A user, crowd or group number travels as its value.
template <class Tag>
struct TWindowMessageParam<TNumber<Tag>> {
  static constexpr qint64 Encode(TNumber<Tag> n) { return n.value; }
  static constexpr std::optional<TNumber<Tag>> Decode(qint64 raw)
  {
    if (!std::in_range<qint32>(raw))
      return std::nullopt;
    return TNumber<Tag>(static_cast<qint32>(raw));
  }
};

// ---- within the program ------------------------------------------------------------------------------------------

// To the window that asked for a crowd change (found by the handle its request carried).
using WmCrowdCreated = TWindowMessageDef<1525, TCrowdNo>;              // the new crowd
using WmCrowdModified = TWindowMessageDef<1526, qint32>;               // result (negative: failure)
using WmCrowdAdminAdded = TWindowMessageDef<1527, qint32, TUserNo>;    // result (0: done), member
using WmCrowdAdminRemoved = TWindowMessageDef<1528, qint32, TUserNo>;  // result, member
using WmCrowdUserAdded = TWindowMessageDef<1529, qint32, TUserNo>;     // result, member
using WmCrowdUserRemoved = TWindowMessageDef<1530, qint32, TUserNo>;   // result, member

// To the one-to-one chat window of the friend: the call signalling that reached it.
using WmVideoInvite = TWindowMessageDef<1325, qint32, qint32>;  // the friend's relay address (network order), port
using WmCallAnswer = TWindowMessageDef<1326, qint32>;           // 1 accepted, 0 refused
using WmCallWithdrawn = TWindowMessageDef<1327>;
using WmCallEnded = TWindowMessageDef<1328>;
using WmAudioInvite = TWindowMessageDef<1335, qint32, qint32>;  // as 1325
// From the enlarged video window to its viewer.
using WmBigVideoSize = TWindowMessageDef<1425, qint32, qint32>;  // the picture's new width, height
using WmBigVideoClosed = TWindowMessageDef<1426>;

// To the session object (its own thread hops) and the main window.
using WmConnectionLost = TWindowMessageDef<1927>;             // the heartbeat heard nothing for too long
using WmTokenAnswer = TWindowMessageDef<1928, qint64>;        // the sign-in attempt the token answer belongs to
using WmLoginRefused = TWindowMessageDef<1933>;               // the reason is kept by the session
using WmUserInfo = TWindowMessageDef<1934, TUserNo, qint32>;  // the user, the answer's value at 22

// From the desktop viewer window to the chat window that owns it: the viewer closed.
using WmReostClosed = TWindowMessageDef<5139>;

// From the friend picker to the window that opened it: the friend, and whether its box is checked now.
using WmFriendPicked = TWindowMessageDef<2124, TUserNo, bool>;

// ---- from other programs of the same user (local socket, see zavLocalMessages.h) -----------------------------------

// To the main window.  The nickname of 74 comes as zero-terminated UTF-8 data.
using WmAddFriendRequest = TWindowMessageDef<74, TUserNo>;     // open the add-friend dialog for the user
using WmChatRequest = TWindowMessageDef<1135, TUserNo, bool>;  // chat with the user; whether the user is online
using WmVideoRequest = TWindowMessageDef<1136, TUserNo>;       // start a video call with the user
using WmRestore = TWindowMessageDef<1490>;                     // show the main window
using WmFavouriteRoom = TWindowMessageDef<1512, qint32>;       // a room was made a favourite

// To the room lobby.
using WmRoomHallPing = TWindowMessageDef<1925>;       // is the lobby running?
using WmEnterRoom = TWindowMessageDef<1926, qint32>;  // enter the room
