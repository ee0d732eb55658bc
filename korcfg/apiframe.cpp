/*
 * Turns raw C arguments and configuration texts into usable forms: paths with defaults filled in,
 * bounded record fields, fixed field lists and checked numbers. The functions keep no state; the
 * path helpers build on InstallDir.
 */
#include "apiframe.h"

#include <cstdio>
#include <cstring>

#include "config.h"
#include "convutils.h"
#include "fileutils.h"
#include "settingsread.h"
#include "strutils.h"

namespace korcfg {

std::string InstallDir() { return GetKorvalentPath(); }

std::string FileOrDefault(const char* file, const char* name) {
  if (file != nullptr && file[0] != '\0') return file;
  return InstallDir() + name;
}

std::string ResolveUpsDir(const char* dir) {
  std::string d = dir != nullptr ? dir : "";
  // With the installation directory "/opt/ups/", "007" becomes "/opt/ups/007/", while "./007"
  // holds a slash and stays relative to the current directory.
  if (d.find('/') == std::string::npos) d = InstallDir() + d;
  // IncludePathDelimiter turns "" into "/", the file-system root; an unknown
  // installation directory must stay the current directory instead.
  return d.empty() ? d : IncludePathDelimiter(d);
}

std::string DirOrInstallDir(const char* dir) {
  if (dir == nullptr || dir[0] == '\0') return InstallDir();
  return IncludePathDelimiter(dir);
}

std::string DescriptionFileName(int family) {
  char name[32];
  std::snprintf(name, sizeof name, "upscfg%02d.cfg", family);
  return name;
}

void CopyText(char* field, size_t size, const std::string& value) {
  if (field == nullptr || size == 0) return;
  std::memset(field, 0, size);
  size_t n = value.find('\0');
  if (n == std::string::npos) n = value.size();
  // One byte is kept for the terminator: a 10-character value in an 8-byte field keeps 7
  // characters.
  if (n > size - 1) n = size - 1;
  std::memcpy(field, value.data(), n);
}

bool IsStorableValue(const std::string& value) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool AllStorable(const std::vector<std::string>& values) {
  for (const auto& v : values)
    if (!IsStorableValue(v)) return false;
  return true;
}

std::vector<std::string> Fields(const std::string& value, unsigned count) {
  std::vector<std::string> out;
  Tokenize(out, value.c_str(), ';', count);
  // Pads missing fields with empty texts, so callers may index up to count-1 without a check.
  out.resize(count);
  return out;
}

long ReadRanged(const std::string& text, long lo, long hi, long def) {
  int64_t value = def;
  return settingsread::RangedNumber(text, lo, hi, &value) ? static_cast<long>(value) : def;
}

std::string NormalizeUpsId(const char* id) {
  if (id == nullptr) return "";
  size_t n = std::strlen(id);
  if (n == 0 || n > 3) return "";
  for (size_t i = 0; i < n; ++i)
    if (id[i] < '0' || id[i] > '9') return "";
  // Three digits at most reach this conversion: "7" gives "007", "100" gives "".
  int v = StrToIntDef(id, 100);
  if (v < 0 || v > 99) return "";
  char out[8];
  std::snprintf(out, sizeof out, "%03d", v);
  return out;
}

}  // namespace korcfg
