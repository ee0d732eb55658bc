// The browse lists of korbrws.cfg: a tree of groups (which nest), computers in
// groups and UPS units on computers, with the date of the last change so that
// a browsing client can tell whether its copy is current. Behind the
// OpenBrwsList handle of korcfg.so.
//
// Sections GROUPS ("name;parent"), COMPUTERS ("name;ip;group") and NOBREAKS
// ("name;ip;port;computer") are keyed by decimal ids; owners are -1 for none,
// and a UPS entry carries a copy of its computer's address. Entries whose key
// is no number or whose fields are missing count in the section counts but are
// invisible to every scan (owner look-ups, id choice, cascades).
//
// Changes stay in memory until a flush (a non-zero flush argument, the inner
// steps of the cascading removals, or the handle's destruction).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filecfg.h"
#include "korcfgapi.h"

namespace korcfg {

class BrwsList {
 public:
  // Opens file read-write; a file that cannot be read gives empty lists that
  // cannot be stored.
  explicit BrwsList(const std::string& file);
  // Writes what is pending.
  ~BrwsList();

  bool Flush();

  uint32_t GroupsCount();
  uint32_t ComputersCount();
  uint32_t NobreaksCount();
  // Fill rec from the entry at a position in file order; false when the
  // position does not exist or the entry is not well formed.
  bool GroupByIndex(int index, brws_group_struct* rec);
  bool ComputerByIndex(int index, brws_computer_struct* rec);
  bool NobreakByIndex(int index, brws_nobreak_struct* rec);

  bool ClearGroups(bool flush);
  bool ClearComputers(bool flush);
  bool ClearNobreaks(bool flush);

  bool AddGroup(const brws_group_struct& rec, bool maxMode, int* newId, bool flush);
  bool AddComputer(const brws_computer_struct& rec, bool maxMode, int* newId, bool flush);
  bool AddNobreak(const brws_nobreak_struct& rec, bool maxMode, int* newId, bool flush);

  bool EditGroup(const brws_group_struct& rec, bool flush);
  bool EditComputer(const brws_computer_struct& rec, bool flush);
  bool EditNobreak(const brws_nobreak_struct& rec, bool flush);

  bool RemoveGroup(int id, bool flush);
  bool RemoveGroupsOf(int parent, bool flush);
  bool RemoveComputer(int id, bool flush);
  bool RemoveComputersOf(int group, bool flush);
  bool RemoveNobreak(int id, bool flush);
  bool RemoveNobreaksOf(int computer, bool flush);

  // Stores the current date-time as the change date.
  bool UpdateFileDate(bool flush);
  int32_t GetFileDate();

 private:
  // A well-formed entry of a section.
  struct Entry {
    int32_t id = -1;
    std::vector<std::string> fields;
  };
  // The section's entry under key when it is well formed.
  bool ReadEntry(const char* section, const std::string& key, Entry* entry);
  std::vector<Entry> WellFormed(const char* section);
  bool FindEntry(const char* section, int32_t id, Entry* entry);
  // The entry at a position in file order when it is well formed.
  bool EntryAt(const char* section, int index, Entry* entry);
  // Removes with remove (flush off) every well-formed entry whose field
  // ownerField names owner; true when every removal succeeded.
  bool RemoveOwned(const char* section, unsigned ownerField, int owner,
                   bool (BrwsList::*remove)(int, bool));
  int32_t NewId(const char* section, bool maxMode, int32_t floor);
  bool ClearSection(const char* section, bool flush);
  bool Write(const char* section, int32_t id, const std::string& value);
  // Flushes when asked; true when nothing had to be written or the write succeeded.
  bool FlushIf(bool flush);

  FileOrderCfg cfg_;
};

}  // namespace korcfg
