// PavletNB: the driver of the Pavlet family, UPS units without a data protocol. They close
// contacts on the modem-status inputs of a serial port (mains failure, low battery, remote
// control) and switch off on a level of an output line. The family description (family 0)
// says which line serves which variable (CONST entries named after the lines hold the VAR
// address) and how a level converts to a value (the variable's offset and multiplier).
//
// A connection counts as lost when all three inputs rise in the same poll (a cable pulled
// from a port that reads every line as active) or stay active for the disconnection time;
// it returns one fifth of that time after they stop being all active, unless remote
// control is active.
#pragma once

#include <cstdint>

#include "gennb.h"

class PavletNB : public GenNB {
 public:
  PavletNB();
  ~PavletNB() override;

  // Exactly powerOffTimer, manualShutdown and progPowerOff.
  void SetCapabilities() override;
  // Family 0; nothing is exchanged with the unit.
  int GetFamilia(unsigned* family) override;
  // Model 0; reads the line map, drives VCC and GND to 1 and SHUTDOWN to 0, then one poll.
  int GetModelo(int* model) override;
  // One poll of the inputs with the disconnection rules; waits the poll period.
  int ReadFromNB() override;
  // Command 0 is the shutdown pulse on SHUTDOWN, SHUTTIME seconds long; every command
  // completes with result 1.
  void WriteToNB() override;
  // Under the driver lock (the polling loop holds it).
  void UpsVarToNBVar() override;
  // Framework settings and the 200 ms poll period.
  void Initialize() override;
  // Opens and configures the port, DTR off.
  int OpenCommPort() override;
  int Start(const char* commdl, int port, const char* configdir) override;
  int Stop() override;

 protected:
  // Samples the input lines serving `name`'s address into its single raw byte.
  void SetUpsVar(const char* name);
  // Drives the output lines serving `name`'s address with the converted `value`.
  void SetNBFromUpsVar(const char* name, int value);
  // For "FALTAREDE", "BATBAIXA" and "REMOTECTRL": the variable holds a non-zero byte.
  void GetVarsFromNB(bool* mainsFail, bool* lowBattery, bool* remote);
  // The converted value of a line level or a logical value for variable `v`.
  static uint8_t Convert(const var_ups& v, int level);

  int32_t pollPeriod_ = 200;  // ms
  // VAR addresses served by the lines.
  int32_t ctsAddr_ = 0, dsrAddr_ = 0, riAddr_ = 0, rlsdAddr_ = 0;
  int32_t dtrAddr_ = 0, rtsAddr_ = 0, txAddr_ = 0;
  int32_t dconnTime_ = 0;    // s
  int32_t countdown_ = -1;   // s; -1 while not running
  bool stamped_ = false;      // timeStamp_ is set
  uint32_t timeStamp_ = 0;    // ms: last poll with all inputs active, or first after a loss
  uint32_t countdownStart_ = 0;  // ms
  int lost_ = 1;
};
