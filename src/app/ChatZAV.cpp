// Program entry: the application object, the five top-level windows in their fixed order, the message loop.
// "--debug" (or ZAV_DEBUG_STDERR=1) copies the debug log to standard error.  "--server HOST[:PORT]" uses that
// token server (and the IM server on PORT + 1) for this run instead of the "Config.ini" entries.  SIGTERM and SIGINT
// close the main window as the user would, so the close and destroy steps run; a fault signal leaves its record
// (signal, stack, version) in "ChatZAV.log" and on standard error.
#include "zavCrashLog.h"
#include "zavDebug.h"
#include "zavForms.h"
#include "zavPaths.h"
#include "zavProgramParts.h"

#include <QApplication>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

namespace {

int signalPipe[2] = {-1, -1};

void OnStopSignal(int)
{
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv)
{
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("ChatZAV"));
  if (app.arguments().contains(QStringLiteral("--debug")))
    DebugToStderr(true);
  UsePrivateFileModes();  // settings, logs and user data are the user's alone
  MakeProgramFolders();
  const QString exeDir = ProgramExeDir();
  if (!DebugOpenFile(exeDir + QStringLiteral("ChatZAV.log")))
    DebugToStderr(true);  // the program folder is read-only: the log still goes somewhere
  InstallCrashLog(QStringLiteral("ChatZAV"), exeDir + QStringLiteral("ChatZAV.log"));
  LoadSkin(ProgramResourceDir());

  int code = 0;
  {
    TProgramWindows windows = CreateProgramWindows(exeDir);
    TfrmChatIM* mainWindow = windows.frmChatIM.get();
    TProgramParts programParts(windows, exeDir);
    const int serverArg = app.arguments().indexOf(QStringLiteral("--server"));
    if (serverArg > 0 && serverArg + 1 < app.arguments().size() && ChatCFG) {
      const QStringList parts = app.arguments().at(serverArg + 1).split(QLatin1Char(':'));
      bool portOk = true;
      const int port = parts.size() > 1 ? parts.at(1).toInt(&portOk) : ChatCFG->TokenPort;
      if (parts.at(0).isEmpty() || !portOk || port <= 0 || port >= 65535) {
        DebugError(QStringLiteral("--server: expected HOST[:PORT], got %1").arg(app.arguments().at(serverArg + 1)));
      } else {
        ChatCFG->ServerList = QStringList{parts.at(0)};
        ChatCFG->TokenPort = port;
        ChatCFG->ServerPort = port + 1;
      }
    }

    std::unique_ptr<QSocketNotifier> stopNotifier;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
      stopNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
      QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, mainWindow, [mainWindow] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[0], &byte, 1);
        mainWindow->close();  // a refused close (running transfer) keeps the program running
      });
      struct sigaction action {};
      action.sa_handler = OnStopSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      sigaction(SIGTERM, &action, nullptr);
      sigaction(SIGINT, &action, nullptr);
    }

    mainWindow->show();
    code = app.exec();
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
  }  // FormDestroy and the other windows go here, while the application object still exists
  DebugOpenFile(QString());
  return code;
}
