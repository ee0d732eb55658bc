// UpsDL: the binding of one driver library (lumoradrv, probeups, fakeups, ...). It keeps the
// driver handle that the library's Start made and forwards the ten driver operations with
// it. The monitor server holds one per UPS, the in-process client one, the auto-detecting
// driver one per candidate. No lock of its own: the owner loads, starts, stops and unloads
// from one thread; the forwarded operations may come from several threads, since the
// driver serialises them.
#pragma once

#include <cstdint>

#include "dlclass.h"
#include "upsdriver.h"

class UpsDL : public DLClass {
 public:
  UpsDL() = default;
  // A copy shares the driver handle and the entry points but never owns the library:
  // it calls into the library that `other` holds, and must not outlive it.
  UpsDL(const UpsDL& other);
  // Takes the driver handle and the entry points; keeps this binding's own library.
  UpsDL& operator=(const UpsDL& other);
  // Stops a running driver and unloads the library.
  ~UpsDL() override;

  // Resolves the ten exports in binding order; false at the first missing one.
  bool GetAllSymbols() override;
  // Stops a driver still running in the library about to be unloaded, then empties the table.
  void ClearAllSymbols() override;
  // Copies nothing.
  DLClass& operator=(const DLClass& other) override;

  // 1 when a driver runs already; otherwise the driver's Start. A failed start is
  // released at once, so the next Start really starts the driver again.
  int Start(const char* commdl, int port, const char* configdir);
  // 1 without a driver; otherwise the driver's Stop.
  int Stop();
  // The forwarded operations: 0 (SetVar: nothing) without a driver.
  int GetNBState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                 nb_falha_flags* fail);
  void SetVar(int varadd, int vaid);
  int ShutdownNoBreak(long delay, int mode);
  int ProgPowerOff(long delay);
  int ProgPowerOn(long delay, int semrede);
  int DischargeBattery();
  int ChangeAutonomy(int expand);
  int ProgPowerLookTimer(int value);

  bool IsStarted() const { return driver_ != nullptr; }

 private:
  void CopyTable(const UpsDL& other);
  bool Ready() const { return bound_ && driver_; }

  void* driver_ = nullptr;
  bool bound_ = false;  // every entry resolved
  NBStartFn start_ = nullptr;
  NBStopFn stop_ = nullptr;
  NBGetNBStateFn getNBState_ = nullptr;
  NBSetVarFn setVar_ = nullptr;
  NBShutdownNoBreakFn shutdownNoBreak_ = nullptr;
  NBProgPowerOffFn progPowerOff_ = nullptr;
  NBProgPowerOnFn progPowerOn_ = nullptr;
  NBDischargeBatteryFn dischargeBattery_ = nullptr;
  NBChangeAutonomyFn changeAutonomy_ = nullptr;
  NBProgPowerLookTimerFn progPowerLookTimer_ = nullptr;
};
