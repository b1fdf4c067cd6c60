// zavchat: a headless client for scripts and tests, on the libraries of ChatZAV.
//
//   zavchat --server HOST[:PORT] --user N [--trans-port P] [--away TEXT] COMMAND ARGS...
//
// The password comes from the environment variable ZAV_PASSWORD or, when that is unset, from the first line of
// standard input; never from the command line.  Settings and the local store are where ChatZAV keeps them (the
// program folder, or ZAV_HOME).  A refused sign-in exits with 2 and the server's reason on standard error.
// --trans-port names the UDP port of the server's peer-link relay (file transfer) for this run, in place of
// Config.ini [ServerTrans] Port (default 7500).
#include "zavChatClient.h"
#include "zavChatCommands.h"
#include "zavCrashLog.h"
#include "zavDebug.h"
#include "zavPaths.h"

#include <QCoreApplication>
#include <QTextStream>

#include <iostream>
#include <string>

namespace {

int Usage(const QString& why)
{
  QTextStream err(stderr);
  if (!why.isEmpty())
    err << "zavchat: " << why << Qt::endl;
  err << "usage: zavchat --server HOST[:PORT] --user N [--trans-port P] [--away TEXT] [--debug] COMMAND ..."
      << Qt::endl;
  for (const TChatCommand& c : ChatCommands())
    err << "  " << c.Name << ' ' << c.Usage << Qt::endl;
  err << "The password is read from ZAV_PASSWORD or standard input." << Qt::endl;
  return TChatClient::ExitUsage;
}

QString ReadPassword()
{
  if (qEnvironmentVariableIsSet("ZAV_PASSWORD"))
    return qEnvironmentVariable("ZAV_PASSWORD");
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return QString::fromStdString(line);
}

}  // namespace

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("zavchat"));
  QStringList args = app.arguments().mid(1);

  QString server, away;
  int user = 0;
  int transPort = 0;  // 0: Config.ini's or the default
  while (!args.isEmpty() && args.first().startsWith(QStringLiteral("--"))) {
    const QString option = args.takeFirst();
    if (option == u"--help") {
      Usage({});
      return 0;
    }
    if (option == u"--debug") {
      DebugToStderr(true);
      continue;
    }
    if (args.isEmpty())
      return Usage(option + QStringLiteral(" needs a value"));
    const QString value = args.takeFirst();
    if (option == u"--server") {
      server = value;
    } else if (option == u"--user") {
      bool ok = false;
      user = value.toInt(&ok);
      if (!ok || user <= 0)
        return Usage(QStringLiteral("--user takes a user number"));
    } else if (option == u"--trans-port") {
      bool ok = false;
      transPort = value.toInt(&ok);
      if (!ok || transPort <= 0 || transPort > 65535)
        return Usage(QStringLiteral("--trans-port takes a UDP port (1-65535)"));
    } else if (option == u"--away") {
      away = value;
    } else {
      return Usage(QStringLiteral("unknown option ") + option);
    }
  }
  if (server.isEmpty() || user == 0 || args.isEmpty())
    return Usage({});
  const TChatCommand* command = FindChatCommand(args.first());
  if (!command)
    return Usage(QStringLiteral("unknown command ") + args.first());
  args.removeFirst();
  if (args.size() < command->MinArgs)
    return Usage(QStringLiteral("%1 needs %2").arg(QLatin1String(command->Name), QLatin1String(command->Usage)));

  const QStringList hostPort = server.split(QLatin1Char(':'));
  int port = 0;
  if (hostPort.size() > 2 || hostPort.at(0).isEmpty())
    return Usage(QStringLiteral("--server takes HOST[:PORT]"));
  if (hostPort.size() == 2) {
    bool ok = false;
    port = hostPort.at(1).toInt(&ok);
    if (!ok || port <= 0 || port >= 65535)
      return Usage(QStringLiteral("--server takes HOST[:PORT]"));
  }
  const QString password = ReadPassword();

  MakeProgramFolders();
  const QString exeDir = ProgramExeDir();
  if (!DebugOpenFile(exeDir + QStringLiteral("zavchat.log")))
    DebugToStderr(true);
  InstallCrashLog(QStringLiteral("zavchat"), exeDir + QStringLiteral("zavchat.log"));
  int code = 0;
  {
    TChatClient client(exeDir);
    client.SetServer(hostPort.at(0), port > 0 ? port : (ChatCFG ? ChatCFG->TokenPort : 0));
    if (transPort > 0 && ChatCFG) {
      ChatCFG->TransPort = transPort;
      ChatCFG->TransPortFrom = QStringLiteral("zavchat --trans-port");
    }
    code = client.SignIn(TUserNo(user), password);
    if (code != TChatClient::ExitOk) {
      QTextStream(stderr) << client.Reason() << Qt::endl;
    } else {
      if (!away.isEmpty() && !client.GoAway(away))
        QTextStream(stderr) << "zavchat: the server did not take the away status" << Qt::endl;
      code = command->Run(client, args);
      client.SignOut();
    }
  }
  DebugOpenFile(QString());
  return code;
}
