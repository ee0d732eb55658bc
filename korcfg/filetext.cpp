#include "filetext.h"

#include <cstdio>
#include <functional>
#include <mutex>
#include <set>

#include "strutils.h"

namespace korcfg {
namespace {

// A program reads its settings again and again (the agent on every tick of a
// countdown); a text that does not fit is told once. Only a hash of each is kept (a
// value may be long), and past this many the memory starts afresh.
constexpr size_t kToldMax = 256;

bool FirstTelling(const std::string& what) {
  static std::mutex lock;
  static std::set<size_t> told;
  std::lock_guard<std::mutex> guard(lock);
  if (told.size() >= kToldMax) told.clear();
  return told.insert(std::hash<std::string>()(what)).second;
}

}  // namespace

std::string MessageText(const std::string& value) { return Utf8ToCharset(Latin1ToUtf8(value), "ISO-8859-1"); }

std::string FitText(const std::string& value, size_t max, bool whole, const std::string& where,
                    const char* unit) {
  if (value.size() <= max) return value;
  if (FirstTelling(where + '\n' + value)) {
    std::fprintf(stderr, "korcfg: %s holds %zu %s, more than the %zu it may: %s.\n", where.c_str(), value.size(),
                 unit, max, whole ? "it is not used" : "it is cut to them");
  }
  return whole ? std::string() : value.substr(0, max);
}

}  // namespace korcfg
