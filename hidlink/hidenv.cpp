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
  // Processes of every user search for units (the monitor daemon as root, a console
  // monitor as its user), so the lock lives where every user may create a file and
  // none may remove or replace another's: the system's lock directory, else the
  // temporary one, whichever is a root-owned, world-writable directory with the
  // sticky bit. Every process of the machine finds the same one.
  for (const char* candidate : {"/var/lock/", "/tmp/"}) {
    struct stat st;
    if (::stat(candidate, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
        (st.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH))
      return candidate;
  }
  return std::string();
}

}  // namespace hidlink
