#include "filetext.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>

#include "convutils.h"
#include "notequeue.h"
#include "strutils.h"

namespace korcfg {
namespace {

// A program reads its settings again and again (the agent on every tick of a
// countdown); a text that does not fit is told once. Only a hash of each is kept (a
// value may be long), and past this many the memory starts afresh.
constexpr size_t kToldMax = 256;
// Lines told and not yet taken by TakeNotesInto; a program that never takes them keeps the
// latest this many.
NoteQueue g_notes(32);

bool FirstTelling(const std::string& what) {
  static std::mutex lock;
  static std::set<size_t> told;
  std::lock_guard<std::mutex> guard(lock);
  if (told.size() >= kToldMax) told.clear();
  return told.insert(std::hash<std::string>()(what)).second;
}

// Tells, once per distinct value, that a value of `count` units does not fit in max.
void TellTooLong(const std::string& where, const std::string& value, size_t count, const char* unit, size_t max,
                 bool whole) {
  TellOnce(where + '\n' + value, "korcfg: " + where + " holds " + UIntToStr(static_cast<uint32_t>(count)) + " " + unit +
                                     ", more than the " + UIntToStr(static_cast<uint32_t>(max)) + " it may: " +
                                     (whole ? "it is not used" : "it is cut to them") + ".");
}

size_t Utf8Characters(const std::string& text) {
  size_t chars = 0;
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return chars;
}

}  // namespace

std::string MessageText(const std::string& value) { return Utf8ToCharset(Latin1ToUtf8(value), "ISO-8859-1"); }

std::string FitText(const std::string& value, size_t max, bool whole, const std::string& where,
                    const char* unit) {
  if (value.size() <= max) return value;
  TellTooLong(where, value, value.size(), unit, max, whole);
  return whole ? std::string() : value.substr(0, max);
}

std::string FitMessage(const std::string& value, size_t max, const std::string& where) {
  std::string utf8 = Latin1ToUtf8(value);
  const size_t chars = Utf8Characters(utf8);
  if (chars > max) {
    TellTooLong(where, value, chars, "characters", max, false);
    utf8 = Utf8Prefix(utf8, max);
  }
  const std::string respelled = MessageText(utf8);
  if (respelled.size() <= max) return respelled;
  // Some characters are spelled longer in ISO-8859-1 ("--" for a dash): those that the
  // field has no room for become '?', so that a text within the limit stays whole.
  std::string out;
  size_t left = std::min(chars, max);
  for (size_t at = 0; at < utf8.size();) {
    size_t next = at + 1;
    while (next < utf8.size() && (static_cast<unsigned char>(utf8[next]) & 0xC0) == 0x80) ++next;
    --left;
    std::string spelled = MessageText(utf8.substr(at, next - at));
    if (spelled.empty() || out.size() + spelled.size() + left > max) spelled = "?";
    out += spelled;
    at = next;
  }
  return out;
}

void TellOnce(const std::string& what, const std::string& line) {
  if (!FirstTelling(what)) return;
  std::fprintf(stderr, "%s\n", line.c_str());
  g_notes.Add(line);
}

void KeepNote(const std::string& line) { g_notes.Add(line); }

int TakeNotesInto(char* text, uint32_t size) { return g_notes.TakeInto(text, size); }

}  // namespace korcfg
