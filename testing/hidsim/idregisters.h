// The UPS identifier as simulated units keep it: registers 0xFFE0-0xFFE3 hold the
// identifier (least significant byte first), 0xFFE4-0xFFE7 the marker 0x12 0x34 0x56 0x78.
#pragma once

#include <cstdint>
#include <vector>

#include "upssim.h"

namespace hidsim {

constexpr uint32_t kIdRegister = 0xFFE0;

// Stores id; without hasId the marker is cleared as well.
inline void StoreId(upssim::Sim& sim, bool hasId, uint32_t id) {
  std::vector<uint8_t> bytes(8, 0);
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(id >> (8 * i));
  if (hasId) {
    bytes[4] = 0x12;
    bytes[5] = 0x34;
    bytes[6] = 0x56;
    bytes[7] = 0x78;
  }
  sim.SetRegs(kIdRegister, bytes);
}

// The stored identifier; false when the marker is missing.
inline bool LoadId(const upssim::Sim& sim, uint32_t* id) {
  const std::vector<uint8_t> b = sim.Regs(kIdRegister, 8);
  *id = uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
  return b[4] == 0x12 && b[5] == 0x34 && b[6] == 0x56 && b[7] == 0x78;
}

}  // namespace hidsim
