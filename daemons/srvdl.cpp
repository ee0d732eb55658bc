/*
 * Binds a service library's two exports or neither, and carries one handle from Start to Stop.
 */
#include "srvdl.h"

// Unloads here because virtual calls made from the base destructor no longer reach this class's
// ClearAllSymbols.
SrvDL::~SrvDL() { Unload(); }

bool SrvDL::GetAllSymbols() {
  service_ = nullptr;
  srvStart_ = reinterpret_cast<SrvStartFn>(GetSymbol("SrvStart"));
  srvStop_ = reinterpret_cast<SrvStopFn>(GetSymbol("SrvStop"));
  if (srvStart_ && srvStop_) return true;
  ClearAllSymbols();
  return false;
}

void SrvDL::ClearAllSymbols() {
  srvStart_ = nullptr;
  srvStop_ = nullptr;
}

SrvDL& SrvDL::operator=(const DLClass&) { return *this; }

SrvDL& SrvDL::operator=(const SrvDL&) { return *this; }

int SrvDL::Start() { return srvStart_ ? srvStart_(&service_) : 0; }

int SrvDL::Stop() {
  if (!srvStop_) return 0;
  const int result = srvStop_(&service_);
  // Cleared whatever SrvStop returned, so a second Stop passes a null handle.
  service_ = nullptr;
  return result;
}
