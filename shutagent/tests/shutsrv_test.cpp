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

TEST(ShutSrv, RunsTheAgentUntilSigterm) {
  // The daemon's fork leaves it to the nearest reaper: this process.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  AgentInstall install;
  mkdir((install / "lock").c_str(), 0700);
  ScopedEnv lockDir("KOR_LOCK_DIR", (install / "lock").c_str());
  install.Settings("[SHUTSRV]\nKORSRV=srv1;127.0.0.1;4375\n");
  install.Script("timer.0=none\n");
  // Run through a link of another name, so no process of the tests is named like the daemon.
  symlink(KOR_STAGE_DIR "/shutsrv", (install / "shutsrv.host").c_str());
  symlink(KOR_STAGE_DIR "/shutagent.so", (install / "shutagent.so").c_str());
  ASSERT_EQ(RunProgram({install / "shutsrv.host"}, ""), 0);
  const pid_t daemon = std::atoi(ReadFile(install / "lock/shutsrv").c_str());
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(WaitUntil([&] { return install.StateReads() >= 1; }, 10000)) << "the agent ticks";
  EXPECT_EQ(agenttest::Lines(ReadFile(install / "journal")).front(), "CliStart2 127.0.0.1 4375 srv1");

  // A second instance finds the lock held and leaves with status 0: the agent runs.
  EXPECT_EQ(RunProgram({install / "shutsrv.host"}, ""), 0);

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(daemon, &status, WNOHANG) == daemon; }, 10000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(agenttest::Lines(ReadFile(install / "journal")).back(), "CliStop");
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

}  // namespace
