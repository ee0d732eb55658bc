// GetState latency of one legitimate client of the real korsrv daemon (a kept
// connection, one GetState every 10 ms) in three rows: a quiet computer; --threads
// threads churning downloads; and those on a crowded computer, where child processes (of uid 65534 when run as root) hold --sockets loopback
// sockets (both ends of --sockets/2 connections among themselves, so that the kernel's
// socket table has that many rows) while --threads threads each download the event
// log over a fresh connection again and again. Each new connection makes the server
// find the owner of its peer's socket; that must cost the same however many sockets
// the computer holds. Prints p50/p99/max of the GetState exchanges and the downloads
// done.
//
// usage: bench_pwrsrv_crowd [--seconds N] [--sockets N] [--threads N]
#include <arpa/inet.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemonproc.h"
#include "korinst.h"
#include "tickserver.h"
#include "pwrprobe.h"
#include "upssimproc.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPairsPerHolder = 900;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A child that holds pairs loopback connections (both ends) until killed; its pid.
pid_t Holder(int pairs, int readyFd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (geteuid() == 0) {
    setgroups(0, nullptr);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4096) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    _exit(1);
  }
  std::vector<int> held;
  for (int i = 0; i < pairs; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    const int s = accept(listener, nullptr, nullptr);
    if (s < 0) break;
    held.push_back(c);
    held.push_back(s);
  }
  const char byte = 'r';
  if (write(readyFd, &byte, 1) != 1) _exit(1);
  for (;;) pause();
}

struct Row {
  std::vector<double> stateMs;
  size_t failed = 0;
  size_t downloads = 0;
};

Row Measure(uint16_t port, int seconds, int threads, const std::string& scratch) {
  Row row;
  std::atomic<bool> stop{false};
  std::atomic<size_t> downloads{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < threads; ++t) {
    churn.emplace_back([&, t] {
      const std::string local = scratch + "dl." + std::to_string(t);
      while (!stop) {
        PwrProbe probe;
        if (probe.Connect("127.0.0.1", port) && probe.Download("//LOGEVTFILE//", local)) ++downloads;
      }
    });
  }
  PwrProbe client;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (!client.IsOpen()) client.Connect("127.0.0.1", port);
    tcpipsrv_sendframe reply;
    const auto start = Clock::now();
    if (client.GetState("6.3", "bench", &reply) && reply.command == 1) {
      row.stateMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } else {
      ++row.failed;
      client.Close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (auto& t : churn) t.join();
  row.downloads = downloads;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 15, sockets = 36000, threads = 16;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--sockets" && i + 1 < argc) {
      sockets = std::atoi(argv[++i]);
    } else if (a == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else {
      std::printf("usage: bench_pwrsrv_crowd [--seconds N] [--sockets N] [--threads N]\n");
      return 0;
    }
  }
  korinst::Installation install;
  korinst::Daemon korsrv(install, "korsrv");
  std::string ups;
  int port = 0;
  if (!bench::StartTickServer(install, korsrv, TICKDRV_PATH, &ups, &port)) return 0;
  korinst::WaitUntil([&] { return korinst::ReadFile(ups + "logevt.rgt").size() > 0; }, 15000);

  std::printf("%-8s %8s %8s %7s %7s %7s %6s %9s\n", "row", "sockets", "requests", "p50_ms", "p99_ms", "max_ms",
              "failed", "downloads");
  const auto print = [](const char* name, int held, const Row& row) {
    std::printf("%-8s %8d %8zu %7.2f %7.2f %7.2f %6zu %9zu\n", name, held, row.stateMs.size(),
                Percentile(row.stateMs, 0.5), Percentile(row.stateMs, 0.99), Percentile(row.stateMs, 1.0), row.failed,
                row.downloads);
    std::fflush(stdout);
  };
  print("quiet", 0, Measure(static_cast<uint16_t>(port), seconds, 0, install.path()));
  print("churn", 0, Measure(static_cast<uint16_t>(port), seconds, threads, install.path()));

  int ready[2];
  if (pipe(ready) != 0) return 0;
  std::vector<pid_t> holders;
  int held = 0;
  for (int left = sockets / 2; left > 0; left -= kPairsPerHolder) {
    holders.push_back(Holder(std::min(left, kPairsPerHolder), ready[1]));
  }
  close(ready[1]);
  for (size_t i = 0; i < holders.size(); ++i) {
    pollfd p{ready[0], POLLIN, 0};
    char byte;
    if (poll(&p, 1, 60000) <= 0 || read(ready[0], &byte, 1) != 1) break;
    held += 2 * kPairsPerHolder;
  }
  held = std::min(held, sockets);
  print("crowded", held, Measure(static_cast<uint16_t>(port), seconds, threads, install.path()));

  for (pid_t pid : holders) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  korsrv.Stop();
  std::printf("load average: %s", korinst::ReadFile("/proc/loadavg").c_str());
  return 0;
}
