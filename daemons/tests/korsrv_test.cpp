// korsrv with the real monitor server: a temporary installation with pwrsrv.so,
// korcfg.so and the file-driven driver fakeups.so monitoring UPS directory 000.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "brokenmedium.h"
#include "korinst.h"
#include "pwrprobe.h"
#include "rgtlog.h"
#include "userdirlock.h"
#include "userholdingdir.h"

namespace {

using korinst::Alive;
using korinst::FreePort;
using korinst::Installation;
using korinst::LockPid;
using korinst::Outcome;
using korinst::ReadFile;
using korinst::WaitUntil;

// Event numbers of a record log, oldest first.
std::vector<int> Events(const std::string& path) {
  std::vector<int> events;
  for (const korinst::RgtEntry& entry : korinst::ReadRgtLog(path).entries) events.push_back(entry.event);
  return events;
}

// Occurrences of text in where.
size_t Count(const std::string& where, const std::string& text) {
  size_t n = 0;
  for (size_t at = where.find(text); at != std::string::npos; at = where.find(text, at + 1)) ++n;
  return n;
}

// The int32 at offset of a reply's data area (896: the limit-timer id of the 6.3 layout).
int32_t At(const tcpipsrv_sendframe& reply, size_t offset) {
  int32_t value;
  std::memcpy(&value, reply.data + offset, sizeof value);
  return value;
}

class KorsrvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* lib : {"pwrsrv.so", "korcfg.so", "fakeups.so"})
      ASSERT_EQ(symlink((std::string(KOR_STAGE_DIR) + "/" + lib).c_str(),
                        install_.file(lib).c_str()), 0);
    korinst::WriteFile(install_.file("upstype.cfg"), ReadFile(KOR_STAGE_DIR "/upstype.cfg"));
    korinst::WriteFile(install_.file("srvlist.cfg"), "[SRVLIST]\n0 = 000\n");
    mkdir(ups_.c_str(), 0755);
    korinst::WriteFile(ups_ + "pwrsrv.cfg",
                          "[UPS]\nUPSTYPE = 3\nUPSDL = fakeups\nCOMMDL = rs232\nCOMMPORT = 1\n"
                          "UPSFULLDISCH = 2000000000\n[TCPIP]\nPORT = " +
                              std::to_string(port_) + "\n");
    // A `shutdown` of the test's own first on PATH, for the monitor and the agent.
    mkdir(install_.file("bin").c_str(), 0755);
    korinst::WriteFile(install_.file("bin/shutdown"), "#!/bin/sh\necho \"$*\" >> '" + install_.file("shutdown.calls") + "'\n");
    chmod(install_.file("bin/shutdown").c_str(), 0755);
  }
  std::string lockFile() const { return install_.lockDir() + "korsrv"; }
  // The installation's environment, the listener on loopback (another program may use the
  // port on another address) and the test's `shutdown`.
  std::map<std::string, std::string> env() const {
    auto env = install_.env();
    env["KOR_TCPIPSRV_BIND"] = "127.0.0.1";
    env["PATH"] = install_.file("bin") + ":/usr/bin:/bin";
    return env;
  }
  // What a running monitor has written into its UPS directory: its two logs and events.
  struct Written {
    std::vector<std::string> logs;
    std::vector<int> events;
  };
  static constexpr const char* kLogs[] = {"pwrsrv.log", "tcpipsrv.log"};
  Written WrittenNow() const {
    Written now;
    for (const char* log : kLogs) now.logs.push_back(ReadFile(ups_ + log));
    now.events = Events(ups_ + "logevt.rgt");
    return now;
  }
  // The first monitor may go on writing meanwhile: what it had written stays, and no
  // start's event (0) is added.
  void ExpectOnlyTheFirstWroteSince(const Written& before) const {
    for (size_t i = 0; i < before.logs.size(); ++i) {
      const std::string after = ReadFile(ups_ + kLogs[i]);
      EXPECT_EQ(after.compare(0, before.logs[i].size(), before.logs[i]), 0) << kLogs[i] << ":\n" << after;
    }
    const std::vector<int> after = Events(ups_ + "logevt.rgt");
    ASSERT_GE(after.size(), before.events.size());
    EXPECT_TRUE(std::equal(before.events.begin(), before.events.end(), after.begin()));
    EXPECT_EQ(std::count(after.begin() + static_cast<long>(before.events.size()), after.end(), 0), 0);
  }
  void SetUnit(const std::string& text) const { korinst::ReplaceFile(ups_ + "fakeups.state", text); }
  // The state request's result (1 answered, 0 the monitor cannot tell), -1 when no exchange
  // took place; *reply holds the answer.
  int StateResult(PwrProbe& client, tcpipsrv_sendframe* reply) {
    if (!client.IsOpen() && !client.Connect("127.0.0.1", static_cast<uint16_t>(port_))) return -1;
    if (!client.GetState("6.3", "korsrv_test", reply)) {
      client.Close();
      return -1;
    }
    return reply->command;
  }

  Installation install_;
  std::string ups_ = install_.file("000/");
  int port_ = FreePort();
};

TEST_F(KorsrvTest, MonitorsTheUpsUntilSigtermAndLeavesTheStopRecord) {
  const Outcome started = korinst::Run(install_.host("korsrv"), env());
  ASSERT_EQ(started.status, 0) << started.err;
  const pid_t pid = LockPid(lockFile());
  ASSERT_TRUE(Alive(pid));
  EXPECT_EQ(ReadFile(lockFile()), std::to_string(pid) + "\n");
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(ups_ + "pwrsrv.log").find("MonTimer started.") !=
                                     std::string::npos; }, 10000))
      << ReadFile(ups_ + "pwrsrv.log");

  const Outcome second = korinst::Run(install_.host("korsrv"), env());
  EXPECT_NE(second.status, 0) << "a start that another instance makes needless is no start of its own";
  EXPECT_NE(second.err.find("is held by process " + std::to_string(pid) + ": another instance is running"),
            std::string::npos)
      << second.err;
  EXPECT_TRUE(Alive(pid));

  kill(pid, SIGTERM);
  EXPECT_EQ(korinst::Reap(pid, 30000).status, 0);
  const std::vector<int> events = Events(ups_ + "logevt.rgt");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), 1);
}


// A setting the daemon does not take is told once on the terminal that started it and in
// the monitor's log, naming the file, section, key and value and what is used instead.
TEST_F(KorsrvTest, TellsOnItsTerminalAndInItsLogWhichSettingsItDidNotTake) {
  const std::string file = ups_ + "pwrsrv.cfg";
  std::string settings = ReadFile(file);
  const size_t tcpip = settings.find("[TCPIP]\n");
  ASSERT_NE(tcpip, std::string::npos) << settings;
  settings.insert(tcpip + 8, "ALLOW = 127.0.0.1, 10.0.0.300\n");
  korinst::WriteFile(file, settings + "[TIMERS]\nOPBAT = 3O\n[TIMER]\nFALHA = 5\n");
  // The request server's own key goes the same ways.
  const std::string badAllow = "ALLOW of section TCPIP in " + file +
                               " holds \"10.0.0.300\", which is neither an address nor a range: it is not used.";
  const std::string opbat = "korcfg: OPBAT of section TIMERS in " + file +
                            " is \"3O\", not a whole number from 0 to 4294967: it is not used, 300 is.";
  const std::string falha = "korcfg: FALHA stands in section TIMER of " + file +
                            ", a section that is not read: it is not used; FALHA is read from section TIMERS.";
  const Outcome started = korinst::Run(install_.host("korsrv"), env());
  ASSERT_EQ(started.status, 0) << started.err;
  const pid_t pid = LockPid(lockFile());
  EXPECT_EQ(Count(started.err, opbat + "\n"), 1u) << started.err;
  EXPECT_EQ(Count(started.err, falha + "\n"), 1u) << started.err;
  EXPECT_EQ(Count(started.err, badAllow + "\n"), 1u) << started.err;
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(ups_ + "pwrsrv.log").find("MonTimer started.") != std::string::npos; },
                        30000));
  const std::string log = ReadFile(ups_ + "pwrsrv.log");
  EXPECT_EQ(Count(log, opbat), 1u) << log;
  EXPECT_EQ(Count(log, falha), 1u) << log;
  EXPECT_EQ(Count(log, badAllow), 1u) << log;
  kill(pid, SIGTERM);
  EXPECT_EQ(korinst::Reap(pid, 30000).status, 0);
}

// A UPS that the end of a countdown switches off comes back on when the mains return, not at
// a set time, without a power-on in poweron.rgt: the monitor's start says so when it holds
// none ahead.
TEST_F(KorsrvTest, SaysAtItsStartWhenNoPowerOnIsProgrammed) {
  const std::string line = "NBSHUTDOWN of section UPS in " + ups_ + "pwrsrv.cfg is 1 and " + ups_ +
                           "poweron.rgt holds no power-on ahead";
  struct Case {
    const char* what;
    std::string schedule;  // empty: no poweron.rgt
    size_t lines;
  };
  const Case cases[] = {
      {"no poweron.rgt", "", 1},
      {"only a power-on gone by", std::string("\x10\x00\x00\x00", 4), 1},
      {"a power-on ahead", std::string("\x10\x00\x00\x00\xF0\xFF\xFF\x7F", 8), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((ups_ + "poweron.rgt").c_str());
    if (!c.schedule.empty()) korinst::WriteFile(ups_ + "poweron.rgt", c.schedule);
    const Outcome started = korinst::Run(install_.host("korsrv"), env());
    ASSERT_EQ(started.status, 0) << started.err;
    const pid_t pid = LockPid(lockFile());
    const std::string log = ReadFile(ups_ + "pwrsrv.log");
    EXPECT_EQ(Count(log, line), c.lines) << log;
    kill(pid, SIGTERM);
    EXPECT_EQ(korinst::Reap(pid, 30000).status, 0);
  }
}

// A second korsrv of the same installation given another lock directory (as a staged
// installation may be) leaves the running monitor's UPS directory as it is: its logs are
// neither emptied nor written, its event log gets no event; the second start fails and
// says which directory another monitor holds.
TEST_F(KorsrvTest, ASecondMonitorWithAnotherLockDirectoryWritesNothingOfTheFirstsUpsDirectory) {
  const Outcome started = korinst::Run(install_.host("korsrv"), env());
  ASSERT_EQ(started.status, 0) << started.err;
  const pid_t pid = LockPid(lockFile());
  ASSERT_TRUE(Alive(pid));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(ups_ + "pwrsrv.log").find("MonTimer started.") !=
                                     std::string::npos; }, 10000))
      << ReadFile(ups_ + "pwrsrv.log");
  const Written before = WrittenNow();

  const std::string otherLocks = install_.file("otherlocks/");
  ASSERT_EQ(mkdir(otherLocks.c_str(), 0755), 0);
  auto env = this->env();
  env["KOR_LOCK_DIR"] = otherLocks;
  const Outcome second = korinst::Run(install_.host("korsrv"), env);
  EXPECT_NE(second.status, 0);
  EXPECT_NE(second.err.find("the UPS directory " + ups_ + " is in use by another monitor (process " +
                            std::to_string(pid) + " holds pwrsrv.lck)"),
            std::string::npos)
      << second.err;
  ExpectOnlyTheFirstWroteSince(before);
  EXPECT_TRUE(Alive(pid));
  kill(pid, SIGTERM);
  EXPECT_EQ(korinst::Reap(pid, 30000).status, 0);
}

// The in-process monitor (localcli, run by root or the installation's owner) leaves the UPS
// directory of a running korsrv alone: it refuses to start, naming the directory and the
// holder, and neither empties the logs nor writes the event log.
TEST_F(KorsrvTest, TheInProcessMonitorLeavesARunningMonitorsUpsDirectoryAlone) {
  const Outcome started = korinst::Run(install_.host("korsrv"), env());
  ASSERT_EQ(started.status, 0) << started.err;
  const pid_t pid = LockPid(lockFile());
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(ups_ + "pwrsrv.log").find("MonTimer started.") != std::string::npos; },
                        30000))
      << ReadFile(ups_ + "pwrsrv.log");
  const Written before = WrittenNow();

  std::vector<std::unique_ptr<korinst::ScopedEnv>> scoped;
  for (const auto& [name, value] : env()) scoped.push_back(std::make_unique<korinst::ScopedEnv>(name.c_str(), value.c_str()));
  scoped.push_back(std::make_unique<korinst::ScopedEnv>("HOME", install_.path().c_str()));
  void* lib = dlopen(KOR_STAGE_DIR "/localcli.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const auto cliStart = reinterpret_cast<void* (*)()>(dlsym(lib, "CliStart"));
  const auto cliStop = reinterpret_cast<int (*)(void*)>(dlsym(lib, "CliStop"));
  ASSERT_TRUE(cliStart && cliStop);
  testing::internal::CaptureStderr();
  void* handle = cliStart();
  const std::string err = testing::internal::GetCapturedStderr();
  if (handle != nullptr) cliStop(handle);
  dlclose(lib);
  EXPECT_EQ(handle, nullptr);
  EXPECT_NE(err.find("localcli: the UPS directory " + ups_ + " is in use by another monitor (process " +
                     std::to_string(pid) + " holds pwrsrv.lck)"),
            std::string::npos)
      << err;
  ExpectOnlyTheFirstWroteSince(before);
  EXPECT_TRUE(Alive(pid));
  kill(pid, SIGTERM);
  EXPECT_EQ(korinst::Reap(pid, 30000).status, 0);
}

// A UPS directory that takes no write (a read-only file system; a full one at the first
// start, when pwrsrv.lck cannot be written) is still monitored: the directory is held by a
// lock of its own, and the start says so.
TEST_F(KorsrvTest, AUpsDirectoryThatTakesNoWriteIsStillMonitored) {
  std::string why;
  if (!korinst::CanMakeMedium(&why)) GTEST_SKIP() << why;
  for (const korinst::Medium medium : {korinst::Medium::kReadOnly, korinst::Medium::kFull}) {
    SCOPED_TRACE(korinst::MediumName(medium));
    const std::string errFile = install_.file("korsrv.err");
    std::vector<std::string> argv = korinst::InMediumArgv(medium, install_.file("000"), {install_.host("korsrv")});
    argv[0] = "/usr/bin/" + argv[0];  // started without a search of PATH
    const pid_t starter = korinst::Spawn(argv, env(), errFile);
    const Outcome started = korinst::Reap(starter, 150000);
    const std::string err = ReadFile(errFile);
    ASSERT_EQ(started.status, 0) << err;
    const pid_t pid = LockPid(lockFile());
    ASSERT_TRUE(Alive(pid));
    EXPECT_NE(err.find("pwrsrv: the UPS directory " + ups_ + " is held by a lock of the directory itself"),
              std::string::npos)
        << err;
    PwrProbe client;
    tcpipsrv_sendframe reply;
    EXPECT_TRUE(WaitUntil([&] { return StateResult(client, &reply) == 1 && (reply.data[888] & 1) == 1; }, 60000))
        << "the monitor answers the unit's state";
    kill(pid, SIGTERM);
    EXPECT_EQ(korinst::Reap(pid, 30000).status, 0);
  }
}

// An ordinary user who may read the UPS directory may lock it (flock), also so that the
// lock outlives the process that took it (it forks, hands its descriptor down and exits:
// the system's list of locks names a process that has ended). Neither keeps korsrv from
// starting: the start says what it found on its terminal and in tcpipsrv.log, and the
// monitor serves.
TEST_F(KorsrvTest, AnOrdinaryUsersLockOfTheUpsDirectoryKeepsNoMonitorOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const bool orphaned : {true, false}) {
    SCOPED_TRACE(orphaned ? "handed down by a process that has ended" : "held by the user's process");
    korinst::UserDirLock user(ups_, orphaned);
    ASSERT_TRUE(user.Locked()) << "the ordinary user locks the directory";
    const std::string taker = "process " + std::to_string(user.Taker());
    const std::string found = orphaned ? "a process that cannot be named (" + taker + ", which took the lock, has ended)"
                                       : taker + " of user 65534";
    const std::string line = "pwrsrv: the UPS directory " + ups_ + " is also locked by " + found +
                             ", which no monitor is shown to hold: it is monitored all the same.";
    const Outcome started = korinst::Run(install_.host("korsrv"), env());
    ASSERT_EQ(started.status, 0) << started.err;
    const pid_t pid = LockPid(lockFile());
    ASSERT_TRUE(Alive(pid));
    EXPECT_EQ(Count(started.err, line + "\n"), 1u) << started.err;
    EXPECT_EQ(Count(ReadFile(ups_ + "tcpipsrv.log"), line), 1u) << ReadFile(ups_ + "tcpipsrv.log");
    PwrProbe client;
    tcpipsrv_sendframe reply;
    EXPECT_TRUE(WaitUntil([&] { return StateResult(client, &reply) == 1; }, 60000)) << "the monitor answers";
    kill(pid, SIGTERM);
    EXPECT_EQ(korinst::Reap(pid, 30000).status, 0);
  }
}

// The same lock kept by a set-user-id program of root that the user runs after taking it
// and leaves at its prompt (su, passwd keep the descriptor they were handed): the holder
// runs as root but was started by the user, so it is no monitor. Taken before korsrv
// starts, or taken the moment korsrv stops by the user's process waiting in flock and
// kept across the stop and the next start: korsrv starts, holds its directory and answers.
TEST_F(KorsrvTest, AUsersLockKeptByASetUserIdProgramKeepsNoMonitorOutNorARestartingOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user and to make a set-user-id program";
  const korinst::WaitingPrograms programs(KOR_IDWAIT);
  ASSERT_TRUE(programs.Ready());
  // The user's process waits in flock: the system's list of locks shows it blocked.
  const auto waitsInFlock = [](pid_t pid) {
    std::istringstream locks(ReadFile("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line.substr(line.find("->") == std::string::npos ? line.size() : line.find("->") + 2));
      std::string kind, advisory, mode;
      long holder = 0;
      if (fields >> kind >> advisory >> mode >> holder && kind == "FLOCK" && holder == pid) return true;
    }
    return false;
  };
  // Whether a process holds a lock of the monitor's own file in its UPS directory.
  const auto directoryHeld = [&] {
    const int fd = open((ups_ + "pwrsrv.lck").c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool held = fd >= 0 && fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    if (fd >= 0) close(fd);
    return held;
  };
  for (const bool acrossRestart : {false, true}) {
    SCOPED_TRACE(acrossRestart ? "taken as korsrv stops, kept across its restart" : "taken before korsrv starts");
    pid_t first = -1;
    if (acrossRestart) {
      ASSERT_EQ(korinst::Run(install_.host("korsrv"), env()).status, 0);
      first = LockPid(lockFile());
      ASSERT_TRUE(Alive(first));
    }
    korinst::UserHoldingDir user(ups_, programs / "idwait-suid", acrossRestart);
    if (acrossRestart) {
      ASSERT_TRUE(WaitUntil([&] { return waitsInFlock(user.Pid()); }, 30000)) << "the user's process waits for the lock";
      kill(first, SIGTERM);
      EXPECT_EQ(korinst::Reap(first, 30000).status, 0);
    }
    ASSERT_TRUE(user.Running()) << "the user's program holds the lock";
    if (user.Effective() != 0) GTEST_SKIP() << "set-user-id programs do not run as their owner here (a nosuid mount?)";
    const std::string line = "pwrsrv: the UPS directory " + ups_ + " is also locked by process " +
                             std::to_string(user.Pid()) +
                             " of user 65534 (running as user 0), which no monitor is shown to hold: it is monitored "
                             "all the same.";
    const Outcome started = korinst::Run(install_.host("korsrv"), env());
    ASSERT_EQ(started.status, 0) << started.err;
    const pid_t pid = LockPid(lockFile());
    ASSERT_TRUE(Alive(pid));
    EXPECT_NE(pid, first);
    EXPECT_EQ(Count(started.err, line + "\n"), 1u) << started.err;
    EXPECT_TRUE(directoryHeld()) << "the monitor holds its UPS directory";
    PwrProbe client;
    tcpipsrv_sendframe reply;
    EXPECT_TRUE(WaitUntil([&] { return StateResult(client, &reply) == 1; }, 60000)) << "the monitor answers";
    kill(pid, SIGTERM);
    EXPECT_EQ(korinst::Reap(pid, 30000).status, 0);
  }
}

// A monitor whose unit cannot be started (the driver does not start, at korsrv's first
// start or at a restart request during a countdown) keeps trying, says so once and once
// more when the driver starts; meanwhile the state requests fail, so that clients tell
// the state as unknown; then the unit's state and its countdown are answered again.
TEST_F(KorsrvTest, AMonitorWhoseDriverCannotStartKeepsTryingAndAnswersNoStateMeanwhile) {
  const std::string onBattery = "estado.opBattery=1\nvInput=0\n";
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "a restart request during a countdown" : "korsrv's first start");
    SetUnit(restart ? "" : "start=0\n");
    const Outcome started = korinst::Run(install_.host("korsrv"), env());
    ASSERT_EQ(started.status, 0) << started.err;
    const pid_t pid = LockPid(lockFile());
    PwrProbe client;
    client.SetWait(60000);
    tcpipsrv_sendframe reply;
    if (restart) {
      ASSERT_TRUE(WaitUntil([&] { return StateResult(client, &reply) == 1 && (reply.data[888] & 1) == 1; }, 30000));
      SetUnit(onBattery);
      ASSERT_TRUE(WaitUntil([&] { return StateResult(client, &reply) == 1 && At(reply, 896) == 1; }, 30000))
          << "OPBAT counts down";
      SetUnit("start=0\n" + onBattery);
      ASSERT_TRUE(client.Command(PWRSRV_CMD_RESTART, &reply));
      EXPECT_EQ(reply.command, 0) << "the restart failed";
    } else {
      ASSERT_TRUE(WaitUntil([&] { return ReadFile(ups_ + "pwrsrv.log").find("O driver sera' iniciado de novo") !=
                                         std::string::npos; },
                            60000))
          << ReadFile(ups_ + "pwrsrv.log");
    }
    EXPECT_EQ(StateResult(client, &reply), 0) << "no state while the monitor does not run";
    SetUnit(restart ? onBattery : "");
    EXPECT_TRUE(WaitUntil([&] { return StateResult(client, &reply) == 1 && (reply.data[888] & 1) == 1; }, 60000))
        << ReadFile(ups_ + "pwrsrv.log");
    if (restart) { EXPECT_EQ(reply.data[888] & 2, 2) << "the unit's state again: on battery"; }
    const std::string log = ReadFile(ups_ + "pwrsrv.log");
    EXPECT_EQ(Count(log, "Erro ao iniciar monitoramento em UpsDL."), 1u) << log;
    EXPECT_EQ(Count(log, "O driver sera' iniciado de novo"), 1u) << log;
    EXPECT_EQ(Count(log, "O driver alcancou o UPS na tentativa "), 1u) << log;
    EXPECT_EQ(Count(log, "UpsDL::Start("), 3u) << "the tries write nothing each:\n" << log;
    client.Close();
    kill(pid, SIGTERM);
    EXPECT_EQ(korinst::Reap(pid, 30000).status, 0);
  }
}

// pwrsrv.log begins anew at each start, and the last run's lines (a road's order among
// them) stay beside it in pwrsrv.log.1.
TEST_F(KorsrvTest, TheLastRunsLogStaysBesideTheNewOne) {
  korinst::WriteFile(ups_ + "pwrsrv.cfg", ReadFile(ups_ + "pwrsrv.cfg") + "[TIMERS]\nMANUAL = 2\n");
  const Outcome started = korinst::Run(install_.host("korsrv"), env());
  ASSERT_EQ(started.status, 0) << started.err;
  pid_t pid = LockPid(lockFile());
  PwrProbe client;
  tcpipsrv_sendframe reply;
  ASSERT_TRUE(WaitUntil([&] { return StateResult(client, &reply) == 1 && (reply.data[888] & 1) == 1; }, 30000));
  ASSERT_TRUE(client.Command(PWRSRV_CMD_SETLIMITTIMERMANUAL, &reply));
  const std::string order = "UpsDL::ShutdownNoBreak(";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(ups_ + "pwrsrv.log").find(order) != std::string::npos; }, 30000))
      << ReadFile(ups_ + "pwrsrv.log");
  client.Close();
  kill(pid, SIGTERM);
  ASSERT_EQ(korinst::Reap(pid, 30000).status, 0);
  const std::string firstRun = ReadFile(ups_ + "pwrsrv.log");

  const Outcome again = korinst::Run(install_.host("korsrv"), env());
  ASSERT_EQ(again.status, 0) << again.err;
  pid = LockPid(lockFile());
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(ups_ + "pwrsrv.log").find("MonTimer started.") != std::string::npos; },
                        30000));
  EXPECT_EQ(ReadFile(ups_ + "pwrsrv.log.1"), firstRun);
  EXPECT_EQ(Count(ReadFile(ups_ + "pwrsrv.log"), "this::Start()"), 1u);
  kill(pid, SIGTERM);
  EXPECT_EQ(korinst::Reap(pid, 30000).status, 0);
}

TEST_F(KorsrvTest, MissingMonitorLibraryGivesTheLoadErrorLine) {
  unlink(install_.file("pwrsrv.so").c_str());
  const Outcome outcome = korinst::Run(install_.host("korsrv"), install_.env());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "korsrv: Erro ao carregar a biblioteca " + install_.file("pwrsrv.so") + ".\n");
}

}  // namespace
