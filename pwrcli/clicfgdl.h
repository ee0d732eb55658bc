// CliCfgDL: the client library's binding of the configuration library
// (GetKorvalentPath() + "korcfg.so"), limited to what the client calls: the
// server list a handle starts from and the installation's version text that
// every connection sends as its client version.
#pragma once

#include <string>

#include "dlclass.h"
#include "korcfgapi.h"

class CliCfgDL : public DLClass {
 public:
  CliCfgDL() = default;
  ~CliCfgDL() override;

  using DLClass::Load;
  // Loads the installation's korcfg.so; false when it does not load or lacks a
  // server-list export.
  bool Load();
  // The path Load() uses.
  static std::string LibraryPath();

  // The server-list exports are required. GetKorvalentVersionInfo is optional:
  // without it a connection announces the built-in client version.
  bool GetAllSymbols() override;
  void ClearAllSymbols() override;

  decltype(&::OpenServerList) OpenServerList = nullptr;
  decltype(&::GetServerListCount) GetServerListCount = nullptr;
  decltype(&::GetServerListItem2) GetServerListItem2 = nullptr;
  decltype(&::CloseServerList) CloseServerList = nullptr;
  decltype(&::GetKorvalentVersionInfo) GetKorvalentVersionInfo = nullptr;
};
