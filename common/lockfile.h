// The lock files of the suite's daemons (korsrv, shutsrv, korcloud): where they live, how
// a daemon takes its own and how every other program reads one. The one place of these
// rules for every C++ program; korservice.sh asks the korlock helper, which calls them.
//
// A lock file holds the daemon's process id on its first line (the file is written whole)
// and carries a write lock of the daemon's own open file description (F_OFD_SETLK) for
// the daemon's life: it belongs to that open file description alone, so no other open
// or close of the file in the daemon (its own status check, a service list reading every
// lock file) can drop it. Every reader tests that same lock (F_OFD_GETLK, which sees an
// older build's lock too); such a lock names no process, so the process of
// the first line counts as its holder only when /proc shows it holding it, where this
// user may look. A lock file decides whether a daemon starts and which process a stop
// may signal, so it is trusted only when no ordinary user could have made it: a plain
// file with one name, owned by root or by the installation's owner (the owner of the
// installation directory, root for an installation of the system). The lock directory
// is one that only root creates entries in ("/run/korvalent/", made by the daemon with
// mode 0755), reached without following a link under its own name. Where it is pointed
// at a directory that others may write, the daemon needs its sticky bit and the
// directory must be its own user's (or it would refuse to start); it never creates
// anything through the name, and puts a fresh locked file of its own in place of anything
// else there in one step, so no user making or removing the entry, however fast, can keep
// it from starting. Starts change the name one at a time, under the lock of the directory
// itself, and never take a lock file of theirs away from it; a lock of the directory
// counts only for a process started by root or the daemon's user. Everywhere a start holds
// the lock only when, with its lock taken, the name shows the file it locked: so one
// process at a time holds the file under the name, however many start at once.
#pragma once

#include <sys/types.h>

#include <string>

// The directory of the lock files, ending with "/": $KOR_LOCK_DIR when set and not empty
// (tests and staged installations), else "/run/korvalent/".
std::string GetLockDir();

// Whether the program is one of the suite's daemons that hold a lock file ("korsrv",
// "shutsrv", "korcloud"): whether one of them runs is told by its lock file alone.
bool IsLockedDaemon(const std::string& program);

// The path of the program's lock file in GetLockDir().
std::string LockFilePath(const std::string& program);

// The user who owns this installation (of its directory, GetKorvalentPath()); 0 (root)
// when it cannot be told.
uid_t InstallationOwner();

// Whether a process of effective user uid may run the installation's daemons: root, or
// the owner of the installation. An ordinary user's start against an installation of
// root is refused, so that it can neither take the daemon's port nor its lock.
bool MayRunDaemons(uid_t uid);

// A daemon's own lock file, taken for the life of the process.
struct DaemonLock {
  enum class Result {
    kTaken,     // locked and written; fd stays open for the life of the process
    kHeld,      // another process holds it (holder: its id, 0 when it cannot be named)
    kFailed,    // the file could not be made, opened or locked (message says why)
  };
  Result result = Result::kFailed;
  int fd = -1;
  pid_t holder = 0;
  std::string message;
};

// Makes the lock directory when it is missing (mode 0755; a link there is refused), opens
// or creates the program's lock file (mode 0640), locks it and writes the process id as
// its whole content. A link, a device, a file with more than one name or of another user
// is never written through: in a directory that others may write (sticky, this user's) a
// fresh file takes its place (one line in message says so), elsewhere the start is
// refused. A start waits up to 5 s for another placing its file there (a process started
// by root or this user holding the directory's lock), and fails naming a process that
// keeps the directory locked; it looks at a name that keeps changing for up to 10 s.
DaemonLock TakeDaemonLock(const std::string& program);

// An exclusive hold of a directory whose files one process alone may write (a UPS
// directory of the monitor, whichever lock directory its daemon was given): the same
// lock as a daemon's on the file `name` in it, made when missing (mode 0600, given to the
// directory's owner when root makes it, so that the owner's start may take it later) and
// holding the process id, and beside it a lock of the directory itself (flock on a
// read-only descriptor of it). Every holder takes both; where the file cannot be made,
// opened, locked or written (a read-only or full file system), the directory's lock
// alone holds it, so a directory that takes no write still has one holder. A lock of the
// directory counts as a holder only when a process that may run its monitor (started by
// root, the directory's owner or this user: all its user ids, not only the effective one
// a set-user-id program gets) is shown to hold it: a lock of anyone else, or one
// whose process cannot be named (it has ended, and a descriptor it handed down holds the
// lock), holds nothing.
struct DirectoryHold {
  DaemonLock::Result result = DaemonLock::Result::kFailed;
  // kTaken: the directory's descriptor, and the file's (-1 when the directory's lock
  // alone holds it); both stay open as long as the hold.
  int dirFd = -1;
  int fileFd = -1;
  // kHeld: the process holding it, 0 when it cannot be named.
  pid_t holder = 0;
  // kFailed: why. kHeld: what the holder holds (`name`, or "a lock of the directory
  // itself"). kTaken: empty, or what could not be done with the file (its lock, or
  // its process id, missing), as part of a sentence.
  std::string message;
  // kTaken with the file's lock: who else locks the directory itself, as part of a
  // sentence ("process 42 of user 65534", "a process that cannot be named (...)"), when
  // no monitor is shown to hold that lock; empty when nobody else locks it.
  std::string lockedBy;
};
DirectoryHold HoldDirectory(const std::string& dir, const std::string& name);

// What a lock file says, for every program that reads one.
struct LockReading {
  enum class State {
    kAbsent,    // no lock file
    kNotHeld,   // a file that no process holds a lock on: its daemon has ended
    kHeld,      // held by the process pid named on its first line
    kRefused,   // cannot be read, or cannot be trusted, or names no process holding it
  };
  State state = State::kAbsent;
  pid_t pid = 0;
  // kHeld or kNotHeld told without reading the file: root's lock file, which the
  // installation's owner may not open. Whether it is held is public (/proc/locks); its
  // process id stays unknown (pid 0), and root's process cannot be examined anyway.
  bool ofRoot = false;
  int error = 0;     // errno of a failed open (kRefused)
  std::string why;   // kRefused: what was wrong, as part of a sentence
};

// Reads the program's lock file: trusted (see above), its first line a process id, and
// that process the holder of the lock (where the system can name the holder). For root
// or the installation's owner, a lock file of root that cannot be opened is told held
// or not by the system's list of locks (ofRoot).
LockReading ReadDaemonLock(const std::string& program);

// The process id of the first line of text; 0 when that line is not one (2 to INT_MAX).
pid_t PidOfFirstLine(const std::string& text);
