// The agent against the real monitor server: the daemon korsrv runs pwrsrv.so over a
// UPS driven by fakeups.so on loopback, the agent follows it through the real pwrcli.so,
// and a mains failure at the UPS ends with the agent's (fake) shutdown.
//
// Here the countdown runs in real time and the agent sees it through the client's
// one-second poll, so a whole second can be seen by two ticks or by none; the checks
// allow for that where the design does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "agent_helper.h"
#include "lockholder.h"
#include "pwrclidl.h"

namespace {

using agenttest::AgentInstall;
using agenttest::AgentLibrary;
using agenttest::MonitorDaemon;
using agenttest::SmtpServer;
using agenttest::WaitUntil;

// The whole seconds that the announcements "em N s" named, in order.
std::vector<int> Seconds(const std::vector<std::string>& texts) {
  std::vector<int> seconds;
  for (const std::string& text : texts) {
    const size_t at = text.find(" em ");
    if (at != std::string::npos) seconds.push_back(std::atoi(text.c_str() + at + 4));
  }
  return seconds;
}

std::string Settings(int port, int mailPort, const std::string& commandLine, int interval = 10) {
  const std::string every = std::to_string(interval);
  return "[SHUTSRV]\nKORSRV=srv1;127.0.0.1;" + std::to_string(port) +
         "\nSYSTEMSHUTDOWN=1\nSYSTEMHIBERNATE=0\nPOPUP=1\nMAILSEND=1\nRUNCOMMAND=1\n"
         "[POPUP]\nINTERVAL=" + every + "\nSHUTMESSAGE=%c em %r s\nCANCELMESSAGE=cancelado\n"
         "[RUNCOMMAND]\nCMDLINE=" + commandLine + "\nDELAY=0\n"
         "[MAILSEND]\nINTERVAL=" + every + "\nSERVER=127.0.0.1\nPORT=" + std::to_string(mailPort) +
         "\nFROM=ups@example.org\nTO=admin@example.org\nSUBJECT=srv1 em %r s\nMESSAGE=%m\n"
         "CANCELSUBJECT=cancelado\nCANCELMESSAGE=cancelado\n";
}

class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(mail_.port(), 0);
    ASSERT_TRUE(monitor_.Start());
    ASSERT_TRUE(watcher_.Load(install_ / "pwrcli.so")) << watcher_.GetLastErrorStr();
    watch_ = watcher_.CliStart2("127.0.0.1", static_cast<uint32_t>(monitor_.port()), "watch");
    ASSERT_NE(watch_, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Timer().first == -1 && Communicating(); }, 15000));
    install_.Settings(Settings(monitor_.port(), mail_.port(), "echo run >> " + (install_ / "command.out")));
  }
  void TearDown() override {
    if (watch_ != nullptr) watcher_.CliStop(watch_);
  }
  // The countdown as a client of the server sees it.
  std::pair<int32_t, uint32_t> Timer() {
    int32_t id = -2;
    uint32_t ms = 0;
    watcher_.PWRSrvGetState(watch_, 0, nullptr, nullptr, nullptr, nullptr, &id, &ms, nullptr);
    return {id, ms};
  }
  bool Communicating() {
    nb_estado_flags state{};
    return watcher_.PWRSrvGetState(watch_, 0, nullptr, nullptr, &state, nullptr, nullptr, nullptr, nullptr) == 1 &&
           state.connected == 1;
  }

  AgentInstall install_;
  SmtpServer mail_;
  MonitorDaemon monitor_{install_, 25};
  PwrCliDL watcher_;
  void* watch_ = nullptr;
  AgentLibrary agent_;
};

TEST_F(AgentEndToEnd, AMainsFailureEndsWithTheShutdown) {
  // Announced each second that is a multiple of five: a tick that comes late on a busy
  // machine skips that second's announcement, but not all of 20, 15, 10 and 5.
  install_.Settings(Settings(monitor_.port(), mail_.port(), "echo run >> " + (install_ / "command.out"), 5));
  ASSERT_EQ(agent_.Start(), 1);
  monitor_.UpsState("vInput=0\nvOutput=220\ncBattery=90\n");
  ASSERT_TRUE(WaitUntil([&] { return Timer().first == 1; }, 10000)) << "OPBAT starts";
  ASSERT_TRUE(WaitUntil([&] { return install_.Calls("shutdown").size() == 1; }, 60000));
  // The server keeps reporting the expired countdown: nothing more happens.
  EXPECT_FALSE(WaitUntil([&] { return install_.Calls("shutdown").size() > 1; }, 4000));
  EXPECT_EQ(agenttest::ReadFile(install_ / "command.out"), "run\n");

  const std::vector<int> seconds = Seconds(install_.WallTexts());
  ASSERT_GE(seconds.size(), 2u);
  EXPECT_EQ(seconds.back(), 0) << "the last message at expiry";
  EXPECT_EQ(std::count(seconds.begin(), seconds.end(), 0), 1);
  for (size_t i = 0; i + 1 < seconds.size(); ++i) {
    EXPECT_TRUE(seconds[i] > 0 && seconds[i] < 25 && seconds[i] % 5 == 0) << "announced at " << seconds[i];
    EXPECT_LE(std::count(seconds.begin(), seconds.end(), seconds[i]), 2) << "a second seen by two ticks at most";
  }
  EXPECT_GE(std::set<int>(seconds.begin(), seconds.end()).size(), 3u) << "announced again before the end";
  EXPECT_EQ(install_.Calls("notify-send").size(), seconds.size());
  ASSERT_TRUE(mail_.WaitForMails(seconds.size(), 60000));
  EXPECT_EQ(mail_.Mails().size(), seconds.size()) << "a mail with each message";
  EXPECT_NE(mail_.Mails().back().find("Subject: srv1 em 0 s\r\n"), std::string::npos);
}

TEST_F(AgentEndToEnd, MainsBackMidCountdownSendsTheCancelOnce) {
  ASSERT_EQ(agent_.Start(), 1);
  monitor_.UpsState("vInput=0\nvOutput=220\ncBattery=90\n");
  ASSERT_TRUE(WaitUntil([&] { return !install_.WallTexts().empty(); }, 30000));
  monitor_.UpsState("vInput=220\nvOutput=220\ncBattery=90\n");
  ASSERT_TRUE(WaitUntil([&] { return Timer().first == -1; }, 10000));
  ASSERT_TRUE(WaitUntil([&] { return install_.WallTexts().back() == "cancelado\n"; }, 10000));
  ASSERT_TRUE(mail_.WaitForMails(2, 60000));
  // Further ticks without a countdown send nothing more.
  const size_t texts = install_.WallTexts().size();
  EXPECT_FALSE(WaitUntil([&] { return install_.WallTexts().size() > texts; }, 4000));
  const auto all = install_.WallTexts();
  EXPECT_EQ(std::count(all.begin(), all.end(), "cancelado\n"), 1);
  const auto mails = mail_.Mails();
  EXPECT_EQ(std::count_if(mails.begin(), mails.end(),
                          [](const std::string& m) { return m.find("Subject: cancelado\r\n") != std::string::npos; }),
            1);
  EXPECT_TRUE(install_.Calls("shutdown").empty());
}

// An agent that starts after the countdown's end, while the monitor still reports it
// (the unit will still cut the power), shuts its computer down once.
TEST_F(AgentEndToEnd, ACountdownAlreadyOverWhenTheAgentStartsShutsDownOnce) {
  // A short countdown that has run out before the agent looks.
  monitor_.Stop();
  MonitorDaemon shortCountdown(install_, 2);
  ASSERT_TRUE(shortCountdown.Start());
  watcher_.CliStop(watch_);
  watch_ = watcher_.CliStart2("127.0.0.1", static_cast<uint32_t>(shortCountdown.port()), "watch");
  install_.Settings(Settings(shortCountdown.port(), mail_.port(), "echo run >> " + (install_ / "command.out")));
  ASSERT_TRUE(WaitUntil([&] { return Communicating(); }, 15000));
  shortCountdown.UpsState("vInput=0\nvOutput=220\ncBattery=90\n");
  ASSERT_TRUE(WaitUntil([&] { return Timer() == std::make_pair(int32_t{1}, uint32_t{0}); }, 15000));
  ASSERT_EQ(agent_.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return install_.Calls("shutdown").size() == 1; }, 30000)) << install_.Log();
  EXPECT_FALSE(WaitUntil([&] { return install_.Calls("shutdown").size() > 1; }, 4000));
  EXPECT_EQ(agenttest::ReadFile(install_ / "command.out"), "run\n");
  EXPECT_NE(install_.Log().find("had ended when the agent first saw it"), std::string::npos) << install_.Log();
  // Started again within the road (a service manager's restart), it does not act again.
  agent_.Stop();
  ASSERT_EQ(agent_.Start(), 1);
  EXPECT_FALSE(WaitUntil([&] { return install_.Calls("shutdown").size() > 1; }, 6000)) << install_.Log();
}

// A monitor whose restart fails (its unit's driver cannot start) answers every state
// request without a state: a client shows the state as unknown, not the countdown frozen,
// and the agent counts the rest of the countdown itself and shuts down at its end.
TEST_F(AgentEndToEnd, AMonitorThatStopsReportingItsCountdownLeavesTheAgentToCountItself) {
  ASSERT_EQ(agent_.Start(), 1);
  monitor_.UpsState("vInput=0\nvOutput=220\ncBattery=90\n");
  // The agent follows the countdown once it has announced it (at 20 s).
  ASSERT_TRUE(WaitUntil([&] { return !install_.WallTexts().empty(); }, 30000)) << install_.Log();
  monitor_.UpsState("vInput=0\nvOutput=220\ncBattery=90\nstart=0\n");
  watcher_.PWRSrvRestart(watch_, 0);  // fails: the driver does not start
  ASSERT_TRUE(WaitUntil([&] { return Timer().first == -1 && !Communicating(); }, 15000))
      << "the client shows the state as unknown";
  ASSERT_TRUE(WaitUntil([&] { return install_.Calls("shutdown").size() == 1; }, 60000)) << install_.Log();
  const std::string log = install_.Log();
  EXPECT_NE(log.find("no longer reports its countdown (cause 1); the agent counts the remaining"), std::string::npos)
      << log;
  EXPECT_NE(log.find("the countdown the agent counted itself has ended."), std::string::npos) << log;
  EXPECT_EQ(Timer().first, -1) << "still unknown";
}

TEST_F(AgentEndToEnd, TheHibernatePathStopsOurMonitorAndNoOtherProcessOfItsName) {
  monitor_.Stop();
  MonitorDaemon ours(install_, 3);
  ASSERT_TRUE(ours.Start());
  const pid_t daemon = std::atoi(agenttest::ReadFile(install_ / "lock/korsrv").c_str());
  ASSERT_GT(daemon, 0);
  // Another program called korsrv (not this installation's), and an init script whose stop
  // does nothing, so that the agent's own stop decides.
  mkdir((install_ / "elsewhere").c_str(), 0700);
  symlink("/bin/sleep", (install_ / "elsewhere/korsrv").c_str());
  const pid_t impostor = korinst::StartLockHolder(install_ / "elsewhere/korsrv", "korsrv", "");
  ASSERT_GT(impostor, 0);
  install_.InstallMonitorService(AgentInstall::MonitorAt::kStopped);
  std::string settings = Settings(ours.port(), mail_.port(), "true");
  settings.replace(settings.find("SYSTEMSHUTDOWN=1\nSYSTEMHIBERNATE=0"), 34, "SYSTEMSHUTDOWN=0\nSYSTEMHIBERNATE=1");
  install_.Settings(settings);
  watcher_.CliStop(watch_);
  watch_ = watcher_.CliStart2("127.0.0.1", static_cast<uint32_t>(ours.port()), "watch");
  ASSERT_TRUE(WaitUntil([&] { return Communicating(); }, 15000));
  ASSERT_EQ(agent_.Start(), 1);
  ours.UpsState("vInput=0\nvOutput=220\ncBattery=90\n");
  const std::string stopped = "ShutClass::SystemShutdown: korsrv: process " + std::to_string(daemon) + " stopped.";
  // The countdown, the agent's poll and the stop's own waits add up to many
  // seconds on a busy machine: the order of the log is what counts.
  EXPECT_TRUE(WaitUntil([&] { return install_.Log().find(stopped) != std::string::npos; }, 180000)) << install_.Log();
  EXPECT_TRUE(WaitUntil([&] { return !agenttest::Alive(daemon); }, 60000));
  EXPECT_TRUE(agenttest::Alive(impostor)) << "a process that only shares the name is not signalled";
  kill(impostor, SIGKILL);
  waitpid(impostor, nullptr, 0);
}

}  // namespace
