// Root's new connection to the real korsrv while processes of one ordinary user (uid
// 65534) connect to its request port as fast as they can. Runs as root, in a network
// namespace of its own (the flood's sockets leave the machine's loopback alone). Per
// row, F flooding processes (half of them close each socket at once, half hold up to
// 100 open before closing them), and from 2 s into the flood on, once a second, root
// opens a fresh connection and asks for the state: the time from its connect to the
// reply is root's answer time. Per row: answers, median and longest answer time, the
// listener's overflows over the row (the kernel's ListenOverflows of the namespace:
// connects dropped because the listen queue was full), and the processor time korsrv
// used. With --pwrsrv PATH a second installation runs the same korsrv with that
// pwrsrv.so (an earlier build), and each row is taken for both builds in turn. Then,
// without a flood, what a connection costs: threads of the benchmark (root) that
// connect, ask for the state once and close, again and again; connections a second
// and korsrv's processor time per connection. With --hosts H, H processes more flood at
// the same time from H unlisted addresses of another network namespace (another
// computer, behind a veth pair), one address each.
//
// usage: bench_pwrsrv_flood [--seconds N] [--flooders 8,16,32] [--rounds R] [--pwrsrv PATH]
//                           [--churn-seconds N] [--churners 4] [--hosts H]
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connectflood.h"
#include "daemonproc.h"
#include "korinst.h"
#include "pwrprobe.h"
#include "tickserver.h"

using Clock = std::chrono::steady_clock;

namespace {

// The namespace's ListenOverflows counter (TcpExt of /proc/net/netstat).
long ListenOverflows() {
  const std::string text = korinst::ReadFile("/proc/net/netstat");
  const auto names = text.find("TcpExt:");
  if (names == std::string::npos) return 0;
  const auto namesEnd = text.find('\n', names);
  const auto values = text.find("TcpExt:", namesEnd);
  if (values == std::string::npos) return 0;
  const std::string head = text.substr(names, namesEnd - names);
  const std::string row = text.substr(values, text.find('\n', values) - values);
  std::vector<std::string> h, v;
  for (size_t at = 0; at != std::string::npos;) {
    const size_t sp = head.find(' ', at);
    h.push_back(head.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
    at = sp == std::string::npos ? sp : sp + 1;
  }
  for (size_t at = 0; at != std::string::npos;) {
    const size_t sp = row.find(' ', at);
    v.push_back(row.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
    at = sp == std::string::npos ? sp : sp + 1;
  }
  for (size_t i = 0; i < h.size() && i < v.size(); ++i)
    if (h[i] == "ListenOverflows") return std::atol(v[i].c_str());
  return 0;
}

// Processor time of pid in milliseconds (utime + stime).
double CpuMs(pid_t pid) {
  const std::string stat = korinst::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  for (size_t at = close + 2; at < stat.size();) {
    const size_t sp = stat.find(' ', at);
    f.push_back(stat.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  if (f.size() < 13) return 0;
  return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Row {
  std::vector<double> ms;
  int failed = 0;
  long overflows = 0;
  double cpuMs = 0;
};

// The other computer of --hosts: a network namespace held by a child process, joined to
// this one by a veth pair (kThisEnd here, addresses from kFirstHost on there).
constexpr char kThisEnd[] = "192.168.79.1";
constexpr char kFirstHost[] = "192.168.79.10";
int otherNet = -1;  // its namespace, open

bool MakeOtherComputer(int hosts) {
  int up[2], hold[2];
  if (pipe(up) != 0 || pipe2(hold, O_CLOEXEC) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    close(up[0]);
    close(hold[1]);
    if (unshare(CLONE_NEWNET) != 0 || write(up[1], "n", 1) != 1) _exit(1);
    // Held until the benchmark (and every process it forked) has ended.
    char end = 0;
    _exit(read(hold[0], &end, 1) >= 0 ? 0 : 1);
  }
  close(up[1]);
  close(hold[0]);
  char byte = 0;
  const bool made = child > 0 && read(up[0], &byte, 1) == 1;
  close(up[0]);
  if (!made) return false;
  otherNet = open(("/proc/" + std::to_string(child) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (otherNet < 0 || std::system(("ip link add kfa type veth peer name kfb netns " + std::to_string(child) +
                                   " && ip addr add " + kThisEnd + "/24 dev kfa && ip link set kfa up")
                                      .c_str()) != 0) {
    return false;
  }
  bool there = false;
  std::thread([&] {
    if (setns(otherNet, CLONE_NEWNET) != 0) return;
    std::string commands = "ip link set lo up && ip link set kfb up";
    for (int i = 0; i < hosts; ++i) commands += " && ip addr add 192.168.79." + std::to_string(10 + i) + "/24 dev kfb";
    there = std::system(commands.c_str()) == 0;
  }).join();
  return there;
}

Row RunRow(const bench::TickServer& s, int flooders, int hosts, int seconds) {
  Row row;
  const uint16_t port = static_cast<uint16_t>(s.port);
  const long overflowsBefore = ListenOverflows();
  const double cpuBefore = CpuMs(s.korsrv->pid());
  {
    korinst::ConnectFlood flood(port, flooders, seconds * 1000);
    std::unique_ptr<korinst::ConnectFlood> far;
    if (hosts > 0) {
      // Forked from a thread in the other computer's namespace: the processes are there.
      std::thread([&] {
        if (setns(otherNet, CLONE_NEWNET) == 0) {
          far = std::make_unique<korinst::ConnectFlood>(port, hosts, seconds * 1000, kThisEnd, kFirstHost, hosts);
        }
      }).join();
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // One sample a second while the flood lasts; each waits at most until the end of
    // the flood plus 60 s.
    while (Clock::now() - start < std::chrono::seconds(seconds - 1)) {
      const auto begin = Clock::now();
      if (bench::AnswersState(port, 60000)) {
        row.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      } else {
        ++row.failed;
      }
      std::this_thread::sleep_until(begin + std::chrono::seconds(1));
    }
  }
  row.overflows = ListenOverflows() - overflowsBefore;
  row.cpuMs = CpuMs(s.korsrv->pid()) - cpuBefore;
  // The flood's held connections end; the next row starts on a quiet server.
  korinst::WaitUntil([&] { return bench::AnswersState(port, 2000); }, 30000);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return row;
}

void PrintRow(int round, const std::string& build, int flooders, int seconds, Row row) {
  std::sort(row.ms.begin(), row.ms.end());
  const double median = row.ms.empty() ? 0 : row.ms[row.ms.size() / 2];
  const double max = row.ms.empty() ? 0 : row.ms.back();
  const int over2s = static_cast<int>(std::count_if(row.ms.begin(), row.ms.end(), [](double v) { return v > 2000; }));
  std::printf("%-5d %-8s %8d %7zu %6d %6d %10.1f %10.1f %11ld %9.1f\n", round, build.c_str(), flooders, row.ms.size(),
              row.failed, over2s, median, max, row.overflows, row.cpuMs / 1000.0 / seconds * 100.0);
  std::fflush(stdout);
}

// Connections that come and go: churners threads of this process (root) each connect,
// ask for the state once and close, again and again, for seconds. Connections a
// second and korsrv's processor time per connection.
void ChurnRow(int round, const bench::TickServer& s, int churners, int seconds) {
  const uint16_t port = static_cast<uint16_t>(s.port);
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  const double cpuBefore = CpuMs(s.korsrv->pid());
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < churners; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        if (bench::AnswersState(port, 10000)) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpuMs = CpuMs(s.korsrv->pid()) - cpuBefore;
  std::printf("%-5d %-8s %8d %11ld %6ld %9.0f %13.1f\n", round, s.name.c_str(), churners, done.load(), failed.load(),
              static_cast<double>(done) / wall, cpuMs * 1000.0 / static_cast<double>(std::max(1L, done.load())));
  std::fflush(stdout);
  // The ended connections are reaped and the parked threads end before the next row.
  std::this_thread::sleep_for(std::chrono::seconds(3));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20, rounds = 1, churnSeconds = 10;
  std::vector<int> counts = {8, 16, 32}, churners = {4};
  int hosts = 0;
  std::string earlier;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::max(5, std::atoi(argv[++i]));
    } else if (a == "--flooders" && i + 1 < argc) {
      counts = bench::ParseList(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--pwrsrv" && i + 1 < argc) {
      earlier = argv[++i];
    } else if (a == "--churn-seconds" && i + 1 < argc) {
      churnSeconds = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--churners" && i + 1 < argc) {
      churners = bench::ParseList(argv[++i]);
    } else if (a == "--hosts" && i + 1 < argc) {
      hosts = std::max(0, std::min(200, std::atoi(argv[++i])));
    } else {
      std::printf("usage: bench_pwrsrv_flood [--seconds N] [--flooders 8,16,32] [--rounds R] [--pwrsrv PATH] "
                  "[--churn-seconds N] [--churners 4] [--hosts H]\n");
      return 0;
    }
  }
  if (geteuid() != 0) {
    std::printf("bench_pwrsrv_flood runs as root (its flooders become uid 65534)\n");
    return 0;
  }
  if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::printf("no network namespace of its own: %s\n", std::strerror(errno));
    return 0;
  }
  if (hosts > 0 && !MakeOtherComputer(hosts)) {
    std::printf("no other computer for --hosts\n");
    return 0;
  }
  std::vector<bench::TickServer> servers =
      bench::StartComparedServers(TICKDRV_PATH, earlier, hosts > 0 ? "0.0.0.0" : "127.0.0.1");
  if (servers.empty()) return 0;
  std::printf("%d s of flood per row, root asks once a second from 2 s on; answer times in ms\n", seconds);
  if (hosts > 0) std::printf("with %d processes more, each on an unlisted address of another computer\n", hosts);
  std::printf("%-5s %-8s %8s %7s %6s %6s %10s %10s %11s %9s\n", "round", "build", "flooders", "answers", "failed",
              "over2s", "median_ms", "max_ms", "overflows", "cpu_%core");
  for (int round = 1; round <= rounds; ++round) {
    for (int flooders : counts) {
      for (const bench::TickServer& s : servers) PrintRow(round, s.name, flooders, seconds, RunRow(s, flooders, hosts, seconds));
    }
  }
  if (churnSeconds > 0) {
    std::printf("connections that come and go, %d s per row (one GetState each)\n", churnSeconds);
    std::printf("%-5s %-8s %8s %11s %6s %9s %13s\n", "round", "build", "churners", "connections", "failed", "conn_per_s",
                "cpu_us/conn");
    for (int round = 1; round <= rounds; ++round) {
      for (int n : churners) {
        for (const bench::TickServer& s : servers) ChurnRow(round, s, n, churnSeconds);
      }
    }
  }
  for (bench::TickServer& s : servers) s.korsrv->Stop();
  std::printf("load average: %s", korinst::ReadFile("/proc/loadavg").c_str());
  return 0;
}
