#include "processes.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "convutils.h"
#include "fileutils.h"
#include "strutils.h"
#include "uniquefd.h"

extern char** environ;

namespace {

constexpr const char* kBinSh = "/bin/sh";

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


// Closes every descriptor from 3 on except keep; async-signal-safe, for a child of fork.
void CloseAllBut(int keep) {
  const unsigned int fd = static_cast<unsigned int>(keep);
  if (fd > 3) close_range(3, fd - 1, 0);
  close_range(fd < 3 ? 3 : fd + 1, ~0U, 0);
}

// Starts the program of args without waiting for it. It must not stay a zombie of a
// long-running caller: an intermediate child starts it and ends at once, and the program
// is then adopted and reaped by the system; only the intermediate child is waited for,
// which is immediate. nullFd (when >= 0) becomes the program's standard input, output and
// error. With statusFd >= 0 a watcher process stays between them that waits for the
// program and writes its exit status there (an int, as WaitExitStatus gives it).
bool StartUnwaited(ArgVector& args, bool newSession, int nullFd, int statusFd) {
  const pid_t middle = fork();
  if (middle < 0) return false;
  if (middle == 0) {
    if (statusFd >= 0) {
      const pid_t watcher = fork();
      if (watcher < 0) _exit(1);
      if (watcher > 0) _exit(0);
      // A reader that has gone does not end the watcher before it has exited itself.
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGPIPE, &ignore, nullptr);
    }
    const pid_t child = fork();
    if (child < 0) _exit(1);
    if (child == 0) {
      ResetSignalsInChild();
      if (newSession) setsid();
      if (nullFd >= 0) {
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) dup2(nullFd, fd);
      }
      execve(kBinSh, args.Get(), environ);
      _exit(127);
    }
    if (statusFd < 0) _exit(0);
    // The watcher lives as long as the command and execs nothing: it keeps none of the
    // caller's descriptors, or a daemon's lock (of its open file description) would
    // outlive the daemon while the command runs.
    CloseAllBut(statusFd);
    const int status = WaitExitStatus(child);
    ssize_t ignored = write(statusFd, &status, sizeof status);
    (void)ignored;
    _exit(0);
  }
  return WaitExitStatus(middle) == 0;
}

}  // namespace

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
  entries_.clear();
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
    entries_.emplace_back(static_cast<unsigned long>(StrToIntDef(tokens[0], 0)),
                        static_cast<unsigned long>(StrToIntDef(tokens[1], 0)), tokens[3], tokens[4],
                        LevelOfNice(StrToIntDef(tokens[2], 0)));
  }
  fclose(stream);
  WaitExitStatus(pid);
  return true;
}

ProcClass* ProcManager::GetProcByName(const char* name) {
  if (name == nullptr) return nullptr;
  const std::string wanted = ExtractFileName(name);
  return Find([&](ProcClass& p) { return p.GetName() == wanted; });
}

ProcClass* ProcManager::GetProcByPID(unsigned long pid) {
  return Find([&](ProcClass& p) { return p.GetPID() == pid; });
}

bool ProcManager::IsRunning(const char* name) { return GetProcByName(name) != nullptr; }

bool ProcManager::IsRunning(unsigned long pid) { return GetProcByPID(pid) != nullptr; }

bool ProcManager::CreateNew(const char* command) { return CreateNew(command, 1); }

bool ProcManager::CreateNew(const char* command, unsigned long detach) {
  if (command == nullptr) return false;
  ArgVector args({"sh", "-c", command});
  return StartUnwaited(args, detach == 1, -1, -1);
}

bool ProcManager::CreateNewAndWait(const char* command, long ms) {
  if (command == nullptr) return false;
  return CreateNew(command, 1);
}

bool ProcManager::CreateNewAndWait(const char* command, long ms, unsigned long extra) {
  return CreateNewAndWait(command, ms);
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

bool StartUserCommand(const char* command, int* endFd) {
  if (command == nullptr) return false;
  Fd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.Get() < 0) return false;
  int ends[2] = {-1, -1};
  if (endFd != nullptr && pipe2(ends, O_CLOEXEC) != 0) return false;
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  ArgVector args({"sh", "-c", command});
  if (!StartUnwaited(args, true, null.Get(), writeEnd.Get())) return false;
  if (endFd != nullptr) *endFd = readEnd.Release();
  return true;
}
