// A stand-in for one of the suite's daemons in tests of the stop by lock file: a child
// process running a given program under a given name that, when asked, first takes the
// lock file and writes its pid there as a daemon does (the lock survives the exec).
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace korinst {

// Starts program with argv[0] name and the argument "100000" (made for sleep). lockFile
// empty: no lock. ignoreTerm: SIGTERM ignored, as by a daemon that hangs. Returns the pid
// once /proc shows the program running (at most 5 s), -1 when fork fails. The caller
// ends and reaps it.
inline pid_t StartLockHolder(const std::string& program, const std::string& name, const std::string& lockFile,
                             bool ignoreTerm = false) {
  const std::string pidLine = "%d\n";
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (ignoreTerm) signal(SIGTERM, SIG_IGN);
    if (!lockFile.empty()) {
      const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT, 0640);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      // The daemons' own kind of lock: of this open file description, kept through exec.
      if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) _exit(126);
      if (dprintf(fd, pidLine.c_str(), static_cast<int>(getpid())) < 0) _exit(126);
    }
    execl(program.c_str(), name.c_str(), "100000", static_cast<char*>(nullptr));
    _exit(127);
  }
  char resolved[PATH_MAX];
  const std::string wanted = realpath(program.c_str(), resolved) != nullptr ? resolved : "";
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    char target[PATH_MAX] = {};
    const ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
    if (n > 0 && wanted == target) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

}  // namespace korinst
