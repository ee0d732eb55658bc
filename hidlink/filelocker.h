// The lock of the port search. Opening a USB port reads hidlink.cfg, tries the attached
// units and may write a binding; FileLocker keeps that sequence to one caller at a time:
// across processes with an exclusive lock on a file "hidlink.lock", and across the
// threads of one process with a process-wide mutex taken first. Root's processes lock a
// file of their own that only root may open (hidenv.h: RootLockDir), so no other user can
// make root's opens wait; the ordinary users' processes share one in the shared lock
// directory (LockDir). Used by UsbPortWrapper around each open and by the HID port around
// a reconnect.
#pragma once

#include <cstdint>
#include <string>

namespace hidlink {

// How long a port search waits for another one to finish.
constexpr uint32_t kSearchLockTimeoutMs = 20000;

class FileLocker {
 public:
  FileLocker() = default;
  // Releases what the object holds.
  ~FileLocker();
  FileLocker(const FileLocker&) = delete;
  FileLocker& operator=(const FileLocker&) = delete;

  // Waits up to timeoutMs, retrying the file every 100 ms while another holder has it.
  // True when the caller may proceed: the lock is held, or the lock file cannot be used
  // (a link, not a regular file, not open to this user; then only the in-process mutex
  // is held). False when the time ran out; nothing is held then.
  bool lock(uint32_t timeoutMs);
  // Releases the file lock and the mutex. The file stays: removing it could let a new
  // file be locked by one process while another still holds the removed one.
  void unLock();
  // The lock file's path: root's lock directory for root, the shared one for every other
  // user, + "hidlink.lock" ("" when no such directory is known).
  std::string getTmpFilename();

  // Whether the file lock (not only the mutex) is held; for tests.
  bool HoldsFile() const { return descriptor_ >= 0; }

 private:
  int descriptor_ = -1;
  std::string path_;
  bool holdsMutex_ = false;
};

}  // namespace hidlink
