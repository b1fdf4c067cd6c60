#include "uPackBuffer.h"
#include "zavServerCli.h"

int main(int argc, char** argv)
{
  ReadLocalZoneOnce();  // the server converts the send time of every chat message it passes on
  return zav::server::RunZavServer(argc, argv);
}
