#include "hidenv.h"

#include <stdlib.h>

#include "config.h"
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
  // Beside hidlink.cfg, whose changes the lock guards: a directory that only the
  // administrator writes, so no other user can plant a file or link under the lock's name.
  return GetKorvalentPath();
}

}  // namespace hidlink
