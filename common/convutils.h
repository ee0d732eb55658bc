// Number conversions of the base library: readers with a caller's default,
// shape validators, writers with width and fill, and rounding. The INI classes,
// the description files, the date-time helpers and the servers read and write
// every number through them.
//
// Always the classic locale ('.' as decimal point, no grouping), whatever the
// process has set; "long" values are 32 bits. Readers return the default on any
// text that is not a number of their shape and never fail otherwise; writers
// never cut a number to fit a width. Every function may run on any thread.
#pragma once

#include <cstdint>
#include <string>

// Optional sign and decimal digits only; 2147483648..4294967295 read as their
// 32-bit pattern (so "4294967295" is -1), anything else the default.
int32_t StrToIntDef(const char* text, int32_t def);
int32_t StrToIntDef(const std::string& text, int32_t def);
// Hexadecimal digits of either case, no sign or prefix, at most 7FFFFFFF.
int32_t HexToIntDef(const char* text, int32_t def);
int32_t HexToIntDef(const std::string& text, int32_t def);
// Octal digits, no sign or prefix, at most 2147483647.
int32_t OctalToIntDef(const char* text, int32_t def);
int32_t OctalToIntDef(const std::string& text, int32_t def);
// A text of StrIsFloat's shape (the first ',' counts as '.'); the default also
// when the value is too large for a double.
double StrToFloatDef(const char* text, double def);
double StrToFloatDef(const std::string& text, double def);

// Shape checks; all false for a null or empty text.
bool StrIsInt(const char* text);
bool StrIsInt(const std::string& text);
bool StrIsHex(const char* text);
bool StrIsHex(const std::string& text);
bool StrIsOctal(const char* text);
bool StrIsOctal(const std::string& text);
bool StrIsFloat(const char* text);
bool StrIsFloat(const std::string& text);
// Four dot-separated decimal groups, each 0 to 255.
bool StrIsIPNumber(const char* text);
bool StrIsIPNumber(const std::string& text);

// Decimal; with width > 0 filled to width, the fill between sign and digits.
std::string IntToStr(int32_t value, unsigned width = 0, char fill = '0');
std::string UIntToStr(uint32_t value, unsigned width = 0, char fill = '0');
// Hexadecimal without prefix, a negative value as its 32-bit pattern, filled on the left.
std::string IntToHex(int32_t value, unsigned width = 0, bool upper = false, char fill = '0');
// The last width of the value's 32 bits, most significant first.
std::string IntToBin(int32_t value, unsigned width = 32);
// printf's "%#.<digits>g" (digits 0 counts as 1), filled to width between sign and digits.
std::string FloatToStr(double value, int width = 0, unsigned digits = 6, char fill = '0');

// Nearest integer, halves to even. Values beyond the 32-bit range saturate; NaN gives 0.
int32_t Round(double value);
// Round of the value taken as a double, widened to 64 bits.
int64_t LRound(long double value);
