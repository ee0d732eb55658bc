// CPU used by pwrsrv.so monitoring idle UPS units: the library is started in this
// process as the daemon starts it (SrvStart over a temporary installation) and the
// process's CPU time is measured over a window while nothing happens. Two kinds of
// unit: fakeups.so (the monitor's own cost plus a control-file read per tick) and
// lumoradrv.so polling an upssim Lumora unit over rs232.so (the simulators run as
// separate processes and are not counted). Prints a plain table; exits 0.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "srvtest_helper.h"

extern char** environ;

namespace {

double CpuMs() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000.0 +
         (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000.0;
}

// One upssim process playing a Lumora unit of family 2 behind `link`. It reads
// commands from its standard input and ends when that closes: *input is the
// write end, held until the unit is no longer needed.
pid_t StartSim(const std::string& link, int* input) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  *input = fds[1];
  std::vector<std::string> args = {KOR_STAGE_DIR "/upssim", "--mode", "lumora", "--family", "2",
                                   "--link", link};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  return pid;
}

struct Row {
  std::string scenario;
  int units;
  double wallS, cpuMs;
  size_t hourRecords;
};

Row Measure(bool realDriver, int units, int seconds) {
  srvtest::TempInstall inst;
  std::vector<pid_t> sims;
  std::vector<int> inputs;
  std::vector<std::string> dirs;
  if (realDriver) {
    inst.Link("lumoradrv.so");
    inst.Link("rs232.so");
    setenv("KOR_RS232_DEVICE", (inst.Dir() + "tty%d").c_str(), 1);
  }
  for (int i = 0; i < units; ++i) {
    char id[12];
    std::snprintf(id, sizeof id, "%03d", i);
    srvtest::Settings s = {{"UPS.HISTLOG", "1"}, {"UPS.COMMPORT", std::to_string(i + 1)}};
    if (realDriver) {
      s["UPS.UPSDL"] = "lumoradrv";
      int input = -1;
      sims.push_back(StartSim(inst.Dir() + "tty" + std::to_string(i), &input));
      inputs.push_back(input);
    }
    dirs.push_back(inst.AddUps(id, s));
    if (realDriver)
      srvtest::WriteFile(dirs.back() + "upscfg02.cfg",
                         srvtest::ReadFile(KOR_SOURCE_DIR "/korcfg/data/default/upscfg02.cfg"));
  }
  if (realDriver)
    srvtest::WaitUntil([&] {
      for (int i = 0; i < units; ++i)
        if (!srvtest::FileExists(inst.Dir() + "tty" + std::to_string(i))) return false;
      return true;
    }, 10000);

  void* lib = dlopen(KOR_STAGE_DIR "/pwrsrv.so", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::exit(0);
  }
  auto start = reinterpret_cast<int (*)(void**)>(dlsym(lib, "SrvStart"));
  auto stop = reinterpret_cast<int (*)(void**)>(dlsym(lib, "SrvStop"));
  void* handle = nullptr;
  start(&handle);
  // Let the drivers identify their units before the window opens.
  std::this_thread::sleep_for(std::chrono::seconds(realDriver ? 4 : 1));

  const double cpu0 = CpuMs();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = CpuMs() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // The stop writes out the history samples still held in memory.
  stop(&handle);
  size_t records = 0;
  for (const std::string& dir : dirs) records += srvtest::ReadLog(dir + "loghora.rgt").size();
  dlclose(lib);
  for (int fd : inputs) close(fd);
  for (pid_t pid : sims) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  unsetenv("KOR_RS232_DEVICE");
  return {realDriver ? "lumoradrv + upssim" : "fakeups", units, wall, cpu, records};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  std::vector<int> units = {1, 10};
  bool upssim = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--units") && i + 1 < argc) {
      units.clear();
      // UPS directories are 000 to 099.
      for (char* p = std::strtok(argv[++i], ","); p; p = std::strtok(nullptr, ","))
        units.push_back(std::min(std::max(std::atoi(p), 1), 100));
    } else if (!std::strcmp(argv[i], "--no-upssim")) {
      upssim = false;
    } else {
      std::printf("usage: bench_pwrsrv [--seconds N] [--units 1,10] [--no-upssim]\n");
      return 0;
    }
  }
  if (seconds < 1) seconds = 1;
  signal(SIGPIPE, SIG_IGN);
  std::printf("%-22s %6s %8s %10s %11s %13s\n", "scenario", "units", "wall_s", "cpu_ms",
              "cpu_%_core", "hour_records");
  for (bool real : {false, true}) {
    if (real && !upssim) continue;
    for (int n : units) {
      Row r = Measure(real, n, seconds);
      std::printf("%-22s %6d %8.1f %10.1f %11.3f %13zu\n", r.scenario.c_str(), r.units, r.wallS,
                  r.cpuMs, r.cpuMs / (r.wallS * 10.0), r.hourRecords);
      std::fflush(stdout);
    }
  }
  return 0;
}
