/*
 * Creates accounts from an HTML form, served by a minimal HTTP/1.1 server. TRegisterHttp accepts
 * connections within a total cap and a per-address cap. It reads one request per connection into a
 * TConnection: the head up to the blank line, then exactly Content-Length body bytes. handle()
 * routes the request: outside pages on GET, the form on "/", and a POST to "/register" into
 * TRegisterService::registerAccount. That method checks, in order, the form rate, the fields, the
 * nick's uniqueness and the per-source account count, then picks a free number and stores the
 * account. Every request ends in answer(), which drops later input and closes the connection after
 * a linger.
 */
#include "zavRegisterHttp.h"

#include "uPackBuffer.h"
#include "zavDebug.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <sys/socket.h>

#include <limits>

namespace zav::server {

namespace {

// Counted in GBK bytes: a Chinese character takes two, so this allows 15 of them or 30 ASCII
// letters.
constexpr int kMaxNickBytes = 30;  // a text[30] on the wire
constexpr int kMinPassword = 6;
constexpr int kMaxPassword = 32;  // what the login panel and CmdRegisterNotify carry

// Applied to every piece of form text that goes back into a page, so typed text is never read as
// markup.
QString Esc(const QString& text)
{
  return text.toHtmlEscaped();
}

// Checks the typed fields; the reason for the user, or empty.
QString CheckForm(const TRegisterForm& form, QString* nick)
{
  *nick = form.nick.trimmed();
  if (nick->isEmpty())
    return QStringLiteral("请输入昵称");
  // Encoding to GBK and decoding back rejects characters GBK cannot hold. The length is then
  // checked on the encoded bytes, which is what the wire field holds.
  const QByteArray gbk = GbkFromText(*nick);
  if (TextFromGbk(gbk) != *nick)
    return QStringLiteral("昵称中有无法使用的字符");
  if (gbk.size() > kMaxNickBytes)
    return QStringLiteral("昵称太长: 最多15个汉字或30个字母");
  for (const QChar c : *nick)
    if (c == u'<' || c == u'>' || c.category() == QChar::Other_Control)
      return QStringLiteral("昵称中不能有 < > 和控制字符");
  if (form.password.size() < kMinPassword)
    return QStringLiteral("密码不能少于6位");
  if (form.password.size() > kMaxPassword)
    return QStringLiteral("密码不能多于32位");
  if (form.password != form.password2)
    return QStringLiteral("两次输入的密码不一致");
  // Only printable ASCII from '!' to '~' passes, so spaces are refused and each character is one
  // UTF-8 byte.
  for (const QChar c : form.password)
    if (c.unicode() < 0x21 || c.unicode() > 0x7e)
      return QStringLiteral("密码只能由字母、数字和符号组成");
  return {};
}

}  // namespace

TRegisterService::TRegisterService(TServerStore& store, TRegisterLimits limits, TClock clock, TNotify notify)
    : m_store(store), m_limits(limits), m_clock(std::move(clock)), m_notify(std::move(notify))
{}

// A sliding-window log per source. Times at least windowMs old are dropped, the call is refused
// when limit times remain, and otherwise now is recorded. With limit 20 and a 60000 ms window, an
// entry made at 0 no longer counts at 60000.
bool TRegisterService::allow(std::map<QString, std::deque<qint64>>& log, const QString& source, int limit,
                             qint64 windowMs)
{
  const qint64 now = m_clock();
  std::deque<qint64>& times = log[source];
  while (!times.empty() && now - times.front() >= windowMs)
    times.pop_front();
  if (static_cast<int>(times.size()) >= limit)
    return false;
  times.push_back(now);
  return true;
}

std::optional<TUserNo> TRegisterService::freeNumber()
{
  // Numbers are handed out upwards from the first number; the store is small enough to step over the taken ones.
  qint64 candidate = std::max<qint64>(kFirstNumber, kFirstNumber + m_store.accountCount());
  // Stops after 100000 candidates or before qint32's maximum. A nullopt becomes a 503 in
  // registerAccount.
  for (int tries = 0; tries < 100000 && candidate < std::numeric_limits<qint32>::max(); ++tries, ++candidate) {
    const TUserNo number(static_cast<qint32>(candidate));
    if (number != kSystemUser && !m_store.exists(number))
      return number;
  }
  return std::nullopt;
}

TRegisterService::TResult TRegisterService::registerAccount(const QString& source, const TRegisterForm& form)
{
  TResult result;
  // Counted before any check, so bad forms also use up the per-minute allowance.
  if (!allow(m_forms, source, m_limits.formsPerWindow, m_limits.formWindowMs)) {
    result.httpStatus = 429;
    result.error = QStringLiteral("提交过于频繁, 请稍后再试");
    return result;
  }
  QString nick;
  result.error = CheckForm(form, &nick);
  if (!result.error.isEmpty()) {
    result.httpStatus = 400;
    return result;
  }
  // A new account's nick is one nobody has: others find it by that name.
  if (m_store.nickTaken(nick)) {
    result.httpStatus = 409;
    result.error = QStringLiteral("这个昵称已经有人使用, 请换一个");
    return result;
  }
  // Only accounts actually created count against the address.
  std::deque<qint64>& made = m_accounts[source];
  const qint64 now = m_clock();
  while (!made.empty() && now - made.front() >= m_limits.accountWindowMs)
    made.pop_front();
  if (static_cast<int>(made.size()) >= m_limits.accountsPerWindow) {
    result.httpStatus = 429;
    result.error = QStringLiteral("这个地址申请的号码太多, 请一小时后再试");
    return result;
  }
  const std::optional<TUserNo> number = freeNumber();
  if (!number) {
    result.httpStatus = 503;
    result.error = QStringLiteral("暂时没有可用的号码");
    return result;
  }
  TAccount account;
  account.number = *number;
  account.nick = nick;
  // The store receives the hex MD5 of the password's UTF-8 bytes together with the iteration count
  // from the limits, not the typed password itself.
  if (m_store.addAccount(account, Md5HexOf(form.password.toUtf8()), m_limits.iterations) !=
      TServerStore::TAddResult::Added) {
    result.httpStatus = 500;
    result.error = QStringLiteral("服务器无法保存新号码, 请稍后再试");
    return result;
  }
  made.push_back(now);
  result.number = *number;
  DebugMsg(QStringLiteral("register: account %1 created from %2").arg(number->value).arg(source));
  // A notification is sent only for a page opened with an asker and a ticket; otherwise notified
  // stays false, and the success page does not claim the client was told.
  if (form.asker > 0 && !form.ticket.isEmpty() && m_notify)
    result.notified = m_notify(TUserNo(form.asker), form.ticket, *number, form.password, nick);
  return result;
}

// ---- pages --------------------------------------------------------------------------------------------------

namespace {

// Wraps an already escaped body in the shared head and style, then encodes it as UTF-8 to match
// the meta charset.
QByteArray Page(const QString& body)
{
  return (QStringLiteral("<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                         "<title>用户注册</title><style>"
                         "body{font-family:sans-serif;background:#eef4fb;margin:0;padding:16px;color:#0d5db3}"
                         "form,div.box{background:#fff;border:1px solid #9cc0e6;padding:12px;max-width:340px}"
                         "label{display:block;margin-top:8px}input[type=text],input[type=password]{width:95%}"
                         ".err{color:#c00;font-weight:bold}.num{font-size:24px;color:#c00}"
                         "</style></head><body><h3>申请号码</h3>") +
          body + QStringLiteral("</body></html>\n"))
      .toUtf8();
}

}  // namespace

// Refills the nick escaped. The password fields always start empty; the callers also clear the
// passwords in previous.
QByteArray RegisterFormPage(const QString& error, const TRegisterForm& previous)
{
  QString body;
  if (!error.isEmpty())
    body += QStringLiteral("<p class=\"err\" id=\"error\">") + Esc(error) + QStringLiteral("</p>");
  body += QStringLiteral(
              "<form method=\"post\" action=\"/register\">"
              "<label>昵称 <input type=\"text\" name=\"nick\" maxlength=\"30\" value=\"") +
          Esc(previous.nick) +
          QStringLiteral(
              "\"></label>"
              "<label>密码 <input type=\"password\" name=\"password\" maxlength=\"32\"></label>"
              "<label>确认密码 <input type=\"password\" name=\"password2\" maxlength=\"32\"></label>");
  // The asker and ticket ride as hidden fields into the POST, so the notify path still works after
  // submitting. The asker is a number, and FormOf has already limited the ticket to hex.
  if (previous.asker > 0 && !previous.ticket.isEmpty())
    body += QStringLiteral(
                "<input type=\"hidden\" name=\"user\" value=\"%1\">"
                "<input type=\"hidden\" name=\"ticket\" value=\"%2\">")
                .arg(previous.asker)
                .arg(Esc(previous.ticket));
  body += QStringLiteral("<p><input type=\"submit\" value=\"申请\"></p></form>");
  return Page(body);
}

QByteArray RegisteredPage(TUserNo number, const QString& nick, bool notified)
{
  QString body = QStringLiteral(
                     "<div class=\"box\"><p>注册成功! 你的号码是</p><p class=\"num\" id=\"number\">%1</p>"
                     "<p>昵称: %2</p><p>请记住你的号码和密码, 用它们登录。</p>")
                     .arg(number.value)
                     .arg(Esc(nick));
  if (notified)
    body += QStringLiteral("<p>号码和密码已经发送到你的客户端。</p>");
  body += QStringLiteral("</div>");
  return Page(body);
}

// ---- HTTP ---------------------------------------------------------------------------------------------------

namespace {

// Values are fully percent-decoded. A "user" that is not a positive integer becomes 0.
TRegisterForm FormOf(const QUrlQuery& query)
{
  TRegisterForm form;
  const auto value = [&](const char* key) { return query.queryItemValue(QLatin1String(key), QUrl::FullyDecoded); };
  form.nick = value("nick");
  form.password = value("password");
  form.password2 = value("password2");
  bool ok = false;
  const qint32 asker = value("user").toInt(&ok);
  form.asker = ok && asker > 0 ? asker : 0;
  const QString ticket = value("ticket");
  // A ticket is 32 hex digits; anything else is dropped rather than echoed.
  static const QString hex = QStringLiteral("0123456789abcdefABCDEF");
  // Only exactly 32 hex digits are kept as a ticket.
  if (ticket.size() == 32 && std::all_of(ticket.begin(), ticket.end(), [](QChar c) { return hex.contains(c); }))
    form.ticket = ticket;
  // A ticket without an asker is cleared, so the form carries both of them or neither.
  if (!form.ticket.isEmpty() && form.asker == 0)
    form.ticket.clear();
  return form;
}

const char* ReasonOf(int status)
{
  switch (status) {
  case 200: return "OK";
  case 400: return "Bad Request";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 408: return "Request Timeout";
  case 409: return "Conflict";
  case 411: return "Length Required";
  case 413: return "Content Too Large";
  case 429: return "Too Many Requests";
  case 431: return "Request Header Fields Too Large";
  case 501: return "Not Implemented";
  case 503: return "Service Unavailable";
  default: return "Internal Server Error";
  }
}

// Sends Connection: close with an exact Content-Length, matching the one-request-per-connection
// handling.
QByteArray Response(int status, const QByteArray& page, const QByteArray& contentType = "text/html; charset=utf-8")
{
  return "HTTP/1.1 " + QByteArray::number(status) + ' ' + ReasonOf(status) + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + QByteArray::number(page.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page;
}

QByteArray ErrorPage(int status)
{
  return "<!DOCTYPE html>\n<html><body><p>" + QByteArray::number(status) + ' ' + ReasonOf(status) +
         "</p></body></html>\n";
}

}  // namespace

TRegisterHttp::TRegisterHttp(TRegisterService& service, TRegisterHttpLimits limits)
    : m_service(service), m_limits(limits), m_server(std::make_unique<QTcpServer>())
{
  QObject::connect(m_server.get(), &QTcpServer::newConnection, [this] { accept(); });
}

TRegisterHttp::~TRegisterHttp()
{
  // Cuts the sockets' signal connections before the map goes, so a disconnected or readyRead
  // signal fired while the server and its child sockets are destroyed cannot reach forget() or
  // readFrom() on this object.
  for (auto& [socket, c] : m_connections)
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
  m_connections.clear();
  m_server.reset();  // the sockets are its children
}

bool TRegisterHttp::listen(const QHostAddress& address, quint16 port)
{
  if (!m_server->listen(address, port))
    return false;
  m_port = m_server->serverPort();
  return true;
}

void TRegisterHttp::accept()
{
  while (QTcpSocket* socket = m_server->nextPendingConnection()) {
    const QString address = socket->peerAddress().toString();
    // operator[] creates a zero count for a new address. The refusal branch removes it again, so
    // refused addresses leave no entry behind.
    int& open = m_perAddress[address];
    if (static_cast<int>(m_connections.size()) >= m_limits.connections || open >= m_limits.perAddress) {
      // Refused at once: nothing is read, and the socket goes whatever the sender does.
      if (open == 0)
        m_perAddress.erase(address);
      // A one-byte read buffer keeps Qt from pulling a refused sender's data into memory.
      socket->setReadBufferSize(1);
      socket->write(Response(503, ErrorPage(503)));
      socket->disconnectFromHost();
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      // Aborts the refused socket after the linger even if the peer never closes. Its disconnected
      // signal then deletes it.
      QTimer::singleShot(m_limits.lingerMs, socket, [socket] { socket->abort(); });
      continue;
    }
    ++open;
    TConnection& c = m_connections[socket];
    c.address = address;
    // Qt reads no more from the network than a request may hold; the rest waits in the kernel.
    socket->setReadBufferSize(m_limits.maxHead + m_limits.maxBody);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { readFrom(socket); });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] { forget(socket); });
    // The timer is parented to the socket, so it dies with the socket. If the request has not been
    // answered within requestMs, the reply is a 408.
    QTimer::singleShot(m_limits.requestMs, socket, [this, socket] {
      const auto it = m_connections.find(socket);
      if (it != m_connections.end() && !it->second.answered)
        answer(socket, 408, ErrorPage(408));
    });
    // Data may have arrived before readyRead was connected, so it is read at once.
    readFrom(socket);
  }
}

// Runs on disconnected for accepted sockets only. It releases the address's slot, erases the
// address once its count reaches zero, and deletes the socket later because the call is inside its
// signal.
void TRegisterHttp::forget(QTcpSocket* socket)
{
  const auto it = m_connections.find(socket);
  if (it == m_connections.end())
    return;
  const auto open = m_perAddress.find(it->second.address);
  if (open != m_perAddress.end() && --open->second <= 0)
    m_perAddress.erase(open);
  m_connections.erase(it);
  socket->deleteLater();
}

void TRegisterHttp::answer(QTcpSocket* socket, int status, const QByteArray& page, const QByteArray& contentType)
{
  // Precondition: the socket is still in m_connections. at() throws otherwise.
  TConnection& c = m_connections.at(socket);
  c.answered = true;
  c.data.clear();
  // The buffer is enlarged and emptied here, so a sender that keeps sending after the answer is
  // drained quickly rather than stalled.
  socket->setReadBufferSize(64 * 1024);  // dropped as fast as it comes, never held
  socket->skip(socket->bytesAvailable());
  socket->write(Response(status, page, contentType));
  // The answer goes out, then the sending half closes; what the sender still sends is read and dropped until it
  // closes too (closing with unread data would reset the connection and could lose the answer), for a short while.
  QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
    if (socket->bytesToWrite() == 0)
      ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
  });
  // The linger bounds how long the connection stays open. abort() emits disconnected, which leads
  // to forget().
  QTimer::singleShot(m_limits.lingerMs, socket, [socket] { socket->abort(); });
}

void TRegisterHttp::readFrom(QTcpSocket* socket)
{
  const auto it = m_connections.find(socket);
  if (it == m_connections.end())
    return;
  TConnection& c = it->second;
  // After the answer, anything more is discarded unread.
  if (c.answered) {
    socket->skip(socket->bytesAvailable());
    return;
  }
  if (c.headEnd < 0) {
    // The head phase never holds more than maxHead + 4 bytes, so a head of exactly maxHead plus
    // its blank-line terminator fits: 8196 bytes for the default limit. Body bytes read together
    // with the head stay in data.
    c.data += socket->read(m_limits.maxHead + 4 - c.data.size());
    const qsizetype end = c.data.indexOf("\r\n\r\n");
    if (end < 0) {
      // With no terminator yet, the request is refused with 431 only once more than maxHead bytes
      // are held; otherwise it waits for more.
      if (c.data.size() > m_limits.maxHead)
        answer(socket, 431, ErrorPage(431));
      return;
    }
    // headEnd points past the CRLF CRLF: a terminator found at 100 puts the body at 104.
    c.headEnd = end + 4;
    const QList<QByteArray> lines = c.data.left(end).split('\n');
    const QList<QByteArray> request = lines.front().trimmed().split(' ');
    // The request line must have exactly method, target and an HTTP/1.x version; anything else is
    // a 400.
    if (request.size() != 3 || !request[2].startsWith("HTTP/1.")) {
      answer(socket, 400, ErrorPage(400));
      return;
    }
    c.method = request[0];
    c.target = request[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray& line = lines[i];
      const qsizetype colon = line.indexOf(':');
      if (colon <= 0)
        continue;
      const QByteArray name = line.left(colon).trimmed().toLower();
      const QByteArray value = line.mid(colon + 1).trimmed();
      // Chunked and other transfer codings are refused, so a body's end is always known from
      // Content-Length.
      if (name == "transfer-encoding") {
        answer(socket, 501, ErrorPage(501));
        return;
      }
      if (name == "content-length") {
        bool ok = false;
        const qint64 length = value.toLongLong(&ok);
        // A repeated Content-Length with the same value is accepted; differing values, a negative
        // length or a non-number give a 400.
        if (!ok || length < 0 || (c.contentLength >= 0 && c.contentLength != length)) {
          answer(socket, 400, ErrorPage(400));
          return;
        }
        c.contentLength = length;
      }
    }
    // Only a POST must declare a length. Any body on another method is never read.
    if (c.method == "POST") {
      if (c.contentLength < 0) {
        answer(socket, 411, ErrorPage(411));
        return;
      }
      // Refused by its declared size before any of the body is read, and answered with the form so
      // the user can retry.
      if (c.contentLength > m_limits.maxBody) {
        answer(socket, 413, RegisterFormPage(QStringLiteral("表单太大"), {}));
        return;
      }
    }
  }
  if (c.method == "POST") {
    // Reads only the bytes still missing, so nothing past the body enters data: headEnd 200,
    // length 50 and 220 bytes held give want 30.
    const qint64 want = c.headEnd + c.contentLength - c.data.size();
    if (want > 0)
      c.data += socket->read(want);
    if (c.data.size() < c.headEnd + c.contentLength)
      return;
  }
  // A GET goes on as soon as its head is complete.
  handle(socket, c);
}

void TRegisterHttp::handle(QTcpSocket* socket, TConnection& c)
{
  const QUrl url(QString::fromLatin1(c.target));
  const QString path = url.path();
  // Outside pages are asked first and only on GET, so they can also answer "/".
  if (m_pages && c.method == "GET") {
    if (const std::optional<THttpPage> page = m_pages(path)) {
      answer(socket, page->status, page->body, page->contentType);
      return;
    }
  }
  if (path == QLatin1String("/")) {
    if (c.method != "GET") {
      answer(socket, 405, ErrorPage(405));
      return;
    }
    // A GET of "/" may carry user and ticket in its query. Any passwords in the query are cleared,
    // so they are never echoed.
    TRegisterForm form = FormOf(QUrlQuery(url));
    form.password.clear();
    form.password2.clear();
    answer(socket, 200, RegisterFormPage({}, form));
    return;
  }
  if (path != QLatin1String("/register")) {
    answer(socket, 404, ErrorPage(404));
    return;
  }
  if (c.method != "POST") {
    answer(socket, 405, ErrorPage(405));
    return;
  }
  const QByteArray body = c.data.mid(c.headEnd, c.contentLength);
  // Form encoding writes a space as '+', which QUrlQuery does not turn back into a space, so it is
  // replaced before parsing. A literal plus arrives as %2B and is unaffected.
  TRegisterForm form = FormOf(QUrlQuery(QString::fromUtf8(body).replace(u'+', u' ')));
  // The peer's address text is the source the form and account limits are counted against.
  const auto result = m_service.registerAccount(c.address, form);
  if (!result.error.isEmpty()) {
    form.password.clear();
    form.password2.clear();
    answer(socket, result.httpStatus, RegisterFormPage(result.error, form));
    return;
  }
  // The nick is trimmed the same way CheckForm stored it, so the page shows the stored nick.
  answer(socket, 200, RegisteredPage(result.number, form.nick.trimmed(), result.notified));
}

}  // namespace zav::server
