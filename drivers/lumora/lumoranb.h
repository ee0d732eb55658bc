// LumoraNB: the driver of the Lumora UPS families (codes 1, 2, 4, 5, 7, 8, 9 and 15), which
// answer 6-byte register requests at 2400 baud. The description file of the family names the
// registers; this class knows their names, the bit layouts of the status registers, the
// 24-bit wake-up timer and the command sequences. lumoradrv creates one in Start;
// HalverethEstab (the family-6 stabiliser) derives from it.
//
// Everything here runs on the polling thread of GenNB, except the command entry points
// (hand-off) and Start/Stop.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "lumoraproto.h"
#include "registernb.h"

class LumoraNB : public RegisterNB {
 public:
  LumoraNB() = default;
  ~LumoraNB() override;

  // Families 2, 4, 5, 7 and 15: everything but the charging-current bits (0x03BFF7FF);
  // the others 0x03FFFFFF.
  void SetCapabilities() override;
  // Identifies the unit (families 6 and 10 belong to other drivers and are refused).
  int GetFamilia(unsigned* family) override;
  // Reads the UPS with the model-less description; the model from "MODELO", else -2 and 0.
  int GetModelo(int* model) override;
  // Executes the pending command; each step is tried up to `retries` times, and a step that
  // fails them all ends the sequence (result 0).
  void WriteToNB() override;
  void UpsVarToNBVar() override;
  // 2400 8N1, read time-out 50 ms, 3 retries and the protocol values.
  void Initialize() override;
  // Writes, clears or sets bits of an INIT entry's register with its constant.
  void InitializeNobreak(init_ups* entry) override;
  void FinalizeNobreak(init_ups* entry) override;
  // Opens and configures the port, then DTR off and RTS on.
  int OpenCommPort() override;
  // Clears the wake-up snapshot, then RegisterNB's Start.
  int Start(const char* commdl, int port, const char* configdir) override;
  // The UPS power-off in `delay` seconds (command 1); a negative delay cancels it.
  int ProgPowerOff(int32_t delay) override;
  // The battery test (command 3).
  int DischargeBattery() override;

  // The 24-bit wake-up counter for `seconds` from now: 2^24 - seconds, least significant
  // byte first. Seconds beyond the counter's reach (over 16777215) are cut to that reach.
  static std::array<uint8_t, 3> SegToLumoraTimer(int64_t seconds);
  // Seconds until the counter overflows, 1 to 16777216 (16777216: counter 0, no timer).
  static int32_t LumoraTimerToSeg(uint8_t low, uint8_t mid, uint8_t high);
  // Nominal output power and voltage of a family's model; false (0, 0) when unknown.
  static bool NominalOf(int family, int model, float* power, float* volts);

 protected:
  // The G families (4, 5, 9, 15) move several registers and bits.
  bool GFamily() const;
  void GetUpsSample(const char* name, nb_sample_block* block);
  // The identification of both Lumora drivers; `accept` says which family codes it drives.
  int Identify(unsigned* family, bool (*accept)(unsigned family));
  // The state bits the conversion drives (1 to 16, opCheckup, fan), and those that a unit
  // off awaiting its power-on does not report.
  static constexpr uint32_t kDrivenState = 0x1FFFEu | (1u << NB_ESTADO_OPCHECKUP) | (1u << NB_ESTADO_FAN);
  static constexpr uint32_t kHiddenInStartup =
      (1u << NB_ESTADO_LOWBATTERY) | (1u << NB_ESTADO_MAXBATTERY) | (1u << NB_ESTADO_SHUTDOWNTIMERACTIVE) |
      (1u << NB_ESTADO_HIGHFINPUT) | (1u << NB_ESTADO_LOWFINPUT) | (1u << NB_ESTADO_NOSYNCINPUT) |
      (1u << NB_ESTADO_SYNCINPUT) | (1u << NB_ESTADO_OPWARNING) | (1u << NB_ESTADO_OPSTANDBY) |
      (1u << NB_ESTADO_NOISEINPUT) | (1u << NB_ESTADO_REMOTECONTROLACTIVE) | (1u << NB_ESTADO_HIGHVINPUT) |
      (1u << NB_ESTADO_LOWVINPUT);
  // Clears every failure bit and the driven state bits.
  void ClearDrivenBits();
  // The 24-bit wake-up counter from its three registers.
  uint32_t WakeUpCounter();
  // Start-up debounce: keeps opStartup set until the wake-up counter has moved by more than
  // the tolerance since the unit last reported start-up, has overflowed or holds no timer,
  // and at most StartupHoldMs after that report.
  void DebounceStartup();
  // The counter counts once a second, so a unit still waiting passes the tolerance within
  // tolerance + 1 seconds; twice that, so that slow reading cycles never cut a real wait.
  uint32_t StartupHoldMs() const { return (startupTolerance + 1) * 2 * 1000; }
  // The waveform variables into the three sample blocks.
  void ReadSamples();
  // Where a unit keeps its countdown start bit and its timer enables.
  struct ControlRegs {
    const char* countdown;  // bit 4 (0x10) starts the UPS shutdown countdown
    const char* enable;     // the enables of the programmed power-on and power-off
    uint8_t powerOn;        // mask of the power-on enable
    uint8_t powerOff;       // mask of the power-off enable
    uint8_t noMains;        // mask of "power on without mains"; 0 when the unit has none
  };
  // G families: all in "GERAIS"; the others keep the enables in "USUARIO".
  virtual ControlRegs Controls() const;
  // The timers from the enable register and the wake-up counter; -1 when not enabled.
  void DecodeTimers();
  // The register steps of the pending command (the shutdown's INIT entries are sent first).
  std::vector<lumora::RegStep> CommandSteps();

  uint32_t wakeUpSnapshot = 0;
  bool snapshotValid = false;
  uint32_t snapshotTick = 0;  // monotonic ms of the snapshot
  uint32_t identifyAddress = 0x0085;
  uint8_t cancelCounter[3] = {5, 0, 0};  // an overflow 2^24 - 5 seconds away
  uint32_t startupTolerance = 4;
};
