/*
 * Turns a byte stream into six-byte requests and answers them from the simulator's registers.
 * OnBytes buffers input and finds frames by first byte and checksum, HandleFrame picks the reply,
 * and the overridable-looking steps OnIdentify, OnWrite and OnRead supply its outcome. Replies
 * start with 0xA0 or, when refused, 0xC0, plus the family code.
 */
#include "upssim.h"

namespace upssim {

namespace {
constexpr size_t kFrame = 6;
constexpr uint8_t kWrite = 0x01, kClearBits = 0x02, kSetBits = 0x03, kRead = 0x04,
                  kReadVariant = 0x05, kIdentify = 0xFE;
}  // namespace

RegisterMode::RegisterMode(const ModeOptions& options)
    : family_(options.family & 0x0F), addrChecksum_(options.Param("checksum", "sum") == "addr") {}

// Keeps the low byte of the sum. For FF FE 00 85 01 the full sum is 0x283, giving 0x83; the
// address-only form gives 0x86.
uint8_t RegisterMode::Checksum(const uint8_t* f, bool addrOnly) {
  unsigned sum = f[2] + f[3] + f[4];
  if (!addrOnly) sum += f[0] + f[1];
  return static_cast<uint8_t>(sum & 0xFF);
}

void RegisterMode::OnBytes(Sim& sim, const uint8_t* data, size_t n) {
  pending_.insert(pending_.end(), data, data + n);
  // Resynchronise on a plausible first byte; anything else is line noise.
  size_t at = 0;
  std::vector<uint8_t> noise;
  // A rejected frame loses one byte at a time, so a good frame starting inside it is still found.
  // Fewer than six bytes stay pending for the next call.
  while (pending_.size() - at >= kFrame) {
    const uint8_t* f = pending_.data() + at;
    bool start = f[0] == 0xFF || (f[0] & 0xF0) == 0xA0;
    if (!start || Checksum(f, addrChecksum_) != f[5]) {
      noise.push_back(f[0]);
      ++at;
      continue;
    }
    if (!noise.empty()) {
      sim.LogRequest(noise, "noise (no frame)");
      noise.clear();
    }
    HandleFrame(sim, f);
    at += kFrame;
  }
  if (!noise.empty()) sim.LogRequest(noise, "noise (no frame)");
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
}

void RegisterMode::HandleFrame(Sim& sim, const uint8_t* f) {
  const uint8_t command = f[1];
  const uint16_t addr = static_cast<uint16_t>((f[2] << 8) | f[3]);
  const uint8_t data = f[4];
  const uint8_t ok = static_cast<uint8_t>(0xA0 | family_);
  const uint8_t refused = static_cast<uint8_t>(0xC0 | family_);
  std::vector<uint8_t> request(f, f + kFrame);
  // The request never reaches the handlers, so registers keep their values. A read of 3 under
  // foreign family 2 yields A2 EE EE EE.
  if (foreignLeft_ > 0) {
    --foreignLeft_;
    sim.LogRequest(request, "answered by a foreign unit");
    std::vector<uint8_t> out{static_cast<uint8_t>(0xA0 | foreignFamily_)};
    if (command == kRead || command == kReadVariant) out.insert(out.end(), data, 0xEE);
    sim.Reply(std::move(out), "foreign family");
    return;
  }
  if (f[0] != 0xFF && f[0] != ok) {
    sim.LogRequest(request, "foreign family");
    sim.Reply({refused}, "refused");
    return;
  }
  switch (command) {
    case kIdentify:
      sim.LogRequest(request, "identify");
      sim.Reply({OnIdentify(sim, addr) ? ok : refused});
      return;
    case kWrite:
    case kClearBits:
    case kSetBits: {
      // Indexed by the command code, so the order must follow codes 1 to 3.
      static const char* names[] = {"", "write", "clear bits", "set bits"};
      sim.LogRequest(request, names[command]);
      sim.Reply({OnWrite(sim, command, addr, data) ? ok : refused});
      return;
    }
    case kRead:
    case kReadVariant: {
      sim.LogRequest(request, command == kRead ? "read" : "read variant");
      std::vector<uint8_t> out;
      if (!OnRead(sim, command, addr, data, &out)) {
        sim.Reply({refused}, "refused");
        return;
      }
      out.insert(out.begin(), ok);
      sim.Reply(std::move(out));
      return;
    }
    default:
      sim.LogRequest(request, "unknown command");
      sim.Reply({refused}, "refused");
  }
}

bool RegisterMode::OnWrite(Sim& sim, uint8_t command, uint16_t addr, uint8_t data) {
  uint8_t old = sim.Reg(addr);
  // For clear bits, data is the mask of bits to keep: 0x3C with 0xF0 becomes 0x30.
  uint8_t now = command == kWrite ? data : command == kClearBits ? (old & data) : (old | data);
  sim.SetReg(addr, now);
  return true;
}

bool RegisterMode::OnRead(Sim& sim, uint8_t command, uint16_t addr, uint8_t count,
                          std::vector<uint8_t>* out) {
  *out = sim.Regs(addr, count);
  return true;
}

}  // namespace upssim
