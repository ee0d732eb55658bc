// FreePort's port stays this process's until its server listens: no other socket
// takes it meanwhile (on a busy machine a port closed again went to the next
// connection, and the server then failed with "Address already in use"), and a
// server binding with SO_REUSEADDR listens there, at its start and at a restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korinst.h"

namespace {

sockaddr_in Address(in_addr_t ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A socket bound to ip:port (with SO_REUSEADDR when reusable); -1 with errno when the
// bind fails.
int BoundSocket(in_addr_t ip, int port, bool reusable) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (reusable) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = Address(ip, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

bool Connects(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Address(INADDR_LOOPBACK, port);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return connected;
}

TEST(FreePort, KeepsItsPortFromOtherSocketsAndGivesItToAServerThatReusesAddresses) {
  const int port = korinst::FreePort();
  ASSERT_GT(port, 0);
  EXPECT_NE(korinst::FreePort(), port);
  EXPECT_FALSE(Connects(port)) << "nothing listens before the server does";
  // Any other socket, at the loopback address or every address.
  for (in_addr_t ip : {INADDR_LOOPBACK, INADDR_ANY}) {
    const int other = BoundSocket(ip, port, false);
    EXPECT_EQ(other, -1) << "another socket took port " << port;
    EXPECT_EQ(errno, EADDRINUSE) << std::strerror(errno);
    if (other >= 0) close(other);
  }
  // The server, started and started again, at either address.
  for (in_addr_t ip : {INADDR_LOOPBACK, INADDR_ANY, INADDR_LOOPBACK}) {
    const int server = BoundSocket(ip, port, true);
    ASSERT_GE(server, 0) << std::strerror(errno);
    ASSERT_EQ(listen(server, 4), 0) << std::strerror(errno);
    EXPECT_TRUE(Connects(port));
    close(server);
  }
}

}  // namespace
