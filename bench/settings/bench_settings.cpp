// Processor time of one read of a UPS directory's settings (GetPwrSrvConfig of
// korcfg.so, as every program reads pwrsrv.cfg, upstype.cfg and the family description
// file) in a temporary installation. With --korcfg PATH an earlier build's korcfg.so is
// loaded beside this build's and both read the same directory in turn, round after
// round, so that they share the machine's load; the ratio is this build's time over
// the earlier one's in the same round.
//
// usage: bench_settings [--reads N] [--rounds R] [--korcfg PATH]
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korcfgapi.h"
#include "korinst.h"
#include "upssimproc.h"

namespace {

using GetConfig = int (*)(const char*, korvalent_pwrsrv_config*, int);

double CpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct Lib {
  std::string name;
  GetConfig get = nullptr;
};

bool Load(const std::string& path, Lib* lib) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::printf("%s does not load: %s\n", path.c_str(), dlerror());
    return false;
  }
  lib->get = reinterpret_cast<GetConfig>(dlsym(handle, "GetPwrSrvConfig"));
  return lib->get != nullptr;
}

// CPU microseconds a read; -1 when a read fails.
double Run(const Lib& lib, const std::string& ups, int reads) {
  korvalent_pwrsrv_config cfg{};
  const double start = CpuMicros();
  for (int i = 0; i < reads; ++i)
    if (lib.get(ups.c_str(), &cfg, 0) != 1) return -1;
  return (CpuMicros() - start) / reads;
}

}  // namespace

int main(int argc, char** argv) {
  int reads = 2000, rounds = 5;
  std::string earlier;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reads" && i + 1 < argc) {
      reads = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--korcfg" && i + 1 < argc) {
      earlier = argv[++i];
    } else {
      std::printf("usage: bench_settings [--reads N] [--rounds R] [--korcfg PATH]\n");
      return 0;
    }
  }
  korinst::Installation install;
  if (!korinst::LinkStaged(install)) {
    std::printf("the staged build could not be linked into %s\n", install.path().c_str());
    return 0;
  }
  for (const auto& e : install.env()) setenv(e.first.c_str(), e.second.c_str(), 1);
  const std::string ups = korinst::AddSerialUps(install, 0, 1, 4375);
  std::vector<Lib> libs(1);
  libs[0].name = "this";
  if (!Load(install.file("korcfg.so"), &libs[0])) return 0;
  if (!earlier.empty()) {
    libs.push_back(Lib{"earlier", nullptr});
    if (!Load(earlier, &libs[1])) return 0;
  }
  // Warm-up: the files in the page cache, the libraries' first reads done.
  for (const Lib& lib : libs) Run(lib, ups, std::max(1, reads / 10));
  std::printf("%d reads of %spwrsrv.cfg per row\n", reads, ups.c_str());
  std::printf("%-5s %-8s %12s %8s\n", "round", "build", "cpu_us/read", "ratio");
  for (int round = 1; round <= rounds; ++round) {
    std::vector<double> us;
    for (const Lib& lib : libs) us.push_back(Run(lib, ups, reads));
    for (size_t i = 0; i < libs.size(); ++i) {
      char ratio[16] = "-";
      if (libs.size() > 1 && us[1] > 0 && us[i] > 0) std::snprintf(ratio, sizeof ratio, "%.2f", us[i] / us[1]);
      std::printf("%-5d %-8s %12.1f %8s\n", round, libs[i].name.c_str(), us[i], ratio);
    }
  }
  std::printf("load average: %s", korinst::ReadFile("/proc/loadavg").c_str());
  return 0;
}
