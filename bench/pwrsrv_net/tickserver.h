// The real korsrv of a temporary installation, monitoring one UPS directory through the
// benchmarks' tick-recording driver, its request port on loopback. Shared by the network
// benchmarks, with the parsing of their lists of counts.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "daemonproc.h"
#include "korinst.h"
#include "pwrprobe.h"

namespace bench {

// Starts `korsrv` in `install` with one UPS directory on a free port, listening at bind;
// false (and a line on standard output) when the staged build or the daemon does not
// come up.
inline bool StartTickServer(korinst::Installation& install, korinst::Daemon& korsrv, const char* tickdrv,
                            std::string* ups, int* port, const char* bind = "127.0.0.1") {
  if (!korinst::LinkStaged(install)) {
    std::printf("the staged build could not be linked into %s\n", install.path().c_str());
    return false;
  }
  symlink(tickdrv, install.file("tickdrv.so").c_str());
  *port = korinst::FreePort();
  *ups = korinst::AddSerialUps(install, 0, 1, *port);
  korinst::SetUpsKey(*ups, "UPSDL", "tickdrv");
  auto env = install.env();
  env["KOR_TCPIPSRV_BIND"] = bind;
  std::string err;
  if (!korsrv.Start(env, &err)) {
    std::printf("korsrv did not start: %s\n", err.c_str());
    return false;
  }
  return true;
}

// Whether the server on port answers GetState with a published state within waitMs.
inline bool AnswersState(uint16_t port, uint32_t waitMs) {
  PwrProbe probe;
  probe.SetWait(waitMs);
  tcpipsrv_sendframe r;
  return probe.Connect("127.0.0.1", port) && probe.GetState("6.3", "bench", &r) && r.command == 1;
}

// A korsrv of an installation of its own, for benchmarks that compare builds.
struct TickServer {
  std::string name;
  std::unique_ptr<korinst::Installation> install;
  std::unique_ptr<korinst::Daemon> korsrv;
  int port = 0;
};

// Starts s in a new installation; pwrsrv, when given, replaces the staged pwrsrv.so (an
// earlier build). True once the monitor has published its first state.
inline bool StartTickServerOf(TickServer* s, const char* tickdrv, const std::string& pwrsrv,
                              const char* bind = "127.0.0.1") {
  s->install = std::make_unique<korinst::Installation>();
  s->korsrv = std::make_unique<korinst::Daemon>(*s->install, "korsrv");
  std::string ups;
  if (!pwrsrv.empty()) {
    if (!korinst::LinkStaged(*s->install)) return false;
    unlink(s->install->file("pwrsrv.so").c_str());
    if (symlink(pwrsrv.c_str(), s->install->file("pwrsrv.so").c_str()) != 0) return false;
  }
  if (!StartTickServer(*s->install, *s->korsrv, tickdrv, &ups, &s->port, bind)) return false;
  return korinst::WaitUntil([&] { return AnswersState(static_cast<uint16_t>(s->port), 2000); }, 15000);
}

// The servers of a comparison, each started as above: this build's ("this") and, when
// earlier names a pwrsrv.so, one with it ("earlier"). Empty, with a line on standard
// output, when one does not serve.
inline std::vector<TickServer> StartComparedServers(const char* tickdrv, const std::string& earlier,
                                                    const char* bind = "127.0.0.1") {
  std::vector<TickServer> servers(earlier.empty() ? 1 : 2);
  servers[0].name = "this";
  if (!StartTickServerOf(&servers[0], tickdrv, "", bind)) {
    std::printf("korsrv of this build did not serve\n");
    return {};
  }
  if (!earlier.empty()) {
    servers[1].name = "earlier";
    if (!StartTickServerOf(&servers[1], tickdrv, earlier, bind)) {
      std::printf("korsrv with %s did not serve\n", earlier.c_str());
      return {};
    }
  }
  return servers;
}

// The positive numbers of a comma-separated list ("1,50,200").
inline std::vector<int> ParseList(const std::string& list) {
  std::vector<int> values;
  for (size_t at = 0; at < list.size();) {
    const size_t comma = list.find(',', at);
    const int value = std::atoi(list.substr(at, comma - at).c_str());
    if (value > 0) values.push_back(value);
    at = comma == std::string::npos ? list.size() : comma + 1;
  }
  return values;
}

}  // namespace bench
