// The registration page zavserver serves on --http-port: a form for a nick name and a password typed twice that
// creates an account and shows its new number.  Bad input and a nick another account has are refused with a clear
// message; every source address may create only a few accounts per hour and send only a few forms per minute.
//
// The page is served by a small HTTP/1.1 server of its own, one request per connection, so that nothing a sender
// sends is held beyond what a form needs: a form larger than its limit is refused by its Content-Length before any
// of it is read, each address may hold only a few connections at once, and a request must arrive whole within a few
// seconds.
//
// When the page was opened by a signed-in client (its address carries "user" and the session's ticket, see
// RegisterTicket), that client is also told through CmdRegisterNotify.
#pragma once

#include "zavServerStore.h"

#include <QHostAddress>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace zav::server {

struct TRegisterLimits {
  int accountsPerWindow = 3;  // accounts one source address may create per window
  qint64 accountWindowMs = 3'600'000;
  int formsPerWindow = 20;  // forms (good or bad) one source address may send per window
  qint64 formWindowMs = 60'000;
  int iterations = kDefaultPbkdf2Iterations;
};

// What a form asks for.
struct TRegisterForm {
  QString nick;
  QString password;
  QString password2;
  qint32 asker = 0;  // the signed-in client that opened the page; 0 when none
  QString ticket;
};

class TRegisterService {
public:
  using TClock = std::function<qint64()>;  // milliseconds, never going back
  // Tells the signed-in client (user, ticket) of its new account; false when no such session is live.
  using TNotify = std::function<bool(TUserNo asker, const QString& ticket, TUserNo number, const QString& password,
                                     const QString& nick)>;

  TRegisterService(TServerStore& store, TRegisterLimits limits, TClock clock, TNotify notify = {});

  struct TResult {
    int httpStatus = 200;
    QString error;  // empty on success
    TUserNo number;
    bool notified = false;
  };
  // source: the address the form came from, as text.
  TResult registerAccount(const QString& source, const TRegisterForm& form);

  // The first number handed out when the store holds only smaller ones.
  static constexpr qint32 kFirstNumber = 10001;

private:
  bool allow(std::map<QString, std::deque<qint64>>& log, const QString& source, int limit, qint64 windowMs);
  std::optional<TUserNo> freeNumber();

  TServerStore& m_store;
  TRegisterLimits m_limits;
  TClock m_clock;
  TNotify m_notify;
  std::map<QString, std::deque<qint64>> m_forms;
  std::map<QString, std::deque<qint64>> m_accounts;
};

// The pages (UTF-8 HTML).  Everything that came from the form is escaped.
QByteArray RegisterFormPage(const QString& error, const TRegisterForm& previous);
QByteArray RegisteredPage(TUserNo number, const QString& nick, bool notified);

// A page another part of the server answers a GET with.
struct THttpPage {
  int status = 200;
  QByteArray contentType;
  QByteArray body;
};

// What one sender may hold of the page's server.
struct TRegisterHttpLimits {
  qsizetype maxHead = 8192;  // the request line and the header fields
  qsizetype maxBody = 4096;  // a form is a few short fields
  int perAddress = 8;        // connections open at once from one address (a browser opens six to one host)
  int connections = 64;      // connections open at once in all
  int requestMs = 10'000;    // a request must have arrived whole this long after its connection opened
  int lingerMs = 2'000;      // after the answer, what the sender still sends is read and dropped this long
};

class TRegisterHttp {
public:
  explicit TRegisterHttp(TRegisterService& service, TRegisterHttpLimits limits = {});
  ~TRegisterHttp();
  TRegisterHttp(const TRegisterHttp&) = delete;
  TRegisterHttp& operator=(const TRegisterHttp&) = delete;
  // Listens on the address and port (0: any free one); false when the port cannot be opened.
  bool listen(const QHostAddress& address, quint16 port);
  quint16 port() const { return m_port; }
  // Further pages answered on GET (nullopt: not one of theirs, the path goes on to the registration pages).
  using TPages = std::function<std::optional<THttpPage>(const QString& path)>;
  void setPages(TPages pages) { m_pages = std::move(pages); }

private:
  struct TConnection {
    QString address;
    QByteArray data;            // the head, then the body as it arrives
    qsizetype headEnd = -1;     // where the body starts, once the head is complete
    qint64 contentLength = -1;  // of a POST
    QByteArray method, target;
    bool answered = false;
  };
  void accept();
  void readFrom(QTcpSocket* socket);
  void handle(QTcpSocket* socket, TConnection& c);
  void answer(QTcpSocket* socket, int status, const QByteArray& page,
              const QByteArray& contentType = "text/html; charset=utf-8");
  void forget(QTcpSocket* socket);

  TRegisterService& m_service;
  TRegisterHttpLimits m_limits;
  TPages m_pages;
  std::unique_ptr<QTcpServer> m_server;
  std::map<QTcpSocket*, TConnection> m_connections;
  std::map<QString, int> m_perAddress;
  quint16 m_port = 0;
};

}  // namespace zav::server
