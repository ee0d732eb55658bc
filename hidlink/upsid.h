// The UPS identifier as a unit keeps it, and the register exchange that reads it. A unit
// holds the identifier in registers 0xFFE0-0xFFE3 (least significant byte first) followed
// by the marker 0x12 0x34 0x56 0x78 in 0xFFE4-0xFFE7; identifier 0 with the marker is a
// unit that has not been named yet. Both USB paths read it with the drivers' 6-byte
// register request; HID units also show the eight bytes as their feature report.
#pragma once

#include <cstdint>
#include <functional>

namespace hidlink {

constexpr int kIdAddress = 0xFFE0;
constexpr int kReadCommand = 4;
constexpr int kIdBytes = 8;
constexpr int kRequestSize = 6;

// Whether the eight identifier bytes end with the marker.
bool HasIdMarker(const uint8_t* idBytes);
// The identifier in the first four of the eight bytes.
uint32_t IdFromBytes(const uint8_t* idBytes);
// The eight bytes that store id with its marker.
void IdToBytes(uint32_t id, uint8_t* idBytes);

// A register request: 0xA0 | family, command, address high and low, count, and the sum of
// those five bytes modulo 256.
void BuildRegisterRequest(uint8_t* frame, int family, int command, int count, int address);

// Reads the reply to a register request of `count` data bytes through a port's read and
// purge: waits 50 ms, reads count + 1 bytes, then purges. *family (when given) gets the
// status byte's low nibble, -1 when nothing came. True when the whole reply came, the
// status byte says success (high nibble 0xA) and the purge succeeded.
bool ReadRegisterReply(const std::function<int(char*, int32_t)>& read,
                       const std::function<bool()>& purge, uint8_t* buffer, int count,
                       int* family);

}  // namespace hidlink
