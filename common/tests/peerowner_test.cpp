// The owner of a loopback peer from the kernel's socket tables: a table of our
// own making for the rules (state, held by a process, IPv6 mapped form), and a
// real connection of this process for the table's format.
#include "peerowner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testfiles.h"

namespace {

using testfiles::TempDir;
using testfiles::WriteFile;

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

const char kHead[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(PeerOwner, TableRowsCountOnlyWhenEstablishedAndHeld) {
  TempDir dir;
  // Peer 127.0.0.2:40000 -> us 127.0.0.1:4375 (0x1117); 40000 is 0x9C40.
  WriteFile(dir / "tcp", std::string(kHead) +
                             // TIME_WAIT (06) shows uid 0: must not make the peer root.
                             "   0: 0200007F:9C40 0100007F:1117 06 00000000:00000000 00:00000000 00000000     0        0 0 1\n"
                             // established, held by uid 1000
                             "   1: 0200007F:9C41 0100007F:1117 01 00000000:00000000 00:00000000 00000000  1000        0 4711 1\n"
                             // established but held by no process (inode 0)
                             "   2: 0200007F:9C42 0100007F:1117 01 00000000:00000000 00:00000000 00000000     0        0 0 1\n");
  WriteFile(dir / "tcp6",
            "  sl  local_address                         remote_address                        st\n"
            "   0: 0000000000000000FFFF00000200007F:9C43 0000000000000000FFFF00000100007F:1117 01 "
            "00000000:00000000 00:00000000 00000000   33        0 815 1\n");
  const sockaddr_in us = Address("127.0.0.1", 4375);
  struct Case {
    uint16_t port;
    bool known;
    uid_t uid;
  } cases[] = {{40000, false, 0}, {40001, true, 1000}, {40002, false, 0}, {40003, true, 33}, {40004, false, 0}};
  for (const Case& c : cases) {
    const PeerOwner o = FindPeerOwner(Address("127.0.0.2", c.port), us, dir.Path());
    EXPECT_TRUE(o.local) << c.port << ": a loopback peer is local, known or not";
    EXPECT_EQ(o.known, c.known) << c.port;
    if (c.known) EXPECT_EQ(o.uid, c.uid) << c.port;
  }
  const PeerOwner far = FindPeerOwner(Address("192.0.2.7", 40001), us, dir.Path());
  EXPECT_FALSE(far.local);
  EXPECT_FALSE(far.known);
}

TEST(PeerOwner, FindsThisProcessAsTheOwnerOfItsOwnConnection) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Address("127.0.0.1", 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in peer{}, local{};
  len = sizeof peer;
  const int served = accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(served, 0);
  len = sizeof local;
  ASSERT_EQ(getsockname(served, reinterpret_cast<sockaddr*>(&local), &len), 0);
  const PeerOwner o = FindPeerOwner(peer, local);
  EXPECT_TRUE(o.local);
  EXPECT_TRUE(o.known);
  EXPECT_EQ(o.uid, geteuid());
  close(served);
  close(client);
  close(listener);
}

}  // namespace
