/*
 * Converts between text and numbers independently of the locale the program runs under. Shape
 * checks such as StrIsInt and StrIsFloat run before the readers convert, and a reader gives the
 * caller's default when the check fails or the value is out of range. The integer readers share
 * one digit loop with an overflow limit, while the floating-point reader and writer share a
 * classic locale object. Writers of decimal text format first and fill to the width last.
 */
#include "convutils.h"

#include "strutils.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <vector>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllIn(const char* text, const char* allowed) {
  // Null and empty text fail here, so a check that calls this on its argument first may read
  // text[0] afterwards.
  if (!text || !*text) return false;
  for (const char* p = text; *p; ++p)
    if (!std::strchr(allowed, *p)) return false;
  return true;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 lies above both 8, 10 and 16, the bases used here, so the comparison in ReadMagnitude
  // refuses a byte that is no digit at all.
  return 99;
}

// Reads the digits of text in base; false when there are none, a byte is no
// digit of the base, or the magnitude passes limit (checked per digit, so any
// length of text is safe).
bool ReadMagnitude(const char* text, unsigned base, uint64_t limit, uint64_t& value) {
  value = 0;
  if (!*text) return false;
  for (const char* p = text; *p; ++p) {
    const int digit = DigitValue(*p);
    if (digit >= static_cast<int>(base)) return false;
    value = value * base + static_cast<uint64_t>(digit);
    if (value > limit) return false;
  }
  return true;
}

int32_t ReadUnsignedBase(const char* text, unsigned base, const char* digits, int32_t def) {
  if (!AllIn(text, digits)) return def;
  uint64_t value = 0;
  // The signed maximum is the limit: in base 16 "7FFFFFFF" reads as 2147483647, while "80000000"
  // gives def.
  if (!ReadMagnitude(text, base, std::numeric_limits<int32_t>::max(), value)) return def;
  return static_cast<int32_t>(value);
}

// The classic locale, built once; used per call through uselocale, which only
// affects the calling thread.
locale_t ClassicLocale() {
  static const locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return classic;
}

std::string WithFill(std::string text, unsigned width, char fill) {
  if (text.size() >= width) return text;
  // The fill goes between a leading sign and the digits, so "-5" at width 4 filled with '0'
  // becomes "-005". Text already that wide is returned whole, never cut.
  const size_t signs = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  text.insert(signs, width - text.size(), fill);
  return text;
}

bool HasDigit(const std::string& part) {
  return std::any_of(part.begin(), part.end(), IsDigit);
}

}  // namespace

bool StrIsInt(const char* text) {
  if (!AllIn(text, "0123456789+-")) return false;
  for (const char* p = text + 1; *p; ++p)
    if (*p == '+' || *p == '-') return false;
  return true;
}
bool StrIsInt(const std::string& text) { return StrIsInt(text.c_str()); }

bool StrIsHex(const char* text) { return AllIn(text, "0123456789ABCDEFabcdef"); }
bool StrIsHex(const std::string& text) { return StrIsHex(text.c_str()); }

bool StrIsOctal(const char* text) { return AllIn(text, "01234567"); }
bool StrIsOctal(const std::string& text) { return StrIsOctal(text.c_str()); }

bool StrIsFloat(const char* text) {
  if (!text || !*text) return false;
  std::string s = UpperCase(text);
  // Only the first comma becomes a point. A second one is refused by the AllIn test below, so
  // "1,5" passes and "1,234,5" does not.
  const size_t comma = s.find(',');
  if (comma != std::string::npos) s[comma] = '.';
  if (!AllIn(s.c_str(), "0123456789+-.E")) return false;

  const size_t e = s.find('E');
  const size_t mantissaEnd = e == std::string::npos ? s.size() : e;
  if (e != std::string::npos) {
    if (s.find('E', e + 1) != std::string::npos) return false;
    const std::string exponent = s.substr(e + 1);
    const std::string mantissa = s.substr(0, e);
    if (exponent.find('.') != std::string::npos) return false;
    if (exponent.empty() || !HasDigit(exponent)) return false;
    if (mantissa.empty() || !HasDigit(mantissa)) return false;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '+' && s[i] != '-') continue;
    // A sign may stand at the start or directly after the E. In "-1.5E+3" the E is at 4 and the
    // plus at 5, so it passes; "1-2" fails.
    const bool exponentStart = e != std::string::npos && i == e + 1;
    if (i != 0 && !exponentStart) return false;
  }
  const size_t dot = s.find('.');
  if (dot != std::string::npos) {
    if (s.find('.', dot + 1) != std::string::npos) return false;
    // A point needs a digit on both sides. The part after it stops at mantissaEnd so that exponent
    // digits do not count, which refuses "5.E3". A point inside the exponent was refused above, so
    // dot lies before mantissaEnd and the length cannot wrap.
    if (!HasDigit(s.substr(dot + 1, mantissaEnd - dot - 1))) return false;
    if (!HasDigit(s.substr(0, dot))) return false;
  }
  return true;
}
bool StrIsFloat(const std::string& text) { return StrIsFloat(text.c_str()); }

bool StrIsIPNumber(const char* text) {
  if (!AllIn(text, "0123456789.")) return false;
  const size_t length = std::strlen(text);
  if (text[0] == '.' || text[length - 1] == '.') return false;
  std::vector<std::string> groups;
  Tokenize(groups, text, '.', 5);
  if (!groups[4].empty()) return false;
  for (int i = 0; i < 4; ++i) {
    // The default 256 is itself out of range, so a group that cannot be read fails the same test
    // as one above 255.
    const int32_t group = StrToIntDef(groups[i], 256);
    if (group < 0 || group > 255) return false;
  }
  return true;
}
bool StrIsIPNumber(const std::string& text) { return StrIsIPNumber(text.c_str()); }

int32_t StrToIntDef(const char* text, int32_t def) {
  if (!StrIsInt(text)) return def;
  const bool negative = text[0] == '-';
  const char* digits = (text[0] == '-' || text[0] == '+') ? text + 1 : text;
  uint64_t magnitude = 0;
  // A lone sign leaves no digits and gives def, as does a magnitude above 4294967295. Within that
  // limit "4294967295" and "-1" end in the same bits and both return -1.
  if (!ReadMagnitude(digits, 10, std::numeric_limits<uint32_t>::max(), magnitude)) return def;
  // Magnitudes past the signed range keep their unsigned 32-bit pattern, as
  // strtoul gives them, so values written unsigned read back bit for bit.
  const uint32_t bits = static_cast<uint32_t>(negative ? (0 - magnitude) : magnitude);
  return static_cast<int32_t>(bits);
}
int32_t StrToIntDef(const std::string& text, int32_t def) { return StrToIntDef(text.c_str(), def); }

int32_t HexToIntDef(const char* text, int32_t def) {
  return ReadUnsignedBase(text, 16, "0123456789ABCDEFabcdef", def);
}
int32_t HexToIntDef(const std::string& text, int32_t def) { return HexToIntDef(text.c_str(), def); }

int32_t OctalToIntDef(const char* text, int32_t def) {
  return ReadUnsignedBase(text, 8, "01234567", def);
}
int32_t OctalToIntDef(const std::string& text, int32_t def) {
  return OctalToIntDef(text.c_str(), def);
}

double StrToFloatDef(const char* text, double def) {
  if (!StrIsFloat(text)) return def;
  std::string s(text);
  const size_t comma = s.find(',');
  if (comma != std::string::npos) s[comma] = '.';
  char* end = nullptr;
  // strtod_l leaves errno alone on success, so an old ERANGE must be cleared before the test
  // below.
  errno = 0;
  const double value = strtod_l(s.c_str(), &end, ClassicLocale());
  // Catches what the shape check lets through, such as a lone "+", where nothing is converted and
  // end stays at the start.
  if (end == s.c_str() || *end != '\0') return def;
  // Overflow such as "1e999" gives def. Underflow can report ERANGE too, but its tiny or zero
  // result is finite and is kept.
  if (errno == ERANGE && std::isinf(value)) return def;
  return value;
}
double StrToFloatDef(const std::string& text, double def) {
  return StrToFloatDef(text.c_str(), def);
}

std::string IntToStr(int32_t value, unsigned width, char fill) {
  return WithFill(std::to_string(value), width, fill);
}

std::string UIntToStr(uint32_t value, unsigned width, char fill) {
  return WithFill(std::to_string(value), width, fill);
}

std::string IntToHex(int32_t value, unsigned width, bool upper, char fill) {
  char buffer[16];
  // The cast prints a negative value as its 32-bit pattern, so -1 gives "FFFFFFFF"; eight digits
  // at most fit the buffer easily.
  std::snprintf(buffer, sizeof buffer, upper ? "%X" : "%x", static_cast<uint32_t>(value));
  return FillLeft(buffer, width, fill);
}

std::string IntToBin(int32_t value, unsigned width) {
  const uint32_t bits = static_cast<uint32_t>(value);
  std::string result(32, '0');
  for (int i = 0; i < 32; ++i)
    if (bits & (1u << (31 - i))) result[i] = '1';
  // Keeps the lowest width bits: 5 gives "0101" at width 4 and "01" at width 2. A width above 32
  // adds nothing.
  return width >= 32 ? result : result.substr(32 - width);
}

std::string FloatToStr(double value, int width, unsigned digits, char fill) {
  // A double has at most 767 significant decimal digits; more would only add zeros.
  const int precision = static_cast<int>(std::min(std::max(digits, 1u), 800u));
  // Switches only the calling thread, so that the decimal separator is a point. The previous
  // locale must be put back before returning, or later formatting in this thread would use the
  // classic one.
  const locale_t previous = uselocale(ClassicLocale());
  std::vector<char> buffer(1200);
  auto print = [&](const char* format, int places) {
    const int length = std::snprintf(buffer.data(), buffer.size(), format, places, value);
    return length < 0 ? std::string() : std::string(buffer.data(), std::min<size_t>(length, buffer.size() - 1));
  };
  std::string text;
  if (!std::isfinite(value)) {
    text = print("%#.*g", precision);
  } else {
    // The general notation built from its two forms: the C library's "%#g" loses the
    // trailing zeros when the rounding carries into the next power of ten (999.5 with 3
    // digits gave "1.e+03"), while "%e" rounds the same digits right. The exponent of the
    // value rounded to that many digits chooses the form.
    text = print("%#.*e", precision - 1);
    const size_t e = text.find('e');
    const int exponent = e == std::string::npos ? 0 : atoi(text.c_str() + e + 1);
    // With 3 digits, 12.345 has exponent 1 and is printed with 3 - 1 - 1 = 1 place as "12.3". The
    // value 999.5 rounds to "1.00e+03"; its exponent 3 is not below 3, so that form stays. The
    // upper bound also keeps the number of places from going negative.
    if (exponent >= -4 && exponent < precision) text = print("%#.*f", precision - 1 - exponent);
  }
  uselocale(previous);
  return WithFill(text, width > 0 ? static_cast<unsigned>(width) : 0u, fill);
}

int32_t Round(double value) {
  // NaN fails both range comparisons below and would reach the cast, so it is settled first.
  if (std::isnan(value)) return 0;
  // Follows the current rounding mode; in the default one ties go to the even neighbour, so 2.5
  // gives 2 and 3.5 gives 4.
  const double rounded = std::nearbyint(value);
  // Clamping comes before the cast because converting a double outside the int32_t range is
  // undefined; infinities end at the limits as well.
  if (rounded >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (rounded <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(rounded);
}

int64_t LRound(long double value) { return Round(static_cast<double>(value)); }
