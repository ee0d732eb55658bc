// tickdrv.so: a driver for the request-server benchmark. It answers like a healthy,
// communicating UPS and records the monotonic time of every GetNBState call, that
// is, of every 200 ms monitor tick; the benchmark reads the record through
// TickDrvTimes in the same process.
#include <time.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "upsdriver.h"

KOR_DRIVER_DECLARE_EXPORTS

namespace {

std::mutex gMutex;
std::vector<uint64_t> gTicks;  // microseconds, CLOCK_MONOTONIC
int gHandle;

uint64_t NowMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

// Copies the recorded tick times (at most max) into out; returns how many there are.
extern "C" __attribute__((visibility("default"))) size_t TickDrvTimes(uint64_t* out, size_t max) {
  std::lock_guard<std::mutex> lock(gMutex);
  const size_t n = gTicks.size() < max ? gTicks.size() : max;
  if (out) std::memcpy(out, gTicks.data(), n * sizeof(uint64_t));
  return gTicks.size();
}

int Start(const char*, int, const char*, void** handle) {
  if (!handle) return 0;
  *handle = &gHandle;
  return 1;
}

int Stop(void** handle) {
  if (handle) *handle = nullptr;
  return 1;
}

int GetNBState(void* handle, nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
               nb_falha_flags* fail) {
  if (!handle || !caps || !vars || !state || !fail) return 0;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gTicks.push_back(NowMicros());
  }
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
int ShutdownNoBreak(void*, int32_t, int) { return 1; }
int ProgPowerOff(void*, int32_t) { return 1; }
int ProgPowerOn(void*, int32_t, int) { return 1; }
int DischargeBattery(void*) { return 1; }
int ChangeAutonomy(void*, int) { return 1; }
int ProgPowerLookTimer(void*, int) { return 1; }
