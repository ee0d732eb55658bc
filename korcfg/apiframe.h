// Conventions shared by every export of korcfg.so: where default files and UPS
// directories lie, how texts go into fixed-size record fields, which values may
// be stored, and the guard that keeps exceptions inside the library.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

namespace korcfg {

// The installation directory ("" when unknown; otherwise it ends with '/').
std::string InstallDir();

// A file argument: NULL or empty selects `name` in the installation directory,
// anything else is used unchanged.
std::string FileOrDefault(const char* file, const char* name);

// A UPS-directory argument: a text without '/' names a directory inside the
// installation directory (empty: the installation directory itself); any other
// text is used unchanged. The result ends with '/' unless it is empty.
std::string ResolveUpsDir(const char* dir);

// A directory argument of the settings calls: NULL or empty selects the
// installation directory; any other text is used with a '/' appended.
std::string DirOrInstallDir(const char* dir);

// The directory holding upstype.cfg and hidlink.cfg for a UPS directory.
inline std::string SharedFilesDir(const std::string& upsDir, int localFiles) {
  return localFiles ? upsDir : InstallDir();
}

// "upscfg" + family in decimal, zero-filled to two characters at least, + ".cfg".
std::string DescriptionFileName(int family);

// Copies at most size-1 bytes of value into field and fills the rest with NUL.
void CopyText(char* field, size_t size, const std::string& value);
template <size_t N>
void CopyText(char (&field)[N], const std::string& value) {
  CopyText(field, N, value);
}
// The text of a record field, read up to its first NUL but never past its end.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string(field, n);
}

// A value may be stored only when it holds no CR, LF or NUL: such a byte would
// end the key line and let the rest of the value define keys of its own.
bool IsStorableValue(const std::string& value);
bool AllStorable(const std::vector<std::string>& values);

// Splits a ';'-separated value into exactly `count` fields.
std::vector<std::string> Fields(const std::string& value, unsigned count);

// Reads text as a decimal integer within [lo, hi], else def.
long ReadRanged(const std::string& text, long lo, long hi, long def);

// A UPS id of one to three decimal digits naming 0 to 99, as its three-digit
// directory name; empty for anything else.
std::string NormalizeUpsId(const char* id);

// Runs body and returns its result; an exception gives `failure`, so that no
// exception leaves the library.
template <class R, class F>
R Guarded(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

}  // namespace korcfg
