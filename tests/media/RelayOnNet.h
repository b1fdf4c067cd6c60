// zavserver's media relay on the test network at 10.0.0.1:7000, on a clock the test moves.
#pragma once

#include "FakeMediaNet.h"
#include "zavMediaRelay.h"

#include <functional>
#include <memory>

struct TRelayOnNet {
  static constexpr uint16_t Port = 7000;
  const int32_t IP = TFakeMediaNet::Host(1);
  std::unique_ptr<zav::server::TMediaRelay> Relay;

  // check empty: every sender is let in.
  TRelayOnNet(TFakeMediaNet& net, std::function<qint64()> clock, zav::server::TMediaRelay::TSenderCheck check = {})
  {
    zav::server::TMediaRelay::TOptions o;
    o.mediaAddr = IP;
    o.mediaPort = Port;
    if (!check)
      check = [](TUserNo, qint32) { return true; };
    Relay = std::make_unique<zav::server::TMediaRelay>(
        o, [&net, ip = IP](qint32 to, quint16 port, const char* d, int len) { net.Send(ip, Port, to, port, d, len); },
        std::move(check), std::move(clock));
    net.Attach(IP, Port, [r = Relay.get()](int32_t ip, uint16_t port, const char* d, int len) {
      r->onDatagram(ip, port, d, len);
    });
  }
};
