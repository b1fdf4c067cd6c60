// Media relay endpoint, call, file-transfer and desktop-viewing signalling bodies.
// Apart from the relay-endpoint commands, each is sent by one client and forwarded by the server under the same
// code; the receiver reads the offsets the sender wrote.  Offsets are from the packet start.  Relay and peer
// addresses travel as dotted IP text[15] with an int32 port beside them; they are carried here as the peer wrote
// them, and the code that sends to them checks them first.
#pragma once

#include "zavChatCommand.h"

#include <optional>

// --- Own relay endpoint ------------------------------------------------------------------------------------------

// 19051, 26 bytes (CmdGetTransAddr and CmdFreeTransAddr are header-only, see TCmdHeadOnly).
struct TAnsTransAddr {
  static constexpr int Length = 26;
  TUserNo User;           // 14
  qint32 RelayAddr = 0;   // 18 (network order)
  quint16 RelayPort = 0;  // 22 uint16

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TAnsTransAddr> Read(QByteArrayView packet);
  friend bool operator==(const TAnsTransAddr&, const TAnsTransAddr&) = default;
};

// --- Calls (header: Magic and Cmd only) --------------------------------------------------------------------------

// 50007, 120 bytes: an audio-call request with the caller's relay endpoint.
struct TCmdPeerAddress {
  static constexpr int Length = 120;
  TUserNo Receiver;      // 30
  TUserNo Sender;        // 45
  QString NickName;      // 49 text[30]
  QString RelayAddr;     // 100 IP text[15]
  qint32 RelayPort = 0;  // 116

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdPeerAddress> Read(QByteArrayView packet);
  friend bool operator==(const TCmdPeerAddress&, const TCmdPeerAddress&) = default;
};

// 50008, 117 bytes, received and not interpreted: only its length is checked.
struct TCmdPeerAddressAck {
  static constexpr int Length = 117;

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdPeerAddressAck> Read(QByteArrayView packet);
  friend bool operator==(const TCmdPeerAddressAck&, const TCmdPeerAddressAck&) = default;
};

// 50011 CmdVideoRequest and 50021 CmdMultiVideoRequest, 160 bytes.
struct TCmdVideoRequest {
  static constexpr int Length = 160;
  TCmdCode Code = TCmdCode::CmdVideoRequest;
  QString CallId;        // 30 text[10]: empty for one-to-one calls
  TUserNo Receiver;      // 41
  TUserNo Sender;        // 45
  QString NickName;      // 49 text[30]
  QString RelayAddr;     // 140 IP text[15]
  qint32 RelayPort = 0;  // 156

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdVideoRequest> Read(QByteArrayView packet);
  friend bool operator==(const TCmdVideoRequest&, const TCmdVideoRequest&) = default;
};

// 50012 CmdVideoCancel and 50022 CmdMultiVideoCancel, 80 bytes.
struct TCmdVideoCancel {
  static constexpr int Length = 80;
  TCmdCode Code = TCmdCode::CmdVideoCancel;
  TUserNo Receiver;  // 28
  QString CallId;    // 32 text[10]
  TUserNo Sender;    // 44
  QString NickName;  // 48 text[30]
                     // 79: zero

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdVideoCancel> Read(QByteArrayView packet);
  friend bool operator==(const TCmdVideoCancel&, const TCmdVideoCancel&) = default;
};

// 50013 CmdVideoResponse and 50023 CmdMultiVideoResponse, 157 bytes.
struct TCmdVideoResponse {
  static constexpr int Length = 157;
  TCmdCode Code = TCmdCode::CmdVideoResponse;
  TUserNo Receiver;      // 26
  QString CallId;        // 30 text[10]
  TUserNo Sender;        // 41
  QString NickName;      // 45 text[30]
  bool Accept = false;   // 76 uint8
  QString RelayAddr;     // 137 IP text[15]
  qint32 RelayPort = 0;  // 153

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdVideoResponse> Read(QByteArrayView packet);
  friend bool operator==(const TCmdVideoResponse&, const TCmdVideoResponse&) = default;
};

// 50014 CmdVideoStop and 50024 CmdMultiVideoStop, 77 bytes.
struct TCmdVideoStop {
  static constexpr int Length = 77;
  TCmdCode Code = TCmdCode::CmdVideoStop;
  TUserNo Receiver;  // 27
  QString CallId;    // 31 text[10]
  TUserNo Sender;    // 42
  QString NickName;  // 46 text[30]

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdVideoStop> Read(QByteArrayView packet);
  friend bool operator==(const TCmdVideoStop&, const TCmdVideoStop&) = default;
};

// --- Peer-link addresses -----------------------------------------------------------------------------------------

// The own addresses of a peer link, 40 bytes: 0 IP text[15] local address, 16 int32 local port, 20 IP text[15]
// public address, 36 int32 public port.
struct TPeerAddrs {
  static constexpr int Size = 40;
  QString LocalAddr;
  qint32 LocalPort = 0;
  QString PublicAddr;
  qint32 PublicPort = 0;

  template <class IO, class P>
  static void Fields(IO& io, P& a, int o);
  friend bool operator==(const TPeerAddrs&, const TPeerAddrs&) = default;
};

// --- File transfer (header S-K) ----------------------------------------------------------------------------------

// 50001, 302 bytes.
struct TCmdFileRequest {
  static constexpr int Length = 302;
  THeadFields Head;         // S-K
  qint32 RelayServer = 0;   // 26 (network order)
  TUserNo Receiver;         // 30
  TUserNo Sender;           // 34
  QString FileId;           // 38 text[32]
  QString TransferKey;      // 71 text[80]
  QString FileName;         // 152 text[100], without folder
  qint64 FileSize = 0;      // 253
  bool Screenshot = false;  // 261 uint8
  TPeerAddrs Addrs;         // 262 local, 278 port, 282 public, 298 port

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdFileRequest> Read(QByteArrayView packet);
  friend bool operator==(const TCmdFileRequest&, const TCmdFileRequest&) = default;
};

// 50002, 152 bytes.  A refusal keeps its length with the address fields zero.
struct TCmdFileAnswer {
  static constexpr int Length = 152;
  THeadFields Head;     // S-K
  TUserNo FileSender;   // 26
  bool Accept = false;  // 30 uint8
  QString TransferKey;  // 31 text[80]
  TPeerAddrs Addrs;     // 112 local, 128 port, 132 public, 148 port (accepted only)

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdFileAnswer> Read(QByteArrayView packet);
  friend bool operator==(const TCmdFileAnswer&, const TCmdFileAnswer&) = default;
};

// 50004, 111 bytes.
struct TCmdFileCancel {
  static constexpr int Length = 111;
  THeadFields Head;     // S-K
  TUserNo Receiver;     // 26
  QString TransferKey;  // 30 text[80]

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdFileCancel> Read(QByteArrayView packet);
  friend bool operator==(const TCmdFileCancel&, const TCmdFileCancel&) = default;
};

// 50005 CmdFileStop and 50006 CmdFileReady, 115 bytes.
struct TCmdFileStep {
  static constexpr int Length = 115;
  TCmdCode Code = TCmdCode::CmdFileStop;
  THeadFields Head;     // S-K
  TUserNo Other;        // 26: the other side (for CmdFileReady the sender of the file)
  TUserNo Own;          // 30
  QString TransferKey;  // 34 text[80]

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdFileStep> Read(QByteArrayView packet);
  friend bool operator==(const TCmdFileStep&, const TCmdFileStep&) = default;
};

// --- Desktop viewing (header S-K) --------------------------------------------------------------------------------

// 50015, 86 bytes.
struct TCmdReostRequest {
  static constexpr int Length = 86;
  THeadFields Head;         // S-K
  qint32 RelayServer = 0;   // 26 (network order)
  TUserNo Friend;           // 30
  TUserNo Own;              // 34
  qint32 ScreenWidth = 0;   // 38
  qint32 ScreenHeight = 0;  // 42
  TPeerAddrs Addrs;         // 46 local, 62 port, 66 public, 82 port

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdReostRequest> Read(QByteArrayView packet);
  friend bool operator==(const TCmdReostRequest&, const TCmdReostRequest&) = default;
};

// 50016 CmdReostCancel and 50018 CmdReostStop, 34 bytes.
struct TCmdReostEnd {
  static constexpr int Length = 34;
  TCmdCode Code = TCmdCode::CmdReostStop;
  THeadFields Head;  // S-K
  TUserNo Friend;    // 26
  TUserNo Own;       // 30

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdReostEnd> Read(QByteArrayView packet);
  friend bool operator==(const TCmdReostEnd&, const TCmdReostEnd&) = default;
};

// 50017, 75 bytes.
struct TCmdReostResponse {
  static constexpr int Length = 75;
  THeadFields Head;     // S-K
  TUserNo Friend;       // 26: the inviter
  TUserNo Own;          // 30
  bool Accept = false;  // 34 uint8
  TPeerAddrs Addrs;     // 35 local, 51 port, 55 public, 71 port (accepted only)

  template <class IO, class B>
  static void Fields(IO& io, B& b);
  QByteArray Write() const;
  static TParseResult<TCmdReostResponse> Read(QByteArrayView packet);
  friend bool operator==(const TCmdReostResponse&, const TCmdReostResponse&) = default;
};

// --- Media relay datagrams ---------------------------------------------------------------------------------------
// Plain UDP between a client's relay sockets and the media relay, little-endian, no packet header.  A control
// message starts with its int32 code; media and resend datagrams start with their u32 mark.  The data path
// (MediaPack, ResendRequest and the payload heads below) is read and written in place, without allocation.

namespace zavRelay {
constexpr quint32 MediaPackMark = 0xF1234567u;
constexpr quint32 ResendMark = 0xF7654321u;
constexpr int MediaHeadSize = 11;
constexpr int ResendRequestSize = 9;
constexpr int MinChannel = 1;
constexpr int MaxChannel = 32;
constexpr int VideoChannel = 1;
constexpr int AudioChannel = 2;
constexpr quint32 AllChannels = 0x00FFFFFFu;  // channels 1 to 24
// The largest sequence number; the one after it is 0.
constexpr quint32 LastSequence = 0xFFFFFFFAu;

constexpr qint32 CmdTransSendLogin = 3000;
constexpr qint32 AnsTransSendLogin = 3001;
constexpr qint32 CmdTransRecvLogin = 1501;
constexpr qint32 AnsTransRecvLogin = 1502;
constexpr qint32 CmdTransSubscribe = 1001;
constexpr qint32 CmdTransLeave = 1002;

// The bit of a channel in a subscription mask; 0 for a channel outside 1..32.
constexpr quint32 ChannelBit(int channel)
{
  return channel >= MinChannel && channel <= MaxChannel ? (1u << (channel - 1)) : 0u;
}

inline quint32 GetU32(const char* p)
{
  return quint32(quint8(p[0])) | (quint32(quint8(p[1])) << 8) | (quint32(quint8(p[2])) << 16) |
         (quint32(quint8(p[3])) << 24);
}
inline quint16 GetU16(const char* p)
{
  return quint16(quint8(p[0]) | (quint8(p[1]) << 8));
}
inline void PutU32(char* p, quint32 v)
{
  p[0] = char(v & 0xFF);
  p[1] = char((v >> 8) & 0xFF);
  p[2] = char((v >> 16) & 0xFF);
  p[3] = char(v >> 24);
}
inline void PutU16(char* p, quint16 v)
{
  p[0] = char(v & 0xFF);
  p[1] = char(v >> 8);
}
// The first u32 of a datagram (its code or mark); 0 when shorter than 4 bytes.
inline quint32 LeadingWord(const char* data, int size)
{
  return size >= 4 ? GetU32(data) : 0u;
}
}  // namespace zavRelay

// MediaPack: 0 u32 mark, 4 u32 sequence within the channel, 8 u16 payload length n, 10 u8 channel, 11 payload.
// Valid only when the datagram is exactly n + 11 bytes; the channel is not judged here.
struct TMediaPackHead {
  quint32 Sequence = 0;
  quint16 Length = 0;
  quint8 Channel = 0;

  void Write(char* at) const;
  static std::optional<TMediaPackHead> Read(const char* data, int size);
};

// ResendRequest, exactly 9 bytes: 0 u32 mark, 4 u32 sequence wanted, 8 u8 channel.
struct TResendRequest {
  quint32 Sequence = 0;
  quint8 Channel = 0;

  void Write(char* at) const;
  QByteArray Write() const;
  static std::optional<TResendRequest> Read(const char* data, int size);
  friend bool operator==(const TResendRequest&, const TResendRequest&) = default;
};

// CmdTransSendLogin (3000) and CmdTransRecvLogin (1501), 218 bytes: 0 code, 4 text[20] key (the scrambled
// VideoSingle), 25 int32 user (the sender itself, or the user to watch), 29 int32 the user logging in, 33 its relay
// ticket (16 bytes), the rest zero.  As long as the viewer's answer, so that no login draws more bytes than it
// brings.
struct TCmdTransLogin {
  static constexpr int Length = 218;
  static constexpr int TicketSize = 16;
  qint32 Code = zavRelay::CmdTransSendLogin;
  QByteArray Key;
  TUserNo User;
  TUserNo Own;
  QByteArray Ticket;

  QByteArray Write() const;
  static TParseResult<TCmdTransLogin> Read(QByteArrayView datagram);
  friend bool operator==(const TCmdTransLogin&, const TCmdTransLogin&) = default;
};

// AnsTransSendLogin (3001), 13 bytes: 0 code, 4 u8 result (0 accepted), 5 int32 user, 9 four bytes not read.
struct TAnsTransSendLogin {
  static constexpr int Length = 13;
  quint8 Result = 0;
  TUserNo User;

  template <class IO, class D>
  static void Fields(IO& io, D& d);
  QByteArray Write() const;
  static TParseResult<TAnsTransSendLogin> Read(QByteArrayView datagram);
  friend bool operator==(const TAnsTransSendLogin&, const TAnsTransSendLogin&) = default;
};

// AnsTransRecvLogin (1502), 218 bytes: 0 code, 4 eight bytes not read, 12 media endpoint address (network order;
// all zero refuses), 16 u16 media port, 18 200 bytes of text kept and not used.
struct TAnsTransRecvLogin {
  static constexpr int Length = 218;
  static constexpr int TextSize = 200;
  qint32 MediaAddr = 0;
  quint16 MediaPort = 0;
  QByteArray Text;

  template <class IO, class D>
  static void Fields(IO& io, D& d);
  QByteArray Write() const;
  static TParseResult<TAnsTransRecvLogin> Read(QByteArrayView datagram);
  friend bool operator==(const TAnsTransRecvLogin&, const TAnsTransRecvLogin&) = default;
};

// CmdTransSubscribe (1001), 40 bytes: 0 code, 4 int32 watched user, 8 u32 channel mask, 12 int32 the viewer, 16
// its relay ticket (16 bytes), 32 the relay's cookie for the source (8 bytes, zero until the relay sent one).  Also
// the keep-alive.  The relay answers a subscription from a source that has not yet shown it receives with the same
// datagram, its ticket zeroed and the cookie filled in; the viewer subscribes again with it.
struct TCmdTransSubscribe {
  static constexpr int Length = 40;
  static constexpr int TicketSize = 16;
  static constexpr int CookieSize = 8;
  TUserNo User;
  quint32 Mask = 0;
  TUserNo Viewer;
  QByteArray Ticket;
  QByteArray Cookie;

  template <class IO, class D>
  static void Fields(IO& io, D& d);
  QByteArray Write() const;
  static TParseResult<TCmdTransSubscribe> Read(QByteArrayView datagram);
  friend bool operator==(const TCmdTransSubscribe&, const TCmdTransSubscribe&) = default;
};

// CmdTransLeave (1002), 8 bytes: 0 code, 4 int32 watched user.
struct TCmdTransLeave {
  static constexpr int Length = 8;
  TUserNo User;

  template <class IO, class D>
  static void Fields(IO& io, D& d);
  QByteArray Write() const;
  static TParseResult<TCmdTransLeave> Read(QByteArrayView datagram);
  friend bool operator==(const TCmdTransLeave&, const TCmdTransLeave&) = default;
};

// --- Media payloads ----------------------------------------------------------------------------------------------

// AudioPack, the payload on the audio channel: 0 i32 kind 9990, 4 i32 chunk sequence, 8 u32 tick, 12 i32 length n,
// 16 n bytes of encoded audio.  Valid only when the payload is more than 15 bytes and exactly n + 16.
struct TAudioPackHead {
  static constexpr int Size = 16;
  static constexpr qint32 Kind = 9990;
  qint32 Sequence = 0;
  quint32 Tick = 0;
  qint32 Length = 0;

  void Write(char* at) const;
  static std::optional<TAudioPackHead> Read(const char* data, int size);
};

// The 37-byte head of every video frame and package: 0 i32 kind 9991, 4 i32 frame number, 8 i32 mode, 12 i32
// width, 16 i32 height, 20 i32 bits per pixel, 24 u32 tick, 28 u8 flags (2 compressed, bit 7 key frame), 29 i32
// data length of the whole frame, 33 i32 data bytes carried by this package (0 in whole frames), 37 data.
struct TVideoFrameHead {
  static constexpr int Size = 37;
  static constexpr qint32 Kind = 9991;
  static constexpr quint8 FlagCompressed = 2;
  static constexpr quint8 FlagKey = 0x80;
  qint32 Frame = 0;
  qint32 Mode = 0;
  qint32 Width = 0;
  qint32 Height = 0;
  qint32 Bits = 24;
  quint32 Tick = 0;
  quint8 Flags = 0;
  qint32 DataLength = 0;
  qint32 Carried = 0;

  bool IsKey() const { return (Flags & FlagKey) != 0; }
  void Write(char* at) const;
  // Any 37 bytes with the kind 9991 (no length rule): the head of a whole frame.
  static std::optional<TVideoFrameHead> ReadHead(const char* data, int size);
  // A VideoPackage: at least 37 bytes, exactly Carried + 37, Carried not negative.
  static std::optional<TVideoFrameHead> ReadPackage(const char* data, int size);
};
