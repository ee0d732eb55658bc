// The host program shutsrv: a daemon holding its lock file that runs the agent until
// SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agent_helper.h"
#include "svcmanager.h"

namespace {

using agenttest::AgentInstall;
using agenttest::ReadFile;
using agenttest::ScopedEnv;
using agenttest::WaitUntil;

// Starts the daemon of the installation; the pid of the daemon, 0 when it did not start.
// Run through a link of another name, so no process of the tests is named like the daemon.
pid_t StartDaemon(const AgentInstall& install) {
  symlink(KOR_STAGE_DIR "/shutsrv", (install / "shutsrv.host").c_str());
  symlink(KOR_STAGE_DIR "/shutagent.so", (install / "shutagent.so").c_str());
  if (RunProgram({install / "shutsrv.host"}, "") != 0) return 0;
  return std::atoi(ReadFile(install / "lock/shutsrv").c_str());
}

// Ends the daemon with SIGTERM; its wait status, -1 when it did not end.
int StopDaemon(pid_t daemon) {
  int status = -1;
  if (kill(daemon, SIGTERM) != 0) return -1;
  return WaitUntil([&] { return waitpid(daemon, &status, WNOHANG) == daemon; }, 10000) ? status : -1;
}

TEST(ShutSrv, RunsTheAgentUntilSigterm) {
  // The daemon's fork leaves it to the nearest reaper: this process.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  AgentInstall install;
  mkdir((install / "lock").c_str(), 0700);
  ScopedEnv lockDir("KOR_LOCK_DIR", (install / "lock").c_str());
  install.Settings("[SHUTSRV]\nKORSRV=srv1;127.0.0.1;4375\n");
  install.Script("timer.0=none\n");
  const pid_t daemon = StartDaemon(install);
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(WaitUntil([&] { return install.StateReads() >= 1; }, 10000)) << "the agent ticks";
  EXPECT_EQ(agenttest::Lines(ReadFile(install / "journal")).front(), "CliStart2 127.0.0.1 4375 srv1");

  // A second instance finds the lock held and leaves with status 1, having started
  // nothing: the agent runs on.
  EXPECT_EQ(RunProgram({install / "shutsrv.host"}, ""), 1);
  EXPECT_EQ(kill(daemon, 0), 0);

  const int status = StopDaemon(daemon);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(agenttest::Lines(ReadFile(install / "journal")).back(), "CliStop");
}

TEST(ShutSrv, ShutdownMessagesOfEitherSpellingReachWallAndNotifySendAsUtf8WithoutALocale) {
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  const std::string shown = "Aten\xC3\xA7\xC3\xA3o: ser\xC3\xA1 desligado em 0 s";
  const struct {
    const char* what;
    std::string stored;
  } cases[] = {
      {"UTF-8, as an editor writes it", "Aten\xC3\xA7\xC3\xA3o: ser\xC3\xA1 desligado em %r s"},
      {"ISO-8859-1, as the configurators write it", "Aten\xE7\xE3o: ser\xE1 desligado em %r s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AgentInstall install;
    // A daemon started by an init script may have no locale at all.
    ScopedEnv lang("LANG", nullptr);
    install.Settings("[SHUTSRV]\nKORSRV=srv1;127.0.0.1;4375\nPOPUP=1\nSYSTEMSHUTDOWN=0\nSYSTEMHIBERNATE=0\n"
                     "[POPUP]\nINTERVAL=0\nSHUTMESSAGE=" + c.stored + "\n");
    install.Script("timer.0=1 1000 step 1000\n");
    const pid_t daemon = StartDaemon(install);
    ASSERT_GT(daemon, 0);
    const bool both = WaitUntil([&] { return !install.Calls("notify-send").empty(); }, 20000) &&
                      !install.WallTexts().empty();
    EXPECT_NE(StopDaemon(daemon), -1);
    ASSERT_TRUE(both) << ReadFile(install / "shutagent.log");
    EXPECT_EQ(install.WallTexts()[0], shown + "\n");
    EXPECT_EQ(install.Calls("wall")[0].locale, "C.UTF-8") << "wall passes the letters on";
    EXPECT_EQ(install.Calls("notify-send")[0].args[1], shown);
    EXPECT_EQ(install.Calls("notify-send")[0].locale, "C.UTF-8");
  }
}

// Started through a pipe whose reader is gone at once: the daemon lets go of its
// starter's streams, so the user's command at the end of a countdown writes its output
// without dying of the broken pipe, and its failure is logged.
TEST(ShutSrv, TheUsersCommandOutlivesTheStartersPipeAndItsFailureIsLogged) {
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  AgentInstall install;
  mkdir((install / "lock").c_str(), 0700);
  ScopedEnv lockDir("KOR_LOCK_DIR", (install / "lock").c_str());
  const std::string mark = install / "command.out";
  install.Settings("[SHUTSRV]\nKORSRV=srv1;10.0.0.5;4375\nSYSTEMSHUTDOWN=1\nSYSTEMHIBERNATE=0\nPOPUP=0\n"
                   "MAILSEND=0\nRUNCOMMAND=1\n[RUNCOMMAND]\nDELAY=0\n"
                   "CMDLINE=seq 1 2000 && seq 1 2000 >&2 && echo ran > " + mark + " && exit 3\n");
  install.Script("timer.0=1 5000 step 5000\n");
  symlink(KOR_STAGE_DIR "/shutsrv", (install / "shutsrv.host").c_str());
  symlink(KOR_STAGE_DIR "/shutagent.so", (install / "shutagent.so").c_str());
  ASSERT_EQ(RunProgram({"/bin/sh", "-c", "\"$0\" 2>&1 | true", install / "shutsrv.host"}), 0);
  const pid_t daemon = std::atoi(ReadFile(install / "lock/shutsrv").c_str());
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(mark) == "ran\n"; }, 30000)) << install.Log();
  EXPECT_TRUE(WaitUntil(
      [&] { return install.Log().find("the command failed with exit status 3.") != std::string::npos; }, 30000))
      << install.Log();
  EXPECT_EQ(install.Calls("shutdown").size(), 1u);
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(daemon, &status, WNOHANG) == daemon; }, 10000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// What the agent writes of a road on a tick is on disk when the tick ends: the daemon
// killed (SIGKILL) as soon as its record is there, or gone, and started again at once
// follows it. Its record of the road it acted on is written once its actions ran, not
// before: killed amid them (in its command's delay, before its shutdown) and started again,
// it still owes them and acts; killed after them, it does not act again on that road; killed
// once the road ended (its record removed), it acts on the next road seen at its end.
TEST(ShutSrv, AKilledAgentStartedAgainActsOncePerRoad) {
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  enum class Kill { kAmidActions, kOnceRecorded, kOnceForgotten };
  const struct {
    const char* what;
    Kill when;
    size_t shutdownsBefore;  // at the kill
    size_t shutdowns;        // once started again at a road's end
    bool remembers;          // the start says it acted on that road
  } cases[] = {
      {"killed amid its actions", Kill::kAmidActions, 0, 1, false},
      {"killed once the record is there", Kill::kOnceRecorded, 1, 1, true},
      {"killed once the road ended", Kill::kOnceForgotten, 1, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AgentInstall install;
    mkdir((install / "lock").c_str(), 0700);
    ScopedEnv lockDir("KOR_LOCK_DIR", (install / "lock").c_str());
    const std::string mark = install / "command.out";
    const auto settings = [&](int delay) {
      install.Settings("[SHUTSRV]\nKORSRV=srv1;10.0.0.5;4375\nSYSTEMSHUTDOWN=1\nSYSTEMHIBERNATE=0\nPOPUP=0\n"
                       "MAILSEND=0\nRUNCOMMAND=1\n[RUNCOMMAND]\nDELAY=" + std::to_string(delay) +
                       "\nCMDLINE=echo ran >> " + mark + "\n");
    };
    // A delay long enough to be killed in: nothing else ends it.
    settings(c.when == Kill::kAmidActions ? 600 : 0);
    install.Script("timer.0=1 2000 step 1000\n");
    pid_t daemon = StartDaemon(install);
    ASSERT_GT(daemon, 0);
    const std::string record = install / "shutagent.road";
    const auto recorded = [&] { return ReadFile(record).find("actions=done\n") != std::string::npos; };
    ASSERT_TRUE(WaitUntil([&] { return c.when == Kill::kAmidActions ? ReadFile(mark) == "ran\n" : recorded(); },
                          30000))
        << install.Log();
    if (c.when == Kill::kOnceForgotten) {
      // The road ends: the unit heard on mains, no countdown.
      install.Script("battery.0=0\ntimer.0=none\n");
      ASSERT_TRUE(WaitUntil([&] { return ReadFile(record).empty(); }, 30000)) << install.Log();
    }
    ASSERT_EQ(kill(daemon, SIGKILL), 0);
    ASSERT_EQ(waitpid(daemon, nullptr, 0), daemon);
    EXPECT_EQ(install.Calls("shutdown").size(), c.shutdownsBefore);
    // The monitor reports a road at its end all along.
    install.Script("timer.0=1 0\n");
    settings(0);
    daemon = StartDaemon(install);
    ASSERT_GT(daemon, 0);
    const int reads = install.StateReads();
    EXPECT_TRUE(WaitUntil([&] { return install.StateReads() >= reads + 3; }, 30000)) << "the agent ticks";
    EXPECT_TRUE(WaitUntil([&] { return install.Calls("shutdown").size() == c.shutdowns; }, 30000)) << install.Log();
    EXPECT_EQ(install.Calls("shutdown").size(), c.shutdowns) << "once per road\n" << install.Log();
    EXPECT_EQ(install.Log().find("does not act on that road's end again") != std::string::npos, c.remembers)
        << install.Log();
    EXPECT_EQ(install.Log().find("stopped amid its actions") != std::string::npos, c.when == Kill::kAmidActions)
        << install.Log();
    EXPECT_NE(StopDaemon(daemon), -1);
  }
}

// The hibernate road's agent killed after its stop of the monitor and before its shutdown:
// started again, it starts the monitor it stopped (through which alone it sees the road),
// then acts at the road's end, the monitor started again after its shutdown.
TEST(ShutSrv, AnAgentKilledAmidItsHibernateRoadStartsTheMonitorAgainAndActs) {
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  AgentInstall install;
  mkdir((install / "lock").c_str(), 0700);
  ScopedEnv lockDir("KOR_LOCK_DIR", (install / "lock").c_str());
  install.InstallMonitorService(AgentInstall::MonitorAt::kRunning);
  ASSERT_TRUE(install.MonitorRunning());
  install.Settings("[SHUTSRV]\nKORSRV=srv1;10.0.0.5;4375\nSYSTEMSHUTDOWN=1\nSYSTEMHIBERNATE=1\nPOPUP=0\n"
                   "MAILSEND=0\nRUNCOMMAND=0\n");
  const std::string hold = install / "state/korsrv.holdstop";
  agenttest::WriteFileAtomic(hold, "");
  install.Script("timer.0=1 2000 step 1000\n");
  pid_t daemon = StartDaemon(install);
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(WaitUntil([&] { return install.MonitorCalls() == "stop\n" && !install.MonitorRunning(); }, 30000))
      << install.Log();
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  ASSERT_EQ(waitpid(daemon, nullptr, 0), daemon);
  std::remove(hold.c_str());
  // The stop's script ends (its last step removes the daemon's pid file).
  ASSERT_TRUE(WaitUntil([&] { return access((install / "state/korsrv.pid").c_str(), F_OK) != 0; }, 30000));
  EXPECT_TRUE(install.Calls("shutdown").empty());
  // The agent reaches the monitor only while it runs.
  install.Script("connected.0=0\n");
  daemon = StartDaemon(install);
  ASSERT_GT(daemon, 0);
  const bool monitorBack = WaitUntil([&] { return install.MonitorRunning(); }, 30000);
  if (monitorBack) install.Script("timer.0=1 0\n");
  EXPECT_TRUE(monitorBack) << install.MonitorCalls() << install.Log();
  EXPECT_TRUE(WaitUntil([&] { return install.Calls("shutdown").size() == 1; }, 30000)) << install.Log();
  EXPECT_TRUE(WaitUntil([&] { return install.MonitorCalls() == "stop\nstart\nstop\nstart\n"; }, 30000))
      << install.MonitorCalls();
  // The service's start is called before it has started the monitor.
  EXPECT_TRUE(WaitUntil([&] { return install.MonitorRunning(); }, 30000));
  EXPECT_NE(StopDaemon(daemon), -1);
}

}  // namespace
