/*
 * Starts the simulator as a child process, drives it through a pipe on its standard input, and
 * prepares installation directories whose serial settings lead to it. The constructor leaves the
 * child's pid in pid_ and the pipe's write end in control_; Ready, Send and Stop work on these
 * two, and -1 in either means there is nothing to act on. SetUpsKey edits the pwrsrv.cfg that
 * AddSerialUps wrote, so it comes after it. SerialDevice and SerialEnv spell the same device names
 * below the dev directory that LinkStaged creates.
 */
#include "upssimproc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>

namespace korinst {

namespace {

std::string StageFile(const std::string& name) { return std::string(KOR_STAGE_DIR) + "/" + name; }

// KEY = VALUE lines of one section's text replaced, the rest kept as it is.
std::string SetKey(const std::string& text, const std::string& key, const std::string& value) {
  // The key must start a line, so setting PORT leaves a COMMPORT line alone. The line break before
  // the key belongs to the match and $1 puts it back; without it the line would be joined to the
  // one above.
  const std::regex line("(^|\n)" + key + "[ \t]*=[^\n]*");
  return std::regex_replace(text, line, "$1" + key + " = " + value,
                            std::regex_constants::format_first_only);
}

}  // namespace

UpsSim::UpsSim(const std::string& link, const std::string& mode, int family,
               const std::vector<std::string>& extra)
    : link_(link) {
  std::vector<std::string> args = {StageFile("upssim"), "--mode", mode, "--family",
                                   std::to_string(family), "--link", link, "--log",
                                   link + ".frames"};
  args.insert(args.end(), extra.begin(), extra.end());
  int pipeFds[2];
  // Without a pipe no child is started and both members keep -1. Both ends are close-on-exec: the
  // simulator keeps only the copy that dup2 puts on descriptor 0, so closing control_ gives it end
  // of input.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  const std::string out = link + ".out";
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipeFds[0], 0);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and the buffered output
    // inherited from the parent.
    _exit(127);
  }
  close(pipeFds[0]);
  control_ = pipeFds[1];
  // After a failed fork this closes the pipe, so Send refuses from then on.
  if (pid_ < 0) Stop();
}

UpsSim::~UpsSim() { Stop(); }

bool UpsSim::Ready(int ms) const {
  struct stat st {};
  // The wait also ends when the process has exited, so a failed start does not use up all of ms.
  // As it may end for either reason, or by timeout, link and process are tested once more
  // afterwards.
  return pid_ > 0 && WaitUntil([&] {
           return lstat(link_.c_str(), &st) == 0 || waitpid(pid_, nullptr, WNOHANG) == pid_;
         }, ms) && lstat(link_.c_str(), &st) == 0 && Alive(pid_);
}

bool UpsSim::Send(const std::string& command) {
  if (control_ < 0) return false;
  const std::string line = command + "\n";
  // A simulator that has gone must not end the caller with SIGPIPE.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  const bool sent = write(control_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  sigaction(SIGPIPE, &old, nullptr);
  return sent;
}

std::string UpsSim::Output() const { return ReadFile(link_ + ".out"); }

// Can be called repeatedly: both members go back to -1, so the destructor finds nothing left to do
// after an explicit Stop. A negative status from Reap leads to the next, harder step.
void UpsSim::Stop() {
  if (control_ >= 0) {
    Send("quit");
    close(control_);
    control_ = -1;
  }
  if (pid_ > 0) {
    if (Reap(pid_, 3000).status < 0) {
      kill(pid_, SIGTERM);
      if (Reap(pid_, 3000).status < 0 && Alive(pid_)) {
        kill(pid_, SIGKILL);
        Reap(pid_, 3000);
      }
    }
    pid_ = -1;
  }
}

bool LinkStaged(const Installation& install) {
  DIR* dir = opendir(KOR_STAGE_DIR);
  if (!dir) return false;
  bool ok = true;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name == "default") continue;  // copied below
    // A link left by an earlier call counts as success, so the same installation can be staged
    // twice.
    if (symlink(StageFile(name).c_str(), install.file(name).c_str()) != 0 && errno != EEXIST)
      ok = false;
  }
  closedir(dir);
  // The template directory is the installation's own: the configuration
  // programs rename its family description files, which must never reach the
  // staged build that every test shares.
  mkdir(install.file("default").c_str(), 0755);
  if (DIR* templates = opendir(StageFile("default/").c_str())) {
    while (dirent* e = readdir(templates)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      WriteFile(install.file("default/" + name), ReadFile(StageFile("default/" + name)));
    }
    closedir(templates);
  } else {
    ok = false;
  }
  mkdir(install.file("dev").c_str(), 0755);
  return ok;
}

std::string SerialDevice(const Installation& install, int serialPort) {
  return install.file("dev/ttyS" + std::to_string(serialPort - 1));
}

std::string AddSerialUps(const Installation& install, int index, int serialPort, int tcpPort) {
  char name[8];
  std::snprintf(name, sizeof name, "%03d", index);
  const std::string ups = install.file(std::string(name) + "/");
  mkdir(ups.c_str(), 0755);
  // Every default file, pwrsrv.cfg with this unit's driver, port and server port.
  const std::string defaults = StageFile("default/");
  if (DIR* dir = opendir(defaults.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string file = e->d_name;
      if (file == "." || file == "..") continue;
      WriteFile(ups + file, ReadFile(defaults + file));
    }
    closedir(dir);
  }
  std::string cfg = ReadFile(ups + "pwrsrv.cfg");
  cfg = SetKey(cfg, "UPSTYPE", "3");
  cfg = SetKey(cfg, "UPSDL", "lumoradrv");
  cfg = SetKey(cfg, "COMMDL", "rs232");
  cfg = SetKey(cfg, "COMMPORT", std::to_string(serialPort));
  cfg = SetKey(cfg, "PORT", std::to_string(tcpPort));
  WriteFile(ups + "pwrsrv.cfg", cfg);

  // The list is rebuilt from the three-digit directories on disk, so units added earlier stay in
  // it. The set sorts them: 002 and 001 give "0 = 001" and "1 = 002".
  std::set<std::string> units;
  if (DIR* dir = opendir(install.path().c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string entry = e->d_name;
      if (entry.size() == 3 && std::isdigit(entry[0]) && std::isdigit(entry[1]) &&
          std::isdigit(entry[2]))
        units.insert(entry);
    }
    closedir(dir);
  }
  std::ostringstream list;
  list << "[SRVLIST]\n";
  int n = 0;
  for (const auto& unit : units) list << n++ << " = " << unit << "\n";
  WriteFile(install.file("srvlist.cfg"), list.str());
  return ups;
}

bool SetUpsKey(const std::string& upsDir, const std::string& key, const std::string& value) {
  const std::string path = upsDir + "pwrsrv.cfg";
  const std::string before = ReadFile(path);
  const std::string after = SetKey(before, key, value);
  // A missing key returns before the write, leaving the file untouched.
  if (!std::regex_search(before, std::regex("(^|\n)" + key + "[ \t]*="))) return false;
  WriteFile(path, after);
  return true;
}

std::map<std::string, std::string> SerialEnv(const Installation& install) {
  auto env = install.env();
  env["KOR_RS232_DEVICE"] = install.file("dev/ttyS%d");
  return env;
}

}  // namespace korinst
