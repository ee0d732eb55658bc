// Reading the monitor's record logs (logevt.rgt, loghora.rgt, logdia.rgt,
// logmes.rgt) from outside: 72-byte entries, an int32 local date-time followed
// by the 68-byte record (marker 0x55, version 2, int16 event number, values and
// bits). For tests that check a log is whole and in order, and that make logs
// to start from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korinst {

constexpr size_t kRgtEntrySize = 72;
constexpr uint8_t kRgtMarker = 0x55;

struct RgtEntry {
  int32_t time = 0;
  uint8_t marker = 0;
  uint8_t version = 0;
  int16_t event = 0;
};

struct RgtLog {
  size_t bytes = 0;               // file size
  std::vector<RgtEntry> entries;  // every whole entry, oldest first
  bool whole() const { return bytes % kRgtEntrySize == 0; }
};

RgtLog ParseRgtLog(const std::string& bytes);
RgtLog ReadRgtLog(const std::string& path);

// The first fault of a log, "" when there is none: a size that is not a whole
// number of entries, more than maxEntries entries, an entry without the marker
// or with a version other than 2, a date-time outside [earliest, latest], or a
// date-time earlier than the one before it.
std::string RgtLogFault(const RgtLog& log, int32_t earliest, int32_t latest,
                        size_t maxEntries = SIZE_MAX);

// One entry as the monitor writes it (marker, version 2, event, every value 0).
std::string MakeRgtEntry(int32_t time, int16_t event);

// The date-time the logs store for now: seconds since 1970 in local time.
int32_t LocalDateTime();

}  // namespace korinst
