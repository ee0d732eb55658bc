// korcloud: the cloud connector daemon. Runs libkorcloud.so from the
// installation directory until SIGTERM; one instance per computer (lock file
// "korcloud"), independent of korsrv.
#include "daemonhost.h"

int main(int argc, char** argv) {
  return RunDaemon(DaemonProfile{"korcloud", "libkorcloud.so", "korcloud", "the cloud connector"}, argc, argv);
}
