// Simulated units of the register-protocol families, on the register layout of the
// installation's description files (upscfg01.cfg ... upscfg15.cfg):
//   lumora     families 1, 2, 4, 5, 7, 8, 9, 15 (identify at 0x0085, checksum over bytes 0-4)
//   halvereth  the family-6 voltage stabiliser (same protocol, no battery)
//   orvo       families 10 and 13 (identify at 0x008E, checksum over bytes 2-4); put the
//              unit behind a rate gate with --baud 2560 (or "baud 2560")
// Each unit runs its own clock: the UPS shutdown countdown, the wake-up counter of the
// programmed power-off and power-on, and what happens when they run out. A programmed
// power-on that finds the output off and the mains away waits for their return, unless the
// unit's power-on-without-mains bit is set (only the Lumora units have one); the log notes it.
#pragma once

#include <memory>

#include "upssim.h"

namespace upssim {

std::unique_ptr<Mode> MakeLumoraMode(const ModeOptions& options);
std::unique_ptr<Mode> MakeHalverethMode(const ModeOptions& options);
std::unique_ptr<Mode> MakeOrvoMode(const ModeOptions& options);

}  // namespace upssim
