/*
 * Keeps a list of date-times in memory and mirrors it to one bound file. SetFile comes first:
 * without a file name, edits, counts and searches return 0. A successful read, a count and a write
 * all pass through RefreshList, so each also prunes and sorts the list in memory. Accepted edits
 * end in Changed, which writes at once unless the list is cached.
 */
#include "proglist.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "dateutils.h"
#include "fileutils.h"

namespace {

// An entry earlier than now.
bool folddatetime(reg_proglist entry, int32_t now) { return entry < now; }

// Ascending order of date-times.
bool fcomp(reg_proglist a, reg_proglist b) { return a < b; }

}  // namespace

ProgList::ProgList() : now_(GetDateTime) {}

ProgList::~ProgList() {
  if (!file_.empty()) WriteToFile();
}

int ProgList::SetFile(const char* file) {
  if (file == nullptr) return 0;
  file_ = file;
  ReadFromFile();
  return 1;
}

// An entry equal to now is skipped here although RefreshList keeps it. The scan stops at the first
// match, which is the earliest only while the list is sorted: a cached AddReg leaves its entry
// last until the next refresh.
int ProgList::GetNextReg(reg_proglist* reg) {
  if (file_.empty() || entries_.empty() || reg == nullptr) return 0;
  const int32_t now = now_();
  for (reg_proglist entry : entries_) {
    if (entry > now) {
      *reg = entry;
      return 1;
    }
  }
  return 0;
}

int ProgList::GetRegCount() {
  if (file_.empty()) return 0;
  RefreshList();
  return static_cast<int>(entries_.size());
}

// An index holds only until the next edit or refresh, so call GetRegCount before a loop, not
// within it.
int ProgList::GetRegByIndex(int32_t index, reg_proglist* reg) {
  if (reg == nullptr || index < 0 || static_cast<size_t>(index) >= entries_.size()) return 0;
  *reg = entries_[static_cast<size_t>(index)];
  return 1;
}

int ProgList::Changed() {
  return cached_ ? 1 : WriteToFile();
}

int ProgList::AddReg(const reg_proglist* reg) {
  if (file_.empty() || reg == nullptr) return 0;
  entries_.push_back(*reg);
  return Changed();
}

int ProgList::RemReg(const reg_proglist* reg) {
  if (file_.empty() || reg == nullptr) return 0;
  // The time of day is ignored: 90000 and 170000 both give day 1, so either value removes the
  // other.
  const int32_t day = *reg / 86400;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [day](reg_proglist entry) { return entry / 86400 == day; });
  if (it != entries_.end()) entries_.erase(it);
  return Changed();
}

int ProgList::ClearList() {
  if (file_.empty()) return 0;
  entries_.clear();
  return Changed();
}

bool ProgList::ReadFromFile() {
  entries_.clear();
  if (file_.empty()) return false;
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  // Values are gathered four bytes at a time; a last group of fewer bytes is dropped.
  uint8_t buf[4096];
  size_t have = 0;
  for (;;) {
    // At most 3 bytes are carried over, so the room left is never 0 and a result of 0 means the
    // end.
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a failed read: keep what was read
    have += static_cast<size_t>(n);
    size_t used = have / 4 * 4;
    for (size_t i = 0; i < used; i += 4) {
      uint32_t v = uint32_t{buf[i]} | uint32_t{buf[i + 1]} << 8 | uint32_t{buf[i + 2]} << 16 |
                   uint32_t{buf[i + 3]} << 24;
      entries_.push_back(static_cast<reg_proglist>(v));
    }
    // After 10 bytes, two entries are stored and the last 2 bytes move to the front for the next
    // read to complete.
    std::copy(buf + used, buf + have, buf);
    have -= used;
  }
  ::close(fd);
  RefreshList();
  return true;
}

int ProgList::WriteToFile() {
  if (file_.empty()) return 0;
  RefreshList();
  std::vector<uint8_t> bytes;
  bytes.reserve(entries_.size() * 4);
  for (reg_proglist entry : entries_) {
    uint32_t v = static_cast<uint32_t>(entry);
    // Lowest byte first, as ReadFromFile expects: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  AtomicFile out;
  // Commit is reached only when Open and Write have both succeeded.
  return out.Open(file_) && out.Write(bytes.data(), bytes.size()) && out.Commit() ? 1 : 0;
}

void ProgList::RefreshList() {
  const int32_t now = now_();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [now](reg_proglist e) { return folddatetime(e, now); }),
                 entries_.end());
  std::stable_sort(entries_.begin(), entries_.end(), fcomp);
}

int ProgList::FlushCache() { return WriteToFile(); }

void ProgList::SetCached(bool cached) { cached_ = cached; }
