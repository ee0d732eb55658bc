/*
 * Opens a pseudo-terminal pair, sets its slave side to raw mode and keeps both descriptors until
 * destruction. The constructor reports failure through error_ and a master_ of -1, so callers
 * check ok() first. The speed is read through the master, while unread input is counted on the
 * slave.
 */
#include "pty.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace upssim {

int32_t SlaveBaudOf(int masterFd);  // ptybaud.cpp: needs the kernel's termios2, not <termios.h>

Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    error_ = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
    if (master_ >= 0) close(master_);
    master_ = -1;
    return;
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    error_ = "ptsname failed";
    close(master_);
    master_ = -1;
    return;
  }
  slavePath_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios t;
  if (slave_ < 0 || tcgetattr(slave_, &t) != 0) {
    error_ = std::string("cannot open ") + name + ": " + strerror(errno);
    if (slave_ >= 0) close(slave_);
    close(master_);
    // Both are reset so that ok() is false and the destructor does not close these numbers again.
    master_ = slave_ = -1;
    return;
  }
  // Raw line both ways: no echo of the simulator's replies back to itself, no translation.
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  tcsetattr(slave_, TCSANOW, &t);
  // Reads and writes on the master return at once instead of blocking.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
  if (!linkPath_.empty()) unlink(linkPath_.c_str());
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

int32_t Pty::SlaveBaud() const { return ok() ? SlaveBaudOf(master_) : 0; }

int Pty::SlavePending() const {
  int n = 0;
  if (slave_ < 0 || ioctl(slave_, FIONREAD, &n) != 0) return -1;
  return n;
}

bool Pty::Link(const std::string& path) {
  if (!ok() || path.empty()) return false;
  char target[256];
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n >= 0) unlink(path.c_str());  // a stale link of an earlier run; never a real file
  if (symlink(slavePath_.c_str(), path.c_str()) != 0) {
    error_ = "cannot link " + path + ": " + strerror(errno);
    return false;
  }
  // Recorded only after symlink succeeds, so the destructor never unlinks a path this object did
  // not create.
  linkPath_ = path;
  return true;
}

}  // namespace upssim
