/*
 * Holds a UPS directory for one monitor by keeping the two descriptors that HoldDirectory returns
 * until Release. Failure fills the error text, while success may leave a note on how the directory
 * is held.
 */
#include "upsdirhold.h"

#include "lockfile.h"

bool UpsDirHold::Take(const std::string& dir, std::string* error, std::string* note) {
  // An earlier hold goes first, so taking the same directory again does not meet this object's own
  // lock, and a failed call leaves nothing held.
  Release();
  note->clear();
  const DirectoryHold hold = HoldDirectory(dir, kUpsDirHoldFile);
  if (hold.result == DaemonLock::Result::kHeld) {
    *error = "the UPS directory " + dir + " is in use by another monitor (" +
             (hold.holder > 0 ? "process " + std::to_string(hold.holder) : std::string("a process of another user")) +
             " holds " + hold.message + "): it is left to that one";
    return false;
  }
  if (hold.result != DaemonLock::Result::kTaken) {
    *error = "the UPS directory " + dir + " cannot be held: " + hold.message;
    return false;
  }
  dir_.Reset(hold.dirFd);
  file_.Reset(hold.fileFd);
  // With a successful result, a message means the directory's own lock is the hold, and it takes
  // precedence over lockedBy.
  if (!hold.message.empty()) {
    *note = "the UPS directory " + dir + " is held by a lock of the directory itself (" + hold.message +
            "); still one monitor writes it";
  } else if (!hold.lockedBy.empty()) {
    *note = "the UPS directory " + dir + " is also locked by " + hold.lockedBy +
            ", which no monitor is shown to hold: it is monitored all the same";
  }
  return true;
}

void UpsDirHold::Release() {
  file_.Reset();
  dir_.Reset();
}
