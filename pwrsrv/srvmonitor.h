// What the request server asks of the UPS monitor behind it: the published state,
// the limit-timer report, the client commands and the log write pauses of a file
// transfer. The server's monitor (SrvClass) is reached through this interface so
// that the protocol can be exercised against a scripted monitor as well.
// Every operation may be called from a request thread while the monitor runs or
// not; a stopped monitor answers 0 where a result is asked.
#pragma once

#include <cstdint>

#include "upsdriver.h"

class SrvMonitor {
 public:
  virtual ~SrvMonitor() = default;

  virtual int Start(const char* directory) = 0;
  virtual int Stop() = 0;

  // 1 and the four records filled, 0 when the state cannot be read.
  virtual int GetNBState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                         nb_falha_flags* fail) = 0;
  // 1 and the report (id -1 none), 0 when it cannot be read.
  virtual int GetLimitTimer(int32_t* id, uint32_t* remaining) = 0;
  // 1 and status 0 or 1, 0 when it cannot be read.
  virtual int GetFullDischargeStatus(char* status) = 0;

  virtual void SetUpsVar(int varadd, int vaid) = 0;
  virtual void SetLimitTimerManual() = 0;
  virtual void CancelLimitTimer() = 0;
  virtual int ClearLog() = 0;
  virtual int DischargeBattery() = 0;
  virtual int ChangeAutonomy(int mode) = 0;

  // Pauses of the history and event log writes around the compression or
  // replacement of one of those files; every Disable is followed by its Enable.
  virtual void DisableWriteHistLog() = 0;
  virtual void EnableWriteHistLog() = 0;
  virtual void DisableWriteEventLog() = 0;
  virtual void EnableWriteEventLog() = 0;
  // The same around a replacement of pwrsrv.cfg, which the monitor rewrites itself.
  virtual void DisableWriteSettings() = 0;
  virtual void EnableWriteSettings() = 0;
};
