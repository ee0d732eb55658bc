// Failures a UPS reports, as the cloud device record carries them ("failures"):
// 12 flags, 1 when the failure is present.
#pragma once

#include "flagrecord.h"

#define KOR_FAILURES_FIELDS(X)              \
  X(OverTemp, overTemp)                     \
  X(Internal, internal)                     \
  X(OverLoad, overLoad)                     \
  X(ShortCircuit, shortCircuit)             \
  X(Inverter, inverter)                     \
  X(Fan, fan)                               \
  X(Tiristor, tiristor)                     \
  X(EndBattery, endBattery)                 \
  X(LowVInput, lowVInput)                   \
  X(AbnormalVOutput, abnormalVOutput)       \
  X(HighPOutput, highPOutput)               \
  X(AbnormalVBattery, abnormalVBattery)

class Failures {
  KOR_FLAG_RECORD(Failures, KOR_FAILURES_FIELDS)
};
