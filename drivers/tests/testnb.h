// TestNB: a small family driver for the framework tests. It speaks the generic register
// protocol of upssim's "register" mode (6-byte requests, checksum over bytes 0-4) and
// reads its registers from the description in tests/data/testnb.
#pragma once

#include <atomic>

#include "gennb.h"

class TestNB : public GenNB {
 public:
  ~TestNB() override;
  // Loads the comm-port library, then the framework's Start; retries stay as set.
  int Start(const char* commdl, int port, const char* configdir) override;
  void Initialize() override;
  int Stop() override;
  int OpenCommPort() override;
  int GetFamilia(unsigned* family) override;
  int GetModelo(int* model) override;
  int ReadFromNB() override;
  void UpsVarToNBVar() override;
  void WriteToNB() override;
  void InitializeNobreak(init_ups* entry) override;
  void FinalizeNobreak(init_ups* entry) override;

  // For tests: the default model name and the command wait limit.
  void SetDefaultModelName(const char* name) { defaultModelName = name; }
  void SetCommandWait(uint32_t ms) { commandWaitMs = ms; }
  void SetRetries(int32_t n) { retriesWanted_ = retries = n; }
  void SetStopWait(uint32_t ms) { stopWaitMs = ms; }
  // Makes the execution of every command hang this long (a family stuck on its line).
  void SetCommandStall(uint32_t ms) { stallMs_ = ms; }
  // Whether the polling thread has taken a command and hangs in it now (SetCommandStall).
  bool Stalled() const { return stalled_; }
  uint32_t RangeCount() {
    DriverGuard guard(*this);
    return upsCfg.GetRangeCount();
  }

 private:
  // One request; the reply's data bytes into `data` (n of them). True on an accepted reply.
  bool Request(uint8_t cmd, uint32_t addr, uint8_t value, char* data = nullptr, int n = 0,
               uint8_t* headerOut = nullptr);
  bool WriteVar(const char* name, uint8_t value);
  // WriteVar for a command, tried again for up to kCommandAttemptsMs.
  bool WriteCommandVar(const char* name, uint8_t value);
  static constexpr uint32_t kCommandAttemptsMs = 3000;
  float Value(const char* name);
  bool Bit(const char* name, int bit);
  int family_ = -1;
  int32_t retriesWanted_ = 3;
  std::atomic<uint32_t> stallMs_{0};
  std::atomic<bool> stalled_{false};
};
