// The exports of shutagent.so: the service pair that a host program calls once at its
// start and once at its end. No exception leaves the library.
#include "shutclass.h"

extern "C" {

__attribute__((visibility("default"))) int SrvStart(void** handle) {
  if (handle == nullptr) return 0;
  try {
    auto* agent = new ShutClass;
    // Stored whether the start succeeded or not: the host frees it with SrvStop.
    *handle = agent;
    return agent->SrvStart() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

__attribute__((visibility("default"))) int SrvStop(void** handle) {
  if (handle == nullptr || *handle == nullptr) return 1;
  auto* agent = static_cast<ShutClass*>(*handle);
  int result = 0;
  try {
    result = agent->SrvStop();
  } catch (...) {
    result = 0;
  }
  delete agent;
  *handle = nullptr;
  return result;
}

}  // extern "C"
