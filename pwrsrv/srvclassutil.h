// Small helpers shared by the monitor's source files (not part of any interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "upsdriver.h"

namespace srvutil {

// A loss of communication shorter than this is never published.
constexpr uint32_t kCommLossMs = 30000;

// A settings value as it may appear in the log: control characters shown as '?'.
std::string Printable(const char* text);
// The next entry of a schedule file later than `now`, in file order.
bool NextScheduled(const std::string& path, int32_t now, reg_proglist* next);
// This computer's boot: the kernel's boot id.
std::string BootId();
// The date-time at which this computer booted (test seam: $KOR_BOOT_TIME, a date-time).
int32_t BootDateTime();
// Copies at most size - 1 characters (from may lack a NUL) and terminates.
void CopyName(char* to, size_t size, const char* from);

}  // namespace srvutil
