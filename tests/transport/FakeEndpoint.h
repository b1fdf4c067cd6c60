// A datagram endpoint for channel tests: it records what the channel sends and lets the test deliver
// datagrams, so loss, duplication and reordering are the test's choice.
#pragma once

#include "uPackUdp.h"

#include <QByteArray>

#include <cstring>
#include <mutex>
#include <vector>

// Holds one datagram captured from Send. The accessors read little-endian header fields at fixed
// offsets: kind at 4, fragment id at 6, then message number, message length, fragment offset and
// fragment length at 10, 12, 14 and 16. This is the layout that MakeFragment writes.
struct TSentDatagram {
  int32_t IP;
  uint16_t Port;
  QByteArray Data;

  // Returns 0 when the datagram is shorter than six bytes, so a test can ask for the kind of any
  // captured datagram. For example, bytes E8 03 at offsets 4 and 5 give 1000.
  uint16_t Kind() const { return Data.size() >= 6 ? uint16_t(uint8_t(Data[4]) | (uint8_t(Data[5]) << 8)) : 0; }
  int32_t FragID() const
  {
    int32_t v = 0;
    // Copies the four bytes in host order, the same way MakeFragment and MakeAck store the id with
    // memcpy.
    std::memcpy(&v, Data.constData() + 6, 4);
    return v;
  }
  uint16_t Field16(int offset) const { return uint16_t(uint8_t(Data[offset]) | (uint8_t(Data[offset + 1]) << 8)); }
  uint16_t MsgNo() const { return Field16(10); }
  uint16_t MsgLen() const { return Field16(12); }
  uint16_t FragOffset() const { return Field16(14); }
  uint16_t FragLen() const { return Field16(16); }
};

class TFakeEndpoint : public TDatagramEndpoint {
public:
  void SetOnRecv(TRecvEvent handler) override { FOnRecv = std::move(handler); }
  void SetLocalPort(uint16_t port) override { FPort = port; }
  uint16_t BoundPort() const override { return FPort; }
  bool GetActive() const override { return FActive; }
  void SetActive(bool value) override { FActive = value; }
  void Send(int32_t ip, uint16_t port, int32_t len, const char* data) override
  {
    // Shares the lock with TakeSent, so capturing and draining never touch FSent at the same time.
    std::lock_guard<std::mutex> guard(FLock);
    FSent.push_back({ip, port, QByteArray(data, len)});
  }

  // Hands a datagram to the channel as if it had arrived from ip:port.
  void Deliver(int32_t ip, uint16_t port, const QByteArray& data)
  {
    // Calls the handler directly on the caller's thread and does not take the lock. The datagram
    // is dropped if no handler has been set yet.
    if (FOnRecv)
      FOnRecv(ip, port, static_cast<int32_t>(data.size()), data.constData());
  }

  // Returns everything captured since the previous call and leaves the list empty. Each check
  // therefore sees only the datagrams caused by the steps since the last drain.
  std::vector<TSentDatagram> TakeSent()
  {
    std::lock_guard<std::mutex> guard(FLock);
    std::vector<TSentDatagram> out;
    out.swap(FSent);
    return out;
  }

private:
  TRecvEvent FOnRecv;
  uint16_t FPort = 0;
  bool FActive = false;
  std::mutex FLock;
  std::vector<TSentDatagram> FSent;
};

// Builds a data fragment as a peer would send it.
inline QByteArray MakeFragment(int32_t fragID, uint16_t msgNo, uint16_t msgLen, uint16_t fragOffset,
                               const QByteArray& payload, int fragLenField = -1)
{
  // The header is 18 bytes; the payload is appended after it on return.
  QByteArray d(18, '\0');
  auto put16 = [&d](int at, uint16_t v) {
    d[at] = char(v & 0xFF);
    d[at + 1] = char(v >> 8);
  };
  const int32_t mark = -1;
  std::memcpy(d.data(), &mark, 4);
  put16(4, 1000);
  std::memcpy(d.data() + 6, &fragID, 4);
  put16(10, msgNo);
  put16(12, msgLen);
  put16(14, fragOffset);
  // A non-negative fragLenField writes a fragment length that disagrees with the real payload. The
  // default of -1 writes the payload's actual size.
  put16(16, static_cast<uint16_t>(fragLenField >= 0 ? fragLenField : payload.size()));
  return d + payload;
}

inline QByteArray MakeAck(int32_t fragID)
{
  // An acknowledgement is only the first 10 bytes of the header layout: the -1 mark, kind 1001
  // with its low byte first, and the fragment id.
  QByteArray d(10, '\0');
  const int32_t mark = -1;
  std::memcpy(d.data(), &mark, 4);
  d[4] = char(1001 & 0xFF);
  d[5] = char(1001 >> 8);
  std::memcpy(d.data() + 6, &fragID, 4);
  return d;
}
