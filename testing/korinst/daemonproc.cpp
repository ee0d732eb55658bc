#include "daemonproc.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "procstat.h"

namespace korinst {

std::map<std::string, std::string> SafeEnv(const Installation& install) {
  for (const char* dir : {"bin", "home", "init.d"}) mkdir(install.file(dir).c_str(), 0700);
  auto env = SerialEnv(install);
  env["PATH"] = install.file("bin") + ":/usr/bin:/bin";
  env["HOME"] = install.file("home");
  env["KOR_INIT_DIRS"] = install.file("init.d");
  return env;
}

bool AddFakeCommand(const Installation& install, const std::string& name, const std::string& program) {
  mkdir(install.file("bin").c_str(), 0700);
  const std::string link = install.file("bin/" + name);
  unlink(link.c_str());
  return symlink(program.c_str(), link.c_str()) == 0 && access(link.c_str(), X_OK) == 0;
}

bool AddFakeScript(const Installation& install, const std::string& name, const std::string& script) {
  mkdir(install.file("bin").c_str(), 0700);
  const std::string path = install.file("bin/" + name);
  const std::string temporary = path + ".tmp";
  WriteFile(temporary, "#!/bin/sh\n" + script);
  // Renamed into place whole, so an agent never runs half a script.
  return chmod(temporary.c_str(), 0755) == 0 && rename(temporary.c_str(), path.c_str()) == 0;
}

void WriteAgentSettings(const Installation& install, int tcpPort, const std::string& shutsrvKeys,
                        const std::string& sections) {
  const std::string path = install.file("pwrcli.cfg");
  const std::string temporary = path + ".tmp";
  WriteFile(temporary, "[SHUTSRV]\nKORSRV=korsrv;127.0.0.1;" + std::to_string(tcpPort) + "\n" + shutsrvKeys +
                           (shutsrvKeys.empty() || shutsrvKeys.back() == '\n' ? "" : "\n") + sections);
  // As an installation keeps it: every user reads the server list (the mail password
  // lives apart, in pwrcli.pwd); only its owner writes it.
  chmod(temporary.c_str(), 0644);
  rename(temporary.c_str(), path.c_str());
}

int ServerConnections(int tcpPort) {
  std::istringstream table(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon == std::string::npos || state != "01") continue;  // 01: established
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == tcpPort) ++count;
  }
  return count;
}

namespace {

// A daemon closes its standard error when it detaches, so a sanitizer's report would
// be lost: in a sanitizer build the report goes to <dir>sanitizer.<pid> instead.
std::map<std::string, std::string> WithSanitizerLog(const Installation& install,
                                                    std::map<std::string, std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const auto given = env.find(name);
    const char* inherited = std::getenv(name);
    const std::string value = given != env.end() ? given->second : (inherited ? inherited : "");
    if (!value.empty()) env[name] = value + ":log_path=" + install.file("sanitizer");
  }
  return env;
}

// Shows every sanitizer report of the installation's processes (on stderr, which the
// test's output keeps); whether there was one.
bool ShowSanitizerReports(const Installation& install) {
  DIR* dir = opendir(install.file("").c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("sanitizer.", 0) != 0) continue;
    found = true;
    std::fprintf(stderr, "sanitizer report %s:\n%s\n", name.c_str(), ReadFile(install.file(name)).c_str());
  }
  closedir(dir);
  return found;
}

}  // namespace

bool Daemon::Start(const std::map<std::string, std::string>& env, std::string* err) {
  if (pid_ > 0) return true;
  const Outcome started = Run(install_.host(program_), WithSanitizerLog(install_, env));
  if (started.status != 0) {
    if (err) *err = started.err;
    return false;
  }
  const pid_t pid = LockPid(install_.lockDir() + program_);
  if (!Alive(pid)) {
    if (err) *err = program_ + ": no live process in its lock file";
    return false;
  }
  pid_ = pid;
  return true;
}

int Daemon::Stop(int ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  Outcome outcome = Reap(pid_, ms);
  if (outcome.status < 0 && outcome.signal == 0) {
    std::fprintf(stderr, "%s (pid %d) did not end within %d ms of SIGTERM; its threads:\n%s", program_.c_str(),
                 static_cast<int>(pid_), ms, DescribeThreads(pid_).c_str());
    kill(pid_, SIGKILL);
    Reap(pid_, 5000);
  } else if (outcome.signal != 0) {
    std::fprintf(stderr, "%s (pid %d) ended by signal %d\n", program_.c_str(), static_cast<int>(pid_),
                 outcome.signal);
  }
  pid_ = -1;
  return ShowSanitizerReports(install_) ? -1 : outcome.status;
}

}  // namespace korinst
