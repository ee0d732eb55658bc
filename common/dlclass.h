// Run-time binding of a shared library: the base of every class that opens
// another deliverable by path and calls its C exports (KorCfgDL, PwrCliDL,
// CommDL, UpsDL, SrvDL). A subclass keeps one function pointer per export and
// fills them in GetAllSymbols.
//
// A binding is not thread-safe; its owner loads and unloads it from one thread,
// and must stop every thread that may still call through the table (also through
// copies made with operator=) before unloading.
#pragma once

#include <string>

class DLClass {
 public:
  DLClass() = default;
  DLClass(const DLClass&) = delete;

  // Address of the named export of the loaded library; nullptr when it is missing
  // or nothing is loaded.
  virtual void* GetSymbol(const char* name);
  // Resolves the subclass's exports into its table; false when one is missing.
  virtual bool GetAllSymbols() = 0;
  // Unloads the library.
  virtual ~DLClass();
  // Unloads what is held, then opens path with every symbol resolved at once and
  // binds the table. False for an empty path, a failed open or a missing export; in
  // the last case the library stays open until the next Load, Unload or destruction.
  virtual bool Load(const std::string& path);
  virtual bool Load(const char* path);
  // Empties the table and closes the library; true when nothing was loaded. When
  // closing fails the result is false and the library stays held.
  virtual bool Unload();
  virtual bool IsLoaded();
  // The last loader error of this binding, "" when there is none; reading clears it.
  virtual std::string GetLastErrorStr();
  // Empties the subclass's table; nothing to do here.
  virtual void ClearAllSymbols();
  // Copies no handle: subclasses copy their table, so that the copy calls into the
  // library that `other` holds without owning it.
  virtual DLClass& operator=(const DLClass& other);
  virtual void* GetDLHandle();

 private:
  void* handle_ = nullptr;
  std::string lastError_;
};
