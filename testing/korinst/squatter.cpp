#include "squatter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace korinst {

namespace {

sockaddr_in Address(in_addr_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = port;
  return a;
}

int ReusableSocket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return fd;
}

// The user's side, in the child: binds (and with handOff binds one more socket per
// port to the server's own address and port), reports the ports (network order) on
// out, waits for a byte on in, then connects, sends and resets each socket, and with
// handOff connects its second socket from there to root's listener on the port just
// reset. The second sockets stay open until in closes.
int UserSide(uint16_t port, const std::string& bytes, int sockets, bool handOff, int in, int out) {
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
    return 2;
  const sockaddr_in server = Address(htonl(INADDR_LOOPBACK), htons(port));
  std::vector<int> fds, seconds;
  std::vector<uint16_t> ports;
  for (int i = 0; i < sockets; ++i) {
    const int fd = ReusableSocket();
    sockaddr_in a = Address(htonl(INADDR_LOOPBACK), 0);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return 3;
    fds.push_back(fd);
    ports.push_back(a.sin_port);
    if (handOff) {
      const int second = ReusableSocket();
      if (second < 0 || bind(second, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return 3;
      seconds.push_back(second);
    }
    if (write(out, &a.sin_port, sizeof a.sin_port) != static_cast<ssize_t>(sizeof a.sin_port)) return 3;
  }
  char go = 0;
  if (read(in, &go, 1) != 1) return 4;
  const linger reset{1, 0};
  for (size_t i = 0; i < fds.size(); ++i) {
    if (connect(fds[i], reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
        send(fds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()) ||
        setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0)
      return 5;
    close(fds[i]);
    const sockaddr_in root = Address(htonl(INADDR_LOOPBACK), ports[i]);
    if (handOff && connect(seconds[i], reinterpret_cast<const sockaddr*>(&root), sizeof root) != 0) return 7;
  }
  if (write(out, "d", 1) != 1) return 6;
  while (read(in, &go, 1) > 0) {
  }
  return 0;
}

}  // namespace

bool ResetFromSquattedPorts(uint16_t port, const std::string& bytes, int sockets,
                            const std::function<void()>& beforeConnect,
                            const std::function<void(const std::vector<uint16_t>& ports)>& afterReset, bool handOff) {
  int toUser[2], fromUser[2];
  if (pipe2(toUser, O_CLOEXEC) != 0) return false;
  if (pipe2(fromUser, O_CLOEXEC) != 0) {
    close(toUser[0]);
    close(toUser[1]);
    return false;
  }
  const pid_t user = fork();
  if (user == 0) {
    alarm(60);
    close(toUser[1]);
    close(fromUser[0]);
    _exit(UserSide(port, bytes, sockets, handOff, toUser[0], fromUser[1]));
  }
  close(toUser[0]);
  close(fromUser[1]);
  bool ok = user > 0;
  std::vector<int> listeners;
  std::vector<uint16_t> ports;
  for (int i = 0; ok && i < sockets; ++i) {
    uint16_t squatted = 0;
    const int fd = ReusableSocket();
    if (fd >= 0) listeners.push_back(fd);
    ok = read(fromUser[0], &squatted, sizeof squatted) == static_cast<ssize_t>(sizeof squatted) && fd >= 0;
    const sockaddr_in every = Address(htonl(INADDR_ANY), squatted);
    ok = ok && bind(fd, reinterpret_cast<const sockaddr*>(&every), sizeof every) == 0 && listen(fd, 4) == 0;
    ports.push_back(ntohs(squatted));
  }
  if (ok && beforeConnect) beforeConnect();
  char byte = 'g';
  ok = ok && write(toUser[1], &byte, 1) == 1 && read(fromUser[0], &byte, 1) == 1;
  // Root's service accepts the handed connections (a socket held by a process).
  std::vector<int> accepted;
  for (size_t i = 0; ok && handOff && i < listeners.size(); ++i) {
    pollfd p{listeners[i], POLLIN, 0};
    const int fd = poll(&p, 1, 20000) == 1 ? accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ok = fd >= 0;
    if (ok) accepted.push_back(fd);
  }
  if (afterReset) afterReset(ports);
  for (int fd : accepted) close(fd);
  close(toUser[1]);
  close(fromUser[0]);
  int status = 0;
  ok = user > 0 && waitpid(user, &status, 0) == user && ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  for (int fd : listeners) close(fd);
  return ok;
}

}  // namespace korinst
