/*
 * Builds both candidate paths and lets stat choose, so family 5 gives upscfg05.cfg or, failing
 * that, a regular file _upscfg05.cfgx.
 */
#include "descfile.h"

#include <sys/stat.h>

#include <cstdio>

std::string ReadableDescriptionFile(const std::string& dir, unsigned family) {
  char nn[16];
  std::snprintf(nn, sizeof nn, "%02u", family);
  const std::string on = dir + "upscfg" + nn + ".cfg";
  const std::string off = dir + "_upscfg" + nn + ".cfgx";
  struct stat st {};
  if (::stat(on.c_str(), &st) == 0) return on;
  if (::stat(off.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return off;
  return on;
}
