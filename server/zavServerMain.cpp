#include "zavServerCli.h"

#include <cstdlib>

int main(int argc, char** argv)
{
  // Without TZ the C library reads /etc/localtime again (a stat at the least) on every local-time conversion, and
  // the server converts one for every chat message it passes on.  Naming the same file reads it once; a change of
  // the machine's zone is seen at the next start.
  if (!std::getenv("TZ"))
    ::setenv("TZ", ":/etc/localtime", 0);
  return zav::server::RunZavServer(argc, argv);
}
