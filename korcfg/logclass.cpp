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
#include "thclass.h"

namespace {

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes now and reports the result.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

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
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t GetTime(const uint8_t* p) {
  uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return static_cast<int32_t>(v);
}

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

}  // namespace

// ---------------------------------------------------------------------------
// LogClass

LogClass::LogClass() = default;
LogClass::~LogClass() = default;

void LogClass::SetFile(const char* file) {
  file_ = file ? file : "";
  UnloadFile();
}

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
    Fd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd.Valid()) return false;
    int64_t bytes = FileSize(fd.Get());
    if (bytes < 0) return false;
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
  LimitFile(size);
  return true;
}

int LogClass::GetFileRegCount(uint32_t size) {
  if (file_.empty()) return 0;
  Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return 0;
  int64_t bytes = FileSize(fd.Get());
  if (bytes <= 0) return 0;
  return ClampCount(static_cast<uint64_t>(bytes) / EntrySize(size));
}

int LogClass::GetRegCount(uint32_t size) { return ClampCount(loaded_.size() / EntrySize(size)); }

bool LogClass::ReadFileReg(uint32_t index, int32_t* time, void* data, uint32_t size) {
  if (time == nullptr || (data == nullptr && size > 0)) return false;
  if (file_.empty()) return false;
  Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return false;
  int64_t bytes = FileSize(fd.Get());
  if (bytes <= 0 || index >= static_cast<uint64_t>(bytes) / EntrySize(size)) return false;
  std::vector<uint8_t> entry(EntrySize(size));
  if (!ReadAllAt(fd.Get(), entry.data(), entry.size(),
                 static_cast<off_t>(index * EntrySize(size)))) {
    return false;
  }
  *time = GetTime(entry.data());
  if (size > 0) std::memcpy(data, entry.data() + 4, size);
  return true;
}

bool LogClass::ReadReg(uint32_t index, int32_t* time, void* data, uint32_t size) {
  if (loaded_.empty() || index >= loaded_.size() / EntrySize(size)) return false;
  const uint8_t* entry = loaded_.data() + index * EntrySize(size);
  if (time) *time = GetTime(entry);
  if (data && size > 0) std::memcpy(data, entry + 4, size);
  return true;
}

int LogClass::LoadFile(uint32_t size) {
  UnloadFile();
  if (file_.empty()) return 0;
  Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return 0;
  int64_t bytes = FileSize(fd.Get());
  if (bytes < 0) return 0;
  const uint64_t count = static_cast<uint64_t>(bytes) / EntrySize(size);
  std::vector<uint8_t> block;
  try {
    block.resize(count * EntrySize(size));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (!block.empty() && !ReadAllAt(fd.Get(), block.data(), block.size(), 0)) return 0;
  loaded_ = std::move(block);
  regSize_ = size;
  return ClampCount(count);
}

void LogClass::UnloadFile() { std::vector<uint8_t>().swap(loaded_); }

bool LogClass::ClearFile() { return !file_.empty() && Truncate(file_); }

void LogClass::LimitFile(uint32_t size) {
  if (file_.empty()) return;
  Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return;
  int64_t bytes = FileSize(fd.Get());
  if (bytes < 0) return;
  const uint64_t count = static_cast<uint64_t>(bytes) / EntrySize(size);
  if (count <= maxLines_) return;
  std::vector<uint8_t> kept;
  try {
    kept.resize(uint64_t{maxLines_} * EntrySize(size));
  } catch (const std::bad_alloc&) {
    return;
  }
  const uint64_t from = (count - maxLines_) * EntrySize(size);
  if (!kept.empty() && !ReadAllAt(fd.Get(), kept.data(), kept.size(), static_cast<off_t>(from))) {
    return;
  }
  AtomicFile out;
  if (out.Open(file_) && out.Write(kept.data(), kept.size())) out.Commit();
}

// ---------------------------------------------------------------------------
// TextLogClass

TextLogClass::TextLogClass() = default;
TextLogClass::TextLogClass(const char* file) { SetFile(file); }
TextLogClass::~TextLogClass() = default;

void TextLogClass::SetFile(const char* file) { textFile_ = file ? file : ""; }

bool TextLogClass::ClearFile() { return !textFile_.empty() && Truncate(textFile_); }

bool TextLogClass::WriteLine(const char* text) { return WriteLine(GetDateTime(), text); }

bool TextLogClass::WriteLine(int32_t time, const char* text) {
  if (textFile_.empty()) return false;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  DecodeDateTime(time, &year, &month, &day, &hour, &minute, &second);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02d/%02d/%04d %02d:%02d:%02d %u ", day, month, year, hour,
                minute, second, GetSystemTick());
  std::string line = stamp;
  if (text) line += text;
  line += '\n';
  Fd fd(::open(textFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd.Valid()) return false;
  // One write per line: lines of several threads never interleave.
  bool ok = WriteAll(fd.Get(), line.data(), line.size());
  return fd.Close() && ok;
}
