/*
 * Converts bytes to lower-case hexadecimal text and back, high digit first.
 */
#include "cryptotest_helper.h"

namespace cryptotest {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  // An odd last digit is dropped: "abc" gives the single byte 0xab. Text that is not hexadecimal
  // makes stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(const void* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0x0F];
  }
  return out;
}

}  // namespace cryptotest
