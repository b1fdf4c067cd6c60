// Signs in like zavchat and opens the one-to-one window with a friend (and, with --history, the history window),
// so that a person or a script can drive a real chat window against zavserver under a display.
#include "ChatSingle.h"
#include "frmChatHistory.h"
#include "uChatHandlers.h"
#include "uPackContacts.h"
#include "zavChatClient.h"
#include "zavChatMngSingle.h"
#include "zavPaths.h"
#include "zavWBEdit.h"
#include "zavWBView.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

// Returns distinct codes for each failure: 64 for bad arguments, 2 for a refused sign-in and 3 for
// a number that opens no window. Otherwise it returns the event loop's code after signing out.
int main(int argc, char** argv)
{
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  // Gives the argument that follows the first occurrence of name, or fallback when the name is
  // absent or is the last argument. For example, "--user 10001" gives "10001", while a trailing
  // "--user" gives an empty string, which toInt turns into 0 and the check below rejects.
  const auto option = [&args](const char* name, const QString& fallback = {}) {
    const qsizetype at = args.indexOf(QLatin1String(name));
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
  };
  // HOST:PORT must split into exactly two parts, so a bare host, or an address holding more
  // colons, fails the size check.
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
  // The password is taken only from ZAV_PASSWORD, never from the command line.
  if (client.SignIn(TUserNo(user), qEnvironmentVariable("ZAV_PASSWORD")) != TChatClient::ExitOk) {
    std::fprintf(stderr, "%s\n", qPrintable(client.Reason()));
    return 2;
  }
  // Both waits are bounded and their results are ignored, so a slow server only means the window
  // may open before friends or emoticons are in.
  client.WaitFriends(5000);
  client.WaitUntil([] { return !EmotionCatalog().Emotions().empty(); }, 2000);
  // The environment holds pointers into client, which is declared first and lives until main
  // returns, after the event loop has ended.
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
  // A null window is reported as the number not being a friend.
  TfrmChatSingle* window = OpenSingleChat(TUserNo(with));
  if (!window) {
    std::fprintf(stderr, "%d is not a friend\n", with);
    return 3;
  }
  window->move(20, 20);
  // --font: the editor's font as a style string; --notices: the kinds of notices a window shows.
  if (const QString style = option("--font"); !style.isEmpty())
    window->Input()->Editor()->ApplyFont(ParseFontStyle(style), false);
  // Adds two tips and a file-offer block under the key "offer", so their look and the cancel link
  // can be checked by hand.
  if (args.contains(QStringLiteral("--notices"))) {
    window->View()->AddTip(1, QStringLiteral("提示: 对方已经离线"));
    window->View()->AddTip(3, TChatHandlers::kNotSignedInNotice);
    window->View()->AddHtml(QStringLiteral("<table width=\"100%\" style=\"font-size:9pt;border:1px solid #808080;"
                                           "background-color:#FFFFCE;color:#545454\"><tr><td>等待对方接收文件 "
                                           "<a href=\"TFCancel_10001_10002_x_1\">取消</a></td></tr></table>"),
                            QStringLiteral("offer"));
    // Only the TFCancel prefix is handled and the second argument is ignored; clicking replaces
    // the "offer" block with a cancelled line.
    QObject::connect(window->View(), &TzavWBView::linkCommand, window, [window](const QString& prefix, const QString&) {
      if (prefix == u"TFCancel")
        window->View()->ReplaceHtml(QStringLiteral("offer"),
                                    QStringLiteral("<font color=blue>文件发送已取消</font><br>"));
    });
  }
  if (args.contains(QStringLiteral("--history")))
    OpenChatHistory(TUserNo(with))->move(640, 20);
  // Absent or zero seconds keeps the window open until it is closed; a positive value quits the
  // loop after that many seconds.
  const int seconds = option("--seconds", QStringLiteral("0")).toInt();
  if (seconds > 0)
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
  const int code = app.exec();
  client.SignOut();
  return code;
}
