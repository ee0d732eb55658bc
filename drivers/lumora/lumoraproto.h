// The register protocol that the Lumora, Halvereth and Orvo drivers share: 6-byte requests
// that identify a unit, read blocks of its byte registers and write, clear or set bits of
// one register. Here are the pieces that do not depend on the line: the request frame, the
// hand-out of a read block to the description's variables, the value rules of description
// variables, the waveform post-processing and the one-byte shutdown delay.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "upsclass.h"
#include "upsdriver.h"

namespace lumora {

// Command codes of byte 1 of a request.
enum : uint8_t {
  kWrite = 0x01,        // register = data
  kClearBits = 0x02,    // register = register AND data
  kSetBits = 0x03,      // register = register OR data
  kRead = 0x04,         // data registers from the address on
  kReadVariant = 0x05,  // the same, for ranges with a non-zero read variant
  kIdentify = 0xFE,
};
constexpr uint8_t kReplyHeader = 0xA0;  // accepted; low nibble = family
constexpr uint8_t kErrorHeader = 0xC0;  // refused

// Which bytes the checksum (byte 5) adds up: Lumora units check bytes 0 to 4, Orvo units
// only the address and data bytes 2 to 4.
enum class Checksum { Frame, Address };

using Frame = std::array<uint8_t, 6>;

// [0xA0 | family, or 0xFF while the family is -1] [command] [address hi] [address lo] [data]
// [checksum].
Frame MakeFrame(int family, uint8_t command, uint32_t address, uint8_t data, Checksum sum);

// Hands the n bytes read from `address` on to the variables: at each address the first
// variable registered there takes up to its size in bytes (none for size 0), its companions
// at the same address get a copy, and an address without a variable takes one byte.
void SpreadRange(UpsClass& cfg, uint32_t address, const uint8_t* data, uint32_t n);

// True when the variable exists and holds at least one byte.
bool HasBytes(const var_ups* v);
// (first byte, unsigned, + offset) x multiplier as a 32-bit float; 0 for a missing or empty
// variable and for a negative result.
float VarValue(const var_ups* v);
// Model number: (first byte taken as signed + offset) x multiplier, truncated toward zero.
int VarModel(const var_ups* v);
// Bit `bit` of the first byte; false for a missing or empty variable.
bool VarBit(const var_ups* v, int bit);
// The value truncated toward zero to 16 bits, low byte kept (how register bytes are made
// from floats throughout the protocol).
uint8_t LowByte(double value);

// The waveform of a sample variable into `block`: nothing when it holds fewer than 2 bytes;
// otherwise its bytes (at most 255) as samples, reversed, gap-filled and mirrored as its
// codes say, then scaled around 127 (first half with offset/multiplier, second half with
// offset2/multiplier2).
void BuildSamples(const var_ups* v, nb_sample_block* block);

// The delay byte of the UPS shutdown countdown register: 0 to 254 seconds, an odd value raised
// by one. A delay that does not fit (above 254, or negative: "as long as possible") gives
// 254, never its low byte, so a long delay cannot turn into a short one.
uint8_t ShutdownDelayByte(int32_t delay);

// One register step of a command: a request to the address of a named variable.
struct RegStep {
  uint8_t command;  // kWrite, kClearBits or kSetBits
  const char* var;
  uint8_t data;
};

// Runs the steps in order through `send` (the request and its reply; true when both
// succeeded), skipping steps whose variable the description lacks. A step that fails is sent
// again, up to `tries` times in all: every step writes a value or sets or clears bits, so
// repeating one whose reply was lost leaves the register as one execution would, and one
// line error does not end the command. A step that fails every try ends the sequence: false.
// True when every step was done.
bool RunSteps(UpsClass& cfg, const std::vector<RegStep>& steps, int tries,
              const std::function<bool(uint8_t command, uint32_t address, uint8_t data)>& send);

}  // namespace lumora
