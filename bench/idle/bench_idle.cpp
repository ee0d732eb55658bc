// What an idle installation costs: the real korsrv daemon monitoring 1 and then 10
// simulated Lumora units (each an upssim process on a pseudo-terminal of its own,
// reached through rs232.so, each unit a UPS directory with its own serial port and
// request port), and the real shutdown agent (shutsrv running shutagent.so)
// following that korsrv's first UPS directory. CPU share, memory, threads and
// descriptors of both processes over the window, after every unit communicates.
// The simulators are separate processes and are not counted.
//
// usage: bench_idle [--seconds N] [--units 1,10]
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemonproc.h"
#include "korinst.h"
#include "procwatch.h"
#include "pwrprobe.h"
#include "upssimproc.h"

namespace {

// Whether the monitor behind port publishes its unit as communicating.
bool Communicates(int port) {
  PwrProbe probe;
  probe.SetWait(2000);
  tcpipsrv_sendframe reply;
  if (!probe.Connect("127.0.0.1", static_cast<uint16_t>(port)) ||
      !probe.GetState("6.3", "bench", &reply) || reply.command != 1)
    return false;
  // The version 6 reply: the state bits at offset 888, bit 0 "connected".
  return (reply.data[offsetof(getstate_v6_response, state)] & 1) != 0;
}

void PrintRow(const char* process, int units, const korinst::ProcWatch::Summary& s) {
  std::printf("%-8s %5d %7.1f %8.1f %9.3f %8ld %9ld %7d %5d\n", process, units, s.Seconds(),
              s.CpuSeconds() * 1000.0, s.CpuShare() * 100.0, s.last.rssKb, s.peakRssKb,
              s.peakThreads, s.last.fds);
}

// One installation with units simulated units, korsrv and shutsrv, measured for seconds.
void Scenario(int units, int seconds) {
  korinst::Installation install;
  if (!korinst::LinkStaged(install)) {
    std::printf("the staged build could not be linked into %s\n", install.path().c_str());
    return;
  }
  std::vector<std::unique_ptr<korinst::UpsSim>> sims;
  std::vector<int> ports;
  for (int i = 0; i < units; ++i) {
    sims.push_back(std::make_unique<korinst::UpsSim>(korinst::SerialDevice(install, i + 1)));
    if (!sims.back()->Ready()) {
      std::printf("upssim %d did not start: %s\n", i, sims.back()->Output().c_str());
      return;
    }
    ports.push_back(korinst::FreePort());
    korinst::AddSerialUps(install, i, i + 1, ports.back());
  }
  // Fake commands first on PATH and no init scripts: nothing reaches the computer.
  auto env = korinst::SafeEnv(install);
  env["KOR_TCPIPSRV_BIND"] = "127.0.0.1";
  korinst::Daemon korsrv(install, "korsrv");
  std::string err;
  if (!korsrv.Start(env, &err)) {
    std::printf("korsrv did not start: %s\n", err.c_str());
    return;
  }
  for (int i = 0; i < units; ++i) {
    if (!korinst::WaitUntil([&] { return Communicates(ports[i]); }, 60000)) {
      char dir[8];
      std::snprintf(dir, sizeof dir, "%03d", i);
      std::printf("unit %d does not communicate:\n%s\n", i,
                  korinst::ReadFile(install.file(std::string(dir) + "/pwrsrv.log")).c_str());
      return;
    }
  }

  // The agent follows the first UPS directory; nothing it could do to the computer is on.
  korinst::WriteAgentSettings(install, ports[0],
                              "SYSTEMSHUTDOWN=0\nSYSTEMHIBERNATE=0\nPOPUP=0\nMAILSEND=0\nRUNCOMMAND=0\n");
  korinst::Daemon shutsrv(install, "shutsrv");
  if (!shutsrv.Start(env, &err)) {
    std::printf("shutsrv did not start: %s\n", err.c_str());
    return;
  }
  // Settling: the agent's connection, then the monitors' next history records.
  korinst::WaitUntil([&] { return korinst::ServerConnections(ports[0]) >= 1; }, 15000);
  std::this_thread::sleep_for(std::chrono::seconds(3));

  korinst::ProcWatch monitorWatch(korsrv.pid(), 500);
  korinst::ProcWatch agentWatch(shutsrv.pid(), 500);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const korinst::ProcWatch::Summary monitorCost = monitorWatch.Stop();
  const korinst::ProcWatch::Summary agentCost = agentWatch.Stop();
  PrintRow("korsrv", units, monitorCost);
  PrintRow("shutsrv", units, agentCost);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  std::vector<int> counts = {1, 10};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--units" && i + 1 < argc) {
      counts.clear();
      const std::string list = argv[++i];
      for (size_t at = 0; at < list.size();) {
        const size_t comma = list.find(',', at);
        const int n = std::atoi(list.substr(at, comma - at).c_str());
        if (n >= 1 && n <= 100) counts.push_back(n);
        at = comma == std::string::npos ? list.size() : comma + 1;
      }
    } else {
      std::printf("usage: bench_idle [--seconds N] [--units 1,10]\n");
      return 0;
    }
  }
  std::printf("%d s per scenario; simulators (upssim) not counted\n", seconds);
  std::printf("%-8s %5s %7s %8s %9s %8s %9s %7s %5s\n", "process", "units", "wall_s", "cpu_ms",
              "cpu_%core", "rss_kb", "rss_pk_kb", "threads", "fds");
  for (int units : counts) Scenario(units, seconds);
  std::printf("load average: %s", korinst::ReadFile("/proc/loadavg").c_str());
  return 0;
}
