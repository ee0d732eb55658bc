/*
 * Wraps the settingsread readers so that their notes reach the user: each reader fills a note when
 * it has something to say, and TellSettingsLine passes it to TellOnce.
 */
#include "filenumbers.h"

#include "filetext.h"

namespace korcfg {

// The bare line serves as the key for repeats; only the printed text carries the prefix.
void TellSettingsLine(const std::string& line) { TellOnce(line, "korcfg: " + line); }

int64_t ReadNumberTold(CfgClass& cfg, const char* section, const char* key, int64_t lo, int64_t hi, int64_t def) {
  std::string note;
  const int64_t value = settingsread::ReadNumber(cfg, section, key, lo, hi, def, &note);
  if (!note.empty()) TellSettingsLine(note);
  return value;
}

int32_t ReadInt32Told(CfgClass& cfg, const char* section, const char* key, int32_t def) {
  std::string note;
  const int32_t value = settingsread::ReadInt32(cfg, section, key, def, &note);
  if (!note.empty()) TellSettingsLine(note);
  return value;
}

void TellStrayKeys(CfgClass& cfg, const std::vector<settingsread::KnownKey>& known) {
  for (const std::string& note : settingsread::StrayKeyNotes(cfg, known)) TellSettingsLine(note);
}

}  // namespace korcfg
