/*
 * Formats log lines of any length by measuring first and printing second, and strips control
 * characters from text.
 */
#include "logtext.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

std::string LogPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the second pass needs its own copy.
  va_copy(again, args);
  int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (needed > 0) {
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    text.assign(buffer.data(), static_cast<size_t>(needed));
  }
  va_end(again);
  return text;
}

std::string CleanLogText(const std::string& text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // Without the cast, bytes from 128 up would be negative where char is signed, and would be
    // dropped.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 32 && b != 127) clean.push_back(c);
  }
  return clean;
}
