#include "lockfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config.h"
#include "strutils.h"
#include "uniquefd.h"

namespace {

// How often a start replaces a foreign file that reappears at once (another process
// planting it again) before it gives up.
constexpr int kReplaceAttempts = 4;

// The process that holds a lock on the open file: 0 when none does, -1 when that cannot
// be told (the holder lives in another pid namespace, or the query failed).
pid_t LockHolder(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &probe) != 0) return -1;
  if (probe.l_type == F_UNLCK) return 0;
  return probe.l_pid > 0 ? probe.l_pid : -1;
}

// Whether entries of the directory may be made by someone other than root and this user.
bool OthersMayCreateIn(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != 0 && st.st_uid != geteuid());
}

// Takes away what another user left under the lock file's name in a directory everyone
// may write (root may remove any entry there): a file or link is removed, a directory
// moved aside into a fresh empty directory of ours. False when that fails.
bool RemoveForeign(const std::string& path, std::string* line) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) {
    *line = "replaced the lock file " + path + ", which another user had made.";
    return true;
  }
  if (errno != EISDIR && errno != EPERM) return false;
  std::string aside = path + ".foreign-XXXXXX";
  if (mkdtemp(&aside[0]) == nullptr) return false;
  if (rename(path.c_str(), aside.c_str()) != 0) {
    rmdir(aside.c_str());
    return false;
  }
  *line = "moved the directory " + path + ", which another user had made, to " + aside + ".";
  return true;
}

std::string LockText(pid_t pid) { return std::to_string(static_cast<long>(pid)) + "\n"; }

}  // namespace

std::string GetLockDir() {
  // secure_getenv: a set-user-id start must not let its user move the lock.
  const char* dir = secure_getenv("KOR_LOCK_DIR");
  std::string path = dir && *dir ? dir : "/run/korvalent/";
  if (path.back() != '/') path += '/';
  return path;
}

std::string LockFilePath(const std::string& program) { return GetLockDir() + program; }

uid_t InstallationOwner() {
  const std::string dir = GetKorvalentPath();
  struct stat st {};
  if (dir.empty() || stat(dir.c_str(), &st) != 0) return 0;
  return st.st_uid;
}

bool MayRunDaemons(uid_t uid) { return uid == 0 || uid == InstallationOwner(); }

pid_t PidOfFirstLine(const std::string& text) {
  const std::string value = Trim(text.substr(0, text.find('\n')));
  if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos) return 0;
  const long long pid = std::stoll(value);
  return pid > 1 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

DaemonLock TakeDaemonLock(const std::string& program) {
  DaemonLock lock;
  const std::string dir = GetLockDir();
  const std::string path = dir + program;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    lock.message = "cannot make the lock directory " + dir + ": " + std::strerror(errno) + ".";
    return lock;
  }
  const bool othersMayCreate = OthersMayCreateIn(dir);
  std::string replaced;
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640));
    const int openError = errno;
    struct stat st {};
    const bool trusted = fd.Get() >= 0 && fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                         st.st_uid == geteuid();
    if (!trusted) {
      // A planted link, directory, device or foreign file (an open with O_CREAT of another
      // user's file in a sticky directory may be refused outright by the system).
      const bool opened = fd.Get() >= 0;
      fd.Reset();
      struct stat entry {};
      const bool foreign = lstat(path.c_str(), &entry) == 0 &&
                           !(S_ISREG(entry.st_mode) && entry.st_nlink == 1 && entry.st_uid == geteuid());
      if (foreign && othersMayCreate && RemoveForeign(path, &replaced)) continue;
      lock.message = !opened && !foreign
                         ? "cannot open the lock file " + path + ": " + std::strerror(openError) + "."
                         : "refusing the lock file " + path +
                               ": not a plain file of this user (link, device or foreign owner).";
      return lock;
    }
    lock.message = replaced;
    // Readable by its owner's group at most: a user who may open the file could hold a
    // lock on it and so keep the daemon from starting.
    if ((st.st_mode & 07777) != 0640) fchmod(fd.Get(), 0640);
    if (lockf(fd.Get(), F_TLOCK, 0) != 0) {
      const int error = errno;
      if (error == EACCES || error == EAGAIN) {
        lock.result = DaemonLock::Result::kHeld;
        const pid_t holder = LockHolder(fd.Get());
        lock.holder = holder > 0 ? holder : 0;
        return lock;
      }
      lock.message = "cannot lock the lock file " + path + ": " + std::strerror(error) + ".";
      return lock;
    }
    // Written whole: the old content goes, so no older and longer id leaves a tail. The
    // lock covers the file whatever its length.
    const std::string text = LockText(getpid());
    if (ftruncate(fd.Get(), 0) != 0 ||
        pwrite(fd.Get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      lock.message = "cannot write the lock file " + path + ": " + std::strerror(errno) + ".";
      return lock;
    }
    lock.result = DaemonLock::Result::kTaken;
    lock.fd = fd.Release();
    return lock;
  }
  lock.message = "the lock file " + path + " is made again by another user each time it is replaced.";
  return lock;
}

LockReading ReadDaemonLock(const std::string& program) {
  LockReading reading;
  const std::string path = LockFilePath(program);
  // The directory may have been pointed at one everyone writes: a link is not followed.
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    reading.error = errno;
    if (reading.error == ENOENT) return reading;
    reading.state = LockReading::State::kRefused;
    reading.why = "cannot read the lock file " + path + " (" + std::strerror(reading.error) + ")";
    return reading;
  }
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (st.st_uid != 0 && st.st_uid != InstallationOwner())) {
    reading.state = LockReading::State::kRefused;
    reading.why = "the lock file " + path + " is not a plain file of root or of the installation's owner";
    return reading;
  }
  char text[64] = {};
  const ssize_t n = pread(fd.Get(), text, sizeof text - 1, 0);
  reading.pid = n > 0 ? PidOfFirstLine(std::string(text, static_cast<size_t>(n))) : 0;
  const pid_t holder = LockHolder(fd.Get());
  if (holder == 0) {
    reading.state = LockReading::State::kNotHeld;
    return reading;
  }
  if (reading.pid == 0 || (holder > 0 && holder != reading.pid)) {
    reading.state = LockReading::State::kRefused;
    reading.why = "the lock file " + path + " names no process holding it";
    return reading;
  }
  reading.state = LockReading::State::kHeld;
  return reading;
}
