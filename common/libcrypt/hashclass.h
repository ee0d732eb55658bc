// Hash classes of the cipher library: an abstract hash, the common part of the
// MD4-style hashes (byte counting, 64-byte blocks, length padding) and
// RIPEMD-256. The one user is the cipher's key setup (CipherClass::InitKey),
// which turns the legacy logs' passphrase into a key. A hash object is used by
// one thread at a time.
#pragma once

#include <cstdint>

class HashClass {
 public:
  // Hook around Init and Done; returns b and does nothing else.
  virtual bool Protect(bool b);
  virtual ~HashClass();
  // Bytes of the digest; 0 for a class that computes nothing.
  virtual int32_t DigestKeySize();
  // Starts a new digest.
  virtual void Init();
  // Ends the digest; DigestKey then holds it.
  virtual void Done();
  virtual void Calc(const void* data, int32_t length) = 0;
  // The digest bytes (DigestKeySize of them), writable so that the cipher's key
  // setup can wipe them; NULL for a class that computes nothing.
  virtual void* DigestKey();
};

// Common part of MD4-style hashes: little-endian words, 64-byte blocks, padding
// with 0x80, zeros and the bit length. Computes nothing by itself.
class Hash_MD4 : public HashClass {
 public:
  ~Hash_MD4() override;
  int32_t DigestKeySize() override;
  void Init() override;
  void Done() override;
  // Feeds length bytes; nothing for length <= 0 or NULL data.
  void Calc(const void* data, int32_t length) override;
  // The state words in little-endian byte order.
  void* DigestKey() override;
  // Compresses one block of sixteen little-endian words into the state.
  virtual void Transform(const uint32_t* block);

 protected:
  uint32_t count_ = 0;  // bytes fed since Init; the bit length is exact below 512 MiB
  uint8_t buffer_[64] = {};
  uint32_t state_[8] = {};
};

// RIPEMD-256: two RIPEMD-128 lines that exchange a chaining word after each round.
class Hash_RipeMD256 : public Hash_MD4 {
 public:
  ~Hash_RipeMD256() override;
  int32_t DigestKeySize() override;  // 32
  void Init() override;
  void Transform(const uint32_t* block) override;
};
