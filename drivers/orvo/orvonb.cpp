/*
 * Finds and drives a UPS that is read and commanded through registers. Each successful port open
 * takes the next of two line settings, and GetFamilia then decides whether a known unit answers
 * there. After a read, UpsVarToNBVar turns the register image in upsCfg into nbVars, nbFalha and
 * nbEstado. Commands go the other way: a public method hands over a code with its parameters, and
 * WriteToNB has CommandSteps turn them into register steps and runs these. The output frequency
 * found by the last read also scales the next power-off time.
 */
#include "orvonb.h"

#include <algorithm>
#include <cmath>

using namespace lumora;

namespace {

constexpr double kCounterSpan = 16777216.0;  // 2^24: the counter overflows here
// Seconds per count of the wake-up counter, as the unit's clock has it (a 32-bit float).
constexpr float kTick = 5.904144f;

OrvoNB::Bytes Split(double counter) {
  // A time beyond the counter's reach takes the longest it can hold rather than wrapping
  // into a short one.
  const int64_t c = std::max<int64_t>(1, static_cast<int64_t>(std::trunc(counter)));
  return {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>((c >> 8) & 0xFF),
          static_cast<uint8_t>((c >> 16) & 0xFF)};
}

// Negative times count as 0, so the counters built from this do not pass 2^24. 3600 s gives about
// 609.7 counts.
double Ticks(int64_t seconds) {
  return static_cast<double>(static_cast<float>(std::max<int64_t>(seconds, 0))) / static_cast<double>(kTick);
}

// A frequency of 0, which OutputFrequency returns for equal calibration points, must not scale: it
// would wipe out the time in one direction and divide by zero in the other.
float FrequencyScale(float fOutput) {
  const float x = static_cast<float>(fOutput / 59.4);
  return x == 0 ? 1.0f : x;
}

// The counter runs up to 2^24, so the counts left are the distance to it: 98 FD FF is 16776600,
// which leaves 616.
double TicksLeft(uint8_t low, uint8_t mid, uint8_t high) {
  const uint32_t v = low + 256u * mid + 65536u * high;
  return static_cast<float>(kCounterSpan - v);
}

}  // namespace

// Stop() runs while the object is still a whole OrvoNB; in the base destructor, virtual calls
// would no longer reach this class.
OrvoNB::~OrvoNB() { Stop(); }

void OrvoNB::SetCapabilities() {
  DriverGuard guard(*this);
  NBSetBits(nbCaps, NB_CAPABILITIES_ALL);
}

void OrvoNB::Initialize() {
  GenNB::Initialize();
  baudRate = lineSettings[0].baud;
  dataBits = lineSettings[0].dataBits;
  stopBits = lineSettings[0].stopBits;
  parity = lineSettings[0].parity;
  readTimeout = lineSettings[0].timeout;
  retries = 3;
  replyDelay = 50;
  pollGap = 100;
  checksum = Checksum::Address;
  strictLine = false;
  identifyAddress = 0x008E;
  cancelTime = 5;
  nextSetting = 0;
  rememberedVInput = 110;
}

int OrvoNB::OpenCommPort() { return ConfigPortToNextParam() == 1 ? 1 : 0; }

// The setting index moves on only after the port is open and configured, whether or not a unit
// then answers there, so a silent 2400 baud is followed by 2560. The earlier ways out return 0 and
// keep the index.
int OrvoNB::ConfigPortToNextParam() {
  {
    DriverGuard guard(*this);
    upsCfg.Clear();
  }
  ClearUpsData();
  if (nextSetting > 1) nextSetting = 0;
  // A failed open keeps the index, so the same setting is tried next time.
  if (!commDL.OpenPort(portNumber)) return 0;
  const LineSetting& s = lineSettings[nextSetting];
  baudRate = s.baud;
  dataBits = s.dataBits;
  stopBits = s.stopBits;
  parity = s.parity;
  readTimeout = s.timeout;
  if (!commDL.ConfigPort(baudRate, dataBits, stopBits, parity, readTimeout)) return 0;
  commDL.SetPortDTR(0);
  commDL.SetPortRTS(1);
  if (Pause(100)) return 0;
  // Purged after the pause, so bytes that came in while the line settled are not taken for a
  // reply.
  commDL.PurgePort();
  nextSetting = nextSetting == 0 ? 1 : 0;
  return 1;
}

// Good answers must be consecutive: with three attempts, bad-good-good identifies a unit and
// good-bad-good does not. With a single attempt one answer is enough, as two could not be had.
int OrvoNB::GetFamilia(unsigned* family) {
  const int needed = retries == 1 ? 1 : 2;
  int inRow = 0;
  uint8_t answer = 0;
  for (int attempt = 0; attempt < retries && inRow < needed; ++attempt) {
    // An attempt whose request could not be sent leaves the previous answer standing.
    if (!PutNB(kIdentify, 1, identifyAddress)) continue;
    uint8_t byte = 0;
    GetNB(&byte, 0);
    // While a unit is identified, an answer naming another family is a bad reply.
    const uint8_t nibble = byte & 0xF0;
    // An error reply identifies the unit as well, since its low four bits carry the family too.
    if ((nibble == kReplyHeader || nibble == kErrorHeader) && FamilyAgrees(byte & 0x0F)) {
      ++inRow;
      answer = byte;
    } else {
      inRow = 0;
    }
  }
  if (inRow < needed) return 0;
  const unsigned code = answer & 0x0F;
  if (code != 10 && code != 13) return 0;
  {
    DriverGuard guard(*this);
    nbVars.family = static_cast<int16_t>(code);
  }
  *family = code;
  SetCapabilities();
  return 1;
}

int OrvoNB::GetModelo(int* model) {
  const var_ups* v = nullptr;
  if (ReadFromNB()) v = upsCfg.GetVarByName("MODELO");
  if (!HasBytes(v)) {
    *model = -2;
    return 0;
  }
  *model = VarModel(v);
  return 1;
}

OrvoNB::Bytes OrvoNB::SegToOrvoWakeUpTimer(int64_t seconds) { return Split(kCounterSpan - Ticks(seconds)); }

// 3600 s at 60.00182 Hz: 609.7 counts times 1.01013 is 615.9, so the counter is 16776600, sent as
// 98 FD FF.
OrvoNB::Bytes OrvoNB::SegToOrvoNightOffTimer(int64_t seconds, float fOutput) {
  return Split(kCounterSpan - Ticks(seconds) * FrequencyScale(fOutput));
}

// The time read back can exceed the one set, because Split rounds the counter down: 3600 s is
// stored as 610 counts left and comes back as 3601.
int32_t OrvoNB::OrvoWakeUpTimerToSeg(uint8_t low, uint8_t mid, uint8_t high) {
  return static_cast<int32_t>(std::trunc(TicksLeft(low, mid, high) * static_cast<double>(kTick)));
}

int32_t OrvoNB::OrvoWakeUpTimerToSeg(float low, float mid, float high) {
  return OrvoWakeUpTimerToSeg(LowByte(low), LowByte(mid), LowByte(high));
}

int32_t OrvoNB::OrvoNightOffTimerToSeg(uint8_t low, uint8_t mid, uint8_t high, float fOutput) {
  return static_cast<int32_t>(
      std::trunc(TicksLeft(low, mid, high) / FrequencyScale(fOutput) * static_cast<double>(kTick)));
}

int32_t OrvoNB::OrvoNightOffTimerToSeg(float low, float mid, float high, float fOutput) {
  return OrvoNightOffTimerToSeg(LowByte(low), LowByte(mid), LowByte(high), fOutput);
}

// A raw value equal to osc53 gives y = 53 and a result of 53.4318. Equal calibration points give 0
// instead of a division by zero.
float OrvoNB::OutputFrequency(float raw, float osc53, float osc57) {
  if (osc57 - osc53 == 0) return 0;
  // The unit counts an oscillator between two calibration points, 53 and 57 Hz.
  const float y = static_cast<float>((static_cast<double>(raw) - osc53) * 4 / (osc57 - osc53) + 53);
  return static_cast<float>(y * 0.9806 + 1.46);
}

void OrvoNB::UpsVarToNBVar() {
  // Everything this family drives starts clear.
  NBSetBits(nbFalha, 0);
  // Connected and calibrated are not derived from registers here, so they are carried over from
  // the previous state.
  NBSetBits(nbEstado, NBBits(nbEstado) & ((1u << NB_ESTADO_CONNECTED) | (1u << NB_ESTADO_CALIBRATED)));
  nbVars.nominalVBattery = 12;
  nbVars.nominalVInput = 110;
  nbVars.nominalVOutput = 110;
  nbVars.nominalPOutput = 0;
  nbVars.icBattery = 0;

  if (HasBytes(upsCfg.GetVarByName("MODELO")))
    nbVars.model = static_cast<int16_t>(VarModel(upsCfg.GetVarByName("MODELO")));
  const int model = nbVars.model;
  const bool odd = (model & 1) != 0;

  // FALHAS bit 0 is a state, not a failure. EVENTOS bit 1 and USUARIO bits 1, 4 and 6 are not
  // reported, and USUARIO bit 7 is read separately below.
  ApplyBits({
      {"FALHAS", 0, kState, NB_ESTADO_LOWBATTERY},
      {"FALHAS", 1, kFailure, NB_FALHA_OVERTEMP},
      {"FALHAS", 2, kFailure, NB_FALHA_ENDBATTERY},
      {"FALHAS", 3, kFailure, NB_FALHA_OVERLOAD},
      {"FALHAS", 4, kFailure, NB_FALHA_ABNORMALVOUTPUT},
      {"FALHAS", 5, kFailure, NB_FALHA_ABNORMALVBATTERY},
      {"FALHAS", 6, kFailure, NB_FALHA_INVERTER},
      {"FALHAS", 7, kFailure, NB_FALHA_SHORTCIRCUIT},
      {"EVENTOS", 0, kState, NB_ESTADO_NOBATTERY},
      {"EVENTOS", 2, kState, NB_ESTADO_OPCHECKUP},
      {"EVENTOS", 3, kState, NB_ESTADO_NOVINPUT},
      {"EVENTOS", 4, kState, NB_ESTADO_LOWVINPUT},
      {"EVENTOS", 5, kState, NB_ESTADO_HIGHVINPUT},
      {"EVENTOS", 6, kState, NB_ESTADO_OPBATTERY},
      {"EVENTOS", 7, kState, NB_ESTADO_HIGHPOUTPUT},
      {"USUARIO", 0, kState, NB_ESTADO_SYNCINPUT},
      {"USUARIO", 2, kState, NB_ESTADO_MOREBATTERY},
      {"USUARIO", 3, kState, NB_ESTADO_LESSBATTERY},
      {"USUARIO", 5, kState, NB_ESTADO_REMOTECONTROLACTIVE},
  });
  const bool timerActive = UpsBit("USUARIO", 7);

  // Measured values.
  nbVars.vInput = GetUpsVar("VENTRADA");
  nbVars.vOutput = GetUpsVar(odd ? "VSAIDAM2" : "VSAIDA");
  const float calibration = GetUpsVar("ISAIDACAL");
  nbVars.iOutput = GetUpsVar("ISAIDA") / (calibration == 0 ? 1 : calibration);
  nbVars.pOutput = GetUpsVar("PSAIDA");
  // Must come before the timer conversion below, which divides by the scale of this frequency.
  nbVars.fOutput = OutputFrequency(GetUpsVar("FSAIDA"), GetUpsVar("OSC53"), GetUpsVar("OSC57"));
  nbVars.vBattery = GetUpsVar("VBATERIA");
  nbVars.temperature = GetUpsVar("TEMPER");
  nbVars.cBattery = GetUpsVar("CARGABAT");
  nbVars.version = GetUpsVar("VERSAO");

  // Nominal voltages. Odd models are 220 V units; an even model follows its input, with
  // a dead band between 148 and 152 V so that a wavering mains does not flip it.
  if (odd) {
    nbVars.nominalVInput = nbVars.nominalVOutput = 220;
    rememberedVInput = 220;
  } else {
    if (rememberedVInput == 110 && nbVars.vInput >= 152)
      rememberedVInput = 220;
    else if (rememberedVInput == 220 && nbVars.vInput <= 148)
      rememberedVInput = 110;
    nbVars.nominalVInput = rememberedVInput;
  }

  // Battery; this family reports no UPS countdown.
  nbVars.nominalVBattery = model >= 8 && model <= 19 ? 24 : 12;
  nbVars.shutdownTimer = -1;

  // Charging current and the one counter, always reported as the power-off timer.
  if (HasBytes(upsCfg.GetVarByName("NVOLATIL"))) {
    if (UpsBit("NVOLATIL", 2)) nbVars.icBattery = 1;
    int32_t seconds = -1;
    if (timerActive) {
      seconds = OrvoNightOffTimerToSeg(GetUpsVar("WAKEUPLOW"), GetUpsVar("WAKEUPMID"), GetUpsVar("WAKEUPHI"),
                                       nbVars.fOutput);
      // A counter of 0 would mean 2^24 counts, some 98 million seconds at 60 Hz, and is reported
      // as no timer.
      if (seconds > 0xFFFFFF) seconds = -1;
    }
    nbVars.powerOffTimer = seconds;
  }

  // No waveforms; no input voltage reads 0.
  nbVars.sampVInput.count = nbVars.sampVOutput.count = nbVars.sampIOutput.count = 0;
  // Done last, because the nominal input above is decided on the measured voltage: a 0 there would
  // pull a remembered 220 back to 110.
  if (nbEstado.noVInput) nbVars.vInput = 0;
}

// An entry whose constant or register is not in the configuration is skipped. The register name is
// replaced in the entry itself, so later runs find it already changed.
void OrvoNB::InitializeNobreak(init_ups* entry) {
  const const_ups* c = upsCfg.GetConstByName(entry->constName.c_str());
  if (!c) return;
  // This family keeps the charging current and the mains sensitivity in one register.
  if (entry->varName == "ICARGABAT" || entry->varName == "ENVOLTREDE") entry->varName = "NVOLATIL";
  const var_ups* v = upsCfg.GetVarByName(entry->varName.c_str());
  if (!v) return;
  // kClearBits takes a mask of the bits to keep: 0xFE clears bit 0 alone.
  const uint8_t cmd = entry->operation == 1 ? kClearBits : entry->operation == 2 ? kSetBits : kWrite;
  Exchange(cmd, v->address, LowByte(c->value));
}

void OrvoNB::FinalizeNobreak(init_ups* entry) { InitializeNobreak(entry); }

bool OrvoNB::CommandSteps(std::vector<RegStep>* steps) {
  switch (command.command) {
    case NB_CMD_SHUTDOWN: {
      // These entries are sent at once, while the steps are being built, so they precede the delay
      // and are sent again on each run of a pending shutdown.
      for (uint32_t i = 0; i < upsCfg.GetInitCount(); ++i) FinalizeNobreak(upsCfg.GetInitByIndex(i));
      if (Param(1, 0) != 0) steps->push_back({kClearBits, "NVOLATIL", 0xFE});
      steps->push_back({kWrite, "CONTREGRES", ShutdownDelayByte(Param(0, 0))});
      return true;
    }
    case NB_CMD_PROGPOWEROFF:
    case NB_CMD_PROGPOWERON: {
      const int32_t seconds = Param(0, -1);
      const bool off = command.command == NB_CMD_PROGPOWEROFF;
      // The three counter bytes go out before the flag in USUARIO, so a timer is not switched on
      // with a half-written counter. A cancel writes cancelTime, 5 s or less than one count, which
      // becomes FF FF FF, and then clears the flag.
      const Bytes counter = seconds < 0 ? SegToOrvoWakeUpTimer(cancelTime)
                            : off       ? SegToOrvoNightOffTimer(seconds, nbVars.fOutput)
                                        : SegToOrvoWakeUpTimer(seconds);
      *steps = {{kWrite, "WAKEUPLOW", counter[0]},
                {kWrite, "WAKEUPMID", counter[1]},
                {kWrite, "WAKEUPHI", counter[2]},
                seconds >= 0 ? RegStep{kSetBits, "USUARIO", 0x80} : RegStep{kClearBits, "USUARIO", 0x7F}};
      return true;
    }
    case NB_CMD_DISCHARGE:
      *steps = {{kClearBits, "EVENTOS", 0xFD}, {kSetBits, "EVENTOS", 0x04}, {kSetBits, "GERAIS2", 0x80}};
      return true;
    case NB_CMD_AUTONOMY:
      if (Param(0, 0) != 0) {
        *steps = {{kClearBits, "USUARIO", 0xFB}};
      } else {
        // The capacity comes from the image of the last read, as the raw byte, and must be stored
        // before the USUARIO bit is cleared.
        const var_ups* fresh = upsCfg.GetVarByName("CAPBATNEW");
        const uint8_t capacity = HasBytes(fresh) ? static_cast<uint8_t>(fresh->raw[0]) : 0;
        *steps = {{kWrite, "CAPBATREF", capacity}, {kClearBits, "USUARIO", 0xF7}};
      }
      return true;
    case NB_CMD_POWERLOOKTIMER: {
      const uint8_t b = static_cast<uint8_t>(Param(0, 0));
      steps->push_back({kWrite, "TPOWERLO", b});
      if (b == 0) steps->push_back({kWrite, "PPOWERLO", 0});
      steps->push_back({kSetBits, "USUARIO", 0x40});
      return true;
    }
    default:
      return false;
  }
}

void OrvoNB::WriteToNB() {
  // An unknown code yields no steps, so it keeps this result and is dropped without anything being
  // sent.
  command.result = 1;
  std::vector<RegStep> steps;
  if (CommandSteps(&steps) && !RunCommandSteps(steps)) {
    command.result = 0;
    // Left pending: the whole command, from its first step, after the next reading cycle,
    // `retries` times in all; then its caller learns that it failed.
    if (command.runs < retries) {
      KeepCommandPending();
      return;
    }
  }
  DriverGuard guard(*this);
  command.command = -1;
}

// A negative delay survives the trip: -1 travels as 0xFFFFFFFF and CommandSteps takes it back into
// an int32_t, where it means cancel.
int OrvoNB::ProgPowerOff(int32_t delay) { return HandOver(NB_CMD_PROGPOWEROFF, {static_cast<uint32_t>(delay)}); }

int OrvoNB::DischargeBattery() { return HandOver(NB_CMD_DISCHARGE, {}); }

int OrvoNB::ChangeAutonomy(int expand) { return HandOver(NB_CMD_AUTONOMY, {static_cast<uint32_t>(expand)}); }

int OrvoNB::ProgPowerLookTimer(int value) {
  return HandOver(NB_CMD_POWERLOOKTIMER, {static_cast<uint32_t>(value)});
}
