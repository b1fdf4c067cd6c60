/*
 * Routes datagrams between in-memory endpoints: an endpoint's Send queues a datagram under
 * queueLock_, and the worker thread started in the constructor takes them one at a time, looks up
 * the destination in the registry and delivers it. Delivery happens under deliverLock_, which
 * Unregister also takes, so an endpoint being destroyed waits for any delivery in progress and is
 * not reached after its destructor returns. busy_ marks a datagram taken from the queue but not
 * yet delivered. The destructor stops and joins the worker.
 */
#include "FakeNet.h"

#include <atomic>

class TFakeNet::TEndpoint : public TDatagramEndpoint {
public:
  TEndpoint(TFakeNet& net, int32_t ip, uint16_t port) : net_(net), ip_(ip), port_(port) {}
  // Removes itself from the registry, blocking while the worker is delivering to any endpoint.
  ~TEndpoint() override { net_.Unregister({ip_, port_}); }

  void SetOnRecv(TRecvEvent handler) override { onRecv_ = std::move(handler); }
  void SetLocalPort(uint16_t) override {}
  uint16_t BoundPort() const override { return port_; }
  bool GetActive() const override { return active_; }
  void SetActive(bool value) override { active_ = value; }
  void Send(int32_t ip, uint16_t port, int32_t len, const char* data) override
  {
    if (active_)
      net_.Send(ip_, port_, ip, port, QByteArray(data, len));
  }

  void Deliver(int32_t ip, uint16_t port, const QByteArray& data)
  {
    // An inactive endpoint neither sends nor receives; a datagram arriving while it is inactive is
    // dropped, not held for later.
    if (active_ && onRecv_)
      onRecv_(ip, port, static_cast<int32_t>(data.size()), data.constData());
  }

private:
  TFakeNet& net_;
  int32_t ip_;
  uint16_t port_;
  std::atomic<bool> active_{false};
  TRecvEvent onRecv_;
};

// worker_ is the last member, so the queue, locks and registry are constructed before Run starts
// on the new thread.
TFakeNet::TFakeNet() : worker_([this] { Run(); }) {}

TFakeNet::~TFakeNet()
{
  {
    const std::lock_guard guard(queueLock_);
    stop_ = true;
  }
  queueWake_.notify_all();
  worker_.join();
}

std::unique_ptr<TDatagramEndpoint> TFakeNet::Endpoint(int32_t ip, uint16_t port)
{
  auto endpoint = std::make_unique<TEndpoint>(*this, ip, port);
  const std::lock_guard guard(registryLock_);
  endpoints_[{ip, port}] = endpoint.get();
  return endpoint;
}

void TFakeNet::Unregister(const TKey& key)
{
  // Takes deliverLock_ before registryLock_, the same order as Run, so the two cannot deadlock.
  const std::lock_guard deliver(deliverLock_);
  const std::lock_guard guard(registryLock_);
  endpoints_.erase(key);
}

void TFakeNet::Send(int32_t fromIp, uint16_t fromPort, int32_t toIp, uint16_t toPort, QByteArray data)
{
  {
    const std::lock_guard guard(queueLock_);
    queue_.push_back({fromIp, fromPort, toIp, toPort, std::move(data)});
  }
  queueWake_.notify_all();
}

void TFakeNet::Flush()
{
  std::unique_lock guard(queueLock_);
  // Checking busy_ as well as the queue keeps Flush from returning while the last datagram taken
  // is still being handed over.
  queueWake_.wait(guard, [this] { return queue_.empty() && !busy_; });
}

void TFakeNet::Run()
{
  for (;;) {
    TDatagram d;
    {
      std::unique_lock guard(queueLock_);
      queueWake_.wait(guard, [this] { return stop_ || !queue_.empty(); });
      // Stopping wins over pending work: datagrams still queued at destruction are discarded.
      if (stop_)
        return;
      d = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    {
      const std::lock_guard deliver(deliverLock_);
      TEndpoint* target = nullptr;
      {
        const std::lock_guard guard(registryLock_);
        const auto it = endpoints_.find({d.toIp, d.toPort});
        if (it != endpoints_.end())
          target = it->second;
      }
      // A datagram to an address with no registered endpoint is dropped.
      if (target)
        target->Deliver(d.fromIp, d.fromPort, d.data);
    }
    {
      const std::lock_guard guard(queueLock_);
      busy_ = false;
    }
    queueWake_.notify_all();
  }
}
