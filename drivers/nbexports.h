// The ten driver exports over a GenNB subclass. A driver deliverable defines them in one
// source file with KOR_DRIVER_EXPORTS(ItsClass); the auto-detecting driver, whose SetVar is
// its own, uses KOR_DRIVER_EXPORTS_BUT_SETVAR and defines SetVar itself. No exception
// crosses the library boundary: each export returns its failure value instead.
#pragma once

#include <new>

#include "gennb.h"
#include "upsdriver.h"

namespace nbexports {

inline GenNB* Obj(void* handle) { return static_cast<GenNB*>(handle); }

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
  extern "C" int ShutdownNoBreak(void* handle, int32_t delay, int mode) {                      \
    return nbexports::Call(handle, [&](GenNB* nb) { return nb->ShutdownNoBreak(delay, mode); }); \
  }                                                                                            \
  extern "C" int ProgPowerOff(void* handle, int32_t delay) {                                   \
    return nbexports::Call(handle, [&](GenNB* nb) { return nb->ProgPowerOff(delay); });        \
  }                                                                                            \
  extern "C" int ProgPowerOn(void* handle, int32_t delay, int semrede) {                       \
    return nbexports::Call(handle, [&](GenNB* nb) { return nb->ProgPowerOn(delay, semrede); }); \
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
