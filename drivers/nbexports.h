// The ten driver exports over a GenNB subclass. A driver deliverable defines them in one
// source file with KOR_DRIVER_EXPORTS(ItsClass); the auto-detecting driver, whose SetVar is
// its own, uses KOR_DRIVER_EXPORTS_BUT_SETVAR and defines SetVar itself. No exception
// crosses the library boundary: each export returns its failure value instead.
#pragma once

#include <cstdint>
#include <new>

#include "gennb.h"
#include "upsdriver.h"

namespace nbexports {

inline GenNB* Obj(void* handle) { return static_cast<GenNB*>(handle); }

// A delay in seconds as the exports take it (`long`) for the driver's 32-bit fields: any
// negative value is -1 ("cancel", "none", "as long as possible"), and a value beyond 32 bits
// is the longest that fits, which every family cuts further to what its unit holds; never a
// wrap into a short or negative time.
inline int32_t Seconds(long delay) {
  if (delay < 0) return -1;
  return delay > INT32_MAX ? INT32_MAX : static_cast<int32_t>(delay);
}

// Stops and frees the object behind *handle; the object's Stop result.
inline int Release(void** handle) {
  GenNB* nb = Obj(*handle);
  int result = 0;
  try {
    result = nb->Stop();
  } catch (...) {
  }
  delete nb;
  *handle = nullptr;
  return result;
}

template <class Driver>
int Start(const char* commdl, int port, const char* configdir, void** handle) {
  if (!handle) return 0;
  try {
    if (*handle) Release(handle);
    GenNB* nb = new Driver();
    *handle = nb;
    // The object stays in *handle also when its start fails; the caller frees it with Stop.
    return nb->Start(commdl, port, configdir);
  } catch (...) {
    return 0;
  }
}

template <class F>
int Call(void* handle, F&& f) {
  if (!handle) return 0;
  try {
    return f(Obj(handle));
  } catch (...) {
    return 0;
  }
}

}  // namespace nbexports

#define KOR_DRIVER_EXPORTS_BUT_SETVAR(Driver)                                                  \
  KOR_DRIVER_DECLARE_EXPORTS                                                                   \
  extern "C" int Start(const char* commdl, int port, const char* configdir, void** handle) {   \
    return nbexports::Start<Driver>(commdl, port, configdir, handle);                          \
  }                                                                                            \
  extern "C" int Stop(void** handle) {                                                         \
    if (!handle) return 0;                                                                     \
    if (!*handle) return 1;                                                                    \
    return nbexports::Release(handle);                                                         \
  }                                                                                            \
  extern "C" int GetNBState(void* handle, nb_capabilities* caps, nb_variaveis* vars,          \
                            nb_estado_flags* state, nb_falha_flags* fail) {                    \
    return nbexports::Call(handle, [&](GenNB* nb) { return nb->GetNBState(caps, vars, state, fail); }); \
  }                                                                                            \
  extern "C" int ShutdownNoBreak(void* handle, long delay, int mode) {                         \
    return nbexports::Call(handle,                                                             \
                           [&](GenNB* nb) { return nb->ShutdownNoBreak(nbexports::Seconds(delay), mode); }); \
  }                                                                                            \
  extern "C" int ProgPowerOff(void* handle, long delay) {                                      \
    return nbexports::Call(handle, [&](GenNB* nb) { return nb->ProgPowerOff(nbexports::Seconds(delay)); }); \
  }                                                                                            \
  extern "C" int ProgPowerOn(void* handle, long delay, int semrede) {                          \
    return nbexports::Call(handle,                                                             \
                           [&](GenNB* nb) { return nb->ProgPowerOn(nbexports::Seconds(delay), semrede); }); \
  }                                                                                            \
  extern "C" int DischargeBattery(void* handle) {                                              \
    return nbexports::Call(handle, [&](GenNB* nb) { return nb->DischargeBattery(); });         \
  }                                                                                            \
  extern "C" int ChangeAutonomy(void* handle, int expand) {                                    \
    return nbexports::Call(handle, [&](GenNB* nb) { return nb->ChangeAutonomy(expand); });     \
  }                                                                                            \
  extern "C" int ProgPowerLookTimer(void* handle, int value) {                                 \
    return nbexports::Call(handle, [&](GenNB* nb) { return nb->ProgPowerLookTimer(value); });  \
  }

#define KOR_DRIVER_EXPORTS(Driver)                                                             \
  KOR_DRIVER_EXPORTS_BUT_SETVAR(Driver)                                                        \
  extern "C" void SetVar(void* handle, int varadd, int vaid) {                                 \
    nbexports::Call(handle, [&](GenNB* nb) {                                                   \
      nb->SetVar(varadd, vaid);                                                                \
      return 0;                                                                                \
    });                                                                                        \
  }
