/*
 * Takes file names apart as plain text, finds the process's own paths, probes access, and copies
 * or replaces files. CpFile moves blocks from the source into an AtomicFile, which writes a
 * temporary file beside the target and renames it over the target only in Commit; devices and
 * FIFOs are written directly. The order is Open, Write, optionally Prepare, then Commit, while
 * Discard, run by the destructor and on failure, removes the temporary file. StaleTmpEntries later
 * finds leftovers by the shape of the name that Open gives.
 */
#include "fileutils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "thclass.h"
#include "uniquefd.h"

namespace {

// Paths read from the system are taken up to this many characters.
constexpr size_t kMaxSysPath = 4096;
constexpr size_t kCopyBlock = 65536;

std::string ReadLink(const char* link) {
  std::vector<char> buf(kMaxSysPath + 1);
  ssize_t n = ::readlink(link, buf.data(), kMaxSysPath);
  if (n <= 0) return std::string();
  return std::string(buf.data(), static_cast<size_t>(n));
}

// The process's file-creation mask, read without changing it (umask() would
// race with other threads creating files).
mode_t GetUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "Umask:") == 0) {
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
  }
  return 022;
}

// write may take only part of the data, so the loop goes on from where it stopped. On failure
// errno is left set for the caller, and AtomicFile::Write hands it to Fail.
bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Fills buf from fd until it is full or the file ends, as fread does; false on a read error.
bool ReadBlock(int fd, char* buf, size_t size, size_t* got, bool* eof) {
  *got = 0;
  *eof = false;
  while (*got < size) {
    ssize_t n = ::read(fd, buf + *got, size - *got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A file that ends exactly at a full buffer is not yet seen as ended: 65536 bytes take two
    // calls, the second with got 0 and eof true.
    if (n == 0) {
      *eof = true;
      break;
    }
    *got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string ChangeFileExt(const char* path, const char* ext) {
  if (!path || !ext) return std::string();
  std::string p(path);
  if (p.empty() || p.back() == '/') return p;
  std::string e(ext);
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  // A dot before the last slash belongs to a directory: "a.b/c" with "txt" becomes "a.b/c.txt".
  size_t dot = p.rfind('.');
  size_t slash = p.rfind('/');
  bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  if (hasExt) {
    p.erase(e.empty() ? dot : dot + 1);
    p += e;
  } else if (!e.empty()) {
    p += '.';
    p += e;
  }
  return p;
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  return ChangeFileExt(path.c_str(), ext.c_str());
}

std::string ExtractFilePath(const char* path) {
  if (!path) return std::string();
  const char* slash = std::strrchr(path, '/');
  return slash ? std::string(path, static_cast<size_t>(slash - path) + 1) : std::string();
}

std::string ExtractFilePath(const std::string& path) { return ExtractFilePath(path.c_str()); }

std::string ExtractFileName(const char* path) {
  if (!path) return std::string();
  const char* slash = std::strrchr(path, '/');
  return std::string(slash ? slash + 1 : path);
}

std::string ExtractFileName(const std::string& path) { return ExtractFileName(path.c_str()); }

std::string ExtractFileExt(const char* path) {
  if (!path) return std::string();
  const char* dot = std::strrchr(path, '.');
  if (!dot || std::strchr(dot, '/')) return std::string();
  return std::string(dot + 1);
}

std::string ExtractFileExt(const std::string& path) { return ExtractFileExt(path.c_str()); }

char GetPathDelimiter() { return '/'; }

std::string IncludePathDelimiter(const char* path) {
  if (!path) return std::string();
  std::string p(path);
  // An empty path becomes "/", so a caller for whom empty means failure must test first, as
  // GetTmpPath does.
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

std::string IncludePathDelimiter(const std::string& path) {
  return IncludePathDelimiter(path.c_str());
}

std::string ExcludePathDelimiter(const char* path) {
  if (!path) return std::string();
  std::string p(path);
  if (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

std::string ExcludePathDelimiter(const std::string& path) {
  return ExcludePathDelimiter(path.c_str());
}

std::string GetCurDir(bool) {
  std::vector<char> buf(kMaxSysPath + 1);
  if (!::getcwd(buf.data(), buf.size())) return std::string();
  return IncludePathDelimiter(buf.data());
}

std::string GetExeName(bool) {
  std::string exe = ReadLink("/proc/self/exe");
  // On Linux the link of a deleted executable carries a " (deleted)" suffix, so it normally fails
  // this test.
  if (!exe.empty() && FilePermToRead(exe)) return exe;

  // The executable may be gone or unreadable: rebuild its path from the
  // working directory and the first argument.
  std::string cwd = ReadLink("/proc/self/cwd");
  if (cwd.empty()) return std::string();
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  if (!cmdline) return std::string();
  std::string first;
  std::getline(cmdline, first, '\n');
  first = first.substr(0, first.find('\0'));
  std::string path = IncludePathDelimiter(cwd) + ExtractFileName(first);
  return FilePermToRead(path) ? path : std::string();
}

std::string GetUserPath(UserPathKind, bool) {
  const char* home = std::getenv("HOME");
  if (!home) return "~";
  return IncludePathDelimiter(home);
}

std::string GetTmpPath(bool) {
  std::string dir = "/tmp/";
  // The first variable that is set decides, even if its directory is unusable; the fallback is
  // then the executable's directory and not the next variable.
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) {
      dir = value;
      break;
    }
  }
  if (!DirExists(dir)) dir = ExtractFilePath(GetExeName());
  if (!dir.empty()) dir = IncludePathDelimiter(dir);
  return dir;
}

std::string GetTmpFileName(bool) {
  std::string path = GetTmpPath();
  if (path.empty()) return std::string();
  path += "tmpXXXXXX";
  // mkostemp overwrites the six X in place and creates the file, so it needs a writable buffer.
  // The empty file is left on disk to hold the name.
  std::vector<char> pattern(path.begin(), path.end());
  pattern.push_back('\0');
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return std::string(pattern.data());
}

bool FilePermToRead(const char* path) {
  if (!path) return false;
  // Non-blocking so that probing a FIFO or a serial device does not hang.
  Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return fd.Valid();
}

bool FilePermToRead(const std::string& path) { return FilePermToRead(path.c_str()); }

bool FilePermToWrite(const char* path) {
  if (!FilePermToRead(path)) return false;
  Fd fd(::open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return fd.Valid();
}

bool FilePermToWrite(const std::string& path) { return FilePermToWrite(path.c_str()); }

bool DirExists(const char* path) {
  if (!path || !*path) return false;
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0;
}

bool DirExists(const std::string& path) { return DirExists(path.c_str()); }

bool CpFile(CopyProgressFunc progress, const char* src, const char* dst, uint32_t offset,
            bool overwrite) {
  if (!src || !dst) return false;
  Fd in(::open(src, O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!in.Valid()) return false;
  if (!overwrite && FilePermToRead(dst)) return false;

  // A regular destination is replaced atomically; a device or FIFO is written in place.
  struct stat st;
  bool inPlace = ::stat(dst, &st) == 0 && !S_ISREG(st.st_mode);
  if (!inPlace && ::access(dst, F_OK) == 0) {
    // An existing file that we may not write stays out of reach, as it would
    // for a plain open for writing.
    Fd probe(::open(dst, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!probe.Valid()) return false;
  }
  // Each early return below destroys atomic, which deletes its temporary file, so a regular
  // destination keeps its old content until Commit. One written in place keeps whatever had been
  // written by then.
  AtomicFile atomic;
  Fd out;
  if (inPlace) {
    out.Reset(::open(dst, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC));
    if (!out.Valid()) return false;
  } else if (!atomic.Open(dst)) {
    return false;
  }

  uint32_t total = 0;
  if (progress) {
    off_t end = ::lseek(in.Get(), 0, SEEK_END);
    if (end < 0 || ::lseek(in.Get(), static_cast<off_t>(offset), SEEK_SET) < 0) return false;
    total = static_cast<uint32_t>(end);
  } else if (offset != 0 && ::lseek(in.Get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return false;
  }

  auto percentOf = [&](uint32_t done) -> uint16_t {
    // An empty source must not divide by zero. The product is formed as a double because 50000000
    // * 100 would pass 32 bits; 65536 of 262144 gives 25.
    return total == 0 ? 0 : static_cast<uint16_t>(static_cast<double>(done) * 100.0 / total);
  };
  uint32_t done = 0;
  if (progress) progress(nullptr, 0, total, 0, false);
  std::vector<char> buf(kCopyBlock);
  bool eof = false;
  while (!eof) {
    Delay(0);
    size_t got = 0;
    if (!ReadBlock(in.Get(), buf.data(), buf.size(), &got, &eof)) return false;
    bool written = inPlace ? WriteAll(out.Get(), buf.data(), got) : atomic.Write(buf.data(), got);
    if (!written) return false;
    done += static_cast<uint32_t>(got);
    if (progress) progress(nullptr, done, total, percentOf(done), false);
  }
  in.Reset();
  if (inPlace) {
    if (!out.Close()) return false;
  } else if (!atomic.Commit()) {
    return false;
  }
  // The finished flag is sent only once the new content is in place; a failed copy never sends it.
  if (progress) progress(nullptr, done, total, percentOf(done), true);
  return true;
}

bool CpFile(CopyProgressFunc progress, const std::string& src, const std::string& dst,
            uint32_t offset, bool overwrite) {
  return CpFile(progress, src.c_str(), dst.c_str(), offset, overwrite);
}

bool CpFile(const char* src, const char* dst, uint32_t offset, bool overwrite) {
  return CpFile(nullptr, src, dst, offset, overwrite);
}

bool CpFile(const std::string& src, const std::string& dst, uint32_t offset, bool overwrite) {
  return CpFile(nullptr, src.c_str(), dst.c_str(), offset, overwrite);
}

AtomicFile::~AtomicFile() { Discard(); }

bool AtomicFile::Fail(int err) {
  // The first error since Open stays; err was copied before Discard, whose system calls may change
  // errno.
  if (error_ == 0) error_ = err ? err : EIO;
  Discard();
  return false;
}

bool AtomicFile::Open(const std::string& target, int mode, Link link) {
  Discard();
  error_ = 0;
  target_ = target;
  if (target_.empty()) return Fail(EINVAL);
  // Replace what a symbolic link points at, not the link itself (unless the name is to be
  // replaced whatever it holds).
  struct stat lst;
  if (link == Link::kFollow && ::lstat(target_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(target_.c_str(), nullptr)) {
      target_ = real;
      ::free(real);
    }
  }
  // rename cannot cross file systems, so the temporary file lies in the target's directory:
  // "/etc/a.cfg" gets a name like "/etc/.a.cfg.k3Xz9Q". StaleTmpEntries relies on this shape.
  std::string pattern = ExtractFilePath(target_) + "." + ExtractFileName(target_) + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  fd_ = fd;
  tmpName_ = name.data();

  struct stat st;
  // With links not followed, lstat shows a link as no regular file, so its target's owner and mode
  // are not taken over.
  const int found = link == Link::kFollow ? ::stat(target_.c_str(), &st) : ::lstat(target_.c_str(), &st);
  bool exists = found == 0 && S_ISREG(st.st_mode);
  if (exists) {
    // Only root can hand the file back to its owner; for anyone else the new
    // file is theirs already, so a refusal changes nothing.
    int ignored = ::fchown(fd_, st.st_uid, st.st_gid);
    (void)ignored;
  }
  // An explicit mode wins, then the old file's bits, then the usual default: mask 022 gives 0644.
  mode_t m = mode >= 0 ? static_cast<mode_t>(mode)
                       : (exists ? (st.st_mode & 07777) : (0666 & ~GetUmask()));
  // This follows fchown because a change of owner may clear the set-user-ID and set-group-ID bits.
  if (::fchmod(fd_, m) != 0) return Fail(errno);
  return true;
}

bool AtomicFile::Write(const void* data, size_t length) {
  // After Prepare the descriptor is closed, so a further Write fails and Discard removes the
  // prepared file.
  if (fd_ < 0) return Fail(EBADF);
  if (!WriteAll(fd_, static_cast<const char*>(data), length)) return Fail(errno);
  return true;
}

bool AtomicFile::Prepare() {
  // A closed descriptor with a temporary name left means that Prepare has already succeeded, so
  // Commit may follow it or call it for the first time.
  if (fd_ < 0) return tmpName_.empty() ? Fail(EBADF) : true;
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd_) != 0) return Fail(errno);
  int fd = fd_;
  // Cleared before close, so that Discard after a failed close does not close the same number
  // again.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(errno);
  return true;
}

bool AtomicFile::Commit() {
  if (!Prepare()) return false;
  if (::rename(tmpName_.c_str(), target_.c_str()) != 0) return Fail(errno);
  tmpName_.clear();
  // The rename itself must reach the disk too, or a crash could bring back the old file.
  std::string dir = ExtractFilePath(target_);
  Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is already in place, so a failure here does not turn the result to false.
  if (dfd.Valid()) ::fsync(dfd.Get());
  return true;
}

void AtomicFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!tmpName_.empty()) {
    ::unlink(tmpName_.c_str());
    tmpName_.clear();
  }
}

OwnRecordFile OpenOwnRecord(const std::string& path) {
  OwnRecordFile out;
  using R = OwnRecordFile::Refusal;
  // O_NOFOLLOW makes open fail with ELOOP on a symbolic link as the last part of the path;
  // O_NONBLOCK keeps a FIFO without a writer from blocking.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is no refusal: the result goes back untouched.
    if (errno == ENOENT) return out;
    out.refusal = errno == ELOOP ? R::kLink : R::kError;
    out.error = errno;
    return out;
  }
  struct stat st {};
  // The type is read from the open descriptor, so it describes the very file that was opened,
  // whatever the path names by now.
  if (::fstat(fd, &st) != 0) {
    out.refusal = R::kError;
    out.error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    out.refusal = S_ISFIFO(st.st_mode) ? R::kFifo : S_ISDIR(st.st_mode) ? R::kDirectory : R::kNotRegular;
  } else {
    const int flags = ::fcntl(fd, F_GETFL);
    // The non-blocking flag served only the open and is taken off for the reader; the descriptor
    // then leaves through out and skips the close below.
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
      out.fd = fd;
      return out;
    }
    out.refusal = R::kError;
    out.error = errno;
  }
  ::close(fd);
  return out;
}

const char* OwnRecordRefusalText(OwnRecordFile::Refusal refusal) {
  using R = OwnRecordFile::Refusal;
  switch (refusal) {
    case R::kNone: return "nothing";
    case R::kLink: return "a symbolic link";
    case R::kFifo: return "a FIFO";
    case R::kDirectory: return "a directory";
    case R::kNotRegular: return "no regular file";
    case R::kError: return "unreadable";
  }
  return "unreadable";
}

std::vector<std::string> StaleTmpEntries(const std::string& dir, const std::string& name) {
  std::vector<std::string> found;
  const std::string base = IncludePathDelimiter(dir);
  DIR* d = ::opendir(base.c_str());
  if (!d) return found;
  const time_t now = ::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    // "." + a name of at least one character + "." + six letters or digits.
    if (entry.size() < 9 || entry[0] != '.' || entry[entry.size() - 7] != '.') continue;
    // Eight bytes are not part of the name, two dots and six characters: in ".a.cfg.k3Xz9Q" 13 - 8
    // = 5 leaves "a.cfg".
    if (!name.empty() && entry.compare(1, entry.size() - 8, name) != 0) continue;
    bool random = true;
    for (size_t i = entry.size() - 6; i < entry.size(); ++i) {
      random = random && std::isalnum(static_cast<unsigned char>(entry[i])) != 0;
    }
    struct stat st;
    const std::string path = base + entry;
    // Entries of other users and those changed less than two seconds ago are passed over, as
    // another writer may still be at work on them.
    if (!random || ::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid() || now - st.st_mtime < 2) continue;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) found.push_back(path);
  }
  ::closedir(d);
  return found;
}

int RemoveStaleTmpFiles(const std::string& dir, const std::string& name) {
  int removed = 0;
  for (const std::string& path : StaleTmpEntries(dir, name)) {
    struct stat st;
    // The type is looked up again right before unlink, because the list also holds directories and
    // may be out of date by now.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}
