// The owner of a connection's peer socket, asked of the kernel for the exact address
// pair: real connections of this process (and of another user's child) in the states
// a peer can leave its socket in, the local-address test, and the answers that are
// not the connection asked for (a listener on the peer's port, here or where the peer
// is another computer's) that must never name its owner.
#include "peerowner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Closes fd with a reset (SO_LINGER 0): the socket is gone at once, in no state.
void Reset(int fd) {
  const linger now{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close(fd);
}

// Forks a child that talks to the test through two new pipes (it writes ready[1] and
// reads done[0]) and runs as uid 65534 when the test runs as root; fork's result, -1
// without the pipes. A child that cannot change its user ends with status 2.
pid_t ForkUser(int ready[2], int done[2]) {
  if (pipe(ready) != 0 || pipe(done) != 0) return -1;
  const pid_t pid = fork();
  if (pid != 0) return pid;
  alarm(30);
  close(ready[0]);
  close(done[1]);
  if (geteuid() == 0 &&
      (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
    _exit(2);
  return 0;
}

// A listener on address (port 0: the system's choice); -1 when it cannot listen.
int Listen(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

// A loopback listener and the served end of one connection to it.
class Pair {
 public:
  explicit Pair(const char* ip = "127.0.0.1") {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(ip, 0);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 4) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      address_ = a;
    }
  }
  ~Pair() {
    for (int fd : {served_, listener_})
      if (fd >= 0) close(fd);
  }
  // A client socket connected to the listener (the caller owns it).
  int Connect() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  const sockaddr_in& Target() const { return address_; }
  // Accepts the next connection and looks its peer up.
  PeerOwner Accept() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    served_ = accept(listener_, reinterpret_cast<sockaddr*>(&peer), &len);
    return served_ < 0 ? PeerOwner() : FindPeerOwner(served_, peer);
  }

 private:
  int listener_ = -1;
  int served_ = -1;
  sockaddr_in address_{};
};

TEST(PeerOwner, TheOwnerHoldsInEveryStateAPeerLeavesItsSocketIn) {
  struct Case {
    const char* what;
    int how;  // -1: left open, SHUT_WR: half-closed, SHUT_RDWR: both ways
  } cases[] = {{"open", -1}, {"half-closed", SHUT_WR}, {"shut both ways", SHUT_RDWR}};
  for (const Case& c : cases) {
    Pair pair;
    const int client = pair.Connect();
    ASSERT_GE(client, 0) << c.what;
    if (c.how >= 0) { ASSERT_EQ(shutdown(client, c.how), 0) << c.what; }
    const PeerOwner o = pair.Accept();
    EXPECT_TRUE(o.local) << c.what;
    EXPECT_TRUE(o.known) << c.what;
    EXPECT_EQ(o.uid, geteuid()) << c.what;
    close(client);
  }
}

TEST(PeerOwner, ASocketClosedBeforeTheLookupIsItsCreatorsOrNobodysNeverRootByDefault) {
  // Closed by an ordinary user (this process's user when the test is not root), the
  // socket is held by no process. Closed at once, the kernel may keep it whole until
  // its FIN is answered; closed after its FIN was answered, it goes to TIME_WAIT at
  // once, which the kernel shows as uid 0 with no inode.
  struct Case {
    const char* what;
    bool halfClosedFirst;
  } cases[] = {{"closed at once", false}, {"half-closed, answered, then closed", true}};
  for (const Case& c : cases) {
    Pair pair;
    int ready[2], done[2];
    const pid_t pid = ForkUser(ready, done);
    if (pid == 0) {
      const int fd = pair.Connect();
      if (fd < 0 || send(fd, "x", 1, 0) != 1) _exit(3);
      if (c.halfClosedFirst) {
        if (shutdown(fd, SHUT_WR) != 0) _exit(4);
        tcp_info info{};
        socklen_t len = sizeof info;
        for (int i = 0; i < 20000 && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                        info.tcpi_state != TCP_FIN_WAIT2;
             ++i)
          usleep(1000);
        if (info.tcpi_state != TCP_FIN_WAIT2) _exit(5);
      }
      close(fd);
      _exit(write(ready[1], "c", 1) == 1 ? 0 : 6);
    }
    ASSERT_GT(pid, 0) << c.what;
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << c.what;
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << status;
    const PeerOwner o = pair.Accept();
    EXPECT_TRUE(o.local) << c.what << ": a loopback peer is on this computer, known or not";
    // Kernels differ: some keep naming the socket's creator, others forget it.
    const uid_t user = geteuid() == 0 ? 65534 : geteuid();
    EXPECT_EQ(o.uid, o.known ? user : PeerOwner::kUnknownUid) << c.what;
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  }
  EXPECT_EQ(PeerOwner().uid, PeerOwner::kUnknownUid) << "the default owner is nobody";
  EXPECT_NE(PeerOwner::kUnknownUid, 0u);
}

TEST(PeerOwner, ASocketResetBeforeTheLookupIsLocalWithItsOwnerUnknown) {
  // Only the address keeps such a peer on this computer: found nowhere, it would
  // otherwise be judged as a remote host by its address (127.0.0.1 is in ALLOW).
  Pair pair;
  const int client = pair.Connect();
  ASSERT_GE(client, 0);
  ASSERT_EQ(send(client, "x", 1, 0), 1);
  Reset(client);
  const PeerOwner o = pair.Accept();
  EXPECT_TRUE(o.local);
  EXPECT_FALSE(o.known);
  EXPECT_EQ(o.uid, PeerOwner::kUnknownUid);
}

TEST(PeerOwner, AListenerOnTheResetPeersPortNeverLendsItsOwner) {
  // An ordinary user binds sockets to 127.0.0.1:P while P is free; then a service of
  // this process's user (root's, run as root) listens on every address at P. Each
  // socket connects and resets: the kernel, asked for the gone connection, names
  // that listener.
  Pair pair;
  int ready[2], done[2];
  const pid_t pid = ForkUser(ready, done);
  if (pid == 0) {
    // A free port of its own choice, left bound but not listening.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in source = Address("127.0.0.1", 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) _exit(3);
    uint16_t port = PortOf(fd);
    if (write(ready[1], &port, sizeof port) != sizeof port) _exit(4);
    char go = 0;
    if (read(done[0], &go, 1) != 1) _exit(5);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&pair.Target()), sizeof(sockaddr_in)) != 0) _exit(6);
    if (send(fd, "x", 1, 0) != 1) _exit(7);
    Reset(fd);
    if (write(ready[1], &go, 1) != 1) _exit(8);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  close(ready[1]);
  close(done[0]);
  uint16_t port = 0;
  ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  const int service = Listen(Address("0.0.0.0", port));
  ASSERT_GE(service, 0) << "listen on *:" << port;
  char go = 'g';
  ASSERT_EQ(write(done[1], &go, 1), 1);
  ASSERT_EQ(read(ready[0], &go, 1), 1) << "the user's socket connected and reset";
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const PeerOwner o = pair.Accept();
  EXPECT_TRUE(o.local);
  EXPECT_FALSE(o.known) << "taken for uid " << o.uid << ", the listener's owner";
  EXPECT_EQ(o.uid, PeerOwner::kUnknownUid);
  for (int fd : {service, ready[0], done[1]}) close(fd);
}

TEST(PeerOwner, APairHandedToAServiceAfterTheResetIsNotThatServicesOwners) {
  // An ordinary user binds two sockets while their ports are free, at P and at S. A
  // server of this process's user (root's, run as root) then listens at S and a
  // service at P. The first socket connects to the server, sends and resets; the
  // second connects from S to the service, which accepts it: the service's socket has
  // the very pair the server then asks about, established and no listener.
  int ready[2], done[2];
  const pid_t pid = ForkUser(ready, done);
  if (pid == 0) {
    uint16_t ports[2] = {0, 0};  // P, S
    int fds[2];
    for (int i = 0; i < 2; ++i) {
      fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(fds[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in source = Address("127.0.0.1", 0);
      if (bind(fds[i], reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) _exit(3);
      ports[i] = PortOf(fds[i]);
    }
    if (write(ready[1], ports, sizeof ports) != sizeof ports) _exit(4);
    char go = 0;
    if (read(done[0], &go, 1) != 1) _exit(5);
    const sockaddr_in server = Address("127.0.0.1", ports[1]), service = Address("127.0.0.1", ports[0]);
    if (connect(fds[0], reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) _exit(6);
    if (send(fds[0], "x", 1, 0) != 1) _exit(7);
    Reset(fds[0]);
    if (connect(fds[1], reinterpret_cast<const sockaddr*>(&service), sizeof service) != 0) _exit(8);
    if (write(ready[1], &go, 1) != 1) _exit(9);
    // Held until the test has looked the first connection up.
    _exit(read(done[0], &go, 1) >= 0 ? 0 : 10);
  }
  ASSERT_GT(pid, 0);
  close(ready[1]);
  close(done[0]);
  uint16_t ports[2] = {0, 0};
  ASSERT_EQ(read(ready[0], ports, sizeof ports), static_cast<ssize_t>(sizeof ports));
  const int server = Listen(Address("127.0.0.1", ports[1]));
  const int service = Listen(Address("0.0.0.0", ports[0]));
  ASSERT_GE(server, 0) << "listen on 127.0.0.1:" << ports[1];
  ASSERT_GE(service, 0) << "listen on *:" << ports[0];
  char go = 'g';
  ASSERT_EQ(write(done[1], &go, 1), 1);
  ASSERT_EQ(read(ready[0], &go, 1), 1) << "the user reset one socket and connected the other";
  const int handed = accept(service, nullptr, nullptr);
  ASSERT_GE(handed, 0);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int served = accept(server, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(served, 0);
  ASSERT_EQ(peer.sin_port, htons(ports[0]));
  const PeerOwner o = FindPeerOwner(served, peer);
  EXPECT_TRUE(o.local);
  EXPECT_FALSE(o.known) << "taken for uid " << o.uid << ", the service's owner";
  EXPECT_EQ(o.uid, PeerOwner::kUnknownUid);
  for (int fd : {served, handed, server, service, ready[0], done[1]}) close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PeerOwner, ASocketStillConnectingFromAGonePeersPortNeverLendsItsOwner) {
  // An ordinary user connects and closes at once; its end sends its FIN and goes
  // (FIN_WAIT2 shortened by TCP_LINGER2), ours stays in CLOSE_WAIT. A socket of this
  // process's user (root's, run as root) then connects from the user's old address and
  // port to ours: it is in the kernel's tables, in SYN_SENT, before its SYN reaches our
  // end. Every other such SYN is lost on the way (a source route through 127.0.0.3,
  // which the kernel drops on arrival), so that root's socket stays there while the
  // owner is asked, twice, right after the connect.
  // A connect whose SYN did reach our end resets it (the challenge ACK is answered by a
  // reset), so its SYN sent again a second later makes a new connection when the loop
  // is slower than that (a sanitizer build on a busy machine): those stay queued at the
  // listener among the user's. The queue holds them beside a whole batch, and only the
  // user's connections, told by the ports it reports, are taken as its.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr int kConnections = 1000, kBatch = 200;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target = Address("127.0.0.1", 0);
  socklen_t len = sizeof target;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  ASSERT_EQ(listen(listener, kConnections), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&target), &len), 0);
  auto state = [](int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? info.tcpi_state : -1;
  };
  int named = 0, asked = 0, held = 0;
  for (int round = 0; round < kConnections / kBatch; ++round) {
    int ready[2], done[2];
    const pid_t pid = ForkUser(ready, done);
    uint16_t users[kBatch] = {};  // the user's source ports (network order)
    if (pid == 0) {
      for (int i = 0; i < kBatch; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in source = Address("127.0.0.2", 0);
        socklen_t size = sizeof source;
        if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&source), &size) != 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
          _exit(3);
        users[i] = source.sin_port;
        setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &one, sizeof one);
        close(fd);
      }
      _exit(write(ready[1], users, sizeof users) == sizeof users ? 0 : 4);
    }
    ASSERT_GT(pid, 0);
    // Only the child holds the pipe's writing end: a child that fails ends the read.
    close(ready[1]);
    ASSERT_EQ(read(ready[0], users, sizeof users), static_cast<ssize_t>(sizeof users)) << "round " << round;
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {ready[0], done[0], done[1]}) close(fd);
    for (int i = 0; i < kBatch; ++i) {
      sockaddr_in peer{};
      int served = -1;
      for (;;) {
        socklen_t size = sizeof peer;
        served = accept(listener, reinterpret_cast<sockaddr*>(&peer), &size);
        ASSERT_GE(served, 0);
        uint16_t* user = std::find(std::begin(users), std::end(users), peer.sin_port);
        if (user != std::end(users)) {
          *user = 0;  // taken: a later connection from that port is root's
          break;
        }
        close(served);  // root's own, from an earlier connection's SYN sent again
      }
      // Our end has had the user's FIN (bounded: the FIN is there at once on loopback).
      for (int wait = 0; wait < 2000 && state(served) != TCP_CLOSE_WAIT; ++wait) usleep(1000);
      const bool lost = i % 2 == 0;
      int connecting = -1;
      // The user's end is gone once its pair can be connected from (bounded).
      for (int tries = 0; tries < 500 && connecting < 0; ++tries) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Loose source route, first hop 127.0.0.3, then our end's address.
        const unsigned char route[8] = {0x83, 7, 4, 127, 0, 0, 3, 0};
        if ((lost && setsockopt(fd, IPPROTO_IP, IP_OPTIONS, route, sizeof route) != 0) ||
            bind(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 ||
            (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS)) {
          close(fd);
          usleep(10000);
          continue;
        }
        connecting = fd;
      }
      ASSERT_GE(connecting, 0) << "connection " << i << " of round " << round << ": the user's pair never came free";
      for (int look = 0; look < 2; ++look) {
        const PeerOwner o = FindPeerOwner(served, peer);
        ++asked;
        if (o.known && o.uid == 0) ++named;
      }
      if (state(connecting) == TCP_SYN_SENT && state(served) == TCP_CLOSE_WAIT) ++held;
      close(connecting);
      close(served);
    }
  }
  close(listener);
  EXPECT_EQ(named, 0) << "root named in " << named << " of " << asked << " lookups";
  // The case was played: root's socket was still connecting with our end in CLOSE_WAIT.
  EXPECT_GT(held, 0) << "no lost SYN (net.ipv4.conf.all.accept_source_route must be 0)";
}

// What the server side of the two-computer case saw, passed back to the test.
struct Seen {
  int step;  // 0: looked up; otherwise the step that failed
  PeerOwner owner;
};

bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// The server side, in a network namespace of its own (10.77.0.1 on one end of a veth
// pair) listening as root at port, on every address or (exact) on 10.77.0.1 only, with
// another service of root's then listening at the other computer's very address and
// port (a non-local bind): the other end goes to a second namespace, another computer
// at 10.77.0.2, whose client binds its own end to the same port before it connects.
// The accepted peer is looked up.
Seen TwoComputers(uint16_t port, bool exact) {
  Seen seen{1, PeerOwner()};
  if (unshare(CLONE_NEWNET) != 0) return seen;
  seen.step = 2;
  if (!Sh("ip link set lo up && ip link add kor2 type veth peer name kor3 && "
          "ip addr add 10.77.0.1/24 dev kor2 && ip link set kor2 up"))
    return seen;
  seen.step = 3;
  const int listener = Listen(Address(exact ? "10.77.0.1" : "0.0.0.0", port));
  int toFar[2], fromFar[2];
  if (listener < 0 || pipe(toFar) != 0 || pipe(fromFar) != 0) return seen;
  if (exact) {
    // Asked for a connection it does not have, the kernel names this listener.
    const int service = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    const sockaddr_in there = Address("10.77.0.2", port);
    if (setsockopt(service, IPPROTO_IP, IP_FREEBIND, &one, sizeof one) != 0 ||
        bind(service, reinterpret_cast<const sockaddr*>(&there), sizeof there) != 0 || listen(service, 4) != 0)
      return seen;
  }
  const pid_t far = fork();
  if (far == 0) {
    close(toFar[1]);
    close(fromFar[0]);
    char step = 0;
    if (unshare(CLONE_NEWNET) != 0 || write(fromFar[1], "n", 1) != 1 || read(toFar[0], &step, 1) != 1 ||
        !Sh("ip link set lo up && ip addr add 10.77.0.2/24 dev kor3 && ip link set kor3 up"))
      _exit(1);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in source = Address("10.77.0.2", port), server = Address("10.77.0.1", port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
      _exit(2);
    // Held open until the server side has looked it up.
    _exit(read(toFar[0], &step, 1) >= 0 ? 0 : 3);
  }
  close(toFar[0]);
  close(fromFar[1]);
  // The other computer goes when this side does, whatever step failed.
  struct EndFar {
    pid_t pid;
    int& hold;
    ~EndFar() {
      close(hold);
      if (pid > 0) waitpid(pid, nullptr, 0);
    }
  } endFar{far, toFar[1]};
  char step = 0;
  seen.step = 4;
  if (far < 0 || read(fromFar[0], &step, 1) != 1 ||
      !Sh("ip link set kor3 netns " + std::to_string(far)) || write(toFar[1], "g", 1) != 1)
    return seen;
  seen.step = 5;
  pollfd p{listener, POLLIN, 0};
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int served = poll(&p, 1, 20000) == 1 ? accept(listener, reinterpret_cast<sockaddr*>(&peer), &len) : -1;
  if (served < 0) return seen;
  seen.step = 6;
  if (peer.sin_port != htons(port) || peer.sin_addr.s_addr != Address("10.77.0.2", 0).sin_addr.s_addr) return seen;
  seen.owner = FindPeerOwner(served, peer);
  seen.step = 0;
  return seen;
}

TEST(PeerOwner, AClientOfAnotherComputerBoundToTheServersPortIsThatRemoteHost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  constexpr uint16_t kPort = 4375;
  struct Case {
    const char* what;
    bool exact;
  } cases[] = {{"the server on every address", false},
               {"the server on its address, a service of root's at the client's own address and port", true}};
  for (const Case& c : cases) {
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(60);
      const Seen seen = TwoComputers(kPort, c.exact);
      _exit(write(result[1], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    close(result[1]);
    Seen seen{-1, PeerOwner()};
    const bool got = read(result[0], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
    close(result[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(got) << c.what << ": no word from the server side, status " << status;
    ASSERT_EQ(seen.step, 0) << c.what << ": failed at step " << seen.step
                            << " (1 unshare, 2 veth pair, 3 listeners, 4 second namespace, 5 accept, 6 peer)";
    EXPECT_FALSE(seen.owner.local) << c.what << ": judged as this computer's, uid " << seen.owner.uid;
    EXPECT_FALSE(seen.owner.known) << c.what;
    EXPECT_EQ(seen.owner.uid, PeerOwner::kUnknownUid) << c.what;
  }
}

TEST(PeerOwner, AnotherUsersSocketNamesThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Pair pair;
  int ready[2], done[2];
  const pid_t pid = ForkUser(ready, done);
  if (pid == 0) {
    const int fd = pair.Connect();
    // Half-closed at once: the owner must be found all the same.
    if (fd < 0 || shutdown(fd, SHUT_WR) != 0) _exit(3);
    char byte = 'r';
    if (write(ready[1], &byte, 1) != 1) _exit(4);
    // Held until the test has looked it up.
    _exit(read(done[0], &byte, 1) >= 0 ? 0 : 5);
  }
  ASSERT_GT(pid, 0);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  const PeerOwner o = pair.Accept();
  EXPECT_TRUE(o.local);
  EXPECT_TRUE(o.known);
  EXPECT_EQ(o.uid, 65534u);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PeerOwner, ASocketBoundToADeviceNamesItsOwner) {
  // Any user may bind a socket to loopback's device (SO_BINDTODEVICE), and a VRF's
  // sockets are bound to its device: the kernel finds such a socket only when asked
  // with the device, and it is still this user's, from whatever loopback address.
  for (const char* source : {"127.0.0.1", "127.0.0.7"}) {
    SCOPED_TRACE(source);
    Pair pair;
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    if (setsockopt(client, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2) != 0) {
      close(client);
      GTEST_SKIP() << "this kernel lets this user bind no socket to a device";
    }
    const sockaddr_in from = Address(source, 0);
    ASSERT_EQ(bind(client, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&pair.Target()), sizeof pair.Target()), 0);
    const PeerOwner o = pair.Accept();
    EXPECT_TRUE(o.local);
    EXPECT_TRUE(o.known);
    EXPECT_EQ(o.uid, geteuid());
    close(client);
  }
}

TEST(PeerOwner, ASocketBoundToOneOfManyInterfacesIsFoundAndAddressChangesAreSeenAtOnce) {
  // In a network namespace of the test's own with 64 veth pairs, one end of each with
  // an address: a socket bound to the last one's device, from that device's address, is
  // found (asked of the device that carries its address, not of every interface in
  // turn), with its owner. The kept list of addresses follows an address added or
  // removed at once.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  char path[] = "/tmp/peerowner_ifaces.XXXXXX";
  const int batch = mkstemp(path);
  ASSERT_GE(batch, 0);
  constexpr int kInterfaces = 64;
  std::string commands;
  for (int i = 0; i < kInterfaces; ++i) {
    const std::string name = "korif" + std::to_string(i);
    const std::string other = "korpe" + std::to_string(i);
    commands += "link add " + name + " type veth peer name " + other + "\naddr add 10.77." + std::to_string(i) +
                ".1/24 dev " + name + "\nlink set " + name + " up\nlink set " + other + " up\n";
  }
  const bool written = write(batch, commands.data(), commands.size()) == static_cast<ssize_t>(commands.size());
  close(batch);
  const bool made = written && std::system(("ip -batch " + std::string(path) + " 2>/dev/null").c_str()) == 0;
  unlink(path);
  if (!made) GTEST_SKIP() << "this kernel makes no veth interfaces";

  EXPECT_TRUE(IsLocalAddress("10.77.63.1"));
  EXPECT_FALSE(IsLocalAddress("10.78.0.1"));
  ASSERT_EQ(std::system("ip addr add 10.78.0.1/32 dev korif0"), 0);
  EXPECT_TRUE(IsLocalAddress("10.78.0.1")) << "an address added after the list was read";
  ASSERT_EQ(std::system("ip addr del 10.78.0.1/32 dev korif0"), 0);
  EXPECT_FALSE(IsLocalAddress("10.78.0.1")) << "an address removed after the list was read";

  // The listener at the last interface's address (a socket bound to a device reaches
  // the addresses of that device).
  Pair pair("10.77.63.1");
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  const std::string last = "korif" + std::to_string(kInterfaces - 1);
  ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_BINDTODEVICE, last.c_str(), static_cast<socklen_t>(last.size())), 0);
  const sockaddr_in from = Address(("10.77." + std::to_string(kInterfaces - 1) + ".1").c_str(), 0);
  ASSERT_EQ(bind(client, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&pair.Target()), sizeof pair.Target()), 0)
      << std::strerror(errno);
  const PeerOwner o = pair.Accept();
  EXPECT_TRUE(o.local);
  EXPECT_TRUE(o.known);
  EXPECT_EQ(o.uid, geteuid());
  close(client);
}

TEST(PeerOwner, LocalAddressesAreLoopbackAndThoseOfTheInterfaces) {
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {{"127.0.0.1", true}, {"127.3.2.1", true}, {"192.0.2.7", false}, {"", false}, {"no address", false}};
  for (const Case& c : cases) EXPECT_EQ(IsLocalAddress(c.ip), c.local) << c.ip;
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    EXPECT_TRUE(IsLocalAddress(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr)) << i->ifa_name;
  }
  freeifaddrs(list);
  // With the interface list unreadable (no descriptor left for the query), any
  // address counts as this computer's: its owner must be found, or it is refused.
  const pid_t pid = fork();
  if (pid == 0) {
    const int lowest = dup(0);
    close(lowest);
    const rlimit none{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    if (lowest < 0 || setrlimit(RLIMIT_NOFILE, &none) != 0 || dup(0) >= 0) _exit(2);
    _exit(IsLocalAddress("192.0.2.7") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
  // A peer that is nowhere on this computer: not local, owner unknown.
  const PeerOwner far = FindPeerOwner(-1, Address("192.0.2.7", 40001));
  EXPECT_FALSE(far.local);
  EXPECT_FALSE(far.known);
}

}  // namespace
