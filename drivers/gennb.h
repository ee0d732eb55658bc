// GenNB: the generic UPS driver, base of every family driver (LumoraNB, OrvoNB, VeskNB,
// PavletNB, HalverethEstab) and of the auto-detecting AutoNB. It owns the state image of one
// UPS (the four records of upsdriver.h), the port settings, the description (UpsClass), the
// comm-port binding (CommDL), the polling thread (NBThread) and the command slot.
//
// The polling thread owns the UPS line: it opens the port, identifies family and model
// through the family's operations, loads the description, then reads, converts and executes
// the command that a caller handed over, over and over until Stop. A family provides only
// the protocol (OpenCommPort, GetFamilia, GetModelo, ReadFromNB, UpsVarToNBVar, WriteToNB,
// InitializeNobreak/FinalizeNobreak, SetCapabilities).
//
// Locking: one driver lock (recursive; DriverGuard holds it) guards the image, the
// description's range list and the command slot. The polling thread calls SetCapabilities,
// UpsVarToNBVar and the framework's own image writes under it; families that write the image
// elsewhere take it with DriverGuard. I/O on the line runs without it, so GetNBState stays
// short.
//
// Commands: a caller hands one command over and waits (bounded) for its own result. The
// polling thread takes it before WriteToNB into `command`; WriteToNB executes it and sets
// `command.result` (and may empty the slot itself, `command.command = -1`); once WriteToNB
// returns the caller gets that result. A command replaced before it was taken, dropped when the image is cleared (the
// link was lost) or still waiting at Stop reports 0, never another command's result.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commdl.h"
#include "thclass.h"
#include "upsclass.h"
#include "upsdriver.h"

// The command being executed by the polling thread. `command` is -1 when none.
struct nb_command {
  int command = -1;
  std::vector<uint32_t> params;  // negative delays travel as their 32-bit pattern
  int result = 0;                // 1 success, 0 failure, as the executing family sets it
  int runs = 0;                  // executions so far, this one included (a kept command repeats)
};

// Command codes of nb_command.
enum : int {
  NB_CMD_SHUTDOWN = 0,        // [delay, mode]
  NB_CMD_PROGPOWEROFF = 1,    // [delay]
  NB_CMD_PROGPOWERON = 2,     // [delay, semrede]
  NB_CMD_DISCHARGE = 3,       // []
  NB_CMD_AUTONOMY = 4,        // [expand]
  NB_CMD_POWERLOOKTIMER = 5,  // [value]
};

class GenNB;

// The polling thread: runs the owner's ThreadProc. Its Lock/Unlock are the driver lock.
class NBThread : public ThClass {
 public:
  explicit NBThread(GenNB* owner);
  ~NBThread() override;
  void Execute() override;
  bool GetTerminated() override;
  int Lock() override;
  int Unlock() override;

 private:
  GenNB* owner_;
};

class GenNB {
 public:
  GenNB();
  // Stops the polling thread. A family's destructor calls its own Stop first, because the
  // thread calls the family's operations.
  virtual ~GenNB();
  GenNB(const GenNB&) = delete;
  GenNB& operator=(const GenNB&) = delete;

  // capabilities = every bit (0x03FFFFFF).
  virtual void SetCapabilities();
  // Identification; the base fails.
  virtual int GetFamilia(unsigned* family);
  virtual int GetModelo(int* model);
  // One full read of the UPS; 0 ends the poll cycle. The base fails.
  virtual int ReadFromNB();
  // Executes `command` when one is set and empties the slot. The base executes command 0
  // by applying FinalizeNobreak to every INIT entry and drops every other code.
  virtual void WriteToNB();
  // Conversion into the image; runs under the driver lock. The base advances the local
  // power-off countdown.
  virtual void UpsVarToNBVar();
  // Clears the image (keeping the power-off countdown and the capabilities) and drops the
  // pending command.
  virtual void ClearUpsData();
  // Default settings: 9600 8N1, read time-out 40 ms, 3 retries; then SetCapabilities and
  // ClearUpsData.
  virtual void Initialize();
  virtual void InitializeNobreak(init_ups* entry);
  virtual void FinalizeNobreak(init_ups* entry);
  // Opens and configures the port; every family provides it.
  virtual int OpenCommPort() = 0;
  // Base: PrepareStart, then the polling thread started; 1, or 0 without a thread.
  virtual int Start(const char* commdl, int port, const char* configdir);
  // Base: stops the polling thread, clears the image and the description; 1.
  virtual int Stop();
  // Command 0 through the hand-off; its result.
  virtual int ShutdownNoBreak(int32_t delay, int mode);
  // The local power-off countdown (families without the command); -1 cancels; 1.
  virtual int ProgPowerOff(int32_t delay);
  // Command 2 through the hand-off; its result.
  virtual int ProgPowerOn(int32_t delay, int semrede);
  virtual int DischargeBattery();
  virtual int ChangeAutonomy(int expand);
  virtual int ProgPowerLookTimer(int value);
  // The polling loop, on the polling thread.
  virtual void ThreadProc();

  // Copies the image under the driver lock; 0 (nothing written) when a pointer is null.
  int GetNBState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                 nb_falha_flags* fail);
  // Adds (varadd != 0) or removes the read range of waveform variable vaid (0 "SAMPVENT",
  // 1 "SAMPVSAI", 2 "SAMPISAI"); other vaid values do nothing.
  void SetVar(int varadd, int vaid);

  // True while a handed-over command waits to be taken by the polling thread.
  bool CommandPending();

  // The driver lock, held for the scope of a DriverGuard (recursive). Cancellation is held
  // off meanwhile, so that a polling thread cancelled as a last resort at Stop never leaves
  // the lock taken.
  class DriverGuard {
   public:
    explicit DriverGuard(GenNB& nb) : mutex_(nb.driverMutex_) {
      pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldCancelState_);
      mutex_.lock();
    }
    ~DriverGuard() {
      mutex_.unlock();
      int ignored;
      pthread_setcancelstate(oldCancelState_, &ignored);
    }
    DriverGuard(const DriverGuard&) = delete;
    DriverGuard& operator=(const DriverGuard&) = delete;

   private:
    std::recursive_mutex& mutex_;
    int oldCancelState_ = PTHREAD_CANCEL_ENABLE;
  };

 protected:
  friend class NBThread;

  // Hands a command to the polling thread and waits for its own result (0 when it was
  // dropped, when no polling thread runs, or after `commandWaitMs`). Never call it while
  // holding the driver lock.
  int HandOver(int code, std::vector<uint32_t> params);
  // Creates and resumes the polling thread; false when it cannot run.
  bool StartThread();
  // Ends the polling thread (request, bounded wait, cancellation as a last resort) and
  // releases every caller still waiting for a command with result 0.
  void StopThread();
  bool ThreadRunning() const { return threadRunning_; }
  // For a family's Start, before anything that can fail: the configuration directory
  // (ending with '/'), the port, the default settings (Initialize), no description and the
  // cleared image, so that a start that fails leaves the image every family reports
  // before its unit answers (family and model -1, "AUTO", timers -1).
  void PrepareStart(int port, const char* configdir);
  // For a family's Start once its settings are made: loads the comm-port library `commdl`
  // unless it is loaded, then starts the polling thread; 1, or 0 when either fails.
  int LoadCommAndStart(const char* commdl);
  // For a family's Stop: ends the polling thread; when the comm-port library is loaded,
  // closes an open port, unloads the library and clears the image. 0 when closing an open
  // port or unloading failed.
  int StopAndUnloadComm();
  // For the polling thread: sleeps ms unless Stop asks it to end; true when it must end.
  bool Pause(uint32_t ms);
  bool Terminated();
  // For WriteToNB: leaves the command being executed pending, so that the polling thread
  // takes it again, whole, after the next reading cycle while its caller keeps waiting. A
  // command handed over meanwhile replaces it; clearing the image drops it (result 0).
  void KeepCommandPending() { keepPending_ = true; }
  // Whether a unit answering with family `code` may be the one this driver reads: any family
  // while none is identified (the image is cleared), afterwards only the identified one. A
  // reply naming another family is a bad reply, never a new identification, until the
  // driver has given the unit up and cleared its image.
  bool FamilyAgrees(unsigned code) const {
    return nbVars.family < 0 || code == static_cast<unsigned>(nbVars.family);
  }
  // Applies InitializeNobreak to every INIT entry, in list order.
  void ApplyInit();
  // The description, under the driver lock.
  bool ReloadDescription(unsigned family, int model);
  // `name` = the model's name from the description, or the default model name.
  void SetModelName(int model);

  // Port settings given to ConfigPort.
  int32_t baudRate = 9600;
  int32_t dataBits = 8;
  int32_t stopBits = 0;  // stop-bit code
  char parity = 'N';
  int32_t readTimeout = 40;  // ms
  const char* defaultModelName = "AUTO";
  int32_t retries = 3;       // attempts per request and per connection cycle
  int32_t portNumber = 0;    // logical port of the comm-port library
  // The state image.
  nb_falha_flags nbFalha;
  nb_estado_flags nbEstado;
  nb_variaveis nbVars;
  nb_capabilities nbCaps;
  UpsClass upsCfg;
  CommDL commDL;
  NBThread* nbThread = nullptr;
  nb_command command;            // the command being executed (polling thread only)
  uint32_t powerOffStartTick = 0;   // monotonic ms when the local countdown was set
  int32_t powerOffStartValue = -1;  // its seconds then
  std::string configDir;         // UPS directory holding the description files
  // Longest wait of a caller for its command. Long enough for the slowest family command
  // (a 16 s contact-closure pulse) and a whole connection cycle.
  uint32_t commandWaitMs = 60000;
  // Longest wait for the polling thread to end at Stop before it is cancelled.
  uint32_t stopWaitMs = 30000;

 private:
  struct Ticket {
    bool done = false;
    int result = 0;
  };
  // Takes the pending command into `command` (polling thread, before WriteToNB).
  void TakeCommand();
  // Completes the executed command with `command.result` once the slot is empty.
  void FinishCommand();
  // Completes a ticket; the caller holds the driver lock.
  void Complete(std::shared_ptr<Ticket>& ticket, int result);
  void DropCommands();

  std::recursive_mutex driverMutex_;
  std::condition_variable_any commandDone_;
  nb_command pending_;                     // handed over, not yet taken
  std::shared_ptr<Ticket> pendingTicket_;
  std::shared_ptr<Ticket> executingTicket_;
  bool keepPending_ = false;  // polling thread only
  uint32_t pauses_ = 0;       // Pause calls so far (polling thread only)
  std::atomic<bool> threadRunning_{false};
};
