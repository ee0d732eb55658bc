/*
 * Converts a PwrSrvState to and from the reply layouts that different program versions exchange.
 * The version functions pick a layout, and the encode and decode entry points then select its
 * reply type and bit masks for shared templates. Fields common to the layouts go through
 * EncodeCommon and DecodeCommon, the rest through the tail functions. Decoding merges flag words
 * into the state it is given, so bits a layout does not carry keep their earlier value.
 */
#include "pwrsrvproto.h"

#include <cstring>
#include <vector>

#include "convutils.h"
#include "strutils.h"

namespace {

// Bits of the state and failure words that each layout carries.
constexpr uint32_t kState25 = 0x01FFFFFFu;  // bytes 0-2, byte 3 bit 0
constexpr uint32_t kState20 = 0x000FFFFFu;  // bytes 0-1, byte 2 bits 0-3
constexpr uint32_t kFail11 = 0x07FFu;
constexpr uint32_t kFail8 = 0x00FFu;
constexpr uint32_t kCaps26 = 0x03FFFFFFu;

// Writes the lowest byte first whatever the machine's byte order: 0x000ABCDE in 3 bytes gives DE
// BC 0A. bytes may be at most 4, since shifting a 32-bit value by 32 or more is undefined.
void PutBits(uint8_t* to, size_t bytes, uint32_t value) {
  for (size_t i = 0; i < bytes; ++i) to[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetBits(const uint8_t* from, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint32_t>(from[i]) << (8 * i);
  return value;
}

// Gives 0 for -5 and 256 for 300. Decoding applies it too, because a received count may hold any
// value.
int32_t ClampCount(int32_t count) { return count < 0 ? 0 : (count > 256 ? 256 : count); }

void EncodeSamples(const nb_sample_block& from, getstate_samples& to) {
  to.count = ClampCount(from.count);
  // The whole array is copied whatever the count, so entries beyond count travel as well.
  std::memcpy(to.samples, from.samples, sizeof to.samples);
}

void DecodeSamples(const getstate_samples& from, nb_sample_block& to) {
  to.count = ClampCount(from.count);
  std::memcpy(to.samples, from.samples, sizeof to.samples);
}

void EncodeCommon(const PwrSrvState& in, getstate_common& c) {
  PutBits(c.caps, 4, NBBits(in.caps) & kCaps26);
  const nb_variaveis& v = in.vars;
  c.family = v.family;
  c.model = v.model;
  c.vInput = v.vInput;
  c.vOutput = v.vOutput;
  c.iOutput = v.iOutput;
  c.pOutput = v.pOutput;
  c.fOutput = v.fOutput;
  c.vBattery = v.vBattery;
  c.temperature = v.temperature;
  c.cBattery = v.cBattery;
  c.version = v.version;
  c.icBattery = v.icBattery;
  c.shutdownTimer = v.shutdownTimer;
  c.powerOnTimer = v.powerOnTimer;
  c.powerOffTimer = v.powerOffTimer;
  c.nominalVBattery = v.nominalVBattery;
  c.nominalVInput = v.nominalVInput;
  c.nominalPOutput = v.nominalPOutput;
  c.nominalVOutput = v.nominalVOutput;
  std::memcpy(c.name, v.name, sizeof c.name);
  // A name that fills the field loses its last byte to the terminator.
  c.name[sizeof c.name - 1] = '\0';
  EncodeSamples(v.sampVInput, c.sampVInput);
  EncodeSamples(v.sampVOutput, c.sampVOutput);
  EncodeSamples(v.sampIOutput, c.sampIOutput);
}

void DecodeCommon(const getstate_common& c, PwrSrvState* out) {
  // Replaces just the 26 carried bits: 0xFC000001 in out and 0x00000002 received give 0xFC000002.
  NBSetBits(out->caps, (NBBits(out->caps) & ~kCaps26) | (GetBits(c.caps, 4) & kCaps26));
  nb_variaveis& v = out->vars;
  v.family = c.family;
  v.model = c.model;
  v.vInput = c.vInput;
  v.vOutput = c.vOutput;
  v.iOutput = c.iOutput;
  v.pOutput = c.pOutput;
  v.fOutput = c.fOutput;
  v.vBattery = c.vBattery;
  v.temperature = c.temperature;
  v.cBattery = c.cBattery;
  v.version = c.version;
  v.icBattery = c.icBattery;
  v.shutdownTimer = c.shutdownTimer;
  v.powerOnTimer = c.powerOnTimer;
  v.powerOffTimer = c.powerOffTimer;
  v.nominalVBattery = c.nominalVBattery;
  v.nominalVInput = c.nominalVInput;
  v.nominalPOutput = c.nominalPOutput;
  v.nominalVOutput = c.nominalVOutput;
  std::memcpy(v.name, c.name, sizeof v.name);
  // The received name may lack a terminator, so one is forced here too.
  v.name[sizeof v.name - 1] = '\0';
  DecodeSamples(c.sampVInput, v.sampVInput);
  DecodeSamples(c.sampVOutput, v.sampVOutput);
  DecodeSamples(c.sampIOutput, v.sampIOutput);
}

// The tail fields shared by the layouts, whatever their offsets.
template <typename Reply>
void EncodeTail(const PwrSrvState& in, Reply& r, uint32_t stateMask, uint32_t failMask) {
  // The field's own size sets how many bytes are written, and the mask which bits survive. State
  // 0x01234567 under kState20 becomes 0x00034567, so the first three bytes are 67 45 03.
  PutBits(r.state, sizeof r.state, NBBits(in.state) & stateMask);
  PutBits(r.fail, sizeof r.fail, NBBits(in.fail) & failMask);
  r.timerId = in.timerId;
  r.remaining = in.remaining;
  r.fullDischarge = in.fullDischarge;
}

template <typename Reply>
void DecodeTail(const Reply& r, PwrSrvState* out, uint32_t stateMask, uint32_t failMask) {
  // As with the capability bits, what the mask leaves out stays as it was: under kFail8, bits 8 to
  // 10 of out->fail are untouched.
  NBSetBits(out->state, (NBBits(out->state) & ~stateMask) |
                            (GetBits(r.state, sizeof r.state) & stateMask));
  NBSetBits(out->fail,
            (NBBits(out->fail) & ~failMask) | (GetBits(r.fail, sizeof r.fail) & failMask));
  out->timerId = r.timerId;
  out->remaining = r.remaining;
  out->fullDischarge = r.fullDischarge;
}

template <typename Reply>
uint32_t Encode(const PwrSrvState& in, void* data, uint32_t stateMask, uint32_t failMask) {
  Reply r;
  // Clears bytes that no field assignment reaches, so no leftover memory goes out with the reply.
  std::memset(&r, 0, sizeof r);
  EncodeCommon(in, r.common);
  EncodeTail(in, r, stateMask, failMask);
  // Building the reply in a local and copying it lets data have any alignment. The caller must
  // provide room for the full size of the layout.
  std::memcpy(data, &r, sizeof r);
  return sizeof r;
}

template <typename Reply>
void Decode(const void* data, PwrSrvState* out, uint32_t stateMask, uint32_t failMask) {
  Reply r;
  // Reads the full reply size without a length check; the caller must make sure that data holds
  // PwrSrvLayoutSize(layout) bytes.
  std::memcpy(&r, data, sizeof r);
  DecodeCommon(r.common, out);
  DecodeTail(r, out, stateMask, failMask);
}

}  // namespace

uint32_t PwrSrvLayoutSize(PwrSrvLayout layout) {
  switch (layout) {
    case PWRSRV_LAYOUT_V6: return sizeof(getstate_v6_response);
    case PWRSRV_LAYOUT_V51: return sizeof(getstate_v51_response);
    case PWRSRV_LAYOUT_V501: return sizeof(getstate_v501_response);
    case PWRSRV_LAYOUT_V4: return sizeof(getstate_v4_response);
  }
  return 0;
}

// Compares major and minor as numbers: "6.1" and "7.0" give V6, "6.0" and "5.1" give V51, "5.0"
// and "4.0" give V501. A version with fewer than two parts counts as 5.0. V4 is never chosen here.
PwrSrvLayout PwrSrvLayoutForClient(const std::string& clientVersion) {
  std::vector<std::string> parts;
  Tokenize(parts, clientVersion.c_str(), '.');
  int32_t major = 5;
  int32_t minor = 0;
  if (parts.size() >= 2) {
    major = StrToIntDef(parts[0], 5);
    minor = StrToIntDef(parts[1], 0);
  }
  if (major > 6 || (major == 6 && minor > 0)) return PWRSRV_LAYOUT_V6;
  if ((major == 5 && minor > 0) || (major == 6 && minor <= 0)) return PWRSRV_LAYOUT_V51;
  return PWRSRV_LAYOUT_V501;
}

// Matches text, not numbers. Only exactly "4.0" gives V4, while the other tests look at the first
// three characters, so "5.0.2" gives V501. Whatever matches none of them is taken as V6.
PwrSrvLayout PwrSrvLayoutForServer(const std::string& serverVersion) {
  if (serverVersion == "4.0") return PWRSRV_LAYOUT_V4;
  const std::string head = serverVersion.substr(0, 3);
  if (head == "5.0") return PWRSRV_LAYOUT_V501;
  if (head == "5.1" || head == "6.0") return PWRSRV_LAYOUT_V51;
  return PWRSRV_LAYOUT_V6;
}

// V6 carries 25 state bits and the others 20; V6 and V51 carry 11 failure bits, V501 and V4 carry
// 8. The result is the number of bytes written, or 0 with data untouched for an unlisted layout.
uint32_t PwrSrvEncodeState(PwrSrvLayout layout, const PwrSrvState& in, void* data) {
  switch (layout) {
    case PWRSRV_LAYOUT_V6: return Encode<getstate_v6_response>(in, data, kState25, kFail11);
    case PWRSRV_LAYOUT_V51: return Encode<getstate_v51_response>(in, data, kState20, kFail11);
    case PWRSRV_LAYOUT_V501: return Encode<getstate_v501_response>(in, data, kState20, kFail8);
    case PWRSRV_LAYOUT_V4: return Encode<getstate_v4_response>(in, data, kState20, kFail8);
  }
  return 0;
}

// The layout and masks must match those used for encoding, or fields are read from the wrong
// offsets. Give out a defined value first, since uncarried bits are kept; an unlisted layout
// leaves it unchanged.
void PwrSrvDecodeState(PwrSrvLayout layout, const void* data, PwrSrvState* out) {
  switch (layout) {
    case PWRSRV_LAYOUT_V6: Decode<getstate_v6_response>(data, out, kState25, kFail11); break;
    case PWRSRV_LAYOUT_V51: Decode<getstate_v51_response>(data, out, kState20, kFail11); break;
    case PWRSRV_LAYOUT_V501: Decode<getstate_v501_response>(data, out, kState20, kFail8); break;
    case PWRSRV_LAYOUT_V4: Decode<getstate_v4_response>(data, out, kState20, kFail8); break;
  }
}
