/*
 * Collects prepared files and renames them together in Commit. files_ and paths_ grow in step, so
 * that paths_[i] names the target of files_[i] when a failure is recorded.
 */
#include "filegroup.h"

#include "cfgclass.h"
#include "storefailure.h"

namespace korcfg {

bool FileGroup::Add(CfgClass& cfg) {
  auto file = std::make_unique<AtomicFile>();
  const std::string path = cfg.GetFileName();
  if (!cfg.PrepareSave(file.get())) return StoreFailed(path, cfg) != 0;
  // Nothing was pending: nothing to rename.
  if (!file->Pending()) return true;
  files_.push_back(std::move(file));
  paths_.push_back(path);
  return true;
}

bool FileGroup::Commit() {
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!files_[i]->Commit()) return StoreFailed(paths_[i], files_[i]->GetError()) != 0;
  }
  // Emptied after success, so a later Commit does not take the same files again.
  files_.clear();
  paths_.clear();
  return true;
}

}  // namespace korcfg
