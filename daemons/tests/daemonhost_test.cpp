// korsrv, shutsrv and korcloud as an init script runs them: a temporary
// installation with a journalling service library in place of pwrsrv.so /
// shutagent.so / libkorcloud.so, lock files in the installation's own lock
// directory.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <vector>

#include "korinst.h"
#include "procstat.h"

namespace {

using korinst::Alive;
using korinst::Installation;
using korinst::LockPid;
using korinst::Outcome;
using korinst::ReadFile;
using korinst::Reap;
using korinst::WaitUntil;

struct Host {
  const char* program;
  const char* library;
  const char* lock;
};

const Host kHosts[] = {{"korsrv", "pwrsrv.so", "korsrv"},
                       {"shutsrv", "shutagent.so", "shutsrv"},
                       {"korcloud", "libkorcloud.so", "korcloud"}};

constexpr uid_t kNobody = 65534;
// How long a start or stop may take: generous for a sanitizer build on a busy
// machine; the waits end as soon as the process does.
constexpr int kWaitMs = 60000;

// Reaps pid; one that has not ended within kWaitMs is shown thread by thread.
Outcome ReapDaemon(pid_t pid) {
  const Outcome outcome = Reap(pid, kWaitMs);
  if (outcome.status < 0 && outcome.signal == 0) {
    ADD_FAILURE() << "process " << pid << " has not ended:\n" << korinst::DescribeThreads(pid);
  }
  return outcome;
}

// The id of pid's thread named `name` (its comm), or -1.
pid_t ThreadNamed(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return -1;
  pid_t found = -1;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.' && ReadFile(tasks + entry->d_name + "/comm") == name + "\n") {
      found = static_cast<pid_t>(std::atoi(entry->d_name));
    }
  }
  closedir(dir);
  return found;
}

const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

class DaemonHostTest : public ::testing::TestWithParam<Host> {
 protected:
  std::string program() const { return install_.host(GetParam().program); }
  std::string lockFile() const { return install_.lockDir() + GetParam().lock; }
  std::string libraryPath() const { return install_.file(GetParam().library); }
  std::string journal() const { return ReadFile(install_.file("fakesrv.journal")); }
  void installLibrary(const char* fixture = KOR_FAKESRV) {
    ASSERT_EQ(symlink(fixture, libraryPath().c_str()), 0);
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    auto all = install_.env();
    all.insert(extra.begin(), extra.end());
    return all;
  }
  // Starts the daemon and returns the process id from its lock file.
  pid_t startDaemon(std::map<std::string, std::string> extra = {}) {
    const Outcome started = korinst::Run(program(), env(extra));
    EXPECT_EQ(started.status, 0) << started.err;
    const pid_t pid = LockPid(lockFile());
    EXPECT_TRUE(Alive(pid)) << "lock file holds " << ReadFile(lockFile());
    return pid;
  }
  Outcome stopDaemon(pid_t pid, int signo = SIGTERM) {
    kill(pid, signo);
    return ReapDaemon(pid);
  }

  Installation install_;
};

TEST_P(DaemonHostTest, RunsTheServiceFromTheInstallationUntilSigterm) {
  installLibrary();
  const pid_t pid = startDaemon();
  // The parent of the fork has ended; the daemon runs in its own session.
  EXPECT_NE(pid, 0);
  EXPECT_EQ(getsid(pid), pid);
  EXPECT_EQ(ReadFile(lockFile()), std::to_string(pid) + "\n");
  const std::string dir = install_.path().substr(0, install_.path().size() - 1);
  EXPECT_EQ(journal(), "SrvStart cwd=" + dir + "\n");

  const Outcome stopped = stopDaemon(pid);
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(journal(), "SrvStart cwd=" + dir + "\nSrvStop held=1\n");
  // The file stays with the last process id; only the lock went with the process.
  EXPECT_EQ(ReadFile(lockFile()), std::to_string(pid) + "\n");
}

TEST_P(DaemonHostTest, SecondStartReportsTheHeldLockAndLeavesTheFirstAlone) {
  installLibrary();
  const pid_t first = startDaemon();
  const Outcome second = korinst::Run(program(), env());
  EXPECT_EQ(second.status, 1) << "the program itself started nothing";
  EXPECT_NE(second.err.find(std::string(GetParam().program) + ": the lock file " + lockFile() +
                            " is held by process " + std::to_string(first) + ": another instance is running."),
            std::string::npos)
      << second.err;
  EXPECT_TRUE(Alive(first));
  EXPECT_EQ(ReadFile(lockFile()), std::to_string(first) + "\n");
  const std::string text = journal();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(stopDaemon(first).status, 0);
  // Once the first has gone, the next start takes the lock.
  const pid_t third = startDaemon();
  EXPECT_EQ(stopDaemon(third).status, 0);
}

TEST_P(DaemonHostTest, LibraryThatDoesNotLoadGivesTheLoadErrorLine) {
  const std::string expected = std::string(GetParam().program) +
                               ": Erro ao carregar a biblioteca " + libraryPath() + ".\n";
  for (const char* fixture : {static_cast<const char*>(nullptr), KOR_FAKESRV_NOSTOP}) {
    SCOPED_TRACE(fixture ? "library without SrvStop" : "no library");
    unlink(libraryPath().c_str());
    if (fixture) installLibrary(fixture);
    const Outcome outcome = korinst::Run(program(), env());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, expected);
    EXPECT_EQ(journal(), "");
  }
}

TEST_P(DaemonHostTest, FailedSrvStartIsReportedAndWhatStartedIsStopped) {
  installLibrary();
  const Outcome outcome = korinst::Run(program(), env({{"FAKESRV_START_RESULT", "0"}}));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("the service did not start"), std::string::npos) << outcome.err;
  EXPECT_NE(journal().find("SrvStart cwd="), std::string::npos);
  EXPECT_NE(journal().find("\nSrvStop held=1\n"), std::string::npos) << journal();
}

TEST_P(DaemonHostTest, LockFileProblemsEndTheStartWithAMessage) {
  installLibrary();
  const std::string target = install_.file("target");
  korinst::WriteFile(target, "precious\n");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* message;
  };
  const Case cases[] = {
      {"the lock directory is a file",
       [&] {
         rmdir(install_.lockDir().c_str());
         korinst::WriteFile(install_.lockDir().substr(0, install_.lockDir().size() - 1), "");
       },
       "refusing the lock directory"},
      {"planted symbolic link",
       [&] {
         unlink(install_.lockDir().substr(0, install_.lockDir().size() - 1).c_str());
         mkdir(install_.lockDir().c_str(), 0755);
         symlink(target.c_str(), lockFile().c_str());
       },
       "refusing the lock file"},
      {"hard link to another file",
       [&] {
         unlink(lockFile().c_str());
         link(target.c_str(), lockFile().c_str());
       },
       "refusing the lock file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const Outcome outcome = korinst::Run(program(), env());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_EQ(journal(), "");
  }
  EXPECT_EQ(ReadFile(target), "precious\n");
}

TEST_P(DaemonHostTest, OldLongerLockContentIsReplacedWhole) {
  installLibrary();
  korinst::WriteFile(lockFile(), "9999999999\nold tail\n");
  const Outcome started = korinst::Run(program(), env());
  ASSERT_EQ(started.status, 0) << started.err;
  const std::string text = ReadFile(lockFile());
  const pid_t pid = std::atoi(text.c_str());
  EXPECT_EQ(text, std::to_string(pid) + "\n");
  EXPECT_EQ(stopDaemon(pid).status, 0);
}

TEST_P(DaemonHostTest, AMissingLockDirectoryIsMadeWhereOnlyItsOwnerWrites) {
  installLibrary();
  rmdir(install_.lockDir().c_str());
  const pid_t pid = startDaemon();
  struct stat st {};
  ASSERT_EQ(stat(install_.lockDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
  ASSERT_EQ(lstat(lockFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(stopDaemon(pid).status, 0);
}

// Starts a process of uid 65534 that creates the lock file as its own and holds its lock
// until killed; its pid once the file is there.
pid_t HoldLockAsNobody(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(125);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0 || dprintf(fd, "%d\n", static_cast<int>(getpid())) < 0) {
      _exit(126);
    }
    execl("/bin/sleep", "sleep", "100000", static_cast<char*>(nullptr));
    _exit(127);
  }
  WaitUntil([&] { return !ReadFile(path).empty(); }, kWaitMs);
  return pid;
}

// What an ordinary user leaves under the daemon's name in a lock directory that everyone
// may write (sticky, as /run/lock is) keeps no daemon from starting as root; the
// daemon's lock file is then root's own and the user's file is never written through.
TEST_P(DaemonHostTest, WhatAnotherUserPlantsInASharedLockDirectoryDoesNotStopTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  installLibrary();
  const std::string target = install_.file("target");
  korinst::WriteFile(target, "precious\n");
  chmod(install_.path().c_str(), 0755);
  ASSERT_EQ(chmod(install_.lockDir().c_str(), 01777), 0);
  struct Case {
    const char* what;
    const char* plant;  // shell text run as uid 65534 with $1 the lock file, $2 root's file
    bool hold;          // the user holds a lock on a file of theirs
  };
  const Case cases[] = {
      {"an empty file", "touch \"$1\"", false},
      {"a file naming root's process 1", "echo 1 > \"$1\"", false},
      {"a link to a file of root", "ln -s \"$2\" \"$1\"", false},
      {"a directory with a file in it", "mkdir \"$1\" && touch \"$1/x\"", false},
      {"a named pipe", "mkfifo \"$1\"", false},
      {"a file whose lock the user holds", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::system(("rm -rf '" + lockFile() + "'").c_str());
    pid_t holder = 0;
    if (c.plant != nullptr) {
      std::vector<std::string> argv = kAsNobody;
      for (const char* word : {"/bin/sh", "-c", c.plant, "sh"}) argv.push_back(word);
      argv.push_back(lockFile());
      argv.push_back(target);
      ASSERT_EQ(Reap(korinst::Spawn(argv, env()), kWaitMs).status, 0);
    } else {
      holder = HoldLockAsNobody(lockFile());
    }
    struct stat planted {};
    ASSERT_EQ(lstat(lockFile().c_str(), &planted), 0);
    ASSERT_EQ(planted.st_uid, kNobody);
    const Outcome started = korinst::Run(program(), env());
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_NE(started.err.find("which another user had made"), std::string::npos) << started.err;
    const pid_t pid = LockPid(lockFile());
    EXPECT_TRUE(Alive(pid)) << started.err;
    struct stat taken {};
    ASSERT_EQ(lstat(lockFile().c_str(), &taken), 0);
    EXPECT_TRUE(S_ISREG(taken.st_mode));
    EXPECT_EQ(taken.st_uid, 0u);
    if (pid > 0) {
      EXPECT_EQ(stopDaemon(pid).status, 0);
    }
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
  }
  EXPECT_EQ(ReadFile(target), "precious\n");
  std::system(("rm -rf '" + lockFile() + "'.foreign-*").c_str());
}

// Four processes of a user who keep making the lock file again, as fast as they go, in a
// lock directory that everyone may write (sticky), one making it only, three making and
// removing it, cannot keep root's daemon from starting, round after round; a directory
// that everyone may write without the sticky bit (where a user could remove the daemon's
// own file) is refused with one line.
TEST_P(DaemonHostTest, AUserRemakingTheLockFileInASharedDirectoryNeverStopsTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  installLibrary();
  chmod(install_.path().c_str(), 0755);
  ASSERT_EQ(chmod(install_.lockDir().c_str(), 01777), 0);
  constexpr int kRounds = 10;
  // As fast as a loop goes: the name is the user's again within microseconds of its removal.
  const char* remake =
      "import os, sys\n"
      "while True:\n"
      "    try: os.close(os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o644))\n"
      "    except OSError: pass\n"
      "    if sys.argv[2] == 'remove':\n"
      "        try: os.unlink(sys.argv[1])\n"
      "        except OSError: pass\n";
  std::vector<pid_t> planters;
  for (const char* mode : {"keep", "remove", "remove", "remove"}) {
    std::vector<std::string> argv = kAsNobody;
    for (const char* word : {"/usr/bin/python3", "-c", remake}) argv.push_back(word);
    argv.push_back(lockFile());
    argv.push_back(mode);
    planters.push_back(korinst::Spawn(argv, env(), install_.file("planter.err")));
    ASSERT_GT(planters.back(), 0);
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(WaitUntil([&] {
      struct stat st {};
      return lstat(lockFile().c_str(), &st) == 0 && st.st_uid == kNobody;
    }, kWaitMs)) << ReadFile(install_.file("planter.err"));
    const Outcome started = korinst::Run(program(), env());
    EXPECT_EQ(started.status, 0) << started.err;
    const pid_t pid = LockPid(lockFile());
    struct stat taken {};
    ASSERT_EQ(lstat(lockFile().c_str(), &taken), 0);
    EXPECT_EQ(taken.st_uid, 0u);
    if (pid > 0 && Alive(pid)) { EXPECT_EQ(stopDaemon(pid).status, 0); }
    unlink(lockFile().c_str());  // the user's loops get their turn again
  }
  for (const pid_t planter : planters) {
    kill(planter, SIGKILL);
    Reap(planter, kWaitMs);
  }

  ASSERT_EQ(chmod(install_.lockDir().c_str(), 0777), 0);
  const Outcome refused = korinst::Run(program(), env());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("refusing the lock directory"), std::string::npos) << refused.err;
  std::istringstream lines(journal());
  int starts = 0;
  for (std::string line; std::getline(lines, line);) starts += line.rfind("SrvStart", 0) == 0 ? 1 : 0;
  EXPECT_EQ(starts, kRounds) << "the refused start started nothing";
}

// An ordinary user's start against an installation of root is refused with one line,
// before it takes a lock file or a port.
TEST_P(DaemonHostTest, AnOrdinaryUsersStartOfRootsInstallationIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  installLibrary();
  chmod(install_.path().c_str(), 0755);
  ASSERT_EQ(chmod(install_.lockDir().c_str(), 01777), 0);
  const std::string err = install_.file("nobody.err");
  std::vector<std::string> argv = kAsNobody;
  argv.push_back(program());
  const Outcome outcome = Reap(korinst::Spawn(argv, env(), err), kWaitMs);
  EXPECT_EQ(outcome.status, 4);
  const std::string text = ReadFile(err);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("refusing to run as user 65534"), std::string::npos) << text;
  EXPECT_EQ(access(lockFile().c_str(), F_OK), -1);
  EXPECT_EQ(journal(), "");
}

// Once it has reported its start the daemon holds nothing of its starter's: a reader of
// its output sees the end at once, and it lives on when that reader has gone.
TEST_P(DaemonHostTest, TheStartersPipeIsLetGoOnceTheStartIsReported) {
  installLibrary();
  const std::string out = install_.file("start.out");
  std::vector<std::string> argv = {"/bin/sh", "-c", "\"$0\" | cat > \"$1\"; echo end >> \"$1\"", program(), out};
  const Outcome outcome = Reap(korinst::Spawn(argv, env()), kWaitMs);
  EXPECT_EQ(outcome.status, 0) << "the pipe is still held";
  EXPECT_EQ(ReadFile(out), "end\n");
  const pid_t pid = LockPid(lockFile());
  ASSERT_TRUE(Alive(pid));
  for (int fd = 0; fd <= 2; ++fd) {
    char target[256] = {};
    readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    EXPECT_STREQ(target, "/dev/null") << fd;
  }
  EXPECT_EQ(stopDaemon(pid).status, 0);
}

TEST_P(DaemonHostTest, SigtermWhileTheServiceStartsStopsItOnceStarted) {
  installLibrary();
  const pid_t parent = korinst::Spawn(program(), env({{"FAKESRV_START_DELAY_MS", "1500"}}));
  ASSERT_TRUE(WaitUntil([&] { return Alive(LockPid(lockFile())); }, kWaitMs));
  const pid_t daemon = LockPid(lockFile());
  kill(daemon, SIGTERM);
  EXPECT_EQ(Reap(parent, kWaitMs).status, 0);
  EXPECT_EQ(ReapDaemon(daemon).status, 0);
  EXPECT_NE(journal().find("SrvStop held=1"), std::string::npos) << journal();
}

// A process-wide SIGTERM is taken by whichever thread does not block it, most often one
// of the service's: the handler must stop the waiting main thread from there too.
TEST_P(DaemonHostTest, SigtermTakenOnAServiceThreadStopsTheDaemon) {
  installLibrary();
  const pid_t pid = startDaemon({{"FAKESRV_THREAD", "1"}});
  pid_t waiter = -1;
  ASSERT_TRUE(WaitUntil([&] { return (waiter = ThreadNamed(pid, "fakesrv.wait")) > 0; }, kWaitMs))
      << korinst::DescribeThreads(pid);
  ASSERT_EQ(syscall(SYS_tgkill, pid, waiter, SIGTERM), 0);
  EXPECT_EQ(ReapDaemon(pid).status, 0);
  EXPECT_NE(journal().find("SrvStop held=1"), std::string::npos) << journal();
}

TEST_P(DaemonHostTest, OtherSignalsKeepTheirDefaultAction) {
  installLibrary();
  for (int signo : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(signo);
    const pid_t pid = startDaemon();
    const Outcome outcome = stopDaemon(pid, signo);
    EXPECT_EQ(outcome.signal, signo);
    EXPECT_EQ(journal().find("SrvStop"), std::string::npos) << journal();
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, DaemonHostTest, ::testing::ValuesIn(kHosts),
                         [](const auto& info) { return std::string(info.param.program); });

TEST(DaemonHosts, KorsrvAndKorcloudRunSideBySide) {
  Installation install;
  ASSERT_EQ(symlink(KOR_FAKESRV, install.file("pwrsrv.so").c_str()), 0);
  ASSERT_EQ(symlink(KOR_FAKESRV, install.file("libkorcloud.so").c_str()), 0);
  for (const char* program : {"korsrv", "korcloud"})
    EXPECT_EQ(korinst::Run(install.host(program), install.env()).status, 0);
  const pid_t korsrv = LockPid(install.lockDir() + "korsrv");
  const pid_t korcloud = LockPid(install.lockDir() + "korcloud");
  EXPECT_TRUE(Alive(korsrv));
  EXPECT_TRUE(Alive(korcloud));
  EXPECT_NE(korsrv, korcloud);
  for (pid_t pid : {korsrv, korcloud}) {
    kill(pid, SIGTERM);
    EXPECT_EQ(ReapDaemon(pid).status, 0);
  }
}

// Started by init (parent process 1): no fork and no new session. A new PID
// namespace gives the test its own "init": a shell that starts korsrv as its child.
TEST(DaemonHosts, StartedByInitRunsWithoutForking) {
  Installation install;
  ASSERT_EQ(symlink(KOR_FAKESRV, install.file("pwrsrv.so").c_str()), 0);
  const std::string script = install.file("init.sh");
  korinst::WriteFile(script,
      "#!/bin/sh\n"
      "\"$1\" & pid=$!\n"
      "i=0; while [ \"$(head -n1 \"$2\" 2>/dev/null)\" != \"$pid\" ] && [ $i -lt 500 ]; do\n"
      "  sleep 0.02; i=$((i+1)); done\n"
      "echo \"lock=$(head -n1 \"$2\") child=$pid sid=$(cut -d' ' -f6 /proc/$pid/stat)\"\n"
      "kill -TERM $pid; wait $pid; echo \"status=$?\"\n");
  chmod(script.c_str(), 0755);
  const std::string out = install.file("init.out");
  const std::string command = "unshare --pid --fork --mount-proc --kill-child sh " + script + " " +
                              install.host("korsrv") + " " + install.lockDir() + "korsrv >" + out +
                              " 2>&1";
  auto env = install.env();
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  const int rc = std::system(("timeout 30 " + command).c_str());
  for (const auto& [name, value] : env) unsetenv(name.c_str());
  const std::string text = ReadFile(out);
  if (rc != 0 && text.find("unshare") != std::string::npos)
    GTEST_SKIP() << "no PID namespace here: " << text;
  EXPECT_EQ(rc, 0) << text;
  // The program started by "init" is the daemon itself, and keeps init's session.
  std::istringstream fields(text);
  std::string lock, child, sid, status;
  fields >> lock >> child >> sid >> status;
  EXPECT_EQ(lock.substr(5), child.substr(6)) << text;
  EXPECT_NE(sid.substr(4), child.substr(6)) << text;
  EXPECT_EQ(status, "status=0") << text;
  EXPECT_NE(ReadFile(install.file("fakesrv.journal")).find("SrvStop held=1"), std::string::npos);
}

}  // namespace

namespace {

// korcloud with the real connector: no client library in the installation, so
// the connector reports a start error, yet the daemon stays until SIGTERM.
TEST(DaemonHosts, KorcloudRunsTheCloudConnectorUntilSigterm) {
  Installation install;
  ASSERT_EQ(symlink(KOR_STAGE_DIR "/libkorcloud.so", install.file("libkorcloud.so").c_str()), 0);
  korinst::WriteFile(install.file("korcloud.json"), "{\"log\": \"info\"}\n");
  const Outcome started = korinst::Run(install.host("korcloud"), install.env());
  ASSERT_EQ(started.status, 0) << started.err;
  const pid_t pid = LockPid(install.lockDir() + "korcloud");
  ASSERT_TRUE(Alive(pid));
  const auto log = [&] { return ReadFile(install.file("korcloud.log")); };
  EXPECT_TRUE(WaitUntil([&] { return log().find("Start service error: ") != std::string::npos; },
                        kWaitMs))
      << log();
  EXPECT_NE(log().find("Service started in '" + install.path() + "'."), std::string::npos);
  kill(pid, SIGTERM);
  EXPECT_EQ(ReapDaemon(pid).status, 0);
  EXPECT_NE(log().find("Stopping service."), std::string::npos) << log();
}

}  // namespace
