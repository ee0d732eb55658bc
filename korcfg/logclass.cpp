/*
 * Keeps fixed-size records in a flat file and dated lines in a text file, opening the file anew
 * for each operation. StoredForm first decides from the contents and the caller's record size how
 * entries lie on disk, and ReadEntries brings older ones to the current form. A plain append
 * writes at the end of the file, while trimming, conversion and batches go through Replace, which
 * swaps in a new file. The loaded copy is separate: GetRegCount and ReadReg see only that, so
 * later writes stay invisible to them until LoadFile runs again.
 */
#include "logclass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "dateutils.h"
#include "fileutils.h"
#include "logform.h"
#include "thclass.h"
#include "uniquefd.h"

namespace {

// write may take only part of the data, so the loop goes on from where it stopped, and a signal
// merely repeats the call. After false, some bytes may already be in the file; WriteReg cuts them
// off again.
bool WriteAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// pread leaves the descriptor's own position alone, so probing a log does not disturb a later
// write. Reaching the end of the file early counts as failure.
bool ReadAllAt(int fd, void* data, size_t length, off_t offset) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    ssize_t n = ::pread(fd, p, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Record logs store their date-times little-endian whatever the host.
void PutTime(uint8_t* p, int32_t time) {
  uint32_t v = static_cast<uint32_t>(time);
  // 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t GetTime(const uint8_t* p) {
  // Bytes are widened to unsigned before the shift; as plain ints, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return static_cast<int32_t>(v);
}

// Four bytes of time plus the payload: 68 gives 72. The sum is 64-bit, so it cannot wrap for a
// huge size, and it is never 0, so it can serve as a divisor.
uint64_t EntrySize(uint32_t size) { return uint64_t{size} + 4; }

int ClampCount(uint64_t count) { return count > INT_MAX ? INT_MAX : static_cast<int>(count); }

// Size of an open file, -1 when unknown.
int64_t FileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool Truncate(const std::string& file) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  return fd.Valid() && fd.Close();
}

// How a log's records are stored: bytes per entry in the file, and whether
// they are of the older form, converted into 72-byte entries when read.
struct Stored {
  uint64_t entry;
  bool older;
};

// Only logs of 68-byte records have an older form; the rule is korcfg's.
Stored StoredForm(int fd, int64_t bytes, uint32_t size) {
  const Stored current{EntrySize(size), false};
  const Stored older{uint64_t{korcfg::kOldLogRecordSize} + 4, true};
  uint8_t head[6];
  if (size != korcfg::kLogRecordSize || bytes < 6 || !ReadAllAt(fd, head, sizeof head, 0)) return current;
  // Bytes 4 and 5 are the first two of the first payload, after its time. Unless they are the
  // marker and version 0, these six bytes are enough to decide; otherwise both forms are possible,
  // as converted records carry the same pair, and the whole file is examined.
  if (head[4] != LOG_STRUCT_MARKER || head[5] != 0) {
    return korcfg::IsOlderLogForm(head, sizeof head) ? older : current;
  }
  std::vector<uint8_t> all;
  try {
    all.resize(static_cast<size_t>(bytes));
  } catch (const std::bad_alloc&) {
    return current;
  }
  if (!ReadAllAt(fd, all.data(), all.size(), 0)) return current;
  return korcfg::IsOlderLogForm(all.data(), all.size()) ? older : current;
}

// The file's whole entries, oldest first, in the current form (older records
// converted); false on a read failure or when memory runs out.
bool ReadEntries(int fd, int64_t bytes, uint32_t size, const Stored& stored,
                 std::vector<uint8_t>* out) {
  // The division rounds down and so drops a torn tail: 150 bytes of 72-byte entries give 2, and
  // the last 6 bytes are ignored.
  const uint64_t count = static_cast<uint64_t>(bytes) / stored.entry;
  std::vector<uint8_t> raw;
  try {
    raw.resize(count * stored.entry);
    if (!raw.empty() && !ReadAllAt(fd, raw.data(), raw.size(), 0)) return false;
    if (!stored.older) {
      *out = std::move(raw);
      return true;
    }
    out->resize(count * EntrySize(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* from = raw.data() + i * stored.entry;
    uint8_t* to = out->data() + i * EntrySize(size);
    // The time is stored alike in both forms, so its four bytes are copied without decoding.
    std::memcpy(to, from, 4);
    log_struct rec;
    korcfg::ConvertOlderRecord(from + 4, &rec);
    std::memcpy(to + 4, &rec, sizeof rec);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// LogClass

LogClass::LogClass() = default;
LogClass::~LogClass() = default;

void LogClass::SetFile(const char* file) {
  // A null name becomes an empty one, which the file operations refuse.
  file_ = file ? file : "";
  UnloadFile();
}

// The record size is not set here; GetLogRegSize keeps its old value until SetLogRegSize is
// called. When memory runs out, the earlier data is dropped as well.
bool LogClass::SetBuffer(const void* data, uint32_t length) {
  if (data == nullptr || length == 0) return false;
  try {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    loaded_.assign(p, p + length);
  } catch (const std::bad_alloc&) {
    UnloadFile();
    return false;
  }
  return true;
}

void LogClass::SetMaxLines(uint32_t lines) { maxLines_ = lines; }

bool LogClass::WriteReg(const void* data, uint32_t size) {
  return WriteReg(GetDateTime(), data, size);
}

bool LogClass::WriteReg(int32_t time, const void* data, uint32_t size) {
  if (file_.empty() || (data == nullptr && size > 0)) return false;
  {
    // Opened for reading too, because StoredForm has to look at the contents. The enclosing block
    // closes the descriptor before LimitFile opens the log again.
    Fd fd(::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd.Valid()) return false;
    int64_t bytes = FileSize(fd.Get());
    if (bytes < 0) return false;
    // A log of the older form is converted as a whole, with the new record.
    if (StoredForm(fd.Get(), bytes, size).older) {
      fd.Close();
      return WriteRegs(&time, data, 1, size);
    }
    // A torn last record (an interrupted write) is cut off so that the new
    // record lands on a record boundary; the whole records before it stay.
    const uint64_t whole = static_cast<uint64_t>(bytes) / EntrySize(size) * EntrySize(size);
    if (whole != static_cast<uint64_t>(bytes) &&
        ::ftruncate(fd.Get(), static_cast<off_t>(whole)) != 0) {
      return false;
    }
    std::vector<uint8_t> entry(EntrySize(size));
    PutTime(entry.data(), time);
    if (size > 0) std::memcpy(entry.data() + 4, data, size);
    // One write at the end: a failed write is cut back again so no partial record remains.
    if (::lseek(fd.Get(), static_cast<off_t>(whole), SEEK_SET) < 0) return false;
    if (!WriteAll(fd.Get(), entry.data(), entry.size())) {
      int ignored = ::ftruncate(fd.Get(), static_cast<off_t>(whole));
      (void)ignored;
      return false;
    }
    if (!fd.Close()) return false;
  }
  // The record is already written at this point, so a failed trim does not change the result.
  LimitFile(size);
  return true;
}

// Builds the complete new log in memory, the existing entries in current form followed by the new
// ones, and changes the file only in the final Replace. Each earlier return therefore leaves the
// log as it was.
bool LogClass::WriteRegs(const int32_t* times, const void* data, uint32_t count, uint32_t size) {
  if (file_.empty() || times == nullptr || (data == nullptr && size > 0 && count > 0)) return false;
  std::vector<uint8_t> entries;
  {
    Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    // A missing log starts afresh; one that cannot be read is left alone.
    if (!fd.Valid() && errno != ENOENT) return false;
    if (fd.Valid()) {
      const int64_t bytes = FileSize(fd.Get());
      if (bytes < 0 || !ReadEntries(fd.Get(), bytes, size, StoredForm(fd.Get(), bytes, size), &entries)) {
        return false;
      }
    }
  }
  try {
    const size_t at = entries.size();
    // Computed in 64 bits, since count times entry size can exceed 32.
    entries.resize(at + uint64_t{count} * EntrySize(size));
    const uint8_t* from = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* to = entries.data() + at + uint64_t{i} * EntrySize(size);
      PutTime(to, times[i]);
      if (size > 0) std::memcpy(to + 4, from + uint64_t{i} * size, size);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return Replace(entries, size);
}

// Expects whole entries in the current form, oldest first, and shortens the caller's vector. With
// a limit of 1024, 1030 entries of 72 bytes lose the first 6, that is 432 bytes. A limit of 0
// leaves an empty log.
bool LogClass::Replace(std::vector<uint8_t>& entries, uint32_t size) {
  const uint64_t count = entries.size() / EntrySize(size);
  if (count > maxLines_) {
    entries.erase(entries.begin(),
                  entries.begin() + static_cast<ptrdiff_t>((count - maxLines_) * EntrySize(size)));
  }
  AtomicFile out;
  // The chain stops at the first failure, so Commit is reached only when all the data was written.
  return out.Open(file_) && out.Write(entries.data(), entries.size()) && out.Commit();
}

int LogClass::GetFileRegCount(uint32_t size) {
  if (file_.empty()) return 0;
  Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return 0;
  int64_t bytes = FileSize(fd.Get());
  if (bytes <= 0) return 0;
  return ClampCount(static_cast<uint64_t>(bytes) / StoredForm(fd.Get(), bytes, size).entry);
}

int LogClass::GetRegCount(uint32_t size) { return ClampCount(loaded_.size() / EntrySize(size)); }

bool LogClass::ReadFileReg(uint32_t index, int32_t* time, void* data, uint32_t size) {
  if (time == nullptr || (data == nullptr && size > 0)) return false;
  if (file_.empty()) return false;
  Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return false;
  int64_t bytes = FileSize(fd.Get());
  if (bytes <= 0) return false;
  const Stored stored = StoredForm(fd.Get(), bytes, size);
  // Compared in whole entries, so an index that falls into a torn tail is refused.
  if (index >= static_cast<uint64_t>(bytes) / stored.entry) return false;
  std::vector<uint8_t> entry(stored.entry);
  if (!ReadAllAt(fd.Get(), entry.data(), entry.size(), static_cast<off_t>(index * stored.entry))) {
    return false;
  }
  *time = GetTime(entry.data());
  // An older record grows to a full log_struct here; data has room for it because the older form
  // implies size kLogRecordSize.
  if (stored.older) {
    log_struct rec;
    korcfg::ConvertOlderRecord(entry.data() + 4, &rec);
    std::memcpy(data, &rec, sizeof rec);
  } else if (size > 0) {
    std::memcpy(data, entry.data() + 4, size);
  }
  return true;
}

// Entry boundaries come from the size passed in, not from regSize_; a size other than the one used
// for loading cuts the data at wrong places.
bool LogClass::ReadReg(uint32_t index, int32_t* time, void* data, uint32_t size) {
  if (loaded_.empty() || index >= loaded_.size() / EntrySize(size)) return false;
  const uint8_t* entry = loaded_.data() + index * EntrySize(size);
  if (time) *time = GetTime(entry);
  if (data && size > 0) std::memcpy(data, entry + 4, size);
  return true;
}

int LogClass::LoadFile(uint32_t size) {
  // Unloading first ensures that a failed load leaves no data of an earlier file behind.
  UnloadFile();
  if (file_.empty()) return 0;
  Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return 0;
  int64_t bytes = FileSize(fd.Get());
  if (bytes < 0) return 0;
  std::vector<uint8_t> block;
  if (!ReadEntries(fd.Get(), bytes, size, StoredForm(fd.Get(), bytes, size), &block)) return 0;
  loaded_ = std::move(block);
  regSize_ = size;
  return ClampCount(loaded_.size() / EntrySize(size));
}

// Swapping with an empty vector releases the memory, which clear() would keep reserved.
void LogClass::UnloadFile() { std::vector<uint8_t>().swap(loaded_); }

// Empties the file in place, without going through Replace; data already loaded stays.
bool LogClass::ClearFile() { return !file_.empty() && Truncate(file_); }

void LogClass::LimitFile(uint32_t size) {
  if (file_.empty()) return;
  Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return;
  int64_t bytes = FileSize(fd.Get());
  if (bytes < 0) return;
  const Stored stored = StoredForm(fd.Get(), bytes, size);
  // A log within the limit is not rewritten, so one in the older form stays in that form here.
  if (static_cast<uint64_t>(bytes) / stored.entry <= maxLines_) return;
  std::vector<uint8_t> entries;
  if (ReadEntries(fd.Get(), bytes, size, stored, &entries)) Replace(entries, size);
}

// ---------------------------------------------------------------------------
// TextLogClass

TextLogClass::TextLogClass() = default;
// A virtual call inside a constructor reaches this class's own SetFile, so the name lands in
// textFile_.
TextLogClass::TextLogClass(const char* file) { SetFile(file); }
TextLogClass::~TextLogClass() = default;

// The base's file_ stays empty, which is why the inherited record operations refuse to work on a
// text log.
void TextLogClass::SetFile(const char* file) { textFile_ = file ? file : ""; }

bool TextLogClass::ClearFile() { return !textFile_.empty() && Truncate(textFile_); }

bool TextLogClass::WriteLine(const char* text) { return WriteLine(GetDateTime(), text); }

bool TextLogClass::WriteLine(int32_t time, const char* text) {
  if (textFile_.empty()) return false;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  DecodeDateTime(time, &year, &month, &day, &hour, &minute, &second);
  char stamp[64];
  // Gives, for example, "05/03/2004 14:30:09 123456 " before the text; a null text leaves just
  // this stamp on the line.
  std::snprintf(stamp, sizeof stamp, "%02d/%02d/%04d %02d:%02d:%02d %u ", day, month, year, hour,
                minute, second, GetSystemTick());
  std::string line = stamp;
  if (text) line += text;
  line += '\n';
  Fd fd(::open(textFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd.Valid()) return false;
  // One write per line: lines of several threads never interleave.
  bool ok = WriteAll(fd.Get(), line.data(), line.size());
  // Close stands first so that it runs even after a failed write.
  return fd.Close() && ok;
}
