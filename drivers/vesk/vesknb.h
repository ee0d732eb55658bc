// VeskNB: the driver of the Vesk family. Vesk units broadcast a status frame over and over
// and never hear the host: the driver only listens. It cycles through three line settings
// until a frame header shows up, takes family and model from it, then receives one whole
// frame per poll cycle, checks its two check bytes and hands its bytes to the variables of
// the family description, whose VAR addresses are byte positions in the frame.
//
// Frame (n bytes, n = length of the first RANGE row):
//   55 55 A0|family model data... (s>>8)&FF ((s>>8)+s)&FF,  s = sum of bytes 0..n-3.
//
// Commands send nothing: they are the framework's (ProgPowerOff counts down locally).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "gennb.h"

class VeskNB : public GenNB {
 public:
  // One line setting of the rotation.
  struct PortParam {
    int32_t baud;
    int dataBits;
    int stopBits;  // stop-bit code
    char parity;
    int32_t readTimeout;  // ms
    int32_t gap;          // ms
  };
  static constexpr int kParamCount = 3;
  static const PortParam kPortParams[kParamCount];
  // Frames shorter than the header or longer than the header buffer are refused, so that a
  // description can neither overflow a buffer nor stretch the listen time-out without bound.
  static constexpr int kMaxFrame = 256;

  VeskNB();
  ~VeskNB() override;

  // Families 12 and 14 report a temperature; every other family the same bits without it.
  void SetCapabilities() override;
  // Listens for a frame header (55 55 Ax) within the listen time-out; family = x.
  int GetFamilia(unsigned* family) override;
  // The header byte at the MODELO variable's position (3 without one).
  int GetModelo(int* model) override;
  // One whole, checked frame of the identified family within the listen time-out.
  int ReadFromNB() override;
  // Under the driver lock (the polling loop holds it).
  void UpsVarToNBVar() override;
  // Framework settings, then the rotation back to its first setting and a frame of 30.
  void Initialize() override;
  // True when ConfigPortToNextParam opened and configured the port.
  int OpenCommPort() override;
  int Start(const char* commdl, int port, const char* configdir) override;
  int Stop() override;

  // Checks the check bytes of an n-byte frame and, when they match, spreads its bytes over
  // the variables by position. False (nothing changed) for n <= 2 or a bad check.
  virtual bool ParseData(const uint8_t* frame, size_t n);
  // (first raw byte + offset) x multiplier; 0 for a missing or empty variable.
  virtual float GetUpsVar(const char* name);
  // The CONST entry's value, 0 when there is none.
  virtual float GetUpsConst(const char* name);
  // Clears description and state, opens the port with the next line setting of the
  // rotation and computes the listen time-out; 1 on success (the rotation then advances).
  virtual int ConfigPortToNextParam();

  // The check bytes of an n-byte frame (n > 2), as the unit computes them.
  static void CheckBytes(const uint8_t* frame, size_t n, uint8_t* hi, uint8_t* lo);

  // For tests: the listen time-out of the current setting, in ms.
  uint32_t ListenTimeout() const { return listenTimeout_; }

 protected:
  // Reads from the line until `accept` takes an n-byte window that starts with 0x55, or
  // the listen time-out since `start` passes, or Stop. A rejected window gives up only its
  // first byte, so a 0x55 among the data of one frame never hides the next frame's header.
  bool Listen(size_t n, uint32_t start, const std::function<bool(const uint8_t*)>& accept);

  int32_t gap_ = 200;
  int listenFactor_ = 3;
  int headerLength_ = 6;
  uint8_t familyMarker_ = 0xA0;
  uint8_t familyPos_ = 2;
  uint8_t modelPos_ = 3;
  uint8_t sync1_ = 0x55;
  uint8_t sync2_ = 0x55;
  uint32_t listenTimeout_ = 0;
  int frameLength_ = 30;
  int port_ = 0;
  uint8_t header_[kMaxFrame] = {};
  unsigned nextParam_ = 0;
  unsigned family_ = 0;  // the identified family
  int model_ = -1;       // the identified model
  std::vector<uint8_t> rx_;  // bytes read but not yet taken (polling thread only)
};
