// The two stored forms of the monitor's record logs (68-byte log_struct
// records behind each date-time) and the one rule that tells them apart.
// Logs written before the marker and version bytes existed hold 64-byte
// records; LogClass converts them whenever it reads or rewrites such a log with
// 68-byte records, so the log reader, the monitor and every other reader see
// the same records, and a monitor that goes on writing an older log converts
// it instead of cutting it as torn.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korcfgapi.h"

namespace korcfg {

// Payload sizes of the two record forms.
constexpr uint32_t kLogRecordSize = 68;
constexpr uint32_t kOldLogRecordSize = 64;

// Whether the stored bytes of a log of 68-byte records are of the older form.
// The first record decides as the log reader always did (marker 0x55 and a
// version other than 0: current form; no marker: older form), except for a
// marker followed by version 0: that is a log converted from the older form
// (then every 72-byte entry carries the marker) or an older record of event 85.
// data holds the whole file (size bytes) or, unless the first record shows
// the marker and version 0, just its first 6 bytes (size 6).
bool IsOlderLogForm(const uint8_t* data, size_t size);

// One older 64-byte record as log_struct: marker 0x55, version 0, failure bits
// 8..10 and state bits 20..24 clear.
void ConvertOlderRecord(const void* older, log_struct* rec);

}  // namespace korcfg
