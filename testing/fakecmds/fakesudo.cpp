// fakesudo: a stand-in for sudo in tests of the quillarend shell's elevation.
// Put a copy named "sudo" first on PATH. It speaks the part of sudo that the
// shell uses: "-V" answers a version line; "-S PROGRAM ARGS..." prompts
// "[sudo] password for USER: " on standard error, reads the password from
// standard input, says "Sorry, try again." for a wrong one and gives up after
// the third with "sudo: 3 incorrect password attempts" (status 1). A right
// password runs PROGRAM as root in a child process; fakesudo stays its parent,
// passes SIGTERM, SIGINT, SIGHUP and SIGQUIT on and ends with its status.
//
// Its settings lie in "fakesudo.conf" beside the running file, KEY=VALUE lines:
//   user=NAME        the one user allowed (default: any)
//   password=TEXT    the password; empty or absent: no password is asked
//                    (as while sudo's credentials are still valid)
//   log=PATH         appends one line per start ("run uid=N PROGRAM ARGS")
// To reach root for a normal user, the test installs the copy owned by root
// with the set-user-id bit; the settings file must then be owned by root and
// not writable by others, or fakesudo refuses to run.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kTries = 3;
pid_t g_child = -1;

void usage() {
  std::printf(
      "usage: fakesudo -V | -S PROGRAM [ARG...] | --help\n"
      "A stand-in for sudo in tests (install a copy named \"sudo\" first on PATH).\n"
      "  -V                  print a version line, exit 0\n"
      "  -S PROGRAM ARG...   ask the password on standard input (prompt \"[sudo] password\n"
      "                      for USER: \" on standard error), three tries, then run\n"
      "                      PROGRAM (an absolute path) as root in a child process\n"
      "Settings in fakesudo.conf beside the program: user=NAME, password=TEXT (empty: no\n"
      "question), log=PATH. For a normal user the copy must be owned by root with the\n"
      "set-user-id bit and the settings file owned by root, not writable by others.\n");
}

std::string ownDir() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string dir(path);
  const size_t slash = dir.rfind('/');
  return slash == std::string::npos ? "." : dir.substr(0, slash);
}

bool loadSettings(std::map<std::string, std::string>* settings) {
  const std::string path = ownDir() + "/fakesudo.conf";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // Trust settings only as far as their owner could have been sudo itself.
  if (::geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))) return false;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    (*settings)[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return true;
}

// Reads one line from standard input a byte at a time (as sudo does, so that
// what follows stays for the program). False at the end of the input.
bool readLine(std::string* line) {
  line->clear();
  char c;
  for (;;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n == 0) return !line->empty();
    if (n < 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

void say(const std::string& text) {
  const ssize_t ignored = ::write(2, text.data(), text.size());
  (void)ignored;
}

void passOn(int sig) {
  if (g_child > 0) ::kill(g_child, sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    usage();
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "-V") == 0) {
    std::printf("Sudo version 1.9.13p3 (fakesudo)\n");
    return 0;
  }
  if (argc < 3 || std::strcmp(argv[1], "-S") != 0 || argv[2][0] != '/') {
    usage();
    return 1;
  }
  std::map<std::string, std::string> settings;
  if (!loadSettings(&settings)) {
    say("sudo: fakesudo.conf missing or not trusted\n");
    return 1;
  }
  const passwd* pw = ::getpwuid(::getuid());
  const std::string user = pw ? pw->pw_name : std::to_string(::getuid());
  if (settings.count("user") && settings["user"] != user) {
    say(user + " is not in the sudoers file.\n");
    return 1;
  }

  const std::string password = settings["password"];
  if (!password.empty()) {
    bool right = false;
    for (int attempt = 1; attempt <= kTries && !right; ++attempt) {
      say("[sudo] password for " + user + ": ");
      std::string typed;
      if (!readLine(&typed)) {
        say("\nsudo: no password was provided\n");
        return 1;
      }
      right = typed == password;
      if (!right && attempt < kTries) say("Sorry, try again.\n");
    }
    if (!right) {
      say("sudo: " + std::to_string(kTries) + " incorrect password attempts\n");
      return 1;
    }
  }

  if (settings.count("log")) {
    std::string line = "run uid=" + std::to_string(::getuid());
    for (int i = 2; i < argc; ++i) line += std::string(" ") + argv[i];
    const int fd = ::open(settings["log"].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      line += "\n";
      const ssize_t ignored = ::write(fd, line.data(), line.size());
      (void)ignored;
      ::close(fd);
    }
  }

  // The program runs as root, with the loader's variables dropped and, as sudo
  // does, the invoking user named in SUDO_UID, SUDO_GID and SUDO_USER.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_", 3) != 0 && std::strncmp(*e, "SUDO_", 5) != 0) env.emplace_back(*e);
  env.push_back("SUDO_UID=" + std::to_string(::getuid()));
  env.push_back("SUDO_GID=" + std::to_string(::getgid()));
  env.push_back("SUDO_USER=" + user);
  std::vector<char*> rawEnv;
  for (std::string& e : env) rawEnv.push_back(e.data());
  rawEnv.push_back(nullptr);

  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(sig, passOn);
  g_child = ::fork();
  if (g_child == 0) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) ::_exit(126);
    }
    ::execve(argv[2], argv + 2, rawEnv.data());
    say(std::string("sudo: ") + argv[2] + ": command not found\n");
    ::_exit(127);
  }
  if (g_child < 0) return 1;
  int status = 0;
  while (::waitpid(g_child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
