// AutoNB: the auto-detecting driver, default of every UPS directory. It speaks no UPS
// protocol: it starts the candidate family drivers named in probeups.cfg one at a time
// (each over the USB port library "hidlink", then over the serial library "rs232"),
// mirrors the state of the first that communicates as its own and forwards every command
// to it. When the followed candidate stops communicating, the search starts over at the
// first candidate.
//
// Threads and locks: the probe thread (AutoNBThread) runs the candidates; the caller's
// threads read the mirror and send commands. The probe lock is the driver lock of this
// object (DriverGuard): it guards the mirror, the followed index and the starting and
// stopping of candidates, and is always taken before a candidate's own lock. A forwarded
// command runs without it (a contact-closure shutdown pulse lasts seconds and must not
// stall GetNBState); the probe thread waits for such a call to return before it stops the
// candidate the call runs in.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gennb.h"
#include "thclass.h"
#include "upsdl.h"

// One candidate: a driver library stem, the comm library it is tried over and how long
// (ms) it may take to communicate.
struct autonb_cfg {
  std::string driver;
  std::string commLib;  // "hidlink" or "rs232"
  int32_t timeout = 0;
};

class AutoNB;

// The probe thread: runs the owner's ThreadProc.
class AutoNBThread : public ThClass {
 public:
  explicit AutoNBThread(AutoNB* owner) : owner_(owner) {}
  ~AutoNBThread() override;
  void Execute() override;

 private:
  AutoNB* owner_;
};

class AutoNB : public GenNB {
 public:
  AutoNB();
  // Stops the probe thread and every candidate.
  ~AutoNB() override;

  // Opens nothing; candidates open their own ports.
  int OpenCommPort() override { return 1; }
  // Reads probeups.cfg and starts the probe thread; 1 (0 when the thread cannot run).
  int Start(const char* commdl, int port, const char* configdir) override;
  // Ends the probe thread (which stops every candidate) and drops the bindings; 1.
  int Stop() override;
  // Forwarded to the followed candidate; 0 while none is followed.
  int ShutdownNoBreak(int32_t delay, int mode) override;
  int ProgPowerOff(int32_t delay) override;
  int ProgPowerOn(int32_t delay, int semrede) override;
  int DischargeBattery() override;
  int ChangeAutonomy(int expand) override;
  int ProgPowerLookTimer(int value) override;
  // The probe loop, on the probe thread.
  void ThreadProc() override;
  // Forwarded like the commands.
  void SetVar(int varadd, int vaid);

  // Builds the candidate list from probeups.cfg, writing the default rows when the file
  // holds none. Stems that are not plain library names are refused with a log line.
  void ReadCfg();
  // Runs candidate i for at least `timeout` ms, or for at least what its family needs to
  // report a unit (ConnectAllowance) once it names its family; 1 when it communicated at
  // any time.
  int NBMonitoring(int i, uint32_t timeout);
  // The least time (ms from its start) a candidate of `family` needs to report a unit that
  // answers from the start: for the contact-closure family 0, a fifth of DCONNTIME of its
  // description in the UPS directory plus its start; 0 for the families that report at
  // their first reading.
  uint32_t ConnectAllowance(int family) const;

  // For tests and diagnostics.
  std::vector<autonb_cfg> Candidates() const { return candidates_; }
  int CurrentIndex();
  // The file probeups.cfg of this driver (UPS directory or installation directory).
  std::string CfgFileName() const;

  // True for a stem of 1 to 32 letters, digits, '_' or '-'.
  static bool ValidStem(const std::string& stem);

 private:
  // Runs `call` on the followed candidate's binding without the probe lock; 0 when none.
  template <class F>
  int Forward(F call);
  // Waits (probe lock not held) until no forwarded call runs.
  void WaitForwards();
  // Stops every binding; the caller holds the probe lock and no forward runs.
  void StopCandidates();
  bool ProbeTerminated();
  // Writes a line to the UPS directory's text log.
  void Log(const std::string& text);

  int currentIndex_ = -1;
  std::vector<std::unique_ptr<UpsDL>> bindings_;
  std::unique_ptr<AutoNBThread> probe_;
  std::string commLibPath_;
  int port_ = 0;
  std::vector<autonb_cfg> candidates_;

  std::mutex forwardMutex_;
  std::condition_variable forwardDone_;
  int forwards_ = 0;  // forwarded calls running now
};
