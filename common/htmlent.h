// HTML character references of the base library: the fixed table
// ref_codes_vector and the codec over it. Part of the library's interface for
// every deliverable that carries it.
//
// A named reference stands for ISO-8859-1 bytes up to U+00FF and for two bytes
// (high, low) of its code point above that; this is not UTF-8. The table is
// built when the library loads and only read afterwards, so both functions may
// run on several threads at once.
#pragma once

#include <cstddef>
#include <string>

struct type_ref_code {
  std::string entity;     // "&amp;", or one of the numeric patterns "&#xn;" and "&#n;"
  std::string character;  // the bytes the reference stands for
};

constexpr size_t kRefCodeCount = 255;
// Records 0-252: the HTML 4.01 named references and "&apos;" by ascending code
// point; 253: the hexadecimal pattern; 254: the decimal pattern.
extern const type_ref_code ref_codes_vector[kRefCodeCount];

// Replaces references by their bytes: named ones first (case-sensitive), then
// "&#x<hex>;" and "&#<decimal>;" as one byte of the value's low eight bits.
// A replacement is never scanned again. "" for a null or empty text.
std::string DecodeRefCodes(const char* text);
std::string DecodeRefCodes(const std::string& text);

// Replaces bytes by the first named reference whose bytes stand there.
// "" for a null or empty text.
std::string EncodeRefCodes(const char* text);
std::string EncodeRefCodes(const std::string& text);
