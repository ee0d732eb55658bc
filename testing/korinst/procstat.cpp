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

struct StatLine {
  std::string name;
  std::string state;
  double cpuSeconds = -1;  // user + system time
};

// A /proc stat line. The command name may itself hold blanks and brackets: the fields
// after it are state (field 3), ... utime and stime (fields 14 and 15).
bool ParseStatLine(const std::string& text, StatLine* line) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  line->name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15; ++i) {
    if (!(rest >> field)) return false;
    if (i == 3) line->state = field;
    if (i == 14 || i == 15) ticks += std::strtoull(field.c_str(), nullptr, 10);
  }
  line->cpuSeconds = static_cast<double>(ticks) / sysconf(_SC_CLK_TCK);
  return true;
}

}  // namespace

ProcStat ReadProcStat(pid_t pid) {
  ProcStat stat;
  const std::string base = "/proc/" + std::to_string(pid) + "/";
  StatLine line;
  if (!ParseStatLine(ReadFile(base + "stat"), &line)) return stat;
  stat.cpuSeconds = line.cpuSeconds;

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

std::string DescribeThreads(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return "";
  std::string text;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + entry->d_name + "/";
    StatLine line;
    if (!ParseStatLine(ReadFile(task + "stat"), &line)) continue;
    char cpu[32];
    std::snprintf(cpu, sizeof cpu, "%.2f", line.cpuSeconds);
    text += std::string(entry->d_name) + " " + line.name + " " + line.state + " cpu " + cpu + " s wchan " +
            ReadFile(task + "wchan") + "\n";
  }
  closedir(dir);
  return text;
}

std::string Describe(const ProcStat& stat) {
  char text[128];
  std::snprintf(text, sizeof text, "threads %d, fds %d, rss %ld kB, cpu %.2f s", stat.threads,
                stat.fds, stat.rssKb, stat.cpuSeconds);
  return text;
}

}  // namespace korinst
