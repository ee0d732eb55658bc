#include "commerror.h"

#include <dlfcn.h>

#include "commport.h"

std::string CommPortOpenError(const std::string& libraryPath, int port) {
  // The instance the driver loaded (RTLD_NOLOAD: never a copy of its own), held only
  // for this call.
  void* library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!library) return "";
  std::string reason;
  const auto fn = reinterpret_cast<CommGetPortOpenErrorFn>(dlsym(library, KOR_COMMPORT_OPEN_ERROR_EXPORT));
  char text[512];
  if (fn && fn(port, text, sizeof text) == 1) reason = text;
  dlclose(library);
  return reason;
}
