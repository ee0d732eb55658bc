/*
 * Computes RIPEMD-256 by gathering fed bytes into 64-byte blocks and compressing each full block
 * into the state words. Hash_MD4 does the buffering and padding and reaches the compression
 * through the virtual Transform. A digest needs Init, then Calc as often as wanted, then Done
 * once; DigestKey then points into the object itself, so the bytes last only until the next Init
 * or the object's end.
 */
#include "hashclass.h"

#include <cstring>
#include <utility>

bool HashClass::Protect(bool b) { return b; }
HashClass::~HashClass() = default;
int32_t HashClass::DigestKeySize() { return 0; }
void HashClass::Init() { Protect(true); }
void HashClass::Done() { Protect(false); }
void* HashClass::DigestKey() { return nullptr; }

Hash_MD4::~Hash_MD4() = default;
int32_t Hash_MD4::DigestKeySize() { return 0; }
void Hash_MD4::Init() {}
// Empty, so Calc and Done of a plain Hash_MD4 buffer and pad but leave the state as it is.
void Hash_MD4::Transform(const uint32_t*) {}
void* Hash_MD4::DigestKey() {
  // The digest is the state in little-endian byte order, which is the memory
  // order of the words on the targets this suite runs on.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "digest bytes are the state words");
  return state_;
}

namespace {

// Builds each word from single bytes, so buffer alignment does not matter: 01 02 03 04 becomes
// 0x04030201.
void LoadBlock(const uint8_t* bytes, uint32_t* words) {
  for (int i = 0; i < 16; ++i) {
    words[i] = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 |
               uint32_t{bytes[4 * i + 2]} << 16 | uint32_t{bytes[4 * i + 3]} << 24;
  }
}

}  // namespace

void Hash_MD4::Calc(const void* data, int32_t length) {
  if (length <= 0 || data == nullptr) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The fill level is taken before count_ grows. With 60 bytes held and 10 fed, 4 complete the
  // block and 6 stay, matching 70 % 64. A wrap of count_ at 2^32 keeps this right, as that is a
  // multiple of 64.
  uint32_t used = count_ % 64;
  count_ += static_cast<uint32_t>(length);
  uint32_t left = static_cast<uint32_t>(length);
  uint32_t words[16];
  while (left > 0) {
    uint32_t take = 64 - used < left ? 64 - used : left;
    std::memcpy(buffer_ + used, p, take);
    used += take;
    p += take;
    left -= take;
    // A full block is compressed at once, so used is below 64 on return and Done has room for its
    // 0x80 byte.
    if (used == 64) {
      LoadBlock(buffer_, words);
      Transform(words);
      used = 0;
    }
  }
}

void Hash_MD4::Done() {
  uint32_t used = count_ % 64;
  uint32_t words[16];
  buffer_[used++] = 0x80;
  // The length needs the last 8 bytes. After 55 message bytes used is 56 and one block suffices;
  // after 56 it is 57, so this block is closed and a second one carries the length.
  if (used > 56) {
    std::memset(buffer_ + used, 0, 64 - used);
    LoadBlock(buffer_, words);
    Transform(words);
    used = 0;
  }
  std::memset(buffer_ + used, 0, 56 - used);
  uint32_t bits = count_ * 8;
  // Low byte first: a 3-byte message has 24 bits, so byte 56 becomes 0x18.
  for (int i = 0; i < 4; ++i) buffer_[56 + i] = static_cast<uint8_t>(bits >> (8 * i));
  std::memset(buffer_ + 60, 0, 4);
  LoadBlock(buffer_, words);
  Transform(words);
  // Only the buffer is cleared; count_ and the state remain, so the next message needs Init first.
  std::memset(buffer_, 0, sizeof buffer_);
  Protect(false);
}

Hash_RipeMD256::~Hash_RipeMD256() = default;
int32_t Hash_RipeMD256::DigestKeySize() { return 32; }

void Hash_RipeMD256::Init() {
  std::memset(buffer_, 0, sizeof buffer_);
  count_ = 0;
  static const uint32_t kInitial[8] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                       0x76543210, 0xFEDCBA98, 0x89ABCDEF, 0x01234567};
  std::memcpy(state_, kInitial, sizeof state_);
  Protect(true);
}

namespace {

// n must be 1 to 31, since a shift by 32 is undefined; the shift tables hold 5 to 15.
inline uint32_t Rol(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t F(int round, uint32_t x, uint32_t y, uint32_t z) {
  switch (round) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    default: return (x & z) | (y & ~z);
  }
}

// Message word order and rotations of the left and right lines, round by round.
const uint8_t kLeftWord[64] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15,
    7, 4, 13, 1,  10, 6,  15, 3,  12, 0, 9,  5,  2,  14, 11, 8,
    3, 10, 14, 4, 9,  15, 8,  1,  2,  7, 0,  6,  13, 11, 5,  12,
    1, 9, 11, 10, 0,  8,  12, 4,  13, 3, 7,  15, 14, 5,  6,  2};
// Each row of sixteen names every word 0 to 15 once, so a round reads the whole block.
const uint8_t kRightWord[64] = {
    5,  14, 7, 0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3, 12,
    6,  11, 3, 7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1, 2,
    15, 5,  1, 3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4, 13,
    8,  6,  4, 1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14};
const uint8_t kLeftShift[64] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
    7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
    11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
    11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12};
const uint8_t kRightShift[64] = {
    8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
    9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
    9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
    15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8};
// The zero constants belong to the rounds using the XOR function: round 0 on the left, round 3 on
// the right.
const uint32_t kLeftConst[4] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC};
const uint32_t kRightConst[4] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x00000000};

}  // namespace

void Hash_RipeMD256::Transform(const uint32_t* x) {
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  uint32_t aa = state_[4], bb = state_[5], cc = state_[6], dd = state_[7];
  for (int round = 0; round < 4; ++round) {
    for (int step = 0; step < 16; ++step) {
      int i = round * 16 + step;
      // Round 2, step 3 gives i = 35: the left line adds word 4 and rotates by 7. The sum is kept
      // in t because the moves below overwrite a.
      uint32_t t = Rol(a + F(round, b, c, d) + x[kLeftWord[i]] + kLeftConst[round], kLeftShift[i]);
      a = d;
      d = c;
      c = b;
      b = t;
      // The right line takes the round functions in reverse order.
      t = Rol(aa + F(3 - round, bb, cc, dd) + x[kRightWord[i]] + kRightConst[round],
              kRightShift[i]);
      aa = dd;
      dd = cc;
      cc = bb;
      bb = t;
    }
    // The two lines exchange one chaining word after each round.
    switch (round) {
      case 0: std::swap(a, aa); break;
      case 1: std::swap(b, bb); break;
      case 2: std::swap(c, cc); break;
      default: std::swap(d, dd); break;
    }
  }
  // Adding to the old state, not replacing it, chains this block to those before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += aa;
  state_[5] += bb;
  state_[6] += cc;
  state_[7] += dd;
}
