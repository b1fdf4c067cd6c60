// The datagram endpoint: a TkrUDPSocket whose receive thread reads the waiting datagrams (up to 64 with one
// system call, each into a 2048-byte block) and hands each to DoReadPack (by default to OnRecv).  What the
// handlers send meanwhile from the receive thread (acknowledgements, mostly) goes out in order with one call once
// the datagrams read are handled; any other thread may hold its sends back the same way for a batch of work
// (THeldSends).  Every network error is swallowed: a failed send is lost, a failed receive skipped.
#pragma once

#include "krUdp.h"
#include "uBlockMemoryMng.h"

#include <cstdint>
#include <functional>
#include <memory>

// What the reliable channel needs from an endpoint; tests put a double in its place.
class TDatagramEndpoint {
public:
  // Called on the receive thread; data is valid only during the call.
  using TRecvEvent = std::function<void(int32_t ip, uint16_t port, int32_t len, const char* data)>;

  virtual ~TDatagramEndpoint() = default;
  virtual void SetOnRecv(TRecvEvent handler) = 0;
  virtual void SetLocalPort(uint16_t port) = 0;
  // The port actually bound while active (the requested one otherwise).
  virtual uint16_t BoundPort() const = 0;
  virtual bool GetActive() const = 0;
  virtual void SetActive(bool value) = 0;
  virtual void Send(int32_t ip, uint16_t port, int32_t len, const char* data) = 0;
};

class TUDP : public TDatagramEndpoint {
public:
  static constexpr int kRecvBlockSize = 2048;

  TUDP();
  ~TUDP() override;

  // The receive path, on the receive thread.  The default forwards to OnRecv.
  virtual void DoReadPack(int32_t ip, uint16_t port, int32_t len, const char* data);
  bool GetActive() const override;
  // Switching on closes first, copies LocalPort into the socket, then opens (0 picks a new free port).
  void SetActive(bool value) override;
  void SetOnRecv(TRecvEvent handler) override { FOnRecv = std::move(handler); }
  void SetLocalPort(uint16_t port) override { FLocalPort = port; }
  uint16_t BoundPort() const override { return FSocket.Active() ? FSocket.LocalPort() : FLocalPort; }
  // Sends only while active; errors are swallowed.
  void Send(int32_t ip, uint16_t port, int32_t len, const char* data) override;

  TkrUDPSocket& Socket() { return FSocket; }
  uint16_t LocalPort() const { return FLocalPort; }

  struct TOutBatch;
  // While one lives, what this thread sends through the endpoint waits and goes out in order, up to 64 datagrams
  // per system call, when it ends (or when 64 wait).  One endpoint at a time per thread; a nested one for the same
  // endpoint changes nothing.
  class THeldSends {
  public:
    explicit THeldSends(TUDP* endpoint);
    ~THeldSends();
    THeldSends(const THeldSends&) = delete;
    THeldSends& operator=(const THeldSends&) = delete;

  private:
    TUDP* FEndpoint = nullptr;  // null when this one holds nothing
  };

protected:
  TRecvEvent FOnRecv;

private:
  struct TInBatch;
  void DataArrive();
  void FlushSends(TOutBatch& out);

  uint16_t FLocalPort = 0;
  TkrUDPSocket FSocket;
  std::unique_ptr<TInBatch> FBatch;  // receive thread only
};
