// A datagram network inside the test: endpoints and a relay get addresses on it, every datagram sent waits in a
// queue until the test pumps it, and a drop rule chosen by the test decides which ones are lost on the way.
#pragma once

#include "uUdp.h"

#include <QByteArray>

#include <arpa/inet.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

struct TNetPacket {
  int32_t FromIP;
  uint16_t FromPort;
  int32_t ToIP;
  uint16_t ToPort;
  QByteArray Data;
};

class TFakeMediaNet {
public:
  using THandler = std::function<void(int32_t ip, uint16_t port, const char* data, int len)>;

  static int32_t Host(int n) { return int32_t(htonl(0x0A000000u + uint32_t(n))); }  // 10.0.0.n

  void Attach(int32_t ip, uint16_t port, THandler handler) { FNodes[Key(ip, port)] = std::move(handler); }
  void Detach(int32_t ip, uint16_t port) { FNodes.erase(Key(ip, port)); }
  uint16_t NewPort() { return FNextPort++; }

  void Send(int32_t fromIP, uint16_t fromPort, int32_t toIP, uint16_t toPort, const char* data, int len)
  {
    FQueue.push_back({fromIP, fromPort, toIP, toPort, QByteArray(data, len)});
  }
  // Delivers until nothing is left in flight; returns how many were delivered.
  int Pump()
  {
    int n = 0;
    while (!FQueue.empty()) {
      TNetPacket p = std::move(FQueue.front());
      FQueue.pop_front();
      Log.push_back(p);
      if (Drop && Drop(p))
        continue;
      auto it = FNodes.find(Key(p.ToIP, p.ToPort));
      if (it == FNodes.end())
        continue;
      ++n;
      it->second(p.FromIP, p.FromPort, p.Data.constData(), int(p.Data.size()));
    }
    return n;
  }

  std::function<bool(const TNetPacket&)> Drop;
  std::vector<TNetPacket> Log;  // every datagram sent, delivered or not

private:
  static uint64_t Key(int32_t ip, uint16_t port) { return (uint64_t(uint32_t(ip)) << 16) | port; }
  std::map<uint64_t, THandler> FNodes;
  std::deque<TNetPacket> FQueue;
  uint16_t FNextPort = 20000;
};

// An endpoint of one host on the fake network; port 0 picks a fresh one on activation.
class TFakeMediaEndpoint : public TDatagramEndpoint {
public:
  TFakeMediaEndpoint(TFakeMediaNet& net, int32_t ip) : FNet(net), FIP(ip) {}
  ~TFakeMediaEndpoint() override { SetActive(false); }

  void SetOnRecv(TRecvEvent handler) override { FOnRecv = std::move(handler); }
  void SetLocalPort(uint16_t port) override { FPort = port; }
  uint16_t BoundPort() const override { return FBound; }
  bool GetActive() const override { return FActive; }
  void SetActive(bool value) override
  {
    if (value == FActive)
      return;
    FActive = value;
    if (value) {
      FBound = FPort ? FPort : FNet.NewPort();
      FNet.Attach(FIP, FBound, [this](int32_t ip, uint16_t port, const char* data, int len) {
        if (FOnRecv)
          FOnRecv(ip, port, len, data);
      });
    } else {
      FNet.Detach(FIP, FBound);
    }
  }
  void Send(int32_t ip, uint16_t port, int32_t len, const char* data) override
  {
    if (FActive)
      FNet.Send(FIP, FBound, ip, port, data, len);
  }

private:
  TFakeMediaNet& FNet;
  int32_t FIP;
  uint16_t FPort = 0;
  uint16_t FBound = 0;
  bool FActive = false;
  TRecvEvent FOnRecv;
};
