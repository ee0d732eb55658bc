// HalverethEstab: the driver of the Halvereth voltage stabilisers (family 6). They speak the
// Lumora register protocol but have no battery, so their status registers and values differ
// and there is no battery test. halverethdrv creates one in Start.
#pragma once

#include "lumoranb.h"

class HalverethEstab : public LumoraNB {
 public:
  HalverethEstab() = default;
  ~HalverethEstab() override;

  // Everything but output current, battery voltage and charge, charging current and
  // nominal battery voltage (0x03BF756F).
  void SetCapabilities() override;
  // The Lumora identification, driving family 6 only.
  int GetFamilia(unsigned* family) override;
  void UpsVarToNBVar() override;
  // A stabiliser has no battery to test: 1 at once, nothing sent.
  int DischargeBattery() override;

  // Countdown and both timer enables live in "GERAIS3" (no power-on without mains).
  ControlRegs Controls() const override;
  // Nominal output power and voltage of a model; false (0, 0) when unknown.
  static bool NominalOf(int model, float* power, float* volts);
};
