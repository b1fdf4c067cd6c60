// A network in memory for session tests: endpoints with addresses of their own, and one delivery thread that
// hands each datagram to the endpoint at its destination, in sending order, as a socket's receive thread would.
// The source address a receiver sees is the sender's own, so tests choose exactly where a packet comes from.
#pragma once

#include "uUdp.h"

#include <QByteArray>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

class TFakeNet {
public:
  TFakeNet();
  ~TFakeNet();

  std::unique_ptr<TDatagramEndpoint> Endpoint(int32_t ip, uint16_t port);
  void Send(int32_t fromIp, uint16_t fromPort, int32_t toIp, uint16_t toPort, QByteArray data);
  // Waits until every datagram sent so far has been delivered (or dropped).
  void Flush();

private:
  class TEndpoint;
  struct TDatagram {
    int32_t fromIp;
    uint16_t fromPort;
    int32_t toIp;
    uint16_t toPort;
    QByteArray data;
  };
  using TKey = std::pair<int32_t, uint16_t>;

  void Run();
  void Unregister(const TKey& key);

  std::mutex queueLock_;
  std::condition_variable queueWake_;
  std::deque<TDatagram> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::mutex deliverLock_;
  std::mutex registryLock_;
  std::map<TKey, TEndpoint*> endpoints_;
  std::thread worker_;
};
