// A daemon's lock file as the daemon takes it and as every other program reads it: the
// daemon keeps its lock whatever else in its own process opens and closes the file (its
// own status check, the service list the agent builds at a countdown's end).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lockfile.h"
#include "svcmanager.h"
#include "testfiles.h"

namespace {

using korinst::ScopedEnv;
using korinst::TempDir;
using korinst::WriteFile;

// What another process reads of the lock file: the state, and the pid when held.
LockReading ReadFromAnotherProcess(const std::string& program) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    const LockReading reading = ReadDaemonLock(program);
    const int answer[2] = {static_cast<int>(reading.state), static_cast<int>(reading.pid)};
    _exit(write(pipeFds[1], answer, sizeof answer) == sizeof answer ? 0 : 1);
  }
  close(pipeFds[1]);
  int answer[2] = {-1, 0};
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
  return reading;
}

// Each thing a daemon's own process may do with its lock file leaves the lock held, as
// another process sees it, for each of the three daemons.
TEST(DaemonLock, OwnReadsOfTheLockFileLeaveTheLockHeld) {
  for (const std::string program : {"korsrv", "shutsrv", "korcloud"}) {
    SCOPED_TRACE(program);
    TempDir dir;
    mkdir((dir / "lock").c_str(), 0700);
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
    close(lock.fd);
    EXPECT_EQ(ReadFromAnotherProcess(program).state, LockReading::State::kNotHeld) << "the daemon's end lets it go";
  }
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

}  // namespace
