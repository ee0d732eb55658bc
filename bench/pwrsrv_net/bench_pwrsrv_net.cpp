// Fan-out of one monitor server: the real korsrv daemon in a temporary installation,
// monitoring one UPS directory through tickdrv.so (a driver that records every 200 ms
// monitor tick in a file), and rows of 1, 50, 200 and 500 clients that each keep a
// connection and send GetState once a second, spread over the second, as the client
// library does. Per row: requests per second, p50/p99/max latency of a GetState as
// the client sees it, CPU, memory and threads of the korsrv process, and how regular
// the monitor tick stayed meanwhile.
//
// usage: bench_pwrsrv_net [--seconds N] [--clients 1,50,200,500]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemonproc.h"
#include "korinst.h"
#include "tickserver.h"
#include "procwatch.h"
#include "pwrprobe.h"
#include "upssimproc.h"

using Clock = std::chrono::steady_clock;

namespace {

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::vector<uint64_t> Ticks(const std::string& file) {
  const std::string bytes = korinst::ReadFile(file);
  std::vector<uint64_t> ticks(bytes.size() / sizeof(uint64_t));
  if (!ticks.empty()) std::memcpy(ticks.data(), bytes.data(), ticks.size() * sizeof(uint64_t));
  return ticks;
}

struct Load {
  size_t requests = 0;
  size_t failures = 0;
  std::vector<double> latencyMs;
};

// clients connections, each sending GetState at its own offset within every second
// for seconds seconds. A request whose connection is gone or refused counts as failed;
// the client then connects again for its next request, as the client library does.
Load Run(uint16_t port, int clients, int seconds) {
  Load load;
  std::mutex mutex;
  // Time for every client to connect before the first second begins.
  const auto begin = Clock::now() + std::chrono::milliseconds(500 + clients);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(clients));
  for (int id = 0; id < clients; ++id) {
    threads.emplace_back([&, id] {
      PwrProbe probe;
      probe.SetWait(5000);
      std::mt19937 rng(static_cast<unsigned>(id) * 7919u + 1u);
      const auto offset = std::chrono::microseconds(rng() % 1000000);
      probe.Connect("127.0.0.1", port);
      std::vector<double> mine;
      size_t failed = 0;
      for (int k = 0; k < seconds; ++k) {
        std::this_thread::sleep_until(begin + offset + std::chrono::seconds(k));
        if (!probe.IsOpen() && !probe.Connect("127.0.0.1", port)) {
          ++failed;
          continue;
        }
        tcpipsrv_sendframe reply;
        const auto t0 = Clock::now();
        const bool ok = probe.GetState("6.3", "bench", &reply) && reply.command == 1;
        const auto t1 = Clock::now();
        if (ok) {
          mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        } else {
          ++failed;
          probe.Close();
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      load.latencyMs.insert(load.latencyMs.end(), mine.begin(), mine.end());
      load.failures += failed;
    });
  }
  for (auto& t : threads) t.join();
  load.requests = load.latencyMs.size() + load.failures;
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 15;
  std::vector<int> counts = {1, 50, 200, 500};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--clients" && i + 1 < argc) {
      counts = bench::ParseList(argv[++i]);
    } else {
      std::printf("usage: bench_pwrsrv_net [--seconds N] [--clients 1,50,200,500]\n");
      return 0;
    }
  }
  // Every client holds a descriptor in this process.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  korinst::Installation install;
  korinst::Daemon korsrv(install, "korsrv");
  std::string ups;
  int port = 0;
  if (!bench::StartTickServer(install, korsrv, TICKDRV_PATH, &ups, &port)) return 0;
  const pid_t pid = korsrv.pid();
  const std::string tickFile = ups + "tickdrv.ticks";
  // Let the monitor settle before measuring.
  korinst::WaitUntil([&] { return Ticks(tickFile).size() >= 10; }, 15000);
  const int idleThreads = korinst::ReadProcStat(pid).threads;

  std::printf("korsrv pid %d, %d threads when idle; %d s per row\n", static_cast<int>(pid),
              idleThreads, seconds);
  std::printf("%-7s %8s %6s %9s %7s %7s %7s %6s %8s %9s %7s %9s %7s %7s %8s\n", "clients",
              "requests", "failed", "req_per_s", "p50_ms", "p99_ms", "max_ms", "cpu_%", "rss_kb",
              "rss_pk_kb", "threads", "thr_after", "tick_ms", "tick_sd", "tick_max");
  for (int clients : counts) {
    const size_t before = Ticks(tickFile).size();
    korinst::ProcWatch watch(pid, 100);
    const Load load = Run(static_cast<uint16_t>(port), clients, seconds);
    const korinst::ProcWatch::Summary cost = watch.Stop();
    const std::vector<uint64_t> ticks = Ticks(tickFile);
    // Connections end with their clients; the reaper frees them within about 2 s.
    korinst::WaitUntil([&] { return korinst::ReadProcStat(pid).threads <= idleThreads; }, 6000);
    const int threadsAfter = korinst::ReadProcStat(pid).threads;
    // Ended connections keep their place in the server's list until the reaper's next
    // round (every 2 s); the next row starts with an empty list.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    std::vector<double> periods;
    for (size_t i = before + 1; i < ticks.size(); ++i)
      periods.push_back(static_cast<double>(ticks[i] - ticks[i - 1]) / 1000.0);
    double mean = 0, sd = 0, longest = 0;
    for (double p : periods) mean += p;
    if (!periods.empty()) mean /= static_cast<double>(periods.size());
    for (double p : periods) {
      sd += (p - mean) * (p - mean);
      longest = std::max(longest, p);
    }
    if (!periods.empty()) sd = std::sqrt(sd / static_cast<double>(periods.size()));

    std::printf("%-7d %8zu %6zu %9.1f %7.2f %7.2f %7.2f %6.2f %8ld %9ld %7d %9d %7.1f %7.2f %8.1f\n",
                clients, load.requests, load.failures,
                static_cast<double>(load.requests - load.failures) / seconds,
                Percentile(load.latencyMs, 0.50), Percentile(load.latencyMs, 0.99),
                Percentile(load.latencyMs, 1.0), cost.CpuShare() * 100.0, cost.last.rssKb,
                cost.peakRssKb, cost.peakThreads, threadsAfter,
                mean, sd, longest);
    std::fflush(stdout);
  }

  korsrv.Stop();
  std::printf("load average: %s", korinst::ReadFile("/proc/loadavg").c_str());
  return 0;
}
