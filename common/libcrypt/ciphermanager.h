// Front ends of the cipher library. CipherManager owns one cipher object
// (always SAFER SK-64, whatever the algorithm value) and forwards key setup and
// buffer operations to it, with file and string helpers on top; the legacy log
// reader is its user. HashManager is an empty shell kept for the cipher
// manager's hash hook: it computes nothing and hands out no hash object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cipherclass.h"

class HashClass;

// Only kCipherSaferSK64 has a meaning; every value selects SAFER SK-64.
enum CipherAlgorithm : int { kCipherSaferSK64 = 6 };
// No hash algorithm is implemented behind HashManager.
enum HashAlgorithm : int { kHashNone = 0 };

class HashManager {
 public:
  virtual ~HashManager();
  virtual HashClass* GetHashObject();  // always NULL
  virtual void CalcBuffer(const void* data, unsigned long length);
  virtual void CalcString(const char* text);
  virtual void CalcFile(const char* path);
  virtual std::string GetDigest();  // always ""
  virtual void SetDigest(const char* digest);
  virtual int32_t GetDigestSize();  // always 0
  virtual std::string GetDigestString(int32_t format);  // always ""
  virtual void SetAlgorithm(HashAlgorithm algorithm);
  virtual HashAlgorithm GetAlgorithm();  // always 0

 private:
  HashClass* hash_ = nullptr;
};

class CipherManager {
 public:
  CipherManager();
  virtual ~CipherManager();
  // Key from a passphrase (see CipherClass::InitKey); 1 on success.
  virtual int InitKey(const char* passphrase, const void* iv);
  virtual int InitKey(const char* passphrase);
  // Transforms the file in into out (replaced as a whole once complete), one
  // chain over the whole file; false for a NULL name, an unreadable or empty
  // input, or a failed transform or write (out is then left as it was).
  virtual bool EncodeFile(const char* in, const char* out);
  virtual bool DecodeFile(const char* in, const char* out);
  // As CipherClass; 0 also for a length beyond 2 GiB.
  virtual int EncodeBuffer(const void* src, void* dst, unsigned long length);
  virtual int DecodeBuffer(const void* src, void* dst, unsigned long length);
  // Transforms strlen(text) bytes; the result stops at the first NUL of the
  // output. "" for a NULL or empty text or a failed transform.
  virtual std::string EncodeString(const char* text);
  virtual std::string DecodeString(const char* text);
  // Stores the value and creates a new SAFER SK-64 cipher with the stored mode
  // and the hash manager's hash object (its own RIPEMD-256 when there is none).
  virtual void SetAlgorithm(CipherAlgorithm algorithm);
  virtual CipherAlgorithm GetAlgorithm();
  virtual void SetMode(CipherMode mode);
  virtual CipherMode GetMode();
  // Not owned; the cipher is created anew.
  virtual void SetHashManager(HashManager* manager);
  virtual HashManager* GetHashManager();
  virtual CipherClass* GetCipherObject();

 private:
  bool TransformFile(const char* in, const char* out, bool decode);
  std::string TransformString(const char* text, bool decode);

  std::unique_ptr<CipherClass> cipher_;
  CipherAlgorithm algorithm_ = static_cast<CipherAlgorithm>(0);
  CipherMode mode_ = cmChained;
  HashManager* hashManager_ = nullptr;
};
