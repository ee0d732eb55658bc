// korlock: what the control script korservice.sh asks about the suite's daemons,
// answered by the same code as every other program of the suite (lockfile.h,
// owndaemon.h), so that the script and the programs never disagree on where a lock
// file is, when it counts or which process may be signalled.
//
//   korlock status PROGRAM         the installation's daemon runs: its process id on
//                                  standard output (0: root's daemon, seen by the
//                                  installation's owner), status 0; else one line saying
//                                  what was found, status 3 (not running) or 4 (cannot
//                                  tell)
//   korlock stop PROGRAM SECONDS   the checked stop (SIGTERM, SECONDS to end, SIGKILL):
//                                  one line; status 0 when it stopped or did not run,
//                                  1 when the check was refused or it survived, 4 when
//                                  root's daemon runs and this user may not stop it
//   korlock may-run                status 0 when this user may run the installation's
//                                  daemons (root or the installation's owner), else one
//                                  line and status 4
// PROGRAM is korsrv, shutsrv or korcloud; anything else gets the usage and status 2.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"
#include "convutils.h"
#include "lockfile.h"
#include "owndaemon.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "Usage: korlock status {korsrv|shutsrv|korcloud}\n"
               "       korlock stop {korsrv|shutsrv|korcloud} SECONDS\n"
               "       korlock may-run\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string action = argc > 1 ? argv[1] : "";
  if (action == "may-run" && argc == 2) {
    if (MayRunDaemons(geteuid())) return 0;
    std::printf("the installation %s belongs to user %u: only root or that user may start or stop its daemons.\n",
                GetKorvalentPath().c_str(), static_cast<unsigned>(InstallationOwner()));
    return 4;
  }
  if (argc < 3 || !IsLockedDaemon(argv[2])) return Usage();
  const std::string program = argv[2];
  std::string report;
  if (action == "status" && argc == 3) {
    pid_t pid = 0;
    switch (CheckOwnDaemon(program, &pid, &report)) {
      case OwnDaemonState::kRunning:
        std::printf("%d\n", static_cast<int>(pid));
        return 0;
      case OwnDaemonState::kNotRunning:
        std::printf("%s\n", report.c_str());
        return 3;
      case OwnDaemonState::kRefused:
        std::printf("%s\n", report.c_str());
        return 4;
    }
  }
  if (action == "stop" && argc == 4) {
    const long seconds = StrToIntDef(argv[3], -1);
    if (seconds < 0 || seconds > 3600) return Usage();
    const OwnDaemonStop result = StopOwnDaemon(program, seconds * 1000, &report);
    std::printf("%s\n", report.c_str());
    if (result == OwnDaemonStop::kNotPermitted) return 4;
    return result == OwnDaemonStop::kStopped || result == OwnDaemonStop::kNotRunning ? 0 : 1;
  }
  return Usage();
}
