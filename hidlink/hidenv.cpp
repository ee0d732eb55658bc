#include "hidenv.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "fileutils.h"

namespace hidlink {

std::string SeamVariable(const char* name) {
  // secure_getenv: a set-user-id caller must not let its user redirect device access.
  const char* value = secure_getenv(name);
  return value ? value : "";
}

namespace {
std::string DirOr(const char* variable, const char* fallback) {
  std::string dir = SeamVariable(variable);
  return dir.empty() ? std::string(fallback) : IncludePathDelimiter(dir);
}
}  // namespace

std::string DevRoot() { return DirOr("KOR_HIDLINK_DEVROOT", "/dev/"); }

std::string SysTtyRoot() { return DirOr("KOR_HIDLINK_SYSROOT", "/sys/class/tty/"); }

std::string LockDir() {
  std::string dir = SeamVariable("KOR_HIDLINK_LOCKDIR");
  if (!dir.empty()) return IncludePathDelimiter(dir);
  // Ordinary users search for units too (a console monitor as its user), so their lock
  // lives where every user may create a file and none may remove or replace another's:
  // the system's lock directory, else the temporary one, whichever is a root-owned,
  // world-writable directory with the sticky bit. Every user's process finds the same one.
  for (const char* candidate : {"/var/lock/", "/tmp/"}) {
    struct stat st;
    if (::stat(candidate, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
        (st.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH))
      return candidate;
  }
  return std::string();
}

std::string RootLockDir() {
  // Root's searches take a lock that no other user can open: one held in a shared
  // directory could be held by anyone and would make root's port opens wait and fail.
  // A directory that another user could write is not used, the seam's included.
  auto onlyRootWrites = [](const std::string& dir) {
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  std::string dir = SeamVariable("KOR_HIDLINK_ROOTLOCKDIR");
  if (!dir.empty()) {
    dir = IncludePathDelimiter(dir);
    return onlyRootWrites(dir) ? dir : std::string();
  }
  for (const char* candidate : {"/run/", "/var/run/"})
    if (onlyRootWrites(candidate)) return candidate;
  return std::string();
}

}  // namespace hidlink
