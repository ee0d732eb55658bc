// SrvClass: the monitor of one UPS directory. It starts the UPS's driver, reads
// the driver's state every 200 ms, completes and publishes it, writes the event
// log (logevt.rgt) and the history logs (loghora.rgt, logdia.rgt, logmes.rgt),
// runs the limit timers that lead to shutdown, orders the UPS off and on by
// schedule and keeps the full-discharge schedule. The request server (PWRSrv)
// holds one per UPS directory and serves its clients from it; the in-process
// client library holds one for directory 000.
//
// Threads: the driver's polling thread, the monitor tick's thread (OnMonTimer),
// the thread that gives the UPS commands, the thread that writes the history
// logs out, the thread that tries a driver again after a start that did not
// reach the unit, and callers' threads (requests). Nothing slow runs on the tick: it
// hands UPS commands and history write-outs over and looks at them later.
// Every public operation may be called from any thread; while the monitor is
// not started each does nothing and returns 0 (DoShutdown excepted). Start and
// Stop may run while requests are under way: Stop lets them finish (their waits
// end) before it deletes anything.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "cappedlog.h"
#include "cmpbit.h"
#include "korcfgapi.h"
#include "limtimer.h"
#include "loggate.h"
#include "logclass.h"
#include "monitorlog.h"
#include "shutroad.h"
#include "upsdl.h"
#include "upsmontimer.h"
#include "workqueue.h"

// Event numbers of the event log.
enum SrvEvent : int16_t {
  EVT_START = 0,
  EVT_STOP = 1,
  EVT_OVERTEMP = 2,  // 2..9: failure byte 0, bits 0..7
  EVT_ONBATTERY = 10,
  EVT_OFFBATTERY = 11,
  EVT_STANDBY = 12,
  EVT_STANDBY_END = 13,
  EVT_LOWFINPUT = 16,
  EVT_HIGHFINPUT = 17,
  EVT_INPUT_NORMAL = 18,
  EVT_NOSYNCINPUT = 19,
  EVT_LOWVINPUT = 21,
  EVT_HIGHVINPUT = 22,
  EVT_NOVINPUT = 24,
  EVT_LOWBATTERY = 26,
  EVT_NOISEINPUT = 28,
  EVT_SHUTDOWNTIMER = 30,
  EVT_CONNECTED = 31,
  EVT_DISCONNECTED = 32,
  EVT_REMOTECONTROL = 33,
  EVT_EXPIRED_OPBAT = 36,
  EVT_EXPIRED_MANUAL = 37,
  EVT_EXPIRED_BATBAIXA = 38,
  EVT_EXPIRED_FALHA = 39,
  EVT_EXPIRED_CONTREG = 40,
  EVT_UPS_SHUTDOWN = 45,
  EVT_CHECKUP = 48,
  EVT_CANCELLED = 50,
  EVT_FAIL_LOWVINPUT = 51,  // 51..53: failure byte 1, bits 0..2
  EVT_FAIL_HIGHPOUTPUT = 52,
  EVT_FAIL_TIRISTOR = 53,
};

class SrvClass {
 public:
  SrvClass();
  // Stops a running monitor.
  ~SrvClass();
  SrvClass(const SrvClass&) = delete;
  SrvClass& operator=(const SrvClass&) = delete;

  // --- Lifecycle -------------------------------------------------------------
  // Starts monitoring the UPS directory: a bare id such as "000" or a path
  // inside the installation directory names one there. 1 when the monitor runs
  // afterwards; 0 on any failure (nothing is left created; Start may be called
  // again). A driver that loads but does not start (the unit cannot be reached) is
  // tried again in the background, every kRetryFirstMs doubling up to kRetryMostMs,
  // until it starts (the monitor then runs as after a start) or Stop or Start is
  // called; meanwhile every operation answers as a stopped monitor's does.
  int Start(const char* directory);
  // Ends the driver's tries; or ends the tick, writes the stop record, resets the
  // limit timers, stops and unloads the driver and frees everything. Always 1.
  int Stop();
  // Deletes, in this order, the driver binding, the limit timers and the logs.
  void DestroyObjs();
  bool IsStarted() const { return started_; }
  // The UPS directory of the last Start (ends with "/"); "" before it.
  std::string GetUpsDir() const;
  // One line in pwrsrv.log of the UPS directory.
  void AddToLog(const char* text);

  // --- Monitor tick and published state -------------------------------------
  // One 200 ms tick (called by the monitor timer's thread).
  void OnMonTimer();
  // Copies the published state; all four pointers required. 1 when copied.
  int GetNBState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                 nb_falha_flags* fail);
  // Adds (varadd != 0) or removes the driver's read range of sample array vaid
  // (0 input voltage, 1 output voltage, 2 output current), between two ticks.
  void SetUpsVar(int varadd, int vaid);
  // The driver operations of the same name; the caller waits for the result
  // (given in turn with the monitor's other UPS commands).
  int DischargeBattery();
  int ChangeAutonomy(int mode);
  // Writes 1 while a full battery discharge is due, else 0; 0 for a null status.
  int GetFullDischargeStatus(char* status);

  // --- Limit timers ----------------------------------------------------------
  // The limit-timer report (id -1 none with remaining 4294967295; 0 MANUAL,
  // 1 OPBAT, 2 BATBAIXA, 3 FALHA, 4 CONTREG). Until the expiry has been handled a
  // countdown with less than 2000 ms left is reported as 1000 ms. From the expiry on
  // the road's cause is reported at 0 ms until the road ends (1000 ms until the
  // first UPS shutdown order of the expiry has been given or the unit was found
  // silent: a countdown ends whether or not the unit answers). Writes id -1
  // and remaining 1 first; 0 when a pointer is null or the monitor is stopped.
  int GetLimitTimer(int32_t* id, uint32_t* remaining);
  // Starts the MANUAL countdown (a running one is not restarted).
  void SetLimitTimerManual();
  // Cancels the reported countdown (an expired one stays); event 50 except for MANUAL.
  void CancelLimitTimer();

  // --- Event and history logs -------------------------------------------------
  // Empties logevt.rgt (waits for a record being written). 1 when emptied.
  int ClearLog();
  // Write pauses around a transfer of the log files. A paused event log delays
  // the events (the tick waits); a paused history log goes on gathering its
  // samples in memory and writes them out once the pause has ended. The
  // Disable calls return once no record of that log is being written. The
  // Enable calls may come at any time, also after Stop.
  void DisableWriteHistLog();
  void EnableWriteHistLog();
  void DisableWriteEventLog();
  void EnableWriteEventLog();
  // Writes out the history samples gathered in memory (see MonitorLog), so
  // that a reader of the history files finds every sample taken so far.
  // DisableWriteHistLog does it too, before the transfer or copy it pauses for.
  void FlushHistLog();
  // Wait until no history (event) record is being written (and, for the event
  // log, writing is enabled); they give up once the monitor stops.
  void WaitForWriteHistLog();
  void WaitForWriteEventLog();
  // Write pause around a replacement of pwrsrv.cfg: the tick rewrites the file
  // to store one key, and a rewrite that read the file before the replacement
  // would put the old settings back over the new ones. Disable returns once no
  // such rewrite is under way; the next one waits for Enable (or for Stop).
  void DisableWriteSettings();
  void EnableWriteSettings();

  // --- Power schedules and UPS commands --------------------------------------
  // Programs the UPS power-off from poweroff.rgt (120 s after the next entry).
  void SetProgPowerOff();
  // Programs the UPS power-on from poweron.rgt.
  void SetProgPowerOn();
  // Shuts this computer down ("shutdown now", detached). Also while stopped. 1.
  int DoShutdown(bool hibernate);

 private:
  // Limit-timer table: the key of each id, its expiry event and the flag of
  // the UPS shutdown order.
  struct TimerKind {
    uint32_t korvalent_pwrsrv_config::*duration;
    int16_t expiryEvent;
    int shutdownFlag;
  };
  static const TimerKind kTimerKinds[LIMTIMER_COUNT];

  // Runs f with the monitor's objects held (shared) while the monitor is
  // started; otherwise returns `stopped` without calling it.
  template <class R, class F>
  R WhileStarted(R stopped, F&& f) {
    std::shared_lock<std::shared_mutex> objects(objects_);
    return started_ ? f() : stopped;
  }
  template <class F>
  void WhileStarted(F&& f) {
    std::shared_lock<std::shared_mutex> objects(objects_);
    if (started_) f();
  }

  // printf-style AddToLog; the text is never cut short.
  void AddToLogF(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The tick thread's stop request ("check" points of the tick).
  bool Terminated();
  // Creates and starts everything after the settings were read; false with the
  // failing step logged, *unreached set when the driver loaded but did not start.
  bool StartObjects(bool* unreached);
  // Starts the rest once the driver runs (upsDL_); the caller holds objects_.
  bool StartRunning();
  // The driver's tries after a start that did not reach the unit (retry thread); Start
  // and Stop end them first (EndRetry), outside objects_.
  void RetryDriverStart();
  void EndRetry();
  bool ReadSettings();

  // The operations without the started test, for the tick and for operations
  // already inside a request.
  // The power-off programming as handed to the command thread; none when nothing was.
  WorkQueue::Ticket DoSetProgPowerOff();
  // The power-on programming as handed to the command thread; `dueAt` (when given) gets
  // the date-time at which it switches the unit on, -1 at the mains' return. It is the
  // first entry of poweron.rgt `earliest` seconds from now or later (the road's: 20 s after
  // the unit's output goes off); with none, `withoutEntry` seconds ahead (-1: ProgPowerOn(-1), which units read
  // differently: the road never gives it).
  WorkQueue::Ticket DoSetProgPowerOn(int32_t* dueAt = nullptr, int32_t withoutEntry = -1, int32_t earliest = 1);
  // The seconds from `now` to that power-on (-1: ProgPowerOn(-1)).
  int32_t PowerOnDelay(int32_t now, int32_t withoutEntry, int32_t earliest) const;
  void DoCancelLimitTimer();

  // Tick steps.
  void PublishState(const nb_capabilities& caps, const nb_variaveis& vars,
                    nb_estado_flags state, const nb_falha_flags& fail);
  void DetectChanges();
  void RunStateTimers(const nb_capabilities& caps);
  void RunFullDischarge();
  bool RunLowPowerTimer();
  // Step 14: the end of a countdown, or the road after it; `unit` is the state the driver
  // reported at this tick.
  void HandleExpiry(const nb_estado_flags& unit);
  // The fact handed to the road (ShutdownRoad::On): `image` is the unit's state the fact is
  // about (the driver's reading of the tick, or the published state of a unit heard).
  RoadFact RoadFactOf(RoadFactKind kind, const nb_estado_flags& image, uint32_t now) const;
  // The unit as published, with `image` as this tick's reading, and what the settings and
  // its capabilities let the road order: the fact without the road's deadlines and timers,
  // which a request thread may build (holding stateMutex_).
  RoadFact UnitFactOf(RoadFactKind kind, const nb_estado_flags& image, const UnitReading* deadlines = nullptr) const;
  // Carries out the actions of the road's step in their order: the I/O here, the road's
  // own actions applied by the road (ShutdownRoad::Apply) in their place among them.
  void CarryOut(const RoadStep& step, uint32_t now);
  // What the road's own actions of `step` need of the monitor, read now (`now`: the fact's
  // tick).
  RoadContext RoadContextOf(const RoadStep& step, uint32_t now);
  // Hands one UPS command to the command thread: `call` runs there, and when the
  // driver reports it failed (after its own retries of each step) that thread
  // logs `text` (the command as pwrsrv.log names it) + " : Error!". Any thread.
  WorkQueue::Ticket UpsCommand(const std::string& text, std::function<int(UpsDL&)> call);
  // A tick of the road after its countdown ended (see ShutdownRoad and the table in the
  // decisions): the results of its commands and the unit's reading go to the road as facts.
  void FollowRoad(const nb_estado_flags& unit, uint32_t now);
  // At a stop, once the tick has ended: the results of the road's commands under way, waited
  // for (they are given before the stop in any case), go to the road as facts, so that the
  // last record says what became of the order.
  void TakeRoadResults();
  // Gives the UPS shutdown order of the road (the road decides when: rows 4, 6, 9, 10, 12
  // and 12a), `action` of `step`; kOrderDeferred: the report already ended the countdown.
  // The power-on programming goes with every repeated or deferred order until the unit
  // took it; a repetition leaves one line a minute at most in pwrsrv.log. The road notes
  // the order (and its record is handed to the command thread) before the order.
  void GiveUpsShutdown(const RoadStep& step, RoadAction action, uint32_t now);
  // The order's call as pwrsrv.log names it: "UpsDL::ShutdownNoBreak(N)".
  std::string OrderCall() const;
  // Whether the unit shows its shutdown countdown (Orvo units do not: their
  // order cannot be seen taken, and every write of it restarts the countdown).
  bool ShowsCountdown() const;
  // The rules of a unit heard (at start, after a restart or a loss), as the road's table
  // has them: the road goes on (this run's, or the one the road's record carried over), or
  // is taken from the unit, or none runs.
  void MeetUnit();
  // A monitor that finds the unit on battery and counting down to off with no road under
  // way takes that countdown as its order given (rule H2): the computers are told through
  // a short countdown of `cause`, started here (the road's move is the step's).
  void TakeUnitsCountdown(int32_t cause, int32_t secondsLeft);
  // When the unit took the road's order, the seconds its countdown has left: as it shows
  // them, or the order's delay for a unit that cannot show it.
  int64_t TakenSeconds() const;
  // Whether the unit's countdown, as far as it was seen or ordered, has ended (with a
  // margin of kAssumedSlackMs) at the monotonic tick `now`.
  bool DeadlinePassed(uint32_t now) const;
  // The road's power-on programming (its rows' kPowerOn), always with a time: the first
  // entry of poweron.rgt after the unit's output goes off (the order's delay from now when
  // `withOrder`, else now), else kPowerOnAfterOrderS after that. A unit that waits for the
  // mains (NBSTANDBY = 0) keeps it until they are back; "at the mains' return"
  // (ProgPowerOn(-1)) is "never" to some units and is never relied on.
  WorkQueue::Ticket RoadPowerOn(bool withOrder);
  // The date-time at which the power-on that RoadPowerOn gives with an order given at
  // `orderedAt` switches the unit on.
  int32_t RoadPowerOnDue(int32_t orderedAt) const;
  // NBSHUTDOWNDELAY as the road counts it: seconds, within a record's age.
  int32_t OrderDelaySeconds() const;
  // Whether the power-on the road programmed (when one with a time was taken) is due.
  bool PowerOnPassed() const;
  // The road's record: read back at Start (the road carried on), written at each of its
  // transitions through the command thread (in order with the UPS commands).
  // A record that is refused (torn, its checksum or a field wrong, too old) is said in
  // pwrsrv.log; a countdown the record holds goes on when it is of this boot
  // (ResumeCountdown). Written again by KeepRoadRecord (tick) when the countdown changes
  // and every kRoadRecordRefreshMs while it holds anything; a write that fails is said
  // once. A start within this process whose last write failed takes the record it kept
  // (keptRecord_) instead of the disk's.
  void RestoreRoad();
  // What the event log shows of the road, for a start whose record was there but refused
  // or unreadable: the newest end of a countdown with no stand-by's end or cancel after it
  // is a road told (its order given if event 45 follows, taken if the unit showed its
  // countdown since, owed otherwise); with none, a mains failure still running counts its
  // countdown from the failure's event. Only events of the last day count. `bootAt`: the
  // date-time this computer booted. The record is built for the same start rows as one
  // read from the disk.
  bool RoadFromEventLog(int32_t now, int32_t bootAt, RoadRecord* record);
  // `source` names where the record came from in the log's lines.
  void ResumeCountdown(const RoadRecord& record, bool sameBoot, const char* source);
  // A countdown of the record that ended while the monitor was away ends (at 0 ms) when
  // the unit is heard, before its rules, or after the loss's time without it.
  void EndEndedCountdown();
  void KeepRoadRecord(uint32_t now);
  void SaveRoad(const RoadRecord& record);
  // Hands the history write-out to the writer thread (once while one is queued).
  void PostHistoryWriteOut();

  // Copies the published failure and state bits into the current record; the
  // caller holds stateMutex_ and recMutex_.
  void CopyPublishedBits();
  // Change detection and its handlers (tick thread).
  void InitializeCmpBits();
  void ProcessEstadosSetBits(const nb_estado_flags* set);
  void ProcessFalhasSetBits(const nb_falha_flags* set);
  void ProcessFalhasResetBits(const nb_falha_flags* cleared);
  void ProcessEstadosResetBits(const nb_estado_flags* cleared);
  void AddToLogEstadosSetBits(const nb_estado_flags* set);
  void AddToLogFalhasSetBits(const nb_falha_flags* set);
  void AddToLogEstadosResetBits(const nb_estado_flags* cleared);
  void StartLimitTimer(int32_t id);

  // Writes one event record: the current record with this event number.
  void WriteEvent(int16_t event);
  // Appends record to logevt.rgt (time < 0: now) once no write is in progress
  // and writing is enabled (or the monitor stops).
  void AddToEventLog(log_struct* record, int32_t time);
  void AddToHistLog();
  // Writes out the gathered history samples; the caller holds the history
  // write in progress, or is Stop after the tick and the writer ended.
  void WriteOutHistory();
  // Creates the log object for a file of the UPS directory, or none (reported
  // in pwrsrv.log) when the file is not the monitor's to write.
  std::unique_ptr<MonitorLog> OpenLog(const char* name, uint32_t maxLines);
  void WriteStartRecords();
  void WriteStopRecord();

  // Stores one key of section UPS of pwrsrv.cfg (the keys the tick owns).
  void StoreSetting(const char* key, int32_t value);

 public:
  // Record conversions: the measured values, the 11 failure bits, the 25 state
  // bits (other bits of the destination unchanged).
  static void NBVarToLogVar(const nb_variaveis* from, log_nb_variaveis* to);
  static void CopyNBFalhas(const nb_falha_flags* from, nb_falha_flags* to);
  static void CopyNBEstados(const nb_estado_flags* from, nb_estado_flags* to);
  // The capability mask published while the UPS does not communicate.
  static uint32_t FamilyCapabilities(int family);

 private:
  static constexpr uint32_t kNoTick = 0xFFFFFFFFu;

  // Text log pwrsrv.log (capped: requests from peers add lines to it).
  std::mutex logMutex_;
  CappedTextLog textLog_;

  // Objects that exist while started. Request operations hold objects_ shared;
  // Start and Stop hold it exclusively while creating and deleting.
  std::shared_mutex objects_;
  std::unique_ptr<UpsDL> upsDL_;
  std::unique_ptr<UPSMonTimer> monTimer_;
  std::unique_ptr<LimTimer> limTimer_;
  std::unique_ptr<MonitorLog> eventLog_;
  std::unique_ptr<MonitorLog> hourLog_;
  std::unique_ptr<MonitorLog> dayLog_;
  std::unique_ptr<MonitorLog> monthLog_;
  // The UPS commands and the history write-outs, off the tick.
  std::unique_ptr<WorkQueue> commands_;
  std::unique_ptr<WorkQueue> histWriter_;

  // Settings, read at Start; UPSFULLDISCH and LOWPOWERTIMERWR change on the tick.
  korvalent_pwrsrv_config cfg_{};

  // Change detectors (tick thread).
  CmpBit falhaDetector_;
  CmpBit estadoDetector_;

  // The record every event and history record is written from.
  std::mutex recMutex_;
  log_struct curRec_{};

  // Published state, under stateMutex_ (written by the tick, read by requests).
  std::mutex stateMutex_;
  nb_capabilities pubCaps_{};
  nb_variaveis pubVars_{};
  nb_falha_flags pubFalha_{};
  nb_estado_flags pubEstado_{};

  std::atomic<uint8_t> fullDischarge_{0};
  int32_t hourCount_ = 0;
  int32_t dayCount_ = 0;
  // History samples in memory (gathered by the tick, taken by the writer):
  // histMutex_ guards the logs' gathered samples and the monotonic tick of the
  // oldest one. The longest a sample may wait, and the delay of every
  // write-out (a test seam for a slow disk), are read at Start.
  std::mutex histMutex_;
  uint32_t histOldest_ = 0;
  uint32_t histFlushMs_ = 0;
  uint32_t histWriteDelayMs_ = 0;
  std::atomic<bool> histWriteQueued_{false};
  // The shutdown road (stage and cause read by requests; the rest on the tick).
  ShutdownRoad road_;
  // The road's commands under way (the order's attempt, the power-on programming and when
  // it switches the unit on) and the throttle of its repeated orders in pwrsrv.log: the
  // monitor's, of the road's round they were given in (tick thread). RoadIo forgets them
  // once the road began afresh.
  struct RoadCommands {
    uint32_t round = 0;
    WorkQueue::Ticket attempt;
    WorkQueue::Ticket powerOn;
    int32_t powerOnDue = -1;
    // When the last repetition was written in pwrsrv.log, and repetitions since then.
    uint32_t repeatLogged = 0;
    int repeatsUnlogged = 0;
  };
  RoadCommands roadCommands_;
  RoadCommands& RoadIo();
  // The road's record: the countdown it holds and when it was last handed to the command
  // thread (tick thread); one refused at the start, written over with the road the start
  // took at the next tick; a told stage not yet on disk (reported held at 1000 ms); a
  // write that failed (said once).
  int32_t savedCountdown_ = -1;
  uint32_t savedCountdownEnd_ = 0;
  uint32_t savedRecordTick_ = 0;
  bool recordRefused_ = false;
  std::atomic<bool> toldUnwritten_{false};
  std::atomic<bool> roadWriteFailed_{false};
  // The record this process last handed to the command thread and its path: a start within
  // the process (a restart request) whose last write failed carries the road on from it
  // (RestoreRoad), as its memory.
  RoadRecord keptRecord_{};
  std::string keptRecordPath_;
  // Its write failed (command thread; kept across a start, whose road is that record's).
  std::atomic<bool> keptUnwritten_{false};
  // The record's countdown that ended while the monitor was away, waiting for the unit
  // (tick thread; -1 none), and since when.
  std::atomic<int32_t> endedCountdown_{-1};
  uint32_t endedCountdownSince_ = 0;
  // A told road carried over from a record of this boot, while its unit is unheard: since
  // when (it is told again once the unit has stayed silent for the loss's time).
  bool restoredUnheard_ = false;
  uint32_t restoredSince_ = 0;
  uint32_t endedCountdownEnd_ = 0;
  // Monotonic tick at which the remote-control signal came on; kNoTick none.
  std::atomic<uint32_t> rcStart_{kNoTick};

  mutable std::mutex dirMutex_;
  std::string upsDir_;

  // The driver's tries after a start that did not reach the unit.
  static constexpr uint32_t kRetryFirstMs = 2000;
  static constexpr uint32_t kRetryMostMs = 10000;
  std::mutex retryMutex_;
  std::condition_variable retryWake_;
  bool retryEnd_ = false;
  std::thread retry_;

  std::atomic<bool> started_{false};
  // Write pauses and writes in progress of the history and event logs and of
  // the tick's own rewrites of pwrsrv.cfg.
  LogGate histGate_{started_};
  LogGate evtGate_{started_};
  LogGate cfgGate_{started_};

  // Input-anomaly bits remembered while on battery (tick thread).
  nb_estado_flags inputAnomaly_{};
  // Communication-loss debounce (tick thread; monotonic tick).
  bool commLossPending_ = false;
  uint32_t commLossStart_ = 0;
  // Since when the UPS has not answered (the tick it last answered, or the start's; the road
  // reads it for a silence's start), and whether pwrsrv.log said so (tick thread).
  uint32_t unreachedSince_ = 0;
  bool unreachedLogged_ = false;
  void WatchReach(bool connected, uint32_t now);
};
