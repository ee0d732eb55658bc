// A daemon's lock file as the daemon takes it and as every other program reads it: the
// daemon keeps its lock whatever else in its own process opens and closes the file (its
// own status check, the service list the agent builds at a countdown's end).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lockfile.h"
#include "svcmanager.h"
#include "testfiles.h"
#include "userholdingdir.h"

namespace {

using korinst::ScopedEnv;
using korinst::ScratchBtrfs;
using korinst::TempDir;
using korinst::UserHoldingDir;
using korinst::WriteFile;

// A directory every user may write, sticky, as /run/lock is: false when it cannot be made.
bool MakeStickyDir(const std::string& path) {
  return mkdir(path.c_str(), 0755) == 0 && chmod(path.c_str(), 01777) == 0;
}

// What the other end writes until it closes, then closes fd.
std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// What fn returns, run in a child process as user uid (its groups too): the ids a test
// gives ordinary users (65534) and an installation's owner (4242). "" when the child
// could not become that user.
std::string RunAs(uid_t uid, const std::function<std::string()>& fn) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    alarm(120);
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
    const std::string text = fn();
    _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(out[1]);
  const std::string text = ReadToEnd(out[0]);
  waitpid(child, nullptr, 0);
  return text;
}

// What another process reads of the lock file: the state, the pid when held and whether
// it was told as root's file that this user may not open. asUser: that process runs as
// this user (0: as the test).
LockReading ReadFromAnotherProcess(const std::string& program, uid_t asUser = 0) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    if (asUser != 0 && (setgroups(0, nullptr) != 0 || setgid(asUser) != 0 || setuid(asUser) != 0)) _exit(1);
    const LockReading reading = ReadDaemonLock(program);
    const int answer[3] = {static_cast<int>(reading.state), static_cast<int>(reading.pid), reading.ofRoot ? 1 : 0};
    _exit(write(pipeFds[1], answer, sizeof answer) == sizeof answer ? 0 : 1);
  }
  close(pipeFds[1]);
  int answer[3] = {-1, 0, 0};
  const ssize_t got = read(pipeFds[0], answer, sizeof answer);
  close(pipeFds[0]);
  waitpid(child, nullptr, 0);
  LockReading reading;
  if (got != sizeof answer) {
    reading.state = LockReading::State::kRefused;
    return reading;
  }
  reading.state = static_cast<LockReading::State>(answer[0]);
  reading.pid = answer[1];
  reading.ofRoot = answer[2] != 0;
  return reading;
}

// Each thing a daemon's own process may do with its lock file leaves the lock held, as
// another process sees it, for each of the three daemons; the lock directory is made
// under TMPDIR (the file system tried). As root, the installation's owner, who may not
// open root's lock file, sees it held too (from the system's list of locks).
void ExpectOwnReadsLeaveTheLockHeld() {
  constexpr uid_t kOwner = 65534;
  for (const std::string program : {"korsrv", "shutsrv", "korcloud"}) {
    SCOPED_TRACE(program);
    TempDir dir;
    ASSERT_FALSE(dir.dir().empty());
    chmod(dir.dir().c_str(), 0755);
    mkdir((dir / "lock").c_str(), 0755);
    mkdir((dir / "init.d").c_str(), 0700);
    ScopedEnv lockDir("KOR_LOCK_DIR", (dir / "lock").c_str());
    WriteFile(dir / "korvalent.conf", "[KORVALENT]\nPATH=" + dir.dir() + "\n");
    ScopedEnv conf("KORVALENT_CONF", (dir / "korvalent.conf").c_str());
    for (const char* script : {"korsrv", "shutsrv", "korcloud"}) {
      WriteFile(dir / (std::string("init.d/") + script), "#!/bin/sh\nexit 0\n");
      chmod((dir / (std::string("init.d/") + script)).c_str(), 0755);
    }
    const DaemonLock lock = TakeDaemonLock(program);
    ASSERT_EQ(lock.result, DaemonLock::Result::kTaken) << lock.message;
    const struct {
      const char* what;
      std::function<void()> act;
    } cases[] = {
        {"its own reading of the lock file", [&] { ReadDaemonLock(program); }},
        {"its own status check", [&] { CheckOwnDaemon(program, nullptr, nullptr); }},
        {"the list of init-script services",
         [&] { SvcManager(SvcScriptDirs{dir / "init.d/", "", ""}).GetSvcCount(); }},
        {"a plain open and close", [&] { close(open(LockFilePath(program).c_str(), O_RDONLY)); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      c.act();
      const LockReading seen = ReadFromAnotherProcess(program);
      EXPECT_EQ(seen.state, LockReading::State::kHeld);
      EXPECT_EQ(seen.pid, getpid());
    }
    if (geteuid() == 0) {
      SCOPED_TRACE("the installation's owner reading root's lock file");
      ASSERT_EQ(chown(dir.dir().c_str(), kOwner, kOwner), 0);
      const LockReading seen = ReadFromAnotherProcess(program, kOwner);
      EXPECT_EQ(seen.state, LockReading::State::kHeld);
      EXPECT_TRUE(seen.ofRoot);
      ASSERT_EQ(chown(dir.dir().c_str(), 0, 0), 0);
    }
    close(lock.fd);
    EXPECT_EQ(ReadFromAnotherProcess(program).state, LockReading::State::kNotHeld) << "the daemon's end lets it go";
  }
}

TEST(DaemonLock, OwnReadsOfTheLockFileLeaveTheLockHeld) { ExpectOwnReadsLeaveTheLockHeld(); }

// The same on btrfs, where stat() gives each subvolume a device of its own while the
// kernel's lock lists print the file system's.
TEST(DaemonLock, OwnReadsOfTheLockFileLeaveTheLockHeldOnBtrfs) {
  ScratchBtrfs btrfs;
  if (btrfs.Path().empty()) GTEST_SKIP() << "no btrfs to try: " << btrfs.Why();
  ScopedEnv tmp("TMPDIR", btrfs.Path().c_str());
  ExpectOwnReadsLeaveTheLockHeld();
}

// A lock held by a process other than the one the file names is no daemon's: the named
// process is shown by /proc not to hold it.
TEST(DaemonLock, AFileNamingAProcessThatDoesNotHoldItIsRefused) {
  TempDir dir;
  mkdir((dir / "lock").c_str(), 0700);
  ScopedEnv lockDir("KOR_LOCK_DIR", (dir / "lock").c_str());
  const DaemonLock lock = TakeDaemonLock("korcloud");
  ASSERT_EQ(lock.result, DaemonLock::Result::kTaken) << lock.message;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t other = fork();
  if (other == 0) {
    close(lock.fd);  // shares nothing of the lock any more
    _exit(write(ready[1], "x", 1) == 1 ? (pause(), 0) : 1);
  }
  ASSERT_GT(other, 0);
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  const std::string text = std::to_string(other) + "\n";
  ASSERT_EQ(pwrite(lock.fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(ftruncate(lock.fd, static_cast<off_t>(text.size())), 0);
  EXPECT_EQ(ReadDaemonLock("korcloud").state, LockReading::State::kRefused);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  close(lock.fd);
}

// Starts that race each other in a lock directory that everyone may write (sticky, as
// /run/lock is), whatever stands under the daemon's name when they start: whatever their
// order, exactly one takes the lock, the others find it held, and the file under the name
// is the one its taker locked. One start taking another's file away from the name, or
// giving up with its own file there, would leave two holders. Also while an ordinary user
// holds the lock of the directory itself, when the starts place their files without
// turns. Rounds run until each case has had its number or its share of the time (a busy
// machine runs fewer).
TEST(DaemonLock, RacingStartsInASharedDirectoryLeaveOneHolder) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
  constexpr uid_t kOther = 65534;
  constexpr int kRounds = 60;
  const korinst::WaitingPrograms programs(KOR_IDWAIT);
  ASSERT_TRUE(programs.Ready());
  // The user's lock of the directory in the round that has one: no start has a turn then.
  std::unique_ptr<UserHoldingDir> userLock;
  const auto plantFile = [&](const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    const bool made = fd >= 0 && fchown(fd, kOther, kOther) == 0;
    if (fd >= 0) close(fd);
    return made;
  };
  const struct {
    const char* what;
    std::function<bool(const std::string&)> plant;  // false: could not be made
  } before[] = {
      {"another user's file", plantFile},
      {"another user's file, the user holding the lock of the directory",
       [&](const std::string& path) {
         userLock = std::make_unique<UserHoldingDir>(path.substr(0, path.rfind('/')), programs / "idwait");
         return userLock->Running() && plantFile(path);
       }},
      {"nothing", [](const std::string&) { return true; }},
      {"the file of an ended daemon",
       [](const std::string& path) {
         WriteFile(path, "99999999\n", 0640);
         return access(path.c_str(), F_OK) == 0;
       }},
  };
  TempDir dir;
  constexpr int kStarters[] = {2, 3, 8};
  // Each case gets its share of the time.
  const auto share = std::chrono::seconds(60) / (std::size(before) * std::size(kStarters));
  for (const auto& start : before) {
    for (const int starters : kStarters) {
      const auto deadline = std::chrono::steady_clock::now() + share;
      for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
        SCOPED_TRACE(std::string(start.what) + ", " + std::to_string(starters) + " starters, round " +
                     std::to_string(round));
        const std::string lockDir = dir / ("lock-" + std::to_string(&start - before) + "-" +
                                           std::to_string(starters) + "-" + std::to_string(round));
        ASSERT_TRUE(MakeStickyDir(lockDir));
        ScopedEnv lockDirEnv("KOR_LOCK_DIR", lockDir.c_str());
        const std::string path = LockFilePath("korsrv");
        ASSERT_TRUE(start.plant(path));
        int go[2], results[2], done[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(results), 0);
        ASSERT_EQ(pipe(done), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < starters; ++i) {
          const pid_t child = fork();
          if (child == 0) {
            close(go[1]);
            close(results[0]);
            close(done[1]);
            char byte = 0;
            if (read(go[0], &byte, 1) != 0) _exit(1);  // all start when the pipe closes
            const DaemonLock lock = TakeDaemonLock("korsrv");
            struct stat held {};
            // What it came to, and the inode of its locked file when it took the lock.
            const uint64_t answer[2] = {
                static_cast<uint64_t>(lock.result),
                lock.result == DaemonLock::Result::kTaken && fstat(lock.fd, &held) == 0 ? held.st_ino : 0};
            if (write(results[1], answer, sizeof answer) != sizeof answer) _exit(1);
            if (read(done[0], &byte, 1) != 0) _exit(1);  // keeps the lock until all have answered
            _exit(0);
          }
          ASSERT_GT(child, 0);
          children.push_back(child);
        }
        close(go[0]);
        close(results[1]);
        close(done[0]);
        close(go[1]);
        std::vector<uint64_t> taken;
        int held = 0;
        uint64_t answer[2] = {};
        for (int answers = 0; answers < starters && read(results[0], answer, sizeof answer) == sizeof answer;
             ++answers) {
          if (answer[0] == static_cast<uint64_t>(DaemonLock::Result::kTaken)) taken.push_back(answer[1]);
          if (answer[0] == static_cast<uint64_t>(DaemonLock::Result::kHeld)) ++held;
        }
        // Every start has ended: nothing is moving any more.
        struct stat named {};
        const bool present = lstat(path.c_str(), &named) == 0;
        close(done[1]);
        close(results[0]);
        for (const pid_t child : children) waitpid(child, nullptr, 0);
        userLock.reset();
        ASSERT_EQ(taken.size(), 1u) << "starts that took the lock";
        EXPECT_EQ(held, starters - 1) << "starts that found it held";
        ASSERT_TRUE(present);
        EXPECT_EQ(named.st_ino, taken[0]) << "the holder's file is under the name";
      }
    }
  }
}

// Starts place their file in a lock directory that others may write one at a time, under
// the lock of the directory itself: a start waits for a process of its user holding it a
// moment, and names one that keeps it instead of placing its file beside that process's
// back; another user's lock of the directory, or an orphaned one, keeps no start waiting.
TEST(DaemonLock, AStartWaitsForTheLockOfASharedDirectoryAndNamesWhoKeepsIt) {
  // Anyone who may read the directory may lock it: only a process of this user (or root)
  // is waited for; another user's, or one whose taker has ended, holds no turn.
  constexpr uid_t kOther = 65534;
  const struct {
    const char* what;
    bool letsGo;
    uid_t asUser;
    bool orphaned;
    DaemonLock::Result expected;
  } cases[] = {
      {"a process of ours that lets go after a moment", true, 0, false, DaemonLock::Result::kTaken},
      {"a process of ours that keeps it", false, 0, false, DaemonLock::Result::kFailed},
      {"another user's process that keeps it", false, kOther, false, DaemonLock::Result::kTaken},
      {"a lock whose taker has ended", false, 0, true, DaemonLock::Result::kTaken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asUser != 0 && geteuid() != 0) continue;  // another user's process needs root to make
    TempDir dir;
    const std::string lockDir = dir / "lock";
    ASSERT_TRUE(MakeStickyDir(lockDir));
    ScopedEnv lockDirEnv("KOR_LOCK_DIR", lockDir.c_str());
    int ready[2];
    int stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    const pid_t locker = fork();
    if (locker == 0) {
      close(ready[0]);
      close(stop[1]);
      // Opened before the change of user: the test's directory is root's alone.
      const int fd = open(lockDir.c_str(), O_RDONLY | O_DIRECTORY);
      if (c.asUser != 0 && (setgroups(0, nullptr) != 0 || setgid(c.asUser) != 0 || setuid(c.asUser) != 0)) _exit(1);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      // The taker ends; its child keeps the lock, which names the ended taker.
      if (c.orphaned && fork() != 0) _exit(0);
      if (write(ready[1], "x", 1) != 1) _exit(1);
      if (c.letsGo) {
        usleep(200 * 1000);
        _exit(0);
      }
      char byte = 0;
      _exit(read(stop[0], &byte, 1) == 0 ? 0 : 1);  // until the test is done
    }
    ASSERT_GT(locker, 0);
    close(ready[1]);
    close(stop[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    if (c.orphaned) waitpid(locker, nullptr, 0);  // reaped, as its shell does
    const DaemonLock lock = TakeDaemonLock("korsrv");
    close(stop[1]);
    if (!c.orphaned) waitpid(locker, nullptr, 0);
    EXPECT_EQ(lock.result, c.expected) << lock.message;
    if (lock.result == DaemonLock::Result::kFailed) {
      EXPECT_NE(lock.message.find("locked by process " + std::to_string(locker)), std::string::npos) << lock.message;
      EXPECT_EQ(access(LockFilePath("korsrv").c_str(), F_OK), -1) << "nothing placed beside the lock";
    }
    if (lock.fd >= 0) close(lock.fd);
  }
}

// Anyone who may read a directory may lock it, and then run a set-user-id program that
// waits at its prompt as long as the user likes, with the descriptor: the holder's
// effective user is root then, but it was started by the ordinary user. Such a lock keeps
// no monitor off its UPS directory (HoldDirectory) and holds no daemon's start up in a
// lock directory every user may write (TakeDaemonLock): only a process started by root or
// the daemon's user counts.
TEST(DaemonLock, AnOrdinaryUsersLockOfTheDirectoryHoldsNoStartWhateverItRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user and to make a set-user-id program";
  const korinst::WaitingPrograms programs(KOR_IDWAIT);
  ASSERT_TRUE(programs.Ready());
  const struct {
    const char* what;
    const char* program;
    const char* found;  // what the hold says of the holder, after "process N"
  } cases[] = {
      {"the user's own program", "idwait", " of user 65534"},
      {"a set-user-id program of root (su at its prompt)", "idwait-suid", " of user 65534 (running as user 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string ups = dir / "ups/";
    const std::string lockDir = dir / "lock";
    ASSERT_EQ(mkdir(ups.c_str(), 0755), 0);
    ASSERT_TRUE(MakeStickyDir(lockDir));
    {
      UserHoldingDir user(ups, programs / c.program);
      ASSERT_TRUE(user.Running());
      if (std::string(c.program) == "idwait-suid" && user.Effective() != 0) {
        GTEST_SKIP() << "set-user-id programs do not run as their owner here (a nosuid mount?)";
      }
      const DirectoryHold hold = HoldDirectory(ups, "pwrsrv.lck");
      EXPECT_EQ(hold.result, DaemonLock::Result::kTaken) << hold.message;
      EXPECT_EQ(hold.lockedBy, "process " + std::to_string(user.Pid()) + c.found);
      EXPECT_GE(hold.fileFd, 0) << "the file's lock holds it";
      if (hold.fileFd >= 0) close(hold.fileFd);
      if (hold.dirFd >= 0) close(hold.dirFd);
    }
    {
      UserHoldingDir user(lockDir, programs / c.program);
      ASSERT_TRUE(user.Running());
      ScopedEnv lockDirEnv("KOR_LOCK_DIR", lockDir.c_str());
      const DaemonLock lock = TakeDaemonLock("korsrv");
      EXPECT_EQ(lock.result, DaemonLock::Result::kTaken) << lock.message;
      struct stat named {};
      struct stat held {};
      EXPECT_TRUE(lock.fd >= 0 && fstat(lock.fd, &held) == 0 && lstat(LockFilePath("korsrv").c_str(), &named) == 0 &&
                  held.st_ino == named.st_ino)
          << "its file under the name";
      if (lock.fd >= 0) close(lock.fd);
    }
  }
}

// A lock counts only for the file under the name once it is taken: a file taken off the
// name between a start's open and its lock holds nothing, locked or not, and the file put
// in its place decides. The file is taken off as the start opens it (a permission event
// of fanotify holds the open until it is moved), for the daemon's lock file and for a UPS
// directory's hold.
TEST(DaemonLock, ALockOfAFileNoLongerUnderTheNameHoldsNothing) {
  enum class PutInPlace { kNothing, kFreeFile, kLockedFile };
  const struct {
    const char* what;
    bool lockedBefore;  // the file opened is locked by another
    PutInPlace then;
    DaemonLock::Result expected;
  } cases[] = {
      {"a locked file taken off, nothing in its place", true, PutInPlace::kNothing, DaemonLock::Result::kTaken},
      {"a locked file taken off, a free one in its place", true, PutInPlace::kFreeFile, DaemonLock::Result::kTaken},
      {"a free file taken off, a locked one in its place", false, PutInPlace::kLockedFile, DaemonLock::Result::kHeld},
  };
  const struct {
    const char* what;
    const char* name;
    // The start's result, and its descriptor of the file when taken.
    std::function<std::pair<DaemonLock::Result, int>(const std::string& dir)> start;
  } starts[] = {
      {"a daemon's lock file", "korsrv",
       [](const std::string& dir) {
         ScopedEnv lockDirEnv("KOR_LOCK_DIR", dir.c_str());
         const DaemonLock lock = TakeDaemonLock("korsrv");
         return std::make_pair(lock.result, lock.fd);
       }},
      {"a UPS directory's hold", "pwrsrv.lck",
       [](const std::string& dir) {
         const DirectoryHold hold = HoldDirectory(dir, "pwrsrv.lck");
         if (hold.dirFd >= 0) close(hold.dirFd);
         return std::make_pair(hold.result, hold.fileFd);
       }},
  };
  for (const auto& start : starts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(start.what) + ": " + c.what);
      TempDir dir;
      const std::string path = dir / start.name;
      const std::string other = dir / "other";
      WriteFile(path, "99999999\n", 0640);
      WriteFile(other, std::to_string(getpid()) + "\n", 0640);
      // Another open file description's lock, as another process's would be.
      const auto lockOf = [](const std::string& file) {
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
        return fd;
      };
      const int lockedBefore = c.lockedBefore ? lockOf(path) : -1;
      const int lockedOther = c.then == PutInPlace::kLockedFile ? lockOf(other) : -1;
      const int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
      if (fan < 0) GTEST_SKIP() << "no fanotify permission events here: " << std::strerror(errno);
      ASSERT_EQ(fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()), 0) << std::strerror(errno);
      std::atomic<bool> done{false};
      std::atomic<int> moved{0};
      std::thread mover([&] {
        while (!done) {
          pollfd wait{fan, POLLIN, 0};
          if (poll(&wait, 1, 50) <= 0) continue;
          alignas(fanotify_event_metadata) char buffer[4096];
          const ssize_t n = read(fan, buffer, sizeof buffer);
          auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
          for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (moved++ == 0) {
              // The opener has the file; the name gets another before the open returns.
              rename(path.c_str(), (dir / "aside").c_str());
              if (c.then != PutInPlace::kNothing) rename(other.c_str(), path.c_str());
            }
            fanotify_response answer{event->fd, FAN_ALLOW};
            if (write(fan, &answer, sizeof answer) != sizeof answer) break;
            if (event->fd >= 0) close(event->fd);
          }
        }
      });
      const auto [result, fd] = start.start(dir.dir());
      done = true;
      mover.join();
      close(fan);
      EXPECT_GE(moved.load(), 1) << "the start opened the file";
      EXPECT_EQ(result, c.expected);
      if (result == DaemonLock::Result::kTaken) {
        struct stat held {};
        struct stat named {};
        EXPECT_TRUE(fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino)
            << "the file it locked is the one under the name";
      }
      for (const int open : {fd, lockedBefore, lockedOther}) {
        if (open >= 0) close(open);
      }
    }
  }
}

// The lock directory is made and opened without following a link that another user put
// where it was to be made (in a directory every user may write), and must belong to this
// user: nothing of another directory is touched (root's file of the daemon's name there
// keeps its mode and content). Every reader of the lock file follows no such link either.
TEST(DaemonLock, TheLockDirectoryIsNeverReachedThroughAnotherUsersEntry) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const struct {
    const char* what;
    std::function<bool(const std::string& lockDir, const std::string& victim)> plant;  // as user 65534
    DaemonLock::Result expected;
    const char* says;
    LockReading::State read;  // what a reader finds meanwhile
  } cases[] = {
      {"nothing: the directory is made", [](const std::string&, const std::string&) { return true; },
       DaemonLock::Result::kTaken, "", LockReading::State::kHeld},
      {"a link to root's directory",
       [](const std::string& lockDir, const std::string& victim) {
         return RunAs(65534, [&] { return symlink(victim.c_str(), lockDir.c_str()) == 0 ? "ok" : ""; }) == "ok";
       },
       DaemonLock::Result::kFailed, "is a link or not a directory", LockReading::State::kRefused},
      {"a directory of the user's",
       [](const std::string& lockDir, const std::string&) {
         return RunAs(65534, [&] { return MakeStickyDir(lockDir) ? "ok" : ""; }) == "ok";
       },
       DaemonLock::Result::kFailed, "belongs to another user", LockReading::State::kAbsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string shared = dir / "shared";
    const std::string victim = dir / "victim";
    ASSERT_TRUE(MakeStickyDir(shared));
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    WriteFile(victim + "/korsrv", "root's own\n", 0644);
    const std::string lockDir = shared + "/lock";
    ASSERT_TRUE(c.plant(lockDir, victim));
    ScopedEnv lockDirEnv("KOR_LOCK_DIR", lockDir.c_str());
    const DaemonLock lock = TakeDaemonLock("korsrv");
    EXPECT_EQ(lock.result, c.expected) << lock.message;
    EXPECT_NE(lock.message.find(c.says), std::string::npos) << lock.message;
    EXPECT_EQ(ReadFromAnotherProcess("korsrv").state, c.read);
    if (lock.fd >= 0) close(lock.fd);
    struct stat st {};
    ASSERT_EQ(stat((victim + "/korsrv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(korinst::ReadFile(victim + "/korsrv"), "root's own\n");
  }
}

// The lock directory every user may write belongs to the daemon's user: a start of an
// installation's owner other than root puts its file in place of whatever another user
// planted under the name in a sticky directory of the owner's. In root's sticky directory
// the owner could never take such a file away, so the start is refused there whether or
// not anything was planted: no user's file decides. Root's own file there (its daemon has
// ended) is still told as root's.
TEST(DaemonLock, AnOwnersStartInAStickyDirectoryIsDecidedByTheDirectoryNotByAPlantedFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  constexpr uid_t kOwner = 4242;
  constexpr uid_t kUser = 65534;
  const struct {
    const char* what;
    uid_t dirOwner;
    std::optional<uid_t> planted;  // whose file stands under the name
    const char* expected;          // the start's result and the start of its message
  } cases[] = {
      {"the owner's directory, a user's file planted", kOwner, kUser, "taken|replaced the lock file "},
      {"the owner's directory, nothing planted", kOwner, std::nullopt, "taken|"},
      {"root's directory, a user's file planted", 0, kUser, "failed|refusing the lock directory "},
      {"root's directory, nothing planted", 0, std::nullopt, "failed|refusing the lock directory "},
      {"root's directory, the file of root's ended daemon", 0, 0u, "failed|the lock file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string lockDir = dir / "lock";
    ASSERT_EQ(mkdir(lockDir.c_str(), 0755), 0);
    ASSERT_EQ(chown(lockDir.c_str(), c.dirOwner, c.dirOwner), 0);
    ASSERT_EQ(chmod(lockDir.c_str(), 01777), 0);
    if (c.planted) {
      const int fd = open((lockDir + "/korsrv").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0640);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fchown(fd, *c.planted, *c.planted), 0);
      close(fd);
    }
    ScopedEnv lockDirEnv("KOR_LOCK_DIR", lockDir.c_str());
    const std::string outcome = RunAs(kOwner, [] {
      const DaemonLock lock = TakeDaemonLock("korsrv");
      return std::string(lock.result == DaemonLock::Result::kTaken ? "taken|" : "failed|") + lock.message;
    });
    EXPECT_EQ(outcome.rfind(c.expected, 0), 0u) << outcome;
  }
}

// Four processes of one ordinary user make and remove the daemon's lock file name in a
// lock directory every user may write, as fast as they can, while the daemon starts again
// and again (its file left by the previous start removed each time): every start puts its
// file there and holds it, whatever the user makes (a file, a directory, a link) and
// whether or not the user also holds the lock of the directory itself (starts then place
// their file without a turn).
TEST(DaemonLock, AUserChangingTheNameAsFastAsItCanKeepsNoStartFromPlacingItsFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr int kChangers = 4;
  constexpr int kStarts = 12;
  const korinst::WaitingPrograms programs(KOR_IDWAIT);
  ASSERT_TRUE(programs.Ready());
  const struct {
    const char* what;
    std::function<void(const char* path)> make;
    std::function<void(const char* path)> remove;
  } changes[] = {
      {"a file", [](const char* path) { close(open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666)); },
       [](const char* path) { unlink(path); }},
      {"a directory", [](const char* path) { mkdir(path, 0777); }, [](const char* path) { rmdir(path); }},
      {"a link", [](const char* path) { (void)!symlink("/etc/passwd", path); }, [](const char* path) { unlink(path); }},
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  for (const auto& change : changes) {
    for (const bool userLocksDir : {false, true}) {
      SCOPED_TRACE(std::string(change.what) + (userLocksDir ? ", the user locking the directory" : ""));
      TempDir dir;
      ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
      const std::string lockDir = dir / "lock";
      ASSERT_TRUE(MakeStickyDir(lockDir));
      ScopedEnv lockDirEnv("KOR_LOCK_DIR", lockDir.c_str());
      const std::string path = LockFilePath("korsrv");
      std::unique_ptr<UserHoldingDir> holder;
      if (userLocksDir) {
        holder = std::make_unique<UserHoldingDir>(lockDir, programs / "idwait");
        ASSERT_TRUE(holder->Running());
      }
      int stop[2];
      ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
      std::vector<pid_t> changers;
      for (int i = 0; i < kChangers; ++i) {
        const pid_t changer = fork();
        if (changer == 0) {
          alarm(600);
          close(stop[1]);
          if (fcntl(stop[0], F_SETFL, O_NONBLOCK) != 0 || setgroups(0, nullptr) != 0 ||
              setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(1);
          }
          char byte = 0;
          for (unsigned n = 0;; ++n) {
            change.make(path.c_str());
            change.remove(path.c_str());
            if (n % 64 == 0 && read(stop[0], &byte, 1) == 0) _exit(0);  // the test is done
          }
        }
        ASSERT_GT(changer, 0);
        changers.push_back(changer);
      }
      close(stop[0]);
      for (int start = 0; start < kStarts && std::chrono::steady_clock::now() < deadline; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        int answer[2];
        ASSERT_EQ(pipe2(answer, O_CLOEXEC), 0);
        const pid_t child = fork();
        if (child == 0) {
          close(answer[0]);
          alarm(120);
          const DaemonLock lock = TakeDaemonLock("korsrv");
          struct stat held {};
          struct stat named {};
          const bool underName = lock.fd >= 0 && fstat(lock.fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
                                 held.st_ino == named.st_ino;
          const std::string text = std::string(lock.result == DaemonLock::Result::kTaken ? "taken" : "not taken") +
                                   (underName ? " under the name|" : "|") + lock.message;
          _exit(write(answer[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        close(answer[1]);
        const std::string text = ReadToEnd(answer[0]);
        waitpid(child, nullptr, 0);
        EXPECT_EQ(text.substr(0, text.find('|')), "taken under the name") << text;
        // The next start meets the user's changes again, not the file left behind.
        struct stat left {};
        if (lstat(path.c_str(), &left) == 0 && S_ISREG(left.st_mode) && left.st_uid == 0) unlink(path.c_str());
      }
      close(stop[1]);
      for (const pid_t changer : changers) waitpid(changer, nullptr, 0);
    }
  }
}

}  // namespace
