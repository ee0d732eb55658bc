// korsrv with the real monitor server: a temporary installation with pwrsrv.so,
// korcfg.so and the file-driven driver fakeups.so monitoring UPS directory 000.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <vector>

#include "korinst.h"
#include "rgtlog.h"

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
                              std::to_string(FreePort()) + "\n");
  }
  std::string lockFile() const { return install_.lockDir() + "korsrv"; }

  Installation install_;
  std::string ups_ = install_.file("000/");
};

TEST_F(KorsrvTest, MonitorsTheUpsUntilSigtermAndLeavesTheStopRecord) {
  const Outcome started = korinst::Run(install_.host("korsrv"), install_.env());
  ASSERT_EQ(started.status, 0) << started.err;
  const pid_t pid = LockPid(lockFile());
  ASSERT_TRUE(Alive(pid));
  EXPECT_EQ(ReadFile(lockFile()), std::to_string(pid) + "\n");
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(ups_ + "pwrsrv.log").find("MonTimer started.") !=
                                     std::string::npos; }, 10000))
      << ReadFile(ups_ + "pwrsrv.log");

  const Outcome second = korinst::Run(install_.host("korsrv"), install_.env());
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

// Occurrences of text in where.
size_t Count(const std::string& where, const std::string& text) {
  size_t n = 0;
  for (size_t at = where.find(text); at != std::string::npos; at = where.find(text, at + 1)) ++n;
  return n;
}

// A setting the daemon does not take is told once on the terminal that started it and in
// the monitor's log, naming the file, section, key and value and what is used instead.
TEST_F(KorsrvTest, TellsOnItsTerminalAndInItsLogWhichSettingsItDidNotTake) {
  const std::string file = ups_ + "pwrsrv.cfg";
  korinst::WriteFile(file, ReadFile(file) + "[TIMERS]\nOPBAT = 3O\n[TIMER]\nFALHA = 5\n");
  const std::string opbat = "korcfg: OPBAT of section TIMERS in " + file +
                            " is \"3O\", not a whole number from 0 to 4294967: it is not used, 300 is.";
  const std::string falha = "korcfg: FALHA stands in section TIMER of " + file +
                            ", a section that is not read: it is not used; FALHA is read from section TIMERS.";
  const Outcome started = korinst::Run(install_.host("korsrv"), install_.env());
  ASSERT_EQ(started.status, 0) << started.err;
  const pid_t pid = LockPid(lockFile());
  EXPECT_EQ(Count(started.err, opbat + "\n"), 1u) << started.err;
  EXPECT_EQ(Count(started.err, falha + "\n"), 1u) << started.err;
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(ups_ + "pwrsrv.log").find("MonTimer started.") != std::string::npos; },
                        30000));
  const std::string log = ReadFile(ups_ + "pwrsrv.log");
  EXPECT_EQ(Count(log, opbat), 1u) << log;
  EXPECT_EQ(Count(log, falha), 1u) << log;
  kill(pid, SIGTERM);
  EXPECT_EQ(korinst::Reap(pid, 30000).status, 0);
}

// A second korsrv of the same installation given another lock directory (as a staged
// installation may be) leaves the running monitor's UPS directory as it is: its logs are
// neither emptied nor written, its event log gets no event; the second start fails and
// says which directory another monitor holds.
TEST_F(KorsrvTest, ASecondMonitorWithAnotherLockDirectoryWritesNothingOfTheFirstsUpsDirectory) {
  const Outcome started = korinst::Run(install_.host("korsrv"), install_.env());
  ASSERT_EQ(started.status, 0) << started.err;
  const pid_t pid = LockPid(lockFile());
  ASSERT_TRUE(Alive(pid));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(ups_ + "pwrsrv.log").find("MonTimer started.") !=
                                     std::string::npos; }, 10000))
      << ReadFile(ups_ + "pwrsrv.log");
  // The first monitor may go on writing meanwhile: what it had written stays, and no
  // start's event (0) is added.
  const char* logs[] = {"pwrsrv.log", "tcpipsrv.log"};
  std::vector<std::string> before;
  for (const char* log : logs) before.push_back(ReadFile(ups_ + log));
  const std::vector<int> eventsBefore = Events(ups_ + "logevt.rgt");

  const std::string otherLocks = install_.file("otherlocks/");
  ASSERT_EQ(mkdir(otherLocks.c_str(), 0755), 0);
  auto env = install_.env();
  env["KOR_LOCK_DIR"] = otherLocks;
  const Outcome second = korinst::Run(install_.host("korsrv"), env);
  EXPECT_NE(second.status, 0);
  EXPECT_NE(second.err.find("the UPS directory " + ups_ + " is in use by another monitor (process " +
                            std::to_string(pid) + " holds pwrsrv.lck)"),
            std::string::npos)
      << second.err;
  for (size_t i = 0; i < before.size(); ++i) {
    const std::string after = ReadFile(ups_ + logs[i]);
    EXPECT_EQ(after.compare(0, before[i].size(), before[i]), 0) << logs[i] << ":\n" << after;
  }
  const std::vector<int> eventsAfter = Events(ups_ + "logevt.rgt");
  ASSERT_GE(eventsAfter.size(), eventsBefore.size());
  EXPECT_TRUE(std::equal(eventsBefore.begin(), eventsBefore.end(), eventsAfter.begin()));
  EXPECT_EQ(std::count(eventsAfter.begin() + static_cast<long>(eventsBefore.size()), eventsAfter.end(), 0), 0);
  EXPECT_TRUE(Alive(pid));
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
