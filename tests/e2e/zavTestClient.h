// A small client for end-to-end runs against zavserver: the token exchange, the login and any command, on the
// project's own channels and command bodies.  Received packets are decrypted on the receive thread and queued;
// the test takes them by code.  Also a helper that runs zavserver as a separate process on free ports (forked, so
// that thread checkers follow it).
#pragma once

#include "uPackSession.h"
#include "zavChatCommand.h"
#include "zavChildProcess.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class TPackUdp;
class TzavUDP;

namespace zav::e2e {

// Generous limit for an answer that should come at once on loopback; reaching it is a failure, never a pass.
inline constexpr int kAnswerWaitMs = 5000;

// The process's QCoreApplication (made on first use when there is none).
void EnsureApplication();

class TServerProcess {
public:
  explicit TServerProcess(QString dataDir);
  ~TServerProcess();

  // seed-demo with a quick password derivation: users 10001..10004 (password 123456), friends of each other.
  bool seedDemo() const;

  // Runs a command-line tool mode (useradd, seed-demo, notice); returns the exit code and fills output.
  // input goes to its standard input.
  int tool(const QStringList& args, QString* output = nullptr, const QByteArray& input = {}) const;
  // Starts the server on free ports with the extra options; true once it listens.
  bool start(const QStringList& extra = {});
  // SIGTERM and wait; the exit code.
  int stop();
  // SIGKILL and wait, as a crash: nothing is flushed or closed.
  bool crash();
  bool running() const { return m_process && m_process->running(); }
  qint64 pid() const { return m_process ? m_process->pid() : 0; }

  quint16 tokenPort() const { return m_port; }
  quint16 imPort() const { return static_cast<quint16>(m_port + 1); }
  const QString& dataDir() const { return m_dataDir; }

private:
  QString m_dataDir;
  quint16 m_port = 0;
  std::unique_ptr<zav::test::TChildProcess> m_process;
};

// How a client reads its IM socket: all zero is at once; otherwise a small socket buffer (bytes asked of the
// kernel) read a few datagrams at a time with pauses between, so what overflows the buffer is dropped.
struct TReadPace {
  int receiveBuffer = 0;
  int burst = 0;
  int pauseMs = 0;
};

class TTestClient {
public:
  // localPort: the token channel's local port and the IM channel's (the next one); 0: any free ones.
  TTestClient(quint16 tokenPort, quint16 imPort, TReadPace pace = {}, quint16 localPort = 0);
  ~TTestClient();

  // CmdToken and its answer; the key and session id are kept.
  std::optional<TAnsToken> token();
  // Token (when none is held) then CmdLogin with the MD5 of the password; the answer.
  std::optional<TAnsLogin> login(TUserNo user, const QString& password, quint8 status = StatusOnline);
  // Sends an already-built CmdLogin again under the current key.
  void sendLoginAgain();

  // Sends a plain command encrypted under the session key to the IM port.
  void send(const QByteArray& packet);
  // Sends commands all at once and waits until the server acknowledged every fragment of each; false when that did
  // not happen in time.
  bool sendAcknowledged(const std::vector<QByteArray>& packets, int timeoutMs = kAnswerWaitMs);
  // Takes every received packet with the code, oldest first.
  std::vector<QByteArray> takeAll(TCmdCode code);
  int count(TCmdCode code);
  // Closes the sockets at once, as a client whose process vanished; what was received stays to be taken.
  void vanish();
  // Sends bytes to a port unchanged (garbage, truncated fragments).
  void sendRaw(quint16 port, const QByteArray& datagram);
  void sendToken(const QByteArray& packet);

  // The oldest received packet with the code (others stay queued); nullopt when none came in time.
  std::optional<QByteArray> waitFor(TCmdCode code, int timeoutMs = kAnswerWaitMs);
  // Whether a packet with the code is queued now.
  bool has(TCmdCode code);
  void clear();

  // Header values as a signed-in client fills them, and a command of the header alone with them.
  THeadFields head() const;
  QByteArray headOnly(TCmdCode code) const { return TCmdHeadOnly{code, head()}.Write(); }
  TUserNo user() const { return m_user; }
  TSessionId sessionId() const { return m_sid; }
  quint16 imLocalPort() const;

  // Signs in and answers the first requests (groups are not asked).
  bool signIn(TUserNo user, const QString& password = QStringLiteral("123456"), quint8 status = StatusOnline);

private:
  void onIm(const char* data, int len);
  void onToken(const char* data, int len);

  std::unique_ptr<TPackUdp> m_token;
  std::unique_ptr<TzavUDP> m_im;
  qint32 m_serverIp;
  quint16 m_tokenPort;
  quint16 m_imPort;
  std::mutex m_lock;
  std::condition_variable m_arrived;
  std::deque<QByteArray> m_inbox;
  quint32 m_key = 0;
  TUserNo m_user;
  TSessionId m_sid;
  qint32 m_netKey = 0;
  QByteArray m_lastLogin;
  quint64 m_lastTag = 0;
  std::map<quint64, bool> m_reports;  // the channel's reports on tracked messages, by tag
};

// A UDP port on the loopback address that was free a moment ago.
quint16 FreeUdpPort();
// A TCP port on the loopback address that was free a moment ago.
quint16 FreeTcpPort();
// The MD5 digest of a file's contents (empty when it cannot be read).
QByteArray Md5Of(const QString& path);

}  // namespace zav::e2e
