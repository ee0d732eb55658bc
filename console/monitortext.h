// What the text-mode monitor writes into its value fields, computed from one
// snapshot of the client library: the status line, the firmware text and the
// measured values with their positions. No terminal here, so the texts can be
// checked on their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "upsdriver.h"

namespace monitortext {

// One snapshot as PWRSrvGetState delivers it.
struct Snapshot {
  nb_capabilities caps{};
  nb_variaveis vars{};
  nb_estado_flags state{};
  nb_falha_flags fail{};
  int32_t timerId = -1;
  uint32_t timerMs = 0xFFFFFFFFu;
};

// A text to write at (row, col).
struct Placed {
  int row;
  int col;
  std::string text;
};

// State byte 0 bit 0.
bool Communicating(const Snapshot& s);
// Mode, condition and, while a countdown runs, " - Cont.Regress: HH:MM:SS".
std::string StatusText(const Snapshot& s);
// "HH:MM:SS" of a remainder in milliseconds (each part at least two digits).
std::string CountdownText(uint32_t ms);
// The firmware version in three characters, with " (equipamento descalibrado)"
// while the calibrated bit (state byte 2 bit 1) is clear.
std::string FirmwareText(const Snapshot& s);
// The seven measured values (rows 12 to 18): each value with its unit where its
// capability bit is set, the "N/A" text where not; the zero texts at column 22
// while the UPS does not communicate and for a value that reads 0.
std::vector<Placed> ValueTexts(const Snapshot& s, bool communicating);

}  // namespace monitortext
