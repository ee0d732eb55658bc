// The peer-owner rule against the real request server in a host process, inside a
// network namespace of the test's own that gives this computer a second, non-loopback
// address (192.168.77.1, listed in ALLOW as a LAN would be). An ordinary user (uid
// 65534, through setpriv) sends commands from that address and half-closes its socket
// or closes it right after sending; the server is held stopped meanwhile, so that it
// accepts the connection only once the socket is in that state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "korinst.h"
#include "net_helper.h"
#include "pwrprobe.h"
#include "srvtest_helper.h"

namespace {

using nettest::At;
using srvtest::CountLines;
using srvtest::ReadFile;
using srvtest::WaitUntil;

constexpr char kLan[] = "192.168.77.1";
constexpr uint16_t kPort = 4375;

bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Moves this test process into a network namespace of its own: loopback up and kLan
// on a virtual interface (a dummy one, or one end of a veth pair where dummy is missing).
bool PrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return Sh("ip link set lo up") &&
         (Sh("ip link add kor0 type dummy 2>/dev/null") ||
          Sh("ip link add kor0 type veth peer name kor1 && ip link set kor1 up")) &&
         Sh(std::string("ip addr add ") + kLan + "/24 dev kor0") && Sh("ip link set kor0 up");
}

class LocalPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and another user";
    ASSERT_TRUE(PrivateNetwork());
    ups_ = inst_.AddUps("000", {{"TCPIP.PORT", std::to_string(kPort)},
                                {"TCPIP.ALLOW", std::string("127.0.0.1, ") + kLan + "/24"},
                                {"TIMERS.MANUAL", "300"}});
    // Every address of the namespace, as a daemon listens.
    host_ = korinst::Spawn(std::vector<std::string>{KOR_SRVHOST, KOR_STAGE_DIR "/pwrsrv.so"},
                           std::map<std::string, std::string>{{"KOR_TCPIPSRV_BIND", "0.0.0.0"}},
                           ups_ + "host.out");
    ASSERT_GT(host_, 0);
    ASSERT_TRUE(WaitUntil([&] { return TimerId() == -1; }, 20000)) << ReadFile(ups_ + "tcpipsrv.log");
  }
  void TearDown() override {
    if (host_ <= 0) return;
    kill(host_, SIGCONT);
    kill(host_, SIGTERM);
    EXPECT_EQ(korinst::Reap(host_, 20000).status, 0);
  }

  // The countdown id as a client sees it (-2 without an answer).
  int32_t TimerId() {
    PwrProbe probe;
    tcpipsrv_sendframe r;
    if (!probe.Connect("127.0.0.1", kPort) || !probe.GetState("6.3", "test", &r) || r.command != 1) return -2;
    return At<int32_t>(r, 896);
  }
  bool RootCommand(int32_t code) {
    PwrProbe probe;
    tcpipsrv_sendframe r;
    return probe.Connect("127.0.0.1", kPort) && probe.Command(code, &r) && r.command == 1;
  }

  // Runs peerclient from kLan (as uid 65534 unless asRoot) with the server stopped
  // until the client has sent; the client's exit status.
  int Peer(bool asRoot, const char* mode, int32_t code) {
    std::vector<std::string> argv;
    if (!asRoot) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (std::string arg : {std::string(KOR_PEERCLIENT), std::string(kLan), std::to_string(kPort), std::string(kLan),
                            std::string(mode), std::to_string(code)}) {
      argv.push_back(arg);
    }
    const std::string out = ups_ + "peer.out";
    kill(host_, SIGSTOP);
    const pid_t peer = korinst::Spawn(argv, std::map<std::string, std::string>{}, out);
    const bool sent = WaitUntil([&] { return ReadFile(out).find("sent") != std::string::npos; }, 20000);
    kill(host_, SIGCONT);
    const int status = korinst::Reap(peer, 60000).status;
    EXPECT_TRUE(sent) << ReadFile(out);
    return status;
  }
  int Logged(const std::string& line) { return CountLines(ups_ + "tcpipsrv.log", line); }

  srvtest::TempInstall inst_;
  std::string ups_;
  pid_t host_ = -1;
};

TEST_F(LocalPeers, AnOrdinaryUserIsJudgedByItsSocketFromEveryAddressWhateverItDoesWithIt) {
  // The refusal of command code to uid 65534 from kLan: the kernel names the socket's
  // creator, or (for a socket that no process holds, on kernels that forget it then)
  // no one, and a local peer of unknown owner is refused as well.
  const auto refusals = [&](int32_t code) {
    const std::string lead = std::string("Comando recusado (ip: ") + kLan;
    return Logged(lead + ", uid: 65534, command: " + std::to_string(code) + "): usuario nao autorizado.") +
           Logged(lead + ", command: " + std::to_string(code) + "): usuario desconhecido.");
  };
  // Half-closed: the socket is still the user's, and the user is not authorised.
  EXPECT_EQ(Peer(false, "half", PWRSRV_CMD_SETLIMITTIMERMANUAL), 1);
  EXPECT_EQ(Logged(std::string("Comando recusado (ip: ") + kLan + ", uid: 65534, command: 3): usuario nao autorizado."),
            1);
  // Closed right after sending.
  EXPECT_EQ(Peer(false, "close", PWRSRV_CMD_SETLIMITTIMERMANUAL), 0);
  EXPECT_TRUE(WaitUntil([&] { return refusals(PWRSRV_CMD_SETLIMITTIMERMANUAL) == 2; }, 20000));
  EXPECT_EQ(TimerId(), -1) << "no countdown was started";

  // The administrator's half-closed command from the same address is carried out.
  EXPECT_EQ(Peer(true, "half", PWRSRV_CMD_SETLIMITTIMERMANUAL), 0);
  ASSERT_TRUE(WaitUntil([&] { return TimerId() >= 0; }, 20000)) << "the administrator's countdown runs";
  // Nor can the user cancel it, either way.
  EXPECT_EQ(Peer(false, "half", PWRSRV_CMD_CANCELLIMITTIMER), 1);
  EXPECT_EQ(Peer(false, "close", PWRSRV_CMD_CANCELLIMITTIMER), 0);
  EXPECT_TRUE(WaitUntil([&] { return refusals(PWRSRV_CMD_CANCELLIMITTIMER) == 2; }, 20000));
  EXPECT_GE(TimerId(), 0) << "the countdown still runs";
  EXPECT_TRUE(RootCommand(PWRSRV_CMD_CANCELLIMITTIMER));
  EXPECT_TRUE(WaitUntil([&] { return TimerId() == -1; }, 20000));
}

}  // namespace
