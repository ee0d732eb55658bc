/*
 * Binds three exports of the configuration library to function pointers, all or none, and unloads
 * the library on destruction.
 */
#include "srvcfgdl.h"

#include "config.h"

SrvCfgDL::~SrvCfgDL() {
  // The base destructor can no longer reach this class's table.
  Unload();
}

std::string SrvCfgDL::LibraryPath() { return GetKorvalentPath() + "korcfg.so"; }

bool SrvCfgDL::Load() { return Load(LibraryPath()); }

bool SrvCfgDL::GetAllSymbols() {
  GetUpsListCount = reinterpret_cast<decltype(GetUpsListCount)>(GetSymbol("GetUpsListCount"));
  GetUpsListItem = reinterpret_cast<decltype(GetUpsListItem)>(GetSymbol("GetUpsListItem"));
  GetPwrSrvConfig = reinterpret_cast<decltype(GetPwrSrvConfig)>(GetSymbol("GetPwrSrvConfig"));
  if (GetUpsListCount && GetUpsListItem && GetPwrSrvConfig) return true;
  // One missing export voids the rest: if only GetUpsListItem is absent, the two pointers already
  // found return to null too.
  ClearAllSymbols();
  return false;
}

void SrvCfgDL::ClearAllSymbols() {
  GetUpsListCount = nullptr;
  GetUpsListItem = nullptr;
  GetPwrSrvConfig = nullptr;
}
