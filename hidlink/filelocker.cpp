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

// Opens the lock file for flock, creating it when missing; -1 with *err set when it
// cannot be used. No link is followed, no FIFO can block the open, and only a regular
// file with one name is taken. A file that exists is opened without O_CREAT (which the
// kernel may refuse on another user's file in a sticky directory). A new file gets
// `mode` whatever the umask: flock needs only a read-only descriptor, so every user who
// may read the file may lock it.
//   root's file (ownOnly): mode 0600 in a directory only root writes, so no other user
//     can open it; a file there that is not root's is not used, and one open to others
//     is closed to them again.
//   the shared file: mode 0644 in the shared lock directory, where every user may
//     create it.
int OpenLockFile(const std::string& path, bool ownOnly, int* err) {
  const mode_t mode = ownOnly ? 0600 : 0644;
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      if (::fchmod(fd, mode) != 0) {
        // Still lockable by this user; others wait no longer than for a held lock.
      }
    } else if (errno == EEXIST) {
      fd = ::open(path.c_str(), flags);  // another process created it just now
    }
  }
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  struct stat st;
  bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  if (usable && ownOnly) {
    usable = st.st_uid == ::geteuid() &&
             ((st.st_mode & 077) == 0 || ::fchmod(fd, mode) == 0);
  }
  if (!usable) {
    ::close(fd);
    *err = EINVAL;
    return -1;
  }
  return fd;
}

bool IsRoot() { return ::geteuid() == 0; }

}  // namespace

FileLocker::~FileLocker() { unLock(); }

std::string FileLocker::getTmpFilename() {
  const std::string dir = IsRoot() ? RootLockDir() : LockDir();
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
    int err = 0;
    const int fd = OpenLockFile(path_, IsRoot(), &err);
    bool locked = false;
    if (fd >= 0) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        locked = true;
      } else {
        err = errno;
        ::close(fd);
      }
    }
    Delay(kRetryPauseMs);
    if (locked) {
      descriptor_ = fd;
      return true;
    }
    // Only another holder is waited for. A file that cannot be used (a link, a device,
    // one this user may not open) is not ours to wait on: whoever planted it must not
    // hold every other user's port opens for the whole time limit.
    if (err != EAGAIN && err != EWOULDBLOCK) return true;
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
