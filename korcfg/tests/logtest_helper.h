// Fixtures of the record-log tests: log_struct records, RgtLogFile bytes in
// the current and the older form, and legacy enciphered logs made with the
// project's own cipher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korcfgapi.h"

namespace logtest {

// A record of the current form with the given event.
log_struct Record(int16_t event);

// Entries of the current form (time, record).
std::string CurrentLog(const std::vector<std::pair<int32_t, log_struct>>& entries);

// One entry of the older 64-byte form.
struct OldEntry {
  int32_t time;
  int16_t event;
  float vInput;
  uint8_t falha;
  uint8_t estado[3];
};
std::string OldLog(const std::vector<OldEntry>& entries);

// The text enciphered as a legacy log is, under the given passphrase (the
// legacy one when empty).
std::string EncipherLegacy(const std::string& text, const std::string& passphrase = "");

// A local date-time.
int32_t At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace logtest
