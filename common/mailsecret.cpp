#include "mailsecret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fileutils.h"
#include "strutils.h"

namespace mailsecret {
namespace {

// Far more than the Base64 of the 21-byte password field.
const size_t kFileMax = 4096;

// Says why a password file is not used; the content is never shown.
void RefuseFile(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "korcfg: the mail password file %s is refused: %s; no mail password is used.\n",
               path.c_str(), reason.c_str());
}

}  // namespace

Found ReadFile(const std::string& path, std::string* stored) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Found::kMissing;
    if (errno != ELOOP) return Found::kUnreadable;
    RefuseFile(path, "it is a symbolic link");
    return Found::kRefused;
  }
  struct stat st {};
  std::string reason;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = "it is not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    reason = "it belongs to user " + std::to_string(st.st_uid) + ", not to root or to this program's user";
  } else if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    reason = std::string("group or others may use it (mode ") + mode + ", 0600 expected)";
  }
  std::string text;
  char buf[512];
  ssize_t n = 0;
  while (reason.empty() && text.size() < kFileMax && (n = ::read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  const int readError = errno;
  ::close(fd);
  if (reason.empty() && n < 0) {
    errno = readError;
    return Found::kUnreadable;
  }
  if (!reason.empty()) {
    RefuseFile(path, reason);
    return Found::kRefused;
  }
  *stored = Trim(text.substr(0, text.find('\n')));
  return Found::kRead;
}

bool WriteFile(const std::string& path, const std::string& stored) {
  bool ok = false;
  int err = 0;
  {
    PendingFile file;
    ok = file.Write(path, stored) && file.Commit();
    err = errno;
  }
  // The removal of the temporary file must not hide why the write failed.
  if (!ok) errno = err;
  return ok;
}

PendingFile::~PendingFile() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

bool PendingFile::Write(const std::string& path, const std::string& stored) {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
  std::string pattern = ExtractFilePath(path) + "." + kFileName + ".XXXXXX";
  const int fd = ::mkostemp(&pattern[0], O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = stored + "\n";
  // Root storing it in an installation of another user (the directory's owner, whose
  // agent reads it): the new file stays that owner's, as the one it replaces was (or
  // would be, when there is none yet). A file of anyone else passes nothing on.
  struct stat dir {};
  struct stat old {};
  const std::string dirPath = ExtractFilePath(path);
  const bool hasOld = ::lstat(path.c_str(), &old) == 0;
  const bool ownersFile = ::geteuid() == 0 && ::stat(dirPath.empty() ? "." : dirPath.c_str(), &dir) == 0 &&
                          dir.st_uid != 0 && (!hasOld || (S_ISREG(old.st_mode) && old.st_uid == dir.st_uid));
  bool ok = (!ownersFile || ::fchown(fd, dir.st_uid, dir.st_gid) == 0) && ::fchmod(fd, 0600) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    const int err = errno;
    ::unlink(pattern.c_str());
    errno = err;
    return false;
  }
  path_ = path;
  tmp_ = pattern;
  return true;
}

bool PendingFile::Commit() {
  if (tmp_.empty()) return false;
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return false;  // removed with the object
  tmp_.clear();
  // The rename must reach the disk too, or a crash could bring back the old file.
  const std::string dir = ExtractFilePath(path_);
  const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

bool IsPasswordFile(const std::string& path, const std::string& passwordFile) {
  if (ExtractFileName(path) == kFileName) return true;
  // Another name of the same file (a hard link, a directory reached twice).
  struct stat a {}, b {};
  return ::stat(path.c_str(), &a) == 0 && ::stat(passwordFile.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace mailsecret
