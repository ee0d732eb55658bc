// tickdrv.so: a driver for the request-server benchmark. It answers like a healthy,
// communicating UPS and records the time of every GetNBState call, that is, of every
// 200 ms monitor tick, for the benchmark in another process: each call appends the
// CLOCK_MONOTONIC time in microseconds (a uint64_t) to "tickdrv.ticks" in the UPS
// directory. The monotonic clock is the same in every process of the machine.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "upsdriver.h"

KOR_DRIVER_DECLARE_EXPORTS

namespace {

struct TickDrv {
  int ticksFd = -1;
};

uint64_t NowMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

int Start(const char*, int, const char* configdir, void** handle) {
  if (!handle || !configdir) return 0;
  std::string path = configdir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "tickdrv.ticks";
  auto* drv = new TickDrv;
  // O_APPEND: each 8-byte record lands whole at the end, so a reader sees whole records.
  drv->ticksFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (drv->ticksFd < 0) {
    delete drv;
    return 0;
  }
  *handle = drv;
  return 1;
}

int Stop(void** handle) {
  if (!handle || !*handle) return 0;
  auto* drv = static_cast<TickDrv*>(*handle);
  close(drv->ticksFd);
  delete drv;
  *handle = nullptr;
  return 1;
}

int GetNBState(void* handle, nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
               nb_falha_flags* fail) {
  if (!handle || !caps || !vars || !state || !fail) return 0;
  const uint64_t now = NowMicros();
  (void)!write(static_cast<TickDrv*>(handle)->ticksFd, &now, sizeof now);
  NBSetBits(*caps, NB_CAPABILITIES_ALL);
  std::memset(vars, 0, sizeof *vars);
  vars->family = 1;
  vars->model = 1;
  vars->vInput = vars->vOutput = 220.0f;
  vars->fOutput = 60.0f;
  vars->cBattery = 100.0f;
  vars->vBattery = 27.0f;
  vars->shutdownTimer = vars->powerOnTimer = vars->powerOffTimer = -1;
  std::strcpy(vars->name, "TICKDRV");
  NBSetBits(*state, (1u << NB_ESTADO_CONNECTED) | (1u << NB_ESTADO_CALIBRATED));
  NBSetBits(*fail, 0);
  return 1;
}

void SetVar(void*, int, int) {}
int ShutdownNoBreak(void*, long, int) { return 1; }
int ProgPowerOff(void*, long) { return 1; }
int ProgPowerOn(void*, long, int) { return 1; }
int DischargeBattery(void*) { return 1; }
int ChangeAutonomy(void*, int) { return 1; }
int ProgPowerLookTimer(void*, int) { return 1; }
