// LocalSrvClass: what a localcli handle stands for. The monitor of UPS directory
// 000 (SrvClass) running inside the client program, with an embedded shutdown
// agent that follows it through localcli's own exports, and the two bit-change
// detectors behind the flag exports.
//
// The handle holds the UPS directory as korsrv's request server does (UpsDirHold) from
// before the monitor's start until after its stop: an in-process monitor of root or of
// the installation's owner must not empty a running korsrv's logs or write its event log.
//
// Threads: the exports run on the caller's threads and on the agent's 1000 ms
// timer; the monitor's own threads run beside them. The flag detectors have no
// lock of their own: the flag exports are called from one thread at a time.
#pragma once

#include "cmpbit.h"
#include "shutclass.h"
#include "srvclass.h"
#include "upsdirhold.h"

// The hold is a base placed before the monitor, so that it is let go only after the
// monitor part has stopped itself.
struct LocalDirHold {
  UpsDirHold dirHold;
};

class LocalSrvClass : private LocalDirHold, public SrvClass {
 public:
  LocalSrvClass() = default;
  // Members go in reverse order (the agent's timer thread ends with it), then the
  // monitor part stops itself.
  ~LocalSrvClass() = default;
  LocalSrvClass(const LocalSrvClass&) = delete;
  LocalSrvClass& operator=(const LocalSrvClass&) = delete;

  // Both detectors start from these images (no change reported before the next update).
  void InitializeFlags(const nb_estado_flags* state, const nb_falha_flags* fail);
  // The state and failure bits set (cleared) between the last two updates, written
  // to state and fail; true when any bit is in either.
  bool GetSetFlags(nb_estado_flags* state, nb_falha_flags* fail);
  bool GetResetFlags(nb_estado_flags* state, nb_falha_flags* fail);
  // Advances both detectors to these images.
  void UpdateFlags(const nb_estado_flags* state, const nb_falha_flags* fail);
  ShutClass* GetShutClass() { return &agent_; }
  // Takes the hold of the UPS directory dir (see UpsDirHold::Take); kept for the life of
  // the handle, through restarts.
  bool HoldUpsDir(const std::string& dir, std::string* error, std::string* note) {
    return dirHold.Take(dir, error, note);
  }

 private:
  ShutClass agent_;
  CmpBit failBits_;
  CmpBit stateBits_;
};
