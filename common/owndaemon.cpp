#include "owndaemon.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "config.h"
#include "fileutils.h"
#include "lockfile.h"
#include "strutils.h"
#include "thclass.h"
#include "uniquefd.h"

namespace {

// What /proc/<pid>/exe names, without the mark of a program file replaced since it
// started (an upgrade in place still runs the installation's program); "" when it
// cannot be read (the process has ended, or belongs to a user we may not inspect).
std::string RunningProgram(pid_t pid, int* error) {
  char target[PATH_MAX + 1];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, PATH_MAX);
  if (n <= 0) {
    *error = errno;
    return "";
  }
  std::string path(target, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.erase(path.size() - deleted.size());
  }
  return path;
}

// The path with every link resolved, as /proc/<pid>/exe shows a program; "" when it
// does not exist.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// A handle on the process itself, so that a pid recycled between the check and the
// signal cannot redirect the signal to a newcomer. -1 where the system has none (the
// plain pid is used then).
int OpenProcess(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

bool SendSignal(int pidFd, pid_t pid, int signo) {
#ifdef SYS_pidfd_send_signal
  if (pidFd >= 0) return syscall(SYS_pidfd_send_signal, pidFd, signo, nullptr, 0) == 0;
#endif
  return kill(pid, signo) == 0;
}

// Waits up to ms for the process to end; whether it has.
bool AwaitEnd(int pidFd, pid_t pid, long ms) {
  const uint32_t begin = GetMonotonicTick();
  for (;;) {
    const long left = ms - static_cast<long>(GetMonotonicTick() - begin);
    if (pidFd >= 0) {
      pollfd pfd{pidFd, POLLIN, 0};
      const int ready = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
      if (ready > 0) return true;
      if (ready < 0 && errno == EINTR) continue;
      if (left <= 0) return false;
      continue;
    }
    // Without a process handle: the /proc entry of a process that has not ended (a
    // zombie has no exe link any more).
    int error = 0;
    if (RunningProgram(pid, &error).empty()) return true;
    if (left <= 0) return false;
    Delay(20);
  }
}

// The installation's program file of that name with every link resolved, as
// /proc/<pid>/exe shows it; "" when there is none.
std::string InstalledProgram(const std::string& program) {
  return GetKorvalentPath().empty() ? "" : RealPath(GetKorvalentPath() + program);
}

// SIGTERM to a process already checked to be ours, graceMs to end, then SIGKILL; *line
// says what happened.
OwnDaemonStop EndCheckedProcess(int pidFd, pid_t pid, const std::string& program, long graceMs,
                                std::string* line) {
  const std::string pidText = std::to_string(pid);
  if (!SendSignal(pidFd, pid, SIGTERM)) {
    *line = program + ": process " + pidText + " has ended: nothing signalled.";
    return OwnDaemonStop::kNotRunning;
  }
  if (AwaitEnd(pidFd, pid, graceMs > 0 ? graceMs : 0)) {
    *line = program + ": process " + pidText + " stopped.";
    return OwnDaemonStop::kStopped;
  }
  SendSignal(pidFd, pid, SIGKILL);
  // SIGKILL cannot be refused; the wait covers a process stuck in the kernel.
  if (AwaitEnd(pidFd, pid, 2000)) {
    *line = program + ": process " + pidText + " did not end on SIGTERM within " + std::to_string(graceMs) +
            " ms and was killed.";
    return OwnDaemonStop::kStopped;
  }
  *line = program + ": process " + pidText + " is still running after SIGKILL.";
  return OwnDaemonStop::kStillRunning;
}

// Whether the lock file names a running daemon of this installation: the lock read by
// the one rule of lockfile.h, then a handle on the process it names (*handle), whose
// program file must be the installation's. *line says what was found when it is not.
OwnDaemonState CheckLocked(const std::string& program, Fd* handle, pid_t* pid, std::string* line) {
  const LockReading lock = ReadDaemonLock(program);
  const std::string lockPath = LockFilePath(program);
  switch (lock.state) {
    case LockReading::State::kAbsent:
      *line = program + ": no lock file " + lockPath + ": not running";
      return OwnDaemonState::kNotRunning;
    case LockReading::State::kNotHeld:
      *line = program + ": the lock file " + lockPath + " is not held: not running";
      return OwnDaemonState::kNotRunning;
    case LockReading::State::kRefused:
      *line = program + ": " + lock.why;
      return OwnDaemonState::kRefused;
    case LockReading::State::kHeld:
      break;
  }
  if (lock.ofRoot) {
    // Root's daemon, as far as this user may tell: running, under no process id this
    // user could check or signal.
    *pid = 0;
    *line = program + ": root's daemon holds the lock file " + lockPath + ".";
    return OwnDaemonState::kRunning;
  }
  *pid = lock.pid;
  const std::string pidText = std::to_string(lock.pid);
  handle->Reset(OpenProcess(lock.pid));
  if (handle->Get() < 0 && errno == ESRCH) {
    *line = program + ": process " + pidText + " has ended";
    return OwnDaemonState::kNotRunning;
  }
  const std::string installed = InstalledProgram(program);
  int error = 0;
  const std::string running = RunningProgram(lock.pid, &error);
  if (running.empty()) {
    *line = program + ": process " + pidText + " of the lock file cannot be checked (" + strerror(error) + ")";
    return OwnDaemonState::kRefused;
  }
  if (installed.empty() || running != installed) {
    // The same program of another installation (one laid out beside this one, sharing
    // its lock directory) is told as such: it holds the lock this installation's needs.
    const bool otherInstallation = ExtractFileName(running) == program;
    *line = program + ": the lock file " + lockPath + " is held by process " + pidText + ", which runs " + running +
            (otherInstallation ? " (another installation's daemon)" : "") + ", not " +
            (installed.empty() ? "this installation's program" : "this installation's " + installed);
    return OwnDaemonState::kRefused;
  }
  *line = program + ": process " + pidText + " runs " + installed + ".";
  return OwnDaemonState::kRunning;
}

// The processes but this one whose program file is `installed` (as /proc/<pid>/exe shows it).
std::vector<pid_t> ProcessesRunning(const std::string& installed) {
  std::vector<pid_t> found;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      const std::string name = entry->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
      int error = 0;
      if (pid > 1 && pid != getpid() && RunningProgram(pid, &error) == installed) found.push_back(pid);
    }
    closedir(proc);
  }
  return found;
}

}  // namespace

OwnDaemonState CheckOwnDaemon(const std::string& program, pid_t* pid, std::string* report) {
  std::string ignored;
  pid_t found = 0;
  Fd handle;
  std::string& line = report != nullptr ? *report : ignored;
  const OwnDaemonState state = CheckLocked(program, &handle, &found, &line);
  if (state != OwnDaemonState::kRunning) line += ".";
  if (pid != nullptr) *pid = state == OwnDaemonState::kRunning ? found : 0;
  return state;
}

OwnDaemonStop StopOwnDaemon(const std::string& program, long graceMs, std::string* report) {
  std::string ignored;
  std::string& line = report != nullptr ? *report : ignored;
  Fd handle;
  pid_t pid = 0;
  switch (CheckLocked(program, &handle, &pid, &line)) {
    case OwnDaemonState::kNotRunning:
      line += ": nothing signalled.";
      return OwnDaemonStop::kNotRunning;
    case OwnDaemonState::kRefused:
      line += ": nothing signalled.";
      return OwnDaemonStop::kRefused;
    case OwnDaemonState::kRunning: break;
  }
  if (pid == 0) {
    line += " Only root may stop it: nothing signalled.";
    return OwnDaemonStop::kNotPermitted;
  }
  return EndCheckedProcess(handle.Get(), pid, program, graceMs, &line);
}

OwnDaemonStop StopOwnProgram(const std::string& program, long graceMs, std::string* report) {
  std::string ignored;
  std::string& line = report != nullptr ? *report : ignored;
  struct stat lockInfo {};
  if (lstat(LockFilePath(program).c_str(), &lockInfo) == 0 || errno != ENOENT) {
    return StopOwnDaemon(program, graceMs, report);
  }
  // No lock file: the processes whose program file is the installation's own.
  const std::string installed = InstalledProgram(program);
  if (installed.empty()) {
    line = program + ": no such program in the installation: nothing signalled.";
    return OwnDaemonStop::kNotRunning;
  }
  const std::vector<pid_t> found = ProcessesRunning(installed);
  OwnDaemonStop result = OwnDaemonStop::kNotRunning;
  std::string lines;
  for (const pid_t pid : found) {
    Fd handle(OpenProcess(pid));
    if (handle.Get() < 0 && errno == ESRCH) continue;
    // Checked again through the handle: the pid may have been reused since the scan.
    int error = 0;
    if (RunningProgram(pid, &error) != installed) continue;
    std::string one;
    const OwnDaemonStop outcome = EndCheckedProcess(handle.Get(), pid, program, graceMs, &one);
    if (outcome == OwnDaemonStop::kStillRunning ||
        (outcome == OwnDaemonStop::kStopped && result != OwnDaemonStop::kStillRunning)) {
      result = outcome;
    }
    lines += (lines.empty() ? "" : " ") + one;
  }
  line = lines.empty() ? program + ": no process runs " + installed + ": nothing signalled." : lines;
  return result;
}

bool OwnProgramRuns(const std::string& program) {
  const std::string installed = InstalledProgram(program);
  return !installed.empty() && !ProcessesRunning(installed).empty();
}
