// SHA-256 (FIPS 180-4) through mbed TLS, for the configuration library's cloud
// settings, which derive the cloud user identifier from two texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The 32-byte digest of length bytes at data into digest; false when mbed TLS fails.
bool Sha256(const void* data, size_t length, uint8_t digest[32]);
// The digest of the text's bytes as 64 lower-case hexadecimal digits; "" on failure.
std::string Sha256Hex(const std::string& text);
