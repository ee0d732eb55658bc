/*
 * Converts between an identifier and its eight stored bytes, and builds and reads back the
 * register exchange that fetches them. The exchange takes its port as two callables, so both USB
 * paths share one set of reply rules. A caller sends the built request first, then asks for the
 * reply.
 */
#include "upsid.h"

#include <cstring>

#include "thclass.h"

namespace hidlink {

namespace {
constexpr uint8_t kMarker[4] = {0x12, 0x34, 0x56, 0x78};
constexpr uint32_t kReplyDelayMs = 50;  // the unit's time to prepare a reply
}  // namespace

bool HasIdMarker(const uint8_t* idBytes) { return std::memcmp(idBytes + 4, kMarker, 4) == 0; }

uint32_t IdFromBytes(const uint8_t* idBytes) {
  // Each byte is widened before shifting, so a top byte of 0x80 or more cannot reach a sign bit.
  // Bytes 92 10 00 00 give 0x1092, or 4242.
  return uint32_t{idBytes[0]} | (uint32_t{idBytes[1]} << 8) | (uint32_t{idBytes[2]} << 16) |
         (uint32_t{idBytes[3]} << 24);
}

void IdToBytes(uint32_t id, uint8_t* idBytes) {
  for (int i = 0; i < 4; ++i) idBytes[i] = static_cast<uint8_t>(id >> (8 * i));
  std::memcpy(idBytes + 4, kMarker, 4);
}

void BuildRegisterRequest(uint8_t* frame, int family, int command, int count, int address) {
  frame[0] = static_cast<uint8_t>(0xA0 | (family & 0xFF));
  frame[1] = static_cast<uint8_t>(command);
  frame[2] = static_cast<uint8_t>(address >> 8);
  frame[3] = static_cast<uint8_t>(address);
  frame[4] = static_cast<uint8_t>(count);
  frame[5] = static_cast<uint8_t>(frame[0] + frame[1] + frame[2] + frame[3] + frame[4]);
}

bool ReadRegisterReply(const std::function<int(char*, int32_t)>& read,
                       const std::function<bool()>& purge, uint8_t* buffer, int count,
                       int* family) {
  if (family) *family = -1;
  Delay(kReplyDelayMs);
  const int n = read(reinterpret_cast<char*>(buffer), count + 1);
  // The purge runs even when nothing was read, so late bytes don't leak into the next exchange.
  if (!purge() || n <= 0) return false;
  // Set before the success check, so a refused request still reveals the unit's family.
  if (family) *family = buffer[0] & 0x0F;
  return n == count + 1 && (buffer[0] & 0xF0) == 0xA0;
}

}  // namespace hidlink
