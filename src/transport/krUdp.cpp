/*
 * A non-blocking IPv4 UDP socket with a receive thread that polls the socket and an eventfd. The
 * thread calls OnDataArrive when the socket is readable, and OnTimeout when WaitTimeout passes
 * with nothing, and the handler then reads with ReadFrom. Open binds, applies any remembered
 * buffer sizes and starts the thread; Close stops it and closes the handle. The thread shares
 * TState through a shared_ptr, so its eventfd stays open even if the thread object goes away while
 * the thread runs. A Close from inside a handler cannot join its own thread, so the thread is
 * parked in FRetiredThread and joined later from another thread.
 */
#include "krUdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <mutex>

namespace {

QString Formatted(const char* format, int code)
{
  return QString::fromUtf8(format).arg(code);
}

}  // namespace

TUDPException::TUDPException(const QString& message) : std::runtime_error(message.toStdString()), FMessage(message) {}

TUDPException::TUDPException(const QString& message, int errorCode)
    : std::runtime_error(message.toStdString()), FMessage(message), FErrorCode(errorCode)
{}

// --- TkrUDPRecvThread --------------------------------------------------------------------------------------

struct TkrUDPRecvThread::TState {
  std::atomic<bool> Terminated{false};
  std::mutex Starting;  // held by Start until the thread object is stored
  int EventFd = -1;
  ~TState()
  {
    if (EventFd >= 0)
      ::close(EventFd);
  }
};

// Failure throws with the errno, so no object exists without a wake-up handle.
TkrUDPRecvThread::TkrUDPRecvThread(TkrUDPSocket* socket) : FSocket(socket), FState(std::make_shared<TState>())
{
  FState->EventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FState->EventFd < 0)
    throw TUDPException(Formatted("创建套接字事件句柄出错。错误码是%1", errno), errno);
}

TkrUDPRecvThread::~TkrUDPRecvThread()
{
  Stop();
}

void TkrUDPRecvThread::Start()
{
  // The lock is held while FThread is assigned; Run waits on the same lock before it does
  // anything.
  std::lock_guard<std::mutex> guard(FState->Starting);
  // The thread gets its own copies of the shared state and of OnRead, so OnRead must be set before
  // Start; a later change does not reach it.
  FThread = std::thread(&TkrUDPRecvThread::Run, FState, FSocket, OnRead);
}

void TkrUDPRecvThread::RequestStop()
{
  // The flag is set first and the eventfd is then written, so a poll in progress wakes at once and
  // finds Terminated set.
  FState->Terminated = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(FState->EventFd, &one, sizeof one);
}

void TkrUDPRecvThread::Stop()
{
  // Does nothing once the thread is joined or detached, so repeated Stop calls and the destructor
  // are harmless.
  if (!FThread.joinable())
    return;
  RequestStop();
  // Joining from the thread itself would throw std::system_error, so the thread is detached
  // instead.
  if (IsCurrentThread())
    FThread.detach();  // last resort: the loop ends when the current handler returns
  else
    FThread.join();
}

void TkrUDPRecvThread::Run(std::shared_ptr<TState> state, TkrUDPSocket* socket, std::function<void()> onRead)
{
  {
    // Start has stored the thread object once this lock is free, so IsCurrentThread may read it.
    std::lock_guard<std::mutex> started(state->Starting);
  }
  const int sock = socket->Handle();
  // A negative WaitTimeout waits without limit; 0 makes poll return at once.
  const int timeout = socket->WaitTimeout < 0 ? -1 : socket->WaitTimeout;
  pollfd fds[2] = {{sock, POLLIN, 0}, {state->EventFd, POLLIN, 0}};
  while (!state->Terminated) {
    const int ready = ::poll(fds, 2, timeout);
    // Checked again after every wake-up, so a stop request runs no further handler.
    if (state->Terminated)
      break;
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    try {
      if (ready == 0) {
        if (socket->OnTimeout)
          socket->OnTimeout(socket);
        continue;
      }
      // POLLERR also calls the read handler, so that ReadFrom reports the pending error; POLLNVAL
      // or POLLHUP end the loop.
      if (fds[0].revents & (POLLIN | POLLERR)) {
        if (onRead)
          onRead();
      } else if (fds[0].revents & (POLLNVAL | POLLHUP)) {
        break;
      }
    } catch (...) {
      // A handler's failure never ends the receive loop.
    }
  }
}

// --- TkrUDPSocket ------------------------------------------------------------------------------------------

TkrUDPSocket::TkrUDPSocket() = default;

TkrUDPSocket::~TkrUDPSocket()
{
  Close();
}

void TkrUDPSocket::Raise(const char* format, int code)
{
  throw TUDPException(Formatted(format, code), code);
}

void TkrUDPSocket::SetActive(bool value)
{
  // SetActive(true) on a socket that is already active does nothing.
  if (!value)
    Close();  // also waits for a receive thread that closed its own socket
  else if (!FActive.load())
    Open();
}

void TkrUDPSocket::SetSendBufSize(int32_t size)
{
  // The first call always stores and applies the size, because FSendBufSet starts out false; while
  // the socket is inactive the size is only remembered for Open.
  if (size == FSendBufSize && FSendBufSet)
    return;
  FSendBufSize = size;
  FSendBufSet = true;
  if (FActive)
    ApplyBufSize(SO_SNDBUF, size);
}

void TkrUDPSocket::SetRecvBufSize(int32_t size)
{
  if (size == FRecvBufSize && FRecvBufSet)
    return;
  FRecvBufSize = size;
  FRecvBufSet = true;
  if (FActive)
    ApplyBufSize(SO_RCVBUF, size);
}

void TkrUDPSocket::ApplyBufSize(int option, int32_t size)
{
  const int value = size;
  if (::setsockopt(FHandle, SOL_SOCKET, option, &value, sizeof value) != 0)
    Raise(option == SO_SNDBUF ? "设置发送缓冲区错误。错误码是%1" : "设置接收缓冲区出错。错误码是%1", errno);
}

void TkrUDPSocket::Open()
{
  // A parked thread is joined here, unless Open is running on that very thread.
  if (FRetiredThread && !FRetiredThread->IsCurrentThread())
    FRetiredThread.reset();
  int error = 0;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
  } else {
    // No address reuse: on this platform it would let another local program bind the same port.
    const int broadcast = Broadcast ? 1 : 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Zero binds every interface; any other value is used as an address already in network byte
    // order.
    addr.sin_addr.s_addr = FLocalAddress == 0 ? htonl(INADDR_ANY) : static_cast<in_addr_t>(FLocalAddress.load());
    addr.sin_port = htons(FLocalPort);
    socklen_t len = sizeof addr;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      error = errno;
      ::close(fd);
      fd = -1;
    } else {
      // With FLocalPort 0 the system picks the port, and the chosen port is written back here.
      FLocalPort = ntohs(addr.sin_port);
    }
  }
  if (fd < 0) {
    // -1 stands in for an errno of 0, so the check below still raises.
    int code = error ? error : -1;
    if (OnError)
      OnError(this, ekOpen, code);
    // The code is checked after OnError has run; a code of zero suppresses the exception.
    if (code != 0)
      Raise("初始化套接字发生错误，错误码是%1", code);
    return;
  }
  FHandle = fd;
  // Set before ApplyBufSize, which needs FHandle.
  FActive = true;
  try {
    if (FSendBufSet)
      ApplyBufSize(SO_SNDBUF, FSendBufSize);
    if (FRecvBufSet)
      ApplyBufSize(SO_RCVBUF, FRecvBufSize);
    FRecvThread = std::make_unique<TkrUDPRecvThread>(this);
    FRecvThread->OnRead = [this] { ReadNotify(); };
    FRecvThread->Start();
  } catch (...) {
    // Any failure while setting up tears everything down and raises one generic exception.
    Close();
    throw TUDPException(QStringLiteral("建立监听线程发生错误!"));
  }
}

void TkrUDPSocket::Close()
{
  if (FRetiredThread && !FRetiredThread->IsCurrentThread())
    FRetiredThread.reset();  // joins it
  if (FRecvThread) {
    if (FRecvThread->IsCurrentThread()) {
      // Closed from one of its own handlers: the loop ends when the handler returns, and the thread is joined
      // by the next Open or Close from another thread, or by the destructor.
      FRecvThread->RequestStop();
      FRetiredThread = std::move(FRecvThread);
    } else {
      FRecvThread->Stop();
      FRecvThread.reset();
    }
  }
  // exchange leaves -1 behind, so a second Close finds nothing to close.
  const int fd = FHandle.exchange(-1);
  if (fd >= 0)
    ::close(fd);
  FActive = false;
}

bool TkrUDPSocket::InReceiveThread() const
{
  return FRecvThread && FRecvThread->IsCurrentThread();
}

void TkrUDPSocket::ReadNotify()
{
  if (OnDataArrive)
    OnDataArrive(this, FPeer);
}

bool TkrUDPSocket::SendTo(const void* data, int len, uint16_t port, int32_t address)
{
  // An address of -1 is refused before any sending.
  if (address == -1)
    throw TUDPException(QStringLiteral("无效的远程主机地址!"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = static_cast<uint32_t>(address);
  addr.sin_port = htons(port);
  // MSG_NOSIGNAL keeps the send from raising SIGPIPE; a negative len sends an empty datagram.
  const ssize_t sent = ::sendto(FHandle.load(), data, static_cast<size_t>(len < 0 ? 0 : len), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (sent >= 0)
    return true;
  const int error = errno;
  // A full send buffer returns false with no error or callback.
  if (error == EAGAIN || error == EWOULDBLOCK)
    return false;
  int code = error;
  if (OnError)
    OnError(this, ekSend, code);
  if (code != 0)
    Raise("发送数据时出错。错误码是%1", code);
  return false;
}

int TkrUDPSocket::ReadFrom(void* buffer, int size)
{
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  // MSG_TRUNC makes recvfrom report the whole datagram's length, which is how an oversized
  // datagram is detected below.
  const ssize_t got = ::recvfrom(FHandle.load(), buffer, static_cast<size_t>(size < 0 ? 0 : size),
                                 MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
  int error = 0;
  if (got < 0) {
    error = errno;
    // These count as nothing read: 0 is returned with no error report.
    if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNREFUSED || error == EINTR)
      return 0;
  } else if (got > size) {
    error = EMSGSIZE;  // the datagram did not fit and is lost
  } else {
    // FPeer changes only on a successful read and holds the sender of the last datagram read.
    FPeer.IP = static_cast<int32_t>(from.sin_addr.s_addr);
    FPeer.Port = ntohs(from.sin_port);
    return static_cast<int>(got);
  }
  int code = error;
  if (OnError)
    OnError(this, ekReceive, code);
  if (code != 0)
    Raise("接收数据出错。错误码是%1", code);
  return 0;
}
