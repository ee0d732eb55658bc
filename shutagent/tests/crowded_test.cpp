// Root's agent against a monitor whose connection places others try to take: the real
// monitor daemon in a network namespace of the test's own, an ordinary user (uid 65534,
// through setpriv) holding every connection it can from five loopback addresses, and
// four unlisted addresses of another computer (a second namespace behind a veth pair)
// holding every one they can. The agent, started afterwards, must follow a countdown
// to its (fake) shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_helper.h"
#include "korinst.h"

namespace {

using agenttest::AgentInstall;
using agenttest::AgentLibrary;
using agenttest::MonitorDaemon;
using agenttest::ReadFile;
using agenttest::WaitUntil;

bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// How long the flooders hold their connections: longer than the test runs.
constexpr int kHoldSeconds = 240;

class CrowdedMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and another user";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_TRUE(Sh("ip link set lo up"));
    // The daemon listens on every address of the namespace, as installed.
    bind_ = std::make_unique<agenttest::ScopedEnv>("KOR_TCPIPSRV_BIND", "0.0.0.0");
    install_.Settings("[SHUTSRV]\nKORSRV=srv1;127.0.0.1;" + std::to_string(monitor_.port()) +
                      "\nSYSTEMSHUTDOWN=1\nSYSTEMHIBERNATE=0\nPOPUP=0\nMAILSEND=0\nRUNCOMMAND=0\n");
    ASSERT_TRUE(monitor_.Start());
  }
  void TearDown() override {
    // Each flooder leads a process group of its own, with the clients it started.
    for (pid_t pid : flooders_) {
      kill(-pid, SIGTERM);
      korinst::Reap(pid, 20000);
    }
  }

  // uid 65534 holding up to count connections from source; its report in out.
  void LocalFlood(const std::string& source, int count) {
    const std::string out = install_ / ("flood-" + source + ".out");
    outputs_.push_back(out);
    flooders_.push_back(korinst::Spawn(std::vector<std::string>{"/usr/bin/setsid", "/usr/bin/setpriv", "--reuid=65534",
                                                                "--regid=65534", "--clear-groups",
                                        KOR_PEERCLIENT, "127.0.0.1", std::to_string(monitor_.port()), source, "hold",
                                        std::to_string(count), std::to_string(kHoldSeconds)},
                                       std::map<std::string, std::string>{}, out));
  }

  // Another computer at 192.168.77.2-5 (unlisted in ALLOW), each address holding up to
  // count connections to this one's 192.168.77.1.
  bool RemoteFlood(int count) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return false;
    std::string script = "ip link set lo up && ip link set kor1 up";
    for (int host = 2; host <= 5; ++host) script += " && ip addr add 192.168.77." + std::to_string(host) + "/24 dev kor1";
    script += " && sleep 1;";  // the addresses settle
    for (int host = 2; host <= 5; ++host) {
      const std::string out = install_ / ("remote-" + std::to_string(host) + ".out");
      outputs_.push_back(out);
      script += " " + std::string(KOR_PEERCLIENT) + " 192.168.77.1 " + std::to_string(monitor_.port()) +
                " 192.168.77." + std::to_string(host) + " hold " + std::to_string(count) + " " +
                std::to_string(kHoldSeconds) + " 2> " + out + " &";
    }
    script += " wait";
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      close(ready[0]);
      close(go[1]);
      char byte = unshare(CLONE_NEWNET) == 0 ? 'r' : 'x';
      if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(2);
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    const bool split = pid > 0 && read(ready[0], &byte, 1) == 1 && byte == 'r';
    const bool linked = split &&
                        Sh("ip link add kor0 type veth peer name kor1 netns " + std::to_string(pid)) &&
                        Sh("ip addr add 192.168.77.1/24 dev kor0") && Sh("ip link set kor0 up");
    if (pid > 0) {
      flooders_.push_back(pid);
      byte = 'g';
      write(go[1], &byte, 1);
    }
    close(ready[0]);
    close(go[1]);
    return linked;
  }

  // The number each flooder kept, once all have reported.
  std::vector<int> Held() {
    std::vector<int> held;
    for (const std::string& out : outputs_) {
      const std::string text = ReadFile(out);
      const size_t at = text.find("held ");
      held.push_back(at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 5));
    }
    return held;
  }

  AgentInstall install_;
  std::unique_ptr<agenttest::ScopedEnv> bind_;
  MonitorDaemon monitor_{install_, 15};
  AgentLibrary agent_;
  std::vector<pid_t> flooders_;
  std::vector<std::string> outputs_;
};

TEST_F(CrowdedMonitor, RootsAgentStartedDuringAFloodFollowsTheCountdownToTheShutdown) {
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) LocalFlood(source, 300);
  ASSERT_TRUE(RemoteFlood(300));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int n : Held())
          if (n < 0) return false;
        return true;
      },
      120000));
  const std::vector<int> held = Held();
  int local = 0, remote = 0;
  for (size_t i = 0; i < held.size(); ++i) (i < 5 ? local : remote) += held[i];
  EXPECT_GT(local, 0);
  EXPECT_GT(remote, 0) << "the other computer reached the monitor";
  EXPECT_LT(local, 5 * 300) << "one ordinary user holds only its share";
  // 960: every place of the monitor's 1024 but the 64 reserved for authorised peers, all
  // taken. (More may be counted on a slow machine: a flooder's first connections can be
  // closed by the monitor's 30 s first-byte time-out before its last were served, and
  // their places served again.)
  EXPECT_GE(local + remote, 960) << local << " local, " << remote << " remote";

  ASSERT_EQ(agent_.Start(), 1);
  monitor_.UpsState("vInput=0\nvOutput=220\ncBattery=90\n");
  EXPECT_TRUE(WaitUntil([&] { return install_.Calls("shutdown").size() == 1; }, 120000))
      << "shutagent.log:\n" << install_.Log();
}

// A monitor that accepts every connection but never answers on it, closing it after a
// while, as one does whose places are all taken while its queue of new connections
// is long: the agent must say it has no connection, as when the monitor cannot be
// reached at all.
TEST(UnservedMonitor, TheAgentLogsTheOutageWhenTheMonitorAcceptsButDoesNotServe) {
  AgentInstall install;
  MonitorDaemon layout{install, 15};  // the real client library; the daemon is not started
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::thread closer([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted;
      // Held unserved for several of the agent's ticks.
      for (int i = 0; i < 40 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      close(fd);
    }
  });
  install.Settings("[SHUTSRV]\nKORSRV=srv1;127.0.0.1;" + std::to_string(ntohs(a.sin_port)) +
                   "\nSYSTEMSHUTDOWN=1\nPOPUP=0\nMAILSEND=0\nRUNCOMMAND=0\n");
  AgentLibrary agent;
  ASSERT_EQ(agent.Start(), 1);
  const std::string line = "no connection to the monitor server srv1 at 127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  EXPECT_TRUE(WaitUntil([&] { return install.Log().find(line) != std::string::npos; }, 90000)) << install.Log();
  EXPECT_GT(accepted.load(), 1) << "the agent did connect, again and again";
  agent.Stop();
  stop = true;
  closer.join();
  close(listener);
  const std::string log = install.Log();
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << "once per outage";
}

// A monitor gone silent (its host stopped, a cable cut) keeps the agent's connection
// until the client library's reply time-out. The time out of reach counts from its last
// answer: a cut shorter than that time-out and the link-loss time together is logged too,
// and the monitor answering again is.
TEST(SilentMonitor, ACutOfThirtyEightSecondsIsLoggedAndSoIsTheReturn) {
  AgentInstall install;
  MonitorDaemon monitor{install, 300};
  ASSERT_TRUE(monitor.Start());
  install.Settings("[SHUTSRV]\nKORSRV=srv1;127.0.0.1;" + std::to_string(monitor.port()) +
                   "\nSYSTEMSHUTDOWN=1\nPOPUP=0\nMAILSEND=0\nRUNCOMMAND=0\n");
  AgentLibrary agent;
  ASSERT_EQ(agent.Start(), 1);
  // The monitor logs the version the agent's client announces in its state requests.
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadFile(install / "000/tcpipsrv.log").find("GetState:: Client version:") != std::string::npos; },
      30000))
      << ReadFile(install / "000/tcpipsrv.log");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto cut = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(monitor.pid(), SIGSTOP), 0);
  const std::string lost = "no connection to the monitor server srv1 at 127.0.0.1:" + std::to_string(monitor.port());
  const std::string back = "monitor server 127.0.0.1:" + std::to_string(monitor.port()) + " reached again.";
  const bool told = WaitUntil([&] { return install.Log().find(lost) != std::string::npos; }, 37000);
  std::this_thread::sleep_until(cut + std::chrono::seconds(38));
  ASSERT_EQ(kill(monitor.pid(), SIGCONT), 0);
  EXPECT_TRUE(told) << install.Log();
  EXPECT_TRUE(WaitUntil([&] { return install.Log().find(back) != std::string::npos; }, 60000)) << install.Log();
  const std::string log = install.Log();
  EXPECT_LT(log.find(lost), log.find(back)) << log;
  EXPECT_EQ(log.find(lost, log.find(lost) + 1), std::string::npos) << "once per outage: " << log;
  agent.Stop();
}

}  // namespace
