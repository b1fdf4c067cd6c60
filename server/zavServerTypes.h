// Small value types of the servers: numbers of different meaning get their own type so that a swapped
// argument does not compile, and plain records for what the store keeps.
#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <compare>
#include <cstdint>
#include <functional>

namespace zav::server {

template <class Tag, class Rep = qint32>
struct TNumber {
    Rep value = 0;
    constexpr TNumber() = default;
    constexpr explicit TNumber(Rep v) : value(v) {}
    constexpr auto operator<=>(const TNumber&) const = default;
};

struct TUserTag;
struct TCrowdTag;
struct TGroupTag;
struct TRoomTag;
using TUserNo = TNumber<TUserTag>;
using TCrowdNo = TNumber<TCrowdTag>;
using TGroupNo = TNumber<TGroupTag, qint16>;
using TRoomNo = TNumber<TRoomTag>;

// The number that stands for the server's own notices; never an account.
inline constexpr TUserNo kSystemUser{1000};

// Fixed friend groups every account has.
inline constexpr TGroupNo kDefaultGroup{-1};
inline constexpr TGroupNo kStrangerGroup{-2};
inline constexpr TGroupNo kBlacklistGroup{-3};

inline constexpr int kCrowdAdminLimit = 3;
inline constexpr int kCrowdMemberLimit = 100;

// Validation modes of an account: who may add it as a friend.
enum class TValidateMode : qint16 { Anyone = 0, NeedsRequest = 1, Nobody = 2 };

// Everything the server keeps about an account except the password verifier.  Texts are the GBK bytes
// exactly as they travel (never re-encoded by the server).
struct TAccount {
    TUserNo number;
    QByteArray nick;
    QByteArray exPwd;
    qint16 headId = 0;
    qint16 sex = 0;
    qint16 age = 0;
    qint32 extraA = 0;
    qint32 money = 0;
    qint16 userType = 1;
    qint32 score = 0;
    qint16 level = 0;
    QByteArray country;
    QByteArray province;
    QByteArray phone;
    QByteArray mobile;
    QByteArray email;
    QByteArray qq;
    QByteArray note;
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
    QByteArray name;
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
    QByteArray nick;
    QByteArray message;
    double time = 0;
    bool operator==(const TFriendRequest&) const = default;
};

// A friend notice waiting for its receiver to sign in (kinds 1 added you, 2 accepted, 4 refused).
struct TQueuedNotice {
    qint64 id = 0;
    TUserNo receiver;
    qint32 kind = 0;
    TUserNo other;
    QByteArray nick;
    bool operator==(const TQueuedNotice&) const = default;
};

struct TOfflineMessage {
    qint64 id = 0;
    TUserNo receiver;
    TUserNo sender;
    double time = 0;
    QByteArray text;
    bool operator==(const TOfflineMessage&) const = default;
};

struct TCrowd {
    TCrowdNo id;
    TUserNo owner;
    QByteArray name;
    QByteArray description;
    QList<TUserNo> admins;   // in the order they were made administrators
    QList<TUserNo> members;  // owner included, in the order they joined
    bool operator==(const TCrowd&) const = default;
};

struct TEmotion {
    qint32 id = 0;
    QByteArray name;
    bool operator==(const TEmotion&) const = default;
};

struct TEmotion3D {
    qint32 id = 0;
    qint32 price = 0;
    bool operator==(const TEmotion3D&) const = default;
};

struct TMagicEmotion {
    qint32 number = 0;
    QByteArray name;
    qint32 price = 0;
    bool operator==(const TMagicEmotion&) const = default;
};

struct TRoomClass {
    QByteArray key;
    QByteArray name;
    bool operator==(const TRoomClass&) const = default;
};

struct TRoom {
    TRoomNo number;
    QByteArray classKey;
    QByteArray name;
    bool operator==(const TRoom&) const = default;
};

}  // namespace zav::server

template <class Tag, class Rep>
struct std::hash<zav::server::TNumber<Tag, Rep>> {
    size_t operator()(const zav::server::TNumber<Tag, Rep>& n) const noexcept { return std::hash<Rep>()(n.value); }
};
