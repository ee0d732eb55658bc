// Storage writes of the real monitor daemon with full history logs: korsrv in
// a temporary installation monitors one unit (fakeups.so, healthy, nothing
// changes) whose event log holds 1024 records and whose hour, day and month
// logs hold 3600 each, so that every write-out of a history log rewrites the
// whole file. Reported per row: the bytes the daemon sent to storage
// (/proc/<pid>/io write_bytes less cancelled_write_bytes) and, where readable,
// the sectors written to the block device that holds the installation (that
// figure counts every process on the device and the file system's journal),
// both scaled to one day.
//
//   bench_logwrite_korsrv [--seconds N] [--reference-seconds M]
//
// The first row (N s, default 600) runs the monitor as shipped: history samples
// gathered in memory and written out once a minute. The reference row (M s,
// default 60; 0 leaves it out) writes every sample at once, as the monitor
// used to. The installation is made under $TMPDIR (or /tmp): point TMPDIR at
// the storage to measure (a RAM file system counts no writes). Exits 0.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "daemonproc.h"
#include "korinst.h"
#include "rgtlog.h"
#include "upssimproc.h"

namespace {

// write_bytes less cancelled_write_bytes of a process; -1 when unreadable.
long long StorageBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::map<std::string, long long> values;
  std::string key;
  long long value = 0;
  while (in >> key >> value) values[key] = value;
  if (!values.count("write_bytes:")) return -1;
  return values["write_bytes:"] - values["cancelled_write_bytes:"];
}

// Sectors (512 bytes) written to the block device of path; -1 when unreadable.
long long DeviceSectors(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  std::ifstream in("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                   std::to_string(minor(st.st_dev)) + "/stat");
  long long field[7] = {};
  for (long long& f : field)
    if (!(in >> f)) return -1;
  return field[6];
}

std::string FullLog(size_t records, int32_t last, int16_t event) {
  std::string bytes;
  for (size_t i = records; i > 0; --i)
    bytes += korinst::MakeRgtEntry(last - static_cast<int32_t>(i), event);
  return bytes;
}

struct Row {
  const char* name;
  const char* flushMs;  // KOR_HISTLOG_FLUSH_MS, nullptr for the shipped cadence
  int seconds;
};

void Measure(const Row& row) {
  korinst::Installation install;
  if (!korinst::LinkStaged(install)) {
    std::printf("the staged build could not be linked into %s\n", install.path().c_str());
    return;
  }
  const std::string ups = install.file("000/");
  mkdir(ups.c_str(), 0755);
  const int port = korinst::FreePort();
  korinst::WriteFile(install.file("srvlist.cfg"), "[SRVLIST]\n0 = 000\n");
  korinst::WriteFile(ups + "pwrsrv.cfg",
                     "[UPS]\nUPSTYPE = 3\nUPSDL = fakeups\nCOMMDL = rs232\nCOMMPORT = 1\n"
                     "HISTLOG = 1\nNBSHUTDOWN = 0\nNBSTANDBY = 0\nUPSFULLDISCH = -1\n"
                     "UPSDISCHDELAY = 0\n\n[TCPIP]\nPORT = " +
                         std::to_string(port) + "\nALLOW = 127.0.0.1\n");
  korinst::WriteFile(ups + "fakeups.state", "");
  const int32_t now = korinst::LocalDateTime();
  korinst::WriteFile(ups + "logevt.rgt", FullLog(1024, now, 18));
  for (const char* name : {"loghora.rgt", "logdia.rgt", "logmes.rgt"})
    korinst::WriteFile(ups + name, FullLog(3600, now, 18));
  sync();

  auto env = korinst::SafeEnv(install);
  env["KOR_TCPIPSRV_BIND"] = "127.0.0.1";
  if (row.flushMs) env["KOR_HISTLOG_FLUSH_MS"] = row.flushMs;
  korinst::Daemon korsrv(install, "korsrv");
  std::string err;
  if (!korsrv.Start(env, &err)) {
    std::printf("korsrv did not start: %s\n", err.c_str());
    return;
  }
  const pid_t pid = korsrv.pid();
  // The start writes its records and trims the logs; measure the running monitor.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long long bytes0 = StorageBytes(pid);
  const long long sectors0 = DeviceSectors(ups);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(row.seconds));
  const long long bytes1 = StorageBytes(pid);
  const long long sectors1 = DeviceSectors(ups);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const size_t hour = korinst::ReadRgtLog(ups + "loghora.rgt").entries.size();
  korsrv.Stop();

  const double perDay = 86400.0 / seconds;
  char process[32] = "unreadable", device[32] = "unreadable";
  if (bytes0 >= 0 && bytes1 >= 0)
    std::snprintf(process, sizeof process, "%.1f", (bytes1 - bytes0) * perDay / 1e6);
  if (sectors0 >= 0 && sectors1 >= 0)
    std::snprintf(device, sizeof device, "%.1f", (sectors1 - sectors0) * 512.0 * perDay / 1e6);
  std::printf("%-34s %8.0f %14s %14s %12zu\n", row.name, seconds, process, device, hour);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 600, reference = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--reference-seconds") == 0 && i + 1 < argc) {
      reference = std::max(0, std::atoi(argv[++i]));
    } else {
      std::printf("usage: bench_logwrite_korsrv [--seconds N] [--reference-seconds M]\n");
      return 0;
    }
  }
  std::printf("%-34s %8s %14s %14s %12s\n", "korsrv, 1 UPS, full logs", "seconds",
              "process_MB/day", "device_MB/day", "hour_records");
  Measure({"samples written out once a minute", nullptr, seconds});
  if (reference > 0) Measure({"every sample written at once", "0", reference});
  return 0;
}
