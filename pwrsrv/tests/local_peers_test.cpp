// The peer-owner rule against the real request server in a host process, inside a
// network namespace of the test's own that gives this computer a second, non-loopback
// address (192.168.77.1, listed in ALLOW as a LAN would be). An ordinary user (uid
// 65534, through setpriv) sends commands from that address and half-closes its socket
// or closes it right after sending; the server is held stopped meanwhile, so that it
// accepts the connection only once the socket is in that state. The same user resets
// sockets bound to ports where root then listens (squatter.h), and hands such a reset
// connection's pair to a connection that root's service accepts; and another computer
// (a second namespace behind a veth pair, listed in ALLOW) connects from the server's
// own port.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filesrv.h"
#include "refusallog.h"
#include "connectflood.h"
#include "korinst.h"
#include "squatter.h"
#include "tcpipsrv.h"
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
// This computer's end of the link to the other computer, and the other's address.
constexpr char kLink[] = "192.168.78.1";
constexpr char kRemote[] = "192.168.78.2";

bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Another computer: a network namespace held by a child process, joined to the
// test's by a veth pair (kLink here, kRemote there).
class OtherComputer {
 public:
  OtherComputer() {
    int up[2];
    if (pipe(up) != 0 || pipe(hold_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(hold_[1]);
      char byte = 0;
      if (unshare(CLONE_NEWNET) != 0 || write(up[1], "n", 1) != 1 || read(hold_[0], &byte, 1) != 1 ||
          !Sh(std::string("ip link set lo up && ip addr add ") + kRemote + "/24 dev kor3 && ip link set kor3 up") ||
          write(up[1], "u", 1) != 1)
        _exit(1);
      // Until the test is done with it.
      _exit(read(hold_[0], &byte, 1) >= 0 ? 0 : 2);
    }
    close(up[1]);
    close(hold_[0]);
    char byte = 0;
    ready_ = pid_ > 0 && read(up[0], &byte, 1) == 1 &&
             Sh("ip link add kor2 type veth peer name kor3 && ip link set kor3 netns " + std::to_string(pid_) +
                " && ip addr add " + kLink + "/24 dev kor2 && ip link set kor2 up") &&
             write(hold_[1], "g", 1) == 1 && read(up[0], &byte, 1) == 1;
    close(up[0]);
  }
  ~OtherComputer() {
    close(hold_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool Ready() const { return ready_; }
  // Runs fn on a thread of this process moved into the other computer's network.
  bool Run(const std::function<bool()>& fn) const {
    bool result = false;
    std::thread there([&] {
      const int ns = open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      result = ns >= 0 && setns(ns, CLONE_NEWNET) == 0 && fn();
      if (ns >= 0) close(ns);
    });
    there.join();
    return result;
  }

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
  bool ready_ = false;
};

// Moves this test process into a network namespace of its own: loopback up and kLan
// on a virtual interface (a dummy one, or one end of a veth pair where dummy is missing).
bool PrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return Sh("ip link set lo up") &&
         (Sh("ip link add kor0 type dummy 2>/dev/null") ||
          Sh("ip link add kor0 type veth peer name kor1 && ip link set kor1 up")) &&
         Sh(std::string("ip addr add ") + kLan + "/24 dev kor0") && Sh("ip link set kor0 up");
}

// Runs fn in a child process as user uid (its group too, no other groups); fn's result
// (0 to 255) as the child's exit status, -1 when the child failed otherwise.
int AsUser(uid_t uid, const std::function<int()>& fn) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    alarm(300);
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(254);
    _exit(fn());
  }
  const korinst::Outcome outcome = korinst::Reap(child, 300000);
  return outcome.status;
}

class LocalPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and another user";
    ASSERT_TRUE(PrivateNetwork());
    ups_ = inst_.AddUps("000", {{"TCPIP.PORT", std::to_string(kPort)},
                                {"TCPIP.ALLOW", std::string("127.0.0.1, ") + kLan + "/24, " + kRemote},
                                {"TIMERS.MANUAL", "300"}});
    StartHost();
  }
  void TearDown() override { StopHost(); }

  // The monitor, on every address of the namespace as a daemon listens.
  void StartHost() {
    host_ = korinst::Spawn(std::vector<std::string>{KOR_SRVHOST, KOR_STAGE_DIR "/pwrsrv.so"},
                           std::map<std::string, std::string>{{"KOR_TCPIPSRV_BIND", "0.0.0.0"}},
                           ups_ + "host.out");
    ASSERT_GT(host_, 0);
    ASSERT_TRUE(WaitUntil([&] { return TimerId() == -1; }, 20000)) << ReadFile(ups_ + "tcpipsrv.log");
  }
  void StopHost() {
    if (host_ <= 0) return;
    kill(host_, SIGCONT);
    kill(host_, SIGTERM);
    EXPECT_EQ(korinst::Reap(host_, 20000).status, 0);
    host_ = -1;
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
  // The countdown command's frame as it goes on the wire.
  static std::string CountdownFrame() {
    tcpipsrv_sendframe f = MakeFrame(PWRSRV_CMD_SETLIMITTIMERMANUAL);
    PwrSrvMaskFrame(&f, sizeof f);
    return std::string(reinterpret_cast<const char*>(&f), sizeof f);
  }
  // Every one of the sockets' countdown commands refused, and no countdown running. The
  // refusal names an unknown owner when the lookup came after the reset, the user when
  // it came before (on a busy machine it may): either way the command is refused.
  void ExpectAllRefused(int sockets) {
    const std::string command = "command: " + std::to_string(PWRSRV_CMD_SETLIMITTIMERMANUAL);
    const auto refused = [&] {
      return Logged("Comando recusado (ip: 127.0.0.1, " + command + "): usuario desconhecido.") +
             Logged("Comando recusado (ip: 127.0.0.1, uid: 65534, " + command + "): usuario nao autorizado.");
    };
    EXPECT_TRUE(WaitUntil([&] { return refused() == sockets; }, 20000)) << ReadFile(ups_ + "tcpipsrv.log");
    EXPECT_EQ(TimerId(), -1) << "no countdown was started";
  }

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

TEST_F(LocalPeers, SocketsBoundToADeviceAreJudgedByTheirOwner) {
  // Any user may bind a socket to loopback's device (SO_BINDTODEVICE lo), and a VRF's
  // sockets (`ip vrf exec`) are bound to its device: the kernel names such a socket's
  // owner only when it is asked with the device. The monitor runs under the usual 1024
  // descriptors. uid 65534 connects such sockets from 100 addresses in turn, each
  // polling the state and keeping its connection: it holds its user's share of places,
  // not a share per address, and its command is refused as its own. Root's command
  // from such a socket is carried out.
  rlimit limit{};
  ASSERT_EQ(prlimit(host_, RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
  ASSERT_EQ(prlimit(host_, RLIMIT_NOFILE, &limit, nullptr), 0);
  const int served = AsUser(65534, [] {
    std::vector<std::unique_ptr<PwrProbe>> probes;
    int served = 0;
    for (int i = 1; i <= 100; ++i) {
      probes.push_back(std::make_unique<PwrProbe>());
      PwrProbe& probe = *probes.back();
      probe.SetDevice("lo");
      tcpipsrv_sendframe r;
      // The first from the address that ALLOW lists: its command is judged by its user.
      const std::string source = i == 1 ? std::string("127.0.0.1") : "127.0.1." + std::to_string(i);
      if (probe.Connect("127.0.0.1", kPort, source) && probe.GetState("6.3", "test", &r) &&
          r.command == 1) {
        ++served;
      }
    }
    // The countdown asked on the first connection, which holds a place.
    tcpipsrv_sendframe r;
    const bool refused = probes.front()->Command(PWRSRV_CMD_SETLIMITTIMERMANUAL, &r) && r.command == 0;
    return refused ? served : 255;
  });
  EXPECT_EQ(served, static_cast<int>(TCPIPSrv::kMaxClientsPerUser)) << "255: the command was not refused";
  EXPECT_EQ(Logged("Comando recusado (ip: 127.0.0.1, uid: 65534, command: 3): usuario nao autorizado."), 1)
      << ReadFile(ups_ + "tcpipsrv.log");

  PwrProbe root;
  root.SetDevice("lo");
  tcpipsrv_sendframe r;
  ASSERT_TRUE(root.Connect("127.0.0.1", kPort));
  EXPECT_TRUE(root.Command(PWRSRV_CMD_SETLIMITTIMERMANUAL, &r) && r.command == 1) << ReadFile(ups_ + "tcpipsrv.log");
  EXPECT_TRUE(WaitUntil([&] { return TimerId() >= 0; }, 20000)) << "root's countdown runs";
  EXPECT_TRUE(RootCommand(PWRSRV_CMD_CANCELLIMITTIMER));
}

TEST_F(LocalPeers, APeersDownloadLoopRotatesNoOtherPeersLinesAway) {
  // Each download leaves a dozen lines in tcpipsrv.log: a loop of them would rotate
  // root's command out of the capped log within a minute. uid 65534 downloads the
  // monitor's settings 60 times: the log keeps its lines of at most its share (about
  // eight downloads a minute), root's command from before, and the download of another
  // user (uid 4242) after it, which tells how many requests were left out.
  ASSERT_TRUE(RootCommand(PWRSRV_CMD_SETLIMITTIMERMANUAL));
  ASSERT_TRUE(RootCommand(PWRSRV_CMD_CANCELLIMITTIMER));
  const auto downloads = [](int count) {
    return [count] {
      PwrProbe probe;
      std::string gzip;
      int done = 0;
      if (!probe.Connect("127.0.0.1", kPort)) return 0;
      while (done < count && probe.DownloadGzip("//PWRSRVCFG//", &gzip)) ++done;
      return done;
    };
  };
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(AsUser(65534, downloads(60)), 60);
  // The window is a minute: a slow machine may take more than one.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
  const int windows = static_cast<int>(minutes.count()) + 1;
  // A small file's download is at least three requests of 12 lines in all.
  const int opened = Logged("this::OpenDownload()");
  EXPECT_GE(opened, 1);
  EXPECT_LE(opened, windows * static_cast<int>(TransferLines::kPeerLines / 12 + 1));
  EXPECT_EQ(AsUser(4242, downloads(1)), 1);
  EXPECT_EQ(Logged("this::OpenDownload()"), opened + 1) << "another user's download is written";
  const int told = Logged("Pedidos de transferencia sem registro: ");
  EXPECT_TRUE(told >= 1 && told <= windows) << ReadFile(ups_ + "tcpipsrv.log");
  EXPECT_EQ(Logged("SrvClass::SetLimitTimerManual()"), 1);
  EXPECT_EQ(Logged("SrvClass::CancelLimitTimer()"), 1);
}

TEST_F(LocalPeers, RootAndAListedHostAreAnsweredWhileAUserAndUnlistedHostsFlood) {
  // Eight processes of uid 65534 connect to the monitor as fast as they can from
  // loopback addresses, and eight on unlisted addresses of the other computer do the
  // same from there; root's poll and the listed computer's (kRemote) are answered while
  // both floods last. How soon is measured in bench/pwrsrv_flood.
  OtherComputer far;
  ASSERT_TRUE(far.Ready());
  constexpr int kFloodMs = 240000;
  ASSERT_TRUE(far.Run([] {
    for (int i = 10; i < 18; ++i) {
      if (!Sh("ip addr add 192.168.78." + std::to_string(i) + "/24 dev kor3")) return false;
    }
    return true;
  }));
  korinst::ConnectFlood user(kPort, 8, kFloodMs);
  std::unique_ptr<korinst::ConnectFlood> hosts;
  ASSERT_TRUE(far.Run([&] {
    hosts = std::make_unique<korinst::ConnectFlood>(kPort, 8, kFloodMs, kLink, "192.168.78.10", 8);
    return hosts->Started() == 8;
  }));
  ASSERT_EQ(user.Started(), 8u);
  // Under way for a while: the listener's queue would be full by now.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(user.Lasts() && hosts->Lasts());
  const auto answered = [](PwrProbe& probe) {
    tcpipsrv_sendframe r;
    return probe.GetState("6.3", "test", &r) && r.command == 1;
  };
  PwrProbe root, listed;
  root.SetWait(120000);
  listed.SetWait(120000);
  EXPECT_TRUE(root.Connect("127.0.0.1", kPort) && answered(root)) << "root's poll";
  bool connected = false;
  EXPECT_TRUE(far.Run([&] { return (connected = listed.Connect(kLink, kPort, kRemote)) && answered(listed); }))
      << "the listed computer's poll, " << (connected ? "unanswered" : "not connected") << "; the server's log:\n"
      << ReadFile(ups_ + "tcpipsrv.log");
  EXPECT_TRUE(user.Lasts() && hosts->Lasts()) << "answered only after a flood had ended";
}

TEST_F(LocalPeers, AUsersResetSocketsFromPortsWhereRootThenListensStartNoCountdown) {
  // uid 65534 binds sockets to 127.0.0.1 at ports of its choice, with SO_REUSEADDR,
  // while they are free; root then listens on every address at each of them (any
  // restart of a root service would). Each socket connects, sends the countdown
  // command and resets, before the server (held stopped) accepts it.
  constexpr int kSockets = 3;
  ASSERT_TRUE(korinst::ResetFromSquattedPorts(
      kPort, CountdownFrame(), kSockets, [&] { kill(host_, SIGSTOP); },
      [&](const std::vector<uint16_t>&) { kill(host_, SIGCONT); }));
  // Local, and its owner is not the listener's: refused.
  ExpectAllRefused(kSockets);
}

TEST_F(LocalPeers, AResetConnectionsPairHandedToARootServiceStartsNoCountdown) {
  // uid 65534 binds, before the monitor starts, sockets to 127.0.0.1 at ports P of its
  // choice and as many to 127.0.0.1 at the monitor's port (SO_REUSEADDR; nothing
  // listens there yet); root then listens on every address at each P. Each first
  // socket connects to the monitor, sends the countdown command and resets; its
  // second socket then connects from the monitor's port to root's service at P, which
  // accepts it. All this while the monitor is held stopped, so that it looks each reset
  // connection up only once root's accepted socket has that very pair.
  constexpr int kSockets = 20;
  StopHost();
  bool started = false;
  ASSERT_TRUE(korinst::ResetFromSquattedPorts(
      kPort, CountdownFrame(), kSockets,
      [&] {
        StartHost();
        started = host_ > 0;
        kill(host_, SIGSTOP);
      },
      [&](const std::vector<uint16_t>&) { kill(host_, SIGCONT); }, true));
  ASSERT_TRUE(started);
  ExpectAllRefused(kSockets);
}

TEST_F(LocalPeers, AListedRemoteHostFromTheServersOwnPortIsJudgedAsThatHost) {
  // The monitor listens as root on every address at kPort; the other computer's client
  // connects from that same port. Listed in ALLOW, it may upload settings, but not
  // settings that set the command the agent runs as root.
  OtherComputer far;
  ASSERT_TRUE(far.Ready());
  const std::string agentFile = inst_.Dir() + "pwrcli.cfg";
  const std::string source = std::string(kRemote) + ":" + std::to_string(kPort);
  // Both uploads go over one connection: a second one with the same address pair is
  // refused by the client's own kernel (EADDRNOTAVAIL) until the server has closed its
  // end of the first, which a busy machine may take a while to do.
  PwrProbe probe;
  ASSERT_TRUE(far.Run([&] { return probe.Connect(kLink, kPort, source); }));
  const auto upload = [&](const std::string& text) {
    const std::string local = ups_ + "upload.cfg";
    srvtest::WriteFile(local, text);
    return probe.Upload(local, "//PWRCLICFG//");
  };
  const std::string before = ReadFile(agentFile);
  EXPECT_FALSE(upload("[SHUTSRV]\nRUNCOMMAND = 1\n[RUNCOMMAND]\nCMDLINE = id > /tmp/owned\n"));
  EXPECT_EQ(ReadFile(agentFile), before);
  EXPECT_EQ(Logged("ERROR: Comando do agente so' pode ser definido pelo administrador"), 1);
  // Settings that leave the command alone are its to send.
  EXPECT_TRUE(upload("[POPUP]\nINTERVAL = 30\n"));
  EXPECT_EQ(ReadFile(agentFile), "[POPUP]\nINTERVAL = 30\n");
}

TEST_F(LocalPeers, AListedHostHoldingAllItMayOfTheTransfersLeavesRootItsOwn) {
  // The other computer, listed in ALLOW, opens downloads on one connection until it is
  // refused; root then still opens as many as are kept for the own peers.
  OtherComputer far;
  ASSERT_TRUE(far.Ready());
  PwrProbe listed;
  uint32_t held = 0;
  ASSERT_TRUE(far.Run([&] {
    if (!listed.Connect(kLink, kPort)) return false;
    while (held <= FileSrv::kMaxOpen && nettest::OpenDownload(listed, "//PWRSRVCFG//") != 0) ++held;
    return true;
  }));
  EXPECT_EQ(held, FileSrv::kMaxOpen - FileSrv::kOwnOpen);
  PwrProbe root;
  ASSERT_TRUE(root.Connect("127.0.0.1", kPort));
  uint32_t own = 0;
  while (own < FileSrv::kOwnOpen && nettest::OpenDownload(root, "//PWRSRVCFG//") != 0) ++own;
  EXPECT_EQ(own, FileSrv::kOwnOpen) << "root's downloads with " << held << " of the listed host's open";
}

TEST_F(LocalPeers, OneUnlistedAddressLeavesOthersPlacesUnderALowDescriptorLimit) {
  // The monitor runs under a limit of 256 descriptors. The other computer opens
  // connections from an address outside ALLOW until one is closed unanswered; clients
  // from its second unlisted address are served all the same.
  OtherComputer far;
  ASSERT_TRUE(far.Ready());
  ASSERT_TRUE(far.Run([] { return Sh("ip addr add 192.168.78.3/24 dev kor3 && ip addr add 192.168.78.4/24 dev kor3"); }));
  rlimit limit{};
  ASSERT_EQ(prlimit(host_, RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = 256;
  ASSERT_EQ(prlimit(host_, RLIMIT_NOFILE, &limit, nullptr), 0);
  const auto served = [&](PwrProbe& probe, const char* source) {
    return far.Run([&] {
      tcpipsrv_sendframe r;
      return probe.Connect(kLink, kPort, source) && probe.GetState("6.3", "test", &r) && r.command == 1;
    });
  };
  std::vector<std::unique_ptr<PwrProbe>> first;
  for (int i = 0; i < 300; ++i) {
    first.push_back(std::make_unique<PwrProbe>());
    if (!served(*first.back(), "192.168.78.3")) break;
  }
  EXPECT_LT(first.size(), 300u) << "the limit never bit";
  int others = 0;
  PwrProbe second[5];
  for (PwrProbe& probe : second) others += served(probe, "192.168.78.4") ? 1 : 0;
  EXPECT_EQ(others, 5) << "with " << first.size() - 1 << " connections of the first address";
}

}  // namespace
