/*
 * Binds the configuration library's exports to typed pointers: either the four server-list entries
 * are all found, or every pointer ends up null.
 */
#include "clicfgdl.h"

#include "config.h"

CliCfgDL::~CliCfgDL() {
  // The base destructor can no longer reach this class's table.
  Unload();
}

// Joined without a separator, so the path must already end in one.
std::string CliCfgDL::LibraryPath() { return GetKorvalentPath() + "korcfg.so"; }

bool CliCfgDL::Load() { return Load(LibraryPath()); }

bool CliCfgDL::GetAllSymbols() {
  OpenServerList = reinterpret_cast<decltype(OpenServerList)>(GetSymbol("OpenServerList"));
  GetServerListCount = reinterpret_cast<decltype(GetServerListCount)>(GetSymbol("GetServerListCount"));
  GetServerListItem2 = reinterpret_cast<decltype(GetServerListItem2)>(GetSymbol("GetServerListItem2"));
  CloseServerList = reinterpret_cast<decltype(CloseServerList)>(GetSymbol("CloseServerList"));
  GetKorvalentVersionInfo =
      reinterpret_cast<decltype(GetKorvalentVersionInfo)>(GetSymbol("GetKorvalentVersionInfo"));
  if (OpenServerList && GetServerListCount && GetServerListItem2 && CloseServerList) return true;
  // If just CloseServerList is missing, the three pointers already found are dropped too.
  ClearAllSymbols();
  return false;
}

// Must reset every pointer GetAllSymbols fills, or one could outlive the unloaded library.
void CliCfgDL::ClearAllSymbols() {
  OpenServerList = nullptr;
  GetServerListCount = nullptr;
  GetServerListItem2 = nullptr;
  CloseServerList = nullptr;
  GetKorvalentVersionInfo = nullptr;
}
