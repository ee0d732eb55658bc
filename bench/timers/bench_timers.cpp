// CPU used by one process holding 20 started 1000 ms timers and 20 stopped ones,
// the load of an idle monitor server with a few clients. For comparison, the same
// number of threads polling every millisecond, as timers once did.
//
//   bench_timers [--seconds N] [--no-reference]
//
// Prints a plain table and exits 0.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "thclass.h"

namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class CountingTimer : public TmrClass {
 public:
  explicit CountingTimer(std::atomic<long>* calls) : calls_(calls) {}
  ~CountingTimer() override { EndThread(); }
  void OnTimer() override { ++*calls_; }

 private:
  std::atomic<long>* calls_;
};

// A thread that wakes every millisecond to look at a deadline.
class PollingThread : public ThClass {
 public:
  void Execute() override {
    TimeOutClass timeOut;
    while (!GetTerminated()) {
      if (timeOut.IsTimeOut()) timeOut.Start();
      Delay(0);
    }
  }
};

struct Result {
  double wall;
  double cpu;
  long calls;
};

template <class Setup>
Result Measure(int seconds, Setup setup) {
  std::atomic<long> calls{0};
  auto holder = setup(&calls);
  // Let thread creation settle before measuring the steady state.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  calls = 0;
  double cpu0 = CpuSeconds();
  auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = CpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  long counted = calls;
  holder.reset();
  return {wall, cpu, counted};
}

void Row(const char* name, const Result& r, bool showCalls) {
  char calls[32] = "-";
  if (showCalls) std::snprintf(calls, sizeof calls, "%ld", r.calls);
  std::printf("%-46s %8.1f %10.1f %12.3f %8s\n", name, r.wall, r.cpu * 1000, 100 * r.cpu / r.wall, calls);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  bool reference = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--no-reference")) {
      reference = false;
    } else {
      std::printf("usage: %s [--seconds N] [--no-reference]\n", argv[0]);
      return 0;
    }
  }

  std::printf("%-46s %8s %10s %12s %8s\n", "scenario", "wall_s", "cpu_ms", "cpu_%_core", "calls");

  Result timers = Measure(seconds, [](std::atomic<long>* calls) {
    auto all = std::make_unique<std::vector<std::unique_ptr<CountingTimer>>>();
    for (int i = 0; i < 40; ++i) {
      all->push_back(std::make_unique<CountingTimer>(calls));
      all->back()->Start(1000);
    }
    // Stopped timers keep their thread: it idles until the timer is destroyed.
    for (int i = 20; i < 40; ++i) (*all)[i]->Stop();
    return all;
  });
  Row("TmrClass: 20 started + 20 stopped, 1000 ms", timers, true);

  if (reference) {
    Result polling = Measure(seconds, [](std::atomic<long>*) {
      auto all = std::make_unique<std::vector<std::unique_ptr<PollingThread>>>();
      for (int i = 0; i < 40; ++i) {
        all->push_back(std::make_unique<PollingThread>());
        all->back()->Resume();
      }
      return all;
    });
    Row("reference: 40 threads polling every 1 ms", polling, false);
  }
  return 0;
}
