/*
 * Checks the SAFER ciphers against fixed ciphertexts and against themselves, by round trips and by
 * comparing two setups. The hex table feeds the first kind of test, and one SK-64 row of it
 * reappears as byte arrays where rounds and chaining are tested. A round count, where a test sets
 * one, goes in before the key, because key setup settles the rounds. The chaining tests go through
 * EncodeBuffer and reduce the expected output to single-block encryptions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cipherclass.h"
#include "cryptotest_helper.h"
#include "hashclass.h"

using cryptotest::FromHex;
using cryptotest::ToHex;

namespace {

// Published known-answer vectors of SAFER K-64 (6 rounds), K-128 (12 rounds),
// SK-64 (6 rounds) and SK-128 (10 rounds).
struct Vector {
  SaferMode variant;
  int rounds;
  const char* key;
  const char* plain;
  const char* cipher;
};
// Rows stand in groups of four per variant, and KeySizeChoosesTheVariant takes row 12, the first
// SK-128 one, by index. A row inserted above it would shift that test to another vector.
const Vector kVectors[] = {
    {smK64, 6, "0000000000000000", "0000000000000000", "032808c90ee7ab7f"},
    {smK64, 6, "0000000000000000", "0102030405060708", "7d28038633b92eb4"},
    {smK64, 6, "0102030405060708", "1011121314151617", "71e5cf7f083a59c5"},
    {smK64, 6, "0102030405060708", "18191a1b1c1d1e1f", "356f702cc7fa8161"},
    {smK128, 12, "08070605040302010807060504030201", "5051525354555657", "38e64dbf6e0f896e"},
    {smK128, 12, "08070605040302010807060504030201", "58595a5b5c5d5e5f", "7d8f014a902480fe"},
    {smK128, 12, "01020304050607080807060504030201", "6061626364656667", "113511c22e7936df"},
    {smK128, 12, "01020304050607080807060504030201", "68696a6b6c6d6e6f", "9eeb2d17c0581437"},
    {smSK64, 6, "0000000000000001", "7071727374757677", "9abe2c85be2d7614"},
    {smSK64, 6, "0000000000000001", "78797a7b7c7d7e7f", "ebc4a9c6c25cf215"},
    {smSK64, 6, "0102030405060708", "8081828384858687", "54e72ba2d744c566"},
    {smSK64, 6, "0102030405060708", "88898a8b8c8d8e8f", "57f55d0f7eb6f8fe"},
    {smSK128, 10, "00000000000000010000000000000001", "9091929394959697", "9eaa4df1e0eff445"},
    {smSK128, 10, "00000000000000010000000000000001", "98999a9b9c9d9e9f", "4cc14838399e532d"},
    {smSK128, 10, "01020304050607080000000000000000", "a0a1a2a3a4a5a6a7", "41246b65f1dc6afa"},
    {smSK128, 10, "00000000000000000102030405060708", "a0a1a2a3a4a5a6a7", "5cbd77b03626fe3b"},
};

TEST(Safer, KnownAnswersEncodeAndDecode) {
  for (const Vector& v : kVectors) {
    std::vector<uint8_t> key = FromHex(v.key);
    Cipher_Safer cipher;
    cipher.SetRounds(v.rounds);
    cipher.InitNew(key.data(), static_cast<int32_t>(key.size()), nullptr, v.variant);
    std::vector<uint8_t> block = FromHex(v.plain);
    cipher.Encode(block.data());
    EXPECT_EQ(ToHex(block), v.cipher) << v.key << " / " << v.plain;
    // Decodes what Encode just produced, not v.cipher, so this half shows only that the two calls
    // undo each other; the check above ties them to the vector.
    cipher.Decode(block.data());
    EXPECT_EQ(ToHex(block), v.plain) << v.key << " / " << v.cipher;
  }
}

// Unset rounds take the variant's default at key setup: 6 for the 64-bit
// classes, so their Init reproduces the 6-round vectors.
TEST(Safer, SixtyFourBitClassesDefaultToSixRounds) {
  for (const Vector& v : kVectors) {
    // Leaves the eight 64-bit rows; the others need 16-byte keys and 12 or 10 rounds.
    if (v.variant != smK64 && v.variant != smSK64) continue;
    std::vector<uint8_t> key = FromHex(v.key);
    std::unique_ptr<CipherClass> cipher;
    if (v.variant == smK64) {
      cipher = std::make_unique<Cipher_Safer_K64>();
    } else {
      cipher = std::make_unique<Cipher_Safer_SK64>();
    }
    cipher->Init(key.data(), 8, nullptr);
    std::vector<uint8_t> block = FromHex(v.plain);
    cipher->Encode(block.data());
    EXPECT_EQ(ToHex(block), v.cipher) << v.key;
  }
}

// The key size chooses the variant for smK and smSK; a 16-byte SK key with
// its default of 10 rounds matches the SK-128 vectors.
TEST(Safer, KeySizeChoosesTheVariant) {
  const Vector& v = kVectors[12];
  std::vector<uint8_t> key = FromHex(v.key);
  Cipher_Safer cipher;
  cipher.Init(key.data(), 16, nullptr);
  std::vector<uint8_t> block = FromHex(v.plain);
  cipher.Encode(block.data());
  EXPECT_EQ(ToHex(block), v.cipher);
}

// Uses the key and block of the SK-64 row that gives 54e72ba2d744c566 at six rounds. A new cipher
// per call keeps one round count from carrying over into the next result.
std::string EncodeWithRounds(int rounds) {
  Cipher_Safer_SK64 cipher;
  cipher.SetRounds(rounds);
  const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  cipher.Init(key, 8, nullptr);
  uint8_t block[8] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87};
  cipher.Encode(block);
  return ToHex(block, 8);
}

// Probes both sides of each limit: 3 and 14 must give the six-round result, while 4 and 13 must
// differ from it, which shows that they are not replaced as well.
TEST(Safer, RoundsOutsideFourToThirteenFallBackToTheDefault) {
  EXPECT_EQ(EncodeWithRounds(3), EncodeWithRounds(6));
  EXPECT_EQ(EncodeWithRounds(14), EncodeWithRounds(6));
  EXPECT_NE(EncodeWithRounds(13), EncodeWithRounds(6));
  EXPECT_NE(EncodeWithRounds(4), EncodeWithRounds(6));
  EXPECT_EQ(EncodeWithRounds(6), "54e72ba2d744c566");
}

// Every round count and variant deciphers what it enciphered, also the 40-bit ones.
TEST(Safer, DecodeInvertsEncodeForEveryVariant) {
  const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA};
  for (int variant = smK; variant <= smSK128; ++variant) {
    // Each size is paired with each variant, so some pairs do not match, such as smSK128 with 5
    // bytes; the round trip must hold for those too.
    for (int32_t size : {5, 8, 16}) {
      for (int rounds = 4; rounds <= 13; ++rounds) {
        Cipher_Safer cipher;
        cipher.SetRounds(rounds);
        cipher.InitNew(key, size, nullptr, static_cast<SaferMode>(variant));
        uint8_t block[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        cipher.Encode(block);
        // Without this check, a cipher that left the block untouched would pass the round trip.
        EXPECT_NE(ToHex(block, 8), "0001020304050607");
        cipher.Decode(block);
        EXPECT_EQ(ToHex(block, 8), "0001020304050607")
            << "variant " << variant << " size " << size << " rounds " << rounds;
      }
    }
  }
}

TEST(Safer, FortyBitKeysUseOnlyTheirFiveBytes) {
  const uint8_t a[8] = {1, 2, 3, 4, 5, 0, 0, 0};
  const uint8_t b[8] = {1, 2, 3, 4, 5, 9, 9, 9};
  auto encode = [](const uint8_t* key, int32_t size, SaferMode variant) {
    Cipher_Safer cipher;
    cipher.InitNew(key, size, nullptr, variant);
    uint8_t block[8] = {};
    cipher.Encode(block);
    return ToHex(block, 8);
  };
  // Here b is passed with all 8 bytes, so equality shows that its trailing 9s do not affect the
  // result.
  EXPECT_EQ(encode(a, 5, smSK40), encode(b, 8, smSK40));
  EXPECT_NE(encode(a, 5, smSK40), encode(a, 5, smK40));
  // With 8 bytes, a is the five-byte key padded with zeros, so a 40-bit setup that merely padded
  // the key and ran as SK-64 would fail here.
  EXPECT_NE(encode(a, 5, smSK40), encode(a, 8, smSK64));
}

TEST(Safer, InitKeyWithoutHashObjectFails) {
  Cipher_Safer_SK64 cipher;
  EXPECT_EQ(cipher.InitKey("secret", nullptr), 0);
  EXPECT_FALSE(cipher.GetFlag(CipherClass::kFlagKeySet));
  cipher.SetHash(nullptr);  // now owns a RIPEMD-256
  // With a hash present, the missing passphrase is what makes this call fail; the next call shows
  // that neither failure blocks a later setup.
  EXPECT_EQ(cipher.InitKey(nullptr, nullptr), 0);
  EXPECT_EQ(cipher.InitKey("secret", nullptr), 1);
  EXPECT_TRUE(cipher.GetFlag(CipherClass::kFlagKeySet));
  EXPECT_TRUE(cipher.GetFlag(CipherClass::kFlagInitialised));
}

// Without a given vector the chain starts from E(FF FF FF FF FF FF FF FF): a
// single part block (3 bytes) is combined with E(that vector).
TEST(Safer, ChainWithoutVectorStartsFromTheEncipheredOnesBlock) {
  const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Cipher_Safer_SK64 cipher;
  cipher.Init(key, 8, nullptr);
  const uint8_t plain[3] = {0x41, 0x42, 0x43};
  uint8_t out[3];
  ASSERT_EQ(cipher.EncodeBuffer(plain, out, 3), 1);

  Cipher_Safer_SK64 reference;
  reference.Init(key, 8, nullptr);
  uint8_t t[8];
  std::memset(t, 0xFF, 8);
  reference.Encode(t);  // the initial vector
  reference.Encode(t);  // E(F)
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], plain[i] ^ t[i]) << i;
}

// A zero vector differs from none: were it enciphered first, as the default ones block is, the xor
// would alter the plaintext and the known result would not appear.
TEST(Safer, GivenVectorIsUsedAsIs) {
  const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t iv[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  Cipher_Safer_SK64 cipher;
  cipher.Init(key, 8, iv);
  uint8_t block[8] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87};
  ASSERT_EQ(cipher.EncodeBuffer(block, block, 8), 1);
  // C = E(P xor 0) = E(P).
  EXPECT_EQ(ToHex(block, 8), "54e72ba2d744c566");
}

}  // namespace
