// The service exports of pwrsrv.so, called by the daemon host: SrvStart creates
// and starts one request server per UPS directory of the UPS list; SrvStop
// stops and frees them. The handle is the address of the owned server list.
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "config.h"
#include "pwrsrv.h"
#include "korcfgdl.h"

namespace {

using ServerList = std::vector<std::unique_ptr<PWRSrv>>;

}  // namespace

#define PWRSRV_EXPORT __attribute__((visibility("default")))

extern "C" {

PWRSRV_EXPORT int SrvStart(void** handle) {
  if (handle == nullptr) return 0;
  if (*handle != nullptr) return 1;
  try {
    auto list = std::make_unique<ServerList>();
    KorCfgDL korcfg;
    if (!korcfg.Load(KorCfgDL::LibraryPath())) return 0;
    const unsigned count = korcfg.GetUpsListCount();
    std::vector<std::string> dirs;
    for (unsigned i = 0; i < count; ++i) {
      char name[256] = {};
      if (!korcfg.GetUpsListItem(i, name) || name[0] == '\0') continue;
      dirs.push_back(GetKorvalentPath() + name);
    }
    korcfg.Unload();

    // With nothing to monitor the daemon would run for nothing: a failed start
    // that says why, on the daemon's standard error (no UPS directory has a log).
    if (dirs.empty()) {
      std::fprintf(stderr, "pwrsrv: no UPS directory to monitor: %ssrvlist.cfg is missing or lists none.\n",
                   GetKorvalentPath().c_str());
      return 0;
    }
    // A directory that cannot start (its settings, its port) is logged in its
    // own logs and on standard error, and skipped; the others are monitored all
    // the same.
    bool anyStarted = false;
    for (const std::string& dir : dirs) {
      list->push_back(std::make_unique<PWRSrv>());
      if (list->back()->SrvStart(dir.c_str())) {
        anyStarted = true;
      } else {
        std::fprintf(stderr, "pwrsrv: %s.\n", list->back()->GetStartError().c_str());
      }
    }
    *handle = list.release();
    return anyStarted ? 1 : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

PWRSRV_EXPORT int SrvStop(void** handle) {
  if (handle == nullptr) return 0;
  if (*handle == nullptr) return 1;
  std::unique_ptr<ServerList> list(static_cast<ServerList*>(*handle));
  *handle = nullptr;
  try {
    for (auto& server : *list) {
      server->SrvStop();
      server.reset();
    }
  } catch (const std::exception&) {
  }
  return 1;
}

}  // extern "C"
