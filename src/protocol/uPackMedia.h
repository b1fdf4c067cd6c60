// Media relay endpoint, call, file-transfer and desktop-viewing signalling bodies.
// Apart from the relay-endpoint commands, each is sent by one client and forwarded by the server under the same
// code; the receiver reads the offsets the sender wrote.  Offsets are from the packet start.  Relay and peer
// addresses travel as dotted IP text[15] with an int32 port beside them; they are carried here as the peer wrote
// them, and the code that sends to them checks them first.
#pragma once

#include "zavChatCommand.h"

// --- Own relay endpoint ------------------------------------------------------------------------------------------

// 19051, 26 bytes (CmdGetTransAddr and CmdFreeTransAddr are header-only, see TCmdHeadOnly).
struct TAnsTransAddr {
  static constexpr int Length = 26;
  TUserNo User;           // 14
  qint32 RelayAddr = 0;   // 18 (network order)
  quint16 RelayPort = 0;  // 22 uint16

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

  QByteArray Write() const;
  static TParseResult<TCmdPeerAddress> Read(QByteArrayView packet);
  friend bool operator==(const TCmdPeerAddress&, const TCmdPeerAddress&) = default;
};

// 50008, 117 bytes, received and not interpreted: only its length is checked.
struct TCmdPeerAddressAck {
  static constexpr int Length = 117;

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

  void Write(TPackWriter& w, int offset) const;
  static TPeerAddrs Read(TPackReader& r, int offset);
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

  QByteArray Write() const;
  static TParseResult<TCmdReostResponse> Read(QByteArrayView packet);
  friend bool operator==(const TCmdReostResponse&, const TCmdReostResponse&) = default;
};
