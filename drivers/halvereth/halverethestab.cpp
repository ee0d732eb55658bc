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
  // Bits this family drives start clear; a stabiliser has no battery.
  ClearDrivenBits();
  nbEstado.calibrated = 1;
  nbVars.nominalVBattery = 0;
  nbVars.nominalVInput = 110;
  nbVars.iOutput = 0;
  nbVars.vBattery = 0;
  nbVars.cBattery = 100;
  nbVars.icBattery = 0;

  if (HasBytes(upsCfg.GetVarByName("MODELO")))
    nbVars.model = static_cast<int16_t>(VarModel(upsCfg.GetVarByName("MODELO")));

  // FALHAS bit 0 and EVENTOS bits 0, 4 and 6 mean nothing on a stabiliser.
  ApplyBits({
      {"FALHAS", 1, kFailure, NB_FALHA_OVERTEMP},
      {"FALHAS", 2, kFailure, NB_FALHA_LOWVINPUT},
      {"FALHAS", 3, kFailure, NB_FALHA_OVERLOAD},
      {"FALHAS", 4, kFailure, NB_FALHA_HIGHPOUTPUT},
      {"FALHAS", 5, kFailure, NB_FALHA_ABNORMALVOUTPUT},
      {"FALHAS", 6, kFailure, NB_FALHA_TIRISTOR},
      {"FALHAS", 7, kFailure, NB_FALHA_INTERNAL},
      {"EVENTOS", 1, kState, NB_ESTADO_NOSYNCINPUT},
      {"EVENTOS", 2, kState, NB_ESTADO_LOWVINPUT},
      {"EVENTOS", 3, kState, NB_ESTADO_HIGHVINPUT},
      {"EVENTOS", 5, kState, NB_ESTADO_FAN},
      {"EVENTOS", 7, kState, NB_ESTADO_HIGHFINPUT},
      {"ESTADOS", 4, kState, NB_ESTADO_OPSTANDBY},
      {"ESTADOS", 6, kState, NB_ESTADO_OPSTARTUP},
      {"GERAIS3", 4, kState, NB_ESTADO_SHUTDOWNTIMERACTIVE},
      {"GERAIS2", 3, kState, NB_ESTADO_REMOTECONTROLACTIVE},
  });
  if (UpsBit("GERAIS2", 5)) nbVars.nominalVInput = 220;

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

  // Off, waiting for the programmed power-on: a stabiliser reports no battery operation.
  if (nbEstado.opStartup) {
    const uint32_t hidden = kHiddenInStartup | (1u << NB_ESTADO_OPBATTERY) | (1u << NB_ESTADO_NOVINPUT);
    NBSetBits(nbEstado, (NBBits(nbEstado) & ~hidden) | (1u << NB_ESTADO_CALIBRATED));
  }
}

LumoraNB::ControlRegs HalverethEstab::Controls() const { return {"GERAIS3", "GERAIS3", 0x80, 0x01, 0}; }
