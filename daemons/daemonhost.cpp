#include "daemonhost.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config.h"
#include "korversion.h"
#include "lockfile.h"
#include "srvdl.h"
#include "thclass.h"

std::atomic<std::sig_atomic_t> ServerRunning{0};
static_assert(std::atomic<std::sig_atomic_t>::is_always_lock_free, "the SIGTERM handler writes the flags");

namespace {

// The one binding of the process, alive until exit.
SrvDL srvDL;
// Held open for the life of the process: closing it would drop the lock.
int lockFd = -1;
// A SIGTERM that came before the wait loop began is remembered here, so a
// daemon told to stop while its service was starting stops once it has started.
// Atomic, like ServerRunning: the handler runs on whichever thread the signal finds,
// often one of the service's own, not on the main thread that reads the flags.
std::atomic<std::sig_atomic_t> termRequested{0};
// Self-pipe that wakes the wait loop, so the idle daemon sleeps instead of
// polling the run flag every millisecond.
int wakeRead = -1;
int wakeWrite = -1;
// Write end of the pipe on which the daemon tells the parent of the fork that
// its service runs; closed without a byte when the daemon ends before that.
int startReportFd = -1;
// How long the parent of the fork waits for that report. A start tries each
// UPS directory's driver for up to about 6 s, so this allows many of them.
constexpr uint32_t kStartReportWaitMs = 120000;

void Message(const DaemonProfile& profile, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", profile.program, text.c_str());
}

// Parent of the fork: waits for the daemon's start report and ends with the
// daemon's outcome, so that whoever started the program sees a failed start.
[[noreturn]] void AwaitStartReport(const DaemonProfile& profile, pid_t daemon, int fd) {
  const uint32_t begin = GetMonotonicTick();
  for (;;) {
    const uint32_t elapsed = GetMonotonicTick() - begin;
    if (elapsed >= kStartReportWaitMs) {
      Message(profile, "still starting after " + std::to_string(kStartReportWaitMs / 1000) +
                           " s; it goes on as process " + std::to_string(daemon) + ".");
      std::exit(0);
    }
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(kStartReportWaitMs - elapsed));
    if (ready <= 0) continue;  // interrupted, or the deadline: checked above
    char status = 0;
    const ssize_t n = read(fd, &status, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1) std::exit(static_cast<unsigned char>(status));
    // The daemon ended before its service ran; its exit status says how.
    int wstatus = 0;
    pid_t reaped;
    do {
      reaped = waitpid(daemon, &wstatus, 0);
    } while (reaped < 0 && errno == EINTR);
    std::exit(reaped == daemon && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1);
  }
}

// Points standard input, output and error at /dev/null, so that the caller's terminal or
// pipe is neither held open (a "start | cat" ends when the start does) nor able to end
// the daemon when its reader goes. The commands the daemon starts inherit the same.
void DetachStandardStreams() {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) dup2(null, fd);
  if (null > STDERR_FILENO) close(null);
}

void ReportStarted() {
  if (startReportFd < 0) return;  // started by init: its streams are the system's log
  const char ok = 0;
  ssize_t written;
  do {
    written = write(startReportFd, &ok, 1);
  } while (written < 0 && errno == EINTR);
  close(startReportFd);
  startReportFd = -1;
  DetachStandardStreams();
}

// The program file that /proc/<process>/exe names; "" when it cannot be read.
std::string ProgramOf(const std::string& process) {
  char target[PATH_MAX + 1];
  const ssize_t n = readlink(("/proc/" + process + "/exe").c_str(), target, PATH_MAX);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// Takes the lock file (lockfile.h: where it lives and when it may be trusted); ends the
// process when another instance holds it or it cannot be taken.
void TakeLockFile(const DaemonProfile& profile) {
  DaemonLock lock = TakeDaemonLock(profile.lockName);
  switch (lock.result) {
    case DaemonLock::Result::kTaken:
      if (!lock.message.empty()) Message(profile, lock.message);
      lockFd = lock.fd;
      return;
    case DaemonLock::Result::kHeld: {
      // This start did not start anything: the control scripts, which answer 0 for the
      // start of a running service, tell from the lock whose daemon runs.
      std::string holder = lock.holder > 0 ? "process " + std::to_string(lock.holder) : "another process";
      const std::string theirs = lock.holder > 0 ? ProgramOf(std::to_string(lock.holder)) : "";
      const std::string ours = ProgramOf("self");
      if (!theirs.empty() && theirs != ours) holder += " of " + theirs + ", not of " + ours;
      Message(profile, "the lock file " + LockFilePath(profile.lockName) + " is held by " + holder +
                           ": another instance is running.");
      std::exit(1);
    }
    case DaemonLock::Result::kFailed:
      Message(profile, lock.message);
      std::exit(1);
  }
}

void WaitForTermSignal() {
  ServerRunning = 1;
  if (termRequested) ServerRunning = 0;
  while (ServerRunning) {
    if (wakeRead < 0) {
      Delay(1);
      continue;
    }
    pollfd pfd{wakeRead, POLLIN, 0};
    if (poll(&pfd, 1, -1) > 0) {
      char drain[16];
      while (read(wakeRead, drain, sizeof drain) > 0) {
      }
    }
  }
}

}  // namespace

void OnTermSignal(int signo) {
  if (signo != SIGTERM) return;
  const int savedErrno = errno;
  termRequested = 1;
  if (ServerRunning) ServerRunning = 0;
  if (wakeWrite >= 0) {
    const char wake = 1;
    if (write(wakeWrite, &wake, 1) < 0) {
      // A full pipe already holds a wake-up.
    }
  }
  errno = savedErrno;
}

void Daemonize(const DaemonProfile& profile) {
  if (getppid() != 1) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
      Message(profile, std::string("cannot create the start report pipe: ") + std::strerror(errno) + ".");
      std::exit(1);
    }
    const pid_t child = fork();
    if (child < 0) {
      Message(profile, std::string("fork failed: ") + std::strerror(errno) + ".");
      std::exit(1);
    }
    if (child > 0) {
      close(report[1]);
      AwaitStartReport(profile, child, report[0]);
    }
    close(report[0]);
    startReportFd = report[1];
    setsid();
  }

  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead = wake[0];
    wakeWrite = wake[1];
  }
  std::signal(SIGTSTP, SIG_IGN);
  std::signal(SIGTTOU, SIG_IGN);
  std::signal(SIGTTIN, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = OnTermSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);

  // Only once a SIGTERM is caught: a stop sent as soon as the lock names this process is
  // remembered, never the default end that would leave the starter without a report.
  TakeLockFile(profile);
}

int StartServer(const DaemonProfile& profile) {
  const std::string path = GetKorvalentPath() + profile.library;
  if (!srvDL.Load(path)) {
    srvDL.Unload();  // a library lacking an export stays open otherwise
    std::fprintf(stderr, "%s: Erro ao carregar a biblioteca %s.\n", profile.program, path.c_str());
    return 0;
  }
  return srvDL.Start() != 0 ? 1 : 0;
}

void StopServer() {
  srvDL.Stop();
  srvDL.Unload();
}

// Whether a log of the installation (its own directory or a UPS directory in it)
// was written at or after `since`: only then can the logs tell why a start failed.
static bool LogWrittenSince(const std::string& dir, const timespec& since) {
  const auto written = [&](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_mtim.tv_sec > since.tv_sec ||
            (st.st_mtim.tv_sec == since.tv_sec && st.st_mtim.tv_nsec >= since.tv_nsec));
  };
  const auto isLog = [](const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0;
  };
  DIR* top = opendir(dir.c_str());
  if (!top) return false;
  bool found = false;
  while (const dirent* entry = readdir(top)) {
    const std::string name = entry->d_name;
    if (isLog(name)) found = found || written(dir + name);
    const bool upsDir = name.size() == 3 && std::isdigit(static_cast<unsigned char>(name[0])) &&
                        std::isdigit(static_cast<unsigned char>(name[1])) &&
                        std::isdigit(static_cast<unsigned char>(name[2]));
    if (upsDir) {
      for (const char* log : {"pwrsrv.log", "tcpipsrv.log"}) found = found || written(dir + name + "/" + log);
    }
  }
  closedir(top);
  return found;
}

// The answer to the daemon's arguments: -1 when there are none (the daemon runs), else
// the exit status once the usage or the version has been printed.
static int AnswerArguments(const DaemonProfile& profile, int argc, char** argv) {
  if (argc <= 1) return -1;
  const std::string arg = argv[1];
  if (argc == 2 && arg == "--version") {
    std::printf("%s (Korvalent) %s\n", profile.program, KORVALENT_VERSION);
    return 0;
  }
  const bool help = argc == 2 && arg == "--help";
  std::fprintf(help ? stdout : stderr,
               "Usage: %s [--help | --version]\n"
               "Runs %s of the Korvalent installation as a daemon; takes no other arguments.\n"
               "Start and stop it with its init script (/etc/init.d/%s) or systemd.\n",
               profile.program, profile.what, profile.program);
  return help ? 0 : 2;
}

int RunDaemon(const DaemonProfile& profile, int argc, char** argv) {
  const int answered = AnswerArguments(profile, argc, argv);
  if (answered >= 0) return answered;
  timespec begun {};
  clock_gettime(CLOCK_REALTIME, &begun);
  const std::string dir = GetKorvalentPath();
  if (!MayRunDaemons(geteuid())) {
    Message(profile, "refusing to run as user " + std::to_string(geteuid()) + ": the installation " + dir +
                         " belongs to user " + std::to_string(InstallationOwner()) + "; start it as root.");
    return 4;
  }
  if (!dir.empty() && chdir(dir.c_str()) != 0) {
    // The service finds its files by full path; the working directory is a courtesy.
  }
  Daemonize(profile);
  if (!StartServer(profile)) {
    if (srvDL.IsLoaded()) {
      // Whatever part of the service did start is stopped before the library
      // goes away with the process, so no thread of it runs in unloaded code.
      Message(profile, std::string("the service did not start (SrvStart of ") + profile.library + " failed)" +
                           (LogWrittenSince(dir, begun) ? "; its logs tell why." : "."));
      StopServer();
    }
    return 1;
  }
  ReportStarted();
  WaitForTermSignal();
  StopServer();
  return 0;
}
