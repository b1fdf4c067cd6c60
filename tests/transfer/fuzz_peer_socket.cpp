// Fuzz target over the peer socket's receive path: the input split at its zero bytes, as datagrams from the relay,
// from the peer's announced endpoint and from a stranger, to a socket for a transfer that the user has not yet
// accepted.  Nothing may switch the socket to a direct path (it never punched), and nothing from the stranger may
// reach the transfer.
#include "MySocket.h"
#include "uCrypt.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static int argc = 1;
  static char name[] = "fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  const qint32 lo = HostToIP(QStringLiteral("127.0.0.1"));
  TMySocket socket(TUserNo(10001), 7500, lo, TUserNo(10002));
  socket.SetPeerAddrs({QStringLiteral("127.0.0.1"), 6000}, {QStringLiteral("127.0.0.1"), 6001});
  int source = 0;
  bool fromStranger = false;
  const auto check = [&fromStranger] {
    if (fromStranger)
      std::abort();
  };
  socket.OnBlock = [&](const TPeerBlock&) { check(); };
  socket.OnRequest = [&](const TPeerRequest&) { check(); };
  socket.OnPeerData = [&](const TPeerHead&) { check(); };
  socket.OnPeerControl = [&](const TPeerHead&) { check(); };
  const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
  for (const QByteArray& part : input.split('\0')) {
    fromStranger = source == 2;
    const quint16 port = source == 0 ? 7500 : source == 1 ? 6001 : 9999;
    socket.Feed(lo, port, part);
    source = (source + 1) % 3;
  }
  if (socket.Direct())
    std::abort();
  QCoreApplication::removePostedEvents(&socket);
  return 0;
}
