/*
 * Serves a local socket that takes one JSON request line per connection, passes a valid notice
 * request to the handler given at construction, writes one JSON answer line and then disconnects.
 * onConnection wires up each socket, and onReadable parses the request and answers it. A socket
 * deletes itself once it has disconnected.
 */
#include "zavServerControl.h"

#include "zavDebug.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>

namespace zav::server {

namespace {
// Limits how many bytes may wait without a newline before the connection is aborted, and caps the
// length of the line that is read.
constexpr qsizetype kMaxRequest = 16 * 1024;
}

TServerControl::TServerControl(TNoticeHandler onNotice, QObject* parent)
    : QObject(parent), m_onNotice(std::move(onNotice)), m_server(new QLocalServer(this))
{
  // Only the user running the server can connect.
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  connect(m_server, &QLocalServer::newConnection, this, &TServerControl::onConnection);
}

TServerControl::~TServerControl()
{
  m_server->close();
}

// On failure, errorText() gives the reason.
bool TServerControl::listen(const QString& path)
{
  // A socket file left by a server that was killed would block the name.
  QLocalServer::removeServer(path);
  if (!m_server->listen(path)) {
    m_error = m_server->errorString();
    return false;
  }
  return true;
}

void TServerControl::onConnection()
{
  // Loops until the queue is empty, because one newConnection signal can stand for several
  // clients.
  while (QLocalSocket* socket = m_server->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadable(socket); });
  }
}

void TServerControl::onReadable(QLocalSocket* socket)
{
  // Waits until a whole line has arrived; 16 KiB or more with no newline is treated as abuse and
  // the connection is dropped.
  if (!socket->canReadLine()) {
    if (socket->bytesAvailable() > kMaxRequest)
      socket->abort();
    return;
  }
  const QByteArray line = socket->readLine(kMaxRequest).trimmed();
  // Broken JSON yields an empty object, which falls through to "unknown request".
  const QJsonObject request = QJsonDocument::fromJson(line).object();
  QJsonObject answer;
  // A missing or empty text is refused; a missing "to" becomes 0, meaning every signed-in client.
  if (request.value("command").toString() == QLatin1String("notice") && request.value("text").isString() &&
      !request.value("text").toString().isEmpty()) {
    TNotice notice;
    notice.web = request.value("web").toBool();
    notice.text = request.value("text").toString();
    notice.to = request.value("to").toInt(0);
    notice.queue = request.value("offline").toBool();
    // Without a handler the request still succeeds, reporting 0 sent and 0 queued.
    const auto [sent, queued] = m_onNotice ? m_onNotice(notice) : std::pair{0, 0};
    DebugMsg(QStringLiteral("control: %1 notice sent to %2 session(s), queued for %3")
                 .arg(notice.web ? "web" : "text")
                 .arg(sent)
                 .arg(queued));
    answer = {{"ok", true}, {"sent", sent}, {"queued", queued}};
  } else {
    answer = {{"ok", false}, {"error", "unknown request"}};
  }
  // Only the first line is answered, since the socket disconnects right after this write.
  socket->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
  socket->flush();
  socket->disconnectFromServer();
}

}  // namespace zav::server
