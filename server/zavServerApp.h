// The server mode of zavserver: the token server, the IM server and the control socket in one event loop.
#pragma once

#include "zavServerCli.h"

class QCoreApplication;

namespace zav::server {

// Runs until SIGINT or SIGTERM (signed-in clients are told the server closes), then returns 0; non-zero when
// the data folder or a port cannot be opened.
int RunServer(QCoreApplication& app, const TServerOptions& options);

}  // namespace zav::server
