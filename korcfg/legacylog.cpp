/*
 * Turns an enciphered legacy log into a malloc'd block of newlog_struct entries.
 * Load_Korvalent3x_Log reads the whole file, deciphers it in place and hands the bytes to
 * ParseLegacyLogText, which checks them and splits them into lines and fields. Each line's code
 * goes through MapEvent, and MakeEntry builds the record. One Flags object runs through the whole
 * parse, so an entry's failure and state words depend on the lines since the last reset and the
 * lines must be handled in file order.
 */
#include "legacylog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ciphermanager.h"
#include "convutils.h"
#include "dateutils.h"
#include "fileutils.h"
#include "korcfgapi.h"
#include "strutils.h"

namespace korcfg {

std::string LegacyLogPassphrase() {
  // Assembled byte by byte so that the text never stands in the library as a
  // string; each byte is kept masked.
  static const unsigned char kMasked[28] = {
      0x11, 0x2c, 0xbb, 0x28, 0xc1, 0x36, 0x34, 0x2e, 0x7a, 0x69, 0x74, 0x22, 0x7a, 0xfd,
      0x7a, 0x08, 0x3f, 0x3d, 0xfb, 0x29, 0x2e, 0x28, 0xa2, 0x7a, 0x3e, 0x3f, 0x7a, 0x1f};
  char p[29];
  for (int i = 0; i < 28; ++i) p[i] = static_cast<char>(kMasked[i] ^ 0x5A);
  p[28] = '\0';
  std::string out(p, 28);
  std::memset(p, 0, sizeof p);
  return out;
}

namespace {

// Legacy event codes 0..30 and the current codes they become.
const int16_t kEventMap[31] = {0, 1,  36, 38, 37, 40, 43, 42, 44, 2,  3,  4,  5,  6,  7, 8,
                               9, 16, 17, 19, 21, 22, 24, 26, 28, 11, 10, 12, 18, 18, 18};

// The range is tested before the table is indexed. Legacy 8 becomes 44; 31 or a negative code
// becomes -1, which UpdateFlags treats as a reset.
int16_t MapEvent(int32_t legacy) {
  return legacy >= 0 && legacy <= 30 ? kEventMap[legacy] : int16_t{-1};
}

// The text must open with three digits or blanks and a ';', and hold no control character but line
// ends after that. A NUL passes, since the parser stops there, and so do bytes from 128 up. A text
// shorter than four bytes is checked only as far as it goes, so an empty one passes and simply
// yields no entries.
bool Plausible(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (i < 3) {
      if (c != ' ' && !(c >= '0' && c <= '9')) return false;
    } else if (i == 3) {
      if (c != ';') return false;
    } else if (c >= 1 && c <= 31 && c != '\n' && c != '\r') {
      return false;
    }
  }
  return true;
}

// substr throws when pos lies past the end; this yields "" instead, so a cut-off stamp falls back
// to the defaults given to StrToIntDef.
std::string Sub(const std::string& s, size_t pos, size_t len) {
  return pos < s.size() ? s.substr(pos, len) : std::string();
}

// The failure and state words carried from line to line.
struct Flags {
  uint32_t falha = 0;
  uint32_t estado = 1u << NB_ESTADO_CALIBRATED;
};

// The list holds bit positions, not masks; bits not listed keep their value.
void Set(uint32_t& word, std::initializer_list<int> bits, bool on) {
  for (int bit : bits) {
    if (on) {
      word |= 1u << bit;
    } else {
      word &= ~(1u << bit);
    }
  }
}

// Applies one current event code to the running words. A start, a stop or an unmapped code resets
// both to their initial values, leaving only the calibrated bit. Failure bits only accumulate in
// between: event 4 sets bit NB_FALHA_OVERTEMP + 2, and it stays until the next reset.
void UpdateFlags(Flags& f, int16_t event) {
  uint32_t& s = f.estado;
  switch (event) {
    case 0: case 1: case -1:
      f = Flags();
      return;
    case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9:
      // Events 2..9 are the eight failures in bit order, overTemp to inverter.
      f.falha |= 1u << (NB_FALHA_OVERTEMP + event - 2);
      break;
    case 10:
      Set(s, {NB_ESTADO_OPBATTERY}, true);
      Set(s, {NB_ESTADO_OPSTANDBY}, false);
      break;
    case 11:
      Set(s, {NB_ESTADO_OPBATTERY, NB_ESTADO_OPSTANDBY}, false);
      break;
    case 12:
      Set(s, {NB_ESTADO_OPSTANDBY}, true);
      Set(s, {NB_ESTADO_OPBATTERY}, false);
      break;
    case 16:
      // Input conditions that exclude each other are cleared when one is set, so low and high
      // frequency never stand together.
      Set(s, {NB_ESTADO_LOWFINPUT}, true);
      Set(s, {NB_ESTADO_HIGHFINPUT, NB_ESTADO_NOVINPUT}, false);
      break;
    case 17:
      Set(s, {NB_ESTADO_HIGHFINPUT}, true);
      Set(s, {NB_ESTADO_LOWFINPUT, NB_ESTADO_NOVINPUT}, false);
      break;
    case 18:
      // Drops every input condition at once; legacy codes 28, 29 and 30 all arrive here as 18.
      Set(s, {NB_ESTADO_LOWFINPUT, NB_ESTADO_HIGHFINPUT, NB_ESTADO_NOSYNCINPUT,
              NB_ESTADO_LOWVINPUT, NB_ESTADO_HIGHVINPUT, NB_ESTADO_NOVINPUT,
              NB_ESTADO_NOISEINPUT},
          false);
      break;
    case 19:
      Set(s, {NB_ESTADO_NOSYNCINPUT}, true);
      Set(s, {NB_ESTADO_NOVINPUT}, false);
      break;
    case 21:
      Set(s, {NB_ESTADO_LOWVINPUT}, true);
      Set(s, {NB_ESTADO_HIGHVINPUT, NB_ESTADO_NOVINPUT}, false);
      break;
    case 22:
      Set(s, {NB_ESTADO_HIGHVINPUT}, true);
      Set(s, {NB_ESTADO_LOWVINPUT, NB_ESTADO_NOVINPUT}, false);
      break;
    case 24:
      Set(s, {NB_ESTADO_NOVINPUT}, true);
      Set(s, {NB_ESTADO_LOWVINPUT, NB_ESTADO_HIGHVINPUT, NB_ESTADO_LOWFINPUT,
              NB_ESTADO_HIGHFINPUT, NB_ESTADO_NOSYNCINPUT, NB_ESTADO_NOISEINPUT},
          false);
      break;
    case 26:
      // No other event clears this bit; it lasts until the next reset.
      Set(s, {NB_ESTADO_LOWBATTERY}, true);
      break;
    case 28:
      Set(s, {NB_ESTADO_NOISEINPUT}, true);
      break;
    default:
      return;  // every other event leaves both words as they are
  }
  // Reached only through the cases that break: resets and unhandled events return earlier and do
  // not mark the device connected.
  Set(s, {NB_ESTADO_CONNECTED}, true);
}

newlog_struct MakeEntry(int32_t time, int16_t event, const float (&values)[8], Flags& flags) {
  newlog_struct e;
  // The entries are later returned as raw bytes, so padding and fields not set below must have a
  // defined value.
  std::memset(&e, 0, sizeof e);
  e.time = time;
  // Converted records carry the marker and version 0, like records of the older 64-byte form.
  e.log.marker = LOG_STRUCT_MARKER;
  e.log.version = 0;
  e.log.event = event;
  log_nb_variaveis& v = e.log.variaveis;
  v.family = 1;
  v.model = -1;
  v.vInput = values[0];
  v.vOutput = values[1];
  v.iOutput = values[2];
  v.pOutput = values[3];
  v.fOutput = values[4];
  v.vBattery = values[5];
  v.temperature = values[6];
  v.cBattery = values[7];
  v.version = 0.0f;
  v.icBattery = -1;
  v.shutdownTimer = -1;
  v.powerOnTimer = -1;
  v.powerOffTimer = -1;
  // Must come before the words are copied, so that the entry shows the state its own event leads
  // to.
  UpdateFlags(flags, event);
  nb_falha_flags falha;
  NBSetBits(falha, flags.falha);
  nb_estado_flags estado;
  NBSetBits(estado, flags.estado);
  e.log.falha = falha;
  e.log.estado = estado;
  return e;
}

}  // namespace

std::string ParseLegacyLogText(const std::string& deciphered) {
  if (!Plausible(deciphered)) return std::string();
  std::vector<std::string> lines;
  Tokenize(lines, deciphered.c_str(), '\n');  // the text ends at the first NUL
  std::vector<newlog_struct> entries;
  Flags flags;
  int16_t previous = -1;
  std::vector<std::string> fields;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    // Field 0 is the event code, field 2 the stamp and fields 3 to 10 the eight measurements;
    // field 1 is not used.
    Tokenize(fields, line.c_str(), ';', 12);
    const std::string stamp = Trim(fields[2]);
    // Parts are cut at fixed positions: "05/03/2004 14:30:09" gives year 2004 from position 6,
    // month 3 from position 3 and day 5 from position 0. Unreadable parts fall back to 1970, 1, 1
    // and 0:00:00.
    const int32_t time = EncodeDateTime(
        StrToIntDef(Sub(stamp, 6, 4), 1970), StrToIntDef(Sub(stamp, 3, 2), 1),
        StrToIntDef(Sub(stamp, 0, 2), 1), StrToIntDef(Sub(stamp, 11, 2), 0),
        StrToIntDef(Sub(stamp, 14, 2), 0), StrToIntDef(Sub(stamp, 17, 4), 0));
    const int16_t event = MapEvent(StrToIntDef(Trim(fields[0]), -1));
    // For the legacy codes 0, 8, 0 the second start finds previous at 44, so four entries result:
    // 0, 44, 1, 0. A start on the first line, or after an unmapped code, gets no added stop,
    // because previous is then -1.
    if (event == 0 && previous != -1 && previous != 1) {
      // The older generation did not log its own stops: a start after
      // anything but a stop gets the stop it lacked, at the same time.
      const float zero[8] = {};
      entries.push_back(MakeEntry(time, 1, zero, flags));
    }
    previous = event;
    float values[8];
    for (int i = 0; i < 8; ++i) {
      values[i] = static_cast<float>(StrToFloatDef(Trim(fields[3 + i]), 0.0));
    }
    entries.push_back(MakeEntry(time, event, values, flags));
  }
  return std::string(reinterpret_cast<const char*>(entries.data()),
                     entries.size() * sizeof(newlog_struct));
}

}  // namespace korcfg

int Load_Korvalent3x_Log(const char* path, void** buffer) {
  try {
    if (path == nullptr || *path == '\0' || buffer == nullptr || !FilePermToRead(path)) return 0;
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return 0;
    std::vector<char> data;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    long size = ok ? std::ftell(f) : -1;
    ok = ok && size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
      // The extra byte gives data() real storage even for an empty file; it is not part of the
      // text parsed below.
      data.resize(static_cast<size_t>(size) + 1, '\0');
      ok = std::fread(data.data(), 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
    }
    std::fclose(f);
    if (!ok) return 0;

    {
      CipherManager cipher;
      cipher.SetAlgorithm(kCipherSaferSK64);
      cipher.SetMode(cmChained);
      std::string passphrase = korcfg::LegacyLogPassphrase();
      int keyed = cipher.InitKey(passphrase.c_str(), nullptr);
      std::fill(passphrase.begin(), passphrase.end(), '\0');
      if (!keyed) return 0;
      if (size > 0 && !cipher.DecodeBuffer(data.data(), data.data(), static_cast<unsigned long>(size))) {
        return 0;
      }
    }
    const std::string entries =
        korcfg::ParseLegacyLogText(std::string(data.data(), static_cast<size_t>(size)));
    // 0 means failure to the caller and the size is returned as an int, so an empty or larger
    // result is refused.
    if (entries.empty() || entries.size() > static_cast<size_t>(INT32_MAX)) return 0;
    // Close_Korvalent3x_Log releases the block with free, so it has to come from malloc.
    void* block = std::malloc(entries.size());
    if (block == nullptr) return 0;
    std::memcpy(block, entries.data(), entries.size());
    *buffer = block;
    return static_cast<int>(entries.size());
  } catch (...) {
    // Exceptions, such as a failed allocation, end here as the ordinary failure result.
    return 0;
  }
}

void Close_Korvalent3x_Log(void** buffer) {
  // The pointer is nulled after freeing, so a second call with the same variable does nothing.
  if (buffer == nullptr || *buffer == nullptr) return;
  std::free(*buffer);
  *buffer = nullptr;
}
