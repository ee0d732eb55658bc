// Why a store of settings failed. The store exports of korcfg.so give 0 on failure, as
// they always have; besides, errno then tells the system's reason (no space left,
// read-only file system, permission), and a line naming the file and the reason is kept
// for TakeSettingsNotes, so that every configurator can say why and not only that the
// settings were not stored.
#pragma once

#include <string>

#include "apiframe.h"

class CfgClass;

namespace korcfg {

// Records that path could not be opened or written for the system's reason err (0:
// unknown). The first failure of a store is the one reported. Gives 0, so that a store
// can end with `return StoreFailed(...)`.
int StoreFailed(const std::string& path, int err);
// The same with the reason that file met (CfgClass::GetSystemError).
int StoreFailed(const std::string& path, const CfgClass& file);

// Records that the record itself was refused before anything was written, and why
// (what, the value and the reason, as the note says it). Gives 0, as StoreFailed.
int StoreRefused(const std::string& why);

void BeginStore();
// After a store that gave 0: errno becomes the recorded reason (EINVAL when nothing was
// recorded: the record itself was refused, nothing was written) and a recorded failure
// is kept as a note, so is a refusal recorded by StoreRefused ("korcfg: the settings
// were not stored: " + why + ".").
void EndFailedStore();

// Runs the body of a store export as Guarded does, with the failure reported as above.
template <class F>
int GuardedStore(F&& body) noexcept {
  BeginStore();
  const int result = Guarded(0, body);
  if (result == 0) EndFailedStore();
  return result;
}

}  // namespace korcfg
