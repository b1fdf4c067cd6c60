// Window messages from other programs of the same user (the room lobby, web pages through a helper, ...): a local
// socket named after the receiving window's class stands for the window that Windows programs post to.
//
// Frame (little-endian): int32 message number, int64 wParam, int64 lParam, uint16 data length, then the data (at
// most kLocalMessageDataLimit bytes; message 74 carries a zero-terminated nickname there).  A connection may carry
// several frames; a frame that breaks these bounds closes the connection.  Only connections from processes of the
// same user are read.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

inline constexpr int kLocalMessageDataLimit = 1024;
inline constexpr int kLocalMessageHeadSize = 4 + 8 + 8 + 2;

struct TLocalMessage {
  int Msg = 0;
  qint64 WParam = 0;
  qint64 LParam = 0;
  QByteArray Data;
};

// The frame of one message; empty when the data is too long.
QByteArray EncodeLocalMessage(const TLocalMessage& message);
// Takes one whole frame from the front of buffer: 1 a message was taken, 0 more bytes are needed, -1 the frame
// is malformed (the connection should close).
int DecodeLocalMessage(QByteArray& buffer, TLocalMessage& out);

// The path of the socket of a window class for the current user: in XDG_RUNTIME_DIR when it is set and a private
// folder of the user's, else in the private folder "zav-<user id>" of the temporary folder (made with mode 0700, and
// closed to others when it is the user's own but open).  Empty when neither is the user's own.
QString LocalMessageSocketName(const QString& windowClass);
// Whether path is a real folder (not a link) of the current user that no one else may enter; with create, it is
// made when missing and closed to others when it is the user's own.
bool PrivateFolder(const QString& path, bool create);

class TLocalMessageServer : public QObject {
  Q_OBJECT
public:
  explicit TLocalMessageServer(QObject* parent = nullptr);
  ~TLocalMessageServer() override;

  // Listens under the window class; false when another live instance holds the name or listening fails.
  bool Listen(const QString& windowClass);
  bool IsListening() const;
  QString ServerName() const;

signals:
  void messageArrived(int msg, qint64 wParam, qint64 lParam, const QByteArray& data);

private:
  void OnNewConnection();
  void OnReadyRead(QLocalSocket* socket);

  QLocalServer* server_ = nullptr;
};

// Sends one message to the window class's socket; false when nobody listens, the listener is a process of another
// user, or the frame cannot be sent.
bool SendLocalMessage(const QString& windowClass, const TLocalMessage& message, int timeoutMs = 2000);
