#include "zavServerCli.h"

int main(int argc, char** argv)
{
  return zav::server::RunZavServer(argc, argv);
}
