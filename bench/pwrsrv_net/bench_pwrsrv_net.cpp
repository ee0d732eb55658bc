// Request server under load: the real pwrsrv.so (loaded and started as the daemon
// does, in a temporary installation on loopback) with tickdrv.so as its UPS driver,
// and 1, 50 and 200 clients that each send GetState once a second. Reports requests
// per second and the p50/p99/max latency of a GetState, and how regular the 200 ms
// monitor tick stayed meanwhile (tickdrv records every tick).
//
// usage: bench_pwrsrv_net [--seconds N] [--clients 1,50,200]
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pwrprobe.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Result {
  int clients;
  size_t requests = 0;
  size_t failures = 0;
  double seconds = 0;
  std::vector<double> latencyMs;
};

Result Run(uint16_t port, int clients, int seconds) {
  Result r;
  r.clients = clients;
  std::mutex mutex;
  std::atomic<size_t> failures{0};
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(seconds) + std::chrono::milliseconds(1000);
  std::vector<std::thread> threads;
  for (int id = 0; id < clients; ++id) {
    threads.emplace_back([&, id] {
      PwrProbe probe;
      if (!probe.Connect("127.0.0.1", port)) {
        ++failures;
        return;
      }
      std::mt19937 rng(static_cast<unsigned>(id));
      // Clients spread over the second, as independent agents would be.
      auto next = begin + std::chrono::milliseconds(rng() % 1000);
      std::vector<double> mine;
      while (next < end) {
        std::this_thread::sleep_until(next);
        tcpipsrv_sendframe reply;
        const auto t0 = Clock::now();
        const bool ok = probe.GetState("6.3", "bench", &reply) && reply.command == 1;
        const auto t1 = Clock::now();
        if (!ok) {
          ++failures;
        } else {
          mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        next += std::chrono::seconds(1);
      }
      std::lock_guard<std::mutex> lock(mutex);
      r.latencyMs.insert(r.latencyMs.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  r.requests = r.latencyMs.size();
  r.failures = failures;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  std::vector<int> counts = {1, 50, 200};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--clients" && i + 1 < argc) {
      counts.clear();
      std::string list = argv[++i];
      for (size_t at = 0; at < list.size();) {
        size_t comma = list.find(',', at);
        counts.push_back(std::atoi(list.substr(at, comma - at).c_str()));
        at = comma == std::string::npos ? list.size() : comma + 1;
      }
    } else {
      std::printf("usage: bench_pwrsrv_net [--seconds N] [--clients 1,50,200]\n");
      return 0;
    }
  }

  // A temporary installation with one UPS directory served on a loopback port.
  std::string root = (fs::temp_directory_path() / "korbenchXXXXXX").string();
  if (!mkdtemp(root.data())) return 0;
  const std::string dir = root + "/inst/";
  fs::create_directories(dir + "000");
  const std::string stage = KOR_STAGE_DIR "/";
  fs::create_symlink(stage + "korcfg.so", dir + "korcfg.so");
  fs::create_symlink(TICKDRV_PATH, dir + "tickdrv.so");
  fs::copy_file(stage + "upstype.cfg", dir + "upstype.cfg");
  WriteFile(root + "/korvalent.conf", "[KORVALENT]\nPATH = " + dir + "\n");
  WriteFile(dir + "srvlist.cfg", "[SRVLIST]\n0 = 000\n");
  const uint16_t port = FreePort();
  WriteFile(dir + "000/pwrsrv.cfg", "[UPS]\nUPSTYPE = 0\nUPSDL = tickdrv\nCOMMDL = rs232\n"
                                    "COMMPORT = 1\nHISTLOG = 1\n[TCPIP]\nPORT = " +
                                        std::to_string(port) + "\n");
  setenv("KORVALENT_CONF", (root + "/korvalent.conf").c_str(), 1);
  setenv("KOR_TCPIPSRV_BIND", "127.0.0.1", 1);

  void* srv = dlopen((stage + "pwrsrv.so").c_str(), RTLD_NOW);
  void* drv = dlopen((dir + "tickdrv.so").c_str(), RTLD_NOW);
  auto start = srv ? reinterpret_cast<int (*)(void**)>(dlsym(srv, "SrvStart")) : nullptr;
  auto stop = srv ? reinterpret_cast<int (*)(void**)>(dlsym(srv, "SrvStop")) : nullptr;
  auto ticks = drv ? reinterpret_cast<size_t (*)(uint64_t*, size_t)>(dlsym(drv, "TickDrvTimes"))
                   : nullptr;
  void* handle = nullptr;
  if (!start || !stop || !ticks || !start(&handle)) {
    std::printf("pwrsrv.so did not start (%s)\n", dlerror() ? dlerror() : "SrvStart failed");
    fs::remove_all(root);
    return 0;
  }
  // Let the monitor settle before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::printf("%-8s %9s %8s %9s %8s %8s %8s %10s %12s\n", "clients", "requests", "failed",
              "req_per_s", "p50_ms", "p99_ms", "max_ms", "tick_ms", "tick_dev_ms");
  for (int clients : counts) {
    const size_t before = ticks(nullptr, 0);
    Result r = Run(port, clients, seconds);
    std::vector<uint64_t> t(ticks(nullptr, 0));
    ticks(t.data(), t.size());
    double sum = 0, worst = 0;
    size_t n = 0;
    for (size_t i = before + 1; i < t.size(); ++i) {
      const double interval = static_cast<double>(t[i] - t[i - 1]) / 1000.0;
      sum += interval;
      worst = std::max(worst, std::abs(interval - 200.0));
      ++n;
    }
    std::printf("%-8d %9zu %8zu %9.1f %8.2f %8.2f %8.2f %10.1f %12.1f\n", clients, r.requests,
                r.failures, static_cast<double>(r.requests) / r.seconds,
                Percentile(r.latencyMs, 0.50), Percentile(r.latencyMs, 0.99),
                Percentile(r.latencyMs, 1.0), n ? sum / static_cast<double>(n) : 0.0, worst);
  }
  stop(&handle);
  fs::remove_all(root);
  return 0;
}
