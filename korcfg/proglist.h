// A power schedule: the ProgListFile of a UPS directory (poweron.rgt or
// poweroff.rgt), a plain array of little-endian int32 local date-times. The
// monitor server asks it for the next entry when it programs the UPS; the
// configuration library's schedule exports edit it for the REST plug-in.
// Every write rewrites the whole file, sorted and without entries earlier than
// now. No locks: one thread uses an object at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korcfgapi.h"

class ProgList {
 public:
  ProgList();
  // Writes the list (whatever the cached flag; nothing without a file name).
  ~ProgList();
  ProgList(const ProgList&) = delete;
  ProgList& operator=(const ProgList&) = delete;

  // Binds the file and reads it (a missing file gives an empty list); 0 for NULL.
  int SetFile(const char* file);
  // The first entry, in the present order, later than now; 0 when there is none.
  int GetNextReg(reg_proglist* reg);
  // Drops past entries, sorts, and returns the number of entries.
  int GetRegCount();
  // Entry index of the present order (no refresh); 0 when out of range.
  int GetRegByIndex(int32_t index, reg_proglist* reg);
  // Appends an entry as given; then 1 when cached, else the result of WriteToFile.
  int AddReg(const reg_proglist* reg);
  // Removes the first entry on the same local day (date-time / 86400 equal);
  // then 1 when cached, else the result of WriteToFile (also when none matched).
  int RemReg(const reg_proglist* reg);
  // Removes every entry; then 1 when cached, else the result of WriteToFile.
  int ClearList();
  // Empties the list and reads the file; false when it cannot be opened.
  bool ReadFromFile();
  // Drops past entries, sorts and replaces the file as a whole; 1 on success.
  int WriteToFile();
  // Drops the entries earlier than now and sorts the rest ascending (stable).
  void RefreshList();
  int FlushCache();
  // While cached, changes stay in memory until FlushCache or destruction.
  void SetCached(bool cached);

  // Test seam: the source of "now" (GetDateTime by default).
  void SetClock(int32_t (*now)()) { now_ = now; }

 private:
  // After a change: 1 when cached, else the result of WriteToFile.
  int Changed();

  std::vector<reg_proglist> entries_;
  std::string file_;
  bool cached_ = false;
  int32_t (*now_)();
};
