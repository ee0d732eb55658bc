// ShutdownRoad: where the monitor of one UPS directory stands on a shutdown road, from
// the end of a countdown (the computers are told to shut down) through the UPS's order,
// its countdown and its switch-off to the moment the road ends and the next failure
// counts down afresh. SrvClass owns one road and reads the report from it on request
// threads; the road itself does no I/O. The table of stages and transitions is in
// docs/decisions (monitor server: "The shutdown road"): SrvClass hands the road every fact
// (On) - a start with the record it read, the end of a countdown, a unit heard or lost,
// each tick of a road told, the results of its UPS commands, a stand-by's end - and
// carries out the step it gets back, in the step's order: the I/O actions itself, the
// road's own actions through Apply. The road is the only writer of its state: every move
// of the stage and every note of the order is an action of a step the road applies, with
// what it needs of the monitor (the ticks, the date-time, the countdown the unit shows)
// handed in as data (RoadContext); it reads no clock and no unit itself. The commands
// under way (their WorkQueue tickets) and the log's throttle of repeated orders are the
// monitor's.
//
// The road's memory is a record of its own (RoadRecord): at every transition the road
// hands its record to the saver that SrvClass sets, which writes it into the UPS
// directory (file kRoadRecordFile, written beside and renamed), in order with the UPS
// commands, so that the record of an order is on disk before the order is given. A
// monitor start reads it back (ReadRoadRecord, CheckRoadRecord) and hands it to the road
// as the start's fact (rows B1-B3): a road the computers were told of goes on (kRestore).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "limtimer.h"
#include "upsdriver.h"

enum class RoadStage : uint8_t {
  kIdle,      // no road: the limit timers count down as the unit's state says
  kTelling,   // the unit counts down to off and the computers were not told: a countdown
              // of the cause runs for them, and its end changes nothing in the unit
  kOwed,      // the countdown ended; the UPS order waits until the unit has answered 5 s
  kOrdering,  // the order was given and is followed until the unit takes it
  kTaken,     // the unit took the order: its countdown runs, or the driver reported it
              // done for a unit that cannot show it
  kOff,       // the unit's output is off: the road waits for it to come back on
  kTold,      // the countdown ended and nothing is owed to the unit (no order due, the
              // unit has no such command, or the order was given up)
};

// --- Facts in, the next stage and the actions out -------------------------------
// What the monitor knows of the unit when it hands the road a fact.
struct UnitImage {
  bool answers = false;          // the driver's reading of this tick answers
  bool published = false;        // the published state says the unit is connected
  bool onBattery = false;        // published: answering, on battery, output on
  bool standby = false;          // published: output off (stand-by)
  bool startup = false;          // published: start-up
  bool battery = false;          // published: the on-battery bit (whatever the output)
  bool countdown = false;        // the fact's image: the unit's shutdown countdown runs
  bool countsDownToOff = false;  // the fact's image: answering, countdown runs, output on
  bool outputOff = false;        // the fact's image: stand-by or start-up
  bool lowBattery = false;       // published: low battery
  bool showsCountdown = false;   // the unit can show its countdown (not the Orvo families)
  bool deadlinePassed = false;   // the road's deadline (with its slack) has passed
  bool deadlineReached = false;  // the road's deadline itself has passed (no slack)
  bool deadlineNear = false;     // the road's deadline is within kDeadlineNearMs, or past
  bool powerOnPassed = false;    // the power-on taken is due, or none with a time was taken
  bool counterRuns = false;      // the unit's power-off counter runs (an Orvo unit's one
                                 // counter: the power-on it waits for)
};

// What the monitor reads for a fact: the published state, the driver's reading the fact is
// about (the tick's, or the published state of a unit heard) and what it knows of the
// unit's kind and of the road's times.
struct UnitReading {
  nb_estado_flags published{};
  nb_estado_flags image{};
  bool showsCountdown = false;
  bool deadlinePassed = false;
  bool deadlineReached = false;
  bool deadlineNear = false;
  bool powerOnPassed = false;
  bool counterRuns = false;
  // The unit measures its output voltage and it reads none (kOutputDeadVolts): for a unit
  // that shows no output flag (Orvo), its output is off.
  bool outputDead = false;
};
// A unit's output may go off this long before its deadline as the road knows it (a
// deadline of whole seconds, a unit that counts in steps): the mains seen back this close
// to it may have come after the output went off (row 12m).
constexpr uint32_t kDeadlineNearMs = 3000;
// Below this output voltage a unit's output is off (any output a unit gives is 100 V or more).
constexpr float kOutputDeadVolts = 50.0f;
// The road's image of the unit, built the one way the monitor and the tests build it.
UnitImage RoadImageOf(const UnitReading& reading);

enum class RoadFactKind : uint8_t {
  kCountdown,  // a tick of a road not told: the limit timers as they stand
  kHeard,      // the unit heard (its first image at a start, a restart, after a loss)
  kTaken,      // a tick of a road whose order was taken: the driver's reading
  kBack,       // a tick of a road told, after its order was followed: the driver's reading
  kStandbyEnd, // the unit's stand-by ended
  kOrderTick,  // a tick of a road owing or following its order, no attempt under way
  kOrderWait,  // a tick of a road following its order while an attempt is under way
  kOrderResult,   // the driver's result of an order's attempt (`done`)
  kPowerOnResult, // the driver's result of a power-on programming (`done`)
  kPowerOnTick,   // a tick of a road whose order was taken, no power-on under way
  kLost,       // the unit was lost (the loss outlasted its debounce)
  kUnheard,    // a road carried over whose unit stayed silent from the start: for the loss's
               // time (30 s, this boot's record), or 5 s with its order's deadline to come
  kStart,      // the monitor starts: the road's record as read and checked (none: missing or
               // refused), whether the computer booted since it was written
};

struct RoadRecord;

struct RoadFact {
  RoadFactKind kind = RoadFactKind::kCountdown;
  UnitImage unit;
  int32_t timer = -1;       // the limit timer reported (-1 none)
  uint32_t left = 0;        // its milliseconds left (0: it ended)
  bool orders = false;      // NBSHUTDOWN: the UPS is ordered at a countdown's end
  bool canOrder = false;    // the unit takes the shutdown order (manualShutdown)
  bool canPowerOn = false;  // the unit takes a power-on programming (progPowerOn)
  bool done = false;        // kOrderResult, kPowerOnResult: the driver reported it done
  uint32_t now = 0;         // the monotonic tick
  // kStart: the record (nullptr: none, or refused), written since this computer's last
  // boot, and the date-time it was checked at.
  const RoadRecord* record = nullptr;
  bool sameBoot = false;
  int32_t dateTime = 0;
  bool fromEvents = false;  // kStart: the record was taken up from the event log
};

// What the monitor does for a step, in the order of the step.
enum class RoadAction : uint8_t {
  kExpiryEvent,      // the event of the ended countdown (nothing more once terminated)
  kLog,              // the step's line in pwrsrv.log
  kExpire,           // the road's countdown ended: ShutdownRoad::Expire to the step's stage
  kEnd,              // the road ends (ShutdownRoad::End)
  kMarkCycled,       // the output counts as cycled (ShutdownRoad::MarkCycled)
  kTakeOrder,        // the unit's countdown is the order taken (its deadline as it shows)
  kOwe,              // the order waits for the unit: its flag, since now
  kCancelPowerOff,   // UpsDL::ProgPowerOff(-1)
  kPowerOffSchedule, // the power-off schedule programmed, or a stale one cancelled
  kOrderEvent,       // event 45
  kPowerOn,          // the power-on programming (dropped for a unit without it)
  kOrder,            // the UPS shutdown order of the expiry
  kResetTimers,      // every limit timer reset
  kTellCountdown,    // a short countdown of the cause tells the computers (ShutdownRoad::Tell)
  kMove,             // the road moves to the step's stage (ShutdownRoad::MoveTo)
  kUnassume,         // the order carried over from the record is no longer assumed taken
  kRearm,            // the power-on goes with the next order again (ShutdownRoad::Rearm)
  kOrderDeferred,    // the order, the report already ended (an owed or repeated cycle)
  kOrderRepeat,      // the order given again (its power-on with it until taken)
  kNoteAttempt,      // an attempt's result (ShutdownRoad::NoteAttempt)
  kNotePowerOn,      // a power-on's result (ShutdownRoad::NotePowerOnResult)
  kNoteSilent,       // the unit is silent: the next repetition waits from now
  kSettle,           // the report settles: the unit was silent while the first order waited
  kLogOrder,         // the order's call in pwrsrv.log, the step's line after it
  kLogGiveUp,        // the order given up after its attempts
  kNoteGone,         // the unit left its countdown with its output on: since now (unless noted)
  kClearGone,        // the unit shows its countdown or its output off
  kResetDetectors,   // the change detectors start afresh
  kMarkHeard,        // a road carried over from the record has heard its unit (ShutdownRoad::MarkHeard)
  kAssumeTaken,      // the order given before the start counts as taken (ShutdownRoad::AssumeTaken)
  kCountFailure,     // the mains failed again after the road: its countdown starts (OPBAT, or
                     // BATBAIXA with the battery low)
  kRestore,          // the road of the start's record goes on as it stood, its unit unheard
  kNoteOffOnMains,   // the unit answers on mains with its output off: since now
  kNoteMainsPowerOn, // a power-on was given with the mains back (rows 14c-14e)
  kClearOffOnMains,  // the unit is on battery again: what was given on mains is forgotten
  kNoteSettle,       // the programming left by the road was settled (row 14s): since now
  kNoteMainsOrder,   // the order was given again to a unit never seen off (row 12o)
  kNoteMainsEarly,   // a unit that cannot show its countdown was heard on mains before its
                     // deadline (row 12m)
  kNoteCountedOnMains,  // the unit was seen counting down with the mains back (row 12k)
  kClearCountedOnMains, // ... and is on battery again (row 12j)
  kNoteLooksOn,      // a unit that cannot show its output looked on, on battery, past its
                     // deadline, heard all along (row 14w)
  kNoteMainsNoOrder, // owing its order, the unit was heard on mains where it is not to be
                     // given (row 6n)
};

// The road's answer to a fact: the row of the table that holds (its id, unique in the
// table), the stage after it and the actions. `row` is nullptr when no row holds (nothing
// to do).
struct RoadStep {
  const char* row = nullptr;
  int index = -1;              // the row's place in the table (RoadTableRows), -1 none
  RoadStage next = RoadStage::kIdle;
  std::vector<RoadAction> actions;
  const char* line = nullptr;  // the line of kLog
  int32_t cause = -1;          // the countdown of kExpire, kOwe, kOrder, kTellCountdown
  bool battery = false;        // kExpire: the road began with the unit on battery
  bool hold = false;           // kExpire: the report holds 1000 ms until the first order
  bool done = false;           // kNoteAttempt, kNotePowerOn: the fact's result
  const RoadRecord* record = nullptr;  // kRestore: the start's record (the fact's)
  bool sameBoot = false;               // kRestore: written since this computer's last boot
  bool fromEvents = false;             // kRestore: taken up from the event log
  bool showsCountdown = false;         // kNoteSilent: the unit shows its countdown
};

// What the road's own actions need of the monitor, read as each action is applied: the
// road reads no clock and no unit itself.
struct RoadContext {
  uint32_t now = 0;           // the fact's monotonic tick (the notes of results and silences)
  uint32_t tick = 0;          // the monotonic tick now (an order's and a taken order's deadline)
  int32_t dateTime = 0;       // the date-time now
  int shutdownFlag = 0;       // kOwe, kOrder*, kRestore: the flag of the step's countdown
  int64_t takenSeconds = 0;   // kTakeOrder: the countdown the unit shows, else the order's delay
  uint32_t delaySeconds = 0;  // kOrder*: the order's delay
  bool mainsPresent = false;  // kOrder*: the unit answers on mains (no return of the mains
                              // is to come that it may cancel the order's countdown at)
  int32_t powerOnDue = -1;    // kNotePowerOn: when the power-on given switches the unit on
  uint32_t heardAt = 0;       // kNoteSilent: the monotonic tick the unit last answered (or the start's)
};

// The rows of the road's table (a test checks that each one can hold).
int RoadTableRows();
class ShutdownRoad;
// The places (RoadStep index) of the rows that hold for `fact` on `road`. Each row states
// the stages it applies to and excludes what the other rows of its fact take: one holds at
// most (On asserts it in a debug build; the table's tests check it for every fact).
std::vector<int> RoadRowsHolding(const ShutdownRoad& road, const RoadFact& fact);
// The id of the row at `index`, as the tables of docs/decisions name it (nullptr: none).
const char* RoadRowId(int index);

// The road's record file in the UPS directory.
constexpr const char* kRoadRecordFile = "shutroad.dat";
// A record older than this (by its date-time) says nothing about the unit any more.
constexpr int32_t kRoadRecordMaxAgeSeconds = 86400;
// A clock set back between a road's time being noted and its reading: a minute's slack.
constexpr int32_t kRoadClockSlackSeconds = 60;

// The record as the file holds it (x86_64, little-endian, no padding). Date-times are
// seconds as GetDateTime gives them; 0 is "none". The record is data from a disk: a
// reader takes it only whole, with its checksum right and every field in its range
// (CheckRoadRecord); what it refuses it says in pwrsrv.log.
struct RoadRecord {
  char magic[4];        // "KRD2" ("KRD1": the 80 bytes up to bootId, no countdown, no checksum)
  uint8_t stage;        // RoadStage
  uint8_t battery;      // the road began with the unit on battery (a mains failure)
  uint8_t cycled;       // the unit's output went off after the computers were told
  uint8_t seen;         // kRoadSeen*: what the road last saw of the unit
  int32_t cause;        // limit-timer id whose end told the computers; -1 none
  int32_t toldAt;       // when the computers were told
  int32_t orderedAt;    // when the last UPS order was given
  int32_t ordersGiven;  // orders given on this road
  int32_t takenAt;      // when the unit took the order
  int32_t deadlineAt;   // when the unit's countdown ends by what was seen or ordered
  int32_t powerOnAt;    // when the power-on taken switches the unit on; -1 at the mains' return
  int32_t savedAt;      // when the record was written
  char bootId[40];      // the kernel's boot id of the run that wrote it (NUL-padded)
  // The countdown the monitor was running for the computers before the road was told
  // (a limit-timer id, -1 none) and its end on the monotonic tick of the run that wrote it:
  // a monitor started again in the same boot counts the rest, device or not.
  int32_t countdown;
  uint32_t countdownEnd;
  uint32_t orderResult;  // RoadOrderResult of the order followed (kOrdering only; else 0)
  uint32_t checksum;    // CRC-32 of the 92 bytes before it
};
static_assert(sizeof(RoadRecord) == 96, "road record layout");
static_assert(offsetof(RoadRecord, cause) == 8, "road record layout");
static_assert(offsetof(RoadRecord, savedAt) == 36, "road record layout");
static_assert(offsetof(RoadRecord, bootId) == 40, "road record layout");
static_assert(offsetof(RoadRecord, countdown) == 80, "road record layout");
static_assert(offsetof(RoadRecord, countdownEnd) == 84, "road record layout");
static_assert(offsetof(RoadRecord, orderResult) == 88, "road record layout");
static_assert(offsetof(RoadRecord, checksum) == 92, "road record layout");
// What the road last saw of the unit, for the next start: silent since it last showed its
// countdown (or since its order), and whether that silence began before its deadline came
// near (a start's own silence before it hears the unit says nothing of it); or answering
// with its output on, having left the countdown it took or not showing the one it was
// ordered (it cancelled it, or never took the order); or, owing its order, heard on mains
// where it is not to be given (no power-on, or no such command): the report told nobody then.
constexpr uint8_t kRoadSeenSilent = 1;
constexpr uint8_t kRoadSeenSilentEarly = 2;
constexpr uint8_t kRoadSeenLeftCountdown = 4;
constexpr uint8_t kRoadSeenMainsNoOrder = 8;
// What the record says of the last order of a road that follows it (kOrdering): a unit that
// cannot show its countdown shows nothing of an order it took, and a start that gave it
// again would restart that countdown.
enum RoadOrderResult : uint32_t {
  kRoadOrderNone = 0,     // no order given yet in this stage (or another stage)
  kRoadOrderUnknown = 1,  // the order was given; the driver's result has not been taken
  kRoadOrderDone = 2,     // the driver reported it done
  kRoadOrderFailed = 3,   // the driver reported it failed
};
// The record of the first form: the same fields up to bootId.
constexpr size_t kRoadRecordV1Size = 80;
// A power-on programmed further ahead than a unit's counter holds (three bytes of
// seconds) was never written by a monitor.
constexpr int32_t kRoadPowerOnMaxAheadSeconds = 0xFFFFFF;

// Reads the record file: false when it is missing or refused. A file that is there but
// cannot be taken (not a regular file, torn, of another form, its checksum wrong) is
// refused with the reason in `refusal` (when given); a missing file leaves it empty. A
// record of the first form is read with no countdown (its fields are checked as any).
// Never blocks (a FIFO in its place is refused) and follows no symbolic link.
// Nothing cuts the told computers' power any more: the unit answers with its output off
// (it cut that power already), or it is heard on mains with its output on and nothing
// counting it off, and nothing will order it off (an order owed to a unit that will not take
// it with the mains present, or nothing owed on a mains failure's road, which ends at this
// unit's next reading). A computer that boots is told nothing.
bool CutsNobody(const ShutdownRoad& r, const RoadFact& f);

bool ReadRoadRecord(const std::string& path, RoadRecord* record, std::string* refusal = nullptr);
// Writes it (form "KRD2", its checksum computed) beside and renames it into place; false
// (errno kept) on failure. The name itself is replaced: a symbolic link in its place is
// not followed.
bool WriteRoadRecord(const std::string& path, const RoadRecord& record);
// The run that checks a record of its own boot, whose countdown it would count on: its
// monotonic tick now and each limit timer's countdown as configured (ms).
struct RoadRecordRun {
  uint32_t tick = 0;
  uint32_t countdownMs[LIMTIMER_COUNT] = {};
};
// Why a record read from the disk cannot be used at the date-time `now` (a field out of
// its range, a road or countdown written too long ago or ahead); "" when it can. With
// `run` (a record of this boot) the countdown's end is checked too: read back on this
// run's tick, it lies within the countdown as configured after the moment the record was
// written (a minute's slack either way).
std::string CheckRoadRecord(const RoadRecord& record, int32_t now, const RoadRecordRun* run = nullptr);

class ShutdownRoad {
 public:
  // The road's one spacing of the unit's answers and of repeated commands: an order or
  // power-on given again, and a unit that answers this long without its countdown.
  static constexpr uint32_t kReorderSpacingMs = 5000;
  // An order the driver reports failed, to a unit whose taking it cannot be seen, is
  // given again at most this many times (row 10).
  static constexpr int kReorderLimit = 5;
  // --- Any thread ------------------------------------------------------------
  RoadStage Stage() const { return stage_.load(); }
  // The limit-timer id of the road's countdown; -1 in kIdle.
  int32_t Cause() const { return cause_.load(); }
  // The computers were told: the road's countdown ended (every stage but kIdle and
  // kTelling). The report then holds the cause at 0 ms.
  bool Told() const { return IsTold(stage_.load()); }
  // The report holds an ended countdown at 1000 ms until the first order of the expiry
  // has been given (whatever its result) or the unit was found silent, and a road carried
  // over from the record until the unit has been heard (a monitor that starts tells
  // nobody to shut down before it has heard its unit).
  bool Settled() const { return settled_.load() && heard_.load(); }
  // A road carried over from the record whose unit this run has not heard yet.
  bool Unheard() const { return !heard_.load(); }
  // The unit was heard (tick thread).
  void MarkHeard() { heard_ = true; }
  // Marks the first order of cycle `serial` settled (command thread).
  void SettleFirstOrder(uint32_t serial);
  // Settles the report: the unit was found silent while the first order waited.
  void Settle() { settled_ = true; }

  // --- Tick thread -----------------------------------------------------------
  // The road's moves and notes below are its own: Apply carries a step's actions out
  // through them, each keeping the road whole (its record saved where it changed).
  // Receives the record at every transition that changes it (none: nothing is saved); the
  // first transition after SetSaver hands it over in any case.
  void SetSaver(std::function<void(const RoadRecord&)> saver);
  // The limit timers count down (kIdle and kTelling).
  bool Counting() const { return !Told(); }
  // The road began with the unit on battery: the mains failed.
  bool BatteryRoad() const { return battery_; }
  // The unit's output went off after the computers were told (or, at a start, may have
  // done so unseen).
  bool Cycled() const { return cycled_.load(); }
  // The unit will still cut the power of the computers told (any thread): a road told whose
  // unit's output has not gone off since (not cycled), nor been silent past its taken
  // order's deadline since that order. A computer that boots once the output went off is
  // told nothing.
  bool CutsPower() const {
    return Told() && stage_.load() != RoadStage::kOff && !cycled_.load() && !cutSilent_.load();
  }

  // Back to kIdle: the order of the last cycle is forgotten.
  void End();
  // kIdle -> kTelling: the unit counts down to off; `cause` counts down for the computers.
  void Tell(int32_t cause);
  // The road's countdown `cause` ended (kIdle or kTelling) at the date-time `at` and the
  // road moves to `to`; with `holdReport` the report says 1000 ms until the first order
  // settles (the order follows on this tick), otherwise 0 ms at once.
  void Expire(int32_t cause, bool battery, RoadStage to, bool holdReport, int32_t at);
  // A move between the stages after the expiry (kOff: the output went off).
  void MoveTo(RoadStage to);
  // The unit took the order, seen at the date-time `at`: its countdown ends at the
  // monotonic tick `deadline`, the date-time `deadlineAt`.
  void Take(uint32_t deadline, int32_t deadlineAt, int32_t at);
  // The output may have cycled while nobody watched (a start, a link back after a loss).
  void MarkCycled();
  // A power-on programming was taken that switches the unit on at `dueAt` (-1: at the
  // mains' return).
  void NotePowerOn(int32_t dueAt);
  // The power-on taken on this road (0 none).
  int32_t PowerOnAt() const { return powerOnAt_; }
  // The unit is silent at the tick `now`: the next repetition waits from now, and a unit
  // that took its order, or was given one, and is silent may switch its output off unseen
  // (dark).
  void NoteSilent(uint32_t now, bool showsCountdown = false, uint32_t heardAt = 0);
  // The result of an order's attempt at the tick `now` (the next one waits from it).
  void NoteAttempt(bool done, uint32_t now);
  // An order given before this run's start whose result it never took (the record's
  // kRoadOrderUnknown): none is given again before its deadline.
  bool OrderUnknown() const { return orderUnknown_; }
  // What is known of the last order of a road that follows it (kOrdering; kRoadOrderNone in
  // the other stages), as its record says it.
  RoadOrderResult OrderResult() const;
  // Such an order to a unit that cannot show its countdown counts as taken, its deadline as
  // ordered, and is watched as any order carried over (row 12).
  void AssumeTaken();
  // The result of a power-on programming at `now`: taken (`dueAt` noted) or failed.
  void NotePowerOnResult(bool done, uint32_t now, int32_t dueAt);
  // The power-on goes with the next order again, whatever was taken before (rows 12, 12a).
  void Rearm();

  // The row of the table (docs/decisions: "The shutdown road", rows 1-18, the rules of a
  // unit heard, H0-H7, and of a start, B1-B3, each with an id of its own) that holds for
  // `fact`, the next stage and the actions the monitor carries out in their order, the
  // road's own among them. No I/O, no change: the road's moves and notes are the step's
  // actions, applied by Apply.
  RoadStep On(const RoadFact& fact) const;
  // Applies one action of `step` to the road, in the step's order among the monitor's
  // I/O: the road's own actions (its moves, the notes of its order, a start's record
  // carried on); an action of the monitor's (an event, a log line, a UPS command, the
  // limit timers) changes nothing here. An order (kOrder, kOrderDeferred, kOrderRepeat)
  // is noted given and recorded: applied before it goes to the command thread.
  void Apply(const RoadStep& step, RoadAction action, const RoadContext& context);

  // The record of the road as it stands (bootId and savedAt left to the saver).
  RoadRecord Record() const;

  // The UPS order of the road, followed tick by tick: its flag, the attempts given, since
  // when the last one failed or the unit was last silent, whether the driver reported the
  // last attempt done.
  struct Order {
    int flag = 0;
    int given = 0;
    uint32_t since = 0;
    bool lastDone = false;
    // The power-on programming: whether the unit took it, and since when the last one
    // failed (for its repetition while the unit counts down).
    bool powerOnTaken = false;
    bool powerOnFailed = false;
    uint32_t powerOnSince = 0;
    // Since when a unit that took the order shows neither its countdown nor its output
    // off, or one ordered until it takes the order shows nothing of it (0: it shows one of
    // them, or not noted yet).
    uint32_t goneSince = 0;
    // The unit was silent since it took the order and last showed its countdown, or
    // (kOrdering, a mains failure's road) since the last order was given: an output that
    // went off with its interface (a unit powered from its own output) is not seen off.
    bool dark = false;
    // The silence that made it dark began before its deadline came near: an interface
    // powered from the output goes dark only as the output goes off (row 13u).
    bool darkEarly = false;
    // ... or the unit was heard more than kDeadlineNearMs after its deadline before it: a
    // silence of the link, not an interface that went dark as the output went off.
    bool darkLate = false;
    // The last tick the unit was silent on this road, or the start's that carried it over
    // (the monitor away): 0 none. Heard since before its deadline came near, the mains
    // cannot have come back and failed again unseen (row 14b).
    uint32_t silentAt = 0;
    // A unit that cannot show its output, heard all along on battery, looked on past its
    // deadline: its output went off unseen, and what it shows says nothing of whether it is
    // back on (rows 14w, 13f).
    bool looksOn = false;
    // Owing its order, the unit was heard on mains where the order is not to be given: the
    // report told nobody (row 6n; the record's kRoadSeenMainsNoOrder).
    bool mainsNoOrder = false;
    // Since when the unit answers on mains with its output off (0: not so), and whether a
    // power-on was given since (rows 14c-14e).
    uint32_t offOnMainsSince = 0;
    bool mainsPowerOn = false;
    // Since when the programming left in a unit back on was settled (row 14s; 0: not yet).
    uint32_t settleSince = 0;
    // A unit that cannot show its countdown was ordered again, never seen off (row 12o).
    bool reorderedOnMains = false;
    // Such a unit was heard on mains with its output on before its deadline (row 12m).
    bool mainsEarly = false;
    // The last order was given with the mains present.
    bool orderedOnMains = false;
    // The start's record says the driver reported the order it followed refused.
    bool refusedBeforeStart = false;
    // A unit that shows its countdown was seen counting down with the mains back: it does
    // not cancel its countdown at their return (rows 12k, 13k).
    bool countedOnMains = false;
  };
  const Order& OrderState() const { return order; }
  // A taken order that this run did not see taken (carried on from the record): a unit
  // still on battery with its output on after its deadline is ordered again.
  bool Assumed() const { return assumed; }
  // The monotonic tick at which the unit's countdown ends, when HasDeadline.
  bool HasDeadline() const { return hasDeadline; }
  // An order was given (followed or taken), the output has not cycled since and its
  // deadline has not come (`deadlineReached`): the unit may still switch its output off.
  bool OrderMayCut(bool deadlineReached) const {
    const RoadStage stage = stage_.load();
    return (stage == RoadStage::kOrdering || stage == RoadStage::kTaken) && !cycled_.load() && hasDeadline &&
           !deadlineReached;
  }
  uint32_t Deadline() const { return deadline; }
  // Counts the road's fresh starts (its end, a told countdown, an expiry, a start's
  // record): the monitor's commands under way belong to the round they were given in.
  uint32_t Round() const { return round_; }

  // A new order cycle: its serial, the report held until the first order settles when
  // `holdReport`.
  uint32_t NewOrderCycle(bool holdReport);

 private:
  // The table's rows read the road's fields (shutroad.cpp).
  friend struct RoadTable;
  // An order was given at the date-time `at`, the monotonic tick `tick`, for a countdown of
  // `delaySeconds` (the unit's deadline as ordered, until it shows another); its result is
  // unknown until NoteAttempt, and the unit has not been silent since it.
  void NoteOrder(int32_t at, uint32_t tick, uint32_t delaySeconds, bool mainsPresent);
  // Carries on the road of a record written by an earlier run (row B2): `now` is the
  // date-time, `tick` the monotonic tick. `sameBoot`: the record was written since this
  // computer's last boot; otherwise the computer was down, its power may have cycled.
  void Restore(const RoadRecord& record, int32_t now, uint32_t tick, bool sameBoot, bool fromEvents);
  static bool IsTold(RoadStage s) { return s != RoadStage::kIdle && s != RoadStage::kTelling; }
  // Back to kIdle without a record (End and the moves that begin afresh).
  void Reset();
  void Save();

  std::atomic<RoadStage> stage_{RoadStage::kIdle};
  std::atomic<int32_t> cause_{-1};
  std::atomic<bool> settled_{true};
  std::atomic<bool> heard_{true};
  // Counts order cycles, so that an attempt of a forgotten cycle settles nothing.
  std::atomic<uint32_t> serial_{0};
  std::atomic<bool> battery_{false};
  std::atomic<bool> cycled_{false};
  // The unit, its order taken, went silent as its deadline came and was still silent once it
  // had: its output went off, its interface dark with it. Until the road orders it again, it
  // cuts nobody's power.
  std::atomic<bool> cutSilent_{false};
  // The last order's result: not taken yet (given in this run, or before the start).
  bool orderPending_ = false;
  bool orderUnknown_ = false;
  int32_t toldAt_ = 0, orderedAt_ = 0, takenAt_ = 0, deadlineAt_ = 0, powerOnAt_ = 0;
  std::function<void(const RoadRecord&)> saver_;
  // The record last handed to the saver.
  RoadRecord lastSaved_{};
  bool saved_ = false;
  uint32_t round_ = 0;
  // Written by the road alone (Apply and the moves); the table reads them by these names.
  Order order;
  bool assumed = false;
  bool hasDeadline = false;
  uint32_t deadline = 0;
};
