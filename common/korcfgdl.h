// Binding of the configuration library korcfg.so: one function pointer per
// export, named and typed like the export (korcfgapi.h). The monitor server,
// the client libraries, the shutdown agent, the console programs and the web
// API plug-in reach the configuration library only through it, loading
// LibraryPath() (the installation directory + "korcfg.so").
//
// A library is bound only when it has all 103 exports: callers call any entry
// after a successful Load without testing it, so a library that lacks one is
// refused with the whole table empty.
#pragma once

#include <string>

#include "dlclass.h"
#include "korcfgapi.h"
#include "korcfgexports.h"

class KorCfgDL : public DLClass {
 public:
#define KORCFGDL_ENTRY(name) decltype(&::name) name = nullptr;
  KORCFG_EXPORTS(KORCFGDL_ENTRY)
#undef KORCFGDL_ENTRY

  KorCfgDL() = default;
  // Unloads the library it holds (a copy holds none).
  ~KorCfgDL() override;

  // The installation's configuration library: GetKorvalentPath() + "korcfg.so".
  static std::string LibraryPath();

  // Binds the 103 exports by name in binding order. False at the first one
  // missing, with the table emptied and GetLastErrorStr naming it (the library
  // stays open until the next Load, Unload or destruction).
  bool GetAllSymbols() override;
  // Empties all 103 entries.
  void ClearAllSymbols() override;
  // Copies the 103 entries from another KorCfgDL, never the handle: the copy
  // calls into the library that the source holds, which must stay loaded.
  KorCfgDL& operator=(const DLClass& other) override;
  KorCfgDL& operator=(const KorCfgDL& other);

  // Number of the 103 entries that are bound.
  int BoundCount() const;
};
