// A comm-port library (rs232.so, hidlink.so) loaded and bound as a driver binds it,
// for the tests that call its exports one by one. Unloaded with the object.
#pragma once

#include <string>

#include "commport.h"

namespace korinst {

struct CommPortLib {
  // Loads the library at path (dlopen, RTLD_NOW) and looks up every export; on failure
  // dlerror() tells why.
  explicit CommPortLib(const std::string& path);
  ~CommPortLib();
  CommPortLib(const CommPortLib&) = delete;
  CommPortLib& operator=(const CommPortLib&) = delete;
  // Whether the library loaded and offers all fourteen functions of the interface.
  bool ok() const;

  void* lib = nullptr;
  CommOpenPortFn OpenPort = nullptr;
  CommOpenPortByNameFn OpenPortByName = nullptr;
  CommConfigPortFn ConfigPort = nullptr;
  CommWritePortFn WritePort = nullptr;
  CommReadPortFn ReadPort = nullptr;
  CommClosePortFn ClosePort = nullptr;
  CommFlushPortFn FlushPort = nullptr;
  CommPurgePortFn PurgePort = nullptr;
  CommGetPortLineFn GetPortCTS = nullptr, GetPortDSR = nullptr, GetPortRI = nullptr,
                    GetPortRLSD = nullptr;
  CommSetPortLineFn SetPortDTR = nullptr, SetPortRTS = nullptr;
  // Optional (the serial library's): null where the library does not offer it.
  CommGetPortOpenErrorFn GetPortOpenError = nullptr;
};

}  // namespace korinst
