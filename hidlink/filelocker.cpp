#include "filelocker.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "hidenv.h"
#include "thclass.h"

namespace hidlink {

namespace {

// One search-and-bind per process at a time: the file lock alone does not order two
// threads that share nothing but the process. A flag under a mutex rather than a timed
// mutex: ThreadSanitizer does not see a timed mutex's timed lock and would report every
// unlock as one of an unlocked mutex.
std::mutex g_searchMutex;
std::condition_variable g_searchFree;
bool g_searchBusy = false;

bool TakeSearch(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(g_searchMutex);
  if (!g_searchFree.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return !g_searchBusy; }))
    return false;
  g_searchBusy = true;
  return true;
}

void ReleaseSearch() {
  {
    std::lock_guard<std::mutex> lock(g_searchMutex);
    g_searchBusy = false;
  }
  g_searchFree.notify_one();
}

constexpr uint32_t kRetryPauseMs = 100;

}  // namespace

FileLocker::~FileLocker() { unLock(); }

std::string FileLocker::getTmpFilename() {
  const std::string dir = LockDir();
  return dir.empty() ? std::string() : dir + "hidlink.lock";
}

bool FileLocker::lock(uint32_t timeoutMs) {
  if (holdsMutex_) return true;
  if (path_.empty()) path_ = getTmpFilename();
  const uint32_t start = GetMonotonicTick();
  if (!TakeSearch(timeoutMs)) return false;
  holdsMutex_ = true;
  if (path_.empty()) return true;

  for (;;) {
    if (GetMonotonicTick() - start > timeoutMs) {
      unLock();
      return false;
    }
    // Read-only is enough for flock, so users who may not write the lock directory can
    // still take a lock file that the administrator's processes created. No links are
    // followed and no FIFO can block the open.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                    0644);
    int err = 0;
    bool locked = false;
    if (fd < 0) {
      err = errno;
    } else {
      struct stat st;
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = EINVAL;  // not a lock file: proceed without it
      } else if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        locked = true;
      } else {
        err = errno;
      }
      if (!locked) ::close(fd);
    }
    Delay(kRetryPauseMs);
    if (locked) {
      descriptor_ = fd;
      return true;
    }
    if (err != EACCES && err != EAGAIN && err != EWOULDBLOCK) return true;
  }
}

void FileLocker::unLock() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
  if (holdsMutex_) {
    holdsMutex_ = false;
    ReleaseSearch();
  }
}

}  // namespace hidlink
