// The settings file of zavserver (--config FILE): one option per line, "name = value", with the names of the
// command-line options without their "--"; a bare flag such as verbose takes yes/no (true/false, on/off, 1/0).
// Lines starting with "#" or ";" and empty lines are skipped; a value may be put in double quotes.  Options on
// the command line win over the file.  A reload (SIGHUP) reads the file again and applies what a running server
// can change without dropping sessions: the limits, the periods and the log.
#pragma once

#include "zavServerCli.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace zav::server {

// The file's text as command-line options; nullopt with the line and the reason in error.
std::optional<QStringList> ServerConfigArgs(const QString& text, QString* error);

// The server mode's command line with --config FILE taken out: the file's options, then the others.
struct TServerCommandLine {
  QString configFile;  // empty: none
  QStringList args;    // the command line without --config FILE
};
std::optional<TServerCommandLine> SplitConfigOption(const QStringList& args, QString* error);

// Reads the file (when one is named) and parses everything into the server's options.
std::optional<TServerOptions> LoadServerOptions(const TServerCommandLine& line, QString* error);

// The options that differ between two settings and only take effect on a restart (ports, address, data folder,
// password workers), by their command-line names.
QStringList OptionsNeedingRestart(const TServerOptions& running, const TServerOptions& wanted);

// running with every option that a reload changes taken from wanted.
TServerOptions ReloadedOptions(const TServerOptions& running, const TServerOptions& wanted);

}  // namespace zav::server
