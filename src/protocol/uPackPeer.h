// Datagrams of the peer link: between a client's peer socket and the peer-link relay, and straight between two
// peer sockets once a hole has been punched.
//
// A datagram in its direct form is one kind byte followed by the kind's body; a client sends to the relay with the
// five-byte tag "zavio" in front, and the relay forwards (and answers) in the direct form.  Offsets below are from
// the start of the body (the byte after the kind).  An address string is an IP text[15] (16 bytes) with an int32
// port beside it.  Every reader takes the datagram in its direct form, checks the kind and the body's length and
// refuses what does not fit; the Write functions give the direct form.
#pragma once

#include "uPackBuffer.h"
#include "zavChatCommand.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

enum class TPeerKind : quint8 {
  Block = 0x98,
  Request = 0x99,
  Register = 0xAB,
  Introduce = 0xAC,
  Punch = 0xAD,
  PunchAsk = 0xAE,
  PunchReply = 0xAF,
  Data = 0xB7,
  Control = 0xB8,
  SpeedProbe = 0xE9,
  KeepAlive = 0xF0,
};

// The tag in front of every datagram a client sends to the relay.
inline constexpr char kPeerRelayTag[] = "zavio";
inline constexpr int kPeerRelayTagSize = 5;

// The kind byte of a direct-form datagram; nullopt for an empty one.
std::optional<quint8> PeekPeerKind(QByteArrayView datagram);
// The datagram with the relay tag in front.
QByteArray WithRelayTag(QByteArrayView direct);
// The direct form of a datagram sent to the relay; nullopt when the tag is missing or nothing follows it.
std::optional<QByteArrayView> StripRelayTag(QByteArrayView tagged);

// An IPv4 endpoint as the peer link writes it: dotted text and a port.
struct TPeerEndpoint {
  QString Addr;
  qint32 Port = 0;

  bool IsEmpty() const { return Addr.isEmpty() && Port == 0; }
  friend bool operator==(const TPeerEndpoint&, const TPeerEndpoint&) = default;
};

// 0xAB, 72 bytes: +0 own user; +4 local address, +20 port; +24 public address, +40 port (zero from the client,
// the source the relay saw in its answer); +44 the peer the socket is for; +48 the user's relay ticket (16 bytes);
// +64 the relay's cookie for the source (8 bytes: zero until the relay's answer brought one, then sent back in every
// registration to show that the source receives).  The answer carries the same fields, the ticket zeroed.
struct TPeerRegister {
  static constexpr int BodySize = 72;
  static constexpr int TicketSize = 16;
  static constexpr int CookieSize = 8;
  TUserNo User;
  TPeerEndpoint Local;
  TPeerEndpoint Public;
  TUserNo Peer;
  QByteArray Ticket;  // empty or 16 bytes
  QByteArray Cookie;  // empty or 8 bytes

  template <class IO, class D>
  static void Fields(IO& io, D& d);
  QByteArray Write() const;
  static TParseResult<TPeerRegister> Read(QByteArrayView datagram);
  friend bool operator==(const TPeerRegister&, const TPeerRegister&) = default;
};

// 0xAC, 68 bytes: +0 the peer; +4 own user; +8 the peer's public address as known, +24 port; +28 own local, +44
// port; +48 own public, +64 port.
struct TPeerIntroduce {
  static constexpr int BodySize = 68;
  TUserNo Peer;
  TUserNo Own;
  TPeerEndpoint PeerPublic;
  TPeerEndpoint OwnLocal;
  TPeerEndpoint OwnPublic;

  template <class IO, class D>
  static void Fields(IO& io, D& d);
  QByteArray Write() const;
  static TParseResult<TPeerIntroduce> Read(QByteArrayView datagram);
  friend bool operator==(const TPeerIntroduce&, const TPeerIntroduce&) = default;
};

// 0xAD PeerPunch and 0xAE PeerPunchAsk, 28 bytes: +0 the peer; +4 own user; +8 the address tried, +24 port.
struct TPeerPunch {
  static constexpr int BodySize = 28;
  TPeerKind Kind = TPeerKind::Punch;
  TUserNo Peer;
  TUserNo Own;
  TPeerEndpoint Tried;

  template <class IO, class D>
  static void Fields(IO& io, D& d);
  QByteArray Write() const;
  static TParseResult<TPeerPunch> Read(QByteArrayView datagram);
  friend bool operator==(const TPeerPunch&, const TPeerPunch&) = default;
};

// 0xAF, 68 bytes declared of which the first 63 travel: +0 the peer; +4 own user; +8 the peer's public address as
// known, +24 port; +28 the address the arrived punch had been sent to, +44 port; +48 the punch's source (cut off).
struct TPeerPunchReply {
  static constexpr int BodySize = 68;
  static constexpr int SentSize = 63;
  TUserNo Peer;
  TUserNo Own;
  TPeerEndpoint PeerPublic;
  TPeerEndpoint PunchedTo;

  template <class IO, class D>
  static void Fields(IO& io, D& d);
  QByteArray Write() const;  // 1 + 63 bytes
  static TParseResult<TPeerPunchReply> Read(QByteArrayView datagram);
  friend bool operator==(const TPeerPunchReply&, const TPeerPunchReply&) = default;
};

// 0xE9, 108 bytes: +0 u32 send tick; +4 u32 the socket's creation tick; the rest zero.  The relay echoes it.
struct TPeerSpeedProbe {
  static constexpr int BodySize = 108;
  quint32 SendTick = 0;
  quint32 CreationTick = 0;

  template <class IO, class D>
  static void Fields(IO& io, D& d);
  QByteArray Write() const;
  static TParseResult<TPeerSpeedProbe> Read(QByteArrayView datagram);
  friend bool operator==(const TPeerSpeedProbe&, const TPeerSpeedProbe&) = default;
};

// File transfer: one block request chain covers a segment of at most 19500 bytes; a block carries at most 1300.
inline constexpr int kFileBlockData = 1300;
inline constexpr int kFileSegmentSize = 19500;
inline constexpr int kFileSegments = 20;
inline constexpr int kTransferKeyMax = 80;

// 0x99, 136 bytes: +0 the file's sender; +4 transfer key text[80]; +88 int64 position wanted; +96 segment start;
// +100 segment end; +104 segment index (1..20); +108 forward address, +124 port; +128 bytes received so far; +132
// unused.
struct TPeerRequest {
  static constexpr int BodySize = 136;
  TUserNo Sender;
  QByteArray Key;  // ASCII
  qint64 Position = 0;
  qint32 SegStart = 0;
  qint32 SegEnd = 0;
  qint32 SegIndex = 0;
  TPeerEndpoint Forward;
  qint32 Received = 0;

  template <class IO, class D>
  static void Fields(IO& io, D& d);
  QByteArray Write() const;
  static TParseResult<TPeerRequest> Read(QByteArrayView datagram);
  friend bool operator==(const TPeerRequest&, const TPeerRequest&) = default;
};

// 0x98, 1448 bytes: +0 the receiver; +4 transfer key text[80]; +88 segment start; +92 segment end; +96 int64
// position of the data; +104 data length (0..1300); +108 data (1300 bytes, unused tail zero); +1408 MD5 of the data
// bytes; +1424 segment index; +1428 forward address, +1444 port.
struct TPeerBlock {
  static constexpr int BodySize = 1448;
  TUserNo Receiver;
  QByteArray Key;
  qint32 SegStart = 0;
  qint32 SegEnd = 0;
  qint64 Position = 0;
  QByteArray Data;    // at most 1300 bytes
  QByteArray Digest;  // 16 bytes
  qint32 SegIndex = 0;
  TPeerEndpoint Forward;

  // Where the data and the digest lie in a written block (the kind byte at 0).
  static constexpr int DataAt = 109;
  static constexpr int DigestAt = 1409;

  QByteArray Write() const;
  // The data length must lie in 0..1300; the digest is read, not checked.
  static TParseResult<TPeerBlock> Read(QByteArrayView datagram);
  friend bool operator==(const TPeerBlock&, const TPeerBlock&) = default;
};

// The 56-byte head of 0xB7 PeerData and 0xB8 PeerControl: +0 receiver; +4 sender; +8 chunks; +12 chunk index;
// +16 length of the data carried; +20 total length; +24 width; +28 height; +32 frame number; +36 forward address,
// +52 port.  PeerData carries the head, the data and one trailing byte.
struct TPeerHead {
  static constexpr int HeadSize = 56;
  TPeerKind Kind = TPeerKind::Control;
  qint32 Receiver = 0;
  qint32 Sender = 0;
  qint32 Chunks = 0;
  qint32 ChunkIndex = 0;
  qint32 DataLength = 0;
  qint32 TotalLength = 0;
  qint32 Width = 0;
  qint32 Height = 0;
  qint32 Frame = 0;
  TPeerEndpoint Forward;
  QByteArray Payload;  // PeerData only; DataLength bytes

  QByteArray Write() const;
  // PeerData: the data length must be 0..size of what follows the head (the trailing byte may be missing).
  static TParseResult<TPeerHead> Read(QByteArrayView datagram);
  friend bool operator==(const TPeerHead&, const TPeerHead&) = default;
};

// The forward address of a datagram the relay passes on by its address fields (0x98, 0x99, 0xB7, 0xB8); nullopt
// for other kinds and for datagrams too short to hold the field.
std::optional<TPeerEndpoint> PeerForwardOf(QByteArrayView datagram);
