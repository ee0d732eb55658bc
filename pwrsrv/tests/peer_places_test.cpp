// Connection places of local peers whose owner the kernel cannot name, against the real
// frame server on loopback. A socket that its process closed right after sending a whole
// request is kept by the kernel, orphaned, without an owner; the server still serves the
// request it sent. Such peers share one user's share of the places, from whatever
// addresses of this computer they come, as one user's sockets do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "net_helper.h"
#include "tcpipsrv.h"

namespace {

using nettest::WaitUntil;

constexpr int kGenerousMs = 60000;
// The blockers' address: their rankings wait until the test lets them go.
constexpr char kBlocker[] = "127.0.0.99";

class PlacesServer : public TCPIPBinarySrv {
 public:
  PlacesServer() {
    SetBindAddress(nettest::Loopback());
    SetRequestTimeOut(600000);
  }
  ~PlacesServer() override { Stop(); }
  // A blocker's ranking waits for the test: the accept loop that took it accepts no other
  // client (nor looks its owner up) meanwhile.
  PeerRank RankPeer(const sockaddr_in& peer, const PeerOwner& owner) override {
    if (IPLongToIPStr(peer.sin_addr.s_addr) == kBlocker) {
      ++blocking;
      WaitUntil([&] { return admit.load(); }, kGenerousMs);
    }
    return TCPIPSrv::RankPeer(peer, owner);
  }
  // Every request waits until the test lets them go.
  void OnRequest(const std::string&, char*, uint32_t) override {
    ++inside;
    WaitUntil([&] { return release.load(); }, kGenerousMs);
  }
  void OnClientConnect(const std::string& ip, uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_.push_back(ip);
  }
  // Connections let in from ip so far.
  int ConnectedFrom(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& c : connected_) n += c == ip ? 1 : 0;
    return n;
  }
  std::atomic<bool> admit{false}, release{false};
  std::atomic<uint32_t> blocking{0};
  std::atomic<int> inside{0};

 private:
  std::mutex mutex_;
  std::vector<std::string> connected_;
};

// The state of the TCP socket with that local and remote end in /proc/net/tcp ("04" and
// "05" are FIN_WAIT1 and 2, a closed peer's socket while the server's end is open); ""
// when there is none.
std::string TcpState(const sockaddr_in& local, const sockaddr_in& remote) {
  const auto end = [](const sockaddr_in& a) {
    char text[32];
    std::snprintf(text, sizeof text, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
    return std::string(text);
  };
  const std::string pair = end(local) + " " + end(remote) + " ";
  std::FILE* table = std::fopen("/proc/net/tcp", "re");
  if (!table) return "";
  std::string state;
  char line[512];
  while (state.empty() && std::fgets(line, sizeof line, table)) {
    const char* at = std::strstr(line, pair.c_str());
    if (at) state = std::string(at + pair.size(), 2);
  }
  std::fclose(table);
  return state;
}

TEST(PeerPlaces, LocalPeersOfUnknownOwnerShareOneUsersShare) {
  PlacesServer server;
  server.SetMaxClientsPerUser(3);
  ASSERT_TRUE(server.Start(0));
  const uint16_t port = static_cast<uint16_t>(server.GetBoundPort());
  std::vector<char> frame(server.GetBufferSize(), 'x');
  // Root's own client holds the request lock: every connection let in stays, waiting.
  PwrProbe holder;
  ASSERT_TRUE(holder.Connect("127.0.0.1", port) && holder.SendRaw(frame.data(), frame.size()));
  ASSERT_TRUE(WaitUntil([&] { return server.inside == 1; }, kGenerousMs));
  // A blocker on every accept loop: the peers wait in the listener's queue while they
  // connect, send and close, so that each is looked up only once its process closed it
  // (looked up at once, a peer would still be root's).
  std::vector<PwrProbe> blockers(TCPIPSrv::kAcceptThreads);
  for (PwrProbe& blocker : blockers) ASSERT_TRUE(blocker.Connect("127.0.0.1", port, kBlocker));
  ASSERT_TRUE(WaitUntil([&] { return server.blocking == TCPIPSrv::kAcceptThreads; }, kGenerousMs));
  struct Peer {
    std::string ip;
    sockaddr_in local, remote;
  };
  std::vector<Peer> peers;
  for (int i = 2; i <= 9; ++i) {
    Peer peer{"127.0.0." + std::to_string(i), {}, {}};
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    peer.local.sin_family = peer.remote.sin_family = AF_INET;
    inet_pton(AF_INET, peer.ip.c_str(), &peer.local.sin_addr);
    peer.remote.sin_addr.s_addr = nettest::Loopback();
    peer.remote.sin_port = htons(port);
    socklen_t len = sizeof peer.local;
    const bool sent = bind(fd, reinterpret_cast<sockaddr*>(&peer.local), sizeof peer.local) == 0 &&
                      connect(fd, reinterpret_cast<sockaddr*>(&peer.remote), sizeof peer.remote) == 0 &&
                      getsockname(fd, reinterpret_cast<sockaddr*>(&peer.local), &len) == 0 &&
                      send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    close(fd);
    ASSERT_TRUE(sent) << peer.ip;
    peers.push_back(peer);
  }
  server.admit = true;
  // Each peer is let in, or closed by the server (its orphan then in TIME_WAIT, or gone
  // after a reset).
  int in = 0, closed = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        in = closed = 0;
        for (const Peer& p : peers) {
          in += server.ConnectedFrom(p.ip);
          const std::string state = TcpState(p.local, p.remote);
          closed += state != "04" && state != "05" ? 1 : 0;
        }
        return in + closed == static_cast<int>(peers.size());
      },
      kGenerousMs))
      << in << " let in, " << closed << " closed";
  EXPECT_EQ(in, 3) << "one user's share for every peer of unknown owner";
  server.release = true;
}

}  // namespace
