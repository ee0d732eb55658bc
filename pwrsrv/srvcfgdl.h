// SrvCfgDL: the monitor server's binding of the configuration library
// (GetKorvalentPath() + "korcfg.so"), limited to the exports the server calls.
// The server binds it for each use and unloads it at once, so that settings are
// always read by the library of the installation as it is now.
#pragma once

#include <string>

#include "dlclass.h"
#include "korcfgapi.h"

class SrvCfgDL : public DLClass {
 public:
  SrvCfgDL() = default;
  ~SrvCfgDL() override;

  using DLClass::Load;
  // Loads the installation's korcfg.so; false when it does not load or lacks an export.
  bool Load();
  // The path Load() uses.
  static std::string LibraryPath();

  bool GetAllSymbols() override;
  void ClearAllSymbols() override;

  decltype(&::GetUpsListCount) GetUpsListCount = nullptr;
  decltype(&::GetUpsListItem) GetUpsListItem = nullptr;
  decltype(&::GetPwrSrvConfig) GetPwrSrvConfig = nullptr;
};
