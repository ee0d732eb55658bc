// The Vesk family for upssim: a unit that broadcasts its status frame on its own and never
// listens. See MakeVeskMode.
#pragma once

#include <memory>

#include "upssim.h"

namespace upssim {

// Broadcasts every `period` ms (default 200) an n-byte frame (`length`, default 30, 6-256):
//   55 55 A0|family reg[3] reg[4] ... reg[n-3] hi lo
// with hi = (s >> 8) & FF, lo = ((s >> 8) + s) & FF over the sum s of bytes 0..n-3; the
// registers are the frame positions, register 3 is the model (option `model`). With option
// `rate` set, a host whose line runs at another rate receives garbled bytes (never 0x55).
// Events: badcheck [N], foreign FAMILY [N], raw BYTE...
std::unique_ptr<Mode> MakeVeskMode(const ModeOptions& options);

}  // namespace upssim
