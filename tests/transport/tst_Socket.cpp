// The socket layer on real loopback sockets.
#include "uPackUdp.h"
#include "uUdp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

const int32_t kLoopback = static_cast<int32_t>(htonl(INADDR_LOOPBACK));

// Collects what arrives on a receive thread; Wait gives up after a generous deadline so a broken build fails
// instead of hanging.
class TInbox {
public:
  void Put(const QByteArray& data, uint16_t port = 0)
  {
    std::lock_guard<std::mutex> guard(FLock);
    FItems.push_back(data);
    FPorts.push_back(port);
    FChanged.notify_all();
  }
  bool WaitFor(std::size_t count)
  {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::seconds(10), [&] { return FItems.size() >= count; });
  }
  // The same, running a step (the channels' resend timers) every 100 ms while waiting.
  template <typename TStep>
  bool WaitFor(std::size_t count, TStep step)
  {
    for (int i = 0; i < 100; ++i) {
      {
        std::unique_lock<std::mutex> lock(FLock);
        if (FChanged.wait_for(lock, std::chrono::milliseconds(100), [&] { return FItems.size() >= count; }))
          return true;
      }
      step();
    }
    return false;
  }
  std::vector<QByteArray> Items()
  {
    std::lock_guard<std::mutex> guard(FLock);
    return FItems;
  }
  std::vector<uint16_t> Ports()
  {
    std::lock_guard<std::mutex> guard(FLock);
    return FPorts;
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<QByteArray> FItems;
  std::vector<uint16_t> FPorts;
};

uint16_t ClosedPort()
{
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(UdpSocket, PortZeroReportsTheBoundPort)
{
  TUDP udp;
  udp.SetLocalPort(0);
  udp.SetActive(true);
  ASSERT_TRUE(udp.GetActive());
  const uint16_t port = udp.Socket().LocalPort();
  EXPECT_NE(port, 0);
  EXPECT_EQ(udp.BoundPort(), port);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(udp.Socket().Handle(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(ntohs(addr.sin_port), port);
  udp.SetActive(true);  // switching on again re-binds
  EXPECT_TRUE(udp.GetActive());
  udp.SetActive(false);
  EXPECT_FALSE(udp.GetActive());
  EXPECT_EQ(udp.Socket().Handle(), -1);
}

TEST(UdpSocket, BindsOnlyTheChosenLocalAddress)
{
  // A server that announces 127.0.0.1 must not listen on the machine's other addresses.
  TUDP udp;
  udp.Socket().SetLocalAddress(kLoopback);
  udp.SetActive(true);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(udp.Socket().Handle(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(static_cast<int32_t>(addr.sin_addr.s_addr), kLoopback);

  TUDP any;  // the default binds every local address
  any.SetActive(true);
  len = sizeof addr;
  ASSERT_EQ(::getsockname(any.Socket().Handle(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(addr.sin_addr.s_addr, htonl(INADDR_ANY));
}

TEST(UdpSocket, OpeningATakenPortRaises)
{
  TUDP first;
  first.SetActive(true);
  TkrUDPSocket second;
  second.SetLocalPort(first.BoundPort());
  int seenKind = -1;
  second.OnError = [&seenKind](TkrUDPSocket*, int kind, int&) { seenKind = kind; };
  try {
    second.SetActive(true);
    FAIL() << "bound twice";
  } catch (const TUDPException& e) {
    EXPECT_TRUE(e.Message().startsWith(QStringLiteral("初始化套接字发生错误，错误码是"))) << e.what();
    EXPECT_EQ(e.ErrorCode(), EADDRINUSE);
  }
  EXPECT_EQ(seenKind, TkrUDPSocket::ekOpen);
  EXPECT_FALSE(second.Active());
  // A handler that clears the code suppresses the exception.
  second.OnError = [](TkrUDPSocket*, int, int& code) { code = 0; };
  EXPECT_NO_THROW(second.SetActive(true));
  EXPECT_FALSE(second.Active());
}

TEST(UdpSocket, AllOnesAddressIsRefusedAndSwallowedByTheEndpoint)
{
  TUDP udp;
  udp.SetActive(true);
  try {
    udp.Socket().SendTo("x", 1, 9, -1);
    FAIL() << "sent to the all-ones address";
  } catch (const TUDPException& e) {
    EXPECT_EQ(e.Message(), QStringLiteral("无效的远程主机地址!"));
  }
  EXPECT_NO_THROW(udp.Send(-1, 9, 1, "x"));
  TUDP inactive;
  EXPECT_NO_THROW(inactive.Send(kLoopback, 9, 1, "x"));  // inactive: nothing happens
}

TEST(UdpSocket, PortUnreachableAndOversizeDatagramsDoNotStopTheLoop)
{
  TUDP receiver;
  TInbox inbox;
  receiver.SetOnRecv([&inbox](int32_t, uint16_t, int32_t len, const char* data) { inbox.Put(QByteArray(data, len)); });
  std::vector<int> errors;
  std::mutex errorLock;
  receiver.Socket().OnError = [&](TkrUDPSocket*, int kind, int& code) {
    std::lock_guard<std::mutex> guard(errorLock);
    errors.push_back(kind * 1000 + code);
  };
  receiver.SetActive(true);

  // Provoke port-unreachable reports on the receiver's own socket.
  for (int i = 0; i < 3; ++i)
    receiver.Send(kLoopback, ClosedPort(), 4, "ping");

  TUDP sender;
  sender.SetActive(true);
  const QByteArray oversize(3000, 'o');
  sender.Send(kLoopback, receiver.BoundPort(), oversize.size(), oversize.constData());
  sender.Send(kLoopback, receiver.BoundPort(), 5, "after");
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Items(), std::vector<QByteArray>{QByteArray("after")});
  std::lock_guard<std::mutex> guard(errorLock);
  EXPECT_EQ(errors, std::vector<int>{TkrUDPSocket::ekReceive * 1000 + EMSGSIZE});
}

TEST(UdpSocket, DeliversInOrderWithTheSender)
{
  TUDP receiver, sender;
  TInbox inbox;
  receiver.SetOnRecv([&inbox](int32_t ip, uint16_t port, int32_t len, const char* data) {
    if (ip == kLoopback)
      inbox.Put(QByteArray(data, len), port);
  });
  receiver.SetActive(true);
  sender.SetActive(true);
  std::vector<QByteArray> expected;
  for (int i = 0; i < 200; ++i) {
    expected.push_back(QByteArray::number(i));
    sender.Send(kLoopback, receiver.BoundPort(), expected.back().size(), expected.back().constData());
  }
  const QByteArray full(2048, 'f');
  sender.Send(kLoopback, receiver.BoundPort(), full.size(), full.constData());  // the largest that fits
  expected.push_back(full);
  ASSERT_TRUE(inbox.WaitFor(expected.size()));
  EXPECT_EQ(inbox.Items(), expected);
  EXPECT_EQ(inbox.Ports().front(), sender.BoundPort());
}

// Replies sent from the receive thread while it hands datagrams up are held back and sent together: all of them,
// in order, a large one among them included, and each to its own address.
TEST(UdpSocket, RepliesFromTheReceiveThreadGoOutInOrder)
{
  TUDP echo, sender, other;
  TInbox inbox, otherInbox;
  echo.SetOnRecv([&](int32_t ip, uint16_t port, int32_t len, const char* data) {
    if (QByteArray(data, len) == "big") {
      const QByteArray big(2000, 'b');
      echo.Send(ip, port, big.size(), big.constData());
      return;
    }
    echo.Send(ip, port, len, data);
    echo.Send(ip, other.BoundPort(), len, data);  // a second address in the same step
  });
  sender.SetOnRecv([&inbox](int32_t, uint16_t, int32_t len, const char* data) { inbox.Put(QByteArray(data, len)); });
  other.SetOnRecv([&](int32_t, uint16_t, int32_t len, const char* data) { otherInbox.Put(QByteArray(data, len)); });
  for (TUDP* u : {&echo, &sender, &other}) {
    u->Socket().SetRecvBufSize(1 << 20);
    u->SetActive(true);
  }
  std::vector<QByteArray> expected;
  for (int i = 0; i < 300; ++i) {
    const QByteArray item = i == 150 ? QByteArray("big") : QByteArray::number(i);
    sender.Send(kLoopback, echo.BoundPort(), item.size(), item.constData());
    expected.push_back(i == 150 ? QByteArray(2000, 'b') : item);
  }
  ASSERT_TRUE(inbox.WaitFor(expected.size()));
  EXPECT_EQ(inbox.Items(), expected);
  ASSERT_TRUE(otherInbox.WaitFor(expected.size() - 1));
  expected.erase(expected.begin() + 150);
  EXPECT_EQ(otherInbox.Items(), expected);
}

// Sends another thread holds back for a batch of its work: none leaves while held (a loopback datagram is in the
// receiver's queue as soon as it is sent), 64 at most wait, one too large to wait takes the waiting ones with it,
// and all go out in order when the hold ends.
TEST(UdpSocket, SendsHeldByAThreadGoOutInOrderWhenTheHoldEnds)
{
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addrLen = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen);
  const int buffer = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  const uint16_t port = ntohs(addr.sin_port);
  // What was sent is waited for (the system may finish a loopback delivery on another thread); what was held
  // back is looked for without waiting.
  const auto receive = [fd](bool wait = true) {
    pollfd p{fd, POLLIN, 0};
    if (wait)
      ::poll(&p, 1, 5000);
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? QByteArray("(nothing)") : QByteArray(buf, int(n));
  };
  TUDP sender;
  sender.SetActive(true);
  std::vector<QByteArray> expected;
  const auto send = [&](const QByteArray& item) {
    sender.Send(kLoopback, port, item.size(), item.constData());
    expected.push_back(item);
  };
  std::vector<QByteArray> got;
  {
    const TUDP::THeldSends hold(&sender);
    for (int i = 0; i < 10; ++i)
      send(QByteArray::number(i));
    {
      const TUDP::THeldSends nested(&sender);
      send("nested");
    }
    EXPECT_EQ(receive(false), "(nothing)") << "held, a nested hold's end included";
    for (int i = 11; i < 80; ++i)
      send(QByteArray::number(i));
    for (int i = 0; i < 64; ++i)
      got.push_back(receive());  // the first 64 went when the 65th came
    EXPECT_EQ(receive(false), "(nothing)");
    send(QByteArray(3000, 'L'));  // larger than a held block: goes now, after the ones waiting
    send("last");
    for (int i = 0; i < 17; ++i)
      got.push_back(receive());  // the 16 that waited, then the large one
    EXPECT_EQ(receive(false), "(nothing)");
  }
  got.push_back(receive());
  EXPECT_EQ(got, expected);
  ::close(fd);
}

TEST(UdpSocket, TimeoutEventAndStopFromTheReceiveThread)
{
  TkrUDPSocket socket;
  socket.WaitTimeout = 5;
  TInbox inbox;
  socket.OnTimeout = [&inbox](TkrUDPSocket*) { inbox.Put("timeout"); };
  socket.SetActive(true);
  ASSERT_TRUE(inbox.WaitFor(1));
  socket.SetActive(false);

  // A handler that closes its own socket must neither deadlock nor keep the loop running.
  TUDP udp;
  TInbox closed;
  udp.SetOnRecv([&udp, &closed](int32_t, uint16_t, int32_t, const char*) {
    udp.Socket().SetActive(false);
    closed.Put("closed");
  });
  udp.SetActive(true);
  TUDP sender;
  sender.SetActive(true);
  sender.Send(kLoopback, udp.BoundPort(), 1, "x");
  ASSERT_TRUE(closed.WaitFor(1));
  udp.SetActive(false);
  EXPECT_FALSE(udp.GetActive());
}

TEST(UdpSocket, RepeatedStartAndStop)
{
  TUDP udp;
  for (int i = 0; i < 200; ++i) {
    udp.SetActive(true);
    udp.SetActive(false);
  }
  EXPECT_FALSE(udp.GetActive());
}

TEST(EncryptedChannel, TwoChannelsOnLoopbackExchangeMessages)
{
  constexpr uint32_t kSessionKey = 0x5EED1234;
  TzavUDP a(nullptr, {}, TPackUdp::TTimerMode::Manual), b(nullptr, {}, TPackUdp::TTimerMode::Manual);
  TInbox atA, atB;
  auto decryptInto = [kSessionKey](TInbox& box) {
    return [&box, kSessionKey](TPackUdp* sender, int32_t, int32_t len, const char* data, uint16_t port) {
      const auto plain =
          static_cast<TzavUDP*>(sender)->Crypt().TEADecrypt(QByteArray(data, len), SessionTEAKey(kSessionKey));
      box.Put(plain ? *plain : QByteArray("<undecryptable>"), port);
    };
  };
  a.OnData = decryptInto(atA);
  b.OnData = decryptInto(atB);
  a.SetActive(true);
  b.SetActive(true);

  std::vector<QByteArray> toB;
  for (int len : {1, 56, 799, 800, 5000, 65528}) {
    QByteArray m(len, Qt::Uninitialized);
    for (int i = 0; i < len; ++i)
      m[i] = char((i * 13 + len) & 0xFF);
    toB.push_back(m);
    ASSERT_TRUE(a.SendCmd(kLoopback, b.BoundPort(), kSessionKey, len, m.constData()));
  }
  EXPECT_FALSE(a.SendCmd(kLoopback, b.BoundPort(), kSessionKey, 65529, QByteArray(65529, 'x').constData()));
  ASSERT_TRUE(b.SendCmd(kLoopback, a.BoundPort(), kSessionKey, 5, "reply"));

  // A burst of 82 fragments may overrun the receive buffer: the resend timers recover what is lost.
  auto timers = [&a, &b] {
    a.ResendTimerTimer();
    b.ResendTimerTimer();
  };
  ASSERT_TRUE(atB.WaitFor(toB.size(), timers));
  ASSERT_TRUE(atA.WaitFor(1, timers));
  // Messages are delivered in the order they complete, which loss may change.
  auto got = atB.Items();
  std::sort(got.begin(), got.end(), [](const QByteArray& x, const QByteArray& y) { return x.size() < y.size(); });
  EXPECT_EQ(got, toB);
  EXPECT_EQ(atB.Ports().front(), a.BoundPort());
  EXPECT_EQ(atA.Items(), std::vector<QByteArray>{QByteArray("reply")});

  // Every fragment was acknowledged.
  for (int i = 0; i < 100 && (a.PendingCount() || b.PendingCount()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(a.PendingCount(), 0u);
  EXPECT_EQ(b.PendingCount(), 0u);
}

}  // namespace
