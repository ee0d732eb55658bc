// A daemon's lock file as the daemon takes it and as every other program reads it: the
// daemon keeps its lock whatever else in its own process opens and closes the file (its
// own status check, the service list the agent builds at a countdown's end).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "lockfile.h"
#include "svcmanager.h"
#include "testfiles.h"

namespace {

using korinst::ScopedEnv;
using korinst::ScratchBtrfs;
using korinst::TempDir;
using korinst::WriteFile;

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
// giving up with its own file there, would leave two holders. Rounds run until each case
// has had its share or a deadline passes (a busy machine runs fewer).
TEST(DaemonLock, RacingStartsInASharedDirectoryLeaveOneHolder) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
  constexpr uid_t kOther = 65534;
  constexpr int kRounds = 60;
  const struct {
    const char* what;
    std::function<bool(const std::string&)> plant;  // false: could not be made
  } before[] = {
      {"another user's file",
       [&](const std::string& path) {
         const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         const bool made = fd >= 0 && fchown(fd, kOther, kOther) == 0;
         if (fd >= 0) close(fd);
         return made;
       }},
      {"nothing", [](const std::string&) { return true; }},
      {"the file of an ended daemon",
       [](const std::string& path) {
         WriteFile(path, "99999999\n", 0640);
         return access(path.c_str(), F_OK) == 0;
       }},
  };
  TempDir dir;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const auto& start : before) {
    for (const int starters : {2, 3, 8}) {
      for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
        SCOPED_TRACE(std::string(start.what) + ", " + std::to_string(starters) + " starters, round " +
                     std::to_string(round));
        const std::string lockDir = dir / ("lock-" + std::to_string(&start - before) + "-" +
                                           std::to_string(starters) + "-" + std::to_string(round));
        ASSERT_EQ(mkdir(lockDir.c_str(), 0755), 0);
        ASSERT_EQ(chmod(lockDir.c_str(), 01777), 0);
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
    ASSERT_EQ(mkdir(lockDir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(lockDir.c_str(), 01777), 0);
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

}  // namespace
