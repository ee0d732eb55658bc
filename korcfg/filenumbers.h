// Numbers and section headers of the settings files as the configuration library reads
// them: the base library's rules (settingsread.h) with every line on a value not taken
// told as the lines on texts are (TellOnce: standard error and TakeSettingsNotes, once
// for each distinct value while the library stays loaded).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settingsread.h"

class CfgClass;

namespace korcfg {

// settingsread::ReadNumber, its line told.
int64_t ReadNumberTold(CfgClass& cfg, const char* section, const char* key, int64_t lo, int64_t hi, int64_t def);
// settingsread::ReadInt32, its line told.
int32_t ReadInt32Told(CfgClass& cfg, const char* section, const char* key, int32_t def);
// Tells the lines of settingsread::StrayKeyNotes.
void TellStrayKeys(CfgClass& cfg, const std::vector<settingsread::KnownKey>& known);
// Tells line (without the library's prefix) as the lines above are told.
void TellSettingsLine(const std::string& line);

}  // namespace korcfg
