// unitmodel: one UPS unit and the driver in front of it, as a pure state machine on the
// caller's clock. A walk over the shutdown road drives it instead of a real unit: the
// monitor's threads call the driver exports here, the test thread moves time and mains and
// then checks the truth (output, counters) against what the monitor did. It was written from
// the driver interface and the family drivers alone, never from the road, so that it does
// not repeat the road's own reading of the units.
//
// What every unit does, and where it comes from:
// - Lumora (family 1 by default): the shutdown countdown is one byte of seconds; the driver
//   sends 0..254 as given with an odd value raised by one, and 255, -1 (and, unless
//   `longDelayLowByte`, anything longer) as 254. Writing it restarts the countdown; a delay
//   of 0 switches the output off at once. The image shows it (shutdownTimerActive and
//   shutdownTimer, seconds left).
// - Lumora programmed power-off and power-on share one 24-bit counter that counts up once a
//   second and acts when it overflows; a delay of s seconds is the counter 2^24 - s, so 0
//   (counter 0, "no timer") is 2^24 seconds away: never, for a walk. Each of the two commands
//   clears the other's enable bit: ProgPowerOff (any delay, -1 included) cancels a
//   programmed power-on, ProgPowerOn clears the power-off. ProgPowerOff(-1) writes the
//   cancel counter and clears both enables; ProgPowerOn(-1) writes no counter and leaves a
//   power-on already enabled as it is. A non-zero semrede sets the unit's
//   power-on-without-mains bit, which no command clears.
// - Lumora at the counter's end: power-off enabled and output on: off. Power-on enabled and
//   output off: on when the mains are present or the power-on-without-mains bit is set,
//   otherwise the power-on waits for the mains' return (see `backOn`). A power-on that ends
//   while the output is still on does nothing and is spent. The image shows powerOnTimer or
//   powerOffTimer (seconds left) while the matching enable is set.
// - Lumora with the output off: opStartup while a power-on will switch it on (then, as the
//   driver converts it, measured values 0 with opBattery and noVInput set, mains or not, and
//   shutdownTimerActive clear), opStandby otherwise; vOutput 0. The driver's hold of
//   opStartup for 4 counts of the wake-up counter after the unit clears it is not played: a
//   counter that has just overflowed reads 0, which that hold would take for "not moved"
//   for good, so a model of it would show a unit that came on as still waiting.
// - Orvo (family 10): shows neither its shutdown countdown (shutdownTimer -1, never
//   shutdownTimerActive) nor its output state (see `answersWhileOffUnflagged`). The
//   countdown's delay byte is the low byte of the delay, 0xFF sent as 0xFE, odd raised by
//   one; its unit is the unit's own (`countdownUnitS`); every write restarts it; 0 stops it.
// - Orvo keeps ONE counter, ticking every 5.904144 s, for programmed power-off and power-on
//   alike; each order rewrites it and restarts it, and at its end it switches an output that
//   is on off and one that is off on (with the mains present; without them at their
//   return), whichever command wrote it. A power-off of s seconds runs s/5.904144 ticks
//   times fOutput/59.4 (1 while fOutput is 0), a power-on s/5.904144 ticks, each rounded up
//   to a whole tick; 0 is 2^24 ticks (never). -1 to either command stops the counter. The
//   image shows the running counter as powerOffTimer whichever command wrote it.
// - Vesk (family 3): takes no command. ShutdownNoBreak and ProgPowerOn return 0 and reach
//   nothing; ProgPowerOff is the driver's own countdown in the image (returns 1) and switches
//   nothing off; DischargeBattery, ChangeAutonomy and ProgPowerLookTimer return 1. Its output
//   goes off only when its battery runs out (BatteryExhausted).
// - Pavlet (family 0): no power-on. ShutdownNoBreak is a pulse on its shutdown line (returns
//   1, delay and mode unused) after which the output goes off (`pavletOffAfterMs`);
//   ProgPowerOn returns 1 and does nothing; ProgPowerOff is the driver's own countdown.
// - Every family: opBattery and noVInput while the mains are away; a battery run out
//   (BatteryExhausted) switches the output off and the unit comes back at the mains' return.
//
// Where real units differ (each a Behaviour option; the presets take the plainest reading):
// - `darkWhileOff`: the interface is powered from the output, so no answer while it is off.
// - `answersWhileOffUnflagged`: answers while the output is off with an image that looks on.
// - `cancelsOnMainsReturn`: the mains' return cancels a running shutdown countdown.
// - `backOn`: with the output off, the mains' return switches it on at once, before a
//   programmed power-on (which then, on an Orvo unit, still toggles the output at its end);
//   only a return does this, not mains already there when the output goes off (with
//   `backOnEndsCounter` the unit ends its counter as it comes back on);
//   or only the programmed power-on does (waiting for the mains when it ends without them);
//   or only a power-on that ends with the mains present (one that ends without them is lost).
// - `minusOne`: ProgPowerOn(-1) arms a power-on at the mains' next return (a return only),
//   or means nothing. An Orvo unit gets the same bytes from ProgPowerOff(-1), so that arms
//   it too.
// - `forgetsOnMainsReturn`: the mains' return drops every programmed timer and armed power-on.
// - `lateFirstAnswer`: after a driver start, or after the unit's interface starts again, the
//   first answer comes only after `lateFirstAnswerMs`.
// - `countdownUnitS`: the shutdown countdown counts seconds (1) or minutes (60).
// And the moves a test makes at any time: silences of any length (SetUnheard), lost replies,
// ignored or refused writes, a unit switched off and on, a unit replaced, driver restarts.
//
// The driver in front of the unit: a silent unit's last image stays (connected set) for
// `lossClearMs`, then the image is the cleared one (connected 0, family and model -1, "AUTO",
// timers -1 but the driver's own power-off countdown, calibrated 1). A command that the unit
// cannot hear is released when the driver gives up on the unit, with the result its last
// poll cycle left: Lumora, Orvo and Pavlet drivers set it to 1 at every cycle, so such a
// command reports 1 once the driver has read the unit since its start (0 before); the Vesk
// driver never sets it (0). `unheardResult` replaces that with a fixed value. Commands
// return at once (the real exports block until the driver has run them); a lost reply means
// the unit acted but the command reports 0 (Orvo repeats the whole command after its next
// read, so it acts twice and reports 1); a refused write changes nothing and reports 0 (an
// Orvo driver would repeat it until the unit takes it or is lost, its caller waiting).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "upsdriver.h"

namespace unitmodel {

enum class Kind { kLumora, kOrvo, kVesk, kPavlet };

// What brings an output that is off back on once the mains are there.
enum class BackOn { kAtMainsReturn, kAtProgrammedTime, kOnlyWhenTold };

// What ProgPowerOn(-1) means to the unit.
enum class MinusOne { kAtMainsReturn, kNever };

struct Behaviour {
  Kind kind = Kind::kLumora;
  int family = 1;  // as the unit identifies itself: 1 Lumora, 10 Orvo, 3 Vesk, 0 Pavlet
  int model = 0;
  bool darkWhileOff = false;
  bool answersWhileOffUnflagged = false;
  bool cancelsOnMainsReturn = false;
  BackOn backOn = BackOn::kAtProgrammedTime;
  bool backOnEndsCounter = false;  // coming on at the mains' return ends the wake-up counter
  MinusOne minusOne = MinusOne::kNever;
  bool forgetsOnMainsReturn = false;
  bool lateFirstAnswer = false;
  uint32_t lateFirstAnswerMs = 8000;
  uint32_t countdownUnitS = 1;    // shutdown countdown: 1 seconds, 60 minutes
  bool longDelayLowByte = false;  // Lumora: a delay above 255 s sends its low byte, not 254
  uint32_t pavletOffAfterMs = 16000;  // Pavlet: from the pulse's start to the output off
  // The driver in front of the unit.
  uint32_t identifyMs = 500;     // from a driver start (or the unit answering again) to its image
  uint32_t lossClearMs = 1500;   // a silent unit's last image stays this long
  int unheardResult = -1;        // a command the unit does not hear: -1 as the driver gives it, or 0/1
  float fOutputHz = 60.0f;       // output frequency while the output is on

  static Behaviour Lumora();
  static Behaviour Orvo();
  static Behaviour Vesk();
  static Behaviour Pavlet();
};

class Unit {
 public:
  // nowMs: the caller's monotonic clock in ms; dateTime: the date-time in seconds that goes
  // with it (kept for walks that think in date-times; the exports take delays). The unit starts on mains, output on, nothing
  // programmed, its driver started and the unit heard at once.
  Unit(const Behaviour& behaviour, std::function<uint64_t()> nowMs,
       std::function<int32_t()> dateTime);

  // The test's moves. Each first brings the unit up to now().
  void SetMains(bool present);
  void SetUnheard(bool unheard);  // cable out, adapter away, silent: the driver hears nothing
  void SetLowBattery(bool low);
  void BatteryExhausted();        // the output goes off now; it comes back at the mains' return
  void LoseReplies(int count);    // the next `count` commands act but their replies are lost
  void IgnoreWrites(int count);   // the next `count` commands are answered as done, change nothing
  void RefuseWrites(int count);   // the next `count` commands are refused (result 0, no change)
  void SwitchOffAndOn();          // by hand: everything programmed is gone, the output is on
  void Replace(const Behaviour& behaviour);  // another unit on the same cable, output on
  void DriverStart();             // the monitor (re)starts: a fresh driver object
  void DriverStop();              // the monitor stops: every export returns 0 until DriverStart
  void Advance();                 // bring the unit's counters up to now() (every call does it)

  // The ten exports' contracts, results as the driver gives them.
  int GetNBState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                 nb_falha_flags* fail);
  void SetVar(int varadd, int vaid);
  int ShutdownNoBreak(long delay, int mode);
  int ProgPowerOff(long delay);
  int ProgPowerOn(long delay, int semrede);
  int DischargeBattery();
  int ChangeAutonomy(int expand);
  int ProgPowerLookTimer(int value);

  // The truth, for a test's invariants.
  bool OutputOn() const;
  bool MainsPresent() const;
  bool CountingToOff() const;   // output on and a countdown or counter runs that switches it off
  // Something will switch the output on once it is off and the mains are there: a
  // programmed power-on that ends after the output went off (or that waits for the mains),
  // or, while the mains are away, whatever acts at their return. A power-on that the unit
  // will lose because it ends before the mains return (BackOn::kOnlyWhenTold) still counts.
  bool PowerOnPending() const;
  bool Heard() const;           // the driver hears the unit now
  const Behaviour& behaviour() const;

  struct Event {
    uint64_t atMs;
    std::string what;  // "ShutdownNoBreak(120,1) = 1", "output off: shutdown countdown", ...
    bool outputOn;     // the unit's state when it happened (before a command acted)
    bool mains;
    bool countingToOff;
    bool powerOnPending;
  };
  // Every command with the state at the moment it ran and its result, every output change,
  // every move of the test.
  std::vector<Event> Events() const;

 private:
  // Everything below runs under mu_.
  void AdvanceLocked(uint64_t now);
  bool HeardLocked(uint64_t now) const;
  bool CountingToOffLocked(uint64_t now) const;
  bool PowerOnPendingLocked() const;
  void Record(uint64_t at, const std::string& what);
  void Fill(uint64_t now, nb_capabilities*, nb_variaveis*, nb_estado_flags*, nb_falha_flags*) const;
  void ClearedImage(nb_capabilities*, nb_variaveis*, nb_estado_flags*, nb_falha_flags*) const;
  // Runs a change that may silence the unit; the driver keeps the image it last read.
  void ChangeHeard(uint64_t at, const std::function<void()>& change);
  void Snapshot(uint64_t at);
  void SetOutput(uint64_t at, bool on, const std::string& why);
  void MainsReturned(uint64_t at);
  // A command that goes to the unit through the driver's hand-off.
  int Command(const std::string& what, const std::function<void(uint64_t)>& act);
  // A command the driver answers itself, without the unit.
  int Local(const std::string& what, int result, const std::function<void(uint64_t)>& act = {});
  void PushCommand(uint64_t at, const std::string& what, int result, const Event& before);
  void Forget();

  mutable std::mutex mu_;
  Behaviour b_;
  std::function<uint64_t()> nowMs_;
  std::function<int32_t()> dateTime_;
  struct Counter {
    bool running = false;
    uint64_t endMs = 0;
  };
  bool mains_ = true;
  bool output_ = true;
  bool lowBattery_ = false;
  bool exhausted_ = false;         // went off by an empty battery
  Counter shutdown_;               // the unit's shutdown countdown
  Counter wake_;                   // Lumora's and Orvo's one wake-up counter
  bool wakeOn_ = false;            // Lumora: power-on enabled
  bool wakeOff_ = false;           // Lumora: power-off enabled
  bool powerOnDue_ = false;        // a power-on ended without the mains: waits for them
  bool withoutMains_ = false;      // Lumora: power-on without mains bit
  bool armedAtReturn_ = false;     // ProgPowerOn(-1) read as "at the mains' return"
  Counter pavletOff_;              // Pavlet: the pulse's effect
  // The driver's side.
  bool started_ = true;
  bool unheard_ = false;
  Kind driverKind_;                // the driver the monitor runs: it identifies only its own kind
  bool foreign_ = false;           // replaced by a unit of another kind: never identified
  uint64_t answersFromMs_ = 0;     // no answer before this
  bool readSinceStart_ = true;     // the driver has had a good poll cycle since its start
  uint64_t lostAtMs_ = 0;
  bool haveLastImage_ = false;
  bool keepSnapshot_ = false;      // while an end acts: the image was taken just before it
  nb_capabilities lastCaps_{};
  nb_variaveis lastVars_{};
  nb_estado_flags lastState_{};
  nb_falha_flags lastFail_{};
  int32_t localOffStart_ = -1;     // the driver's own power-off countdown (Vesk, Pavlet)
  uint64_t localOffAtMs_ = 0;
  int loseReplies_ = 0;
  int ignoreWrites_ = 0;
  int refuseWrites_ = 0;
  std::vector<Event> events_;
};

}  // namespace unitmodel
