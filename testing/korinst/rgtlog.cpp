#include "rgtlog.h"

#include <cstring>
#include <ctime>

#include "korinst.h"

namespace korinst {

RgtLog ParseRgtLog(const std::string& bytes) {
  RgtLog log;
  log.bytes = bytes.size();
  for (size_t at = 0; at + kRgtEntrySize <= bytes.size(); at += kRgtEntrySize) {
    RgtEntry entry;
    std::memcpy(&entry.time, bytes.data() + at, 4);
    entry.marker = static_cast<uint8_t>(bytes[at + 4]);
    entry.version = static_cast<uint8_t>(bytes[at + 5]);
    std::memcpy(&entry.event, bytes.data() + at + 6, 2);
    log.entries.push_back(entry);
  }
  return log;
}

RgtLog ReadRgtLog(const std::string& path) { return ParseRgtLog(ReadFile(path)); }

std::string RgtLogFault(const RgtLog& log, int32_t earliest, int32_t latest, size_t maxEntries) {
  if (!log.whole())
    return "size " + std::to_string(log.bytes) + " is not a multiple of " +
           std::to_string(kRgtEntrySize);
  if (log.entries.size() > maxEntries)
    return std::to_string(log.entries.size()) + " entries, more than " +
           std::to_string(maxEntries);
  for (size_t i = 0; i < log.entries.size(); ++i) {
    const RgtEntry& e = log.entries[i];
    const std::string where = "entry " + std::to_string(i) + ": ";
    if (e.marker != kRgtMarker || e.version != 2)
      return where + "marker " + std::to_string(e.marker) + ", version " +
             std::to_string(e.version);
    if (e.time < earliest || e.time > latest)
      return where + "date-time " + std::to_string(e.time) + " outside " +
             std::to_string(earliest) + ".." + std::to_string(latest);
    if (i > 0 && e.time < log.entries[i - 1].time)
      return where + "date-time " + std::to_string(e.time) + " before the previous " +
             std::to_string(log.entries[i - 1].time);
  }
  return "";
}

std::string MakeRgtEntry(int32_t time, int16_t event) {
  std::string entry(kRgtEntrySize, '\0');
  std::memcpy(&entry[0], &time, 4);
  entry[4] = static_cast<char>(kRgtMarker);
  entry[5] = 2;
  std::memcpy(&entry[6], &event, 2);
  return entry;
}

int32_t LocalDateTime() {
  const time_t now = time(nullptr);
  tm local {};
  localtime_r(&now, &local);
  return static_cast<int32_t>(now + local.tm_gmtoff);
}

}  // namespace korinst
