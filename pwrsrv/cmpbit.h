// CmpBit: finds which bits of a small record changed between two images. The
// monitor server runs one over the UPS failure bits and one over the state bits
// to turn every 200 ms image into events; the client libraries use it the same
// way on the state they receive. Self-contained (no other unit of the suite),
// so that every deliverable that needs it compiles this one file.
#pragma once

#include <cstdint>
#include <vector>

class CmpBit {
 public:
  CmpBit() = default;
  virtual ~CmpBit();
  CmpBit(const CmpBit&) = delete;
  CmpBit& operator=(const CmpBit&) = delete;

  // Both images become copies of len bytes of src; 0 (nothing changed) for a
  // null src or len 0.
  virtual int Initialize(const void* src, uint32_t len);
  // previous = current, current = copy of src; 0 when not initialised or src is null.
  virtual int Update(const void* src);
  // Bits set now that were clear before (current AND NOT previous), written to
  // out (len bytes) when out is not null; 1 when any such bit exists.
  virtual int IsSetBits(void* out);
  // Bits clear now that were set before (previous AND NOT current).
  virtual int IsResetBits(void* out);
  // Frees both images; the detector is uninitialised again.
  virtual void Finalize();
  // The same operations for a record of len bytes: a length other than the
  // recorded one first initialises both images from the given buffer, so the
  // first Update(src, len) reports no change.
  virtual int Update(const void* src, uint32_t len);
  virtual int IsSetBits(void* out, uint32_t len);
  virtual int IsResetBits(void* out, uint32_t len);

  uint32_t GetLength() const { return len_; }

 private:
  // Compares the images byte by byte: `rising` selects set bits, else cleared bits.
  int Changed(void* out, bool rising) const;

  std::vector<uint8_t> previous_;
  std::vector<uint8_t> current_;
  uint32_t len_ = 0;
};
