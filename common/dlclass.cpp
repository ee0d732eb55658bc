#include "dlclass.h"

#include <dlfcn.h>

namespace {
// The loader's pending error text; reading it clears the loader's copy.
std::string TakeLoaderError() {
  const char* text = dlerror();
  return text ? text : "";
}
}  // namespace

DLClass::~DLClass() {
  // Only the base's table is left at this point; the library is what matters.
  Unload();
}

void* DLClass::GetSymbol(const char* name) {
  if (!handle_ || !name) return nullptr;
  TakeLoaderError();
  void* address = dlsym(handle_, name);
  if (!address) lastError_ = TakeLoaderError();
  return address;
}

bool DLClass::Load(const std::string& path) { return Load(path.c_str()); }

bool DLClass::Load(const char* path) {
  Unload();
  lastError_.clear();
  if (!path || !*path) return false;
  TakeLoaderError();
  handle_ = dlopen(path, RTLD_NOW);
  if (!handle_) {
    lastError_ = TakeLoaderError();
    return false;
  }
  // A binding may leave optional exports empty; their failed look-ups are no
  // error of a load that succeeded.
  const bool bound = GetAllSymbols();
  if (bound) lastError_.clear();
  return bound;
}

bool DLClass::Unload() {
  if (!handle_) return true;
  ClearAllSymbols();
  TakeLoaderError();
  if (dlclose(handle_) != 0) {
    lastError_ = TakeLoaderError();
    return false;
  }
  handle_ = nullptr;
  return true;
}

bool DLClass::IsLoaded() { return handle_ != nullptr; }

std::string DLClass::GetLastErrorStr() {
  std::string text;
  text.swap(lastError_);
  return text;
}

void DLClass::ClearAllSymbols() {}

DLClass& DLClass::operator=(const DLClass&) { return *this; }

void* DLClass::GetDLHandle() { return handle_; }
