// The files that one store replaces, replaced together: the new content of each is
// written beside it first (CfgClass::PrepareSave), and only once every one is ready are
// they renamed over their targets. A store that fails before the renames changes no
// file: what was prepared is dropped with the group.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fileutils.h"

class CfgClass;

namespace korcfg {

class FileGroup {
 public:
  // Prepares the pending changes of cfg beside its file; false, with the failure
  // recorded for the store (StoreFailed), when they cannot be written there.
  bool Add(CfgClass& cfg);
  // Renames every prepared file over its target in the order added; false, with the
  // failure recorded, at the first rename that fails: the files renamed before it stay
  // replaced, the rest are dropped.
  bool Commit();

 private:
  std::vector<std::unique_ptr<AtomicFile>> files_;
  std::vector<std::string> paths_;
};

}  // namespace korcfg
