// The owner of a connection's peer socket, asked of the kernel for the exact address
// pair: real connections of this process (and of another user's child) in the states
// a peer can leave its socket in, and the local-address test.
#include "peerowner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A loopback listener and the served end of one connection to it.
class Pair {
 public:
  Pair() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address("127.0.0.1", 0);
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
  // Accepts the next connection and looks its peer up.
  PeerOwner Accept() {
    sockaddr_in peer{}, local{};
    socklen_t len = sizeof peer;
    served_ = accept(listener_, reinterpret_cast<sockaddr*>(&peer), &len);
    len = sizeof local;
    if (served_ < 0 || getsockname(served_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return PeerOwner();
    return FindPeerOwner(peer, local);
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
    if (c.how >= 0) ASSERT_EQ(shutdown(client, c.how), 0) << c.what;
    const PeerOwner o = pair.Accept();
    EXPECT_TRUE(o.local) << c.what;
    EXPECT_TRUE(o.known) << c.what;
    EXPECT_EQ(o.uid, geteuid()) << c.what;
    close(client);
  }
}

TEST(PeerOwner, ASocketClosedBeforeTheLookupIsItsCreatorsOrNobodysNeverRootByDefault) {
  Pair pair;
  const int client = pair.Connect();
  ASSERT_GE(client, 0);
  ASSERT_EQ(send(client, "x", 1, 0), 1);
  close(client);  // held by no process now, whatever state the kernel keeps it in
  const PeerOwner o = pair.Accept();
  EXPECT_TRUE(o.local) << "a loopback peer is on this computer, known or not";
  // Kernels differ: some keep naming the socket's creator, others forget it.
  EXPECT_EQ(o.uid, o.known ? geteuid() : PeerOwner::kUnknownUid);
  EXPECT_EQ(PeerOwner().uid, PeerOwner::kUnknownUid) << "the default owner is nobody";
  EXPECT_NE(PeerOwner::kUnknownUid, 0u);
}

TEST(PeerOwner, AnotherUsersSocketNamesThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Pair pair;
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    close(done[1]);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(2);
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
  // A peer that is nowhere on this computer: not local, owner unknown.
  const PeerOwner far = FindPeerOwner(Address("192.0.2.7", 40001), Address("127.0.0.1", 4375));
  EXPECT_FALSE(far.local);
  EXPECT_FALSE(far.known);
}

}  // namespace
