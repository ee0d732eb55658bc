/*
 * Runs a block cipher over buffers of any positive length and implements SAFER in its K and SK
 * variants behind it. A key arrives through Init, or as a passphrase that InitKey hashes first;
 * InitNew then wipes the old state, builds tables and key schedule inside context_ and sets the
 * start vector. EncodeBuffer and DecodeBuffer share Transform, which works block by block and, in
 * chained mode, carries feedback_ from call to call until Done returns it to iv_. A key must
 * therefore be loaded before any data.
 */
#include "cipherclass.h"

#include <cstring>

#include "hashclass.h"

namespace {

// Fills a buffer through a volatile pointer, so that a wipe of key material is
// not dropped as a dead store.
void Fill(std::vector<uint8_t>& buf, uint8_t value) {
  volatile uint8_t* p = buf.data();
  for (size_t i = 0; i < buf.size(); ++i) p[i] = value;
}

void Wipe(uint8_t* p, size_t n) {
  volatile uint8_t* v = p;
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// CipherClass

void CipherClass::AllocateBuffers() {
  // The sizes come from the GetContext of the class whose constructor is running, so derived
  // constructors make this call: the base version reports only zeros.
  GetContext(&blockSize_, &maxKeySize_, &contextSize_);
  work_.assign(static_cast<size_t>(blockSize_), 0);
  iv_.assign(static_cast<size_t>(blockSize_), 0);
  context_.assign(static_cast<size_t>(contextSize_), 0);
  feedback_.assign(static_cast<size_t>(blockSize_), 0);
  Protect();
}

CipherClass::~CipherClass() {
  // Not virtual here: the object's own parts are already gone.
  CipherClass::Protect();
  if (ownsHash_) delete hash_;
}

void CipherClass::Protect() {
  flags_ &= ~((1u << kFlagKeySet) | (1u << kFlagInitialised));
  for (uint8_t value : {uint8_t{0xAA}, uint8_t{0x55}}) {
    Fill(iv_, value);
    Fill(feedback_, value);
    Fill(work_, value);
    Fill(context_, value);
  }
  // This final value matters: InitEnd enciphers the 0xFF block when it gets no start vector, so
  // another value would change the chained output made that way.
  Fill(iv_, 0xFF);
  Fill(feedback_, 0xFF);
  Fill(work_, 0x00);
  Fill(context_, 0x00);
}

void CipherClass::InitBegin(int32_t* keySize) {
  if (keySize == nullptr) return;
  SetFlag(kFlagInitialised, false);
  Protect();
  if (*keySize < 0) *keySize = 0;
  if (*keySize > maxKeySize_) *keySize = maxKeySize_;
}

void CipherClass::InitEnd(const void* iv) {
  if (iv != nullptr) {
    std::memcpy(iv_.data(), iv, iv_.size());
  } else {
    // Needs the finished tables and schedule of the new key, which is why InitEnd comes last in a
    // key setup.
    Encode(iv_.data());
  }
  feedback_ = iv_;
  SetFlag(kFlagInitialised, true);
}

void CipherClass::SetFlag(int bit, bool on) {
  if (bit < 0 || bit > 31) return;
  if (on) {
    flags_ |= 1u << bit;
  } else {
    flags_ &= ~(1u << bit);
  }
}

void CipherClass::GetContext(int32_t* blockSize, int32_t* maxKeySize, int32_t* contextSize) {
  if (blockSize) *blockSize = 0;
  if (maxKeySize) *maxKeySize = 0;
  if (contextSize) *contextSize = 0;
}

void CipherClass::Done() {
  if (feedback_ != iv_) {
    work_ = feedback_;
    feedback_ = iv_;
  }
}

int CipherClass::InitKey(const char* passphrase, const void* iv) {
  if (passphrase == nullptr || hash_ == nullptr) return 0;
  hash_->Init();
  hash_->Calc(passphrase, static_cast<int32_t>(std::strlen(passphrase)));
  hash_->Done();
  int32_t digestSize = hash_->DigestKeySize();
  int32_t n = digestSize < maxKeySize_ ? digestSize : maxKeySize_;
  Init(hash_->DigestKey(), n, iv);
  // The digest is key material: encipher it in place so it does not linger.
  if (!EncodeBuffer(hash_->DigestKey(), hash_->DigestKey(), digestSize)) return 0;
  // In chained mode, enciphering the digest moved the feedback on; without this reset the first
  // message would not start from iv_.
  Done();
  SetFlag(kFlagKeySet, true);
  return 1;
}

int CipherClass::EncodeBuffer(const void* src, void* dst, int32_t length) {
  return Transform(src, dst, length, false);
}

int CipherClass::DecodeBuffer(const void* src, void* dst, int32_t length) {
  return Transform(src, dst, length, true);
}

// Returns 0 without touching dst for a length below 1, a null pointer, a cipher without sizes or
// an unknown mode. With 8-byte blocks, 20 bytes make two whole blocks and a rest of 4. A chained
// stream may be split over calls only at multiples of the block size, since a rest uses up a whole
// feedback step.
int CipherClass::Transform(const void* src, void* dst, int32_t length, bool decode) {
  if (length < 1 || blockSize_ <= 0 || src == nullptr || dst == nullptr) return 0;
  if (mode_ != cmChained && mode_ != cmECB) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(src);
  uint8_t* out = static_cast<uint8_t*>(dst);
  const size_t bs = static_cast<size_t>(blockSize_);
  size_t left = static_cast<size_t>(length);
  std::vector<uint8_t> block(bs);
  for (; left >= bs; left -= bs, in += bs, out += bs) {
    std::memcpy(block.data(), in, bs);  // src and dst may overlap
    if (mode_ == cmECB) {
      decode ? Decode(block.data()) : Encode(block.data());
      std::memcpy(out, block.data(), bs);
    } else if (decode) {
      Decode(block.data());
      for (size_t i = 0; i < bs; ++i) {
        // Saved before out[i] is written: when working in place both are the same byte, and the
        // feedback needs the ciphertext.
        uint8_t c = in[i];
        out[i] = block[i] ^ feedback_[i];
        feedback_[i] ^= c;
      }
    } else {
      // feedback_ accumulates: it is iv_ XORed with each ciphertext block since, not the last
      // block alone as in ordinary CBC.
      for (size_t i = 0; i < bs; ++i) block[i] ^= feedback_[i];
      Encode(block.data());
      for (size_t i = 0; i < bs; ++i) feedback_[i] ^= block[i];
      std::memcpy(out, block.data(), bs);
    }
  }
  if (left > 0) {
    if (mode_ == cmECB) {
      // The final part is enciphered in both directions, over what the work block held.
      std::memcpy(work_.data(), in, left);
      Encode(work_.data());
      std::memcpy(out, work_.data(), left);
    } else {
      // The rest is XORed with the enciphered feedback, so Encode serves both directions: the same
      // bytes applied twice give the input back.
      block = feedback_;
      Encode(block.data());
      for (size_t i = 0; i < left; ++i) out[i] = in[i] ^ block[i];
      for (size_t i = 0; i < bs; ++i) feedback_[i] ^= block[i];
    }
  }
  Wipe(block.data(), block.size());
  return 1;
}

void CipherClass::SetMode(CipherMode mode) { mode_ = mode; }
CipherMode CipherClass::GetMode() { return mode_; }

void CipherClass::SetHash(HashClass* hash) {
  if (ownsHash_) delete hash_;
  if (hash != nullptr) {
    hash_ = hash;
    ownsHash_ = false;
  } else {
    hash_ = new Hash_RipeMD256();
    ownsHash_ = true;
  }
}

// ---------------------------------------------------------------------------
// Cipher_Safer

namespace {

constexpr size_t kExpTab = 0;
constexpr size_t kLogTab = 256;
// The schedule takes 8 + 16 * rounds bytes: 216 at 13 rounds, which fits the 256 left of the
// 768-byte context.
constexpr size_t kSchedule = 512;
constexpr int32_t kMaxRounds = 13;

inline uint8_t Rol8(uint8_t x, unsigned n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

bool Is40(SaferMode v) { return v == smK40 || v == smSK40; }
bool IsStrengthened(SaferMode v) { return v >= smSK && v <= smSK128; }

}  // namespace

Cipher_Safer::Cipher_Safer() { AllocateBuffers(); }
Cipher_Safer::~Cipher_Safer() = default;

void Cipher_Safer::GetContext(int32_t* blockSize, int32_t* maxKeySize, int32_t* contextSize) {
  if (blockSize) *blockSize = 8;
  if (maxKeySize) *maxKeySize = 16;
  if (contextSize) *contextSize = 768;
}

void Cipher_Safer::Init(const void* key, int32_t size, const void* iv) {
  InitNew(key, size, iv, smSK);
}

// A count outside 4 to 13 selects the default of variant_, which must be set first. Call this
// before loading a key: Encode and Decode follow rounds_, but the schedule covers only the rounds
// it was built for.
void Cipher_Safer::SetRounds(int32_t rounds) {
  if (rounds >= 4 && rounds <= kMaxRounds) {
    rounds_ = rounds;
    return;
  }
  switch (variant_) {
    case smK40: case smSK40: rounds_ = 5; break;
    case smK64: case smSK64: rounds_ = 6; break;
    case smK128: case smSK128: rounds_ = 10; break;
    default: rounds_ = 8; break;
  }
}

void Cipher_Safer::InitNew(const void* key, int32_t size, const void* iv, SaferMode variant) {
  if (key == nullptr) return;
  InitBegin(&size);
  // smK and smSK leave the choice to the key length, by offset from the base, so the order of the
  // enum matters: 7 bytes with smSK give smSK + 2.
  if (variant == smK || variant == smSK) {
    int base = variant == smK ? smK : smSK;
    variant = static_cast<SaferMode>(base + (size <= 5 ? 1 : size <= 8 ? 2 : 3));
  }
  variant_ = variant;
  SetRounds(rounds_);
  Internal_InitTab();
  Internal_InitKey(key, size);
  InitEnd(iv);
}

void Cipher_Safer::Internal_InitTab() {
  uint32_t e = 1;
  // Powers of 45 modulo 257 and their inverse: i = 2 gives 2025 % 257 = 226, so exp[2] = 226 and
  // log[226] = 2. The 256 powers all differ, so each log entry is set.
  for (uint32_t i = 0; i < 256; ++i) {
    uint8_t v = static_cast<uint8_t>(e & 0xFF);  // 45^128 = 256 is kept as 0
    context_[kExpTab + i] = v;
    context_[kLogTab + v] = static_cast<uint8_t>(i);
    e = e * 45 % 257;
  }
}

void Cipher_Safer::Internal_InitKey(const void* key, int32_t size) {
  const uint8_t* k = static_cast<const uint8_t*>(key);
  const uint8_t* exp = &context_[kExpTab];
  // Each key half as nine bytes: eight key bytes and their parity byte.
  uint8_t half1[9] = {};
  uint8_t half2[9] = {};
  if (Is40(variant_)) {
    // The 40-bit key k1..k5 widened to the nine bytes of SAFER SK-40.
    uint8_t x[5] = {};
    std::memcpy(x, k, size < 5 ? static_cast<size_t>(size) : 5u);
    std::memcpy(half1, x, 5);
    half1[5] = x[0] ^ x[2] ^ 0x81;
    half1[6] = x[0] ^ x[3] ^ x[4] ^ 0x42;
    half1[7] = x[1] ^ x[2] ^ x[4] ^ 0x24;
    half1[8] = x[1] ^ x[3] ^ x[4] ^ 0x18;
    std::memcpy(half2, half1, 9);
    Wipe(x, sizeof x);
  } else {
    // Missing bytes stay zero: a 12-byte key fills half1 and four bytes of half2. InitBegin has
    // limited size to maxKeySize_, so at 16 the second copy still ends before the parity byte.
    std::memcpy(half1, k, size < 8 ? static_cast<size_t>(size) : 8u);
    if (size > 8) {
      std::memcpy(half2, k + 8, static_cast<size_t>(size - 8));
    } else {
      std::memcpy(half2, half1, 8);
    }
    for (int j = 0; j < 8; ++j) {
      half1[8] ^= half1[j];
      half2[8] ^= half2[j];
    }
  }

  const bool strong = IsStrengthened(variant_);
  uint8_t ka[9], kb[9];
  for (int j = 0; j < 9; ++j) {
    ka[j] = Rol8(half1[j], 5);
    kb[j] = half2[j];
  }
  uint8_t* out = &context_[kSchedule];
  for (int j = 0; j < 8; ++j) *out++ = kb[j];
  for (int i = 1; i <= rounds_; ++i) {
    for (int j = 0; j < 9; ++j) {
      ka[j] = Rol8(ka[j], 6);
      kb[j] = Rol8(kb[j], 6);
    }
    for (int j = 0; j < 8; ++j) {
      // The strengthened variants move the start over all nine bytes: round 1 takes ka[1] to
      // ka[8], round 2 ka[3] to ka[8], then ka[0] and ka[1]. The others never use the parity byte.
      // The largest bias index below is 18 * 13 + 7 + 10 = 251, inside the table.
      uint8_t base = strong ? ka[(j + 2 * i - 1) % 9] : ka[j];
      *out++ = static_cast<uint8_t>(base + exp[exp[(18 * i + j + 1) & 0xFF]]);
    }
    for (int j = 0; j < 8; ++j) {
      uint8_t base = strong ? kb[(j + 2 * i) % 9] : kb[j];
      *out++ = static_cast<uint8_t>(base + exp[exp[(18 * i + j + 10) & 0xFF]]);
    }
  }
  Wipe(half1, sizeof half1);
  Wipe(half2, sizeof half2);
  Wipe(ka, sizeof ka);
  Wipe(kb, sizeof kb);
}

namespace {

// Maps (x, y) to (2x + y, x + y) modulo 256: 3 and 5 become 11 and 8. The second step needs the
// new y, and Ipht undoes the steps in reverse order.
inline void Pht(uint8_t& x, uint8_t& y) {
  y = static_cast<uint8_t>(y + x);
  x = static_cast<uint8_t>(x + y);
}

inline void Ipht(uint8_t& x, uint8_t& y) {
  x = static_cast<uint8_t>(x - y);
  y = static_cast<uint8_t>(y - x);
}

}  // namespace

void Cipher_Safer::Encode(void* data) {
  uint8_t* p = static_cast<uint8_t*>(data);
  const uint8_t* exp = &context_[kExpTab];
  const uint8_t* log = &context_[kLogTab];
  const uint8_t* k = &context_[kSchedule];
  uint8_t a = p[0], b = p[1], c = p[2], d = p[3], e = p[4], f = p[5], g = p[6], h = p[7], t;
  for (int32_t r = 0; r < rounds_; ++r, k += 16) {
    a ^= k[0]; b += k[1]; c += k[2]; d ^= k[3];
    e ^= k[4]; f += k[5]; g += k[6]; h ^= k[7];
    a = exp[a] + k[8];  b = log[b] ^ k[9];
    c = log[c] ^ k[10]; d = exp[d] + k[11];
    e = exp[e] + k[12]; f = log[f] ^ k[13];
    g = log[g] ^ k[14]; h = exp[h] + k[15];
    Pht(a, b); Pht(c, d); Pht(e, f); Pht(g, h);
    Pht(a, c); Pht(e, g); Pht(b, d); Pht(f, h);
    Pht(a, e); Pht(b, f); Pht(c, g); Pht(d, h);
    t = b; b = e; e = c; c = t;
    t = d; d = f; f = g; g = t;
  }
  a ^= k[0]; b += k[1]; c += k[2]; d ^= k[3];
  e ^= k[4]; f += k[5]; g += k[6]; h ^= k[7];
  p[0] = a; p[1] = b; p[2] = c; p[3] = d; p[4] = e; p[5] = f; p[6] = g; p[7] = h;
}

void Cipher_Safer::Decode(void* data) {
  uint8_t* p = static_cast<uint8_t*>(data);
  const uint8_t* exp = &context_[kExpTab];
  const uint8_t* log = &context_[kLogTab];
  // Starts at the last half key, the one Encode applies after its rounds, and steps back 16 bytes
  // per round.
  const uint8_t* k = &context_[kSchedule] + 16 * rounds_;
  uint8_t a = p[0], b = p[1], c = p[2], d = p[3], e = p[4], f = p[5], g = p[6], h = p[7], t;
  h ^= k[7]; g -= k[6]; f -= k[5]; e ^= k[4];
  d ^= k[3]; c -= k[2]; b -= k[1]; a ^= k[0];
  for (int32_t r = 0; r < rounds_; ++r) {
    k -= 16;
    t = e; e = b; b = c; c = t;
    t = f; f = d; d = g; g = t;
    Ipht(a, e); Ipht(b, f); Ipht(c, g); Ipht(d, h);
    Ipht(a, c); Ipht(e, g); Ipht(b, d); Ipht(f, h);
    Ipht(a, b); Ipht(c, d); Ipht(e, f); Ipht(g, h);
    // Subtraction undoes addition, XOR undoes itself, and log and exp swap places. They are
    // inverse even at zero: exp[128] = 0 and log[0] = 128.
    h -= k[15]; g ^= k[14]; f ^= k[13]; e -= k[12];
    d -= k[11]; c ^= k[10]; b ^= k[9];  a -= k[8];
    h = log[h] ^ k[7]; g = exp[g] - k[6];
    f = exp[f] - k[5]; e = log[e] ^ k[4];
    d = log[d] ^ k[3]; c = exp[c] - k[2];
    b = exp[b] - k[1]; a = log[a] ^ k[0];
  }
  p[0] = a; p[1] = b; p[2] = c; p[3] = d; p[4] = e; p[5] = f; p[6] = g; p[7] = h;
}

// ---------------------------------------------------------------------------
// Cipher_Safer_K64 and Cipher_Safer_SK64

Cipher_Safer_K64::Cipher_Safer_K64() {
  variant_ = smK64;
  // The Cipher_Safer constructor has already sized the object with its own limit of 16 key bytes;
  // allocating again applies the 8 of this class.
  AllocateBuffers();
}
Cipher_Safer_K64::~Cipher_Safer_K64() = default;

void Cipher_Safer_K64::GetContext(int32_t* blockSize, int32_t* maxKeySize, int32_t* contextSize) {
  if (blockSize) *blockSize = 8;
  if (maxKeySize) *maxKeySize = 8;
  if (contextSize) *contextSize = 768;
}

void Cipher_Safer_K64::Init(const void* key, int32_t size, const void* iv) {
  InitNew(key, size, iv, smK64);
}

Cipher_Safer_SK64::Cipher_Safer_SK64() { variant_ = smSK64; }
Cipher_Safer_SK64::~Cipher_Safer_SK64() = default;

void Cipher_Safer_SK64::Init(const void* key, int32_t size, const void* iv) {
  // A fixed variant skips the choice by key length: a 5-byte key is padded with zeros here, not
  // widened like a 40-bit one.
  InitNew(key, size, iv, smSK64);
}
