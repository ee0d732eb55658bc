// A name server that never answers, for the cases that a stalled name lookup must not
// hold. RunInside runs the current test again in a child process of its own, inside a
// private network and mount namespace: there the loopback interface is up, a UDP socket
// on 127.0.0.1:53 takes every query and answers none, and /etc/resolv.conf and
// /etc/nsswitch.conf are bind-mounted copies that name only that server (with the
// resolver's longest time-outs, so that a lookup waited for would take minutes). The
// machine's own files and network are untouched. The test body asks Inside() which part
// it is; inside, QueriesReceived() counts the queries that reached the silent server.
//
//   TEST(X, Y) {
//     silentresolver::BehindASilentNameServer([] { ...the case... }, limitMs);
//   }
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "testfiles.h"

namespace silentresolver {

// Set in the child: the descriptor of the silent server's socket.
constexpr char kVariable[] = "KOR_TEST_SILENT_RESOLVER";
// The child's exit status when the namespace cannot be made here (the test skips).
constexpr int kCannot = 77;

inline bool Inside() { return std::getenv(kVariable) != nullptr; }

// Inside: the number of distinct queries that have reached the silent server since the
// child started. Queries are read, never answered. A query is its source port and its
// identifier: the resolver draws each lookup's 16-bit identifier anew, so that two of
// the lookups under way now and then share one, but each has a socket of its own; a
// resend of a query comes from the same port with the same identifier.
inline size_t QueriesReceived() {
  static std::set<std::pair<uint16_t, unsigned>> queries;
  const char* value = std::getenv(kVariable);
  if (value == nullptr) return 0;
  const int fd = std::atoi(value);
  unsigned char query[512];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  while (recvfrom(fd, query, sizeof query, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length) >= 2) {
    queries.emplace(ntohs(from.sin_port), query[0] << 8 | query[1]);
    length = sizeof from;
  }
  return queries.size();
}

struct Run {
  bool skipped = false;  // no namespace could be made; why says so
  std::string why;
  bool ended = false;    // the child ended within the limit (else it was killed)
  int status = -1;       // its exit status when it ended normally
  std::string output;    // its standard output and error
};

namespace detail {

// In the child, before the test program starts again: the namespace, the interface, the
// silent server and the two files. Returns the server's descriptor, or -1 with what
// failed written to standard error.
inline int Enter(const std::string& resolvConf, const std::string& nsswitchConf) {
  auto fail = [](const char* what) {
    const std::string line = std::string(what) + ": " + std::strerror(errno) + "\n";
    if (::write(2, line.data(), line.size()) < 0) {
    }
    return -1;
  };
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    // Without root, a user namespace of its own may still allow both.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return fail("unshare");
    korinst::WriteFile("/proc/self/setgroups", "deny");
    korinst::WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    korinst::WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");
  if (::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return fail("bind-mount of /etc/resolv.conf");
  if (::mount(nsswitchConf.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
    return fail("bind-mount of /etc/nsswitch.conf");
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  const bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &lo) == 0 &&
                  (lo.ifr_flags |= IFF_UP, ::ioctl(control, SIOCSIFFLAGS, &lo) == 0);
  if (control >= 0) ::close(control);
  if (!up) return fail("loopback interface up");
  const int server = ::socket(AF_INET, SOCK_DGRAM, 0);  // kept across the exec
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(53);
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail("silent name server on 127.0.0.1:53");
  return server;
}

}  // namespace detail

// Runs the current test (by its name, through /proc/self/exe) in the child; waits up to
// limitMs for it to end, killing it after that.
inline Run RunInside(int limitMs) {
  Run run;
  korinst::TempDir dir;
  const std::string resolvConf = dir / "resolv.conf";
  const std::string nsswitchConf = dir / "nsswitch.conf";
  korinst::WriteFile(resolvConf, "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  korinst::WriteFile(nsswitchConf, "hosts: files dns\n");
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    run.skipped = true;
    run.why = "no /proc/self/exe";
    return run;
  }
  exe[n] = '\0';
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    const int server = detail::Enter(resolvConf, nsswitchConf);
    if (server < 0) ::_exit(kCannot);
    ::setenv(kVariable, std::to_string(server).c_str(), 1);
    ::execl(exe, exe, filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return run;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  bool eof = false;
  while (!eof) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got <= 0) {
      eof = true;
    } else {
      run.output.append(buf, static_cast<size_t>(got));
    }
  }
  ::close(out[0]);
  int status = 0;
  pid_t waited = ::waitpid(pid, &status, WNOHANG);
  if (eof && waited == 0) {
    // The output closes an instant before the exit.
    for (int i = 0; i < 100 && waited == 0; ++i) {
      ::usleep(10000);
      waited = ::waitpid(pid, &status, WNOHANG);
    }
  }
  if (waited == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return run;
  }
  run.ended = true;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (run.status == kCannot) {
    run.skipped = true;
    run.why = "no private network and mount namespace here: " + run.output;
  }
  return run;
}

// Runs theCase in a test process of its own behind the silent name server: there the
// case runs; here its run must end within limitMs and pass. Skips where no such
// namespace can be made.
inline void BehindASilentNameServer(const std::function<void()>& theCase, int limitMs) {
  if (Inside()) {
    theCase();
    return;
  }
  const Run run = RunInside(limitMs);
  if (run.skipped) GTEST_SKIP() << run.why;
  EXPECT_TRUE(run.ended) << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace silentresolver
