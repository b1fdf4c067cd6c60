// The server mode of zavserver: the token server, the IM server and the control socket in one event loop.
#pragma once

#include "zavServerCli.h"

#include <functional>
#include <optional>

class QCoreApplication;

namespace zav::server {

// Reads the settings again for a reload; nullopt with the reason when they cannot be read.
using TOptionsReader = std::function<std::optional<TServerOptions>(QString* error)>;

// Runs until SIGINT or SIGTERM (signed-in clients are told the server closes, what they acknowledged is written),
// then returns 0; non-zero when the data folder or a port cannot be opened.  SIGHUP reads the settings again with
// reread and applies the limits, periods and log settings; the sessions stay.
int RunServer(QCoreApplication& app, const TServerOptions& options, const TOptionsReader& reread = {});

}  // namespace zav::server
