/*
 * Turns a settings file into command-line arguments, separates --config from the server's own
 * arguments, and merges both into TServerOptions. SplitConfigOption takes the file name out,
 * LoadServerOptions reads the file through ServerConfigArgs and appends the remaining command line
 * after the file's options, and ParseServerOptions then parses the combined list. On a reload,
 * OptionsNeedingRestart and ReloadedOptions compare the freshly loaded options with the running
 * ones. Those two functions must name the same restart-only fields; otherwise a field would be
 * reported but still changed, or silently kept.
 */
#include "zavServerConfig.h"

#include <QFile>

namespace zav::server {

namespace {

// Options without a value on the command line.
const QStringList kFlags = {QStringLiteral("verbose")};

// Case-insensitive, so "Yes" and "ON" are accepted; any other text, including an empty value or
// "2", gives nullopt, and the caller turns that into an error.
std::optional<bool> ParseSwitch(const QString& value)
{
  const QString v = value.toLower();
  if (v == u"yes" || v == u"true" || v == u"on" || v == u"1")
    return true;
  if (v == u"no" || v == u"false" || v == u"off" || v == u"0")
    return false;
  return std::nullopt;
}

}  // namespace

// Keeps the file's line order: "port = 40001" becomes "--port", "40001", and a flag becomes
// "--verbose" or nothing at all. The first bad line stops parsing and puts its line number in the
// error.
std::optional<QStringList> ServerConfigArgs(const QString& text, QString* error)
{
  const auto fail = [error](int line, const QString& why) {
    if (error)
      *error = QStringLiteral("line %1: %2").arg(line).arg(why);
    return std::nullopt;
  };
  QStringList args;
  const QStringList lines = text.split(u'\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    // Line numbers in messages are 1-based, as an editor shows them.
    const int number = static_cast<int>(i + 1);
    const QString line = lines[i].trimmed();
    // A line is a comment only when "#" or ";" is its first non-blank character; a "#" after a
    // value stays part of the value.
    if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
      continue;
    // The line is split at the first "=", so "a = b=c" gives the name "a" and the value "b=c".
    const qsizetype eq = line.indexOf(u'=');
    if (eq < 0)
      return fail(number, QStringLiteral("expected name = value"));
    const QString name = line.left(eq).trimmed();
    QString value = line.mid(eq + 1).trimmed();
    // A leading "-" is refused so that "--port = 1" cannot become "----port".
    if (name.isEmpty() || name.startsWith(u'-') || name.contains(u' '))
      return fail(number, QStringLiteral("expected an option name before \"=\""));
    // Only one level of file is allowed: if "config" were accepted here, it would reach
    // ParseServerOptions as "--config".
    if (name == u"config")
      return fail(number, QStringLiteral("a settings file cannot name another"));
    // A lone quote character has size 1, so it fails the first test and is rejected by the second;
    // a quoted empty value ("") is stripped to empty and then rejected below.
    if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
      value = value.mid(1, value.size() - 2);
    else if (value.startsWith(u'"') || value.endsWith(u'"'))
      return fail(number, QStringLiteral("%1: unbalanced quotes").arg(name));
    if (kFlags.contains(name)) {
      const std::optional<bool> on = ParseSwitch(value);
      if (!on)
        return fail(number, QStringLiteral("%1 takes yes or no").arg(name));
      // Removing first keeps the flag at most once, and the last line wins: a later "verbose = no"
      // cancels an earlier yes.
      args.removeAll(QStringLiteral("--") + name);
      if (*on)
        args << QStringLiteral("--") + name;
      continue;
    }
    // Checked after the quotes are stripped, so a quoted empty value fails here too.
    if (value.isEmpty())
      return fail(number, QStringLiteral("%1 needs a value").arg(name));
    args << QStringLiteral("--") + name << value;
  }
  return args;
}

// Only the exact word "--config" is recognised; a second --config, or a missing or empty file
// name, is an error. Every other argument keeps its order.
std::optional<TServerCommandLine> SplitConfigOption(const QStringList& args, QString* error)
{
  TServerCommandLine out;
  for (qsizetype i = 0; i < args.size(); ++i) {
    if (args[i] != u"--config") {
      out.args << args[i];
      continue;
    }
    if (i + 1 >= args.size() || args[i + 1].isEmpty() || !out.configFile.isEmpty()) {
      if (error)
        *error = QStringLiteral("--config takes one settings file");
      return std::nullopt;
    }
    // Skips past the file name so that it is not copied into args.
    out.configFile = args[++i];
  }
  return out;
}

// Without a file, only the command line is parsed. The file is decoded as UTF-8.
std::optional<TServerOptions> LoadServerOptions(const TServerCommandLine& line, QString* error)
{
  QStringList args;
  if (!line.configFile.isEmpty()) {
    QFile file(line.configFile);
    if (!file.open(QIODevice::ReadOnly)) {
      if (error)
        *error = QStringLiteral("cannot read %1: %2").arg(line.configFile, file.errorString());
      return std::nullopt;
    }
    QString why;
    const std::optional<QStringList> fromFile = ServerConfigArgs(QString::fromUtf8(file.readAll()), &why);
    if (!fromFile) {
      if (error)
        *error = line.configFile + QStringLiteral(", ") + why;
      return std::nullopt;
    }
    args = *fromFile;
  }
  // Later options win: the command line goes last.
  args += line.args;
  QString why;
  std::optional<TServerOptions> options = ParseServerOptions(args, &why);
  // A parse error is marked as coming from the combined input, because it may come from either the
  // file or the command line.
  if (!options && error)
    *error = line.configFile.isEmpty() ? why : why + QStringLiteral(" (command line and ") + line.configFile + u')';
  return options;
}

// Returns the names in a fixed order; an empty list means that a reload can apply everything in
// wanted. transPortGiven is not compared.
QStringList OptionsNeedingRestart(const TServerOptions& running, const TServerOptions& wanted)
{
  QStringList out;
  const auto differ = [&out](bool changed, const char* name) {
    if (changed)
      out << QString::fromLatin1(name);
  };
  differ(running.dataDir != wanted.dataDir, "data");
  differ(running.address != wanted.address, "address");
  differ(running.port != wanted.port, "port");
  differ(running.transPort != wanted.transPort, "trans-port");
  differ(running.mediaPort != wanted.mediaPort, "media-port");
  differ(running.httpPort != wanted.httpPort, "http-port");
  differ(running.passwordThreads != wanted.passwordThreads, "password-threads");
  differ(running.passwordQueue != wanted.passwordQueue, "password-queue");
  return out;
}

// Starts from wanted and copies back each restart-only field, plus transPortGiven, so that the
// listening setup stays as it is running.
TServerOptions ReloadedOptions(const TServerOptions& running, const TServerOptions& wanted)
{
  TServerOptions out = wanted;
  out.dataDir = running.dataDir;
  out.address = running.address;
  out.port = running.port;
  out.transPort = running.transPort;
  out.transPortGiven = running.transPortGiven;
  out.mediaPort = running.mediaPort;
  out.httpPort = running.httpPort;
  out.passwordThreads = running.passwordThreads;
  out.passwordQueue = running.passwordQueue;
  return out;
}

}  // namespace zav::server
