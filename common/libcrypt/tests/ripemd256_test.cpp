/*
 * Checks RIPEMD-256 against published digests and then against itself. The Digest helper feeds a
 * message in one Calc call on a new object, and the piecewise test compares its own split feeding
 * with that result. The remaining tests cover reuse after Init, ignored input and digest sizes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cryptotest_helper.h"
#include "hashclass.h"

using cryptotest::ToHex;

namespace {

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

std::string Digest(const std::string& message) {
  Hash_RipeMD256 h;
  h.Init();
  h.Calc(message.data(), static_cast<int32_t>(message.size()));
  h.Done();
  return ToHex(h.DigestKey(), static_cast<size_t>(h.DigestKeySize()));
}

// The published RIPEMD-256 test vectors.
TEST(RipeMD256, PublishedVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  // The 56- and 62-byte messages need a second block for the length. The million bytes are exactly
  // 15625 blocks, so there the padding fills a block of its own.
  const Case cases[] = {
      {"", "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
      {"a", "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
      {"abc", "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
      {"message digest", "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
      {"abcdefghijklmnopqrstuvwxyz",
       "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "3843045583aac6c8c8d9128573e7a9809afb2a0f34ccc36ea9e72f16f6368e3f"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "5740a408ac16b720b84424ae931cbb1fe363d1d0bf4017f1a89f7ea6de77a0b8"},
      {Repeat("1234567890", 8),
       "06fdcc7a409548aaf91368c06a6275b553e3f099bf0ea4edfd6778df89a890dd"},
      {std::string(1000000, 'a'), "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Digest(c.message), c.digest) << "message of " << c.message.size() << " bytes";
  }
}

// Padding boundaries: 55, 56 and 64 bytes need one or two final blocks; feeding
// the same bytes in odd pieces must not change the digest.
TEST(RipeMD256, PiecewiseFeedMatchesOneCall) {
  for (size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::string message;
    for (size_t i = 0; i < length; ++i) message += static_cast<char>('A' + i % 53);
    Hash_RipeMD256 h;
    h.Init();
    for (size_t pos = 0; pos < length;) {
      // Pieces run 1, 2, 4 and repeat. Position 64 falls on the end of a piece, while the 2-byte
      // piece at 127 crosses the block boundary at 128.
      size_t piece = std::min<size_t>(1 + pos % 7, length - pos);
      h.Calc(message.data() + pos, static_cast<int32_t>(piece));
      pos += piece;
    }
    h.Done();
    EXPECT_EQ(ToHex(h.DigestKey(), 32), Digest(message)) << length;
  }
}

TEST(RipeMD256, InitStartsAFreshDigest) {
  Hash_RipeMD256 h;
  h.Init();
  h.Calc("garbage", 7);
  // Seven bytes are waiting in the buffer here; Init must drop both them and their count, or the
  // digest of "abc" would differ.
  h.Init();
  h.Calc("abc", 3);
  h.Calc(nullptr, 5);  // ignored
  h.Calc("x", 0);      // ignored
  h.Done();
  EXPECT_EQ(ToHex(h.DigestKey(), 32),
            "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65");
}

TEST(RipeMD256, BaseClassesComputeNothing) {
  Hash_MD4 md4;
  EXPECT_EQ(md4.DigestKeySize(), 0);
  EXPECT_EQ(Hash_RipeMD256().DigestKeySize(), 32);
}

}  // namespace
