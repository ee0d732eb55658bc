// Binding of a service library (pwrsrv.so, libkorcloud.so): its two exports
// SrvStart and SrvStop and the service handle they share. The daemon hosts
// korsrv and korcloud hold one of these for the life of the process.
#pragma once

#include "dlclass.h"

extern "C" {
// Both exports take the address of the caller's service handle: SrvStart stores
// the service object there (nonzero = the service runs), SrvStop stops and frees it.
typedef int (*SrvStartFn)(void** handle);
typedef int (*SrvStopFn)(void** handle);
}

class SrvDL : public DLClass {
 public:
  SrvDL() = default;
  ~SrvDL() override;

  // Clears the service handle, then binds "SrvStart" and "SrvStop"; false when
  // either is missing, so a library without both does not load.
  bool GetAllSymbols() override;
  // Empties both entries, so a binding that was unloaded never calls into the
  // library it held.
  void ClearAllSymbols() override;
  // Copies nothing: a second owner of one service handle would stop it twice.
  SrvDL& operator=(const DLClass& other) override;
  SrvDL& operator=(const SrvDL& other);

  // The bound SrvStart with the address of the service handle; its result
  // unchanged, 0 when nothing is bound.
  int Start();
  // The bound SrvStop with the address of the service handle, then the handle
  // cleared; the SrvStop result, 0 when nothing is bound.
  int Stop();

  // The service object SrvStart stored, nullptr before a start and after a stop.
  void* GetServiceHandle() const { return service_; }

 private:
  void* service_ = nullptr;
  SrvStartFn srvStart_ = nullptr;
  SrvStopFn srvStop_ = nullptr;
};
