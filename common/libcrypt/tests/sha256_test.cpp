/*
 * Compares both digest functions, the one returning hex and the one filling a caller's 32-byte
 * buffer, with known values, and checks how null data is treated.
 */
#include "sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "cryptotest_helper.h"

namespace {

// FIPS 180-4 example messages.
TEST(Sha256, FipsVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  // The 56-byte message leaves no room in its 64-byte block for the padding byte and 8-byte
  // length, so a second block is hashed.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.message), c.digest) << c.message.size();
    uint8_t digest[32];
    ASSERT_TRUE(Sha256(c.message.data(), c.message.size(), digest));
    EXPECT_EQ(cryptotest::ToHex(digest, 32), c.digest);
  }
}

TEST(Sha256, RefusesMissingData) {
  uint8_t digest[32];
  EXPECT_FALSE(Sha256(nullptr, 3, digest));
  // Null is accepted with length 0, as an empty message.
  EXPECT_TRUE(Sha256(nullptr, 0, digest));
}

}  // namespace
