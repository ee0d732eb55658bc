// The real korsrv of a temporary installation, monitoring one UPS directory through the
// benchmarks' tick-recording driver, its request port on loopback. Shared by the network
// benchmarks, with the parsing of their lists of counts.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemonproc.h"
#include "korinst.h"

namespace bench {

// Starts `korsrv` in `install` with one UPS directory on a free port; false (and a line on
// standard output) when the staged build or the daemon does not come up.
inline bool StartTickServer(korinst::Installation& install, korinst::Daemon& korsrv, const char* tickdrv,
                            std::string* ups, int* port) {
  if (!korinst::LinkStaged(install)) {
    std::printf("the staged build could not be linked into %s\n", install.path().c_str());
    return false;
  }
  symlink(tickdrv, install.file("tickdrv.so").c_str());
  *port = korinst::FreePort();
  *ups = korinst::AddSerialUps(install, 0, 1, *port);
  korinst::SetUpsKey(*ups, "UPSDL", "tickdrv");
  auto env = install.env();
  env["KOR_TCPIPSRV_BIND"] = "127.0.0.1";
  std::string err;
  if (!korsrv.Start(env, &err)) {
    std::printf("korsrv did not start: %s\n", err.c_str());
    return false;
  }
  return true;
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
