// An ordinary user's lock of a directory kept by a program the user runs after taking it:
// the test's waiting program (common/tests/idwait.c) as it is, or a copy made root's and
// set-user-id, as su or passwd left at their prompt keep the descriptor they were handed.
// The test must run as root; it signals nothing: the program ends when its input closes.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "testfiles.h"

namespace korinst {

// The waiting program in a directory every user may enter: "idwait" as built and
// "idwait-suid", a copy made root's and set-user-id. Ready() is false when they cannot be
// laid out.
class WaitingPrograms {
 public:
  explicit WaitingPrograms(const std::string& built) {
    std::ifstream in(built, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ready_ = in.good() && !bytes.empty() && chmod(dir_.path().c_str(), 0755) == 0;
    for (const std::string name : {"idwait", "idwait-suid"}) {
      WriteFile(dir_ / name, bytes);
      ready_ = ready_ && chown((dir_ / name).c_str(), 0, 0) == 0 &&
               chmod((dir_ / name).c_str(), name == "idwait" ? 0755 : 04755) == 0;
    }
  }
  bool Ready() const { return ready_; }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  bool ready_ = false;
};

// An ordinary user's process (65534) that locks a directory (flock) and then runs one of
// the waiting programs, handing it the locked descriptor. waitForLock: the process waits
// in flock while another holds the lock, and runs the program once it has it (as when the
// user's child takes the lock the moment a monitor stops); otherwise it gives up at once.
// The program ends when the object goes.
class UserHoldingDir {
 public:
  UserHoldingDir(const std::string& dir, const std::string& program, bool waitForLock = false) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      alarm(600);
      if (dup2(in[0], 0) != 0 || dup2(out[1], 1) != 1) _exit(1);
      // Not close-on-exec: the program keeps it, and the lock with it.
      const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
          setresuid(65534, 65534, 65534) != 0 || flock(fd, waitForLock ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        _exit(1);
      }
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(1);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (!waitForLock) Running();
  }
  ~UserHoldingDir() {
    // Never seen running: it may still wait in flock for a lock nobody lets go; it is the
    // test's own child.
    if (output_ >= 0 && pid_ > 0) kill(pid_, SIGKILL);
    if (output_ >= 0) close(output_);
    if (input_ >= 0) close(input_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  UserHoldingDir(const UserHoldingDir&) = delete;
  UserHoldingDir& operator=(const UserHoldingDir&) = delete;
  // Whether the program runs with the lock: waits for its first line (60 s at most).
  bool Running() {
    if (output_ < 0) return running_;
    char text[64] = {};
    size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got < sizeof text - 1 && std::string(text, got).find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd ready{output_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) break;
      const ssize_t n = read(output_, text + got, sizeof text - 1 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(output_);
    output_ = -1;
    unsigned ids[3] = {};
    running_ = pid_ > 0 && std::sscanf(text, "%u %u %u", &ids[0], &ids[1], &ids[2]) == 3;
    effective_ = ids[1];
    return running_;
  }
  pid_t Pid() const { return pid_; }
  // The program's effective user once Running(): 0 where the set-user-id copy takes effect.
  uid_t Effective() const { return effective_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool running_ = false;
  uid_t effective_ = 65534;
};

}  // namespace korinst
