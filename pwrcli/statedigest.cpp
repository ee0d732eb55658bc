#include "statedigest.h"

#include <cstring>

namespace {

bool Bit(const uint8_t* bytes, int byte, int bit) { return (bytes[byte] >> bit) & 1; }

// Element 0 of a digest tells whether any other element is set.
void MarkAny(char* digest, int size) {
  for (int i = 1; i < size; ++i) {
    if (digest[i] != 0) {
      digest[0] = 1;
      return;
    }
  }
}

}  // namespace

void FillModeDigest(const StateChange& c, char* ev7) {
  memset(ev7, 0, 7);
  if (Bit(c.cleared, 0, 0)) {
    ev7[1] = 1;  // communication lost: nothing else counts
  } else if (Bit(c.current, 0, 0)) {
    if (Bit(c.set, 0, 1)) {
      ev7[5] = 1;  // on battery
    } else if (Bit(c.set, 0, 2)) {
      ev7[4] = 1;  // stand-by
    } else if (Bit(c.set, 0, 3)) {
      ev7[2] = 1;  // warning
    } else if (Bit(c.set, 0, 4)) {
      ev7[3] = 1;  // start-up
    } else if (((c.cleared[0] & 0x1E) != 0 || Bit(c.set, 0, 0)) && (c.current[0] & 0x1E) == 0) {
      ev7[6] = 1;  // back to normal operation
    }
  }
  MarkAny(ev7, 7);
}

void FillEventDigest(const StateChange& c, char* ev35) {
  memset(ev35, 0, 35);
  const uint8_t* s = c.set;
  const uint8_t* r = c.cleared;
  if (Bit(r, 0, 0)) {
    ev35[1] = 1;  // communication lost
  } else if (Bit(s, 0, 0)) {
    ev35[2] = 1;  // communication restored
  }
  if (!Bit(r, 0, 0) && Bit(c.current, 0, 0)) {
    for (int bit = 0; bit < 8; ++bit) {
      if (Bit(c.failSet, 0, bit)) ev35[3 + bit] = 1;
    }
    for (int bit = 0; bit < 3; ++bit) {
      if (Bit(c.failSet, 1, bit)) ev35[27 + bit] = 1;
    }
    ev35[17] = Bit(s, 0, 7);  // input not synchronised
    ev35[18] = Bit(s, 1, 4);  // low battery
    ev35[19] = Bit(s, 1, 5);  // input noise
    ev35[20] = Bit(s, 2, 0);  // remote control active
    ev35[21] = Bit(s, 1, 0);  // input synchronised
    ev35[22] = Bit(s, 1, 6);  // battery at maximum
    ev35[23] = Bit(s, 1, 7);  // shutdown timer active
    ev35[24] = Bit(s, 2, 3);  // fan failure
    if (Bit(s, 2, 2)) {
      ev35[25] = 1;  // check-up started
    } else if (Bit(r, 2, 2)) {
      ev35[26] = 1;  // check-up ended
    }
    const bool inputOut = (c.current[0] & 0x60) != 0 || (c.current[1] & 0x0E) != 0;
    const bool inputBack = (r[0] & 0x60) != 0 || (r[1] & 0x0E) != 0 || Bit(s, 0, 0);
    if (Bit(s, 1, 3)) {
      ev35[16] = 1;  // no input voltage
    } else if (inputBack && !inputOut) {
      ev35[11] = 1;  // input back to normal
    } else {
      ev35[12] = (s[0] & 0x60) != 0;  // input frequency out of range
      if (Bit(s, 1, 1)) {
        ev35[14] = 1;  // low input voltage
      } else if (Bit(s, 1, 2)) {
        ev35[15] = 1;  // high input voltage
      }
    }
  }
  MarkAny(ev35, 35);
}

int UpsMode(const uint8_t* state, const uint8_t* fail) {
  if (!Bit(state, 0, 0)) return 0;
  if (Bit(state, 0, 3)) return 1;
  if (Bit(state, 0, 4)) return 2;
  if (Bit(state, 0, 2)) return 3;
  if (Bit(state, 0, 1)) return 4;
  return 5;
}

int UpsCondition(const uint8_t* state, const uint8_t* fail) {
  if (!Bit(state, 0, 0)) return 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (Bit(fail, 0, bit)) return 1 + bit;
  }
  // The order of the checks is the order of importance, not of the numbers.
  struct Check {
    const uint8_t* bytes;
    int byte;
    int bit;
    int condition;
  };
  const Check checks[] = {
      {fail, 1, 1, 10},  {fail, 1, 0, 9},   {fail, 1, 2, 11},  {state, 0, 4, 12},
      {state, 1, 4, 13}, {state, 0, 7, 14}, {state, 0, 5, 15}, {state, 0, 6, 16},
      {state, 1, 1, 17}, {state, 1, 2, 18}, {state, 1, 3, 19},
  };
  for (const Check& check : checks) {
    if (Bit(check.bytes, check.byte, check.bit)) return check.condition;
  }
  return 20;
}
