#include "svcmanager.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <utility>

#include "config.h"
#include "convutils.h"
#include "fileutils.h"
#include "strutils.h"
#include "thclass.h"

extern char** environ;

namespace {

constexpr const char* kBinSh = "/bin/sh";

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The argument vector in the form execv wants, built before fork: after fork only
// async-signal-safe calls are allowed in a threaded program, so the child must not allocate.
// Also holds the vector for running a script without "#!" through /bin/sh.
class ArgVector {
 public:
  explicit ArgVector(const std::vector<std::string>& args) : args_(args) {
    shellPtrs_.push_back(const_cast<char*>(kShellName));
    for (auto& a : args_) {
      ptrs_.push_back(const_cast<char*>(a.c_str()));
      shellPtrs_.push_back(const_cast<char*>(a.c_str()));
    }
    ptrs_.push_back(nullptr);
    shellPtrs_.push_back(nullptr);
  }
  char* const* Get() { return ptrs_.data(); }
  char* const* ShellFallback() { return shellPtrs_.data(); }
  const char* Program() const { return args_.empty() ? "" : args_[0].c_str(); }

 private:
  static constexpr const char* kShellName = "sh";
  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
  std::vector<char*> shellPtrs_;
};

// Child side after fork: signals as a freshly started program expects them (a caller that
// ignores SIGPIPE or blocks signals in its threads must not pass that on to scripts).
void ResetSignalsInChild() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
}

void ReportExecFailure(int errorFd) {
  const int err = errno;
  ssize_t ignored = write(errorFd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// Forks and executes the program; stdoutFd and stdinFd (when >= 0) become the child's
// standard output and input. searchPath looks the program up on PATH (for `ps`). Returns
// the child's pid once the program runs, -1 when fork or exec failed (the child then
// already reaped).
pid_t StartChild(ArgVector& args, bool searchPath, int stdoutFd, int stdinFd = -1) {
  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) return -1;
  Fd errorRead(errorPipe[0]);
  Fd errorWrite(errorPipe[1]);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ResetSignalsInChild();
    if (stdoutFd >= 0 && dup2(stdoutFd, STDOUT_FILENO) < 0) ReportExecFailure(errorWrite.Get());
    if (stdinFd >= 0 && dup2(stdinFd, STDIN_FILENO) < 0) ReportExecFailure(errorWrite.Get());
    if (searchPath) {
      execvp(args.Program(), args.Get());
    } else {
      execv(args.Program(), args.Get());
      // A script without "#!": what system() would have done with it.
      if (errno == ENOEXEC) execv(kBinSh, args.ShellFallback());
    }
    ReportExecFailure(errorWrite.Get());
  }
  errorWrite.Reset();
  int childErrno = 0;
  ssize_t got;
  do {
    got = read(errorRead.Get(), &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

// Writes the whole text to a pipe whose reader may already be gone. SIGPIPE is held back
// on this thread meanwhile (and a SIGPIPE raised here taken off again), so a program
// that ends without reading its input cannot end the caller.
void WriteToPipe(int fd, const std::string& text) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  size_t done = 0;
  bool broken = false;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (broken && !wasPending) {
    const timespec none = {0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

int WaitExitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool HasExecutePermission(const struct stat& st) { return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0; }

// Nice value of a priority level and back.
int NiceOfLevel(int level) {
  switch (level) {
    case 0: return 20;
    case 2: return -10;
    case 3: return -20;
    default: return 0;
  }
}

int LevelOfNice(long nice) {
  if (nice > 10) return 0;
  if (nice >= 0) return 1;
  if (nice >= -10) return 2;
  return 3;
}

// The service name of a script file name: without a leading "rc." and without the part
// from its last ".".
std::string ServiceNameOf(std::string name) {
  if (name.compare(0, 3, "rc.") == 0) name.erase(0, 3);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

bool EndsWithBackslash(const std::string& text) { return !text.empty() && text.back() == '\\'; }

// A process of the service's name in a fresh snapshot, or null.
ProcClass* FindServiceProcess(ProcManager& procs, const std::string& name) {
  procs.Clear();
  return procs.GetProcByName(name.c_str());
}

// The script's state for the service operations: false when it cannot be examined.
bool ExamineScript(const std::string& path, bool* executable) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *executable = HasExecutePermission(st);
  return true;
}

// ---------------------------------------------------------------- own daemon

// The process that holds a lock on the open file: 0 when none does, -1 when that cannot
// be told (the holder lives in another pid namespace, or the query failed).
pid_t LockHolder(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &probe) != 0) return -1;
  if (probe.l_type == F_UNLCK) return 0;
  return probe.l_pid > 0 ? probe.l_pid : -1;
}

// The pid written at the start of the lock file; 0 when it holds none.
pid_t PidInFile(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  const std::string value = Trim(std::string(text, static_cast<size_t>(n)));
  if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos) return 0;
  const long long pid = std::stoll(value);
  return pid > 1 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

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

}  // namespace

OwnDaemonStop StopOwnDaemon(const std::string& program, long graceMs, std::string* report) {
  std::string ignored;
  std::string& line = report != nullptr ? *report : ignored;
  const std::string lockPath = GetLockDir() + program;
  // The lock directory may be writable by everyone: a planted link is not followed.
  Fd lock(open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (lock.Get() < 0) {
    const int error = errno;
    line = program + ": " +
           (error == ENOENT ? "no lock file " + lockPath + ": not running, nothing signalled."
                            : "cannot read the lock file " + lockPath + " (" + strerror(error) +
                                  "): nothing signalled.");
    return error == ENOENT ? OwnDaemonStop::kNotRunning : OwnDaemonStop::kRefused;
  }
  const pid_t holder = LockHolder(lock.Get());
  if (holder == 0) {
    line = program + ": the lock file " + lockPath + " is not held: not running, nothing signalled.";
    return OwnDaemonStop::kNotRunning;
  }
  const pid_t pid = PidInFile(lock.Get());
  if (pid == 0 || (holder > 0 && holder != pid)) {
    line = program + ": the lock file " + lockPath + " names no process holding it: nothing signalled.";
    return OwnDaemonStop::kRefused;
  }
  const std::string pidText = std::to_string(pid);
  Fd handle(OpenProcess(pid));
  if (handle.Get() < 0 && errno == ESRCH) {
    line = program + ": process " + pidText + " has ended: nothing signalled.";
    return OwnDaemonStop::kNotRunning;
  }
  const std::string installed = InstalledProgram(program);
  int error = 0;
  const std::string running = RunningProgram(pid, &error);
  if (running.empty()) {
    line = program + ": process " + pidText + " of the lock file cannot be checked (" + strerror(error) +
           "): nothing signalled.";
    return OwnDaemonStop::kRefused;
  }
  if (installed.empty() || running != installed) {
    line = program + ": process " + pidText + " runs " + running + ", not " +
           (installed.empty() ? "this installation's program" : installed) + ": nothing signalled.";
    return OwnDaemonStop::kRefused;
  }
  return EndCheckedProcess(handle.Get(), pid, program, graceMs, &line);
}

OwnDaemonStop StopOwnProgram(const std::string& program, long graceMs, std::string* report) {
  std::string ignored;
  std::string& line = report != nullptr ? *report : ignored;
  struct stat lockInfo {};
  if (lstat((GetLockDir() + program).c_str(), &lockInfo) == 0 || errno != ENOENT) {
    return StopOwnDaemon(program, graceMs, report);
  }
  // No lock file: the processes whose program file is the installation's own.
  const std::string installed = InstalledProgram(program);
  if (installed.empty()) {
    line = program + ": no such program in the installation: nothing signalled.";
    return OwnDaemonStop::kNotRunning;
  }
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

int RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  ArgVector args(argv);
  const pid_t pid = StartChild(args, false, -1);
  if (pid < 0) return -1;
  return WaitExitStatus(pid);
}

int RunProgram(const std::vector<std::string>& argv, const std::string& stdinText) {
  if (argv.empty()) return -1;
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  Fd readEnd(in[0]);
  Fd writeEnd(in[1]);
  ArgVector args(argv);
  const pid_t pid = StartChild(args, false, -1, readEnd.Get());
  readEnd.Reset();
  if (pid < 0) return -1;
  WriteToPipe(writeEnd.Get(), stdinText);
  writeEnd.Reset();
  return WaitExitStatus(pid);
}

// ---------------------------------------------------------------- ProcClass

ProcClass::ProcClass(unsigned long pid, unsigned long ppid, std::string name, std::string fileName, int priority)
    : pid_(pid), ppid_(ppid), name_(std::move(name)), fileName_(std::move(fileName)), priority_(priority) {}

bool ProcClass::Kill() {
  // kill() with 0 or a value that turns negative as pid_t signals whole process groups.
  if (pid_ == 0 || pid_ > 0x7FFFFFFFUL) return false;
  const pid_t pid = static_cast<pid_t>(pid_);
  if (kill(pid, SIGTERM) != 0) return false;
  kill(pid, SIGKILL);
  return true;
}

int ProcClass::GetPriority() { return priority_; }

bool ProcClass::SetPriority(int level) {
  if (level < 0 || level > 3) level = 1;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), NiceOfLevel(level)) != 0) return false;
  priority_ = level;
  return true;
}

std::string ProcClass::GetName() { return name_; }
std::string ProcClass::GetFileName() { return fileName_; }
unsigned long ProcClass::GetPID() { return pid_; }
unsigned long ProcClass::GetPPID() { return ppid_; }

// ---------------------------------------------------------------- ProcManager

bool ProcManager::Update() {
  procs_.clear();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  Fd readEnd(out[0]);
  Fd writeEnd(out[1]);
  ArgVector args({"ps", "xa", "-w", "-o", "pid", "-o", "ppid", "-o", "nice", "-o", "comm", "-o", "command"});
  const pid_t pid = StartChild(args, true, writeEnd.Get());
  writeEnd.Reset();
  if (pid < 0) return false;
  FILE* stream = fdopen(readEnd.Get(), "r");
  if (stream == nullptr) {
    readEnd.Reset();
    WaitExitStatus(pid);
    return false;
  }
  readEnd.Release();  // the stream owns the descriptor now
  char line[1024];
  std::vector<std::string> tokens;
  while (fgets(line, sizeof line, stream) != nullptr) {
    TrimTokenize(tokens, line, ' ', 5);
    if (tokens.size() < 5 || !StrIsInt(tokens[0])) continue;
    procs_.emplace_back(static_cast<unsigned long>(StrToIntDef(tokens[0], 0)),
                        static_cast<unsigned long>(StrToIntDef(tokens[1], 0)), tokens[3], tokens[4],
                        LevelOfNice(StrToIntDef(tokens[2], 0)));
  }
  fclose(stream);
  WaitExitStatus(pid);
  return true;
}

void ProcManager::Clear() { procs_.clear(); }

unsigned long ProcManager::GetProcCount() {
  if (procs_.empty()) Update();
  return static_cast<unsigned long>(procs_.size());
}

ProcClass* ProcManager::GetProcByIndex(unsigned long i) {
  if (i >= GetProcCount()) return nullptr;
  return &procs_[i];
}

ProcClass* ProcManager::GetProcByName(const char* name) {
  if (name == nullptr) return nullptr;
  const std::string wanted = ExtractFileName(name);
  const unsigned long count = GetProcCount();
  for (unsigned long i = 0; i < count; ++i) {
    if (procs_[i].GetName() == wanted) return &procs_[i];
  }
  return nullptr;
}

ProcClass* ProcManager::GetProcByPID(unsigned long pid) {
  const unsigned long count = GetProcCount();
  for (unsigned long i = 0; i < count; ++i) {
    if (procs_[i].GetPID() == pid) return &procs_[i];
  }
  return nullptr;
}

bool ProcManager::IsRunning(const char* name) { return GetProcByName(name) != nullptr; }

bool ProcManager::IsRunning(unsigned long pid) { return GetProcByPID(pid) != nullptr; }

bool ProcManager::CreateNew(const char* command) { return CreateNew(command, 1); }

bool ProcManager::CreateNew(const char* command, unsigned long detach) {
  if (command == nullptr) return false;
  ArgVector args({"sh", "-c", command});
  // The command is not waited for, so it must not stay a zombie of a long-running caller:
  // an intermediate child starts it and ends at once, and the command is then adopted and
  // reaped by the system. Only the intermediate child is waited for, which is immediate.
  const pid_t middle = fork();
  if (middle < 0) return false;
  if (middle == 0) {
    const pid_t child = fork();
    if (child < 0) _exit(1);
    if (child == 0) {
      ResetSignalsInChild();
      if (detach == 1) setsid();
      execve(kBinSh, args.Get(), environ);
      _exit(127);
    }
    _exit(0);
  }
  return WaitExitStatus(middle) == 0;
}

bool ProcManager::CreateNewAndWait(const char* command, long ms) {
  if (command == nullptr) return false;
  return CreateNew(command, 1);
}

bool ProcManager::CreateNewAndWait(const char* command, long ms, unsigned long extra) {
  return CreateNewAndWait(command, ms);
}

// ---------------------------------------------------------------- SvcScriptDirs

SvcScriptDirs SvcScriptDirs::FromEnvironment() {
  SvcScriptDirs dirs;
  const char* value = getenv("KOR_INIT_DIRS");
  if (value == nullptr) return dirs;
  std::vector<std::string> fields;
  Tokenize(fields, value, ':', 3);
  fields.resize(3);
  std::string* targets[3] = {&dirs.initDir, &dirs.rcDir, &dirs.localRcDir};
  for (size_t i = 0; i < 3; ++i) *targets[i] = fields[i].empty() ? "" : IncludePathDelimiter(fields[i]);
  return dirs;
}

// ---------------------------------------------------------------- SvcClass

bool SvcClass::Start(long ms) {
  bool executable = false;
  if (name_.empty() || !ExamineScript(fileName_, &executable) || !executable) return false;
  if (RunProgram({fileName_, "start"}) < 0) return false;
  ProcManager procs;
  if (FindServiceProcess(procs, name_) == nullptr) return false;
  running_ = true;
  return true;
}

bool SvcClass::Stop(long ms) {
  bool executable = false;
  if (name_.empty() || !ExamineScript(fileName_, &executable)) return false;
  bool result = true;
  if (executable) result = RunProgram({fileName_, "stop"}) >= 0;
  // What the script left running is ended only when it is this installation's own
  // daemon: a process that merely has the service's name may be anyone's.
  if (StopOwnDaemon(name_, ms, &stopReport_) == OwnDaemonStop::kStillRunning) result = false;
  if (result) running_ = false;
  return result;
}

std::string SvcClass::StopReport() { return stopReport_; }

bool SvcClass::Restart(long ms, long ms2) {
  bool executable = false;
  if (!running_ || !ExamineScript(fileName_, &executable)) return false;
  if (executable && RunProgram({fileName_, "restart"}) < 0) return false;
  ProcManager procs;
  return FindServiceProcess(procs, name_) != nullptr;
}

std::string SvcClass::GetName() { return name_; }
std::string SvcClass::GetDisplayName() { return displayName_; }
std::string SvcClass::GetFileName() { return fileName_; }
std::string SvcClass::GetDescription() { return description_; }
bool SvcClass::IsRunning() { return running_; }
bool SvcClass::GetAutomatic() { return automatic_; }

bool SvcClass::GetAutomatic(int level) {
  if (level > 6) return false;
  if (level < 0) return automatic_;
  return automaticLevel_[level];
}

bool SvcClass::SetAutomatic(bool automatic) {
  if (name_.empty()) return false;
  automatic_ = automatic;
  return true;
}

bool SvcClass::SetAutomatic(int level, bool automatic) { return level < 7; }

// ---------------------------------------------------------------- SvcManager

bool SvcManager::GetDaemonInfo(const std::string& directory) {
  if (directory.empty() || !DirExists(directory)) return false;
  struct dirent** entries = nullptr;
  const int count = scandir(directory.c_str(), &entries, nullptr, alphasort);
  if (count <= 0) {
    free(entries);
    return false;
  }
  std::unique_ptr<struct dirent*, decltype(&free)> list(entries, &free);
  const std::string dir = IncludePathDelimiter(directory);
  ProcManager procs;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<struct dirent, decltype(&free)> entry(entries[i], &free);
    const std::string path = dir + entry->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    SvcClass svc;
    svc.name_ = ServiceNameOf(entry->d_name);
    svc.displayName_ = svc.name_;
    svc.fileName_ = path;
    svc.description_ = GetDaemonDescr(path);
    svc.running_ = procs.IsRunning(svc.name_.c_str());
    GetDaemonAuto(svc, path);
    svcs_.push_back(std::move(svc));
  }
  return !svcs_.empty();
}

std::string SvcManager::GetDaemonDescr(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string line;
  std::string description;
  // The text of a comment line ("#" dropped, trimmed), or false for any other line.
  auto commentText = [](const std::string& raw, std::string* text) {
    const std::string trimmed = Trim(raw);
    if (trimmed.empty() || trimmed[0] != '#') return false;
    *text = Trim(trimmed.substr(1));
    return true;
  };
  while (std::getline(in, line)) {
    std::string text;
    if (!commentText(line, &text) || !StartsWith(LowerCase(text), "description")) continue;
    const size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    text = Trim(text.substr(colon + 1));
    if (!EndsWithBackslash(text) && !text.empty()) return text;
    if (EndsWithBackslash(text)) text.pop_back();
    description = text;
    while (std::getline(in, line)) {
      if (!commentText(line, &text)) continue;
      if (!EndsWithBackslash(text)) return description + text;
      text.pop_back();
      description += text;
    }
    return description;
  }
  return description;
}

void SvcManager::GetDaemonAuto(SvcClass& service, const std::string& path) {
  service.automatic_ = false;
  for (bool& level : service.automaticLevel_) level = false;
  if (dirs_.localRcDir.empty() || ExtractFilePath(path) != dirs_.localRcDir) return;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !HasExecutePermission(st)) return;
  service.automatic_ = true;
  for (bool& level : service.automaticLevel_) level = true;
}

bool SvcManager::Update() {
  svcs_.clear();
  if (!GetDaemonInfo(dirs_.initDir)) {
    GetDaemonInfo(dirs_.rcDir);
    GetDaemonInfo(dirs_.localRcDir);
  }
  return !svcs_.empty();
}

void SvcManager::Clear() { svcs_.clear(); }

unsigned long SvcManager::GetSvcCount() {
  if (svcs_.empty()) Update();
  return static_cast<unsigned long>(svcs_.size());
}

SvcClass* SvcManager::GetSvcByIndex(unsigned long i) {
  if (i >= GetSvcCount()) return nullptr;
  return &svcs_[i];
}

SvcClass* SvcManager::GetSvcByName(const char* name) {
  if (name == nullptr) return nullptr;
  const unsigned long count = GetSvcCount();
  for (unsigned long i = 0; i < count; ++i) {
    if (svcs_[i].name_ == name) return &svcs_[i];
  }
  return nullptr;
}

bool SvcManager::IsRunning(const char* name) {
  SvcClass* svc = GetSvcByName(name);
  return svc != nullptr && svc->running_;
}

std::string FindOnPath(const std::string& name) {
  const auto runnable = [](const std::string& candidate) {
    struct stat st;
    return stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(candidate.c_str(), X_OK) == 0;
  };
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return runnable(name) ? name : "";
  const char* path = getenv("PATH");
  std::vector<std::string> dirs;
  Tokenize(dirs, path != nullptr && *path != '\0' ? path
                                                  : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           ':');
  for (const std::string& dir : dirs) {
    const std::string candidate = IncludePathDelimiter(dir.empty() ? "." : dir) + name;
    if (runnable(candidate)) return candidate;
  }
  return "";
}
