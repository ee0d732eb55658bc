/*
 * Drives UPS units through named registers: it identifies the unit, converts the registers read
 * into the state image and turns commands into ordered register writes. Identify stores the
 * family, and that number then selects capabilities, status bit meanings, nominal values and
 * control registers. UpsVarToNBVar works in a fixed order: status bits, start-up debounce,
 * measured values, timers, and last the masking of what start-up hides. Callers only hand commands
 * over; the polling thread runs them in WriteToNB, which sends the steps that CommandSteps builds.
 * Power-on and power-off share one 24-bit wake-up counter, so programming one disables the other.
 */
#include "lumoranb.h"

#include <algorithm>
#include <cmath>
#include <cstring>


using namespace lumora;

namespace {

constexpr uint32_t kCounterSpan = 16777216;  // 2^24: the wake-up counter overflows here

// Codes are a low nibble, 0 to 15. Family 6 belongs to HalverethEstab; a family accepted here
// without a table in NominalOf reports nominal values of 0.
bool AcceptLumora(unsigned family) { return family != 6 && family != 10; }

}  // namespace

// The polling thread uses this object's members, so it has to end before they are destroyed. For a
// HalverethEstab this is the second Stop, after the one in its own destructor.
LumoraNB::~LumoraNB() { LumoraNB::Stop(); }

// These families swap two FALHAS bits and keep their timer enables in "GERAIS" instead of
// "USUARIO". False while no family is identified (-1).
bool LumoraNB::GFamily() const {
  const int f = nbVars.family;
  return f == 4 || f == 5 || f == 9 || f == 15;
}

// Depends on nbVars.family, so Identify stores the family before calling it; with family -1 all
// capabilities are reported. The reduced mask leaves out bits 11 and 22.
void LumoraNB::SetCapabilities() {
  const int f = nbVars.family;
  const bool noCharging = f == 2 || f == 4 || f == 5 || f == 7 || f == 15;
  DriverGuard guard(*this);
  NBSetBits(nbCaps, noCharging ? 0x03BFF7FFu : NB_CAPABILITIES_ALL);
}

void LumoraNB::Initialize() {
  // The base comes first because it sets its own port defaults (9600, 40 ms), which the lines
  // below replace.
  GenNB::Initialize();
  baudRate = 2400;
  dataBits = 8;
  stopBits = 0;
  parity = 'N';
  readTimeout = 50;
  retries = 3;
  replyDelay = 50;
  pollGap = 100;
  checksum = Checksum::Frame;
  strictLine = true;
  identifyAddress = 0x0085;
  startupTolerance = 4;
}

int LumoraNB::Start(const char* commdl, int port, const char* configdir) {
  {
    // A snapshot from an earlier run could make DebounceStartup hold a start-up state this unit
    // never reported. The scope releases the lock before the thread is started.
    DriverGuard guard(*this);
    wakeUpSnapshot = 0;
    snapshotValid = false;
    snapshotTick = 0;
  }
  return RegisterNB::Start(commdl, port, configdir);
}

int LumoraNB::OpenCommPort() {
  // Only opening and configuring decide the result. DTR and RTS are set after the configuration,
  // and their outcome is not looked at.
  if (!commDL.OpenPort(portNumber)) return 0;
  if (!commDL.ConfigPort(baudRate, dataBits, stopBits, parity, readTimeout)) return 0;
  commDL.SetPortDTR(0);
  commDL.SetPortRTS(1);
  return 1;
}

// Sends the identify request up to `retries` times but judges one answer only: the second, or the
// sole one when retries is 1. With 3 retries the first reply is ignored, the second examined, and
// a third request still goes out if the second was bad. `accept` lets a derived driver choose its
// families.
int LumoraNB::Identify(unsigned* family, bool (*accept)(unsigned)) {
  const int examined = retries == 1 ? 0 : 1;
  bool answered = false;
  uint8_t header = 0;
  for (int attempt = 0; attempt < retries; ++attempt) {
    // Cleared for each attempt, so a lost reply is never judged by the byte of the attempt before.
    uint8_t byte = 0;
    if (PutNB(kIdentify, 1, identifyAddress)) GetNB(&byte, 0);  // its verdict does not matter
    if (attempt != examined) continue;
    // A refusing unit still names its family in the low nibble; while a unit is identified,
    // an answer naming another family is a bad reply.
    const uint8_t nibble = byte & 0xF0;
    if ((nibble == kReplyHeader || nibble == kErrorHeader) && FamilyAgrees(byte & 0x0F)) {
      answered = true;
      header = byte;
      break;
    }
  }
  if (!answered) return 0;
  const unsigned code = header & 0x0F;
  // A refused family returns before the image, the capabilities or *family is touched.
  if (!accept(code)) return 0;
  {
    DriverGuard guard(*this);
    nbVars.family = static_cast<int16_t>(code);
  }
  *family = code;
  SetCapabilities();
  return 1;
}

int LumoraNB::GetFamilia(unsigned* family) { return Identify(family, AcceptLumora); }

int LumoraNB::GetModelo(int* model) {
  // The read's result is not used: what counts is whether "MODELO" holds bytes afterwards. If not,
  // *model becomes -2, distinct from the -1 of a cleared image.
  ReadFromNB();
  const var_ups* v = upsCfg.GetVarByName("MODELO");
  if (!HasBytes(v)) {
    *model = -2;
    return 0;
  }
  *model = VarModel(v);
  return 1;
}

void LumoraNB::GetUpsSample(const char* name, nb_sample_block* block) {
  BuildSamples(upsCfg.GetVarByName(name), block);
}

// The counter runs upwards and fires on overflow, so a delay is stored as its distance to 2^24,
// low byte first. 120 s gives 16777096 = 0xFFFF88, sent as 88 FF FF. Delays are clamped to
// 0..16777215, and 0 wraps to counter 0.
std::array<uint8_t, 3> LumoraNB::SegToLumoraTimer(int64_t seconds) {
  seconds = std::clamp<int64_t>(seconds, 0, kCounterSpan - 1);
  const uint32_t counter = static_cast<uint32_t>(kCounterSpan - seconds) % kCounterSpan;
  return {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8),
          static_cast<uint8_t>(counter >> 16)};
}

// Inverse of SegToLumoraTimer: 88 FF FF gives 120. Counter 0 gives 16777216, one more than any
// real delay, which DecodeTimers takes as no timer.
int32_t LumoraNB::LumoraTimerToSeg(uint8_t low, uint8_t mid, uint8_t high) {
  return static_cast<int32_t>(kCounterSpan - (high * 65536u + mid * 256u + low));
}

// The model is the row index in its family's table: family 5, model 2 gives 3000 and 110. An
// unknown family, a negative model or one past the table writes 0 to both outputs and returns
// false.
bool LumoraNB::NominalOf(int family, int model, float* power, float* volts) {
  struct Row {
    float power, volts;
  };
  static const Row kFamily1[] = {{1400, 110}, {1400, 220}, {1400, 110}, {1400, 220}, {1600, 110},
                                 {1600, 220}, {1000, 110}, {1000, 220}, {1600, 110}, {1600, 220}};
  static const Row kFamily2[] = {{2200, 110}, {2200, 220}, {3000, 110},
                                 {3000, 220}, {5000, 110}, {5000, 220}};
  static const Row kFamily4[] = {{1400, 110}, {1400, 220}, {1600, 110}, {1600, 220},
                                 {2200, 110}, {2200, 220}, {1200, 110}, {1200, 220}};
  static const Row kFamily7[] = {{2400, 220}, {2400, 220}, {3200, 220},
                                 {3200, 220}, {5000, 220}, {5000, 220}};
  static const Row kFamily8[] = {{800, 110}, {800, 220}, {800, 110}, {800, 220}};
  // Family 9 has no nominal power, so a known model returns true with power 0.
  static const Row kFamily9[] = {{0, 0}, {0, 0}, {0, 110}, {0, 220}, {0, 110}, {0, 220}, {0, 110}, {0, 220}};
  const Row* rows = nullptr;
  size_t count = 0;
  // Takes the row count along with the table, so the range check below always matches the table in
  // use.
  auto use = [&](const Row* r, size_t n) { rows = r, count = n; };
  switch (family) {
    case 1: use(kFamily1, std::size(kFamily1)); break;
    case 2: case 5: use(kFamily2, std::size(kFamily2)); break;
    case 4: case 15: use(kFamily4, std::size(kFamily4)); break;
    case 7: use(kFamily7, std::size(kFamily7)); break;
    case 8: use(kFamily8, std::size(kFamily8)); break;
    case 9: use(kFamily9, std::size(kFamily9)); break;
    default: break;
  }
  if (!rows || model < 0 || static_cast<size_t>(model) >= count) {
    *power = 0;
    *volts = 0;
    return false;
  }
  *power = rows[model].power;
  *volts = rows[model].volts;
  return true;
}

// Each register value is cut down to its low byte, so a negative reading still gives the right
// bits: -120 becomes 0x88. The three bytes 88 FF FF join to 136 + 65280 + 16711680 = 16777096.
uint32_t LumoraNB::WakeUpCounter() {
  auto byte = [&](const char* name) {
    return static_cast<uint32_t>(static_cast<uint8_t>(static_cast<int16_t>(std::trunc(GetUpsVar(name)))));
  };
  return byte("WAKEUPLOW") + 256 * byte("WAKEUPMID") + 65536 * byte("WAKEUPHI");
}

// Keeps opStartup set for a while when the unit stops reporting it. Must run after the status bits
// are applied and before anything that tests opStartup.
void LumoraNB::DebounceStartup() {
  const uint32_t counter = WakeUpCounter();
  if (nbEstado.opStartup) {
    // Renewed on each cycle that reports start-up, so tolerance and hold time count from the last
    // report. During the hold the snapshot stays fixed and small advances cannot add up.
    wakeUpSnapshot = counter;
    snapshotValid = true;
    snapshotTick = GetMonotonicTick();
  } else if (snapshotValid) {
    // Still waiting only while the counter has moved forward by no more than the tolerance
    // since the unit last reported start-up. A counter below the snapshot has overflowed
    // (the programmed power-on came) or was reset, and a counter of 0 holds no timer: neither
    // can mean waiting. A counter that stands still ends it once the unit would have counted
    // past the tolerance.
    const bool moved = counter < wakeUpSnapshot || counter > wakeUpSnapshot + startupTolerance;
    const bool expired = GetMonotonicTick() - snapshotTick >= StartupHoldMs();
    nbEstado.opStartup = !moved && counter != 0 && !expired;
  }
  // Once ended, the hold can begin again only after a new start-up report. The separate valid flag
  // is needed because 0 is also a possible counter value.
  if (!nbEstado.opStartup) {
    wakeUpSnapshot = 0;
    snapshotValid = false;
  }
}

void LumoraNB::ReadSamples() {
  static const struct {
    const char* name;
    nb_sample_block nb_variaveis::*block;
  } kWaves[] = {{"SAMPVENT", &nb_variaveis::sampVInput},
                {"SAMPVSAI", &nb_variaveis::sampVOutput},
                {"SAMPISAI", &nb_variaveis::sampIOutput}};
  for (const auto& w : kWaves) {
    nb_sample_block& block = nbVars.*(w.block);
    // Drops the count left by the previous cycle before the block is filled again; a zero or
    // negative count stays as it is.
    if (block.count > 0) block.count = 0;
    GetUpsSample(w.name, &block);
  }
}

void LumoraNB::ClearDrivenBits() {
  NBSetBits(nbFalha, 0);
  // State bits outside kDrivenState keep their value, while the failure record is cleared
  // completely.
  NBSetBits(nbEstado, NBBits(nbEstado) & ~kDrivenState);
}

void LumoraNB::UpsVarToNBVar() {
  const int family = nbVars.family;
  const bool g = GFamily();

  // Bits this family drives start clear every cycle.
  ClearDrivenBits();
  // 24 V and 110 V are the defaults; register bits further down raise them to 48 V or 220 V.
  nbVars.nominalVBattery = 24;
  nbVars.nominalVInput = 110;

  // Without bytes for "MODELO" the model known so far stays.
  if (HasBytes(upsCfg.GetVarByName("MODELO")))
    nbVars.model = static_cast<int16_t>(VarModel(upsCfg.GetVarByName("MODELO")));

  // The G families swap the end-of-battery and short-circuit bits; several families report
  // a fan failure where the others report a high input frequency.
  const bool fan = family == 2 || family == 4 || family == 5 || family == 9 || family == 15;
  ApplyBits({
      {"FALHAS", 0, kFailure, NB_FALHA_OVERTEMP},
      {"FALHAS", 1, kFailure, NB_FALHA_INTERNAL},
      {"FALHAS", 2, kFailure, g ? NB_FALHA_SHORTCIRCUIT : NB_FALHA_ENDBATTERY},
      {"FALHAS", 3, kFailure, NB_FALHA_OVERLOAD},
      {"FALHAS", 4, kFailure, g ? NB_FALHA_ENDBATTERY : NB_FALHA_SHORTCIRCUIT},
      {"FALHAS", 5, kFailure, NB_FALHA_ABNORMALVOUTPUT},
      {"FALHAS", 6, kFailure, NB_FALHA_ABNORMALVBATTERY},
      {"FALHAS", 7, kFailure, NB_FALHA_INVERTER},
      {"EVENTOS", 0, kState, NB_ESTADO_LOWFINPUT},
      {"EVENTOS", 1, kState, fan ? NB_ESTADO_FAN : NB_ESTADO_HIGHFINPUT},
      {"EVENTOS", 2, kState, NB_ESTADO_NOSYNCINPUT},
      {"EVENTOS", 3, kState, NB_ESTADO_LOWVINPUT},
      {"EVENTOS", 4, kState, NB_ESTADO_HIGHVINPUT},
      {"EVENTOS", 5, kState, NB_ESTADO_NOVINPUT},
      {"EVENTOS", 6, kState, NB_ESTADO_LOWBATTERY},
      {"EVENTOS", 7, kState, NB_ESTADO_NOISEINPUT},
      {"ESTADOS", 3, kState, NB_ESTADO_OPBATTERY},
      {"ESTADOS", 4, kState, NB_ESTADO_OPSTANDBY},
      {"ESTADOS", 5, kState, NB_ESTADO_OPWARNING},
      {"ESTADOS", 6, kState, NB_ESTADO_OPSTARTUP},
      {"ESTADOS", 7, kState, NB_ESTADO_OPCHECKUP},
      {"GERAIS", 1, kState, NB_ESTADO_MAXBATTERY},
      {"GERAIS", 4, kState, NB_ESTADO_SHUTDOWNTIMERACTIVE},
      {"GERAIS2", 3, kState, NB_ESTADO_REMOTECONTROLACTIVE},
  });
  // Kept out of the table because the bit counts only for families outside the G group.
  if (!g && UpsBit("GERAIS", 0)) nbEstado.syncInput = 1;
  if ((family == 2 || family == 7) && UpsBit("GERAIS", 3)) nbVars.nominalVBattery = 48;
  if (family != 9 && UpsBit("GERAIS2", 5)) nbVars.nominalVInput = 220;
  // Family 9 signals 220 V mains in another register than the other families.
  if (family == 9 && UpsBit("GERAIS1", 4)) nbVars.nominalVInput = 220;

  // Start-up debounce.
  DebounceStartup();

  // Measured values; none while the unit is off awaiting its power-on.
  if (nbEstado.opStartup) {
    nbVars.vInput = nbVars.vOutput = nbVars.iOutput = nbVars.pOutput = nbVars.fOutput = 0;
    nbVars.vBattery = nbVars.temperature = nbVars.cBattery = nbVars.version = 0;
  } else {
    nbVars.vInput = GetUpsVar("VENTRADA");
    nbVars.vOutput = GetUpsVar("VSAIDA");
    nbVars.iOutput = GetUpsVar("ISAIDA");
    nbVars.pOutput = GetUpsVar("PSAIDA");
    nbVars.fOutput = GetUpsVar("FSAIDA");
    nbVars.vBattery = GetUpsVar("VBATERIA");
    nbVars.temperature = GetUpsVar("TEMPER");
    nbVars.cBattery = GetUpsVar("CARGABAT");
    nbVars.version = GetUpsVar("VERSAO");
  }

  // Charging-current setting.
  const float charging = GetUpsVar("ICARGABAT");
  // Compares with the two configured settings: the low one reads 0, the high one 1, and anything
  // else 0 as well.
  nbVars.icBattery = charging == GetUpsConst("CARGABATLO") ? 0 : charging == GetUpsConst("CARGABATHI") ? 1 : 0;

  // Nominal power and output voltage of the model.
  NominalOf(family, nbVars.model, &nbVars.nominalPOutput, &nbVars.nominalVOutput);

  // UPS shutdown countdown.
  nbVars.shutdownTimer =
      nbEstado.shutdownTimerActive ? static_cast<int32_t>(std::trunc(GetUpsVar("CONTREGRES"))) : -1;

  // Programmed power-on and power-off share the one wake-up counter.
  if (HasBytes(upsCfg.GetVarByName(Controls().enable))) DecodeTimers();

  // Waveforms.
  ReadSamples();

  // What the unit does not deliver reads 0.
  if (nbEstado.opStandby) nbVars.vOutput = 0;
  if (nbEstado.noVInput) nbVars.vInput = 0;

  // Off, waiting for the programmed power-on: only that is reported.
  if (nbEstado.opStartup) {
    // These three bits are forced on whatever the unit reported. This comes last, so the zeroing
    // just above still sees the real noVInput and opStandby.
    const uint32_t shown = (1u << NB_ESTADO_CALIBRATED) | (1u << NB_ESTADO_OPBATTERY) | (1u << NB_ESTADO_NOVINPUT);
    NBSetBits(nbEstado, (NBBits(nbEstado) & ~kHiddenInStartup) | shown);
  }
}

// Sends one INIT entry to the unit; an entry whose constant or variable is not in the description
// is skipped. Operation 1 clears bits, 2 sets bits, and any other value writes the register.
void LumoraNB::InitializeNobreak(init_ups* entry) {
  const const_ups* c = upsCfg.GetConstByName(entry->constName.c_str());
  const var_ups* v = upsCfg.GetVarByName(entry->varName.c_str());
  if (!c || !v) return;
  double value = c->value;
  // A 220 V unit takes the mains sensitivity at twice the configured value.
  if (entry->varName == "ENVOLTREDE" && UpsBit("GERAIS2", 5)) value *= 2;
  const uint8_t command = entry->operation == 1 ? kClearBits : entry->operation == 2 ? kSetBits : kWrite;
  uint8_t reply = 0;
  // Neither the send nor the reply changes the outcome: the entry is sent once and the caller is
  // told nothing.
  if (PutNB(command, LowByte(value), v->address)) GetNB(&reply, 0);
}

// Sends the same value as at the start, so a shutdown writes the settings again. The qualified
// call bypasses a derived InitializeNobreak.
void LumoraNB::FinalizeNobreak(init_ups* entry) { LumoraNB::InitializeNobreak(entry); }

// Values in order: register of the countdown bit, register of the timer enables, then the masks
// for power-on, power-off and power-on without mains. A mask of 0 for the last means the unit has
// no such bit.
LumoraNB::ControlRegs LumoraNB::Controls() const {
  if (GFamily()) return {"GERAIS", "GERAIS", 0x80, 0x01, 0x20};
  return {"GERAIS", "USUARIO", 0x01, 0x10, 0x02};
}

// One counter serves both timers, so the enable bits decide which of them shows its seconds; the
// other reads -1. If the enable register has no bytes, both read -1.
void LumoraNB::DecodeTimers() {
  const ControlRegs regs = Controls();
  const var_ups* enable = upsCfg.GetVarByName(regs.enable);
  const uint8_t bits = HasBytes(enable) ? static_cast<uint8_t>(enable->raw[0]) : 0;
  const uint32_t counter = WakeUpCounter();
  int32_t seconds = LumoraTimerToSeg(static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8),
                                     static_cast<uint8_t>(counter >> 16));
  if (seconds > static_cast<int32_t>(kCounterSpan - 1)) seconds = -1;  // counter 0: no timer
  nbVars.powerOnTimer = (bits & regs.powerOn) ? seconds : -1;
  nbVars.powerOffTimer = (bits & regs.powerOff) ? seconds : -1;
}

// Returns the writes in the order they must reach the unit. A clear step carries the bits to keep,
// hence the complements: for enable 0x80 the mask is 0x7F.
std::vector<RegStep> LumoraNB::CommandSteps() {
  const ControlRegs regs = Controls();
  const uint8_t powerOnOff = static_cast<uint8_t>(~regs.powerOn);
  const uint8_t powerOffOff = static_cast<uint8_t>(~regs.powerOff);
  switch (command.command) {
    case NB_CMD_SHUTDOWN:
      // These entries are sent right here, while the list is still being built, so they reach the
      // unit before the countdown steps and their outcome does not affect the command's result.
      for (uint32_t i = 0; i < upsCfg.GetInitCount(); ++i) FinalizeNobreak(upsCfg.GetInitByIndex(i));
      // The countdown starts only after its value was stored (the steps stop at a failure).
      return {{kWrite, "CONTREGRES", ShutdownDelayByte(Param(0, 0))}, {kSetBits, regs.countdown, 0x10}};
    case NB_CMD_PROGPOWEROFF: {
      const int32_t delay = Param(0, -1);
      // Cancelling stores the fixed cancel bytes rather than a time.
      const auto counter = delay < 0 ? std::array<uint8_t, 3>{cancelCounter[0], cancelCounter[1], cancelCounter[2]}
                                     : SegToLumoraTimer(delay);
      // The counter is complete before the power-off enable is set, and the power-on enable is
      // dropped first because both would act on the same counter.
      return {{kWrite, "WAKEUPLOW", counter[0]},
              {kWrite, "WAKEUPMID", counter[1]},
              {kWrite, "WAKEUPHI", counter[2]},
              {kClearBits, regs.enable, powerOnOff},
              delay >= 0 ? RegStep{kSetBits, regs.enable, regs.powerOff}
                         : RegStep{kClearBits, regs.enable, powerOffOff}};
    }
    case NB_CMD_PROGPOWERON: {
      const int32_t delay = Param(0, -1);
      std::vector<RegStep> steps;
      // Power-on is disabled before the counter bytes change, so a half-written counter cannot
      // switch the unit on.
      if (delay >= 0) {
        const auto counter = SegToLumoraTimer(delay);
        steps = {{kClearBits, regs.enable, powerOnOff},
                 {kWrite, "WAKEUPLOW", counter[0]},
                 {kWrite, "WAKEUPMID", counter[1]},
                 {kWrite, "WAKEUPHI", counter[2]}};
      }
      // Sent for a negative delay too: the power-off timer never survives this command.
      steps.push_back({kClearBits, regs.enable, powerOffOff});
      if (regs.noMains && static_cast<uint8_t>(Param(1, 0)) != 0)
        steps.push_back({kSetBits, regs.enable, regs.noMains});
      // Armed last, after the counter and the options are in place.
      if (delay >= 0) steps.push_back({kSetBits, regs.enable, regs.powerOn});
      return steps;
    }
    case NB_CMD_DISCHARGE:
      // 0x80 in "ESTADOS" is the bit that UpsVarToNBVar reads back as NB_ESTADO_OPCHECKUP.
      return {{kSetBits, "ESTADOS", 0x80}, {kWrite, "IKORERVREDE", 0}, {kSetBits, "GERAIS1", 0x20}};
    default:
      // An empty list sends nothing, and WriteToNB then reports success.
      return {};
  }
}

// Runs on the polling thread. The steps go out without the driver lock, so image readers are not
// held up by the line; the lock is taken only to empty the slot, which marks the command as
// finished.
void LumoraNB::WriteToNB() {
  command.result = 1;
  const std::vector<RegStep> steps = CommandSteps();
  if (!steps.empty()) command.result = RunCommandSteps(steps) ? 1 : 0;
  DriverGuard guard(*this);
  command.command = -1;
}

// Uses the unit's own timer instead of the base's local countdown. A negative delay travels as its
// bit pattern (-1 as 0xFFFFFFFF) and turns negative again in CommandSteps.
int LumoraNB::ProgPowerOff(int32_t delay) { return HandOver(NB_CMD_PROGPOWEROFF, {static_cast<uint32_t>(delay)}); }

// Blocks until the polling thread has run the steps or the wait ends. HalverethEstab overrides it,
// having no battery to test.
int LumoraNB::DischargeBattery() { return HandOver(NB_CMD_DISCHARGE, {}); }
