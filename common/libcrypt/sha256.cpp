/*
 * Wraps the one-call SHA-256 of mbed TLS and writes its digest as hexadecimal text.
 */
#include "sha256.h"

#include <mbedtls/sha256.h>

bool Sha256(const void* data, size_t length, uint8_t digest[32]) {
  if (data == nullptr && length > 0) return false;
  // The final argument 0 selects SHA-256; 1 would select SHA-224.
  return mbedtls_sha256_ret(static_cast<const unsigned char*>(data), length, digest, 0) == 0;
}

std::string Sha256Hex(const std::string& text) {
  uint8_t digest[32];
  if (!Sha256(text.data(), text.size(), digest)) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}
