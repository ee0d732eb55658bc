// OrvoNB: the driver of the Orvo UPS families (codes 10 and 13). The units speak the
// Lumora register frames with a checksum over the address and data bytes only, answer at
// 2400 or 2560 baud (the driver alternates at every open), keep one 24-bit wake-up counter
// that ticks every 5.904144 s, and know two commands more: battery autonomy and the
// low-power look timer. orvodrv creates one in Start.
//
// Each step of a command is sent up to 3 times; a step that fails them all leaves the
// command pending, to be tried again, whole, after the next reading cycle (3 runs in all,
// then it reports failure); a unit that stops answering drops it at the next port open.
#pragma once

#include <array>
#include <cstdint>

#include "lumoraproto.h"
#include "registernb.h"

class OrvoNB : public RegisterNB {
 public:
  OrvoNB() = default;
  ~OrvoNB() override;

  // All 26 capability bits for both families.
  void SetCapabilities() override;
  // Two answering identification attempts in a row; only families 10 and 13.
  int GetFamilia(unsigned* family) override;
  // One reading cycle; the model from "MODELO", else -2 and 0.
  int GetModelo(int* model) override;
  void WriteToNB() override;
  void UpsVarToNBVar() override;
  void Initialize() override;
  // INIT entries for "ICARGABAT" and "ENVOLTREDE" act on "NVOLATIL".
  void InitializeNobreak(init_ups* entry) override;
  void FinalizeNobreak(init_ups* entry) override;
  // ConfigPortToNextParam() == 1.
  int OpenCommPort() override;
  // The UPS power-off in `delay` seconds (command 1); a negative delay cancels it.
  int ProgPowerOff(int32_t delay) override;
  int DischargeBattery() override;
  // Non-zero `expand` lengthens the battery autonomy; 0 takes the new battery capacity.
  int ChangeAutonomy(int expand) override;
  // Writes the low-power look time (low byte of `value`).
  int ProgPowerLookTimer(int value) override;
  // Clears the description and the image, opens the port with the next of the two line
  // settings (2400, 2560, 2400, ...), DTR off, RTS on, 100 ms, input purged. 1 when open.
  virtual int ConfigPortToNextParam();

  using Bytes = std::array<uint8_t, 3>;  // counter, least significant byte first
  // Wake-up counter for `seconds`: 2^24 - seconds / 5.904144.
  static Bytes SegToOrvoWakeUpTimer(int64_t seconds);
  // Night-off counter: the same, scaled by the output frequency (fOutput / 59.4; 1 when 0).
  static Bytes SegToOrvoNightOffTimer(int64_t seconds, float fOutput);
  static int32_t OrvoWakeUpTimerToSeg(uint8_t low, uint8_t mid, uint8_t high);
  static int32_t OrvoWakeUpTimerToSeg(float low, float mid, float high);
  static int32_t OrvoNightOffTimerToSeg(uint8_t low, uint8_t mid, uint8_t high, float fOutput);
  static int32_t OrvoNightOffTimerToSeg(float low, float mid, float high, float fOutput);
  // The output frequency from the raw register and the two calibration points.
  static float OutputFrequency(float raw, float osc53, float osc57);

 protected:
  struct LineSetting {
    int32_t baud;
    int32_t dataBits;
    int32_t stopBits;
    char parity;
    int32_t timeout;
  };

  // This family delivers no waveform samples.
  void GetUpsSample(const char*, nb_sample_block*) {}
  // The register steps of the pending command; false (nothing to do) for unknown codes.
  bool CommandSteps(std::vector<lumora::RegStep>* steps);

  LineSetting lineSettings[2] = {{2400, 8, 0, 'N', 50}, {2560, 8, 0, 'N', 50}};
  uint32_t identifyAddress = 0x008E;
  int32_t cancelTime = 5;  // seconds: the wake-up time written when a timer is cancelled
  int nextSetting = 0;
  float rememberedVInput = 110;  // nominal input voltage last decided, with hysteresis
};
