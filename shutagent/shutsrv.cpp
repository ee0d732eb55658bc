// shutsrv: the shutdown agent's daemon. Runs shutagent.so from the installation
// directory until SIGTERM, as korsrv runs the monitor server; one instance per computer
// (lock file "shutsrv" in the lock directory).
#include "daemonhost.h"

int main(int argc, char** argv) {
  return RunDaemon(DaemonProfile{"shutsrv", "shutagent.so", "shutsrv", "the shutdown agent"}, argc, argv);
}
