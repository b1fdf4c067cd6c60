// The commands of zavchat, one table entry each: the name, what it takes, and the function that runs it on a
// signed-in client.  A command prints its results on standard output and returns the program's exit code.
#pragma once

#include <QStringList>
#include <QTextStream>

#include <span>

class TChatClient;

struct TChatCommand {
  const char* Name;
  const char* Usage;  // the arguments after the name, for the usage text
  int MinArgs;        // positional arguments it needs
  int (*Run)(TChatClient& client, const QStringList& args);
};

std::span<const TChatCommand> ChatCommands();
const TChatCommand* FindChatCommand(const QString& name);
// The value after an option ("--seconds 5"), or the default.
QString OptionValue(const QStringList& args, const QString& option, const QString& fallback = {});
// Standard output and standard error of zavchat.
QTextStream& Out();
QTextStream& Err();
