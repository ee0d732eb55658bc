/*
 * Keeps three linked lists in one cached configuration file and rewrites them entry by entry.
 * Reads go from the section's keys through ReadEntry, which checks an entry against its layout, to
 * WellFormed and FindEntry, on which owner look-ups, id choice and cascades rest. Changes go
 * through Write or a key deletion, then usually stamp the change date and flush on request.
 * Removing an owner deletes its own key first and then works down through what it owned.
 */
#include "brwslist.h"

#include <set>

#include "apiframe.h"
#include "convutils.h"
#include "dateutils.h"

namespace korcfg {
namespace {

const char kGroups[] = "GROUPS";
const char kComputers[] = "COMPUTERS";
const char kNobreaks[] = "NOBREAKS";
const char kDateSection[] = "DATE";
const char kDateKey[] = "DATETIME";
// The address a UPS entry gets when its computer is unknown.
const char kLoopback[] = "127.0.0.1";

// Field count of an entry and which of its fields must not be empty.
struct Layout {
  unsigned count;
  std::vector<unsigned> required;
};

const Layout& LayoutOf(const std::string& section) {
  static const Layout groups{2, {0, 1}};
  static const Layout computers{3, {0, 1, 2}};
  // The ip field of a UPS entry may be empty: it is derived, never returned.
  static const Layout nobreaks{4, {0, 2, 3}};
  if (section == kGroups) return groups;
  if (section == kComputers) return computers;
  return nobreaks;
}

// Text that is no number reads as -1, the same value that stands for "no owner".
int32_t Number(const std::string& field) { return StrToIntDef(field, -1); }

}  // namespace

BrwsList::BrwsList(const std::string& file) {
  cfg_.SetCached(true);
  cfg_.Open(file);
}

// The result of this last flush is lost; a caller that must know whether the data was stored has
// to call Flush first.
BrwsList::~BrwsList() { cfg_.FlushCache(); }

bool BrwsList::Flush() { return cfg_.FlushCache(); }

bool BrwsList::FlushIf(bool flush) { return !flush || cfg_.FlushCache(); }

bool BrwsList::ReadEntry(const char* section, const std::string& key, Entry* entry) {
  if (!StrIsInt(key) || !cfg_.KeyExists(section, key.c_str())) return false;
  const Layout& layout = LayoutOf(section);
  std::vector<std::string> fields = Fields(cfg_.ReadStr(section, key.c_str(), ""), layout.count);
  // A group stored as plain "Office" splits into "Office" and "", and the empty parent field makes
  // it malformed. entry is left untouched on every failure.
  for (unsigned i : layout.required)
    if (fields[i].empty()) return false;
  entry->id = StrToIntDef(key, -1);
  entry->fields = std::move(fields);
  return true;
}

std::vector<BrwsList::Entry> BrwsList::WellFormed(const char* section) {
  std::vector<Entry> entries;
  for (const std::string& key : cfg_.KeysInFileOrder(section)) {
    Entry e;
    if (ReadEntry(section, key, &e)) entries.push_back(std::move(e));
  }
  return entries;
}

bool BrwsList::FindEntry(const char* section, int32_t id, Entry* entry) {
  for (Entry& e : WellFormed(section)) {
    if (e.id == id) {
      *entry = std::move(e);
      return true;
    }
  }
  return false;
}

// With ids 0, 1 and 3 in use, maxMode gives 4 and the other mode gives the gap, 2. In an empty
// list maxMode gives floor + 1, so groups and computers start at 1 and UPS entries, with floor -1,
// at 0.
int32_t BrwsList::NewId(const char* section, bool maxMode, int32_t floor) {
  std::vector<Entry> entries = WellFormed(section);
  if (maxMode) {
    int32_t highest = floor;
    for (const Entry& e : entries)
      if (e.id > highest) highest = e.id;
    return highest + 1;
  }
  std::set<int32_t> used;
  for (const Entry& e : entries) used.insert(e.id);
  // At most count ids are taken, so one of 0..count is free.
  int32_t id = 0;
  const int32_t last = static_cast<int32_t>(cfg_.GetKeyCount(section));
  while (id < last && used.count(id)) ++id;
  return id;
}

bool BrwsList::Write(const char* section, int32_t id, const std::string& value) {
  return cfg_.WriteStr(section, IntToStr(id).c_str(), value.c_str());
}

uint32_t BrwsList::GroupsCount() { return cfg_.GetKeyCount(kGroups); }
uint32_t BrwsList::ComputersCount() { return cfg_.GetKeyCount(kComputers); }
uint32_t BrwsList::NobreaksCount() { return cfg_.GetKeyCount(kNobreaks); }

// The index runs over all keys, malformed ones included, so it matches the section counts. A
// caller looping up to the count must skip positions that return false rather than stop there.
bool BrwsList::EntryAt(const char* section, int index, Entry* entry) {
  std::vector<std::string> keys = cfg_.KeysInFileOrder(section);
  return index >= 0 && static_cast<size_t>(index) < keys.size() &&
         ReadEntry(section, keys[index], entry);
}

bool BrwsList::GroupByIndex(int index, brws_group_struct* rec) {
  Entry e;
  if (!EntryAt(kGroups, index, &e)) return false;
  rec->id = e.id;
  CopyText(rec->name, e.fields[0]);
  rec->parent = Number(e.fields[1]);
  return true;
}

bool BrwsList::ComputerByIndex(int index, brws_computer_struct* rec) {
  Entry e;
  if (!EntryAt(kComputers, index, &e)) return false;
  rec->id = e.id;
  CopyText(rec->name, e.fields[0]);
  CopyText(rec->ip, e.fields[1]);
  rec->group = Number(e.fields[2]);
  return true;
}

bool BrwsList::NobreakByIndex(int index, brws_nobreak_struct* rec) {
  Entry e;
  if (!EntryAt(kNobreaks, index, &e)) return false;
  rec->id = e.id;
  CopyText(rec->name, e.fields[0]);
  rec->port = Number(e.fields[2]);
  rec->computer = Number(e.fields[3]);
  return true;
}

// A section that does not exist gives false and leaves the change date as it was. Entries in other
// sections that refer to the cleared ones stay, unlike in the cascading removals.
bool BrwsList::ClearSection(const char* section, bool flush) {
  if (!cfg_.SectionExists(section) || !cfg_.EraseSection(section)) return false;
  return UpdateFileDate(flush);
}

bool BrwsList::ClearGroups(bool flush) { return ClearSection(kGroups, flush); }
bool BrwsList::ClearComputers(bool flush) { return ClearSection(kComputers, flush); }
bool BrwsList::ClearNobreaks(bool flush) { return ClearSection(kNobreaks, flush); }

bool BrwsList::AddGroup(const brws_group_struct& rec, bool maxMode, int* newId, bool flush) {
  const std::string name = FieldText(rec.name);
  if (name.empty()) return false;
  Entry owner;
  // A parent that cannot be found is stored as -1, which puts the group at the top level.
  int32_t parent = FindEntry(kGroups, rec.parent, &owner) ? rec.parent : -1;
  int32_t id = NewId(kGroups, maxMode, 0);
  // Filled before the write, so newId can hold an id even when the call returns false.
  if (newId != nullptr) *newId = id;
  if (!Write(kGroups, id, name + ";" + IntToStr(parent))) return false;
  return UpdateFileDate(flush);
}

bool BrwsList::AddComputer(const brws_computer_struct& rec, bool maxMode, int* newId, bool flush) {
  const std::string name = FieldText(rec.name);
  if (name.empty()) return false;
  Entry owner;
  int32_t group = FindEntry(kGroups, rec.group, &owner) ? rec.group : -1;
  int32_t id = NewId(kComputers, maxMode, 0);
  if (newId != nullptr) *newId = id;
  if (!Write(kComputers, id, name + ";" + FieldText(rec.ip) + ";" + IntToStr(group))) return false;
  return UpdateFileDate(flush);
}

bool BrwsList::AddNobreak(const brws_nobreak_struct& rec, bool maxMode, int* newId, bool flush) {
  const std::string name = FieldText(rec.name);
  if (name.empty()) return false;
  Entry owner;
  int32_t computer = -1;
  std::string ip = kLoopback;
  if (FindEntry(kComputers, rec.computer, &owner)) {
    computer = rec.computer;
    ip = owner.fields[1];
  }
  int32_t id = NewId(kNobreaks, maxMode, -1);
  if (newId != nullptr) *newId = id;
  bool ok = Write(kNobreaks, id,
                  name + ";" + ip + ";" + UIntToStr(static_cast<uint32_t>(rec.port)) + ";" +
                      IntToStr(computer));
  // A UPS without a known computer does not touch the change date; RemoveNobreak follows the same
  // rule.
  if (ok && computer >= 0) ok = UpdateFileDate(false);
  // FlushIf stands first so that a requested flush runs even when ok is already false.
  return FlushIf(flush) && ok;
}

bool BrwsList::EditGroup(const brws_group_struct& rec, bool flush) {
  const std::string name = FieldText(rec.name);
  // Tests just the key, not the layout, so an edit can also replace a malformed entry with a
  // complete one.
  if (name.empty() || !cfg_.KeyExists(kGroups, IntToStr(rec.id).c_str())) return false;
  if (!Write(kGroups, rec.id, name + ";" + IntToStr(rec.parent))) return false;
  return UpdateFileDate(flush);
}

bool BrwsList::EditComputer(const brws_computer_struct& rec, bool flush) {
  const std::string name = FieldText(rec.name);
  const std::string ip = FieldText(rec.ip);
  if (name.empty() || ip.empty() || !cfg_.KeyExists(kComputers, IntToStr(rec.id).c_str()))
    return false;
  if (!Write(kComputers, rec.id, name + ";" + ip + ";" + IntToStr(rec.group))) return false;
  // Every UPS entry of the computer carries its address.
  for (const Entry& ups : WellFormed(kNobreaks)) {
    if (Number(ups.fields[3]) != rec.id) continue;
    if (!Write(kNobreaks, ups.id,
               ups.fields[0] + ";" + ip + ";" + ups.fields[2] + ";" + IntToStr(rec.id)))
      return false;
  }
  return UpdateFileDate(flush);
}

bool BrwsList::EditNobreak(const brws_nobreak_struct& rec, bool flush) {
  const std::string name = FieldText(rec.name);
  Entry owner;
  // Unlike AddNobreak, an edit insists on a known computer, because the stored address is taken
  // from its entry.
  if (name.empty() || !cfg_.KeyExists(kNobreaks, IntToStr(rec.id).c_str()) ||
      !FindEntry(kComputers, rec.computer, &owner))
    return false;
  bool ok = Write(kNobreaks, rec.id,
                  name + ";" + owner.fields[1] + ";" + UIntToStr(static_cast<uint32_t>(rec.port)) +
                      ";" + IntToStr(rec.computer));
  if (ok) ok = UpdateFileDate(false);
  return FlushIf(flush) && ok;
}

bool BrwsList::RemoveGroup(int id, bool flush) {
  const std::string key = IntToStr(id);
  // The group's own key goes before the descent, which also ends loops. If 1 and 2 are each
  // other's parent, removing 1 deletes it, finds 2 as its child and deletes that, and the search
  // for children of 2 no longer meets 1.
  if (!cfg_.KeyExists(kGroups, key.c_str()) || !cfg_.DeleteKey(kGroups, key.c_str())) return false;
  bool ok = RemoveGroupsOf(id, true);
  // The call is the left operand, so computers are removed even if a subgroup failed.
  ok = RemoveComputersOf(id, true) && ok;
  return UpdateFileDate(flush) && ok;
}

bool BrwsList::RemoveOwned(const char* section, unsigned ownerField, int owner,
                           bool (BrwsList::*remove)(int, bool)) {
  bool ok = true;
  // Each removal may take further entries with it, so look again after each;
  // an entry that could not be removed is not tried twice.
  std::set<int32_t> tried;
  for (;;) {
    const Entry* next = nullptr;
    std::vector<Entry> entries = WellFormed(section);
    for (const Entry& e : entries) {
      if (Number(e.fields[ownerField]) == owner && !tried.count(e.id)) {
        next = &e;
        break;
      }
    }
    if (next == nullptr) return ok;
    // Each pass adds one id to tried, so the loop ends even when removals keep failing.
    tried.insert(next->id);
    if (!(this->*remove)(next->id, false)) ok = false;
  }
}

bool BrwsList::RemoveGroupsOf(int parent, bool flush) {
  // Parent -1 selects the top-level groups. The date is stamped only if all removals succeeded,
  // but also when there was nothing to remove.
  return RemoveOwned(kGroups, 1, parent, &BrwsList::RemoveGroup) && UpdateFileDate(flush);
}

bool BrwsList::RemoveComputer(int id, bool flush) {
  const std::string key = IntToStr(id);
  if (!cfg_.KeyExists(kComputers, key.c_str()) || !cfg_.DeleteKey(kComputers, key.c_str()))
    return false;
  bool ok = RemoveNobreaksOf(id, true);
  return UpdateFileDate(flush) && ok;
}

bool BrwsList::RemoveComputersOf(int group, bool flush) {
  return RemoveOwned(kComputers, 2, group, &BrwsList::RemoveComputer) && UpdateFileDate(flush);
}

bool BrwsList::RemoveNobreak(int id, bool flush) {
  const std::string key = IntToStr(id);
  Entry removed;
  // Read before the deletion, because the owner field is needed afterwards to decide whether the
  // date changes.
  bool wellFormed = ReadEntry(kNobreaks, key, &removed);
  bool ok = cfg_.KeyExists(kNobreaks, key.c_str()) && cfg_.DeleteKey(kNobreaks, key.c_str());
  if (ok && wellFormed && Number(removed.fields[3]) >= 0) ok = UpdateFileDate(false);
  return FlushIf(flush) && ok;
}

bool BrwsList::RemoveNobreaksOf(int computer, bool flush) {
  // Removing a UPS takes no other entry with it, so one list of ids collected beforehand is
  // enough, without the repeated search of RemoveOwned.
  std::vector<int32_t> ids;
  for (const Entry& ups : WellFormed(kNobreaks))
    if (Number(ups.fields[3]) == computer) ids.push_back(ups.id);
  bool ok = true;
  for (int32_t id : ids)
    if (!RemoveNobreak(id, false)) ok = false;
  if (ok && computer >= 0) ok = UpdateFileDate(false);
  return FlushIf(flush) && ok;
}

bool BrwsList::UpdateFileDate(bool flush) {
  bool ok = cfg_.WriteStr(kDateSection, kDateKey, IntToStr(GetDateTime()).c_str());
  return FlushIf(flush) && ok;
}

// Gives 0 when no change date has been stored yet.
int32_t BrwsList::GetFileDate() { return cfg_.ReadInt(kDateSection, kDateKey, 0); }

}  // namespace korcfg
