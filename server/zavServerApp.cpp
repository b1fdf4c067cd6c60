/*
 * Runs server mode in one Qt event loop: it opens the store, starts the token/IM network, hands it
 * the shared TRelayGrants that the peer-link and media relays also read, then opens the control
 * socket and the registration/magic HTTP port. Any failure before the loop prints to stderr and
 * returns 1; the one exception is a default peer-link port that cannot be opened. Signals reach
 * the loop through a self-pipe: OnSignal writes one byte per signal, and a QSocketNotifier on the
 * read end drains it and either reloads the settings or starts an orderly stop.
 */
#include "zavServerApp.h"

#include "zavCrashLog.h"
#include "zavDebug.h"
#include "zavMagicPages.h"
#include "zavMediaRelay.h"
#include "zavRegisterHttp.h"
#include "zavRelayGrants.h"
#include "zavServerConfig.h"
#include "zavServerControl.h"
#include "zavServerNet.h"
#include "zavServerStore.h"
#include "zavTransRelay.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>

namespace zav::server {

namespace {

// Self-pipe for signals: [0] is the read end watched by the notifier in RunServer, [1] is written
// by OnSignal; both stay -1 until InstallStopSignals succeeds.
int g_signalPipe[2] = {-1, -1};

// One byte per signal: SIGHUP writes kReloadByte, and every other handled signal (SIGINT, SIGTERM)
// writes kStopByte.
constexpr char kStopByte = 1;
constexpr char kReloadByte = 2;

void OnSignal(int signal)
{
  const char c = signal == SIGHUP ? kReloadByte : kStopByte;
  // Only async-signal-safe calls here; a full pipe just means a stop is already pending.
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

bool InstallStopSignals()
{
  // O_NONBLOCK keeps the handler from blocking on a full pipe and lets the drain loop stop when
  // the pipe is empty; O_CLOEXEC keeps the descriptors out of any executed child.
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return false;
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART makes system calls interrupted by these signals resume instead of failing with
  // EINTR elsewhere in the program.
  sa.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0 &&
         sigaction(SIGHUP, &sa, nullptr) == 0;
}

// The log sinks the settings ask for; a log file is opened again (after it was moved away, for example).
void OpenLog(const TServerOptions& options)
{
  if (!options.logFile.isEmpty() && !DebugOpenFile(options.logFile))
    std::fprintf(stderr, "zavserver: cannot open the log file %s\n", options.logFile.toLocal8Bit().constData());
  if (options.logFile.isEmpty())
    DebugOpenFile(QString());
  DebugToStderr(options.logToStderr);
}

// On a failed read the running settings are left untouched; otherwise ReloadedOptions merges what
// may change while running into them, and the rest is only reported as waiting for a restart.
void Reload(TServerNet& net, TServerOptions& running, const TOptionsReader& reread)
{
  QString error;
  // Having no reader (the default empty function) counts as a failed read.
  const std::optional<TServerOptions> wanted = reread ? reread(&error) : std::optional<TServerOptions>(std::nullopt);
  if (!wanted) {
    const QString text = QStringLiteral("zavserver: reload refused, the settings stay as they were: ") +
                         (reread ? error : QStringLiteral("no settings to read"));
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    DebugError(text);
    return;
  }
  // Computed before running is overwritten, because it compares the old settings with the wanted
  // ones.
  const QStringList fixed = OptionsNeedingRestart(running, *wanted);
  running = ReloadedOptions(running, *wanted);
  OpenLog(running);
  net.setOptions(running);
  QString text = QStringLiteral("zavserver: settings reloaded");
  if (!fixed.isEmpty())
    text += QStringLiteral("; %1 take effect at the next start").arg(fixed.join(QStringLiteral(", ")));
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  DebugMsg(text);
}

}  // namespace

int RunServer(QCoreApplication& app, const TServerOptions& options, const TOptionsReader& reread)
{
  // Local copy that Reload changes in place; options keeps the start-up values used below for the
  // ports and the data folder.
  TServerOptions running = options;
  OpenLog(running);
  InstallCrashLog(QStringLiteral("zavserver"), options.logFile);

  TServerStore store;
  if (!store.open(options.dataDir)) {
    std::fprintf(stderr, "zavserver: %s\n", store.errorText().toLocal8Bit().constData());
    return 1;
  }
  // The relays believe only what the IM server tells them about its sessions and what it carried between them.
  TRelayGrants grants;
  // The network takes two ports, options.port and the one after it, as the error message shows.
  TServerNet net(store, options);
  QString error;
  if (!net.start(&error)) {
    std::fprintf(stderr, "zavserver: cannot open the ports %u and %u: %s\n", options.port, options.port + 1u,
                 error.toLocal8Bit().constData());
    return 1;
  }
  net.core().setRelayGrants(&grants);
  // The peer-link relay (port 0: none).  The default port may be taken by another server on this machine.
  TTransRelayNet relay;
  // The relay is started only for a non-zero port, so relayUp is false both when it is switched
  // off and when it failed.
  const bool relayUp = options.transPort != 0 && relay.start(grants, options.address, options.transPort, &error);
  if (options.transPort != 0 && !relayUp) {
    std::fprintf(stderr, "zavserver: cannot open the peer-link relay port %u: %s\n", options.transPort,
                 error.toLocal8Bit().constData());
    // Only an explicitly given --trans-port makes a failed relay fatal; otherwise the server runs
    // without it and reports port 0 below.
    if (options.transPortGiven)
      return 1;
  }
  // Built even for port 0 but started only for a non-zero port; a failure to open it is always
  // fatal.
  TMediaRelayNet media(options.address, options.mediaPort, grants);
  if (options.mediaPort != 0 && !media.start(&error)) {
    std::fprintf(stderr, "zavserver: cannot open the media port %u: %s\n", options.mediaPort,
                 error.toLocal8Bit().constData());
    return 1;
  }
  // A notice with to > 0 goes to that one user, otherwise to no particular user (nullopt); the
  // control socket gets back the sent and queued counts.
  TServerControl control([&net](const TServerControl::TNotice& n) {
    const std::optional<TUserNo> to = n.to > 0 ? std::optional(TUserNo{n.to}) : std::nullopt;
    const TImServer::TNoticeCount count = net.core().notice(n.web, n.text, to, n.queue);
    return std::pair{count.sent, count.queued};
  });
  if (!control.listen(ControlSocketPath(options.dataDir))) {
    std::fprintf(stderr, "zavserver: cannot open the control socket: %s\n",
                 control.errorText().toLocal8Bit().constData());
    return 1;
  }
  // The registration page, when asked for; a registering client that is signed in is told its new number.
  TRegisterService registration(
      store, {}, [] { return QDateTime::currentMSecsSinceEpoch(); },
      [&net](TUserNo asker, const QString& ticket, TUserNo number, const QString& pwd, const QString& nick) {
        return net.core().notifyRegistered(asker, ticket, number, pwd, nick);
      });
  TRegisterHttp registerHttp(registration);
  // Magic emoticons on the same port: the picker page and the movies.
  TMagicPages magic(store, options.magicDir.isEmpty()
                               ? QCoreApplication::applicationDirPath() + QStringLiteral("/magic")
                               : options.magicDir);
  // The registration HTTP server hands any page it does not serve itself to the magic emoticon
  // pages.
  registerHttp.setPages([&magic](const QString& path) { return magic.Get(path); });
  if (options.httpPort != 0 && !registerHttp.listen(options.address, options.httpPort)) {
    std::fprintf(stderr, "zavserver: cannot open the registration port %u\n", options.httpPort);
    return 1;
  }
  // Installed only after every port is open, so a signal during start-up still has its default
  // action.
  if (!InstallStopSignals()) {
    std::fprintf(stderr, "zavserver: cannot install the signal handlers\n");
    return 1;
  }
  QSocketNotifier stopNotifier(g_signalPipe[0], QSocketNotifier::Read);
  bool stopping = false;
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [&] {
    char buf[16];
    bool stop = false;
    bool reload = false;
    ssize_t n = 0;
    // Drains every pending byte. Several signals collapse into one pass, and a stop in the same
    // batch wins over a reload.
    while ((n = ::read(g_signalPipe[0], buf, sizeof buf)) > 0)
      for (ssize_t i = 0; i < n; ++i)
        (buf[i] == kReloadByte ? reload : stop) = true;
    // Once a stop has begun, later signals are read and dropped.
    if (stopping)
      return;
    if (!stop) {
      if (reload)
        Reload(net, running, reread);
      return;
    }
    stopping = true;
    // closeAll returns how many signed-in clients were told. With any, the quit waits 800 ms; with
    // none, it runs on the next loop turn.
    const int told = net.closeAll();
    DebugMsg(QStringLiteral("zavserver: stopping; %1 signed-in client(s) told").arg(told));
    // A moment for the close notices to leave (and be sent again once if a datagram is lost).
    QTimer::singleShot(told > 0 ? 800 : 0, &app, &QCoreApplication::quit);
  });
  const QByteArray addr = options.address.toString().toLocal8Bit();
  // The peer-link relay's port is printed as 0 when it is not running.
  std::fprintf(stdout, "zavserver: token server %s:%u, IM server %s:%u, peer-link relay %s:%u\n", addr.constData(),
               net.tokenPort(), addr.constData(), net.imPort(), addr.constData(), relayUp ? relay.port() : 0u);
  std::fflush(stdout);
  return app.exec();
}

}  // namespace zav::server
