// The sensors report: a short plain-text account of one UPS taken from a
// history record (the monitor's live state in that form, or the newest record
// of loghora.rgt), and the cache that keeps that record for 5 seconds so that
// frequent calls (a desktop sensors widget) ask neither the monitor, the log
// nor the configuration library each time.
//
// The cache lives in a directory of its own per user under the temporary
// directory ("korsensors-<uid>", mode 0700, checked to be the caller's), so no
// other user can plant or read it; it is written to a temporary file there and
// renamed into place, so a reader never meets half a cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "korcfgapi.h"

namespace sensors {

// The 112 bytes of korsensors.tmp: the history entry, the installed version
// text and the model name.
struct CacheRecord {
  int32_t time;  // local date-time of the history record
  log_struct record;
  char version[10];  // at most 9 characters and a NUL
  char model[30];
};
static_assert(sizeof(CacheRecord) == 112, "korsensors.tmp is 112 bytes");
static_assert(offsetof(CacheRecord, record) == 4, "history record at 4");
static_assert(offsetof(CacheRecord, version) == 72, "version text at 72");
static_assert(offsetof(CacheRecord, model) == 82, "model text at 82");

// A cache taken from a record of time t is used while now - 5 <= t <= now; a
// record from the future (the clock was set back) counts as stale.
bool CacheIsFresh(int32_t t, int32_t now);

// The last whole 72-byte entry of a history log (a torn tail is ignored);
// false when the log is missing or holds no whole entry.
bool ReadLastLogEntry(const std::string& path, int32_t* time, log_struct* record);

// The UPS directory id to report: key NOBREAK of section KORSENSORS of
// korsensors.cfg in the installation directory, "000" by default.
std::string UpsIdFromSettings(const std::string& installDir);

// The cache file of the calling user under tmpDir (ending with "/").
class SensorsCache {
 public:
  explicit SensorsCache(const std::string& tmpDir);
  // The private directory, created when missing; "" when it cannot be made or
  // is not a directory of the caller's with no access for others.
  std::string Dir() const;
  // True with all 112 bytes read.
  bool Read(CacheRecord* out) const;
  // Replaces the cache; false when it could not be written.
  bool Write(const CacheRecord& record) const;

 private:
  std::string dir_;
};

// The report's lines, each ending with "\n". degreeText stands for the degree
// sign and "C" after the temperature.
std::string Report(const CacheRecord& c, const std::string& osText, const std::string& degreeText);
// "(G): Modo Rede", "(Y): Desconectado", ...
std::string ModeText(const log_struct& r);
std::string StatusText(const log_struct& r);

}  // namespace sensors
