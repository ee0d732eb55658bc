/*
 * Keeps one failure record per thread from BeginStore until EndFailedStore, which turns it into an
 * errno value and, if a reason is known, a note.
 */
#include "storefailure.h"

#include <cerrno>
#include <cstring>

#include "cfgclass.h"
#include "filetext.h"

namespace korcfg {
namespace {

struct Failure {
  // Separate from err, because a failure of unknown reason is recorded with err 0.
  bool recorded = false;
  std::string path;
  int err = 0;
  std::string refusal;
};
// Each thread's store under way.
thread_local Failure t_failure;

}  // namespace

int StoreFailed(const std::string& path, int err) {
  if (!t_failure.recorded) t_failure = {true, path, err, {}};
  return 0;
}

int StoreFailed(const std::string& path, const CfgClass& file) { return StoreFailed(path, file.GetSystemError()); }

int StoreRefused(const std::string& why) {
  // A write failure outranks a refusal, whichever came first: EndFailedStore reads the refusal
  // only when no failure was recorded.
  if (!t_failure.recorded && t_failure.refusal.empty()) t_failure.refusal = why;
  return 0;
}

void BeginStore() { t_failure = Failure(); }

void EndFailedStore() {
  if (!t_failure.recorded) {
    if (!t_failure.refusal.empty()) KeepNote("korcfg: the settings were not stored: " + t_failure.refusal + ".");
    t_failure = Failure();
    errno = EINVAL;
    return;
  }
  const int err = t_failure.err != 0 ? t_failure.err : EIO;
  KeepNote("korcfg: the settings could not be stored: " + t_failure.path + " cannot be written: " +
           std::strerror(err) + ".");
  t_failure = Failure();
  // Set last, since the calls above may change errno.
  errno = err;
}

}  // namespace korcfg
