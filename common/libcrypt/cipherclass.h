// Block-cipher classes of the cipher library: an abstract block cipher with key
// setup from a passphrase through a hash, two chaining modes and buffer
// operations, and the SAFER family (K-40/64/128 and the strengthened SK
// variants). The legacy log reader deciphers whole files with SAFER SK-64 in
// the chained mode; the other variants and modes have no user in the suite.
// A cipher object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class HashClass;

// Chaining modes. cmChained: C = E(P xor F), F ^= C, a final part of n bytes
// is combined with E(F); cmECB: every block on its own. Any other value makes
// the buffer operations fail.
enum CipherMode : int { cmChained = 0, cmECB = 4 };

class CipherClass {
 public:
  // Starts a key setup: wipes the cipher and clamps *keySize to 0..maximum key
  // size; nothing when keySize is NULL.
  virtual void InitBegin(int32_t* keySize);
  // Ends a key setup: the initial vector is a copy of iv, or without iv the
  // encryption of the wiped vector (all 0xFF); the chain starts from it.
  virtual void InitEnd(const void* iv);
  // Wipes vectors, work block and context (and the flags).
  virtual void Protect();
  virtual void SetFlag(int bit, bool on);
  virtual void GetContext(int32_t* blockSize, int32_t* maxKeySize, int32_t* contextSize);
  virtual ~CipherClass();
  // Sets the key (size bytes) and the initial vector (NULL: derived from the key).
  virtual void Init(const void* key, int32_t size, const void* iv) = 0;
  // Ends the current chain; the next buffer operation starts from the initial vector.
  virtual void Done();
  // Enciphers or deciphers one block in place.
  virtual void Encode(void* block) = 0;
  virtual void Decode(void* block) = 0;
  // Key from a passphrase: the first bytes of its digest under the cipher's
  // hash. 0 without a passphrase or a hash object.
  virtual int InitKey(const char* passphrase, const void* iv);
  // Transforms length bytes from src to dst (may be the same buffer) in the
  // current mode, continuing the chain of the previous call; 0 for length < 1,
  // a NULL buffer or a mode that transforms nothing.
  virtual int DecodeBuffer(const void* src, void* dst, int32_t length);
  virtual int EncodeBuffer(const void* src, void* dst, int32_t length);
  virtual void SetMode(CipherMode mode);
  virtual CipherMode GetMode();
  // Uses hash (not owned); NULL makes the cipher create and own a RIPEMD-256.
  virtual void SetHash(HashClass* hash);

  // Flag bits.
  enum { kFlagKeySet = 0, kFlagInitialised = 1 };
  bool GetFlag(int bit) const { return (flags_ >> bit) & 1u; }

 protected:
  CipherClass() = default;
  // Sizes the buffers by GetContext and wipes them; each concrete class's
  // constructor calls it once its own GetContext is in force.
  void AllocateBuffers();

  int32_t maxKeySize_ = 0;
  int32_t blockSize_ = 0;
  int32_t contextSize_ = 0;
  std::vector<uint8_t> work_;
  std::vector<uint8_t> iv_;
  std::vector<uint8_t> context_;  // the cipher's tables and key schedule
  std::vector<uint8_t> feedback_;
  uint32_t flags_ = 0;
  CipherMode mode_ = cmChained;
  HashClass* hash_ = nullptr;
  bool ownsHash_ = false;

 private:
  int Transform(const void* src, void* dst, int32_t length, bool decode);
};

// SAFER variants: with smK and smSK the key size chooses 40, 64 or 128 bits.
enum SaferMode : int {
  smK = 0,
  smK40 = 1,
  smK64 = 2,
  smK128 = 3,
  smSK = 4,
  smSK40 = 5,
  smSK64 = 6,
  smSK128 = 7
};

// SAFER with a key of up to 16 bytes; Init uses the SK variant chosen by key size.
class Cipher_Safer : public CipherClass {
 public:
  Cipher_Safer();
  void GetContext(int32_t* blockSize, int32_t* maxKeySize, int32_t* contextSize) override;
  ~Cipher_Safer() override;
  void Init(const void* key, int32_t size, const void* iv) override;
  void Encode(void* block) override;
  void Decode(void* block) override;
  // The key schedule for the set rounds into the context.
  virtual void Internal_InitKey(const void* key, int32_t size);
  // The tables 45^i mod 257 and its logarithm.
  virtual void Internal_InitTab();
  // Full key setup in the given variant; nothing for a NULL key.
  virtual void InitNew(const void* key, int32_t size, const void* iv, SaferMode variant);
  // 4 to 13 rounds are kept; anything else becomes the variant's default
  // (5 for 40-bit, 6 for 64-bit, 10 for 128-bit keys, else 8).
  virtual void SetRounds(int32_t rounds);

 protected:
  int32_t rounds_ = 0;  // 0 until set: the variant's default applies at key setup
  SaferMode variant_ = smSK;
};

class Cipher_Safer_K64 : public Cipher_Safer {
 public:
  Cipher_Safer_K64();
  void GetContext(int32_t* blockSize, int32_t* maxKeySize, int32_t* contextSize) override;
  ~Cipher_Safer_K64() override;
  void Init(const void* key, int32_t size, const void* iv) override;
};

class Cipher_Safer_SK64 : public Cipher_Safer_K64 {
 public:
  Cipher_Safer_SK64();
  ~Cipher_Safer_SK64() override;
  void Init(const void* key, int32_t size, const void* iv) override;
};
