// Cost of one record write to a full record log: the monitor server writes the
// hour history log (3600 records of 72 bytes) every second, and each write to a
// full log rewrites the kept records through a temporary file. The event log
// (1024 records) is measured beside it.
//
//   bench_logwrite [--writes N] [--dir DIR]
//
// The logs are made in a new directory under DIR (default $TMPDIR or /tmp),
// which is removed afterwards. Prints a plain table and exits 0.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korcfgapi.h"
#include "logclass.h"

namespace {

struct Row {
  const char* name;
  uint32_t maxLines;
};

void RemoveDir(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        ::unlink((dir + "/" + e->d_name).c_str());
      }
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int writes = 300;
  const char* base = std::getenv("TMPDIR");
  std::string root = base && *base ? base : "/tmp";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--writes") == 0 && i + 1 < argc) {
      writes = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else {
      std::printf("usage: bench_logwrite [--writes N] [--dir DIR]\n");
      return 0;
    }
  }
  std::string pattern = root + "/bench_logwrite.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    std::printf("cannot create a directory under %s\n", root.c_str());
    return 0;
  }
  const std::string dir = buf.data();

  std::printf("%-28s %8s %8s %10s %10s %10s\n", "log", "records", "writes", "mean_ms",
              "median_ms", "max_ms");
  const Row rows[] = {{"history (loghora.rgt)", 3600}, {"events (logevt.rgt)", 1024}};
  for (const Row& row : rows) {
    const std::string path = dir + "/log.rgt";
    LogClass log;
    log.SetFile(path.c_str());
    log.SetMaxLines(row.maxLines);
    log_struct rec;
    std::memset(&rec, 0, sizeof rec);
    rec.marker = LOG_STRUCT_MARKER;
    rec.version = LOG_STRUCT_VERSION;
    // Fill the log to its limit first: every measured write then trims.
    std::string full;
    for (uint32_t i = 0; i < row.maxLines; ++i) {
      newlog_struct e{static_cast<int32_t>(i), rec};
      full.append(reinterpret_cast<const char*>(&e), sizeof e);
    }
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(full.data(), 1, full.size(), f);
      std::fclose(f);
    }
    std::vector<double> ms;
    for (int i = 0; i < writes; ++i) {
      rec.event = static_cast<int16_t>(i);
      auto start = std::chrono::steady_clock::now();
      log.WriteReg(static_cast<int32_t>(row.maxLines + i), &rec, sizeof rec);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                       .count());
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    std::printf("%-28s %8d %8d %10.3f %10.3f %10.3f\n", row.name, log.GetFileRegCount(68), writes,
                sum / ms.size(), ms[ms.size() / 2], ms.back());
    ::unlink(path.c_str());
  }
  RemoveDir(dir);
  return 0;
}
