// korsrv: the monitor server daemon. Runs pwrsrv.so from the installation
// directory until SIGTERM; one instance per computer (lock file "korsrv").
#include <malloc.h>

#include "daemonhost.h"

int main(int argc, char** argv) {
  // Every client connection is a thread of its own, and clients come and go all
  // the time. With an allocator arena per core-multiple, each new thread may
  // land on another arena and leave there the freed memory of what it did (a
  // compressed transfer), so the daemon's resident memory crept up with every
  // reconnecting client. Requests are handled one at a time anyway: two arenas
  // cost nothing and keep the memory flat.
  mallopt(M_ARENA_MAX, 2);
  return RunDaemon(DaemonProfile{"korsrv", "pwrsrv.so", "korsrv", "the UPS monitor"}, argc, argv);
}
