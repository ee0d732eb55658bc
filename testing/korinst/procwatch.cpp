#include "procwatch.h"

#include <algorithm>
#include <chrono>

namespace korinst {

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

double ProcWatch::Summary::CpuSeconds() const {
  if (!first.ok() || !last.ok() || last.cpuSeconds < first.cpuSeconds) return -1;
  return last.cpuSeconds - first.cpuSeconds;
}

double ProcWatch::Summary::CpuShare() const {
  const double cpu = CpuSeconds();
  return cpu < 0 || Seconds() <= 0 ? -1 : cpu / Seconds();
}

ProcWatch::ProcWatch(pid_t pid, int intervalMs) : pid_(pid), intervalMs_(std::max(1, intervalMs)) {
  Take();
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(stopMutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(intervalMs_), [this] { return stopping_; })) {
      lock.unlock();
      Take();
      lock.lock();
    }
  });
}

ProcWatch::~ProcWatch() { Stop(); }

void ProcWatch::Take() {
  const ProcStat stat = ReadProcStat(pid_);
  const double when = Now();
  std::lock_guard<std::mutex> lock(summaryMutex_);
  if (summary_.samples++ == 0) {
    summary_.first = stat;
    summary_.firstWhen = when;
  }
  // A process that has ended (or is a zombie) leaves the last live sample in place.
  if (!stat.ok() || stat.threads == 0) return;
  summary_.last = stat;
  summary_.lastWhen = when;
  summary_.peakRssKb = std::max(summary_.peakRssKb, stat.rssKb);
  summary_.peakThreads = std::max(summary_.peakThreads, stat.threads);
  summary_.peakFds = std::max(summary_.peakFds, stat.fds);
}

int ProcWatch::Samples() {
  std::lock_guard<std::mutex> lock(summaryMutex_);
  return summary_.samples;
}

ProcWatch::Summary ProcWatch::Stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (stopping_) {
      std::lock_guard<std::mutex> done(summaryMutex_);
      return summary_;
    }
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  Take();
  std::lock_guard<std::mutex> lock(summaryMutex_);
  return summary_;
}

}  // namespace korinst
