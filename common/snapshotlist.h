// The list part shared by the process snapshot (ProcManager) and the init-script list
// (SvcManager): the entries are taken at the first query (Update) and kept until the next
// Update or Clear; indexes and searches take them first when the list is empty.
#pragma once

#include <vector>

template <class Entry>
class SnapshotList {
 public:
  virtual ~SnapshotList() = default;

  // Rebuilds the list; true when that worked (see the class using it).
  virtual bool Update() = 0;
  virtual void Clear() { entries_.clear(); }

 protected:
  // Builds the list first when it is empty; 0 when that fails.
  unsigned long Count() {
    if (entries_.empty()) Update();
    return static_cast<unsigned long>(entries_.size());
  }
  // The pointers stay valid until the next Update or Clear.
  Entry* ByIndex(unsigned long i) { return i < Count() ? &entries_[i] : nullptr; }
  // The first entry that matches.
  template <class Match>
  Entry* Find(Match matches) {
    const unsigned long count = Count();
    for (unsigned long i = 0; i < count; ++i) {
      if (matches(entries_[i])) return &entries_[i];
    }
    return nullptr;
  }

  std::vector<Entry> entries_;
};
