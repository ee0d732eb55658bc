// korcloud: the cloud connector daemon. Runs libkorcloud.so from the
// installation directory until SIGTERM; one instance per computer (lock file
// "korcloud"), independent of korsrv.
#include "daemonhost.h"

int main() { return RunDaemon(DaemonProfile{"korcloud", "libkorcloud.so", "korcloud"}); }
