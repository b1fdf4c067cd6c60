/*
 * Sends one magic emoticon to a user and reports the server's answer. A TMagicEmotions object
 * sends through the session and stays registered on the packet dispatcher only while the command
 * runs. Its four command codes are cleared again on each path that follows registration. The
 * result code of the answer becomes the exit code.
 */
#include "zavMagicCommand.h"

#include "zavAppLocks.h"
#include "zavChatClient.h"
#include "zavLocks.h"

#include "uMagicEmotion.h"

#include <QTextStream>

#include <optional>

int MagicCommand(TChatClient& client, const QStringList& args)
{
  QTextStream out(stdout);
  QTextStream err(stderr);
  bool okTo = false, okNumber = false;
  const int to = args.value(0).toInt(&okTo);
  const int number = args.value(1).toInt(&okNumber);
  if (!okTo || to <= 0 || !okNumber) {
    err << "magic: TO and NUMBER are numbers" << Qt::endl;
    return TChatClient::ExitUsage;
  }
  client.WaitFriends(3000);  // for the friend's name
  QString name = QString::number(to);
  {
    const std::lock_guard guard(csUser);
    if (const TUserRec* rec = client.Friends().Find(TUserNo(to)))
      name = rec->NickName;
  }
  TMagicEmotions magic(OwnUser);
  // Packets go out through the client's session.
  magic.SetSend([&client](const QByteArray& packet) { client.Session().SendToServer(packet); });
  magic.RegisterHandlers(client.Manage());
  std::optional<std::pair<qint32, QString>> answer;
  QObject::connect(&magic, &TMagicEmotions::resultArrived,
                   [&answer, to](qint32 receiver, qint32 result, const QString& text) {
                     if (receiver == to)
                       answer.emplace(result, text);
                   });
  const auto unregister = [&client] {
    for (TCmdCode code : {TCmdCode::CmdMagicEmotion, TCmdCode::AnsMagicEmotion, TCmdCode::CmdMultiMagicEmotion,
                          TCmdCode::CmdMultiMagicEmotionArrive})
      client.Manage().Register(code, {});
  };
  if (!magic.Send(TUserNo(to), name, number)) {
    unregister();
    err << "magic: not signed in" << Qt::endl;
    return TChatClient::ExitFailed;
  }
  // Waits up to 5000 ms; the handlers are cleared whatever the outcome.
  client.WaitUntil([&answer] { return answer.has_value(); }, 5000);
  unregister();
  if (!answer) {
    err << "magic: the server did not answer" << Qt::endl;
    return TChatClient::ExitNotDelivered;
  }
  out << answer->second << Qt::endl;
  // The server's result code is returned unchanged as the exit code.
  return answer->first;
}
