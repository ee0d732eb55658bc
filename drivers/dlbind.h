// Resolves one export of a binding's library into a typed table entry; true when found.
#pragma once

#include "dlclass.h"

template <class F>
bool BindExport(DLClass& dl, F& entry, const char* name) {
  entry = reinterpret_cast<F>(dl.GetSymbol(name));
  return entry != nullptr;
}
