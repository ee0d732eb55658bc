// korsrv: the monitor server daemon. Runs pwrsrv.so from the installation
// directory until SIGTERM; one instance per computer (lock file "korsrv").
#include "daemonhost.h"

int main() { return RunDaemon(DaemonProfile{"korsrv", "pwrsrv.so", "korsrv"}); }
