// Readings of the UPS state bits for people: the event digests that tell a
// client what changed since its last look (a 7-element digest of operating-mode
// changes and a 35-element digest of failure and input changes), and the mode
// and condition of one state. Pure functions over the 4 state bytes (E0-E3) and
// 2 failure bytes (F0-F1) of nb_estado_flags and nb_falha_flags.
#pragma once

#include <cstdint>

// Bit images of one change: the current state, the state and failure bits newly
// set, and those newly cleared, since the previous update.
struct StateChange {
  uint8_t current[4];
  uint8_t set[4];
  uint8_t cleared[4];
  uint8_t failSet[2];
};

// Fills the 7 elements (zeroed first); element 0 is set when any other is.
void FillModeDigest(const StateChange& change, char* ev7);
// Fills the 35 elements (zeroed first); element 0 is set when any other is.
void FillEventDigest(const StateChange& change, char* ev35);

// 0 no communication, 1 warning, 2 start-up, 3 stand-by, 4 on battery, 5 on mains.
int UpsMode(const uint8_t* state, const uint8_t* fail);
// 0 no communication, 1 to 19 the first failure or input condition found, 20 none.
int UpsCondition(const uint8_t* state, const uint8_t* fail);
