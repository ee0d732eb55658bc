// An ordinary user's lock of a directory (flock, as anyone who may read it may take):
// uid and gid 65534 lock a descriptor of the directory and keep it until the object goes.
// Orphaned, the process that took the lock forks, hands its descriptor down and exits:
// the system's list of locks (/proc/locks) still names the process that took it, which
// has ended, while a process nobody can name from there holds it. The test must run as
// root; it signals nothing: the holder ends when the object closes its pipe.
#pragma once

#include <sys/types.h>

#include <string>

namespace korinst {

class UserDirLock {
 public:
  UserDirLock(const std::string& dir, bool orphaned);
  // Lets the lock go (the holder ends; the first process is reaped) and, orphaned, waits
  // until the holder nobody reaps has let it go too, so the next lock finds it free.
  ~UserDirLock();
  UserDirLock(const UserDirLock&) = delete;
  UserDirLock& operator=(const UserDirLock&) = delete;
  // Whether the user locks the directory now.
  bool Locked() const { return locked_; }
  // The process that took the lock, as /proc/locks names it (ended when orphaned).
  pid_t Taker() const { return taker_; }

 private:
  std::string dir_;
  bool orphaned_ = false;
  pid_t taker_ = -1;
  int release_ = -1;
  bool locked_ = false;
  bool reaped_ = false;
};

}  // namespace korinst
