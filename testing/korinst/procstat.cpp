#include "procstat.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "korinst.h"

namespace korinst {

namespace {

// Entries of a directory other than "." and "..", -1 when it cannot be read.
int CountEntries(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return -1;
  int n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ProcStat ReadProcStat(pid_t pid) {
  ProcStat stat;
  const std::string base = "/proc/" + std::to_string(pid) + "/";
  // Fields after the command name, which may itself hold blanks and brackets:
  // state is field 3, utime and stime are fields 14 and 15.
  const std::string text = ReadFile(base + "stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return stat;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  unsigned long long ticks = 0;
  bool read = true;
  for (int i = 3; i <= 15 && read; ++i) {
    read = static_cast<bool>(rest >> field);
    if (read && (i == 14 || i == 15)) ticks += std::strtoull(field.c_str(), nullptr, 10);
  }
  if (read) stat.cpuSeconds = static_cast<double>(ticks) / sysconf(_SC_CLK_TCK);

  const std::string status = ReadFile(base + "status");
  const auto rss = status.find("\nVmRSS:");
  if (rss != std::string::npos) stat.rssKb = std::strtol(status.c_str() + rss + 7, nullptr, 10);
  stat.threads = CountEntries(base + "task");
  stat.fds = CountEntries(base + "fd");
  return stat;
}

bool CpuMeter::Start() {
  cpu_ = ReadProcStat(pid_).cpuSeconds;
  wall_ = Now();
  return cpu_ >= 0;
}

double CpuMeter::Sample() {
  const double cpu = ReadProcStat(pid_).cpuSeconds;
  const double wall = Now();
  double share = -1;
  if (cpu >= 0 && cpu_ >= 0 && wall > wall_) share = (cpu - cpu_) / (wall - wall_);
  cpu_ = cpu;
  wall_ = wall;
  return share;
}

std::string Describe(const ProcStat& stat) {
  char text[128];
  std::snprintf(text, sizeof text, "threads %d, fds %d, rss %ld kB, cpu %.2f s", stat.threads,
                stat.fds, stat.rssKb, stat.cpuSeconds);
  return text;
}

}  // namespace korinst
