// Signs in like zavchat and opens the one-to-one window with a friend (and, with --history, the history window),
// so that a person or a script can drive a real chat window against zavserver under a display.
#include "ChatSingle.h"
#include "frmChatHistory.h"
#include "uPackContacts.h"
#include "zavChatClient.h"
#include "zavPaths.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  const auto option = [&args](const char* name, const QString& fallback = {}) {
    const qsizetype at = args.indexOf(QLatin1String(name));
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
  };
  const QStringList server = option("--server").split(QLatin1Char(':'));
  const int user = option("--user").toInt();
  const int with = option("--with").toInt();
  if (server.size() != 2 || user <= 0 || with <= 0) {
    std::fprintf(stderr, "usage: chat_window_driver --server HOST:PORT --user N --with FRIEND [--history]\n");
    return 64;
  }
  const QString exeDir = ProgramExeDir();
  TChatClient client(exeDir);
  client.SetServer(server.at(0), server.at(1).toInt());
  if (client.SignIn(TUserNo(user), qEnvironmentVariable("ZAV_PASSWORD")) != TChatClient::ExitOk) {
    std::fprintf(stderr, "%s\n", qPrintable(client.Reason()));
    return 2;
  }
  client.WaitFriends(5000);
  client.WaitUntil([] { return !EmotionCatalog().Emotions().empty(); }, 2000);
  TChatEnv env;
  env.chat = &client.Chat();
  env.contacts = &client.Contacts();
  env.users = &client.Users();
  env.friends = &client.Friends();
  env.store = &client.Store();
  env.own = &OwnUser;
  env.programFolder = exeDir;
  env.requestUserInfo = [&client](TUserNo u) {
    TCmdGetUserInfo ask;
    ask.Head = HeadFieldsOf(OwnUser);
    ask.User = u;
    client.Session().SendToServer(ask.Write());
  };
  SetChatEnv(env);
  TfrmChatSingle* window = OpenSingleChat(TUserNo(with));
  if (!window) {
    std::fprintf(stderr, "%d is not a friend\n", with);
    return 3;
  }
  window->move(20, 20);
  if (args.contains(QStringLiteral("--history")))
    OpenChatHistory(TUserNo(with))->move(640, 20);
  const int seconds = option("--seconds", QStringLiteral("0")).toInt();
  if (seconds > 0)
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
  const int code = app.exec();
  client.SignOut();
  return code;
}
