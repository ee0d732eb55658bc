// What a UPS offers, as the cloud device record carries it ("caps"): 29 flags,
// 1 when the UPS provides the value or command.
#pragma once

#include "flagrecord.h"

// One list of accessor names and JSON keys is turned into a record of int flags, each 0 after
// construction. KOR_FLAG_RECORD expands the list once each for accessors, members, toJson and the
// assignments behind all() and clear(), so a new row reaches all of them. The second name in a row
// is the JSON key and also forms the member name: X(HasIcBattery, hasICBattery) gives
// getHasIcBattery(), hasICBattery_ and "hasICBattery".
#define KOR_CAPABILITIES_FIELDS(X)                      \
  X(HasFamily, hasFamily)                               \
  X(HasModel, hasModel)                                 \
  X(HasVInput, hasVInput)                               \
  X(HasVOutput, hasVOutput)                             \
  X(HasIOutput, hasIOutput)                             \
  X(HasPOutput, hasPOutput)                             \
  X(HasFOutput, hasFOutput)                             \
  X(HasVBattery, hasVBattery)                           \
  X(HasCBattery, hasCBattery)                           \
  X(HasTemperature, hasTemperature)                     \
  X(HasVersion, hasVersion)                             \
  X(HasIcBattery, hasICBattery)                         \
  X(HasSetIcBattery, hasSetICBattery)                   \
  X(HasShutdownTimer, hasShutdownTimer)                 \
  X(HasPowerOnTimer, hasPowerOnTimer)                   \
  X(HasPowerOffTimer, hasPowerOffTimer)                 \
  X(HasManualShutdown, hasManualShutdown)               \
  X(HasProgPowerOn, hasProgPowerOn)                     \
  X(HasProgPowerOff, hasProgPowerOff)                   \
  X(HasSampVInput, hasSampVInput)                       \
  X(HasSampVOutput, hasSampVOutput)                     \
  X(HasSampIOutput, hasSampIOutput)                     \
  X(HasNominalVInput, hasNominalVInput)                 \
  X(HasNominalVOutput, hasNominalVOutput)               \
  X(HasNominalPOutput, hasNominalPOutput)               \
  X(HasNominalFOutput, hasNominalFOutput)               \
  X(HasNominalVBattery, hasNominalVBattery)             \
  X(HasSetDischargeBattery, hasSetDischargeBattery)     \
  X(HasChangeAutonomy, hasChangeAutonomy)

// Setters store the int they are given unchanged, so toJson sends that value even when it is
// neither 0 nor 1.
class Capabilities {
  // The macro ends in its private section, so a declaration added below it is private unless it
  // gets its own access label.
  KOR_FLAG_RECORD(Capabilities, KOR_CAPABILITIES_FIELDS)
};
