#include "zavRegisterHttp.h"

#include "uPackBuffer.h"
#include "zavDebug.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QUrlQuery>

#include <limits>

namespace zav::server {

namespace {

constexpr int kMaxNickBytes = 30;  // a text[30] on the wire
constexpr int kMinPassword = 6;
constexpr int kMaxPassword = 32;      // what the login panel and CmdRegisterNotify carry
constexpr qsizetype kMaxBody = 4096;  // a form is a few short fields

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
  for (const QChar c : form.password)
    if (c.unicode() < 0x21 || c.unicode() > 0x7e)
      return QStringLiteral("密码只能由字母、数字和符号组成");
  return {};
}

}  // namespace

TRegisterService::TRegisterService(TServerStore& store, TRegisterLimits limits, TClock clock, TNotify notify)
    : m_store(store), m_limits(limits), m_clock(std::move(clock)), m_notify(std::move(notify))
{}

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
  if (m_store.addAccount(account, Md5HexOf(form.password.toUtf8()), m_limits.iterations) !=
      TServerStore::TAddResult::Added) {
    result.httpStatus = 500;
    result.error = QStringLiteral("服务器无法保存新号码, 请稍后再试");
    return result;
  }
  made.push_back(now);
  result.number = *number;
  DebugMsg(QStringLiteral("register: account %1 created from %2").arg(number->value).arg(source));
  if (form.asker > 0 && !form.ticket.isEmpty() && m_notify)
    result.notified = m_notify(TUserNo(form.asker), form.ticket, *number, form.password, nick);
  return result;
}

// ---- pages --------------------------------------------------------------------------------------------------

namespace {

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
  if (ticket.size() == 32 && std::all_of(ticket.begin(), ticket.end(), [](QChar c) { return hex.contains(c); }))
    form.ticket = ticket;
  if (!form.ticket.isEmpty() && form.asker == 0)
    form.ticket.clear();
  return form;
}

QHttpServerResponse Html(const QByteArray& page, int status)
{
  return QHttpServerResponse(QByteArrayLiteral("text/html; charset=utf-8"), page,
                             static_cast<QHttpServerResponse::StatusCode>(status));
}

}  // namespace

TRegisterHttp::TRegisterHttp(TRegisterService& service) : m_service(service), m_server(std::make_unique<QHttpServer>())
{
  m_server->route(QStringLiteral("/"), QHttpServerRequest::Method::Get, [](const QHttpServerRequest& request) {
    TRegisterForm form = FormOf(request.query());
    form.password.clear();
    form.password2.clear();
    return Html(RegisterFormPage({}, form), 200);
  });
  m_server->route(QStringLiteral("/register"), QHttpServerRequest::Method::Post,
                  [this](const QHttpServerRequest& request) {
                    if (request.body().size() > kMaxBody)
                      return Html(RegisterFormPage(QStringLiteral("表单太大"), {}), 413);
                    TRegisterForm form = FormOf(QUrlQuery(QString::fromUtf8(request.body()).replace(u'+', u' ')));
                    const auto result = m_service.registerAccount(request.remoteAddress().toString(), form);
                    if (!result.error.isEmpty()) {
                      form.password.clear();
                      form.password2.clear();
                      return Html(RegisterFormPage(result.error, form), result.httpStatus);
                    }
                    return Html(RegisteredPage(result.number, form.nick.trimmed(), result.notified), 200);
                  });
}

TRegisterHttp::~TRegisterHttp() = default;

bool TRegisterHttp::listen(const QHostAddress& address, quint16 port)
{
  m_port = m_server->listen(address, port);
  return m_port != 0;
}

}  // namespace zav::server
