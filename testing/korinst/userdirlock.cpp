#include "userdirlock.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korinst {

UserDirLock::UserDirLock(const std::string& dir, bool orphaned) : dir_(dir), orphaned_(orphaned) {
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(release, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  taker_ = fork();
  if (taker_ == 0) {
    close(ready[0]);
    close(release[1]);
    // Whatever the test does, the holder does not outlive it by much.
    alarm(600);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    char byte = 0;
    if (fd >= 0 && setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
        setresuid(65534, 65534, 65534) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      byte = 1;
    }
    if (byte == 1 && orphaned) {
      const pid_t holder = fork();
      if (holder < 0) _exit(1);
      if (holder > 0) {
        // Ends once the holder runs: the lock is its descriptor's now.
        _exit(write(ready[1], &byte, 1) == 1 ? 0 : 1);
      }
      close(ready[1]);
      // Until the test closes its end.
      _exit(read(release[0], &byte, 1) >= 0 ? 0 : 1);
    }
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    _exit(read(release[0], &byte, 1) >= 0 ? 0 : 1);
  }
  close(ready[1]);
  close(release[0]);
  release_ = release[1];
  char byte = 0;
  locked_ = taker_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 1;
  close(ready[0]);
  if (orphaned && taker_ > 0) {
    // Gone before the test goes on: the list names a process that has ended.
    reaped_ = waitpid(taker_, nullptr, 0) == taker_;
  }
}

UserDirLock::~UserDirLock() {
  if (release_ >= 0) close(release_);
  if (taker_ > 0 && !reaped_) waitpid(taker_, nullptr, 0);
  if (!orphaned_ || !locked_) return;
  // The holder is nobody's child here: it ends on its own once it reads the closed pipe.
  const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  for (int i = 0; i < 3000; ++i) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      flock(fd, LOCK_UN);
      break;
    }
    usleep(10000);
  }
  close(fd);
}

}  // namespace korinst
