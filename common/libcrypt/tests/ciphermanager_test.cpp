/*
 * Exercises CipherManager through its public calls: key setup, chaining, modes, refused input,
 * files and strings. The Encode helper makes a newly keyed manager for each call, so its result
 * starts at the initial vector and serves as the reference for other paths. Decoding uses a
 * separate manager with its own InitKey, because encoding has already moved the first one's chain.
 * One test keys the cipher directly from a digest and so ties the passphrase path to the hash.
 */
#include "ciphermanager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testfiles.h"
#include "cryptotest_helper.h"
#include "hashclass.h"

using cryptotest::ToHex;
using korinst::TryReadFile;
using korinst::TempDir;
using korinst::WriteFile;

namespace {

// Two bytes above ASCII are written as escapes, so the key does not depend on the source file's
// encoding. The second escape ends before the o, which is no hexadecimal digit.
const char kPass[] = "Legacy \xE7\xE3o passphrase";

// Repeatable test data without equal neighbours: 11, 48, 85 and so on modulo 256. As 37 is odd,
// all 256 values occur before the sequence repeats.
std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + 11);
  return v;
}

std::vector<uint8_t> Encode(const std::vector<uint8_t>& plain, CipherMode mode = cmChained) {
  CipherManager m;
  m.SetMode(mode);
  EXPECT_EQ(m.InitKey(kPass), 1);
  std::vector<uint8_t> out(plain.size());
  EXPECT_EQ(m.EncodeBuffer(plain.data(), out.data(), plain.size()), 1);
  return out;
}

TEST(CipherManager, StartsWithSaferSK64InChainedMode) {
  CipherManager m;
  EXPECT_EQ(m.GetAlgorithm(), kCipherSaferSK64);
  EXPECT_EQ(m.GetMode(), cmChained);
  EXPECT_NE(dynamic_cast<Cipher_Safer_SK64*>(m.GetCipherObject()), nullptr);
  EXPECT_EQ(m.GetHashManager(), nullptr);
}

// The key is the first 8 bytes of RIPEMD-256 of the passphrase; the chain
// starts from the encryption of eight 0xFF bytes under it.
TEST(CipherManager, KeyIsTheDigestPrefixOfThePassphrase) {
  Hash_RipeMD256 h;
  h.Init();
  h.Calc(kPass, static_cast<int32_t>(std::strlen(kPass)));
  h.Done();
  Cipher_Safer_SK64 reference;
  reference.Init(h.DigestKey(), 8, nullptr);
  // 21 bytes are two whole blocks and a part of 5, so both paths must also agree on the short end.
  std::vector<uint8_t> plain = Bytes(21);
  std::vector<uint8_t> expected(plain.size());
  ASSERT_EQ(reference.EncodeBuffer(plain.data(), expected.data(), 21), 1);
  EXPECT_EQ(ToHex(Encode(plain)), ToHex(expected));
}

TEST(CipherManager, DecodeGivesTheInputBackForAnyLength) {
  // Lengths on both sides of the 8-byte block, plus parts shorter than one block.
  for (size_t n : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 20u, 63u, 64u, 65u, 4097u}) {
    std::vector<uint8_t> plain = Bytes(n);
    std::vector<uint8_t> cipher = Encode(plain);
    // Input and passphrase are fixed, so this is repeatable even for one byte; a different
    // passphrase might happen to leave a single byte unchanged.
    EXPECT_NE(cipher, plain) << n;
    CipherManager m;
    ASSERT_EQ(m.InitKey(kPass), 1);
    std::vector<uint8_t> back(n);
    ASSERT_EQ(m.DecodeBuffer(cipher.data(), back.data(), n), 1);
    EXPECT_EQ(back, plain) << n;
  }
}

TEST(CipherManager, ChainRunsAcrossCalls) {
  std::vector<uint8_t> plain = Bytes(20);
  std::vector<uint8_t> whole = Encode(plain);
  CipherManager m;
  ASSERT_EQ(m.InitKey(kPass), 1);
  std::vector<uint8_t> pieces(20);
  // The cut at 16 is a block boundary; only the last piece, of 4 bytes, is a part block, as in the
  // one-call reference.
  ASSERT_EQ(m.EncodeBuffer(plain.data(), pieces.data(), 16), 1);
  ASSERT_EQ(m.EncodeBuffer(plain.data() + 16, pieces.data() + 16, 4), 1);
  EXPECT_EQ(pieces, whole);

  // Done ends the chain: the next call starts from the initial vector again.
  m.GetCipherObject()->Done();
  std::vector<uint8_t> again(20);
  ASSERT_EQ(m.EncodeBuffer(plain.data(), again.data(), 20), 1);
  EXPECT_EQ(again, whole);
}

TEST(CipherManager, DecodesInPlace) {
  std::vector<uint8_t> plain = Bytes(29);
  std::vector<uint8_t> buf = Encode(plain);
  CipherManager m;
  ASSERT_EQ(m.InitKey(kPass), 1);
  ASSERT_EQ(m.DecodeBuffer(buf.data(), buf.data(), buf.size()), 1);
  EXPECT_EQ(buf, plain);
}

TEST(CipherManager, RefusedBuffersLeaveTheOutputUntouched) {
  CipherManager m;
  ASSERT_EQ(m.InitKey(kPass), 1);
  uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[8] = {};
  EXPECT_EQ(m.EncodeBuffer(in, out, 0), 0);
  EXPECT_EQ(ToHex(out, 8), "0000000000000000");
  EXPECT_EQ(m.EncodeBuffer(nullptr, out, 8), 0);
  EXPECT_EQ(m.DecodeBuffer(in, nullptr, 8), 0);
  // 2 is neither cmChained nor cmECB.
  m.SetMode(static_cast<CipherMode>(2));  // transforms nothing
  EXPECT_EQ(m.EncodeBuffer(in, out, 8), 0);
  EXPECT_EQ(ToHex(out, 8), "0000000000000000");
}

TEST(CipherManager, ElectronicCodeBookEnciphersBlocksAlone) {
  // Two equal blocks must give equal ciphertext here; in the chained mode the first block's
  // ciphertext feeds into the second.
  std::vector<uint8_t> plain(16, 0x5A);
  std::vector<uint8_t> cipher = Encode(plain, cmECB);
  EXPECT_EQ(ToHex(cipher.data(), 8), ToHex(cipher.data() + 8, 8));
  CipherManager m;
  m.SetMode(cmECB);
  ASSERT_EQ(m.InitKey(kPass), 1);
  std::vector<uint8_t> back(16);
  ASSERT_EQ(m.DecodeBuffer(cipher.data(), back.data(), 16), 1);
  EXPECT_EQ(back, plain);
}

TEST(CipherManager, WrongPassphraseGivesOtherBytes) {
  std::vector<uint8_t> plain = Bytes(32);
  std::vector<uint8_t> cipher = Encode(plain);
  CipherManager m;
  // Key setup succeeds for a wrong passphrase too; only the deciphered bytes show the difference.
  ASSERT_EQ(m.InitKey("another passphrase"), 1);
  std::vector<uint8_t> back(32);
  ASSERT_EQ(m.DecodeBuffer(cipher.data(), back.data(), 32), 1);
  EXPECT_NE(back, plain);
}

TEST(CipherManager, FilesRoundTripAcrossPieces) {
  TempDir dir;
  // Sizes around the 4096-byte piece: 4095 ends in a part block of 7, 8192 is two full pieces
  // followed by an empty read, and 10000 leaves a third piece of 1808.
  for (size_t n : {1u, 4095u, 4096u, 8192u, 10000u}) {
    std::string plain;
    for (size_t i = 0; i < n; ++i) plain += static_cast<char>(i * 13 + 1);
    WriteFile(dir / "plain", plain);
    CipherManager enc;
    ASSERT_EQ(enc.InitKey(kPass), 1);
    ASSERT_TRUE(enc.EncodeFile((dir / "plain").c_str(), (dir / "cipher").c_str())) << n;
    // One chain over the whole file: the same bytes as one buffer call.
    std::vector<uint8_t> expected =
        Encode(std::vector<uint8_t>(plain.begin(), plain.end()));
    EXPECT_EQ(*TryReadFile(dir / "cipher"), std::string(expected.begin(), expected.end())) << n;
    CipherManager dec;
    ASSERT_EQ(dec.InitKey(kPass), 1);
    ASSERT_TRUE(dec.DecodeFile((dir / "cipher").c_str(), (dir / "back").c_str())) << n;
    EXPECT_EQ(*TryReadFile(dir / "back"), plain) << n;
  }
}

TEST(CipherManager, FileFailuresLeaveTheOutputAlone) {
  TempDir dir;
  WriteFile(dir / "out", "old");
  WriteFile(dir / "empty", "");
  CipherManager m;
  ASSERT_EQ(m.InitKey(kPass), 1);
  EXPECT_FALSE(m.EncodeFile((dir / "missing").c_str(), (dir / "out").c_str()));
  EXPECT_FALSE(m.EncodeFile((dir / "empty").c_str(), (dir / "out").c_str()));
  EXPECT_FALSE(m.EncodeFile(nullptr, (dir / "out").c_str()));
  EXPECT_FALSE(m.DecodeFile((dir / "out").c_str(), nullptr));
  EXPECT_EQ(*TryReadFile(dir / "out"), "old");
  // The listing also proves that no temporary file stays behind and that no output was made for
  // the missing input.
  EXPECT_EQ(dir.List(), (std::set<std::string>{"empty", "out"}));
}

TEST(CipherManager, StringsStopAtTheFirstNulOfTheOutput) {
  CipherManager enc;
  ASSERT_EQ(enc.InitKey(kPass), 1);
  EXPECT_EQ(enc.EncodeString(nullptr), "");
  EXPECT_EQ(enc.EncodeString(""), "");
  const char text[] = "Texto de teste";
  // The NULL and empty calls above return before reaching the cipher, so the chain is still at its
  // start and matches the new manager inside Encode.
  std::string cipher = enc.EncodeString(text);
  std::vector<uint8_t> full = Encode(std::vector<uint8_t>(text, text + std::strlen(text)));
  std::string fullText(full.begin(), full.end());
  // Without a zero byte find returns npos, and substr then yields the whole text.
  EXPECT_EQ(cipher, fullText.substr(0, fullText.find('\0')));
}

TEST(CipherManager, HashManagerComputesNothing) {
  HashManager h;
  h.CalcString("abc");
  EXPECT_EQ(h.GetHashObject(), nullptr);
  EXPECT_EQ(h.GetDigest(), "");
  EXPECT_EQ(h.GetDigestSize(), 0);
  EXPECT_EQ(h.GetDigestString(0), "");
  // A hash manager without a hash object leaves the cipher its own RIPEMD-256.
  CipherManager m;
  // This replaces the cipher object, so the key must be set afterwards.
  m.SetHashManager(&h);
  EXPECT_EQ(m.GetHashManager(), &h);
  EXPECT_EQ(m.InitKey(kPass), 1);
}

}  // namespace
