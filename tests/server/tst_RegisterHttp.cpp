// The registration page: which forms create an account, the limits per source address, the pages' escaping and a
// round trip over HTTP.
#include "zavRegisterHttp.h"
#include "zavServerPassword.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using namespace zav::server;

namespace {

// Qt allows only one application object, so an existing one is reused. argc and argv are static
// because the application keeps references to them for its whole life.
QCoreApplication* App()
{
  static int argc = 1;
  static char name[] = "zav_register_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

// asker and ticket keep their defaults, so forms built here ask for no notice.
TRegisterForm Form(const QString& nick, const QString& pwd, const QString& pwd2)
{
  TRegisterForm f;
  f.nick = nick;
  f.password = pwd;
  f.password2 = pwd2;
  return f;
}

// The store lives in the temporary directory, and the service's clock reads the fixture's now. A
// test moves time by adding to now, with no waiting.
class RegisterTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(store.open(dir.path()));
    // Set before any test calls Service, which hands the same limits object to the new service.
    limits.iterations = 1;
  }
  // The clock lambda captures this, so a change to now after the service is built is still seen by
  // it.
  TRegisterService Service(TRegisterService::TNotify notify = {})
  {
    return TRegisterService(
        store, limits, [this] { return now; }, std::move(notify));
  }

  QTemporaryDir dir;
  TServerStore store;
  TRegisterLimits limits;
  qint64 now = 1'000'000;
};

// Every case is answered with 400 and its exact message, and no account is created. An all-space
// nick counts as empty, and 16 CJK characters are one over the limit.
TEST_F(RegisterTest, BadFormsAreRefusedWithTheirReason)
{
  TRegisterService service = Service();
  struct Case {
    TRegisterForm form;
    const char* error;
  };
  const Case cases[] = {
      {Form(QStringLiteral("   "), "abcdef1", "abcdef1"), "请输入昵称"},
      {Form(QString(16, QChar(0x4e2d)), "abcdef1", "abcdef1"), "昵称太长: 最多15个汉字或30个字母"},
      {Form(QStringLiteral("<b>x"), "abcdef1", "abcdef1"), "昵称中不能有 < > 和控制字符"},
      {Form(QStringLiteral("tab\tname"), "abcdef1", "abcdef1"), "昵称中不能有 < > 和控制字符"},
      {Form(QStringLiteral("好人"), "abc", "abc"), "密码不能少于6位"},
      {Form(QStringLiteral("好人"), QString(33, u'a'), QString(33, u'a')), "密码不能多于32位"},
      {Form(QStringLiteral("好人"), "abcdef1", "abcdef2"), "两次输入的密码不一致"},
      {Form(QStringLiteral("好人"), "abc def1", "abc def1"), "密码只能由字母、数字和符号组成"},
  };
  // Eight bad forms come from one address and none of them is answered 429, so the default limits
  // allow at least eight forms per window.
  for (const Case& c : cases) {
    const auto r = service.registerAccount(QStringLiteral("10.0.0.1"), c.form);
    EXPECT_EQ(r.httpStatus, 400) << c.error;
    EXPECT_EQ(r.error, QString::fromUtf8(c.error));
  }
  EXPECT_EQ(store.accountCount(), 0);
}

// The nick is stored with its spaces trimmed, and the password is checked through its MD5 hex
// form, so changing a single character fails.
TEST_F(RegisterTest, AGoodFormCreatesAnAccountThatSignsInWithItsPassword)
{
  TRegisterService service = Service();
  const auto r =
      service.registerAccount(QStringLiteral("10.0.0.1"),
                              Form(QStringLiteral(" 新人 "), QStringLiteral("p@ss+word"), QStringLiteral("p@ss+word")));
  ASSERT_TRUE(r.error.isEmpty()) << r.error.toStdString();
  EXPECT_EQ(r.number, TUserNo(TRegisterService::kFirstNumber));
  const auto account = store.account(r.number);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->nick, QStringLiteral("新人"));
  EXPECT_TRUE(store.checkPassword(r.number, Md5HexOf("p@ss+word")));
  EXPECT_FALSE(store.checkPassword(r.number, Md5HexOf("p@ss word")));
  // Numbers taken by hand are stepped over.
  TAccount taken;
  taken.number = TUserNo(TRegisterService::kFirstNumber + 2);
  taken.nick = QStringLiteral("x");
  ASSERT_EQ(store.addAccount(taken, Md5HexOf("x"), 1), TServerStore::TAddResult::Added);
  // kFirstNumber is already used and kFirstNumber + 2 was added by hand, so the next account gets
  // kFirstNumber + 3 rather than kFirstNumber + 1. A new number follows the highest one taken.
  const auto next = service.registerAccount(
      QStringLiteral("10.0.0.2"), Form(QStringLiteral("b"), QStringLiteral("abcdefg"), QStringLiteral("abcdefg")));
  EXPECT_EQ(next.number, TUserNo(TRegisterService::kFirstNumber + 3));
}

TEST_F(RegisterTest, ANickAnotherAccountHasIsRefused)
{
  TRegisterService service = Service();
  const auto first = service.registerAccount(
      QStringLiteral("10.0.0.1"), Form(QStringLiteral("网友"), QStringLiteral("abcdefg"), QStringLiteral("abcdefg")));
  ASSERT_TRUE(first.error.isEmpty()) << first.error.toStdString();
  // The nick is compared after trimming, so " 网友 " collides with "网友". The answer is 409 and no
  // second account is added.
  const auto again = service.registerAccount(
      QStringLiteral("10.0.0.2"), Form(QStringLiteral(" 网友 "), QStringLiteral("abcdefg"), QStringLiteral("abcdefg")));
  EXPECT_EQ(again.httpStatus, 409);
  EXPECT_EQ(again.error, QStringLiteral("这个昵称已经有人使用, 请换一个"));
  EXPECT_EQ(store.accountCount(), 1);
  EXPECT_TRUE(service
                  .registerAccount(QStringLiteral("10.0.0.2"),
                                   Form(QStringLiteral("网友2"), QStringLiteral("abcdefg"), QStringLiteral("abcdefg")))
                  .error.isEmpty());
}

TEST_F(RegisterTest, EachAddressCreatesOnlyAFewAccountsAndSendsOnlyAFewForms)
{
  limits.accountsPerWindow = 2;
  limits.formsPerWindow = 5;
  TRegisterService service = Service();
  int made = 0;  // each good form under a nick of its own
  const auto good = [&made] {
    return Form(QStringLiteral("a") + QString::number(++made), QStringLiteral("abcdefg"), QStringLiteral("abcdefg"));
  };
  EXPECT_TRUE(service.registerAccount(QStringLiteral("10.0.0.1"), good()).error.isEmpty());
  EXPECT_TRUE(service.registerAccount(QStringLiteral("10.0.0.1"), good()).error.isEmpty());
  const auto third = service.registerAccount(QStringLiteral("10.0.0.1"), good());
  EXPECT_EQ(third.httpStatus, 429);
  EXPECT_EQ(third.error, QStringLiteral("这个地址申请的号码太多, 请一小时后再试"));
  EXPECT_TRUE(service.registerAccount(QStringLiteral("10.0.0.9"), good()).error.isEmpty());  // another address
  // Bad forms count as forms, not as accounts.
  EXPECT_EQ(service.registerAccount(QStringLiteral("10.0.0.1"), Form({}, {}, {})).httpStatus, 400);
  EXPECT_EQ(service.registerAccount(QStringLiteral("10.0.0.1"), Form({}, {}, {})).httpStatus, 400);
  EXPECT_EQ(service.registerAccount(QStringLiteral("10.0.0.1"), good()).httpStatus, 429);  // the sixth form
  now += limits.formWindowMs;
  EXPECT_EQ(service.registerAccount(QStringLiteral("10.0.0.1"), good()).httpStatus, 429);  // still 2 accounts
  now += limits.accountWindowMs;
  EXPECT_TRUE(service.registerAccount(QStringLiteral("10.0.0.1"), good()).error.isEmpty());
  EXPECT_EQ(store.accountCount(), 4);
}

TEST_F(RegisterTest, TheClientThatOpenedThePageIsToldOnlyWithItsTicket)
{
  // Records each notice the service asks for. Returning true reports the notice as delivered.
  std::vector<std::tuple<qint32, QString, qint32, QString>> told;
  TRegisterService service =
      Service([&](TUserNo asker, const QString& ticket, TUserNo number, const QString& pwd, const QString&) {
        told.emplace_back(asker.value, ticket, number.value, pwd);
        return true;
      });
  TRegisterForm form = Form(QStringLiteral("a"), QStringLiteral("abcdefg"), QStringLiteral("abcdefg"));
  // A form without asker and ticket must not call the callback, which is why exactly one entry is
  // expected after the second form.
  EXPECT_FALSE(service.registerAccount(QStringLiteral("1.1.1.1"), form).notified);
  form.nick = QStringLiteral("b");  // a nick of its own
  form.asker = 10001;
  form.ticket = QStringLiteral("0123456789abcdef0123456789abcdef");
  const auto r = service.registerAccount(QStringLiteral("1.1.1.1"), form);
  EXPECT_TRUE(r.notified);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(std::get<0>(told[0]), 10001);
  EXPECT_EQ(std::get<2>(told[0]), r.number.value);
  EXPECT_EQ(std::get<3>(told[0]), QStringLiteral("abcdefg"));
}

// The nick, the ticket and the error message are all echoed into the page, so each must appear
// escaped and never as raw markup.
TEST(RegisterPages, WhatCameFromTheFormIsEscaped)
{
  TRegisterForm previous;
  previous.nick = QStringLiteral("\"><script>x</script>");
  previous.asker = 5;
  previous.ticket = QStringLiteral("\"><b>");
  const QByteArray page = RegisterFormPage(QStringLiteral("<err>"), previous);
  EXPECT_FALSE(page.contains("<script>"));
  EXPECT_FALSE(page.contains("<err>"));
  EXPECT_FALSE(page.contains("\"><b>"));
  EXPECT_FALSE(RegisteredPage(TUserNo(7), QStringLiteral("<i>"), false).contains("<i>"));
}

TEST_F(RegisterTest, OverHttpTheFormShowsTheNewNumberOrTheReason)
{
  App();
  TRegisterService service = Service();
  TRegisterHttp http(service);
  ASSERT_TRUE(http.listen(QHostAddress::LocalHost, 0));
  QNetworkAccessManager net;
  // Keys are sent as they are, and values are percent-encoded, so a password full of +, %, & and =
  // must arrive byte for byte. The check against the store below proves it did.
  const auto post = [&](const std::vector<std::pair<QString, QString>>& fields, int* status) {
    QByteArray body;
    for (const auto& [key, value] : fields)
      body += (body.isEmpty() ? "" : "&") + key.toUtf8() + '=' + QUrl::toPercentEncoding(value);
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/register").arg(http.port())));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    QNetworkReply* reply = net.post(request, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // If the reply never finishes, the loop ends after 10 seconds, and the status read below is
    // then 0.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString page = QString::fromUtf8(reply->readAll());
    reply->deleteLater();
    return page;
  };
  int status = 0;
  const QString created = post({{QStringLiteral("nick"), QStringLiteral("网页用户")},
                                {QStringLiteral("password"), QStringLiteral("a+b%c&d=e")},
                                {QStringLiteral("password2"), QStringLiteral("a+b%c&d=e")}},
                               &status);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(created.contains(QStringLiteral("id=\"number\">%1").arg(TRegisterService::kFirstNumber)))
      << created.toStdString();
  EXPECT_TRUE(store.checkPassword(TUserNo(TRegisterService::kFirstNumber), Md5HexOf("a+b%c&d=e")));
  const QString refused = post({{QStringLiteral("nick"), QStringLiteral("x")},
                                {QStringLiteral("password"), QStringLiteral("abcdefg")},
                                {QStringLiteral("password2"), QStringLiteral("abcdefh")}},
                               &status);
  EXPECT_EQ(status, 400);
  EXPECT_TRUE(refused.contains(QStringLiteral("两次输入的密码不一致")));
  // The refused page must not contain the password that was sent in the form.
  EXPECT_FALSE(refused.contains(QStringLiteral("abcdefg")));  // passwords are never echoed
}

// Runs the event loop (where the page's server lives) until the condition holds or the time is up.
bool Spin(int ms, const std::function<bool()>& done)
{
  QElapsedTimer clock;
  clock.start();
  // The condition is checked before the clock, so a condition that already holds returns true even
  // with ms at 0.
  while (!done()) {
    if (clock.elapsed() > ms)
      return false;
    // Each round handles events for at most 10 ms, so the elapsed check runs often enough to stop
    // close to the limit.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// A raw exchange with the page's server: what was sent (stopping at a write error), and what came back until the
// server closed or the time ran out.
struct TExchange {
  // Everything read from the socket, including bytes that arrived after the last readyRead.
  QByteArray reply;
  // True when the server closed the connection or the socket reported an error, and false when
  // only the wait ran out.
  bool closed = false;
};

// Passing keep lets the caller own the socket, and with it its state after the exchange. The
// request is written only once the connection is made. The loop ends on a disconnect, on an error,
// or after waitMs.
TExchange Exchange(quint16 port, const QByteArray& request, int waitMs = 5000, QTcpSocket* keep = nullptr)
{
  QTcpSocket own;
  QTcpSocket& socket = keep ? *keep : own;
  socket.connectToHost(QHostAddress::LocalHost, port);
  TExchange out;
  QEventLoop loop;
  QObject::connect(&socket, &QTcpSocket::connected, &loop, [&] { socket.write(request); });
  QObject::connect(&socket, &QTcpSocket::readyRead, &loop, [&] { out.reply += socket.readAll(); });
  QObject::connect(&socket, &QTcpSocket::disconnected, &loop, [&] {
    out.closed = true;
    loop.quit();
  });
  QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, [&] {
    out.closed = true;
    loop.quit();
  });
  QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
  loop.exec();
  // Collects bytes that were still buffered when the loop ended.
  out.reply += socket.readAll();
  return out;
}

// Requests the page refuses before reading what they would send, and what it answers.
TEST_F(RegisterTest, OverHttpOversizedAndMalformedRequestsAreRefusedUnread)
{
  App();
  TRegisterService service = Service();
  TRegisterHttp http(service);
  ASSERT_TRUE(http.listen(QHostAddress::LocalHost, 0));
  // Each case must get its status and have the connection closed. The first case announces 64 MB
  // but sends nothing, so a 413 proves the head alone was judged. The last case is a plain page
  // request carrying a user and ticket in its query, and it gets 200.
  const struct {
    const char* name;
    QByteArray request;
    const char* status;
  } cases[] = {
      {"a body announced over the limit, none of it sent",
       "POST /register HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n", "HTTP/1.1 413 "},
      {"no length", "POST /register HTTP/1.1\r\nHost: x\r\n\r\nnick=a", "HTTP/1.1 411 "},
      {"chunked", "POST /register HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnick\r\n0\r\n\r\n",
       "HTTP/1.1 501 "},
      {"two lengths",
       "POST /register HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nnick=", "HTTP/1.1 400 "},
      {"a head over the limit", "GET / HTTP/1.1\r\nX: " + QByteArray(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
      {"another page", "GET /etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
      {"the form by GET", "GET /register?nick=a HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
      {"the page", "GET /?user=5&ticket=00000000000000000000000000000000 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    const TExchange got = Exchange(http.port(), c.request);
    EXPECT_TRUE(got.reply.startsWith(c.status)) << c.name << ": " << got.reply.left(200).toStdString();
    EXPECT_TRUE(got.closed) << c.name;
  }
  // None of these requests may create an account, including those that carry a form body.
  EXPECT_EQ(store.accountCount(), 0);
}

// A sender that opens connections and sends nothing holds only its share of them, and each for a short while.
TEST_F(RegisterTest, OverHttpEachAddressHoldsOnlyAFewConnectionsAndSlowSendersAreCut)
{
  App();
  TRegisterService service = Service();
  TRegisterHttpLimits limits;
  // Two connections per address, each cut 300 ms after it opens unless its request is complete.
  limits.perAddress = 2;
  limits.requestMs = 300;
  TRegisterHttp http(service, limits);
  ASSERT_TRUE(http.listen(QHostAddress::LocalHost, 0));
  QTcpSocket first, second;
  for (QTcpSocket* s : {&first, &second}) {
    s->connectToHost(QHostAddress::LocalHost, http.port());
    ASSERT_TRUE(s->waitForConnected(5000));
    // The head never ends, so both connections stay open and count against the address.
    s->write("GET / HTTP/1.1\r\n");  // and nothing more
    s->flush();
  }
  // The condition never holds, so this simply runs the event loop for 200 ms.
  Spin(200, [] { return false; });  // the server takes them in
  // The 250 ms wait is shorter than the 300 ms cut, so the two held connections are still open,
  // and this third one is answered 503.
  const TExchange third = Exchange(http.port(), "GET / HTTP/1.1\r\n\r\n", 250);
  EXPECT_TRUE(third.reply.startsWith("HTTP/1.1 503 ")) << third.reply.left(200).toStdString();
  // The slow ones are answered and closed once their time is up; then the address may connect again.
  QTcpSocket slow;
  const TExchange cut = Exchange(http.port(), "GET / HTTP/1.1\r\n", 5000, &slow);
  // Either answer is allowed: 503 if the first two were still held when this connection arrived,
  // or 408 if they had already been cut and this one then timed out on its own.
  EXPECT_TRUE(cut.reply.startsWith("HTTP/1.1 503 ") || cut.reply.startsWith("HTTP/1.1 408 "))
      << cut.reply.left(200).toStdString();
  EXPECT_TRUE(cut.closed);
  for (QTcpSocket* s : {&first, &second}) {
    // The server closes each slow connection itself after answering it with 408.
    EXPECT_TRUE(Spin(5000, [s] { return s->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(s->readAll().startsWith("HTTP/1.1 408 "));
  }
  // With the slow connections gone, the address may open a new connection and get the page.
  const TExchange after = Exchange(http.port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(after.reply.startsWith("HTTP/1.1 200 ")) << after.reply.left(200).toStdString();
}

}  // namespace
