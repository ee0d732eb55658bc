#include "korinst.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace korinst {

namespace {

// Orphaned daemons come back to the test process, whose children they were.
[[maybe_unused]] const bool kSubreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;

std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> list;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!extra.count(name)) list.push_back(entry);
  }
  for (const auto& [name, value] : extra) list.push_back(name + "=" + value);
  return list;
}

// The parent process id from /proc, 0 when unknown.
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

}  // namespace

void ReplaceFile(const std::string& path, const std::string& text) {
  WriteFile(path + ".new", text);
  std::filesystem::rename(path + ".new", path);
}

bool WaitUntil(const std::function<bool()>& check, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Installation::Installation() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kordaemon.XXXXXX";
  if (mkdtemp(pattern.data())) path_ = pattern + "/";
  mkdir(lockDir().c_str(), 0755);
  // Also the USB library's search lock directory, root's and every other user's: root's
  // needs a directory that only its owner writes, whatever the umask.
  chmod(lockDir().c_str(), 0755);
  WriteFile(file("korvalent.conf"), "[KORVALENT]\nPATH=" + path_ + "\n");
}

Installation::~Installation() {
  if (path_.empty()) return;
  if (DIR* dir = opendir(lockDir().c_str())) {
    while (dirent* e = readdir(dir)) {
      const pid_t pid = LockPid(lockDir() + e->d_name);
      if (Alive(pid) && ParentOf(pid) == getpid()) {
        kill(pid, SIGKILL);
        Reap(pid, 5000);
      }
    }
    closedir(dir);
  }
  RemoveTree(path_.substr(0, path_.size() - 1));
}

std::string Installation::host(const std::string& program) const {
  const std::string link = file(program + ".host");
  if (symlink((std::string(KOR_STAGE_DIR) + "/" + program).c_str(), link.c_str()) != 0 &&
      errno != EEXIST)
    return "";
  return link;
}

std::map<std::string, std::string> Installation::env() const {
  return {{"KORVALENT_CONF", file("korvalent.conf")},
          {"KOR_LOCK_DIR", lockDir()},
          {"KOR_HIDLINK_LOCKDIR", usbLockDir()},
          {"KOR_HIDLINK_ROOTLOCKDIR", usbLockDir()}};
}

pid_t Spawn(const std::string& program, const std::map<std::string, std::string>& env,
            const std::string& errFile) {
  return Spawn(std::vector<std::string>{program}, env, errFile);
}

pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& errFile) {
  std::vector<std::string> envText = Environment(env);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in >= 0) dup2(in, 0);
    if (err >= 0) {
      dup2(err, 1);
      dup2(err, 2);
    }
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  return pid;
}

Outcome Reap(pid_t pid, int ms) {
  Outcome outcome;
  int wstatus = 0;
  const bool ended = WaitUntil([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; }, ms);
  if (!ended) return outcome;
  if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) outcome.signal = WTERMSIG(wstatus);
  return outcome;
}

Outcome Run(const std::string& program, const std::map<std::string, std::string>& env, int ms) {
  char errPath[] = "/tmp/kordaemon-err.XXXXXX";
  const int fd = mkstemp(errPath);
  if (fd >= 0) close(fd);
  const pid_t pid = Spawn(program, env, errPath);
  Outcome outcome = Reap(pid, ms);
  if (outcome.status < 0 && outcome.signal == 0) {
    kill(pid, SIGKILL);
    Reap(pid, 5000);
  }
  outcome.err = ReadFile(errPath);
  unlink(errPath);
  return outcome;
}

pid_t LockPid(const std::string& lockFile) {
  const std::string text = ReadFile(lockFile);
  return static_cast<pid_t>(std::atoi(text.c_str()));
}

bool Alive(pid_t pid) {
  if (pid <= 0) return false;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

int FreePort(bool keep) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    close(fd);
    return 0;
  }
  // Closed, the port would be free for the next connection's own port before the server
  // binds it; bound without listening, it is kept for a server that binds with
  // SO_REUSEADDR. The descriptor stays open on purpose until the process ends.
  const int port = ntohs(addr.sin_port);
  if (!keep) close(fd);
  return port;
}

PortHolder::PortHolder() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 1) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace korinst
