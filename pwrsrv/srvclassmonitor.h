// The request protocol's view (SrvMonitor) of the server's real monitor, SrvClass.
// The protocol holds it for as long as the request server owns the monitor.
#pragma once

#include "srvclass.h"
#include "srvmonitor.h"

// Forwards each request unchanged to one SrvClass and hands back its result as it comes, so the
// protocol can depend on the abstract interface alone. It keeps no state and takes no lock of its
// own: calls from several threads, and calls on a stopped monitor, are settled entirely inside
// SrvClass.
class SrvClassMonitor : public SrvMonitor {
 public:
  // Only binds the reference; monitoring begins with a separate call to Start.
  explicit SrvClassMonitor(SrvClass& srv) : srv_(srv) {}

  int Start(const char* directory) override { return srv_.Start(directory); }
  int Stop() override { return srv_.Stop(); }
  int GetNBState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                 nb_falha_flags* fail) override {
    return srv_.GetNBState(caps, vars, state, fail);
  }
  int GetLimitTimer(int32_t* id, uint32_t* remaining) override {
    return srv_.GetLimitTimer(id, remaining);
  }
  int GetFullDischargeStatus(char* status) override { return srv_.GetFullDischargeStatus(status); }
  void SetUpsVar(int varadd, int vaid) override { srv_.SetUpsVar(varadd, vaid); }
  void SetLimitTimerManual() override { srv_.SetLimitTimerManual(); }
  void CancelLimitTimer() override { srv_.CancelLimitTimer(); }
  int ClearLog() override { return srv_.ClearLog(); }
  int DischargeBattery() override { return srv_.DischargeBattery(); }
  int ChangeAutonomy(int mode) override { return srv_.ChangeAutonomy(mode); }
  // No pause is remembered here, so destroying the adapter between a Disable and its Enable does
  // not resume the writes.
  void DisableWriteHistLog() override { srv_.DisableWriteHistLog(); }
  void EnableWriteHistLog() override { srv_.EnableWriteHistLog(); }
  void DisableWriteEventLog() override { srv_.DisableWriteEventLog(); }
  void EnableWriteEventLog() override { srv_.EnableWriteEventLog(); }
  void DisableWriteSettings() override { srv_.DisableWriteSettings(); }
  void EnableWriteSettings() override { srv_.EnableWriteSettings(); }

 private:
  // Not owned: the SrvClass must outlive this adapter, whose destruction neither stops nor frees
  // it.
  SrvClass& srv_;
};
