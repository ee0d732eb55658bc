// The monitor's hold of its UPS directory: one monitor writes a UPS directory, whichever
// program runs it (korsrv's request server, the in-process client library) and whichever
// lock directory it was given. Taken before anything of the directory is written (its
// logs emptied or rotated, its stale files removed, its events logged) and kept until the
// monitor has stopped. The lock is the base library's HoldDirectory: the file
// kUpsDirHoldFile in the directory and the directory itself.
#pragma once

#include <string>

#include "uniquefd.h"

// The file of a UPS directory whose lock is the monitor's hold of the directory.
constexpr char kUpsDirHoldFile[] = "pwrsrv.lck";

class UpsDirHold {
 public:
  // Takes the hold of dir (ends with "/"). True when taken; false with *error one
  // sentence (no final period) naming the directory and, when another monitor holds it,
  // the holder. A hold taken without the file (a read-only or full file system) gives
  // true and *note a sentence saying so, for the caller's log; so does a hold taken
  // while a lock of the directory that no monitor is shown to hold stands (another
  // user's, or one whose process cannot be named); else *note is empty.
  bool Take(const std::string& dir, std::string* error, std::string* note);
  void Release();
  bool Held() const { return dir_.Valid(); }

 private:
  Fd dir_;
  Fd file_;
};
