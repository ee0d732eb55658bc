/*
 * Fills, empties, copies and counts one table of function pointers by expanding the same list,
 * KORCFG_EXPORTS, with a different macro each time, so the four operations cover the same entries.
 */
#include "korcfgdl.h"

#include "config.h"

KorCfgDL::~KorCfgDL() {
  // The base destructor can no longer reach this class's table.
  Unload();
}

std::string KorCfgDL::LibraryPath() { return GetKorvalentPath() + "korcfg.so"; }

bool KorCfgDL::GetAllSymbols() {
#define KORCFGDL_BIND(name)                                   \
  name = reinterpret_cast<decltype(name)>(GetSymbol(#name)); \
  if (name == nullptr) {                                      \
    ClearAllSymbols();                                        \
    return false;                                             \
  }
  KORCFG_EXPORTS(KORCFGDL_BIND)
#undef KORCFGDL_BIND
  return true;
}

void KorCfgDL::ClearAllSymbols() {
#define KORCFGDL_CLEAR(name) name = nullptr;
  KORCFG_EXPORTS(KORCFGDL_CLEAR)
#undef KORCFGDL_CLEAR
}

KorCfgDL& KorCfgDL::operator=(const DLClass& other) {
  DLClass::operator=(other);
  // A source that is no KorCfgDL has no such table: only the base assignment runs then, and no
  // entry is copied.
  if (const auto* source = dynamic_cast<const KorCfgDL*>(&other)) {
#define KORCFGDL_COPY(name) name = source->name;
    KORCFG_EXPORTS(KORCFGDL_COPY)
#undef KORCFGDL_COPY
  }
  return *this;
}

KorCfgDL& KorCfgDL::operator=(const KorCfgDL& other) {
  // The cast picks the DLClass overload; without it this operator would call itself without end.
  return operator=(static_cast<const DLClass&>(other));
}

int KorCfgDL::BoundCount() const {
  int count = 0;
#define KORCFGDL_COUNT(name) count += name != nullptr;
  KORCFG_EXPORTS(KORCFGDL_COUNT)
#undef KORCFGDL_COUNT
  return count;
}
