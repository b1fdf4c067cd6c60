/*
 * Runs the zavchat commands that act on a signed-in TChatClient, and finds them by name for the
 * program's entry point. Each command checks its positional arguments and options with UserArg and
 * OptionValue. Most commands first wait briefly for the friend list so names resolve. They then
 * drive the client's chat handlers, its local store or a file-transfer list, and turn the outcome
 * into an exit code. Results go to standard output one line each, and diagnostics go to standard
 * error. Friend records are read under csUser and the unread list under csUnread.
 */
#include "zavChatCommands.h"

#include "zavAppLocks.h"
#include "zavCallJob.h"
#include "zavChatCFG.h"
#include "zavChatClient.h"
#include "zavChatHtml.h"
#include "zavDeskCommands.h"
#include "zavFileJobs.h"
#include "zavLocks.h"
#include "zavShell.h"

#include <QTextStream>

#include <cstdio>
#include <limits>

namespace {

// A function-local static, so the stream is made on first use and every command here shares it;
// Qt::endl flushes after each line.
QTextStream& Out()
{
  static QTextStream out(stdout);
  return out;
}

QTextStream& Err()
{
  static QTextStream err(stderr);
  return err;
}

// One message, one line: author number, tab, time as ISO 8601, tab, plain text.
void PrintItem(const TMessageItem& item)
{
  // A message whose Time is not valid falls back to its stored TimeText, so a line is still
  // printed with whatever the store held.
  const QString time = item.Time.isValid() ? item.Time.toString(Qt::ISODateWithMs) : item.TimeText;
  QString text = ChatPlainText(item.Content);
  // Tabs inside the text become spaces, so each printed line keeps exactly three tab-separated
  // fields for a script to split.
  text.replace(QLatin1Char('\t'), QLatin1Char(' '));
  Out() << item.UserID.value << '\t' << time << '\t' << text << Qt::endl;
}

// Accepts only positive integers: "0", "-3" or "12a" give nullopt, which the callers report as a
// usage error.
std::optional<TUserNo> UserArg(const QString& text)
{
  bool ok = false;
  const int n = text.toInt(&ok);
  if (!ok || n <= 0)
    return std::nullopt;
  return TUserNo(n);
}

// Falls back to the number as text when the user is not in the friend list, e.g. "10005".
QString FriendName(TChatClient& client, TUserNo user)
{
  const std::lock_guard guard(csUser);
  const TUserRec* rec = client.Friends().Find(user);
  return rec ? rec->NickName : QString::number(user.value);
}

int Send(TChatClient& client, const QStringList& args)
{
  const auto to = UserArg(args.at(0));
  if (!to) {
    Err() << "send: not a user number: " << args.at(0) << Qt::endl;
    return TChatClient::ExitUsage;
  }
  client.WaitFriends(3000);  // for the friend's name in the store; a missing list does not stop the message
  // The arguments after the recipient are joined with single spaces, so `send 10005 hello world`
  // sends "hello world". The text is HTML-escaped before it goes into the plain chat format.
  const QString html = kPlainChatFormat.arg(EscapeHtmlText(args.mid(1).join(QLatin1Char(' '))));
  // Only Sent goes on to the acknowledgement wait; each refusal has its own notice and exits with
  // ExitFailed.
  switch (client.Chat().SendSingleChat(*to, FriendName(client, *to), html, 0)) {
  case TChatHandlers::TSendResult::Sent: break;
  case TChatHandlers::TSendResult::NotSignedIn:
    Err() << TChatHandlers::kNotSignedInNotice << Qt::endl;
    return TChatClient::ExitFailed;
  case TChatHandlers::TSendResult::TooLong: Err() << kTooLongNotice << Qt::endl; return TChatClient::ExitFailed;
  }
  // A message that was sent but not acknowledged within 900 ms exits with ExitNotDelivered (4),
  // apart from a local failure (5).
  if (!client.WaitAcknowledged(900)) {
    Err() << "send: the server did not acknowledge the message" << Qt::endl;
    return TChatClient::ExitNotDelivered;
  }
  return TChatClient::ExitOk;
}

int Listen(TChatClient& client, const QStringList& args)
{
  bool ok = true;
  // The default of -1 means no time limit: the command runs until the session leaves SignedIn.
  const int seconds = OptionValue(args, QStringLiteral("--seconds"), QStringLiteral("-1")).toInt(&ok);
  if (!ok) {
    Err() << "listen: --seconds takes a number" << Qt::endl;
    return TChatClient::ExitUsage;
  }
  // Messages written by the own user are skipped below, so only what others wrote is printed.
  const TUserNo own = OwnUser.UserID;
  // drain copies the unread list under csUnread and releases the lock before loading, so
  // LoadUnreadMessages runs without csUnread held. Each entry is a user number in text form.
  const auto drain = [&client, own] {
    QStringList users;
    {
      const std::lock_guard guard(csUnread);
      users = *UnreadList;
    }
    for (const QString& user : users) {
      for (const TMessageItem& item : client.Chat().LoadUnreadMessages(TUserNo(user.toInt()))) {
        if (item.UserID != own)
          PrintItem(item);
      }
    }
  };
  // The chat handlers are the context object, so drain runs on the main thread each time
  // unreadWaiting is emitted while WaitUntil spins the event loop.
  QObject::connect(&client.Chat(), &TChatHandlers::unreadWaiting, &client.Chat(), drain);
  // What earlier runs stored unread comes first, then what arrives (the offline messages of the server first).
  client.WaitFriends(3000);
  // Friend numbers are copied under csUser, and the lock is released before any messages are
  // loaded.
  std::vector<TUserNo> friends;
  {
    const std::lock_guard guard(csUser);
    for (int i = 0; i < client.Friends().Count(); ++i)
      friends.push_back(client.Friends().Get(i)->UserID);
  }
  for (const TUserNo user : friends) {
    for (const TMessageItem& item : client.Chat().LoadUnreadMessages(user)) {
      if (item.UserID != own)
        PrintItem(item);
    }
  }
  // Picks up unread entries that were queued before the connect or during the friend wait.
  drain();
  // Ends with the time given, or when the session ends.
  const bool untilEnd = seconds < 0;
  // With no limit the wait is INT_MAX ms and in practice ends only when the phase changes. With a
  // limit it is seconds * 1000, e.g. --seconds 30 waits 30000 ms.
  client.WaitUntil([&client] { return client.Session().Phase() != TSession::TPhase::SignedIn; },
                   untilEnd ? std::numeric_limits<int>::max() : seconds * 1000);
  // A last drain for anything queued during the final moments of the wait.
  drain();
  // A timed run exits 0 whatever the phase. An unlimited run normally ends because the session
  // left SignedIn, and then exits with ExitNoServer (3).
  return client.Session().Phase() == TSession::TPhase::SignedIn || !untilEnd ? TChatClient::ExitOk
                                                                             : TChatClient::ExitNoServer;
}

int History(TChatClient& client, const QStringList& args)
{
  const auto with = UserArg(args.at(0));
  if (!with) {
    Err() << "history: not a user number: " << args.at(0) << Qt::endl;
    return TChatClient::ExitUsage;
  }
  TMessageItems items;
  // --search switches from loading the whole conversation with this user to a text search in it.
  // With no value after the option, an empty text is passed.
  const bool searching = args.contains(QStringLiteral("--search"));
  const bool ok = searching ? client.Store().SearchMessages(*with, OptionValue(args, QStringLiteral("--search")), items)
                            : client.Store().LoadConversation(*with, items);
  // Either path fails only through the store, whose LastErrorText gives the reason.
  if (!ok) {
    Err() << "history: " << client.Store().LastErrorText() << Qt::endl;
    return TChatClient::ExitFailed;
  }
  for (const TMessageItem& item : items)
    PrintItem(item);
  return TChatClient::ExitOk;
}

// The file commands' transfer list, its handlers registered for as long as the command runs.
class TFileCommand {
public:
  // Builds the transfer list from the session, the configuration, the own user and the friend
  // list, then registers its packet handlers on the client's shared TPackManage.
  explicit TFileCommand(TChatClient& client)
      : manage_(client.Manage()), files_(TransferEnvOf(client.Session(), *ChatCFG, OwnUser, &client.Friends()))
  {
    files_.RegisterHandlers(manage_);
  }
  // Registers an empty handler for each of the five file command codes, so the shared dispatcher
  // no longer routes them to files_ once this object is gone.
  ~TFileCommand()
  {
    for (TCmdCode code : {TCmdCode::CmdFileRequest, TCmdCode::CmdFileAnswer, TCmdCode::CmdFileCancel,
                          TCmdCode::CmdFileStop, TCmdCode::CmdFileReady})
      manage_.Register(code, {});
  }
  TTransmitFileManage& Files() { return files_; }
  static void Print(const QString& line) { Out() << line << Qt::endl; }

private:
  // Declared before files_, so it is bound before the constructor body registers files_ on it.
  TPackManage& manage_;
  TTransmitFileManage files_;
};

int SendFile(TChatClient& client, const QStringList& args)
{
  const auto to = UserArg(args.at(0));
  if (!to) {
    Err() << "sendfile: not a user number: " << args.at(0) << Qt::endl;
    return TChatClient::ExitUsage;
  }
  client.WaitFriends(3000);
  TFileCommand command(client);
  // RunSendFile returns 0 on success; any other value becomes ExitFailed.
  return RunSendFile(command.Files(), *to, args.at(1), &TFileCommand::Print) == 0 ? TChatClient::ExitOk
                                                                                  : TChatClient::ExitFailed;
}

int Receive(TChatClient& client, const QStringList& args)
{
  const QString dir = OptionValue(args, QStringLiteral("--dir"));
  bool ok = true;
  // 0 passes the check below; a negative number or a non-number is a usage error.
  const int seconds = OptionValue(args, QStringLiteral("--seconds"), QStringLiteral("0")).toInt(&ok);
  if (dir.isEmpty() || !ok || seconds < 0) {
    Err() << "receive: --dir DIR [--seconds S]" << Qt::endl;
    return TChatClient::ExitUsage;
  }
  client.WaitFriends(3000);  // offers are taken from friends only
  TFileCommand command(client);
  return RunReceive(command.Files(), dir, seconds, &TFileCommand::Print) == 0 ? TChatClient::ExitOk
                                                                              : TChatClient::ExitFailed;
}

// New commands add one line here.
const TChatCommand kCommands[] = {
    {"send", "TO TEXT", 2, &Send},
    {"listen", "[--seconds S]", 0, &Listen},
    {"history", "WITH [--search TEXT]", 1, &History},
    {"sendfile", "TO PATH", 2, &SendFile},
    {"receive", "--dir DIR [--seconds S]", 2, &Receive},
    {"call", "TO [--video] [--seconds S] [--answer-seconds S] [--audio-in WAV] [--audio-out WAV] [--frames DIR]", 1,
     &CallCommand},
    {"answer", "[--refuse] [--seconds S] [--audio-in WAV] [--audio-out WAV] [--frames DIR]", 0, &AnswerCommand},
    {"share-desktop", "TO [--seconds S]", 1, &ShareDesktop},
    {"view-desktop", "[--refuse] [--seconds S] [--frames DIR]", 0, &ViewDesktop},
};

}  // namespace

// The span covers the whole table, so the usage text lists the commands in table order.
std::span<const TChatCommand> ChatCommands()
{
  return kCommands;
}

// A linear search by exact, case-sensitive name. Unknown names give nullptr, which the caller
// reports.
const TChatCommand* FindChatCommand(const QString& name)
{
  for (const TChatCommand& c : kCommands) {
    if (name == QLatin1String(c.Name))
      return &c;
  }
  return nullptr;
}

QString OptionValue(const QStringList& args, const QString& option, const QString& fallback)
{
  const qsizetype at = args.indexOf(option);
  // Only the first occurrence counts, and it needs a following argument: `--seconds` as the last
  // argument yields the fallback. For example, {"10005","--seconds","5"} gives "5".
  return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}
