#include "lumoraproto.h"

#include <algorithm>
#include <cmath>

namespace lumora {

Frame MakeFrame(int family, uint8_t command, uint32_t address, uint8_t data, Checksum sum) {
  Frame f = {static_cast<uint8_t>(family < 0 ? 0xFF : (kReplyHeader | (family & 0xFF))), command,
             static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), data, 0};
  unsigned total = f[2] + f[3] + f[4];
  if (sum == Checksum::Frame) total += f[0] + f[1];
  f[5] = static_cast<uint8_t>(total);
  return f;
}

void SpreadRange(UpsClass& cfg, uint32_t address, const uint8_t* data, uint32_t n) {
  for (uint32_t offset = 0; offset < n;) {
    const var_ups* first = cfg.GetVarByAddr(address + offset, 0);
    uint32_t take = 0;
    if (first) {
      take = std::min(first->size, n - offset);
      // Every variable at this address gets the same bytes (none for a size-0 variable).
      cfg.SetVarByAddr(address + offset, reinterpret_cast<const char*>(data + offset),
                       static_cast<int32_t>(take));
    }
    offset += std::max<uint32_t>(take, 1);
  }
}

bool HasBytes(const var_ups* v) { return v && !v->raw.empty(); }

float VarValue(const var_ups* v) {
  if (!HasBytes(v)) return 0;
  const float value = (static_cast<uint8_t>(v->raw[0]) + v->offset) * v->multiplier;
  return value < 0 ? 0 : value;
}

int VarModel(const var_ups* v) {
  if (!HasBytes(v)) return 0;
  const double model = (static_cast<int8_t>(v->raw[0]) + static_cast<double>(v->offset)) *
                       static_cast<double>(v->multiplier);
  return static_cast<int>(std::trunc(std::clamp(model, -32768.0, 32767.0)));
}

bool VarBit(const var_ups* v, int bit) {
  return HasBytes(v) && ((static_cast<uint8_t>(v->raw[0]) >> bit) & 1);
}

uint8_t LowByte(double value) {
  if (!std::isfinite(value)) return 0;
  // Beyond 16 bits only the low byte matters, and it is the same after any whole number of
  // wraps; the clamp only keeps the conversion defined.
  const double t = std::trunc(std::clamp(value, -2147483648.0, 2147483647.0));
  return static_cast<uint8_t>(static_cast<int64_t>(t) & 0xFF);
}

void BuildSamples(const var_ups* v, nb_sample_block* block) {
  if (!v || v->raw.size() < 2) return;
  const int n = static_cast<int>(std::min<size_t>(v->raw.size(), 255));
  std::vector<int> s(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) s[i] = static_cast<uint8_t>(v->raw[v->reverse ? n - 1 - i : i]);

  // Only every second sample carries a value; each gap takes the value of the sample that
  // precedes it (code 1: values at even positions) or follows it (code 2: at odd positions).
  if (v->fill == 1) {
    for (int i = 1; i < n; i += 2) s[i] = s[i - 1];
  } else if (v->fill == 2) {
    for (int i = 0; i < n; i += 2) s[i] = i + 1 < n ? s[i + 1] : s[i - 1];
  }

  const int half = n / 2;
  // One half-wave stands for both: samples 1..half-2 and half+1..n-2 mirror each other.
  const int span = std::min(half - 2, n - 2 - half);
  for (int j = 0; j < span; ++j) {
    if (v->mirror == 1) s[half + 1 + j] = s[1 + j];
    if (v->mirror == 2) s[1 + j] = s[half + 1 + j];
  }

  block->count = n;
  for (int i = 0; i < n; ++i) {
    const double scaled = i < half ? (s[i] + static_cast<double>(v->offset)) * v->multiplier
                                   : (s[i] + static_cast<double>(v->offset2)) * v->multiplier2;
    block->samples[i] = LowByte(scaled + 127);
  }
}

uint8_t ShutdownDelayByte(int32_t delay) {
  if (delay < 0 || delay > NB_LUMORA_MAX_SHUTDOWN_DELAY) return NB_LUMORA_MAX_SHUTDOWN_DELAY;
  return static_cast<uint8_t>(delay + (delay & 1));
}

bool RunSteps(UpsClass& cfg, const std::vector<RegStep>& steps, int tries,
              const std::function<bool(uint8_t, uint32_t, uint8_t)>& send) {
  for (const RegStep& step : steps) {
    const var_ups* v = cfg.GetVarByName(step.var);
    if (!v) continue;
    bool done = false;
    for (int attempt = 0; attempt < std::max(tries, 1) && !done; ++attempt)
      done = send(step.command, v->address, step.data);
    if (!done) return false;
  }
  return true;
}

}  // namespace lumora
