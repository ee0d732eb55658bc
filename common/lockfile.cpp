#include "lockfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "config.h"
#include "peerowner.h"
#include "strutils.h"
#include "uniquefd.h"

namespace {

// How often a start looks again at a lock file name that changed under it (another
// instance starting at once, a directory planted again) before it gives up.
constexpr int kReplaceAttempts = 4;

// The lock of the open file as every program of the suite tests it: a write lock of an
// open file description (F_OFD_GETLK), which also sees a process lock of an older
// build. 0 when no lock is held, the holder's pid for a process lock, -1 for a lock of
// an open file description (which names no process) or when the query failed.
pid_t LockHolder(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return -1;
  if (probe.l_type == F_UNLCK) return 0;
  return probe.l_pid > 0 ? probe.l_pid : -1;
}

// Takes the daemon's write lock on its own open file description (F_OFD_SETLK): it
// lives as long as that description, so no other open or close of the same file in
// the process (a status check reading it) can drop it. False with errno set when it
// is held or fails.
bool LockOpenFile(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The device that the kernel's lock lists (/proc/locks, /proc/<pid>/fdinfo) print for
// the open file fd: that of its file system's superblock, as /proc/self/mountinfo shows
// it for the mount the descriptor is on. stat()'s st_dev is not always that device: btrfs
// gives each subvolume a device of its own. False when it cannot be read.
bool SuperblockDevice(int fd, unsigned* maj, unsigned* min) {
  std::FILE* info = std::fopen(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), "re");
  if (info == nullptr) return false;
  long mountId = -1;
  char line[512];
  while (mountId < 0 && std::fgets(line, sizeof line, info) != nullptr) {
    if (std::sscanf(line, "mnt_id: %ld", &mountId) != 1) mountId = -1;
  }
  std::fclose(info);
  if (mountId < 0) return false;
  std::FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) return false;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, mounts) != nullptr) {
    long id = -1;
    long parent = -1;
    found = std::sscanf(line, "%ld %ld %u:%u", &id, &parent, maj, min) == 4 && id == mountId;
    // A line longer than the buffer goes on in the next reads: skip to its end.
    while (std::strchr(line, '\n') == nullptr && std::fgets(line, sizeof line, mounts) != nullptr) {
    }
  }
  std::fclose(mounts);
  return found;
}

// How the kernel's lock lists name the file open as fd: " maj:min:inode ", with the
// superblock's device; "" when the file cannot be examined.
std::string LockKey(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "";
  unsigned maj = major(st.st_dev);
  unsigned min = minor(st.st_dev);
  SuperblockDevice(fd, &maj, &min);
  char key[64];
  std::snprintf(key, sizeof key, " %02x:%02x:%lu ", maj, min, static_cast<unsigned long>(st.st_ino));
  return key;
}

// The same for a file that this user may not open: a path descriptor (O_PATH) needs no
// right on the file itself.
std::string LockKeyOfPath(const std::string& path) {
  Fd fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return fd.Get() >= 0 ? LockKey(fd.Get()) : "";
}

// Whether process pid holds a write lock of kind ("OFDLCK": of an open file description,
// "FLOCK") on the file named by key (LockKey): 1 yes, 0 no, -1 cannot be told (the
// process is another user's, or has ended). Read from the lock lines of
// /proc/<pid>/fdinfo, the one place that names the process.
int HoldsLock(pid_t pid, const std::string& wanted, const char* kind) {
  if (wanted.empty()) return -1;
  const std::string base = "/proc/" + std::to_string(pid) + "/fdinfo/";
  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) return -1;
  int found = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::FILE* info = std::fopen((base + entry->d_name).c_str(), "re");
    if (info == nullptr) continue;
    char line[256];
    while (found == 0 && std::fgets(line, sizeof line, info) != nullptr) {
      const std::string text = line;
      if (text.compare(0, 5, "lock:") == 0 && text.find(kind) != std::string::npos &&
          text.find("WRITE") != std::string::npos && text.find(wanted) != std::string::npos) {
        found = 1;
      }
    }
    std::fclose(info);
    if (found) break;
  }
  closedir(dir);
  return found;
}

// Whether the system's list of locks (/proc/locks, which every user may read) shows a
// write lock of the daemons' kind on the file named by key (LockKey): 1 yes, 0 no, -1
// cannot be read.
int LockedInSystemList(const std::string& wanted) {
  if (wanted.empty()) return -1;
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return -1;
  int found = 0;
  char line[256];
  while (found == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
    const std::string text = line;
    // "->" marks a request still waiting for the lock, not a holder.
    if ((text.find("OFDLCK") != std::string::npos || text.find("POSIX") != std::string::npos) &&
        text.find("WRITE") != std::string::npos && text.find(wanted) != std::string::npos &&
        text.find("->") == std::string::npos) {
      found = 1;
    }
  }
  std::fclose(locks);
  return found;
}

// Whether entries of the directory may be made by someone other than root and this user.
bool OthersMayCreateIn(const struct stat& dir) {
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !IsRootOrOwnUser(dir.st_uid);
}

// Whether the entries of such a directory stay ours once made: its sticky bit keeps other
// users from removing or renaming them, and it belongs to root or to this user, who
// alone could take the bit away.
bool KeepsOurEntries(const struct stat& dir) {
  return (dir.st_mode & S_ISVTX) != 0 && IsRootOrOwnUser(dir.st_uid);
}

bool IsOurPlainFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

// The process holding the lock of the open file fd; 0 when it cannot be named. A lock of
// an open file description names no process: the id the holder wrote on the first line
// counts when that process is shown to hold it.
pid_t NamedHolder(int fd) {
  const pid_t holder = LockHolder(fd);
  if (holder >= 0) return holder;
  char text[64] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  const pid_t named = n > 0 ? PidOfFirstLine(std::string(text, static_cast<size_t>(n))) : 0;
  return named > 0 && HoldsLock(named, LockKey(fd), "OFDLCK") == 1 ? named : 0;
}

std::string LockText(pid_t pid) { return std::to_string(static_cast<long>(pid)) + "\n"; }

}  // namespace

std::string GetLockDir() {
  // secure_getenv: a set-user-id start must not let its user move the lock.
  const char* dir = secure_getenv("KOR_LOCK_DIR");
  std::string path = dir && *dir ? dir : "/run/korvalent/";
  if (path.back() != '/') path += '/';
  return path;
}

bool IsLockedDaemon(const std::string& program) {
  return program == "korsrv" || program == "shutsrv" || program == "korcloud";
}

std::string LockFilePath(const std::string& program) { return GetLockDir() + program; }

uid_t InstallationOwner() {
  const std::string dir = GetKorvalentPath();
  struct stat st {};
  if (dir.empty() || stat(dir.c_str(), &st) != 0) return 0;
  return st.st_uid;
}

bool MayRunDaemons(uid_t uid) { return uid == 0 || uid == InstallationOwner(); }

pid_t PidOfFirstLine(const std::string& text) {
  const std::string value = Trim(text.substr(0, text.find('\n')));
  if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos) return 0;
  const long long pid = std::stoll(value);
  return pid > 1 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

namespace {

// Writes the process id as the whole content of the locked file: the old content goes,
// so no older and longer id leaves a tail. The lock covers the file whatever its length.
bool WritePid(int fd) {
  const std::string text = LockText(getpid());
  return ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

// Whether st is the file open as fd.
bool IsFileOf(const struct stat& st, int fd) {
  struct stat own {};
  return fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino;
}

// Whether the open file fd is the one that stands under the name path now. A lock counts
// only when this holds once it is taken: a file taken away from the name before (its
// start placing another, a user removing it) holds nothing, whoever locks it.
bool StandsUnderName(int fd, const std::string& path) {
  struct stat named {};
  return lstat(path.c_str(), &named) == 0 && IsFileOf(named, fd);
}

// How long a start waits for the lock of the lock directory, which another start placing
// its file holds for a few system calls, before it gives up on the directory.
constexpr auto kPlacementWait = std::chrono::seconds(5);
// How often a start that waits for that lock looks at who holds it.
constexpr auto kHolderLookEvery = std::chrono::milliseconds(50);

pid_t FlockHolder(int fd);
bool EffectiveUidOf(pid_t pid, uid_t* uid);

// A start's turn at a directory that others may write.
enum class Turn {
  kTaken,      // the directory's lock is ours: no start of ours changes the name meanwhile
  kUntaken,    // anyone may lock a directory they can read: a lock held by a process that
               // is not shown to be ours (this user's or root's) is nobody's, and the start
               // places its file without a turn; so does one that cannot open the directory
  kKept,       // a process of ours kept the lock past kPlacementWait: errno EWOULDBLOCK
};

// Takes the lock of the directory open as dirFd (flock), waiting up to kPlacementWait for a
// process of ours that holds it.
Turn TakeTurn(int dirFd) {
  const auto deadline = std::chrono::steady_clock::now() + kPlacementWait;
  auto nextLook = std::chrono::steady_clock::now();
  while (flock(dirFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Turn::kUntaken;
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextLook) {
      const pid_t holder = FlockHolder(dirFd);
      uid_t uid = 0;
      if (holder <= 0 || !EffectiveUidOf(holder, &uid) || (uid != geteuid() && uid != 0)) return Turn::kUntaken;
      nextLook = now + kHolderLookEvery;
    }
    if (now >= deadline) {
      errno = EWOULDBLOCK;
      return Turn::kKept;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Turn::kTaken;
}

// A plain file with one name of this user or of root: a lock file of ours.
bool IsLockFileOfOurs(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == geteuid() || st.st_uid == 0);
}

// What placing a fresh lock file came to.
enum class Placement {
  kPlaced,     // our file, locked and written, stands under the name
  kLookAgain,  // a lock file of ours (or root's) stands there, or the entry changed: open it
  kFailed,     // *line says why
};

// In a directory that others may write: a fresh file of ours, locked and written in full
// before it gets the lock file's name, so no user can slip anything between. Where the
// name is free it is linked there; where another user's entry is there the two are
// exchanged in one step, which no user's re-creation can outrun, and what was there is
// taken away (a directory stays at the fresh file's old name). Only a start holding the
// lock of the directory itself (flock) changes what stands under the name, and only while
// no lock file of ours (or root's) stands there: so no start ever takes another's file
// away from the name, and a locked file under the name stays there as long as its start
// lives (users cannot move our entries: the directory's sticky bit). Where that lock is
// held by a process not shown to be ours, a start goes on without its turn: its file then
// counts only while the name shows it, and a lock file of ours that its exchange brought
// out goes back at once. *placed: the locked
// descriptor (kPlaced); *line: what was replaced (kPlaced) or why it failed (kFailed).
Placement PlaceFreshLockFile(const std::string& dir, const std::string& path, int* placed, std::string* line) {
  std::string temp = path + ".new-XXXXXX";
  Fd fd(mkostemp(&temp[0], O_CLOEXEC));
  if (fd.Get() < 0) {
    *line = "cannot make the lock file " + path + ": " + std::strerror(errno) + ".";
    return Placement::kFailed;
  }
  const auto failed = [&](const char* what) {
    *line = what + path + ": " + std::strerror(errno) + ".";
    unlink(temp.c_str());
    return Placement::kFailed;
  };
  const auto lookAgain = [&] {
    unlink(temp.c_str());
    return Placement::kLookAgain;
  };
  if (fchmod(fd.Get(), 0640) != 0 || !LockOpenFile(fd.Get()) || !WritePid(fd.Get())) {
    return failed("cannot make the lock file ");
  }
  Fd guard(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const Turn turn = guard.Get() < 0 ? Turn::kUntaken : TakeTurn(guard.Get());
  if (turn == Turn::kKept) {
    const pid_t holder = FlockHolder(guard.Get());
    *line = "cannot place the lock file " + path + ": the lock directory " + dir + " stays locked by " +
            (holder > 0 ? "process " + std::to_string(holder) : std::string("a process that cannot be named")) + ".";
    unlink(temp.c_str());
    return Placement::kFailed;
  }
  // Without a turn another start may place its file at any moment: ours counts only while
  // the name shows it.
  const auto done = [&] {
    if (turn == Turn::kUntaken && !StandsUnderName(fd.Get(), path)) return Placement::kLookAgain;
    *placed = fd.Release();
    return Placement::kPlaced;
  };
  struct stat entry {};
  if (lstat(path.c_str(), &entry) != 0) {
    if (errno != ENOENT) return failed("cannot examine the lock file ");
    if (link(temp.c_str(), path.c_str()) != 0) {
      // EEXIST: a user made the entry meanwhile.
      return errno == EEXIST ? lookAgain() : failed("cannot make the lock file ");
    }
    unlink(temp.c_str());
    return done();
  }
  if (IsLockFileOfOurs(entry)) return lookAgain();
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    // ENOENT: its user removed the entry meanwhile.
    return errno == ENOENT ? lookAgain() : failed("cannot replace the lock file ");
  }
  struct stat displaced {};
  const bool seen = lstat(temp.c_str(), &displaced) == 0;
  if (seen && IsLockFileOfOurs(displaced)) {
    // A start without a turn placed its file between the look and the exchange: it goes
    // back under the name, and ours is looked at no more.
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0 &&
        lstat(temp.c_str(), &displaced) == 0 && IsFileOf(displaced, fd.Get())) {
      unlink(temp.c_str());
    }
    return Placement::kLookAgain;
  }
  if (seen && S_ISDIR(displaced.st_mode)) {
    *line = "moved the directory " + path + ", which another user had made, to " + temp + ".";
  } else {
    unlink(temp.c_str());
    *line = "replaced the lock file " + path + ", which another user had made.";
  }
  return done();
}

}  // namespace

DaemonLock TakeDaemonLock(const std::string& program) {
  DaemonLock lock;
  const std::string dir = GetLockDir();
  const std::string path = dir + program;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    lock.message = "cannot make the lock directory " + dir + ": " + std::strerror(errno) + ".";
    return lock;
  }
  struct stat dirInfo {};
  // A lock directory that cannot be examined (a file in its place) fails at the open.
  const bool shared = stat(dir.c_str(), &dirInfo) == 0 && OthersMayCreateIn(dirInfo);
  if (shared && !KeepsOurEntries(dirInfo)) {
    // Another user could remove the daemon's lock file there, or put one of theirs in
    // its place, whatever the daemon does.
    lock.message = "refusing the lock directory " + dir +
                   ": other users may write it and it has no sticky bit (or belongs to another user).";
    return lock;
  }
  std::string replaced;
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    // Where others may create entries, nothing is created through the name: a fresh file
    // is put in place instead.
    Fd fd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (shared ? 0 : O_CREAT), 0640));
    const int openError = errno;
    struct stat st {};
    const bool trusted = fd.Get() >= 0 && fstat(fd.Get(), &st) == 0 && IsOurPlainFile(st);
    if (!trusted) {
      // A planted link, directory, device or foreign file (an open of another user's file
      // in a sticky directory may be refused outright by the system).
      const bool opened = fd.Get() >= 0;
      fd.Reset();
      struct stat entry {};
      const bool present = lstat(path.c_str(), &entry) == 0;
      // Another start placed its file meanwhile: that one is opened next.
      if (present && IsOurPlainFile(entry) && (opened || openError == ENOENT)) continue;
      // Root's plain file (another user cannot make one): for the installation's owner,
      // root's daemon, running or ended, also in a directory that others may write.
      if (present && S_ISREG(entry.st_mode) && entry.st_nlink == 1 && entry.st_uid == 0 && geteuid() != 0) {
        // Root's daemon runs: what was asked for is so.
        if (LockedInSystemList(LockKeyOfPath(path)) == 1) {
          lock.result = DaemonLock::Result::kHeld;
          return lock;
        }
        // Left by root's daemon, which runs no longer: only root may take or remove it.
        lock.message = "the lock file " + path + " belongs to root: start the daemon as root, or have root remove " +
                       "the file first.";
        return lock;
      }
      if (shared) {
        int placed = -1;
        switch (PlaceFreshLockFile(dir, path, &placed, &replaced)) {
          case Placement::kPlaced:
            lock.result = DaemonLock::Result::kTaken;
            lock.message = replaced;
            lock.fd = placed;
            return lock;
          case Placement::kLookAgain:
            continue;
          case Placement::kFailed:
            lock.message = replaced;
            return lock;
        }
      }
      if (!opened && !present && openError == EACCES) {
        // The file is missing and this user may not make it: the directory is the cause.
        lock.message = "cannot make the lock file " + path + ": this user may not create files in the lock directory " +
                       dir + "; start the daemon as root, or point KOR_LOCK_DIR at a directory of this user.";
        return lock;
      }
      lock.message = !opened && !present
                         ? "cannot open the lock file " + path + ": " + std::strerror(openError) + "."
                         : "refusing the lock file " + path +
                               ": not a plain file of this user (link, device or foreign owner).";
      return lock;
    }
    // Readable by its owner's group at most: a user who may open the file could hold a
    // lock on it and so keep the daemon from starting.
    if ((st.st_mode & 07777) != 0640) fchmod(fd.Get(), 0640);
    if (!LockOpenFile(fd.Get())) {
      const int error = errno;
      if (error == EACCES || error == EAGAIN) {
        // Held, unless it is a file no longer under the name that someone still locks.
        if (!StandsUnderName(fd.Get(), path)) continue;
        lock.result = DaemonLock::Result::kHeld;
        lock.holder = NamedHolder(fd.Get());
        return lock;
      }
      lock.message = "cannot lock the lock file " + path + ": " + std::strerror(error) + ".";
      return lock;
    }
    // Removed from the name between the open and the lock: this lock holds nothing, and the
    // name is looked at again. Once locked under the name, no start moves the file
    // (PlaceFreshLockFile replaces only entries that are not lock files of ours).
    if (!StandsUnderName(fd.Get(), path)) continue;
    if (!WritePid(fd.Get())) {
      lock.message = "cannot write the lock file " + path + ": " + std::strerror(errno) + ".";
      return lock;
    }
    lock.result = DaemonLock::Result::kTaken;
    lock.fd = fd.Release();
    return lock;
  }
  lock.message = "the lock file " + path + " changed each time it was looked at (made again by another user each " +
                 "time it is replaced).";
  return lock;
}

LockReading ReadDaemonLock(const std::string& program) {
  LockReading reading;
  const std::string path = LockFilePath(program);
  // The directory may have been pointed at one everyone writes: a link is not followed.
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    reading.error = errno;
    if (reading.error == ENOENT) return reading;
    // The file itself may be examined through a path descriptor, which needs no right on it.
    Fd entry(reading.error == EACCES ? open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1);
    struct stat st {};
    if (entry.Get() >= 0 && geteuid() != 0 && MayRunDaemons(geteuid()) && fstat(entry.Get(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == 0) {
      const int held = LockedInSystemList(LockKey(entry.Get()));
      if (held >= 0) {
        reading.state = held ? LockReading::State::kHeld : LockReading::State::kNotHeld;
        reading.ofRoot = true;
        return reading;
      }
    }
    reading.state = LockReading::State::kRefused;
    reading.why = "cannot read the lock file " + path + " (" + std::strerror(reading.error) + ")";
    return reading;
  }
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (st.st_uid != 0 && st.st_uid != InstallationOwner())) {
    reading.state = LockReading::State::kRefused;
    reading.why = "the lock file " + path + " is not a plain file of root or of the installation's owner";
    return reading;
  }
  char text[64] = {};
  const ssize_t n = pread(fd.Get(), text, sizeof text - 1, 0);
  reading.pid = n > 0 ? PidOfFirstLine(std::string(text, static_cast<size_t>(n))) : 0;
  const pid_t holder = LockHolder(fd.Get());
  if (holder == 0) {
    reading.state = LockReading::State::kNotHeld;
    return reading;
  }
  // The daemon's lock names no process: the process of the first line must be shown
  // to hold it where this user may look (a process of another user cannot be looked at).
  const bool notTheHolder = holder > 0 ? holder != reading.pid
                                       : reading.pid > 0 && HoldsLock(reading.pid, LockKey(fd.Get()), "OFDLCK") == 0;
  if (reading.pid == 0 || notTheHolder) {
    reading.state = LockReading::State::kRefused;
    reading.why = "the lock file " + path + " names no process holding it";
    return reading;
  }
  reading.state = LockReading::State::kHeld;
  return reading;
}

namespace {

// The process holding a lock of the whole open file fd taken with flock (a directory's),
// from the system's list of locks; 0 when it cannot be named.
pid_t FlockHolder(int fd) {
  const std::string wanted = LockKey(fd);
  std::FILE* locks = wanted.empty() ? nullptr : std::fopen("/proc/locks", "re");
  if (locks == nullptr) return 0;
  pid_t holder = 0;
  char line[256];
  while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
    const std::string text = line;
    long pid = 0;
    if (text.find("->") == std::string::npos && text.find(wanted) != std::string::npos &&
        std::sscanf(line, "%*d: FLOCK %*s WRITE %ld", &pid) == 1 && pid > 0) {
      holder = static_cast<pid_t>(pid);
    }
  }
  std::fclose(locks);
  return holder;
}

// The effective user of process pid, from its status (which every user may read: the
// owner of /proc/<pid> is root for a process that made itself undumpable); false when the
// process has ended or cannot be seen.
bool EffectiveUidOf(pid_t pid, uid_t* uid) {
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
  if (status == nullptr) return false;
  bool found = false;
  char line[256];
  while (!found && std::fgets(line, sizeof line, status) != nullptr) {
    unsigned long real = 0;
    unsigned long effective = 0;
    found = std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2;
    if (found) *uid = static_cast<uid_t>(effective);
  }
  std::fclose(status);
  return found;
}

// What the process that the system's list names for the directory's lock is to a start.
struct DirLocker {
  // A monitor of the directory is shown to hold it: the directory is held.
  bool holds = false;
  // What was found, as part of a sentence ("process 42 of user 65534").
  std::string found;
};

// Whether the lock of the directory (its flock, named process pid) is a monitor's. Anyone
// who may read the directory may lock it, so only a process that may run its monitor
// counts: root's, the directory owner's or this user's, and only while the process the
// list names is alive and holds the lock where this user may look (its descriptors' lock
// lines). A lock whose process has ended (an inherited descriptor keeps it when the
// process that took it forks and exits), one that names no process, or one whose process
// id now names another process, is held by a process that cannot be named: nobody. A
// process of root or of the directory's owner that this user may not examine counts.
DirLocker JudgeDirLocker(pid_t pid, int dirFd) {
  DirLocker locker;
  const std::string process = "process " + std::to_string(pid);
  if (pid <= 0) {
    locker.found = "a process that cannot be named (the system's list of locks names none)";
    return locker;
  }
  struct stat dir {};
  uid_t uid = 0;
  if (fstat(dirFd, &dir) != 0 || !EffectiveUidOf(pid, &uid)) {
    locker.found = "a process that cannot be named (" + process + ", which took the lock, has ended)";
    return locker;
  }
  const int shown = HoldsLock(pid, LockKey(dirFd), "FLOCK");
  // Not to be examined: another user's process, or one that ended meanwhile.
  if (shown == 0 || (shown < 0 && !EffectiveUidOf(pid, &uid))) {
    locker.found = "a process that cannot be named (" + process + ", which took the lock, holds it no more)";
    return locker;
  }
  locker.found = process + " of user " + std::to_string(uid);
  const bool mayRunIt = uid == 0 || uid == dir.st_uid || uid == geteuid();
  locker.holds = mayRunIt && (shown == 1 || uid != geteuid());
  return locker;
}

// The hold of the file path in dir: kTaken with message set when the lock is taken but
// the process id could not be written into the file (a full file system).
DaemonLock HoldFile(const std::string& dir, const std::string& path) {
  DaemonLock hold;
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st {};
    if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0) {
      hold.message = "cannot open " + path + ": " + std::strerror(errno);
      return hold;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      hold.message = "refusing " + path + ": not a plain file with one name";
      return hold;
    }
    // Made by root in an installation of another owner: the owner's own start may take it
    // later, as it may every other file of the directory.
    struct stat dirInfo {};
    if (geteuid() == 0 && stat(dir.c_str(), &dirInfo) == 0 && st.st_uid != dirInfo.st_uid &&
        fchown(fd.Get(), dirInfo.st_uid, dirInfo.st_gid) != 0) {
      hold.message = "cannot give " + path + " to the directory's owner: " + std::strerror(errno);
      return hold;
    }
    if (!LockOpenFile(fd.Get())) {
      if (errno == EACCES || errno == EAGAIN) {
        // A file removed from the name that someone still locks holds nothing.
        if (!StandsUnderName(fd.Get(), path)) continue;
        hold.result = DaemonLock::Result::kHeld;
        hold.holder = NamedHolder(fd.Get());
        return hold;
      }
      hold.message = "cannot lock " + path + ": " + std::strerror(errno);
      return hold;
    }
    // Removed from the name between the open and the lock: this lock holds nothing.
    if (!StandsUnderName(fd.Get(), path)) continue;
    // The lock holds the directory; the process id only names the holder.
    if (!WritePid(fd.Get())) hold.message = "cannot write " + path + ": " + std::strerror(errno);
    hold.result = DaemonLock::Result::kTaken;
    hold.fd = fd.Release();
    return hold;
  }
  hold.message = "cannot hold " + path + ": it changed each time it was looked at";
  return hold;
}

}  // namespace

DirectoryHold HoldDirectory(const std::string& dir, const std::string& name) {
  DirectoryHold hold;
  const std::string path = (dir.empty() || dir.back() == '/' ? dir : dir + "/") + name;
  Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.Get() < 0) {
    hold.message = "cannot open the directory " + dir + ": " + std::strerror(errno);
    return hold;
  }
  const DaemonLock file = HoldFile(dir, path);
  Fd fileFd(file.fd);
  if (file.result == DaemonLock::Result::kHeld) {
    hold.result = DaemonLock::Result::kHeld;
    // A holder whose process id could not be written is named by its lock of the directory.
    const pid_t dirHolder = file.holder > 0 ? 0 : FlockHolder(dirFd.Get());
    hold.holder = file.holder > 0 ? file.holder : JudgeDirLocker(dirHolder, dirFd.Get()).holds ? dirHolder : 0;
    hold.message = name;
    return hold;
  }
  if (flock(dirFd.Get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    const pid_t dirHolder = error == EWOULDBLOCK ? FlockHolder(dirFd.Get()) : 0;
    const DirLocker locker = error == EWOULDBLOCK ? JudgeDirLocker(dirHolder, dirFd.Get()) : DirLocker{};
    if (locker.holds) {
      // A holder that could not use the file (the file system was read-only or full at its
      // start) holds the directory alone.
      hold.result = DaemonLock::Result::kHeld;
      hold.holder = dirHolder;
      hold.message = "a lock of the directory itself";
      return hold;
    }
    if (error == EWOULDBLOCK) {
      // Anyone who may read the directory may lock it: a lock no monitor is shown to hold
      // keeps no monitor out. The file's lock holds the directory as it did alone; without
      // it nothing does (nothing can be written there then either).
      hold.result = DaemonLock::Result::kTaken;
      hold.message = file.message;
      if (file.result != DaemonLock::Result::kTaken) {
        hold.message += "; " + locker.found + " locks the directory: it is not held";
      } else {
        hold.lockedBy = locker.found;
      }
      hold.fileFd = fileFd.Release();
      hold.dirFd = dirFd.Release();
      return hold;
    }
    if (file.result != DaemonLock::Result::kTaken) {
      hold.message = file.message + "; nor can the directory be locked: " + std::strerror(error);
      return hold;
    }
    // A file system without locks of directories: the file's lock holds it, as it did alone.
  }
  hold.result = DaemonLock::Result::kTaken;
  hold.message = file.message;
  hold.fileFd = fileFd.Release();
  hold.dirFd = dirFd.Release();
  return hold;
}
