/*
 * Loads a comm-port library and looks up its exports by name into function pointers, holding the
 * library open for as long as the object lives. A name that is not found leaves a null pointer, so
 * callers check ok() before the first call.
 */
#include "commportlib.h"

#include <dlfcn.h>

namespace korinst {

namespace {

template <class F>
void Bind(void* lib, F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(lib, name));
}

}  // namespace

CommPortLib::CommPortLib(const std::string& path) {
  lib = dlopen(path.c_str(), RTLD_NOW);
  // The pointers keep their null initialisers, and no further dl call replaces the reason that
  // dlerror() will give.
  if (!lib) return;
  Bind(lib, OpenPort, "OpenPort");
  Bind(lib, OpenPortByName, "OpenPortByName");
  Bind(lib, ConfigPort, "ConfigPort");
  Bind(lib, WritePort, "WritePort");
  Bind(lib, ReadPort, "ReadPort");
  Bind(lib, ClosePort, "ClosePort");
  Bind(lib, FlushPort, "FlushPort");
  Bind(lib, PurgePort, "PurgePort");
  Bind(lib, GetPortCTS, "GetPortCTS");
  Bind(lib, GetPortDSR, "GetPortDSR");
  Bind(lib, GetPortRI, "GetPortRI");
  Bind(lib, GetPortRLSD, "GetPortRLSD");
  Bind(lib, SetPortDTR, "SetPortDTR");
  Bind(lib, SetPortRTS, "SetPortRTS");
  // Not part of ok(), so callers test this pointer themselves.
  Bind(lib, GetPortOpenError, KOR_COMMPORT_OPEN_ERROR_EXPORT);
}

CommPortLib::~CommPortLib() {
  if (lib) dlclose(lib);
}

bool CommPortLib::ok() const {
  return lib && OpenPort && OpenPortByName && ConfigPort && WritePort && ReadPort && ClosePort &&
         FlushPort && PurgePort && GetPortCTS && GetPortDSR && GetPortRI && GetPortRLSD && SetPortDTR &&
         SetPortRTS;
}

}  // namespace korinst
