// Closed-loop request rate of the real korsrv daemon: rows of C clients (PwrProbe, in
// the benchmark's process), each with a kept connection that sends the next GetState as
// soon as its reply is in, for N s. Per row: requests a second, and per request the
// server's context switches (voluntary and involuntary, summed over korsrv's threads from
// /proc/<pid>/task/*/status) and futex calls (perf's syscalls:sys_enter_futex count over
// the row; "-" where perf cannot count). With --pwrsrv PATH a second installation runs the
// same korsrv with that pwrsrv.so (an earlier build), and every row is taken for both
// builds in turn, round after round, so that both share the machine's load. Then the
// request lock alone: rows of --gate-threads threads of this process (default 8,64) take
// it, work a little inside and more outside, again and again; this build's RequestGate
// beside a plain mutex and a copy of an earlier gate, which woke every waiter when one
// left (--locks picks them), taken in turn round after round: requests a second, context
// switches and futex calls per request, and the 99th and 99.9th percentiles of the time
// a request waited in Enter. After the rounds, per thread count, this gate over the plain mutex:
// the median of the rounds' ratios and the rounds in which the gate was lower. The korsrv
// rows give the 99th and 99.9th percentiles of the requests' round trips, and with
// --pwrsrv the same medians of this build over the other.
// --lock-only skips the korsrv rows.
//
// usage: bench_pwrsrv_loop [--seconds N] [--clients 1,8] [--rounds R] [--pwrsrv PATH] [--gate-threads 8,64]
//                          [--locks this,mutex,earlier] [--lock-only]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemonproc.h"
#include "korinst.h"
#include "pwrprobe.h"
#include "requestgate.h"
#include "tcpipsrv.h"
#include "tickserver.h"

using Clock = std::chrono::steady_clock;

namespace {

long StatusField(const std::string& status, const char* key) {
  const auto at = status.find(key);
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + std::strlen(key), nullptr, 10);
}

// Context switches of every thread of pid alive now.
long Switches(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid) + "/task/";
  long total = 0;
  DIR* dir = opendir(base.c_str());
  if (!dir) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string status = korinst::ReadFile(base + e->d_name + "/status");
    total += StatusField(status, "\nvoluntary_ctxt_switches:") + StatusField(status, "\nnonvoluntary_ctxt_switches:");
  }
  closedir(dir);
  return total;
}

// Counts pid's futex calls for seconds with perf; -1 when perf cannot.
class FutexCount {
 public:
  FutexCount(pid_t pid, int seconds) {
    const std::string command = "perf stat -x, -e syscalls:sys_enter_futex -p " + std::to_string(pid) +
                                " -- sleep " + std::to_string(seconds) + " 2>&1";
    pipe_ = popen(command.c_str(), "r");
  }
  long Result() {
    if (!pipe_) return -1;
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe_)) out += buf;
    const int status = pclose(pipe_);
    pipe_ = nullptr;
    const auto at = out.find(",,syscalls:sys_enter_futex");
    if (status != 0 || at == std::string::npos) return -1;
    const auto line = out.rfind('\n', at);
    return std::strtol(out.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10);
  }

 private:
  FILE* pipe_ = nullptr;
};

struct Row {
  long requests = 0, failed = 0, switches = 0, futex = -1;
  double seconds = 0;
  // The 99th and 99.9th percentiles, us: of the waits in Enter (lock rows), of the
  // requests' round trips as the clients see them (korsrv rows).
  double p99Us = -1, p999Us = -1;
};

// Waits in Enter, counted in buckets of 1/8 of a power of two of nanoseconds (12 % wide),
// one per thread so that counting does not serialise the threads.
class WaitHistogram {
 public:
  static constexpr int kSub = 8, kBuckets = 64 * kSub;
  void Add(uint64_t ns) { ++counts_[Bucket(ns)]; }
  void Merge(const WaitHistogram& o) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
  }
  // The upper edge of the bucket holding the given fraction of the waits, in ns.
  double Percentile(double fraction) const {
    uint64_t total = 0;
    for (uint64_t c : counts_) total += c;
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (total != 0 && seen >= fraction * static_cast<double>(total)) return UpperEdge(i);
    }
    return 0;
  }

 private:
  static int Bucket(uint64_t ns) {
    if (ns < kSub) return static_cast<int>(ns);
    const int log = 63 - __builtin_clzll(ns);
    const int sub = static_cast<int>((ns >> (log - 3)) & (kSub - 1));
    return std::min(kBuckets - 1, (log - 2) * kSub + sub);
  }
  static double UpperEdge(int bucket) {
    if (bucket < kSub) return bucket + 1;
    const int log = bucket / kSub + 2, sub = bucket % kSub;
    return static_cast<double>((uint64_t{kSub} + sub + 1) << (log - 3));
  }
  std::vector<uint64_t> counts_ = std::vector<uint64_t>(kBuckets);
};

// The request lock as the earlier build had it: every waiter woken when one leaves.
class EarlierGate {
 public:
  void Enter(bool quick) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (quick) ++quickWaiting_;
    changed_.wait(lock, [&] { return !busy_ && (quick || quickWaiting_ == 0); });
    if (quick) --quickWaiting_;
    busy_ = true;
  }
  void Leave() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;
  uint32_t quickWaiting_ = 0;
};

// A plain mutex, which keeps no order and no fairness rule: the mark to measure by.
class PlainMutex {
 public:
  void Enter(bool) { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Busy work of about the given number of loop rounds (a request's handling, a reply's
// way to the client and back).
void Work(int rounds) {
  for (volatile int i = 0; i < rounds; i = i + 1) {
  }
}

// threads threads of this process that each take the lock (quick), work inside, leave
// and work outside, for seconds after half a second of warm-up: requests a second, this
// process's context switches and futex calls per request, and the 99th percentile wait.
template <class Gate>
Row RunGateRow(int threadCount, int seconds) {
  Gate gate;
  std::atomic<bool> go{false}, counting{false}, stop{false};
  std::atomic<long> done{0};
  std::mutex mergeMutex;
  WaitHistogram waits;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      long mine = 0;
      WaitHistogram myWaits;
      while (!stop) {
        const auto before = Clock::now();
        gate.Enter(true);
        const auto entered = Clock::now();
        Work(200);
        gate.Leave();
        Work(2000);
        if (counting.load(std::memory_order_relaxed)) {
          ++mine;
          myWaits.Add(static_cast<uint64_t>(std::chrono::nanoseconds(entered - before).count()));
        }
      }
      done += mine;
      std::lock_guard<std::mutex> lock(mergeMutex);
      waits.Merge(myWaits);
    });
  }
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long switchesBefore = Switches(getpid());
  const auto start = Clock::now();
  counting = true;
  FutexCount futex(getpid(), seconds);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long switches = Switches(getpid()) - switchesBefore;
  stop = true;
  const auto end = Clock::now();
  for (auto& t : threads) t.join();
  Row row;
  row.futex = futex.Result();
  row.p99Us = waits.Percentile(0.99) / 1000.0;
  row.p999Us = waits.Percentile(0.999) / 1000.0;
  row.requests = done;
  row.switches = switches;
  row.seconds = std::chrono::duration<double>(end - start).count();
  return row;
}

Row RunRow(const bench::TickServer& s, int clients, int seconds) {
  std::vector<std::unique_ptr<PwrProbe>> probes;
  for (int i = 0; i < clients; ++i) {
    probes.push_back(std::make_unique<PwrProbe>());
    probes.back()->Connect("127.0.0.1", static_cast<uint16_t>(s.port));
  }
  std::atomic<bool> go{false}, stop{false}, counting{false};
  std::atomic<long> done{0}, failed{0};
  std::mutex mergeMutex;
  WaitHistogram trips;
  std::vector<std::thread> threads;
  for (auto& probe : probes) {
    threads.emplace_back([&, p = probe.get()] {
      while (!go) std::this_thread::yield();
      tcpipsrv_sendframe r;
      long mine = 0, bad = 0;
      WaitHistogram myTrips;
      while (!stop) {
        const auto before = Clock::now();
        if (p->GetState("6.3", "bench", &r) && r.command == 1) {
          ++mine;
          if (counting.load(std::memory_order_relaxed)) {
            myTrips.Add(static_cast<uint64_t>(std::chrono::nanoseconds(Clock::now() - before).count()));
          }
        } else {
          ++bad;
          p->Close();
          p->Connect("127.0.0.1", static_cast<uint16_t>(s.port));
        }
      }
      done += mine;
      failed += bad;
      std::lock_guard<std::mutex> lock(mergeMutex);
      trips.Merge(myTrips);
    });
  }
  // One second of warm-up, not counted in the switches and futex calls.
  go = true;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = done;
  const long switchesBefore = Switches(s.korsrv->pid());
  const auto start = Clock::now();
  counting = true;
  FutexCount futex(s.korsrv->pid(), seconds);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long switches = Switches(s.korsrv->pid()) - switchesBefore;
  const auto end = Clock::now();
  counting = false;
  stop = true;
  for (auto& t : threads) t.join();
  Row row;
  row.futex = futex.Result();
  row.p99Us = trips.Percentile(0.99) / 1000.0;
  row.p999Us = trips.Percentile(0.999) / 1000.0;
  row.requests = done - before;
  row.failed = failed;
  row.switches = switches;
  row.seconds = std::chrono::duration<double>(end - start).count();
  return row;
}

void PrintRow(int round, const char* build, int clients, const Row& row) {
  const double n = static_cast<double>(std::max(1L, row.requests));
  char futex[32] = "-";
  if (row.futex >= 0) std::snprintf(futex, sizeof futex, "%.3f", static_cast<double>(row.futex) / n);
  char p99[48] = "";
  if (row.p99Us >= 0) std::snprintf(p99, sizeof p99, " %10.1f %10.1f", row.p99Us, row.p999Us);
  std::printf("%-5d %-8s %7d %9ld %6ld %10.0f %10.3f %10s%s\n", round, build, clients, row.requests, row.failed,
              static_cast<double>(row.requests) / row.seconds, static_cast<double>(row.switches) / n, futex, p99);
  std::fflush(stdout);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// This gate's rows over the plain mutex's of the same rounds, for one thread count.
void PrintRatios(int threads, const std::vector<Row>& gate, const std::vector<Row>& mutex) {
  std::vector<double> rate, switches, p99, p999;
  int lower = 0;
  for (size_t i = 0; i < gate.size() && i < mutex.size(); ++i) {
    const double g = gate[i].requests / gate[i].seconds, m = mutex[i].requests / mutex[i].seconds;
    rate.push_back(g / m);
    if (g < m) ++lower;
    const auto perRequest = [](const Row& r) { return static_cast<double>(r.switches) / std::max(1L, r.requests); };
    if (perRequest(mutex[i]) > 0) switches.push_back(perRequest(gate[i]) / perRequest(mutex[i]));
    if (mutex[i].p99Us > 0) p99.push_back(gate[i].p99Us / mutex[i].p99Us);
    if (mutex[i].p999Us > 0) p999.push_back(gate[i].p999Us / mutex[i].p999Us);
  }
  std::printf("%7d %6zu %10.3f %8d %10.2f %10.2f %10.2f\n", threads, rate.size(), Median(rate), lower,
              Median(switches), Median(p99), Median(p999));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, rounds = 3;
  std::vector<int> counts = {1, 8}, gateThreads = {8, 64};
  std::vector<std::string> locks = {"this", "mutex", "earlier"};
  bool lockOnly = false;
  std::string earlier;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--clients" && i + 1 < argc) {
      counts = bench::ParseList(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--gate-threads" && i + 1 < argc) {
      gateThreads = bench::ParseList(argv[++i]);
    } else if (a == "--pwrsrv" && i + 1 < argc) {
      earlier = argv[++i];
    } else if (a == "--locks" && i + 1 < argc) {
      locks.clear();
      std::string list = argv[++i];
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        locks.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (a == "--lock-only") {
      lockOnly = true;
    } else {
      std::printf(
          "usage: bench_pwrsrv_loop [--seconds N] [--clients 1,8] [--rounds R] [--pwrsrv PATH] [--gate-threads 8,64]\n"
          "                         [--locks this,mutex,earlier] [--lock-only]\n");
      return 0;
    }
  }
  if (!lockOnly) {
    std::vector<bench::TickServer> servers = bench::StartComparedServers(TICKDRV_PATH, earlier);
    if (servers.empty()) return 0;
    std::printf("%d s per row, %d rounds\n", seconds, rounds);
    std::printf("%-5s %-8s %7s %9s %6s %10s %10s %10s %10s %10s\n", "round", "build", "clients", "requests", "failed",
                "req_per_s", "switch/req", "futex/req", "p99_us", "p999_us");
    // Per client count, the rows of each build (this one first).
    std::vector<std::vector<std::vector<Row>>> byBuild(counts.size(), std::vector<std::vector<Row>>(servers.size()));
    for (int round = 1; round <= rounds; ++round) {
      for (size_t c = 0; c < counts.size(); ++c) {
        for (size_t b = 0; b < servers.size(); ++b) {
          byBuild[c][b].push_back(RunRow(servers[b], counts[c], seconds));
          PrintRow(round, servers[b].name.c_str(), counts[c], byBuild[c][b].back());
        }
      }
    }
    for (bench::TickServer& s : servers) s.korsrv->Stop();
    if (servers.size() > 1) {
      std::printf("this build over the earlier one, median of the rounds' ratios (round trips' percentiles)\n");
      std::printf("%7s %6s %10s %8s %10s %10s %10s\n", "clients", "rounds", "req_per_s", "lower_in", "switch/req",
                  "p99_trip", "p999_trip");
      for (size_t c = 0; c < counts.size(); ++c) PrintRatios(counts[c], byBuild[c][0], byBuild[c][1]);
    }
  }
  // The lock alone, in this process: this build's RequestGate beside a plain mutex and
  // the earlier gate, in turn within each round.
  std::printf("request lock alone, %d s per row (threads of this process)\n", seconds);
  std::printf("%-5s %-8s %7s %9s %6s %10s %10s %10s %10s %10s\n", "round", "lock", "threads", "requests", "failed",
              "req_per_s", "switch/req", "futex/req", "p99_us", "p999_us");
  std::vector<std::vector<Row>> gateRows(gateThreads.size()), mutexRows(gateThreads.size());
  for (int round = 1; round <= rounds; ++round) {
    for (size_t t = 0; t < gateThreads.size(); ++t) {
      const int threads = gateThreads[t];
      for (const std::string& lock : locks) {
        if (lock == "this") {
          gateRows[t].push_back(RunGateRow<RequestGate>(threads, seconds));
          PrintRow(round, "this", threads, gateRows[t].back());
        } else if (lock == "mutex") {
          mutexRows[t].push_back(RunGateRow<PlainMutex>(threads, seconds));
          PrintRow(round, "mutex", threads, mutexRows[t].back());
        } else if (lock == "earlier") {
          PrintRow(round, "earlier", threads, RunGateRow<EarlierGate>(threads, seconds));
        }
      }
    }
  }
  std::printf("this gate over the plain mutex, median of the rounds' ratios\n");
  std::printf("%7s %6s %10s %8s %10s %10s %10s\n", "threads", "rounds", "req_per_s", "lower_in", "switch/req", "p99_wait",
              "p999_wait");
  for (size_t t = 0; t < gateThreads.size(); ++t) PrintRatios(gateThreads[t], gateRows[t], mutexRows[t]);
  std::printf("load average: %s", korinst::ReadFile("/proc/loadavg").c_str());
  return 0;
}
