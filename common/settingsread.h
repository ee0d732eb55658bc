// Numbers and section headers of the settings files as their readers take them. A value
// that cannot be read (`OPBAT = 3O`, `30s`, `-5`, `4375x`) keeps the key's default, and a
// key under a misspelt section header (`[TIMER]`) is not read at all; in both cases the
// reader gets one line naming the file, the section, the key and the value, and what is
// used instead, to tell its administrator. Used by the configuration library for every
// settings file it reads, so that each reader program words these lines alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CfgClass;

namespace settingsread {

// A whole decimal number (optional sign, digits only) within [lo, hi] into *value; false
// for any other text, *value untouched.
bool RangedNumber(const std::string& text, int64_t lo, int64_t hi, int64_t* value);

// The value of key in section when it is a whole number within [lo, hi]; otherwise def,
// and when the key is there, *note gets the line saying which value was not taken and
// that def is used (def written as the file would hold it). *note is left alone when the
// value is taken or the key is missing.
int64_t ReadNumber(CfgClass& cfg, const std::string& section, const std::string& key, int64_t lo, int64_t hi,
                   int64_t def, std::string* note);

// A 32-bit number as CfgClass::ReadInt takes it (switches, type and port numbers: the
// caller decides which values count); text that is no such number gives def, with a line
// as ReadNumber gives it.
int32_t ReadInt32(CfgClass& cfg, const std::string& section, const std::string& key, int32_t def,
                  std::string* note);

// A key that a file's reader reads, and the section it reads it from.
struct KnownKey {
  const char* section;
  const char* key;
};

// Lines for the keys that `known` does not read where they stand: keys under a section
// header that `known` never names (or above the first header) while `known` reads a key
// of that name from another section (a misspelt header, whose keys are not read); keys of
// a section that `known` reads but not under that name (a misspelt key); and a known key
// given again in its section (only the first is read). Section and key names are compared
// without regard to case, as the files are read. Sections of no known key are left alone
// (other programs may keep their own there).
std::vector<std::string> StrayKeyNotes(CfgClass& cfg, const std::vector<KnownKey>& known);

}  // namespace settingsread
