// What a running process costs, read from /proc: threads, open descriptors,
// resident memory and processor time. For tests and benchmarks that watch a
// daemon for leaks or measure its load; every figure is -1 when unknown.
#pragma once

#include <sys/types.h>

#include <string>

namespace korinst {

struct ProcStat {
  int threads = -1;       // entries of /proc/<pid>/task
  int fds = -1;           // entries of /proc/<pid>/fd
  long rssKb = -1;        // VmRSS
  double cpuSeconds = -1; // user + system time so far
  // Whether every figure could be read (the process exists and is ours to read).
  bool ok() const { return threads >= 0 && fds >= 0 && rssKb >= 0 && cpuSeconds >= 0; }
};

ProcStat ReadProcStat(pid_t pid);

// Processor use of pid between two calls of Sample, as a share of one core
// (1.0 = one core busy all the time), on the monotonic clock.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t pid) : pid_(pid) {}
  // Starts a new interval; false when the process cannot be read.
  bool Start();
  // The share since Start (or the previous Sample); -1 when unknown.
  double Sample();

 private:
  pid_t pid_;
  double cpu_ = -1;
  double wall_ = 0;
};

// What a process that kept a test waiting was doing, one line a thread:
// "<tid> <name> <state> cpu <user+system> s wchan <kernel wait>". A thread that stays R
// with growing cpu is only slow; one in S on a futex with its cpu standing still waits
// for something. "" when the process is gone.
std::string DescribeThreads(pid_t pid);

// "threads 12, fds 9, rss 4321 kB, cpu 1.25 s" for reports.
std::string Describe(const ProcStat& stat);

}  // namespace korinst
