#include "halverethestab.h"

#include <cmath>

using namespace lumora;

namespace {

bool AcceptHalvereth(unsigned family) { return family == 6; }

}  // namespace

HalverethEstab::~HalverethEstab() {
  // The polling thread calls this class's operations: it must end before they go.
  Stop();
}

void HalverethEstab::SetCapabilities() {
  DriverGuard guard(*this);
  NBSetBits(nbCaps, 0x03BF756Fu);
}

int HalverethEstab::GetFamilia(unsigned* family) { return Identify(family, AcceptHalvereth); }

int HalverethEstab::DischargeBattery() { return 1; }

bool HalverethEstab::NominalOf(int model, float* power, float* volts) {
  // Models 16 to 23 repeat 0 to 7.
  static const float kPower[] = {1000, 1000, 1500, 1500, 2200, 2200, 3200, 3200};
  const int row = model >= 16 ? model - 16 : model;
  if (model < 0 || model > 23 || row > 7) {
    *power = 0;
    *volts = 0;
    return false;
  }
  *power = kPower[row];
  *volts = (row & 1) ? 220 : 110;
  return true;
}

void HalverethEstab::UpsVarToNBVar() {
  auto set = [](bool bit, auto&& apply) {
    if (bit) apply();
  };

  // Bits this family drives start clear; a stabiliser has no battery.
  NBSetBits(nbFalha, 0);
  uint32_t state = NBBits(nbEstado);
  state &= ~(0xFFFEu | (1u << NB_ESTADO_REMOTECONTROLACTIVE) | (1u << NB_ESTADO_OPCHECKUP) |
             (1u << NB_ESTADO_FAN));
  NBSetBits(nbEstado, state);
  nbEstado.calibrated = 1;
  nbVars.nominalVBattery = 0;
  nbVars.nominalVInput = 110;
  nbVars.iOutput = 0;
  nbVars.vBattery = 0;
  nbVars.cBattery = 100;
  nbVars.icBattery = 0;

  // Model.
  if (HasBytes(upsCfg.GetVarByName("MODELO")))
    nbVars.model = static_cast<int16_t>(VarModel(upsCfg.GetVarByName("MODELO")));

  // Failures (bit 0 unused).
  set(UpsBit("FALHAS", 1), [&] { nbFalha.overTemp = 1; });
  set(UpsBit("FALHAS", 2), [&] { nbFalha.lowVInput = 1; });
  set(UpsBit("FALHAS", 3), [&] { nbFalha.overLoad = 1; });
  set(UpsBit("FALHAS", 4), [&] { nbFalha.highPOutput = 1; });
  set(UpsBit("FALHAS", 5), [&] { nbFalha.abnormalVOutput = 1; });
  set(UpsBit("FALHAS", 6), [&] { nbFalha.tiristor = 1; });
  set(UpsBit("FALHAS", 7), [&] { nbFalha.internal = 1; });

  // Events (bits 0, 4 and 6 unused).
  set(UpsBit("EVENTOS", 1), [&] { nbEstado.noSyncInput = 1; });
  set(UpsBit("EVENTOS", 2), [&] { nbEstado.lowVInput = 1; });
  set(UpsBit("EVENTOS", 3), [&] { nbEstado.highVInput = 1; });
  set(UpsBit("EVENTOS", 5), [&] { nbEstado.fan = 1; });
  set(UpsBit("EVENTOS", 7), [&] { nbEstado.highFInput = 1; });

  // Operating state, countdown and timer enables, mains voltage.
  set(UpsBit("ESTADOS", 4), [&] { nbEstado.opStandby = 1; });
  set(UpsBit("ESTADOS", 6), [&] { nbEstado.opStartup = 1; });
  set(UpsBit("GERAIS3", 4), [&] { nbEstado.shutdownTimerActive = 1; });
  set(UpsBit("GERAIS2", 3), [&] { nbEstado.remoteControlActive = 1; });
  set(UpsBit("GERAIS2", 5), [&] { nbVars.nominalVInput = 220; });

  // Start-up debounce.
  DebounceStartup();

  // Measured values; the input register reads on a scale of its own per mains voltage.
  if (nbEstado.opStartup) {
    nbVars.vInput = nbVars.vOutput = nbVars.pOutput = nbVars.fOutput = 0;
    nbVars.temperature = nbVars.version = 0;
  } else {
    const double factor = nbVars.nominalVInput == 220 ? 1.148 : 0.605;
    nbVars.vInput = static_cast<float>(GetUpsVar("VENTRADA") * factor);
    nbVars.vOutput = GetUpsVar("VSAIDA");
    nbVars.pOutput = GetUpsVar("PSAIDA");
    nbVars.fOutput = GetUpsVar("FSAIDA");
    nbVars.temperature = GetUpsVar("TEMPER");
    nbVars.version = GetUpsVar("VERSAO");
  }

  // Nominal values, countdown and the timers on the one wake-up counter.
  NominalOf(nbVars.model, &nbVars.nominalPOutput, &nbVars.nominalVOutput);
  nbVars.shutdownTimer =
      nbEstado.shutdownTimerActive ? static_cast<int32_t>(std::trunc(GetUpsVar("CONTREGRES"))) : -1;
  DecodeTimers();

  // Waveforms; what the unit does not deliver reads 0.
  ReadSamples();
  if (nbEstado.opStandby) nbVars.vOutput = 0;
  if (nbEstado.noVInput) nbVars.vInput = 0;

  // Off, waiting for the programmed power-on.
  if (nbEstado.opStartup) {
    nbEstado.lowBattery = nbEstado.maxBattery = nbEstado.shutdownTimerActive = 0;
    nbEstado.highFInput = nbEstado.lowFInput = nbEstado.noSyncInput = nbEstado.syncInput = 0;
    nbEstado.opWarning = nbEstado.opBattery = nbEstado.opStandby = nbEstado.noiseInput = 0;
    nbEstado.noVInput = nbEstado.remoteControlActive = nbEstado.highVInput = nbEstado.lowVInput = 0;
    nbEstado.calibrated = 1;
  }
}

LumoraNB::ControlRegs HalverethEstab::Controls() const { return {"GERAIS3", "GERAIS3", 0x80, 0x01, 0}; }
