// A bound IPv4 datagram socket with its own receive thread.  The thread waits with poll() on the socket and on
// an eventfd that stops it, and reports each readiness to OnDataArrive, so datagrams of one socket are handled
// one at a time and in arrival order.  Addresses are 32-bit integers in network byte order, ports host order.
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

class TUDPException : public std::runtime_error {
public:
  explicit TUDPException(const QString& message);
  const QString& Message() const { return FMessage; }
  int ErrorCode() const { return FErrorCode; }
  TUDPException(const QString& message, int errorCode);

private:
  QString FMessage;
  int FErrorCode = 0;
};

struct TPeer {
  int32_t IP = 0;    // network byte order
  int32_t Port = 0;  // host byte order
};

class TkrUDPSocket;

class TkrUDPRecvThread {
public:
  // Creates the stop event; raises TUDPException when it cannot.
  explicit TkrUDPRecvThread(TkrUDPSocket* socket);
  ~TkrUDPRecvThread();
  TkrUDPRecvThread(const TkrUDPRecvThread&) = delete;
  TkrUDPRecvThread& operator=(const TkrUDPRecvThread&) = delete;

  void Start();
  // Asks the loop to end after the current wait or handler.
  void RequestStop();
  // Ends the loop and waits for it.  Called on the receive thread itself, it only asks and lets the thread go.
  void Stop();
  bool IsCurrentThread() const { return std::this_thread::get_id() == FThread.get_id(); }

  std::function<void()> OnRead;

private:
  struct TState;
  static void Run(std::shared_ptr<TState> state, TkrUDPSocket* socket, std::function<void()> onRead);

  TkrUDPSocket* FSocket;
  std::shared_ptr<TState> FState;
  std::thread FThread;
};

class TkrUDPSocket {
public:
  enum TErrorKind { ekOpen = 0, ekSend = 1, ekReceive = 2 };
  using TErrorEvent = std::function<void(TkrUDPSocket* sender, int errorKind, int& errorCode)>;
  using TDataArriveEvent = std::function<void(TkrUDPSocket* sender, const TPeer& peer)>;
  using TTimeoutEvent = std::function<void(TkrUDPSocket* sender)>;

  TkrUDPSocket();
  ~TkrUDPSocket();
  TkrUDPSocket(const TkrUDPSocket&) = delete;
  TkrUDPSocket& operator=(const TkrUDPSocket&) = delete;

  int Handle() const { return FHandle.load(); }
  // The port to bind; after opening, the port actually bound (0 asks the system for a free one).
  uint16_t LocalPort() const { return FLocalPort.load(); }
  void SetLocalPort(uint16_t port) { FLocalPort = port; }
  // The local IPv4 address to bind, network order; 0 (the default) binds every local address.  Read on opening.
  int32_t LocalAddress() const { return FLocalAddress.load(); }
  void SetLocalAddress(int32_t address) { FLocalAddress = address; }

  // Socket buffer sizes: the system is asked only when a value changes, so the system defaults stay unless a
  // user of the class sets other values (applied at once when open, otherwise on opening).
  int32_t SendBufSize() const { return FSendBufSize; }
  int32_t RecvBufSize() const { return FRecvBufSize; }
  void SetSendBufSize(int32_t size);
  void SetRecvBufSize(int32_t size);

  // The sender of the datagram read last (receive thread).
  TPeer Peer() const { return FPeer; }
  // Milliseconds the receive thread waits before OnTimeout; -1 waits forever.  Read when the socket opens.
  int32_t WaitTimeout = -1;
  bool Broadcast = false;

  TErrorEvent OnError;
  TDataArriveEvent OnDataArrive;  // receive thread
  TTimeoutEvent OnTimeout;        // receive thread

  bool Active() const { return FActive.load(); }
  void SetActive(bool value);

  // Sends one datagram; false on would-block.  Raises TUDPException for the all-ones address and, unless
  // OnError clears the code, for any other failure.
  bool SendTo(const void* data, int len, uint16_t port, int32_t address);
  // Reads one datagram of at most size bytes and stores its sender in Peer; 0 when nothing was read (would-block,
  // or the system's report of an unreachable peer port).  A longer datagram is consumed and reported as an error.
  int ReadFrom(void* buffer, int size);

  bool InReceiveThread() const;

private:
  friend class TkrUDPRecvThread;
  void Open();
  void Close();
  void ApplyBufSize(int option, int32_t size);
  [[noreturn]] void Raise(const char* format, int code);
  void ReadNotify();

  std::atomic<int> FHandle{-1};
  std::atomic<uint16_t> FLocalPort{0};
  std::atomic<int32_t> FLocalAddress{0};
  int32_t FSendBufSize = 8192;
  int32_t FRecvBufSize = 8192;
  bool FSendBufSet = false;
  bool FRecvBufSet = false;
  TPeer FPeer;
  std::atomic<bool> FActive{false};
  std::unique_ptr<TkrUDPRecvThread> FRecvThread;
  std::unique_ptr<TkrUDPRecvThread> FRetiredThread;  // stopped from its own handler, not yet joined
};
