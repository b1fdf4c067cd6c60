// The settings file of the server: how its lines become options, how the command line wins over it, and what a
// reload changes in a running server.
#include "zavServerConfig.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zav::server;

namespace {

// Holds the text of a settings file and the argument list it must turn into, or nullopt when the
// text is refused.
struct TConfigCase {
  const char* name;
  const char* text;
  std::optional<QStringList> args;  // nullopt: refused
};

TEST(ServerConfigFile, LinesBecomeOptions)
{
  // These cases set out the file syntax. Lines starting with # or ; and blank lines give nothing.
  // name = value becomes --name value, with surrounding spaces and \r trimmed. Only the first =
  // splits the line. Double quotes keep inner spaces. Flags accept yes, no, true and off, and the
  // last line for a flag wins. Missing parts, option-style or spaced names, unknown flag words,
  // open quotes and a nested config name are refused.
  const TConfigCase cases[] = {
      {"empty file", "", QStringList{}},
      {"comments and blank lines", "# a\n; b\n\n   \n", QStringList{}},
      {"name and value", "data = /var/lib/zavserver\nport=40000\n",
       QStringList{"--data", "/var/lib/zavserver", "--port", "40000"}},
      {"spaces around and Windows line ends", "  address   =   127.0.0.1  \r\n", QStringList{"--address", "127.0.0.1"}},
      {"quoted value keeps its spaces", "log = \"/var/log/zav server.log\"\n",
       QStringList{"--log", "/var/log/zav server.log"}},
      {"an equals sign inside the value", "log = /tmp/a=b\n", QStringList{"--log", "/tmp/a=b"}},
      {"flag on", "verbose = yes\n", QStringList{"--verbose"}},
      {"flag off", "verbose = no\n", QStringList{}},
      {"later flag line wins", "verbose = true\nverbose = off\n", QStringList{}},
      {"flag with a value it does not know", "verbose = maybe\n", std::nullopt},
      {"no equals sign", "data /var/lib/zavserver\n", std::nullopt},
      {"no name", "= 5\n", std::nullopt},
      {"name written as an option", "--port = 5\n", std::nullopt},
      {"name with a blank", "http port = 5\n", std::nullopt},
      {"no value", "port =\n", std::nullopt},
      {"unbalanced quote", "log = \"/tmp/x\n", std::nullopt},
      {"a file naming another", "config = /etc/other.conf\n", std::nullopt},
  };
  for (const TConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    QString error;
    // ServerConfigArgs only rewrites the text into command-line form. Whether a name is a known
    // option, or a value is in range, is left to the option parser (see the refused cases in the
    // next test).
    const std::optional<QStringList> got = ServerConfigArgs(QString::fromUtf8(c.text), &error);
    ASSERT_EQ(got.has_value(), c.args.has_value()) << error.toStdString();
    if (got) {
      EXPECT_EQ(*got, *c.args);
    } else {
      // Every refusal from the file reader names the offending line, so its reason starts with
      // "line ".
      EXPECT_TRUE(error.startsWith(QStringLiteral("line "))) << error.toStdString();
    }
  }
}

TEST(ServerConfigFile, TheCommandLineWinsAndBadFilesAreRefused)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("zavserver.conf"));
  // Opening with Truncate means each write replaces the whole file, so each refused case sees only
  // its own text.
  const auto write = [&](const char* text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  };
  // This mirrors start-up. SplitConfigOption takes --config out of the arguments, then
  // LoadServerOptions reads that file and applies the remaining arguments. If either step fails,
  // the result is nullopt with a reason in error.
  const auto load = [&](const QStringList& args, QString* error) -> std::optional<TServerOptions> {
    const auto line = SplitConfigOption(args, error);
    return line ? LoadServerOptions(*line, error) : std::nullopt;
  };
  QString error;
  write("data = /srv/zav\nport = 41000\nstranger-rate = 3\nverbose = yes\n");
  // The file sets port 41000 and the command line sets 42000, so the command line wins. The data
  // folder, stranger rate and verbose = yes, which becomes logToStderr, come from the file.
  auto o = load({"--config", path, "--port", "42000"}, &error);
  ASSERT_TRUE(o) << error.toStdString();
  EXPECT_EQ(o->dataDir, QStringLiteral("/srv/zav"));
  EXPECT_EQ(o->port, 42000);
  EXPECT_EQ(o->strangerMessagesPerSecond, 3);
  EXPECT_TRUE(o->logToStderr);

  // Unknown names and out-of-range values in the file are refused once the options are parsed. A
  // missing file is refused, and so are --config without a path or given twice.
  const struct {
    const char* name;
    const char* text;
    QStringList args;
  } refused[] = {
      {"unknown option in the file", "data = /srv/zav\nflavour = mint\n", {"--config", path}},
      {"value out of range in the file", "data = /srv/zav\nport = 70000\n", {"--config", path}},
      {"missing file", nullptr, {"--config", path + QStringLiteral(".none")}},
      {"--config without a file", "data = /srv/zav\n", {"--config"}},
      {"--config twice", "data = /srv/zav\n", {"--config", path, "--config", path}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    // The missing-file case has no text, so nothing is written. Its path has .none appended, so
    // the file from the earlier case is not the one read.
    if (r.text)
      write(r.text);
    error.clear();
    EXPECT_FALSE(load(r.args, &error));
    EXPECT_FALSE(error.isEmpty());
  }
}

TEST(ServerConfigReload, ChangesLimitsAndKeepsWhatWasOpened)
{
  // A failed parse is reported but falls back to default options, so the expectations below still
  // run.
  const auto parse = [](const QStringList& args) {
    QString error;
    const auto o = ParseServerOptions(args, &error);
    EXPECT_TRUE(o) << error.toStdString();
    return o.value_or(TServerOptions{});
  };
  const TServerOptions running = parse({"--data", "/a", "--port", "41000", "--http-port", "41080", "--stranger-rate",
                                        "10", "--session-timeout", "90000"});
  const TServerOptions wanted =
      parse({"--data", "/b", "--port", "41000", "--http-port", "41081", "--stranger-rate", "2", "--session-timeout",
             "30000", "--log", "/tmp/z.log", "--verbose", "--password-threads", "3"});
  // running and wanted differ in many options, but only data, http-port and password-threads are
  // listed, in that order. Port is equal. The stranger rate, session timeout, log file and verbose
  // flag differ without being listed, so these can change in a running server.
  EXPECT_EQ(OptionsNeedingRestart(running, wanted), (QStringList{"data", "http-port", "password-threads"}));
  EXPECT_TRUE(OptionsNeedingRestart(running, running).isEmpty());
  // ReloadedOptions keeps the running value of each option that needs a restart and takes the
  // wanted value of every other option checked here.
  const TServerOptions after = ReloadedOptions(running, wanted);
  EXPECT_EQ(after.dataDir, QStringLiteral("/a"));
  EXPECT_EQ(after.httpPort, 41080);
  EXPECT_EQ(after.passwordThreads, running.passwordThreads);
  EXPECT_EQ(after.strangerMessagesPerSecond, 2);
  EXPECT_EQ(after.sessionTimeoutMs, 30000);
  EXPECT_EQ(after.logFile, QStringLiteral("/tmp/z.log"));
  EXPECT_TRUE(after.logToStderr);
}

}  // namespace
