/*
 * Carries window-style messages between processes of one user over a Unix local socket, whose path
 * LocalMessageSocketName derives from a window class inside a private folder. SendLocalMessage
 * encodes one frame, connects, checks the listener's owner, writes and disconnects.
 * TLocalMessageServer listens on the same path and checks each peer's owner. It keeps each
 * connection's unread bytes in a property on its socket and emits messageArrived for every whole
 * frame that DecodeLocalMessage takes off the front of that buffer.
 */
#include "zavLocalMessages.h"

#include "zavDebug.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtEndian>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The name of the dynamic property that holds, for each socket, the bytes of a frame not yet
// complete.
constexpr const char* kBufferProperty = "zavLocalBuffer";

bool SameUser(QLocalSocket* socket)
{
  // SO_PEERCRED gives the credentials of the process at the other end; a failed query counts as
  // another user.
  ucred cred{};
  socklen_t len = sizeof(cred);
  const int fd = static_cast<int>(socket->socketDescriptor());
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return false;
  return cred.uid == ::getuid();
}

// True when a live program accepts connections on the socket path (a file left by a program that ended abruptly
// refuses them).
bool SomeoneListens(const QString& path)
{
  const QByteArray name = QFile::encodeName(path);
  sockaddr_un address{};
  // The path and its terminating zero must fit sun_path (the address is zero-filled); a path that
  // is too long counts as nobody listening.
  if (name.size() >= static_cast<qsizetype>(sizeof(address.sun_path)))
    return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  const bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return live;
}

}  // namespace

bool PrivateFolder(const QString& path, bool create)
{
  const QByteArray name = QFile::encodeName(path);
  // EEXIST is tolerated; an existing path then goes through the same owner and mode checks as a
  // new one.
  if (create && ::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
    return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails S_ISDIR even when it points to a folder.
  if (::lstat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return false;
  // 077 masks the group and other bits: mode 0700 passes, while 0755 leaves 0055 and needs the
  // chmod below.
  if ((st.st_mode & 077) == 0)
    return true;
  // A folder of the user's own that others may enter: closed to them (what they left there is not trusted: a
  // listener is checked for its owner before anything is sent to it).
  return create && ::chmod(name.constData(), 0700) == 0;
}

QByteArray EncodeLocalMessage(const TLocalMessage& message)
{
  if (message.Data.size() > kLocalMessageDataLimit)
    return {};
  // Layout: Msg at offset 0, WParam at 4, LParam at 12, data length at 20. Five data bytes give a
  // 27-byte frame.
  QByteArray frame(kLocalMessageHeadSize, '\0');
  char* p = frame.data();
  qToLittleEndian<qint32>(message.Msg, p);
  qToLittleEndian<qint64>(message.WParam, p + 4);
  qToLittleEndian<qint64>(message.LParam, p + 12);
  qToLittleEndian<quint16>(static_cast<quint16>(message.Data.size()), p + 20);
  frame += message.Data;
  return frame;
}

int DecodeLocalMessage(QByteArray& buffer, TLocalMessage& out)
{
  if (buffer.size() < kLocalMessageHeadSize)
    return 0;
  const char* p = buffer.constData();
  // The length is checked once the 22-byte head is in, so an oversized frame is refused before its
  // data arrives.
  const int length = qFromLittleEndian<quint16>(p + 20);
  if (length > kLocalMessageDataLimit)
    return -1;
  if (buffer.size() < kLocalMessageHeadSize + length)
    return 0;
  out.Msg = qFromLittleEndian<qint32>(p);
  out.WParam = qFromLittleEndian<qint64>(p + 4);
  out.LParam = qFromLittleEndian<qint64>(p + 12);
  out.Data = buffer.mid(kLocalMessageHeadSize, length);
  // Example: a 30-byte buffer whose frame declares 5 data bytes loses 27 bytes here, and 3 remain
  // for the next frame.
  buffer.remove(0, kLocalMessageHeadSize + length);
  return 1;
}

QString LocalMessageSocketName(const QString& windowClass)
{
  const QString socket = QStringLiteral("zav-") + windowClass;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // XDG_RUNTIME_DIR is only checked, never created or changed; the fallback folder in the
  // temporary folder is created when missing.
  if (!runtime.isEmpty() && PrivateFolder(runtime, false))
    return QDir(runtime).filePath(socket);
  const QString own = QDir::temp().filePath(QStringLiteral("zav-") + QString::number(::getuid()));
  if (PrivateFolder(own, true))
    return QDir(own).filePath(socket);
  DebugError(QStringLiteral("LocalMessageSocketName: ") + own +
             QStringLiteral(" is not a folder of this user's only; no local socket"));
  return {};
}

TLocalMessageServer::TLocalMessageServer(QObject* parent) : QObject(parent), server_(new QLocalServer(this))
{
  // Makes the socket file accessible to the owning user only.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &TLocalMessageServer::OnNewConnection);
}

TLocalMessageServer::~TLocalMessageServer() = default;

bool TLocalMessageServer::Listen(const QString& windowClass)
{
  const QString name = LocalMessageSocketName(windowClass);
  if (name.isEmpty())
    return false;
  // A live instance keeps its name (listening with access options would replace its socket file); a file left
  // by a program that ended abruptly is taken over.
  if (SomeoneListens(name)) {
    DebugError(QStringLiteral("TLocalMessageServer: another instance listens on ") + name);
    return false;
  }
  // Deletes the stale socket file, since listen fails while a file exists at the path.
  QLocalServer::removeServer(name);
  if (server_->listen(name))
    return true;
  DebugError(QStringLiteral("TLocalMessageServer: cannot listen on ") + name + QStringLiteral(": ") +
             server_->errorString());
  return false;
}

bool TLocalMessageServer::IsListening() const
{
  return server_->isListening();
}

QString TLocalMessageServer::ServerName() const
{
  return server_->fullServerName();
}

void TLocalMessageServer::OnNewConnection()
{
  // Drains every pending connection, because one newConnection signal can stand for several.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    // Connected before the owner check, so refused sockets are also deleted once they disconnect.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!SameUser(socket)) {
      DebugError(QStringLiteral("TLocalMessageServer: a connection of another user was refused"));
      socket->abort();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
    // Bytes that arrived before readyRead was connected are read now rather than waiting for more
    // data.
    if (socket->bytesAvailable() > 0)
      OnReadyRead(socket);
  }
}

void TLocalMessageServer::OnReadyRead(QLocalSocket* socket)
{
  QByteArray buffer = socket->property(kBufferProperty).toByteArray();
  buffer += socket->readAll();
  for (;;) {
    TLocalMessage message;
    const int taken = DecodeLocalMessage(buffer, message);
    if (taken < 0) {
      DebugError(QStringLiteral("TLocalMessageServer: a malformed message closed the connection"));
      socket->abort();
      // Returns before storing the buffer, so nothing of the bad frame is kept on the aborted
      // socket.
      return;
    }
    if (taken == 0)
      break;
    emit messageArrived(message.Msg, message.WParam, message.LParam, message.Data);
  }
  // Whatever is left is the start of a frame; it is kept for the next readyRead.
  socket->setProperty(kBufferProperty, buffer);
}

bool SendLocalMessage(const QString& windowClass, const TLocalMessage& message, int timeoutMs)
{
  // Oversized data is refused before any connection is tried.
  const QByteArray frame = EncodeLocalMessage(message);
  if (frame.isEmpty())
    return false;
  const QString name = LocalMessageSocketName(windowClass);
  if (name.isEmpty())
    return false;
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(timeoutMs))
    return false;
  // Only a program of the same user hears what is sent.
  if (!SameUser(&socket)) {
    DebugError(QStringLiteral("SendLocalMessage: the listener on ") + name +
               QStringLiteral(" belongs to another user; nothing was sent"));
    socket.abort();
    return false;
  }
  socket.write(frame);
  // waitForBytesWritten can return false when the frame had already been flushed; an empty write
  // queue counts as sent.
  const bool ok = socket.waitForBytesWritten(timeoutMs) || socket.bytesToWrite() == 0;
  // The socket is local to this call, so it waits for the disconnect to let the frame leave before
  // the socket is destroyed.
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState)
    socket.waitForDisconnected(timeoutMs);
  return ok;
}
