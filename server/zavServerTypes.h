// Small value types of the servers: numbers of different meaning get their own type so that a swapped
// argument does not compile, and plain records for what the store keeps.
#pragma once

#include "zavChatCommand.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

namespace zav::server {

// The protocol's number types (TUserNo, TCrowdNo, TGroupNo) are used throughout; rooms get their own.
using ::TCrowdNo;
using ::TGroupNo;
using ::TUserNo;
using TRoomNo = ::TNumber<struct TRoomNoTag>;

// The number that stands for the server's own notices; never an account.
inline constexpr TUserNo kSystemUser = SystemUserNo;

// Fixed friend groups every account has.
inline constexpr TGroupNo kDefaultGroup = DefaultGroupNo;
inline constexpr TGroupNo kStrangerGroup = StrangerGroupNo;
inline constexpr TGroupNo kBlacklistGroup = BlacklistGroupNo;

inline constexpr int kCrowdAdminLimit = 3;
inline constexpr int kCrowdMemberLimit = 100;

// Validation modes of an account: who may add it as a friend.
enum class TValidateMode : qint16 { Anyone = 0, NeedsRequest = 1, Nobody = 2 };

// Everything the server keeps about an account except the password verifier.
struct TAccount {
  TUserNo number;
  QString nick;
  QString exPwd;
  qint16 headId = 0;
  qint16 sex = 0;
  qint16 age = 0;
  qint32 extraA = 0;
  qint32 money = 0;
  qint16 userType = 1;
  qint32 score = 0;
  qint16 level = 0;
  QString country;
  QString province;
  QString phone;
  QString mobile;
  QString email;
  QString qq;
  QString note;
  qint32 extraB = 0;
  qint32 extraC = 0;
  qint16 extraD = 0;
  qint16 extraE = 0;
  qint16 validateMode = 0;
  quint8 extraF = 0;
  bool disabled = false;

  bool operator==(const TAccount&) const = default;
};

struct TGroup {
  TGroupNo number;
  QString name;
  bool operator==(const TGroup&) const = default;
};

struct TFriend {
  TUserNo number;
  TGroupNo group;
  bool operator==(const TFriend&) const = default;
};

struct TFriendRequest {
  TUserNo requester;
  TUserNo target;
  QString nick;
  QString message;
  double time = 0;
  bool operator==(const TFriendRequest&) const = default;
};

// A friend notice waiting for its receiver to sign in (kinds 1 added you, 2 accepted, 4 refused).
struct TQueuedNotice {
  qint64 id = 0;
  TUserNo receiver;
  qint32 kind = 0;
  TUserNo other;
  QString nick;
  bool operator==(const TQueuedNotice&) const = default;
};

struct TOfflineMessage {
  qint64 id = 0;
  TUserNo receiver;
  TUserNo sender;
  double time = 0;
  QByteArray text;  // the chat HTML bytes exactly as they arrived
  bool operator==(const TOfflineMessage&) const = default;
};

struct TPassedMessage {
  qint64 id = 0;
  TUserNo receiver;
  QByteArray packet;  // as it was sent
  bool operator==(const TPassedMessage&) const = default;
};

struct TCrowd {
  TCrowdNo id;
  TUserNo owner;
  QString name;
  QString description;
  QList<TUserNo> admins;   // in the order they were made administrators
  QList<TUserNo> members;  // owner included, in the order they joined
  bool operator==(const TCrowd&) const = default;
};

struct TEmotion {
  qint32 id = 0;
  QString name;
  bool operator==(const TEmotion&) const = default;
};

struct TEmotion3D {
  qint32 id = 0;
  qint32 price = 0;
  bool operator==(const TEmotion3D&) const = default;
};

struct TMagicEmotion {
  qint32 number = 0;
  QString name;
  qint32 price = 0;
  bool operator==(const TMagicEmotion&) const = default;
};

struct TRoomClass {
  QString key;
  QString name;
  bool operator==(const TRoomClass&) const = default;
};

struct TRoom {
  TRoomNo number;
  QString classKey;
  QString name;
  bool operator==(const TRoom&) const = default;
};

}  // namespace zav::server
