/*
 * Runs a UPS driver's polling thread and keeps the state it publishes. ThreadProc opens the port,
 * identifies family and model, loads their description, then cycles through reading, converting
 * and writing until a read fails or the thread is told to stop. Other threads copy the state with
 * GetNBState and pass commands through HandOver, which waits while the polling thread takes, runs
 * and finishes them. One recursive mutex, driverMutex_, guards the published state, the
 * description and the command slot; it is released while the unit is being read or written.
 */
#include "gennb.h"

#include <chrono>
#include <cstring>

#include "fileutils.h"

NBThread::NBThread(GenNB* owner) : owner_(owner) {}

NBThread::~NBThread() { EndThread(); }

void NBThread::Execute() { owner_->ThreadProc(); }

bool NBThread::GetTerminated() { return ThClass::GetTerminated(); }

int NBThread::Lock() {
  owner_->driverMutex_.lock();
  return 0;
}

int NBThread::Unlock() {
  owner_->driverMutex_.unlock();
  return 0;
}

GenNB::GenNB() {
  memset(&nbFalha, 0, sizeof nbFalha);
  memset(&nbEstado, 0, sizeof nbEstado);
  memset(&nbVars, 0, sizeof nbVars);
  NBSetBits(nbCaps, NB_CAPABILITIES_ALL);
  nbVars.powerOffTimer = -1;
}

GenNB::~GenNB() { GenNB::Stop(); }

void GenNB::SetCapabilities() {
  DriverGuard guard(*this);
  NBSetBits(nbCaps, NB_CAPABILITIES_ALL);
}

int GenNB::GetFamilia(unsigned*) { return 0; }
int GenNB::GetModelo(int*) { return 0; }
int GenNB::ReadFromNB() { return 0; }

// Runs every cycle, with or without a command. This base version leaves command.result at the 0
// set by TakeCommand, so that is what the waiting caller receives.
void GenNB::WriteToNB() {
  if (command.command == NB_CMD_SHUTDOWN) {
    for (uint32_t i = 0; i < upsCfg.GetInitCount(); ++i) FinalizeNobreak(upsCfg.GetInitByIndex(i));
  }
  DriverGuard guard(*this);
  command.command = -1;
}

// Recomputes the countdown from its start value, so rounding does not add up over the cycles. With
// 60 set and 12500 ms elapsed, 12 whole seconds are taken off and 48 remain. Once at 0 it stays
// there, as the test above the calculation returns early.
void GenNB::UpsVarToNBVar() {
  DriverGuard guard(*this);
  if (nbVars.powerOffTimer <= 0) return;
  // Whole seconds since the countdown was set, on the monotonic tick (wrap-safe).
  int32_t elapsedMs = static_cast<int32_t>(GetMonotonicTick() - powerOffStartTick);
  int32_t left = powerOffStartValue - elapsedMs / 1000;
  nbVars.powerOffTimer = left < 0 ? 0 : left;
}

// Resets what was learned from the unit, but carries the power-off countdown across, because
// ProgPowerOff keeps that here and not in the unit. Clearing `connected` also makes the next
// successful read send the init entries again. A caller whose command is still pending gets 0.
void GenNB::ClearUpsData() {
  DriverGuard guard(*this);
  const int32_t countdown = nbVars.powerOffTimer;
  memset(&nbEstado, 0, sizeof nbEstado);
  memset(&nbFalha, 0, sizeof nbFalha);
  memset(&nbVars, 0, sizeof nbVars);
  nbVars.family = -1;
  nbVars.model = -1;
  strncpy(nbVars.name, defaultModelName ? defaultModelName : "", sizeof nbVars.name);
  nbVars.powerOffTimer = countdown;
  nbVars.powerOnTimer = -1;
  nbVars.shutdownTimer = -1;
  nbEstado.calibrated = 1;
  DropCommands();
}

void GenNB::Initialize() {
  baudRate = 9600;
  dataBits = 8;
  stopBits = 0;
  parity = 'N';
  readTimeout = 40;
  retries = 3;
  {
    DriverGuard guard(*this);
    // Has to come before ClearUpsData, which would otherwise preserve a countdown from an earlier
    // run.
    nbVars.powerOffTimer = -1;
  }
  SetCapabilities();
  ClearUpsData();
}

void GenNB::InitializeNobreak(init_ups*) {}
void GenNB::FinalizeNobreak(init_ups*) {}

void GenNB::PrepareStart(int port, const char* configdir) {
  configDir = (configdir && *configdir) ? IncludePathDelimiter(configdir) : "";
  portNumber = port;
  Initialize();
  {
    DriverGuard guard(*this);
    upsCfg.Clear();
  }
  ClearUpsData();
}

int GenNB::Start(const char*, int port, const char* configdir) {
  if (ThreadRunning()) return 1;
  PrepareStart(port, configdir);
  return StartThread() ? 1 : 0;
}

int GenNB::Stop() {
  if (!nbThread) return 1;
  // The thread goes first, so that it cannot refill the state cleared below.
  StopThread();
  ClearUpsData();
  DriverGuard guard(*this);
  upsCfg.Clear();
  return 1;
}

int GenNB::LoadCommAndStart(const char* commdl) {
  // A library that is already loaded is kept, and commdl is then ignored.
  if (!commDL.IsLoaded() && (!commdl || !commDL.Load(commdl))) return 0;
  return StartThread() ? 1 : 0;
}

int GenNB::StopAndUnloadComm() {
  // CommDL takes no lock, so the port may be closed only after the polling thread has ended.
  StopThread();
  if (!commDL.IsLoaded()) return 1;
  int result = 1;
  if (commDL.IsPortOpen() && !commDL.ClosePort()) result = 0;
  if (!commDL.Unload()) result = 0;
  ClearUpsData();
  return result;
}

bool GenNB::StartThread() {
  if (nbThread) return threadRunning_;
  nbThread = new NBThread(this);
  // Set before the thread runs, so that HandOver does not refuse a command given right after the
  // start.
  threadRunning_ = true;
  nbThread->Resume();
  if (nbThread->GetSuspended()) {
    // The thread could not be created: nothing to wait for or join.
    threadRunning_ = false;
    delete nbThread;
    nbThread = nullptr;
    return false;
  }
  return true;
}

void GenNB::StopThread() {
  if (!nbThread) return;
  {
    // This guard ends before EndThread: the polling thread needs the mutex to finish its cycle,
    // and waiting for it with the mutex held would block both.
    DriverGuard guard(*this);
    threadRunning_ = false;
  }
  nbThread->EndThread(stopWaitMs);
  delete nbThread;
  nbThread = nullptr;
  DriverGuard guard(*this);
  DropCommands();
  // A caller may still be waiting for a command already taken; it is answered 0 now instead of
  // running into its time-out.
  if (executingTicket_) Complete(executingTicket_, 0);
}

// True means the thread has been told to stop and the caller should return. The count lets
// ThreadProc see whether a cycle has already waited.
bool GenNB::Pause(uint32_t ms) {
  ++pauses_;
  if (!nbThread) {
    Delay(ms);
    return false;
  }
  return nbThread->SleepUnlessTerminated(ms);
}

bool GenNB::Terminated() { return nbThread && nbThread->GetTerminated(); }

int GenNB::ShutdownNoBreak(int32_t delay, int mode) {
  return HandOver(NB_CMD_SHUTDOWN, {static_cast<uint32_t>(delay), static_cast<uint32_t>(mode)});
}

// Only starts or cancels the local countdown; a negative delay cancels it. Nothing is handed to
// the polling thread, so it returns at once.
int GenNB::ProgPowerOff(int32_t delay) {
  DriverGuard guard(*this);
  if (delay < 0) {
    nbVars.powerOffTimer = -1;
  } else {
    nbVars.powerOffTimer = delay;
    powerOffStartValue = delay;
    powerOffStartTick = GetMonotonicTick();
  }
  return 1;
}

int GenNB::ProgPowerOn(int32_t delay, int semrede) {
  return HandOver(NB_CMD_PROGPOWERON, {static_cast<uint32_t>(delay), static_cast<uint32_t>(semrede)});
}

int GenNB::DischargeBattery() { return 1; }
int GenNB::ChangeAutonomy(int) { return 1; }
int GenNB::ProgPowerLookTimer(int) { return 1; }

int GenNB::GetNBState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                      nb_falha_flags* fail) {
  if (!caps || !vars || !state || !fail) return 0;
  DriverGuard guard(*this);
  *caps = nbCaps;
  *state = nbEstado;
  *fail = nbFalha;
  *vars = nbVars;
  // strncpy leaves no terminator when a name fills the whole array, so the copy gives up its last
  // character for one.
  if (!memchr(vars->name, '\0', sizeof vars->name)) vars->name[sizeof vars->name - 1] = '\0';
  return 1;
}

void GenNB::SetVar(int varadd, int vaid) {
  static const char* const names[] = {"SAMPVENT", "SAMPVSAI", "SAMPISAI"};
  if (vaid < 0 || vaid > 2) return;
  DriverGuard guard(*this);
  var_ups* v = upsCfg.GetVarByName(names[vaid]);
  if (!v) return;
  if (varadd)
    upsCfg.AddRange(v->address, v->size, 1);
  else
    upsCfg.RemoveRange(v->address);
}

// The caller holds driverMutex_. Resetting the reference empties the member slot, while the
// waiter's own shared pointer keeps the ticket alive until it has read the result. All waiters are
// woken, and each checks its own ticket.
void GenNB::Complete(std::shared_ptr<Ticket>& ticket, int result) {
  ticket->result = result;
  ticket->done = true;
  ticket.reset();
  commandDone_.notify_all();
}

void GenNB::DropCommands() {
  DriverGuard guard(*this);
  if (pendingTicket_) Complete(pendingTicket_, 0);
  pending_ = nb_command();
}

// Must be called without driverMutex_ held: the wait releases just one level of the recursive
// mutex, so an outer hold would keep the polling thread from taking the command.
int GenNB::HandOver(int code, std::vector<uint32_t> params) {
  auto ticket = std::make_shared<Ticket>();
  std::unique_lock<std::recursive_mutex> lock(driverMutex_);
  // Checked under the lock: StopThread clears the flag before it drops what is pending.
  if (!threadRunning_) return 0;
  if (pendingTicket_) Complete(pendingTicket_, 0);  // replaced before it ran
  pending_ = nb_command();
  pending_.command = code;
  pending_.params = std::move(params);
  pendingTicket_ = ticket;
  bool done = commandDone_.wait_for(lock, std::chrono::milliseconds(commandWaitMs),
                                    [&] { return ticket->done; });
  // A command already taken cannot be withdrawn; it runs on, and its result goes to a ticket
  // nobody reads.
  if (!done) {
    // Withdraw it so that it does not run after its caller gave up.
    if (pendingTicket_ == ticket) {
      pendingTicket_.reset();
      pending_ = nb_command();
    }
    return 0;
  }
  return ticket->result;
}

bool GenNB::CommandPending() {
  DriverGuard guard(*this);
  return pendingTicket_ != nullptr;
}

void GenNB::TakeCommand() {
  DriverGuard guard(*this);
  command = nb_command();
  if (!pendingTicket_) return;
  command = pending_;
  command.result = 0;
  // The count travels with a command that FinishCommand puts back, so its second cycle sees a
  // value one higher.
  ++command.runs;
  executingTicket_ = std::move(pendingTicket_);
  pending_ = nb_command();
}

void GenNB::FinishCommand() {
  DriverGuard guard(*this);
  const bool keep = keepPending_;
  keepPending_ = false;
  // A newer command waiting in the slot wins: the current one is then completed instead of kept.
  if (keep && executingTicket_ && !pendingTicket_ && command.command != -1) {
    // Back into the slot, to be taken again at the next cycle; the caller keeps waiting.
    pending_ = command;
    pending_.result = 0;
    pendingTicket_ = std::move(executingTicket_);
    command.command = -1;
    return;
  }
  // A family that forgot to empty the slot must not run the command a second time.
  command.command = -1;
  if (executingTicket_) Complete(executingTicket_, command.result);
}

void GenNB::ApplyInit() {
  for (uint32_t i = 0; i < upsCfg.GetInitCount(); ++i) InitializeNobreak(upsCfg.GetInitByIndex(i));
}

bool GenNB::ReloadDescription(unsigned family, int model) {
  // Read the file aside and swap it in, so that the lock is not held during file I/O.
  UpsClass fresh;
  bool ok = fresh.LoadUpsCfg(family, model, configDir.c_str());
  DriverGuard guard(*this);
  // Swapped in even when the load failed, so the previous description is gone either way.
  upsCfg = std::move(fresh);
  return ok;
}

void GenNB::SetModelName(int model) {
  DriverGuard guard(*this);
  const char* name = model >= 0 ? upsCfg.GetModeloStr(static_cast<unsigned>(model)) : nullptr;
  if (!name) name = defaultModelName ? defaultModelName : "";
  strncpy(nbVars.name, name, sizeof nbVars.name);
}

void GenNB::ThreadProc() {
  // Still -2 after GetModelo means the model is not yet known; it is then taken from the first
  // reading.
  int model = -2;
  bool previousStandby = false;
  bool clearNeeded = true;
  int32_t attempts = 0;
  unsigned family = 0;
  for (;;) {
    if (Terminated()) return;
    if (clearNeeded) {
      {
        DriverGuard guard(*this);
        upsCfg.Clear();
      }
      ClearUpsData();
    }
    // With retries at 3, three attempts run and the fourth pass clears the old data and starts
    // counting again. Until then a short loss of contact leaves the last values published.
    if (++attempts > retries) {
      attempts = 0;
      clearNeeded = true;
      continue;
    }
    if (!OpenCommPort()) {
      if (Pause(2000)) return;
      continue;
    }
    clearNeeded = false;
    if (!GetFamilia(&family) || !ReloadDescription(family, -1) || !GetModelo(&model) ||
        !ReloadDescription(family, model)) {
      if (Pause(1)) return;
      continue;
    }
    {
      DriverGuard guard(*this);
      SetCapabilities();
    }
    attempts = 0;
    if (Terminated()) return;
    SetModelName(model);

    for (;;) {
      const uint32_t pausesBefore = pauses_;
      if (!ReadFromNB()) break;
      const bool connecting = !nbEstado.connected;
      // Runs before `connected` is published, so readers see the unit as connected only after its
      // init entries were handled.
      if (connecting) ApplyInit();
      if (Terminated()) return;
      {
        // `connected` is set together with the first conversion: a reader that saw it
        // before would take the cleared values (no input voltage, empty battery) for the
        // unit's own.
        DriverGuard guard(*this);
        UpsVarToNBVar();
        if (connecting) nbEstado.connected = 1;
      }
      if (model == -2) {
        model = nbVars.model;
        ReloadDescription(family, model);
        SetModelName(model);
      }
      const bool standby = nbEstado.opStandby;
      // Leaving standby sends the init entries again, although the connection was never lost.
      if (previousStandby && !standby) ApplyInit();
      previousStandby = standby;
      TakeCommand();
      WriteToNB();
      FinishCommand();
      // The closing 1 ms pause keeps a cycle that never waits from spinning; a cycle
      // that already waited (a reply delay, a poll gap) would only pay one more
      // wake-up for it.
      if (pauses_ == pausesBefore ? Pause(1) : Terminated()) return;
    }
    if (Terminated()) return;
    if (Pause(1)) return;
  }
}
