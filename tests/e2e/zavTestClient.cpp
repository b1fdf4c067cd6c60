/*
 * Runs the server executable as a child process and talks to it over UDP for end-to-end tests.
 * TServerProcess picks two neighbouring free UDP ports, starts the server on them and waits for
 * its ready line. It also runs one-shot tool commands against the same data directory. TTestClient
 * opens a token endpoint and an IM endpoint; incoming packets go into an inbox guarded by m_lock,
 * and each arrival wakes waiters on m_arrived. waitFor, takeAll, count and has then filter that
 * inbox by command code. token() stores the session key that send and onIm read, and login asks
 * for one first while the key is still 0.
 */
#include "zavTestClient.h"

#include "uCrypt.h"
#include "uPackUdp.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <algorithm>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace zav::e2e {

namespace {

// A UDP socket bound on the port (0: any free one); -1 when taken.
int BindUdp(quint16 port)
{
  // If socket creation fails, fd is -1 and the bind test below skips it; the zeroed address binds
  // to every interface.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    return fd;
  if (fd >= 0)
    ::close(fd);
  return -1;
}

// Two neighbouring free UDP ports (token port and token port + 1).
quint16 FreePortPair()
{
  // Each attempt holds a kernel-chosen port p while binding p + 1, then frees both before
  // returning, so another process can still take them before the server binds; start() retries for
  // that case. Gives 0 after 50 failed attempts.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int a = BindUdp(0);
    if (a < 0)
      continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len);
    const quint16 p = ntohs(addr.sin_port);
    const int b = p < 65534 ? BindUdp(static_cast<quint16>(p + 1)) : -1;
    ::close(a);
    if (b >= 0) {
      ::close(b);
      return p;
    }
  }
  return 0;
}

// An endpoint that reads its socket a few datagrams at a time and pauses between.
class TPacedUDP : public TUDP {
public:
  explicit TPacedUDP(TReadPace pace) : m_pace(pace) {}
  void DoReadPack(int32_t ip, uint16_t port, int32_t len, const char* data) override
  {
    TUDP::DoReadPack(ip, port, len, data);
    // With burst 4 the reader sleeps after the 4th, 8th, 12th datagram, delaying further reads; a
    // burst of 0 turns pacing off.
    if (m_pace.burst > 0 && ++m_read % m_pace.burst == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(m_pace.pauseMs));
  }

private:
  TReadPace m_pace;
  int m_read = 0;
};

}  // namespace

// ------------------------------------------------------------------------------------------------ server process

void EnsureApplication()
{
  // The storage is static because QCoreApplication keeps referring to argc and argv for as long as
  // it lives.
  static int argc = 1;
  static char name[] = "zav_e2e";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance())
    new QCoreApplication(argc, argv);
}

TServerProcess::TServerProcess(QString dataDir) : m_dataDir(std::move(dataDir)) {}

bool TServerProcess::seedDemo() const
{
  QString out;
  // Only exit code 0 counts as success; the merged output is printed to stderr on failure.
  const bool ok = tool({"seed-demo", "--iterations", "1000"}, &out) == 0;
  if (!ok)
    std::fprintf(stderr, "seed-demo: %s\n", qPrintable(out));
  return ok;
}

TServerProcess::~TServerProcess()
{
  // The destructor kills the server rather than asking it to stop, then waits a bounded time.
  if (running()) {
    m_process->kill();
    m_process->waitForFinished(kAnswerWaitMs);
  }
}

int TServerProcess::tool(const QStringList& args, QString* output, const QByteArray& input) const
{
  test::TChildProcess p;
  QStringList all = args;
  // The data option goes right after the subcommand, so {"seed-demo","--iterations","1000"}
  // becomes {"seed-demo","--data",dir,"--iterations","1000"}.
  all.insert(1, QStringLiteral("--data"));
  all.insert(2, m_dataDir);
  p.setErrors(test::TChildProcess::TErrors::Merged);
  if (!p.start(QStringLiteral(ZAV_SERVER_EXE), all))
    return -1;
  p.write(input);
  // Closing stdin after writing the input lets a tool that reads stdin see end of input.
  p.closeWriteChannel();
  if (!p.waitForFinished(60000))
    return -1;
  if (output)
    *output = QString::fromLocal8Bit(p.readAllStandardOutput());
  // Gives -1 when the program cannot start, runs past 60 s, or exits abnormally.
  return p.normalExit() ? p.exitCode() : -1;
}

bool TServerProcess::start(const QStringList& extra)
{
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Only the token port is passed; the IM port is the next one, which FreePortPair checked was
    // free too.
    m_port = FreePortPair();
    m_process = std::make_unique<test::TChildProcess>();
    m_process->setErrors(test::TChildProcess::TErrors::Forwarded);
    QStringList args = {"--data", m_dataDir, "--address", "127.0.0.1", "--port", QString::number(m_port)};
    // A launch failure ends the loop at once; only a missing ready line is retried.
    if (!m_process->start(QStringLiteral(ZAV_SERVER_EXE), args + extra))
      return false;
    // The server prints one line once both ports are open.
    m_process->waitForLine(kAnswerWaitMs);
    if (m_process->readAllStandardOutput().contains("token server"))
      return true;
    // A server that failed to bind exits; waiting for it before the next attempt keeps two servers
    // from running at once.
    m_process->waitForFinished(kAnswerWaitMs);  // a port was taken meanwhile: try others
  }
  return false;
}

bool TServerProcess::crash()
{
  if (!running())
    return false;
  m_process->kill();
  return m_process->waitForFinished(kAnswerWaitMs);
}

int TServerProcess::stop()
{
  if (!running())
    return -1;
  // SIGTERM asks for an orderly shutdown, which gets twice the usual wait; the exit code is
  // returned so tests can check a clean stop.
  m_process->signal(SIGTERM);
  if (!m_process->waitForFinished(kAnswerWaitMs * 2))
    return -1;
  return m_process->normalExit() ? m_process->exitCode() : -1;
}

// ------------------------------------------------------------------------------------------------ client

TTestClient::TTestClient(quint16 tokenPort, quint16 imPort, TReadPace pace, quint16 localPort)
    : m_serverIp(HostToIP(QStringLiteral("127.0.0.1"))), m_tokenPort(tokenPort), m_imPort(imPort)
{
  m_token = std::make_unique<TPackUdp>(nullptr, TTickSource{}, TPackUdp::TTimerMode::Manual);
  m_im = std::make_unique<TzavUDP>(std::make_unique<TPacedUDP>(pace), TTickSource{}, TPackUdp::TTimerMode::Manual);
  m_token->OnData = [this](TPackUdp*, int32_t, int32_t len, const char* data, uint16_t) { onToken(data, len); };
  m_im->OnData = [this](TPackUdp*, int32_t, int32_t len, const char* data, uint16_t) { onIm(data, len); };
  // Reports are stored by tag, whether delivered or not, and waiters are woken so sendAcknowledged
  // can recheck its range.
  m_im->OnDelivery = [this](uint64_t tag, bool delivered) {
    const std::lock_guard guard(m_lock);
    m_reports[tag] = delivered;
    m_arrived.notify_all();
  };
  m_token->SetLocalPort(localPort);
  m_token->SetActive(true);
  // The IM endpoint uses the local port plus one; 0 lets the system pick a port for each endpoint.
  m_im->SetLocalPort(localPort ? static_cast<quint16>(localPort + 1) : 0);
  m_im->SetActive(true);
  // Sets the kernel receive buffer of the IM socket; on Linux the kernel doubles the requested
  // value.
  if (pace.receiveBuffer > 0) {
    int size = pace.receiveBuffer;
    ::setsockopt(m_im->UDP()->Socket().Handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

bool TTestClient::sendAcknowledged(const std::vector<QByteArray>& packets, int timeoutMs)
{
  // Tags are reserved under the lock so concurrent calls get disjoint ranges: with m_lastTag 10
  // and three packets, this call uses 11 to 13 and leaves m_lastTag at 13.
  quint32 key = 0;
  quint64 first = 0;
  {
    const std::lock_guard guard(m_lock);
    key = m_key;
    first = m_lastTag + 1;
    m_lastTag += packets.size();
  }
  // The first failed send returns false; packets already sent stay sent.
  for (size_t i = 0; i < packets.size(); ++i)
    if (!m_im->SendCmdTracked(m_serverIp, m_imPort, key, static_cast<int32_t>(packets[i].size()),
                              packets[i].constData(), first + i))
      return false;
  // Every tag needs a report, delivered or not, before the wait ends early.
  const auto done = [&] {
    for (quint64 tag = first; tag < first + packets.size(); ++tag)
      if (m_reports.count(tag) == 0)
        return false;
    return true;
  };
  std::unique_lock lock(m_lock);
  m_arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
  // True only when each tag was reported as delivered; a tag with no report after the timeout
  // counts as failure.
  for (quint64 tag = first; tag < first + packets.size(); ++tag)
    if (const auto it = m_reports.find(tag); it == m_reports.end() || !it->second)
      return false;
  return true;
}

std::vector<QByteArray> TTestClient::takeAll(TCmdCode code)
{
  const std::lock_guard guard(m_lock);
  std::vector<QByteArray> out;
  for (auto it = m_inbox.begin(); it != m_inbox.end();) {
    if (PeekCmdCode(*it) == CodeOf(code)) {
      out.push_back(*it);
      it = m_inbox.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

int TTestClient::count(TCmdCode code)
{
  const std::lock_guard guard(m_lock);
  return static_cast<int>(std::count_if(m_inbox.begin(), m_inbox.end(),
                                        [&](const QByteArray& p) { return PeekCmdCode(p) == CodeOf(code); }));
}

void TTestClient::vanish()
{
  // Both endpoints stop without sending anything, so to the server the client simply goes silent.
  m_token->SetActive(false);
  m_im->SetActive(false);
}

TTestClient::~TTestClient()
{
  m_token->SetActive(false);
  m_im->SetActive(false);
}

quint16 TTestClient::imLocalPort() const
{
  return m_im->BoundPort();
}

void TTestClient::onToken(const char* data, int len)
{
  const std::lock_guard guard(m_lock);
  // Token answers are queued exactly as they arrive, without decryption.
  m_inbox.emplace_back(data, len);
  m_arrived.notify_all();
}

void TTestClient::onIm(const char* data, int len)
{
  quint32 key = 0;
  {
    const std::lock_guard guard(m_lock);
    key = m_key;
  }
  QByteArray plain;
  // Datagrams that fail to decrypt with the current key, or whose command code reads as 0, are
  // dropped silently.
  if (TEADecode(data, static_cast<size_t>(len), SessionTEAKey(key), plain) != TTEAStatus::Ok || !PeekCmdCode(plain))
    return;
  const std::lock_guard guard(m_lock);
  m_inbox.push_back(std::move(plain));  // no reference stays on this thread
  m_arrived.notify_all();
}

std::optional<QByteArray> TTestClient::waitFor(TCmdCode code, int timeoutMs)
{
  std::unique_lock lock(m_lock);
  std::optional<QByteArray> found;
  // The predicate runs before the first wait, so an already queued match returns at once; only the
  // first match is removed, and nullopt means timeout.
  m_arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (auto it = m_inbox.begin(); it != m_inbox.end(); ++it)
      if (PeekCmdCode(*it) == CodeOf(code)) {
        found = *it;
        m_inbox.erase(it);
        return true;
      }
    return false;
  });
  return found;
}

bool TTestClient::has(TCmdCode code)
{
  const std::lock_guard guard(m_lock);
  for (const QByteArray& p : m_inbox)
    if (PeekCmdCode(p) == CodeOf(code))
      return true;
  return false;
}

void TTestClient::clear()
{
  const std::lock_guard guard(m_lock);
  m_inbox.clear();
}

void TTestClient::sendToken(const QByteArray& packet)
{
  m_token->Send(m_serverIp, m_tokenPort, true, static_cast<int32_t>(packet.size()), packet.constData());
}

std::optional<TAnsToken> TTestClient::token()
{
  TCmdToken cmd;
  cmd.ServerAddr = m_serverIp;
  sendToken(cmd.Write());
  const auto answer = waitFor(TCmdCode::AnsToken);
  if (!answer)
    return std::nullopt;
  const auto parsed = TAnsToken::Read(*answer);
  if (!parsed)
    return std::nullopt;
  const std::lock_guard guard(m_lock);
  // Only the low 32 bits of the session key are kept, since the IM code uses a 32-bit key.
  m_key = static_cast<quint32>(parsed->SessionKey);
  m_sid = parsed->SessionID;
  return parsed.value();
}

std::optional<TAnsLogin> TTestClient::login(TUserNo user, const QString& password, quint8 status)
{
  // A new token is requested only while no session key is held.
  if (m_key == 0 && !token())
    return std::nullopt;
  TCmdLogin cmd;
  cmd.Head.UserID = user;
  cmd.Head.NetKey = m_netKey;
  // The password goes out as the hex MD5 digest of its UTF-8 bytes.
  cmd.Digest = MD5Hex(password.toUtf8());
  cmd.LoginStatus = status;
  // The exact encoded bytes are kept so sendLoginAgain can resend an identical request.
  m_lastLogin = cmd.Write();
  send(m_lastLogin);
  const auto answer = waitFor(TCmdCode::AnsLogin);
  if (!answer)
    return std::nullopt;
  const auto parsed = TAnsLogin::Read(*answer);
  if (!parsed)
    return std::nullopt;
  // Only result 0 changes the client's identity; other results are still returned so tests can
  // inspect them.
  if (parsed->Result == 0) {
    m_user = user;
    m_sid = parsed->Own.SessionID;
    m_netKey = parsed->Own.NetKey;
  }
  return parsed.value();
}

void TTestClient::sendLoginAgain()
{
  send(m_lastLogin);
}

bool TTestClient::signIn(TUserNo user, const QString& password, quint8 status)
{
  const auto ans = login(user, password, status);
  return ans && ans->Result == 0;
}

void TTestClient::send(const QByteArray& packet)
{
  quint32 key = 0;
  {
    const std::lock_guard guard(m_lock);
    key = m_key;
  }
  m_im->SendCmd(m_serverIp, m_imPort, key, static_cast<int32_t>(packet.size()), packet.constData());
}

void TTestClient::sendRaw(quint16 port, const QByteArray& datagram)
{
  // Sends the bytes unencrypted and unframed to any server port, through the IM socket.
  m_im->Endpoint().Send(m_serverIp, port, static_cast<int32_t>(datagram.size()), datagram.constData());
}

// Builds the header from the state left by the last successful login.
THeadFields TTestClient::head() const
{
  THeadFields h;
  h.UserID = m_user;
  h.SessionID = m_sid;
  h.NetKey = m_netKey;
  return h;
}

namespace {

quint16 FreePort(int type)
{
  // Binding loopback port 0 makes the kernel pick a port, which is read back and released; it is
  // only known to be free at that moment.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

quint16 FreeUdpPort()
{
  return FreePort(SOCK_DGRAM);
}

quint16 FreeTcpPort()
{
  return FreePort(SOCK_STREAM);
}

QByteArray Md5Of(const QString& path)
{
  QFile f(path);
  // An unreadable file gives an empty array; otherwise the raw 16-byte digest, not hex.
  if (!f.open(QIODevice::ReadOnly))
    return {};
  QCryptographicHash h(QCryptographicHash::Md5);
  h.addData(&f);
  return h.result();
}

}  // namespace zav::e2e
