// korlock: what the control script korservice.sh asks about the suite's daemons,
// answered by the same code as every other program of the suite (lockfile.h,
// owndaemon.h), so that the script and the programs never disagree on where a lock
// file is, when it counts or which process may be signalled.
//
//   korlock status PROGRAM         the installation's daemon runs: its process id on
//                                  standard output (0: root's daemon, seen by the
//                                  installation's owner), status 0; else one line saying
//                                  what was found, status 3 (not running) or 4 (cannot
//                                  tell, also for every user but root and the owner)
//   korlock stop PROGRAM SECONDS   the checked stop (SIGTERM, SECONDS to end, SIGKILL):
//                                  one line; status 0 when it stopped or did not run,
//                                  1 when the check was refused or it survived, 4 when
//                                  this user may not (root's daemon runs, or the user
//                                  is neither root nor the installation's owner)
//   korlock may-run                status 0 when this user may run the installation's
//                                  daemons (root or the installation's owner), else one
//                                  line and status 4
// Every action first checks that the installation the programs run on (the installation
// file's PATH) is the one holding this helper; else one line and status 6, nothing done.
// PROGRAM is korsrv, shutsrv or korcloud; anything else gets the usage and status 2.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config.h"
#include "convutils.h"
#include "fileutils.h"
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

// The path with every link resolved; "" when it does not exist.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// Whether the installation that the programs find (the installation file's PATH) is the
// one this helper and its control script belong to: the script starts the daemon of its
// own directory, and that daemon, like this helper, works on the installation the
// installation file names. Says why not.
bool IsOwnInstallation() {
  const std::string own = ExtractFilePath(GetExeName());
  const std::string named = GetKorvalentPath();
  if (!own.empty() && RealPath(own) == RealPath(named)) return true;
  std::printf("this installation %s is not the one the installation file %s names (%s): its programs would "
              "run on that one's settings and lock; nothing done. Point KORVALENT_CONF at an installation file "
              "naming %s (and KOR_LOCK_DIR at a lock directory of its own) to run this one.\n",
              own.c_str(), GetKorvalentConfFile().c_str(), named.c_str(), own.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string action = argc > 1 ? argv[1] : "";
  const bool known = (action == "may-run" && argc == 2) || (action == "status" && argc == 3) ||
                     (action == "stop" && argc == 4);
  if (!known || (argc > 2 && !IsLockedDaemon(argv[2]))) return Usage();
  if (!IsOwnInstallation()) return 6;
  if (!MayRunDaemons(geteuid())) {
    std::printf("the installation %s belongs to user %u: only root or that user may start, stop or look at its "
                "daemons.\n",
                GetKorvalentPath().c_str(), static_cast<unsigned>(InstallationOwner()));
    return 4;
  }
  if (action == "may-run") return 0;
  const std::string program = argv[2];
  std::string report;
  if (action == "status") {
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
  if (action == "stop") {
    const long seconds = StrToIntDef(argv[3], -1);
    if (seconds < 0 || seconds > 3600) return Usage();
    const OwnDaemonStop result = StopOwnDaemon(program, seconds * 1000, &report);
    std::printf("%s\n", report.c_str());
    if (result == OwnDaemonStop::kNotPermitted) return 4;
    return result == OwnDaemonStop::kStopped || result == OwnDaemonStop::kNotRunning ? 0 : 1;
  }
  return Usage();
}
