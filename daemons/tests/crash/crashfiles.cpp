/*
 * Builds crash-test files from a generation number and judges files read back after a kill. The
 * settings and schedule checkers work by regeneration: they read a generation number out of the
 * content, build that generation's content again and compare, so each generator must give the same
 * output for the same arguments. The log helpers have nothing to rebuild, so they check the form
 * of text lines or match records against an earlier copy. No state is kept between calls; faults
 * come back as text or as -1.
 */
#include "crashfiles.h"

#include <dirent.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace crash {

namespace {

// Comment lines that carry the generation through the whole file, so that a
// file put together from two writes, or cut anywhere, is told apart.
constexpr int kPadLines = 1200;
// The two keys that the monitor writes back into pwrsrv.cfg by itself.
const char* const kMonitorKeys[] = {"UPSFULLDISCH", "LOWPOWERTIMERWR"};

// getline drops the line ends, so an empty text gives no lines and a last line counts with or
// without its newline.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The key of a "KEY = value" line, "" for any other line.
std::string KeyOf(const std::string& line) {
  const size_t eq = line.find(" = ");
  if (line.empty() || line[0] == ';' || line[0] == '[' || eq == std::string::npos) return "";
  return line.substr(0, eq);
}

bool IsMonitorKey(const std::string& key) {
  for (const char* k : kMonitorKeys)
    if (key == k) return true;
  return false;
}

// Accepts only text that strtol consumes to its end, so "12x" fails. A failed parse may still have
// stored the leading number in *value; empty text leaves it untouched.
bool ParseInt(const std::string& text, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtol(text.c_str(), &end, 10);
  return end && *end == '\0';
}

// Puts the lowest byte first whatever the host's order; going through uint8_t keeps a byte of 0x80
// or more from spreading its sign. The caller must ensure that four bytes exist at that offset.
int32_t Int32At(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
  return static_cast<int32_t>(v);
}

bool Digits(const std::string& s, size_t from, size_t count) {
  // A line too short for the field is simply not a match, and the loop below cannot read past its
  // end.
  if (from + count > s.size()) return false;
  for (size_t i = from; i < from + count; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

}  // namespace

std::string PwrSrvCfg(int gen, int port) {
  std::ostringstream out;
  out << "; crash test settings, generation " << gen << "\n"
      << "[UPS]\nUPSTYPE = 3\nUPSDL = fakeups\nCOMMDL = rs232\nCOMMPORT = 1\nHISTLOG = 1\n"
      << "NBSHUTDOWN = 0\nNBSTANDBY = 0\nNBSHUTDOWNDELAY = " << 1000 + gen << "\n"
      << "UPSDISCHDELAY = 0\nLOWPOWERTIMER = 0\nLOWPOWERTIMERWR = 1\nUPSFULLDISCH = -1\n\n"
      << "[TIMERS]\nMANUAL = 20\nOPBAT = 300\nBATBAIXA = 20\nFALHA = 20\nCONTREG = 20\n"
      << "BATLEVEL = 0\n\n"
      << "[TCPIP]\nPORT = " << port << "\nALLOW = 127.0.0.1\n";
  char line[96];
  for (int i = 0; i < kPadLines; ++i) {
    // Fixed widths keep the padding equally long for generations up to 999999, so a mix of two
    // generations shows in the numbers, not in the size.
    std::snprintf(line, sizeof line, "; generation %06d line %04d ..........................\n",
                  gen, i);
    out << line;
  }
  return out.str();
}

int PwrSrvCfgGeneration(const std::string& text, int port, int maxGen, int32_t earliest,
                        int32_t latest, std::string* fault, bool* rewritten) {
  *rewritten = false;
  const std::vector<std::string> lines = Lines(text);
  long gen = -1;
  for (const std::string& line : lines) {
    // The key holds 1000 plus the generation, so 1007 gives 7. Without such a line gen stays -1
    // and is refused below.
    if (KeyOf(line) == "NBSHUTDOWNDELAY" && ParseInt(line.substr(line.find(" = ") + 3), &gen))
      gen -= 1000;
  }
  // The range check comes before the cast to int and before a whole file is built for that
  // generation.
  if (gen < 0 || gen > maxGen) {
    *fault = "no generation up to " + std::to_string(maxGen) + " (" +
             std::to_string(text.size()) + " bytes)";
    return -1;
  }
  const std::vector<std::string> want = Lines(PwrSrvCfg(static_cast<int>(gen), port));
  // Equal counts let the loop below index both lists with the same i.
  if (lines.size() != want.size()) {
    *fault = "generation " + std::to_string(gen) + " with " + std::to_string(lines.size()) +
             " lines instead of " + std::to_string(want.size());
    return -1;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string key = KeyOf(want[i]);
    // Tolerance needs the same key on the same line; a damaged or moved key falls through to the
    // exact comparison.
    if (IsMonitorKey(key) && KeyOf(lines[i]) == key) {
      long value = 0;
      const bool number = ParseInt(lines[i].substr(key.size() + 3), &value);
      const bool fine = key == "LOWPOWERTIMERWR"
                            ? number && (value == 0 || value == 1)
                            : number && (value == -1 || (value >= earliest && value <= latest));
      if (fine) {
        *rewritten = *rewritten || lines[i] != want[i];
        continue;
      }
    } else if (lines[i] == want[i]) {
      continue;
    }
    *fault = "generation " + std::to_string(gen) + ", line " + std::to_string(i + 1) + ": \"" +
             lines[i] + "\" where \"" + want[i] + "\" belongs";
    return -1;
  }
  return static_cast<int>(gen);
}

std::string Schedule(int gen, int32_t base) {
  std::string bytes;
  for (int day = 0; day < 1 + gen % 7; ++day) {
    // For generation 9 there are 1 + 9 % 7 = 3 entries: base + 540, base + 86940 and base +
    // 173340.
    const uint32_t v = static_cast<uint32_t>(base + gen * 60 + day * 86400);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  }
  return bytes;
}

int ScheduleGeneration(const std::string& bytes, int32_t base, int maxGen, std::string* fault) {
  if (bytes.size() < 4 || bytes.size() % 4 != 0) {
    *fault = std::to_string(bytes.size()) + " bytes";
    return -1;
  }
  const int32_t first = Int32At(bytes, 0);
  // The subtraction is done in 64 bits because two int32 values far apart would overflow. Division
  // drops the remainder, so a first entry of base + 545 also gives 9; the rebuilt bytes then
  // differ and it is refused.
  const int64_t gen = (static_cast<int64_t>(first) - base) / 60;
  if (gen < 0 || gen > maxGen || Schedule(static_cast<int>(gen), base) != bytes) {
    *fault = std::to_string(bytes.size()) + " bytes beginning with " + std::to_string(first) +
             ", no generation up to " + std::to_string(maxGen);
    return -1;
  }
  return static_cast<int>(gen);
}

std::string TextLogFault(const std::string& text, bool* partial) {
  *partial = !text.empty() && text.back() != '\n';
  size_t start = 0;
  int number = 0;
  // Stops at the last newline, so an unfinished tail is reported through *partial but its content
  // is not checked.
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    const std::string line = text.substr(start, lf - start);
    ++number;
    // "DD/MM/YYYY HH:MM:SS " then the tick and a blank.
    bool fine = line.size() > 22 && Digits(line, 0, 2) && line[2] == '/' && Digits(line, 3, 2) &&
                line[5] == '/' && Digits(line, 6, 4) && line[10] == ' ' && Digits(line, 11, 2) &&
                line[13] == ':' && Digits(line, 14, 2) && line[16] == ':' &&
                Digits(line, 17, 2) && line[19] == ' ' && Digits(line, 20, 1);
    if (fine) {
      // The tick starts at column 20 and may have any number of digits; a blank must follow the
      // last one.
      size_t at = 20;
      while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
      fine = at < line.size() && line[at] == ' ';
    }
    // The checks above look only at the leading columns, so a zero byte in the message part needs
    // its own search.
    if (fine) fine = line.find('\0') == std::string::npos;
    if (!fine) return "line " + std::to_string(number) + ": \"" + line + "\"";
  }
  return "";
}

bool KnownEvent(int event) {
  static const std::set<int> known = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                      13, 16, 17, 18, 19, 21, 22, 24, 26, 28, 30, 31, 32,
                                      33, 36, 37, 38, 39, 40, 45, 48, 50, 51, 52, 53};
  return known.count(event) != 0;
}

std::vector<std::string> Entries(const std::string& bytes) {
  std::vector<std::string> entries;
  // 150 bytes give two entries, and the last 6 bytes are left out.
  for (size_t at = 0; at + 72 <= bytes.size(); at += 72) entries.push_back(bytes.substr(at, 72));
  return entries;
}

long FirstNew(const std::vector<std::string>& before, const std::vector<std::string>& after,
              size_t limit) {
  // Tries the smallest loss first, so with repeated records the longest match wins. With limit 4,
  // before A B C D E and after C D E F, dropping two matches C D E and returns 3. An empty before
  // returns 0 at once.
  for (size_t dropped = 0; dropped <= before.size(); ++dropped) {
    const size_t kept = before.size() - dropped;
    // Records go only when a trim keeps the newest limit of them, and a trim
    // always keeps some of the old ones unless the log was empty.
    if (dropped > 0 && (after.size() < limit || kept == 0)) break;
    // The size test must come first, since std::equal reads kept elements from after without
    // knowing where it ends.
    if (kept <= after.size() &&
        std::equal(before.begin() + static_cast<long>(dropped), before.end(), after.begin()))
      return static_cast<long>(kept);
  }
  return -1;
}

int EventOf(const std::string& entry) {
  int16_t event = 0;
  // The number sits in bytes 6 and 7 in the host's byte order, so an entry needs at least 8 bytes;
  // memcpy avoids a misaligned read.
  std::memcpy(&event, entry.data() + 6, sizeof event);
  return event;
}

DirScan ScanDir(const std::string& dir, const std::set<std::string>& expected) {
  DirScan scan;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened gives the same empty result as one with nothing unusual in
  // it.
  if (!d) return scan;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || expected.count(name)) continue;
    // A replacement's temporary file: "." + the real name + "." + six characters.
    bool leftover = false;
    // Nine characters is the shortest match: two dots, one name character and six more.
    // ".pwrsrv.cfg.Ab12Cd" has 18, so the 10 characters after the first dot give "pwrsrv.cfg".
    if (name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.') {
      const std::string real = name.substr(1, name.size() - 8);
      if (expected.count(real)) {
        ++scan.interrupted[real];
        leftover = true;
      }
    }
    // A name of the temporary form still counts as a stray when the name inside it is not an
    // expected one.
    if (!leftover) scan.strays.push_back(name);
  }
  closedir(d);
  return scan;
}

}  // namespace crash
