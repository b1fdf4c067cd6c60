// The command line of zavserver:
//   zavserver --data DIR --address A --port P [--trans-port T] [--media-port M] [--http-port H] [more options]
//   zavserver useradd --data DIR --number N --password PW --nick NICK [--validate MODE]
//   zavserver seed-demo --data DIR [--password PW]
//   zavserver notice --data DIR [--web] TEXT
//   zavserver magic --data DIR --number N --name NAME --price P
//   zavserver money --data DIR --number N --set M
#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

namespace zav::server {

// Settings of a running server.  Periods are in milliseconds so that tests can shorten them.
struct TServerOptions {
  QString dataDir;
  QHostAddress address = QHostAddress(QHostAddress::LocalHost);
  quint16 port = 40000;              // token server; the IM server listens on port + 1
  quint16 transPort = 7500;          // peer-link relay (announced to clients as part of the IM server's address)
  bool transPortGiven = false;       // the default port may be taken; a port asked for must open
  quint16 mediaPort = 0;             // media relay endpoint handed out in AnsTransAddr; 0 = none
  quint16 httpPort = 0;              // the registration page (HTTP); 0 = not served
  QString magicDir;                  // the magic emoticons' movies; empty: "magic" beside the program
  qint64 sessionTimeoutMs = 90'000;  // a signed-in session silent this long is ended
  qint64 pendingTimeoutMs = 60'000;  // an unused token expires after this
  qint64 expiredMemoryMs = 600'000;  // an ended session's key is remembered this long to tell it so
  qint64 sweepIntervalMs = 5'000;    // how often silent sessions are looked for
  int maxPendingTokens = 50'000;     // tokens waiting for their login; the oldest gives way to a new one
  int pendingPerSource = 16;         // of those, from one IPv4 address
  int attemptsPerToken = 3;          // logins tried under one token before it is used up
  int offlinePerReceiver = 2'000;    // stored offline messages waiting for one user
  int passwordThreads = 0;           // workers deriving passwords; 0: one per core the routing thread leaves
  int passwordQueue =
      4096;  // password checks waiting for a worker at most; more, or more than 4 s of work, are dropped
  // Messages one user may send to users who do not list it as a friend: a rate (0: unlimited) and a burst.
  int strangerMessagesPerSecond = 10;
  int strangerMessageBurst = 30;
  // Crowds: how many one user may own, and the messages one member may send to crowds (a rate, 0: unlimited, and a
  // burst).  A member is added only when that user lists the one who adds as a friend.
  int crowdsPerUser = 10;
  int crowdMessagesPerSecond = 2;
  int crowdMessageBurst = 20;
  QString logFile;
  bool logToStderr = false;
};

// Parses the options of the server mode; nullopt with the reason in error.
std::optional<TServerOptions> ParseServerOptions(const QStringList& args, QString* error);

// Entry point of the program: returns the process exit code.
int RunZavServer(int argc, char** argv);

// Path of the control socket in a data folder.
QString ControlSocketPath(const QString& dataDir);

}  // namespace zav::server
