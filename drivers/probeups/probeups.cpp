// The driver interface of probeups: the ten exports over AutoNB, whose SetVar forwards to
// the followed candidate instead of changing a description of its own.
#include "autonb.h"
#include "nbexports.h"

KOR_DRIVER_EXPORTS_BUT_SETVAR(AutoNB)

extern "C" void SetVar(void* handle, int varadd, int vaid) {
  nbexports::Call(handle, [&](GenNB* nb) {
    static_cast<AutoNB*>(nb)->SetVar(varadd, vaid);
    return 0;
  });
}
