/*
 * Keeps the last two images of a record and finds set or cleared bits by masking one with the
 * other. Queries at the recorded length leave the images alone, so both kinds can follow one
 * Update.
 */
#include "cmpbit.h"

#include <cstring>

CmpBit::~CmpBit() { Finalize(); }

int CmpBit::Initialize(const void* src, uint32_t len) {
  if (src == nullptr || len == 0) return 0;
  Finalize();
  const auto* bytes = static_cast<const uint8_t*>(src);
  previous_.assign(bytes, bytes + len);
  current_ = previous_;
  len_ = len;
  return 1;
}

int CmpBit::Update(const void* src) {
  if (len_ == 0 || src == nullptr) return 0;
  // After the swap current_ holds the older image, which the copy overwrites; both vectors stay
  // len_ bytes long.
  previous_.swap(current_);
  std::memcpy(current_.data(), src, len_);
  return 1;
}

int CmpBit::IsSetBits(void* out) { return len_ == 0 ? 0 : Changed(out, true); }

int CmpBit::IsResetBits(void* out) { return len_ == 0 ? 0 : Changed(out, false); }

void CmpBit::Finalize() {
  previous_.clear();
  current_.clear();
  len_ = 0;
}

int CmpBit::Update(const void* src, uint32_t len) {
  if (len != len_) return Initialize(src, len);
  return Update(src);
}

int CmpBit::IsSetBits(void* out, uint32_t len) {
  if (len != len_ && !Initialize(out, len)) return 0;
  return IsSetBits(out);
}

int CmpBit::IsResetBits(void* out, uint32_t len) {
  if (len != len_ && !Initialize(out, len)) return 0;
  return IsResetBits(out);
}

int CmpBit::Changed(void* out, bool rising) const {
  auto* dst = static_cast<uint8_t*>(out);
  bool any = false;
  for (uint32_t i = 0; i < len_; ++i) {
    // With previous 0101 and current 0011, rising gives 0010 and falling gives 0100.
    uint8_t bits = rising ? (current_[i] & ~previous_[i]) : (previous_[i] & ~current_[i]);
    if (bits) any = true;
    if (dst) dst[i] = bits;
  }
  return any ? 1 : 0;
}
