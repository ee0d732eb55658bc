/*
 * Forwards key setup and buffer transforms to one owned SAFER SK-64 object and builds the file and
 * string transforms on the same buffer calls. Key and chain live in that object, so SetAlgorithm
 * and SetHashManager, which replace it, must come before InitKey. Buffer, file and string calls
 * all move one chain on; a new InitKey, or Done on the cipher object, starts it afresh.
 */
#include "ciphermanager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "fileutils.h"
#include "hashclass.h"

// ---------------------------------------------------------------------------
// HashManager

HashManager::~HashManager() = default;
HashClass* HashManager::GetHashObject() { return hash_; }
void HashManager::CalcBuffer(const void*, unsigned long) {}
void HashManager::CalcString(const char*) {}
void HashManager::CalcFile(const char*) {}
std::string HashManager::GetDigest() { return std::string(); }
void HashManager::SetDigest(const char*) {}
int32_t HashManager::GetDigestSize() { return 0; }
std::string HashManager::GetDigestString(int32_t) { return std::string(); }
void HashManager::SetAlgorithm(HashAlgorithm) {}
HashAlgorithm HashManager::GetAlgorithm() { return kHashNone; }

// ---------------------------------------------------------------------------
// CipherManager

CipherManager::CipherManager() { SetAlgorithm(kCipherSaferSK64); }
CipherManager::~CipherManager() = default;

// The new object has no key and its own default mode, so the stored mode is applied again and the
// caller must repeat InitKey.
void CipherManager::SetAlgorithm(CipherAlgorithm algorithm) {
  algorithm_ = algorithm;
  cipher_ = std::make_unique<Cipher_Safer_SK64>();
  cipher_->SetMode(mode_);
  cipher_->SetHash(hashManager_ ? hashManager_->GetHashObject() : nullptr);
}

CipherAlgorithm CipherManager::GetAlgorithm() { return algorithm_; }

void CipherManager::SetMode(CipherMode mode) {
  mode_ = mode;
  cipher_->SetMode(mode);
}

CipherMode CipherManager::GetMode() { return mode_; }

void CipherManager::SetHashManager(HashManager* manager) {
  hashManager_ = manager;
  SetAlgorithm(algorithm_);
}

HashManager* CipherManager::GetHashManager() { return hashManager_; }
CipherClass* CipherManager::GetCipherObject() { return cipher_.get(); }

int CipherManager::InitKey(const char* passphrase, const void* iv) {
  return cipher_->InitKey(passphrase, iv);
}

int CipherManager::InitKey(const char* passphrase) { return InitKey(passphrase, nullptr); }

int CipherManager::EncodeBuffer(const void* src, void* dst, unsigned long length) {
  // The cipher takes a signed 32-bit length; 2147483648 would become negative in the cast.
  if (length > static_cast<unsigned long>(INT32_MAX)) return 0;
  return cipher_->EncodeBuffer(src, dst, static_cast<int32_t>(length));
}

int CipherManager::DecodeBuffer(const void* src, void* dst, unsigned long length) {
  if (length > static_cast<unsigned long>(INT32_MAX)) return 0;
  return cipher_->DecodeBuffer(src, dst, static_cast<int32_t>(length));
}

bool CipherManager::EncodeFile(const char* in, const char* out) {
  return TransformFile(in, out, false);
}

bool CipherManager::DecodeFile(const char* in, const char* out) {
  return TransformFile(in, out, true);
}

namespace {

// Reads until the buffer is full or the file ends; -1 on a read error.
ssize_t ReadFull(int fd, uint8_t* buf, size_t size) {
  size_t have = 0;
  while (have < size) {
    ssize_t got = ::read(fd, buf + have, size - have);
    // A signal that interrupts the read before any byte arrives is no error, so the read is
    // repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(have);
}

}  // namespace

// Continues the chain as earlier calls left it. Output bytes go to the AtomicFile and replace out
// only at Commit.
bool CipherManager::TransformFile(const char* in, const char* out, bool decode) {
  if (in == nullptr || out == nullptr) return false;
  int fd = ::open(in, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  AtomicFile target;
  bool ok = target.Open(out);
  // Stays false for an empty input, which therefore never reaches Commit.
  bool any = false;
  // Pieces of whole blocks keep one chain across the file; only the last piece
  // may end in a part block.
  std::vector<uint8_t> buf(4096);
  // ReadFull keeps short reads from splitting a block: 10000 bytes arrive as 4096, 4096 and 1808,
  // and 4096 is 512 blocks of 8.
  while (ok) {
    ssize_t got = ReadFull(fd, buf.data(), buf.size());
    if (got < 0) ok = false;
    // End of file leaves ok true; a read error has already cleared it.
    if (got <= 0) break;
    any = true;
    int done = decode ? DecodeBuffer(buf.data(), buf.data(), static_cast<unsigned long>(got))
                      : EncodeBuffer(buf.data(), buf.data(), static_cast<unsigned long>(got));
    ok = done && target.Write(buf.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  return ok && any && target.Commit();
}

std::string CipherManager::EncodeString(const char* text) { return TransformString(text, false); }
std::string CipherManager::DecodeString(const char* text) { return TransformString(text, true); }

std::string CipherManager::TransformString(const char* text, bool decode) {
  if (text == nullptr || *text == '\0') return std::string();
  size_t n = std::strlen(text);
  // The extra zero byte ends the string built below even when the transformed bytes contain no
  // NUL.
  std::vector<char> buf(n + 1, '\0');
  int done = decode ? DecodeBuffer(text, buf.data(), n) : EncodeBuffer(text, buf.data(), n);
  if (!done) return std::string();
  return std::string(buf.data());
}
