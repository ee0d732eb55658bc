// Operating state of a UPS, as the cloud device record carries it ("status"):
// 24 flags, 1 while the condition holds.
#pragma once

#include "flagrecord.h"

// Holds the list of states once, as pairs of a capitalized and a lower-case name, and builds the
// record class from it. The list is a macro that applies its parameter X to each pair, so a new
// state is one more line here. Each line but the last needs its closing backslash, or the list
// ends early.
#define KOR_STATUS_FIELDS(X)                        \
  X(Connected, connected)                           \
  X(OpStartup, opStartup)                           \
  X(OpBattery, opBattery)                           \
  X(OpStandby, opStandby)                           \
  X(OpCheckup, opCheckup)                           \
  X(OpWarning, opWarning)                           \
  X(NoVInput, noVInput)                             \
  X(LowVInput, lowVInput)                           \
  X(HighVInput, highVInput)                         \
  X(LowFInput, lowFInput)                           \
  X(HighFInput, highFInput)                         \
  X(NoSyncInput, noSyncInput)                       \
  X(SyncInput, syncInput)                           \
  X(NoiseInput, noiseInput)                         \
  X(HighPOutput, highPOutput)                       \
  X(LowBattery, lowBattery)                         \
  X(MaxBattery, maxBattery)                         \
  X(NoBattery, noBattery)                           \
  X(OldBattery, oldBattery)                         \
  X(MoreBattery, moreBattery)                       \
  X(LessBattery, lessBattery)                       \
  X(ShutdownTimerActive, shutdownTimerActive)       \
  X(RemoteControlActive, remoteControlActive)       \
  X(NoCalibrated, noCalibrated)

// The list is handed over by name, without parentheses, so it is not expanded here with a wrong X.
class Status {
  KOR_FLAG_RECORD(Status, KOR_STATUS_FIELDS)
};
