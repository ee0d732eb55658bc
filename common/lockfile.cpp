#include "lockfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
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

// The same for a file that this user may not open: a path descriptor (O_PATH) needs no
// right on the file itself.
std::string LockKeyAt(int dirFd, const std::string& name) {
  Fd fd(openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return fd.Get() >= 0 ? LockKey(fd.Get()) : "";
}

// Whether entries of the directory may be made by someone other than root and this user.
bool OthersMayCreateIn(const struct stat& dir) {
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !IsRootOrOwnUser(dir.st_uid);
}

// Whether such a directory leaves its entries to this user: its sticky bit keeps other
// users from removing or renaming ours, and it belongs to this user, who alone could take
// the bit away and who, as its owner (or as root), may take away whatever another user
// puts under a name of ours. In root's sticky directory a user other than root could
// never take away another user's file planted under the daemon's name.
bool KeepsOurEntries(const struct stat& dir) {
  return (dir.st_mode & S_ISVTX) != 0 && dir.st_uid == geteuid();
}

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

// The users of a process, as its status gives them ("Uid:" real, effective, saved, file
// system).
struct ProcessUsers {
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
  uid_t fs = 0;
};

// The users of process pid, from its status (which every user may read: the owner of
// /proc/<pid> is root for a process that made itself undumpable); false when the process
// has ended or cannot be seen.
bool UsersOf(pid_t pid, ProcessUsers* users) {
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
  if (status == nullptr) return false;
  bool found = false;
  char line[256];
  while (!found && std::fgets(line, sizeof line, status) != nullptr) {
    unsigned long ids[4] = {};
    found = std::sscanf(line, "Uid: %lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) == 4;
    if (found) *users = {static_cast<uid_t>(ids[0]), static_cast<uid_t>(ids[1]), static_cast<uid_t>(ids[2]),
                         static_cast<uid_t>(ids[3])};
  }
  std::fclose(status);
  return found;
}

// Whether a process was started by one of the users that may run the monitor (root, the
// directory's owner, this user): every one of its ids is among them. A set-user-id program
// runs with the effective and saved ids of its file's owner but keeps the real id of the
// user who ran it, so an ordinary user who locks the directory and then runs su or passwd
// (which wait at their prompt as long as the user likes, holding the descriptor) stays
// that user; the effective id alone would make it root.
bool StartedByOneOf(const ProcessUsers& users, uid_t owner) {
  const auto allowed = [owner](uid_t uid) { return uid == 0 || uid == owner || uid == geteuid(); };
  return allowed(users.real) && allowed(users.effective) && allowed(users.saved) && allowed(users.fs);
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
// counts: one started by root, the directory's owner or this user (StartedByOneOf), and
// only while the process the list names is alive and holds the lock where this user may
// look (its descriptors' lock lines). A lock whose process has ended (an inherited
// descriptor keeps it when the process that took it forks and exits), one that names no
// process, or one whose process id now names another process, is held by a process that
// cannot be named: nobody. A process of root or of the directory's owner that this user
// may not examine counts.
DirLocker JudgeDirLocker(pid_t pid, int dirFd) {
  DirLocker locker;
  const std::string process = "process " + std::to_string(pid);
  if (pid <= 0) {
    locker.found = "a process that cannot be named (the system's list of locks names none)";
    return locker;
  }
  struct stat dir {};
  ProcessUsers users;
  if (fstat(dirFd, &dir) != 0 || !UsersOf(pid, &users)) {
    locker.found = "a process that cannot be named (" + process + ", which took the lock, has ended)";
    return locker;
  }
  const int shown = HoldsLock(pid, LockKey(dirFd), "FLOCK");
  // Not to be examined: another user's process, or one that ended meanwhile.
  if (shown == 0 || (shown < 0 && !UsersOf(pid, &users))) {
    locker.found = "a process that cannot be named (" + process + ", which took the lock, holds it no more)";
    return locker;
  }
  locker.found = process + " of user " + std::to_string(users.real);
  if (users.effective != users.real) locker.found += " (running as user " + std::to_string(users.effective) + ")";
  locker.holds = StartedByOneOf(users, dir.st_uid) && (shown == 1 || users.real != geteuid());
  return locker;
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

using Clock = std::chrono::steady_clock;

// How long a start looks at a lock file name that changes under it (other instances
// starting at once, another user making and removing entries there) before it gives up.
// A time, not a number of looks: a user changing the name as fast as it can fails no look
// of a start that holds its turn, and one without a turn only where the change falls
// between two of its calls, which no user can time every time for that long.
constexpr auto kLookDeadline = std::chrono::seconds(10);
// How long a start waits for the lock of the lock directory, which another start placing
// its file holds for a few system calls, before it gives up on the directory.
constexpr auto kPlacementWait = std::chrono::seconds(5);
// How often a start that waits for that lock looks at who holds it.
constexpr auto kHolderLookEvery = std::chrono::milliseconds(50);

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

// Whether the open file fd is the one that stands under the name in the directory dirFd
// now. A lock counts only when this holds once it is taken: a file taken away from the
// name before (its start placing another, a user removing it) holds nothing, whoever
// locks it.
bool StandsUnderName(int fd, int dirFd, const std::string& name) {
  struct stat named {};
  return fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && IsFileOf(named, fd);
}

// A start's turn at a directory that others may write.
enum class Turn {
  kTaken,      // the directory's lock is ours: no start of ours changes the name meanwhile
  kUntaken,    // anyone may lock a directory they can read: a lock held by a process not
               // shown to be a monitor's (JudgeDirLocker) is nobody's, and the start places
               // its file without a turn
  kKept,       // a monitor's process kept the lock past kPlacementWait: errno EWOULDBLOCK
};

// Takes the lock of the directory open as dirFd (flock), waiting up to kPlacementWait for a
// process started by root or this user that holds it.
Turn TakeTurn(int dirFd) {
  const auto deadline = Clock::now() + kPlacementWait;
  auto nextLook = Clock::now();
  while (flock(dirFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Turn::kUntaken;
    const auto now = Clock::now();
    if (now >= nextLook) {
      if (!JudgeDirLocker(FlockHolder(dirFd), dirFd).holds) return Turn::kUntaken;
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

// A new file of this process in the directory dirFd under a name nobody else chose
// ("<name>.new-<random>"), never through another user's entry. -1 with errno set.
int MakeFreshFileAt(int dirFd, const std::string& name, std::string* made) {
  for (int tries = 0; tries < 100; ++tries) {
    unsigned long long random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".new-%016llx", random);
    *made = name + suffix;
    const int fd = openat(dirFd, made->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// What placing a fresh lock file came to.
enum class Placement {
  kPlaced,     // our file, locked and written, stands under the name
  kLookAgain,  // a lock file of ours (or root's) stands there, or ours was taken off: open it
  kFailed,     // *line says why
};

// In a lock directory that others may write (open as dirFd, its path dir): a fresh file of
// ours, locked and written in full before it gets the name, so no user can slip anything
// between. Only a start holding the lock of the directory itself (its turn) puts a file in
// place of whatever stands there, and only while no lock file of ours (or root's) does: a
// rename, which no user's making or removing of the name can fail (a directory, which a
// file cannot replace, is exchanged with it). So no start with a turn takes another's file
// away from the name, and a locked file under the name stays there as long as its start
// lives (users cannot move our entries: the directory's sticky bit, and it is this user's).
// Where that lock is held by a process not shown to be a monitor's, a start goes on
// without its turn: it never replaces anything (a link where the name is free, an exchange
// where an entry stands, undone at once when it brought out a lock file of ours) and looks
// again until the deadline; its file counts only when, looked at under a turn where one can
// be had, the name still shows it (a start with a turn may have replaced it meanwhile).
// *placed: the locked descriptor (kPlaced); *line: what was replaced (kPlaced) or why it
// failed (kFailed).
Placement PlaceFreshLockFile(int dirFd, const std::string& dir, const std::string& name, Clock::time_point deadline,
                             int* placed, std::string* line) {
  const std::string path = dir + name;
  std::string temp;
  Fd fd(MakeFreshFileAt(dirFd, name, &temp));
  if (fd.Get() < 0) {
    *line = "cannot make the lock file " + path + ": " + std::strerror(errno) + ".";
    return Placement::kFailed;
  }
  const auto dropTemp = [&] { unlinkat(dirFd, temp.c_str(), 0); };
  const auto failed = [&](const std::string& what) {
    *line = what + path + ": " + std::strerror(errno) + ".";
    dropTemp();
    return Placement::kFailed;
  };
  if (fchmod(fd.Get(), 0640) != 0 || !LockOpenFile(fd.Get()) || !WritePid(fd.Get())) {
    return failed("cannot make the lock file ");
  }
  const auto kept = [&] {
    const pid_t holder = FlockHolder(dirFd);
    *line = "cannot place the lock file " + path + ": the lock directory " + dir + " stays locked by " +
            (holder > 0 ? "process " + std::to_string(holder) : std::string("a process that cannot be named")) + ".";
    dropTemp();
    return Placement::kFailed;
  };
  const Turn turn = TakeTurn(dirFd);
  if (turn == Turn::kKept) return kept();
  // The turn is let go on every way out.
  struct TurnGuard {
    int dirFd;
    bool held;
    ~TurnGuard() {
      if (held) flock(dirFd, LOCK_UN);
    }
  } guard{dirFd, turn == Turn::kTaken};
  // What stood under the name when ours took its place.
  struct stat entry {};
  bool present = false;
  for (bool put = false; !put;) {
    if (Clock::now() >= deadline) {
      errno = EAGAIN;
      *line = "the lock file " + path + " changed each time it was looked at (made again by another user each " +
              "time it is replaced).";
      dropTemp();
      return Placement::kFailed;
    }
    present = fstatat(dirFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && errno != ENOENT) return failed("cannot examine the lock file ");
    if (present && IsLockFileOfOurs(entry)) {
      dropTemp();
      return Placement::kLookAgain;
    }
    const bool exchange = present && (turn == Turn::kUntaken || S_ISDIR(entry.st_mode));
    int result = 0;
    if (exchange) {
      result = renameat2(dirFd, temp.c_str(), dirFd, name.c_str(), RENAME_EXCHANGE);
    } else if (turn == Turn::kTaken) {
      result = renameat(dirFd, temp.c_str(), dirFd, name.c_str());
    } else {
      result = linkat(dirFd, temp.c_str(), dirFd, name.c_str(), 0);
      if (result == 0) dropTemp();
    }
    // ENOENT: the entry exchanged was removed meanwhile; EEXIST: the name linked to was
    // made meanwhile; EISDIR: a directory was made where a file was renamed to.
    if (result != 0 && errno != ENOENT && errno != EEXIST && errno != EISDIR) {
      return failed(exchange || turn == Turn::kTaken ? "cannot replace the lock file " : "cannot make the lock file ");
    }
    put = result == 0;
    if (put && exchange) {
      struct stat displaced {};
      const bool seen = fstatat(dirFd, temp.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) == 0;
      if (seen && IsLockFileOfOurs(displaced)) {
        // A racing start's file: it goes back under the name (both entries are ours now,
        // no user can change either), and ours is looked at no more.
        if (renameat2(dirFd, temp.c_str(), dirFd, name.c_str(), RENAME_EXCHANGE) == 0 &&
            fstatat(dirFd, temp.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) == 0 && IsFileOf(displaced, fd.Get())) {
          dropTemp();
        }
        return Placement::kLookAgain;
      }
      if (seen && S_ISDIR(displaced.st_mode)) {
        *line = "moved the directory " + path + ", which another user had made, to " + dir + temp + ".";
        present = false;  // said already
      } else {
        dropTemp();
      }
    }
  }
  if (present) *line = "replaced the lock file " + path + ", which another user had made.";
  if (turn == Turn::kUntaken) {
    // A start with a turn may have put its file in place of ours meanwhile: ours counts
    // when the name shows it while no such start is under way.
    const Turn again = TakeTurn(dirFd);
    if (again == Turn::kKept) return kept();
    guard.held = again == Turn::kTaken;
  }
  if (!StandsUnderName(fd.Get(), dirFd, name)) return Placement::kLookAgain;
  *placed = fd.Release();
  return Placement::kPlaced;
}

// The directory's path without its final "/", which would have its last name followed
// where that is a link.
std::string WithoutFinalSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The lock directory dir opened with flags, never through a link under its own name
// (another user may have made one where it was to be made): everything in it is then
// reached relative to this descriptor. -1 with errno set (ELOOP or ENOTDIR for a link or
// a file).
int OpenLockDir(const std::string& dir, int flags) {
  return open(WithoutFinalSlash(dir).c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// What a lock directory that cannot be opened is, after "it" in a sentence.
std::string WhyNoLockDir(int error) {
  return error == ELOOP || error == ENOTDIR ? "is a link or not a directory"
                                            : "cannot be opened (" + std::string(std::strerror(error)) + ")";
}

}  // namespace

DaemonLock TakeDaemonLock(const std::string& program) {
  DaemonLock lock;
  const std::string dir = GetLockDir();
  const std::string path = dir + program;
  if (mkdir(WithoutFinalSlash(dir).c_str(), 0755) != 0 && errno != EEXIST) {
    lock.message = "cannot make the lock directory " + dir + ": " + std::strerror(errno) + ".";
    return lock;
  }
  // mkdir follows no link; the open follows none either.
  Fd dirFd(OpenLockDir(dir, O_RDONLY));
  struct stat dirInfo {};
  if (dirFd.Get() < 0 || fstat(dirFd.Get(), &dirInfo) != 0) {
    lock.message = "refusing the lock directory " + dir + ": it " + WhyNoLockDir(errno) + ".";
    return lock;
  }
  // Root's plain file under the name (another user cannot make one): for the
  // installation's owner, root's daemon, running or ended, wherever the directory is.
  const auto rootsFile = [&](const struct stat& entry) {
    if (!S_ISREG(entry.st_mode) || entry.st_nlink != 1 || entry.st_uid != 0 || geteuid() == 0) return false;
    // Root's daemon runs: what was asked for is so.
    if (LockedInSystemList(LockKeyAt(dirFd.Get(), program)) == 1) {
      lock.result = DaemonLock::Result::kHeld;
      return true;
    }
    // Left by root's daemon, which runs no longer: only root may take or remove it.
    lock.message = "the lock file " + path + " belongs to root: start the daemon as root, or have root remove " +
                   "the file first.";
    return true;
  };
  const bool shared = OthersMayCreateIn(dirInfo);
  if (shared && !KeepsOurEntries(dirInfo)) {
    struct stat entry {};
    if (fstatat(dirFd.Get(), program.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && rootsFile(entry)) return lock;
    // Another user could remove the daemon's lock file there, or put one of theirs in its
    // place that this user could never take away, whatever the daemon does.
    lock.message = "refusing the lock directory " + dir + ": other users may write it and it has no sticky bit " +
                   "or belongs to another user than this one (" + std::to_string(dirInfo.st_uid) +
                   "); point KOR_LOCK_DIR at a directory of this user.";
    return lock;
  }
  std::string replaced;
  const auto deadline = Clock::now() + kLookDeadline;
  while (Clock::now() < deadline) {
    // Where others may create entries, nothing is created through the name: a fresh file
    // is put in place instead.
    Fd fd(openat(dirFd.Get(), program.c_str(),
                 O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (shared ? 0 : O_CREAT), 0640));
    const int openError = errno;
    struct stat st {};
    const bool trusted = fd.Get() >= 0 && fstat(fd.Get(), &st) == 0 && IsOurPlainFile(st);
    if (!trusted) {
      // A planted link, directory, device or foreign file (an open of another user's file
      // in a sticky directory may be refused outright by the system).
      const bool opened = fd.Get() >= 0;
      fd.Reset();
      struct stat entry {};
      const bool present = fstatat(dirFd.Get(), program.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
      // Another start placed its file meanwhile: that one is opened next.
      if (present && IsOurPlainFile(entry) && (opened || openError == ENOENT)) continue;
      if (present && rootsFile(entry)) return lock;
      if (shared) {
        int placed = -1;
        switch (PlaceFreshLockFile(dirFd.Get(), dir, program, deadline, &placed, &replaced)) {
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
        if (!StandsUnderName(fd.Get(), dirFd.Get(), program)) continue;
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
    if (!StandsUnderName(fd.Get(), dirFd.Get(), program)) continue;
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
  // The directory may have been pointed at one everyone writes: no link is followed, to
  // the directory (as the daemon does) nor to the file.
  Fd dirFd(OpenLockDir(GetLockDir(), O_PATH));
  if (dirFd.Get() < 0) {
    reading.error = errno;
    if (reading.error == ENOENT) return reading;
    reading.state = LockReading::State::kRefused;
    reading.why = "cannot read the lock file " + path + ": its directory " + WhyNoLockDir(reading.error);
    return reading;
  }
  Fd fd(openat(dirFd.Get(), program.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    reading.error = errno;
    if (reading.error == ENOENT) return reading;
    // The file itself may be examined through a path descriptor, which needs no right on it.
    Fd entry(reading.error == EACCES ? openat(dirFd.Get(), program.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1);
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

// The hold of the file name in the directory dirFd (its path dir): kTaken with message set
// when the lock is taken but the process id could not be written into the file (a full
// file system).
DaemonLock HoldFile(int dirFd, const std::string& dir, const std::string& name) {
  DaemonLock hold;
  const std::string path = dir + name;
  const auto deadline = Clock::now() + kLookDeadline;
  while (Clock::now() < deadline) {
    Fd fd(openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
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
    if (geteuid() == 0 && fstat(dirFd, &dirInfo) == 0 && st.st_uid != dirInfo.st_uid &&
        fchown(fd.Get(), dirInfo.st_uid, dirInfo.st_gid) != 0) {
      hold.message = "cannot give " + path + " to the directory's owner: " + std::strerror(errno);
      return hold;
    }
    if (!LockOpenFile(fd.Get())) {
      if (errno == EACCES || errno == EAGAIN) {
        // A file removed from the name that someone still locks holds nothing.
        if (!StandsUnderName(fd.Get(), dirFd, name)) continue;
        hold.result = DaemonLock::Result::kHeld;
        hold.holder = NamedHolder(fd.Get());
        return hold;
      }
      hold.message = "cannot lock " + path + ": " + std::strerror(errno);
      return hold;
    }
    // Removed from the name between the open and the lock: this lock holds nothing.
    if (!StandsUnderName(fd.Get(), dirFd, name)) continue;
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
  const std::string slashed = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.Get() < 0) {
    hold.message = "cannot open the directory " + dir + ": " + std::strerror(errno);
    return hold;
  }
  const DaemonLock file = HoldFile(dirFd.Get(), slashed, name);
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
