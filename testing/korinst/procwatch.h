// Watches what a process costs over a stretch of time: samples its /proc figures
// (procstat.h) on a thread of its own and keeps the first and last samples and the
// peaks in between, which two readings at the ends would miss. For benchmarks that
// report a daemon's processor share and its highest memory and thread counts.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "procstat.h"

namespace korinst {

class ProcWatch {
 public:
  struct Summary {
    ProcStat first;           // the sample taken at construction
    ProcStat last;            // the last sample of a live process
    double firstWhen = 0;     // their times, seconds on the monotonic clock
    double lastWhen = 0;
    long peakRssKb = -1;
    int peakThreads = -1;
    int peakFds = -1;
    int samples = 0;

    double Seconds() const { return lastWhen - firstWhen; }
    // Processor time between first and last (-1 when unknown).
    double CpuSeconds() const;
    // That time as a share of one core (1.0 = one core busy all the time); -1 when unknown.
    double CpuShare() const;
  };

  // Starts sampling pid every intervalMs.
  explicit ProcWatch(pid_t pid, int intervalMs = 100);
  ~ProcWatch();
  ProcWatch(const ProcWatch&) = delete;
  ProcWatch& operator=(const ProcWatch&) = delete;

  // How many samples were taken so far.
  int Samples();
  // Takes a last sample, ends the thread and returns what was seen; later calls
  // return the same summary.
  Summary Stop();

 private:
  void Take();

  pid_t pid_;
  int intervalMs_;
  std::mutex stopMutex_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::mutex summaryMutex_;
  Summary summary_;
  std::thread thread_;
};

}  // namespace korinst
