// Hex conversions for the cipher library's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cryptotest {

std::vector<uint8_t> FromHex(const std::string& hex);
std::string ToHex(const void* data, size_t length);
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

}  // namespace cryptotest
