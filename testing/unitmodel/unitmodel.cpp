// The unit's counters are kept as end times on the caller's clock rather than as registers
// that tick: a walk moves time in jumps, and an end time gives the same moment of action
// whatever the jump. The registers' encodings decide how long a delay really lasts, so the
// conversions below follow the driver's byte for byte.
#include "unitmodel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace unitmodel {

namespace {

// Simulates a UPS unit and the driver in front of it behind one mutex. The moves, the exports and
// the commands take the lock, read the caller's clock once and let AdvanceLocked play the ends
// that fell due before they change anything. Commands pass through Command or Local, which run a
// small closure on the state and log an Event. Output changes go through SetOutput, apart from a
// replaced unit, and whatever may silence the unit goes through ChangeHeard, which saves the last
// image first. GetNBState then renders the state with Fill, or gives the saved or the cleared
// image while the unit is silent.
constexpr int64_t kCounterSpan = 16777216;  // a 24-bit wake-up counter overflows here
constexpr uint32_t kLumoraTickMs = 1000;
// The Orvo tick as the driver's 32-bit float holds it.
const double kOrvoTickS = static_cast<double>(5.904144f);

// Ticks until a 24-bit counter that counts up overflows, from the bytes written; a counter
// of 0 is a whole span away.
int64_t TicksFromCounter(int64_t counter) {
  // The double modulo brings negative or oversized counters into 0..2^24-1, since C++ keeps the
  // sign of the dividend. A counter of -5 becomes 16777211, which is 5 ticks from overflow.
  int64_t c = ((counter % kCounterSpan) + kCounterSpan) % kCounterSpan;
  return kCounterSpan - c;
}

// A delay of 120 is counter 16777096, so 120 ticks. Delays wrap at the span: 16777217 gives
// counter -1, which is one tick away.
int64_t LumoraTicks(long delay) {
  int32_t s = static_cast<int32_t>(delay);
  return TicksFromCounter(kCounterSpan - s);
}

// Cutting the fraction off the counter rounds the delay up. For 60 s, 60 / 5.904144 is 10.16, the
// counter 16777205.84 is cut to 16777205, and the wait is 11 ticks, about 64.9 s.
int64_t OrvoWakeUpTicks(long delay) {
  float s = static_cast<float>(static_cast<int32_t>(delay));
  double c = static_cast<double>(kCounterSpan) - static_cast<double>(s) / kOrvoTickS;
  return TicksFromCounter(static_cast<int64_t>(std::trunc(c)));
}

// At 60 Hz the factor is about 1.0101. A frequency of 0 gives 1, which also keeps the division in
// Fill away from zero.
float OrvoFrequencyFactor(float fOutput) {
  float x = static_cast<float>(fOutput / 59.4);
  return x == 0.0f ? 1.0f : x;
}

// The frequency factor can add a tick: 600 s at 60 Hz is 101.62 * 1.0101 = 102.65, so 103 ticks,
// where a power-on of 600 s takes 102.
int64_t OrvoNightOffTicks(long delay, float fOutput) {
  float s = static_cast<float>(static_cast<int32_t>(delay));
  double q = static_cast<double>(s) / kOrvoTickS * OrvoFrequencyFactor(fOutput);
  return TicksFromCounter(static_cast<int64_t>(std::trunc(static_cast<double>(kCounterSpan) - q)));
}

// Lumora's countdown register is one byte of seconds.
int LumoraDelayByte(long delay, bool lowByte) {
  // With lowByte, 300 becomes 44 and 256 becomes 0, which ShutdownNoBreak takes as off at once;
  // without it both become 254. The values -1 and 255 give 254 in either mode.
  int32_t d = static_cast<int32_t>(delay);
  if (d == -1 || d == 255) return 254;
  if (d < 0 || d > 255) {
    if (!lowByte) return 254;
    // A low byte of 0xFF is odd, and raising it by one would give 256, which no longer fits the
    // byte. It is lowered to 254 first, as 511 shows.
    d &= 0xFF;
    if (d == 0xFF) d = 0xFE;
  }
  return d + (d & 1);
}

// Only the low byte counts, whatever the sign: 300 gives 44, 119 gives 120, -1 gives 254, and 256
// gives 0, which stops the countdown.
int OrvoDelayByte(long delay) {
  int d = static_cast<int>(static_cast<int32_t>(delay) & 0xFF);
  if (d == 0xFF) d = 0xFE;
  return d + (d & 1);
}

uint32_t Capabilities(Kind kind, int family) {
  switch (kind) {
    case Kind::kLumora:
      return (family == 2 || family == 4 || family == 5 || family == 7 || family == 15) ? 0x03BFF7FFu
                                                                                         : 0x03FFFFFFu;
    case Kind::kOrvo:
      return 0x03FFFFFFu;
    case Kind::kVesk:
      return (family == 12 || family == 14) ? 0x0015D7EFu : 0x0015D6EFu;
    case Kind::kPavlet:
      return 0x00184000u;
  }
  return NB_CAPABILITIES_ALL;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kLumora: return "Lumora";
    case Kind::kOrvo: return "Orvo";
    case Kind::kVesk: return "Vesk";
    case Kind::kPavlet: return "Pavlet";
  }
  return "?";
}

// Rounds up, so 1500 ms in ticks of 1000 ms is 2 and a counter with any time left never reads 0. b
// must not be 0.
int64_t CeilDiv(uint64_t a, uint64_t b) { return static_cast<int64_t>((a + b - 1) / b); }

// The tick in whole microseconds, so that end times are worked out in integers. Even a whole span
// of ticks stays far inside 64 bits.
constexpr uint64_t kOrvoTickUs = 5904144;

// A counter set `ticks` away; a whole span (a delay of 0) is years away: never, for a walk.
struct Timer {
  bool running;
  uint64_t endMs;
};
Timer LumoraTimer(uint64_t now, int64_t ticks) {
  return {ticks < kCounterSpan, now + static_cast<uint64_t>(ticks) * kLumoraTickMs};
}
// The product is taken before the division, so the sum loses less than one millisecond in total:
// 11 ticks are 64945 ms, not 11 times a truncated tick.
Timer OrvoTimer(uint64_t now, int64_t ticks) {
  return {ticks < kCounterSpan, now + static_cast<uint64_t>(ticks) * kOrvoTickUs / 1000};
}
// Rounding up undoes the millisecond cut in OrvoTimer: 64945 ms left gives 10.9999 ticks and so 11
// again.
int64_t OrvoTicksLeft(uint64_t now, uint64_t endMs) {
  return endMs > now ? CeilDiv((endMs - now) * 1000, kOrvoTickUs) : 0;
}

}  // namespace

Behaviour Behaviour::Lumora() { return Behaviour{}; }

Behaviour Behaviour::Orvo() {
  Behaviour b;
  b.kind = Kind::kOrvo;
  b.family = 10;
  b.answersWhileOffUnflagged = true;
  return b;
}

Behaviour Behaviour::Vesk() {
  Behaviour b;
  b.kind = Kind::kVesk;
  b.family = 3;
  b.backOn = BackOn::kAtMainsReturn;
  return b;
}

Behaviour Behaviour::Pavlet() {
  Behaviour b;
  b.kind = Kind::kPavlet;
  b.family = 0;
  b.backOn = BackOn::kAtMainsReturn;
  return b;
}

// driverKind_ is fixed here for the life of the object. Replace changes b_ but not this, and that
// is how a unit of another kind comes to be foreign.
Unit::Unit(const Behaviour& behaviour, std::function<uint64_t()> nowMs,
           std::function<int32_t()> dateTime)
    : b_(behaviour), nowMs_(std::move(nowMs)), dateTime_(std::move(dateTime)),
      driverKind_(behaviour.kind) {}

// ---- time ----

void Unit::Advance() {
  std::lock_guard<std::mutex> lock(mu_);
  AdvanceLocked(nowMs_());
}

// The caller holds mu_. An end acts at its own time and not at now: if the clock jumps from 0 to
// 300 s over a countdown due at 120 s, the output goes off, and is logged, at 120 s. Each pass
// stops one counter and starts none, so the loop ends.
void Unit::AdvanceLocked(uint64_t now) {
  // Every export and move comes through here, often enough (a monitor reads every 200 ms)
  // to see that the driver has read the unit.
  if (HeardLocked(now)) readSinceStart_ = true;
  // Acts on every end due by now in the order of their times, so that a countdown and a
  // counter that end close together meet the output as the unit would.
  for (;;) {
    Counter* next = nullptr;
    for (Counter* c : {&shutdown_, &wake_, &pavletOff_}) {
      // The strict comparison gives a tie to the counter listed first. A shutdown countdown and a
      // Lumora power-on due in the same millisecond thus switch the output off and then on; the
      // other way round, the power-on would be spent on an output still on.
      if (c->running && c->endMs <= now && (next == nullptr || c->endMs < next->endMs)) next = c;
    }
    if (next == nullptr) return;
    uint64_t at = next->endMs;
    // A driver that loses the unit with this change keeps the image it last read: the
    // counter still running, at 0.
    if (HeardLocked(at)) Snapshot(at);
    // Keeps ChangeHeard from taking a second snapshot below. By then the counter is stopped, and
    // the last image would show no countdown instead of one at 0.
    keepSnapshot_ = true;
    // Stopped before it acts, so that the events logged below do not count it as still running and
    // SetOutput can tell a spent power-on from one still counting.
    next->running = false;
    if (next == &shutdown_) {
      if (output_) SetOutput(at, false, "shutdown countdown ended");
      else Record(at, "shutdown countdown ended with the output off");
    } else if (next == &pavletOff_) {
      if (output_) SetOutput(at, false, "shutdown pulse");
    } else if (b_.kind == Kind::kOrvo) {
      // One counter for both commands: its end turns the output over.
      if (output_) {
        SetOutput(at, false, "counter ended");
      } else if (mains_) {
        SetOutput(at, true, "counter ended");
      } else if (b_.backOn == BackOn::kOnlyWhenTold) {
        Record(at, "counter ended without the mains: power-on lost");
      } else {
        // MainsReturned reads this flag and switches the output on then.
        powerOnDue_ = true;
        Record(at, "counter ended without the mains: power-on waits for them");
      }
    } else {
      // Both enables are used up by the end of the counter, so they are copied and cleared first.
      // The commands never leave both set, so the order of the tests below does not choose between
      // two live orders.
      bool on = wakeOn_, off = wakeOff_;
      wakeOn_ = wakeOff_ = false;
      if (off && output_) {
        SetOutput(at, false, "programmed power-off");
      } else if (on && output_) {
        Record(at, "programmed power-on ended with the output on: spent");
      } else if (on && (mains_ || withoutMains_)) {
        SetOutput(at, true, "programmed power-on");
      } else if (on && b_.backOn == BackOn::kOnlyWhenTold) {
        Record(at, "programmed power-on ended without the mains: lost");
      } else if (on) {
        // Fill needs the enable together with powerOnDue_ to show the unit as starting up while it
        // waits.
        wakeOn_ = true;  // the enable stays while the power-on waits
        powerOnDue_ = true;
        Record(at, "programmed power-on ended without the mains: waits for them");
      } else {
        Record(at, "wake-up counter ended");
      }
    }
    keepSnapshot_ = false;
  }
}

// ---- the truth ----

bool Unit::HeardLocked(uint64_t now) const {
  // Only answersFromMs_ is compared with the time given; the rest is the state as it stands. An
  // answer about a past moment therefore holds only if it is asked before later changes are
  // applied, as AdvanceLocked does.
  return started_ && !unheard_ && !foreign_ && now >= answersFromMs_ && !(b_.darkWhileOff && !output_);
}

bool Unit::CountingToOffLocked(uint64_t) const {
  if (!output_) return false;
  if (shutdown_.running || pavletOff_.running) return true;
  if (!wake_.running) return false;
  // An Orvo counter turns an output that is on off whichever command wrote it; a Lumora counter
  // does so only with its power-off enabled.
  return b_.kind == Kind::kOrvo || (b_.kind == Kind::kLumora && wakeOff_);
}

bool Unit::PowerOnPendingLocked() const {
  if (powerOnDue_) return true;
  bool timer = wake_.running && (b_.kind == Kind::kOrvo || (b_.kind == Kind::kLumora && wakeOn_));
  if (timer) {
    // The counter switches the output on only if the output is off by its end.
    if (!output_) return true;
    // With a shutdown due at 120 s and a power-on at 600 s the output is off in time, so the
    // power-on is pending. With the power-on at 60 s it would end on a live output and do nothing.
    for (const Counter* c : {&shutdown_, &pavletOff_}) {
      if (c->running && c->endMs < wake_.endMs) return true;
    }
  }
  // What waits for the mains' return can act only while they are away.
  return !mains_ && (armedAtReturn_ || exhausted_ || b_.backOn == BackOn::kAtMainsReturn);
}

// These queries do not play ends that have fallen due. After moving the clock, call Advance() or
// another move first, or a countdown already past its end still reads as running.
bool Unit::OutputOn() const { std::lock_guard<std::mutex> l(mu_); return output_; }
bool Unit::MainsPresent() const { std::lock_guard<std::mutex> l(mu_); return mains_; }
bool Unit::CountingToOff() const {
  std::lock_guard<std::mutex> l(mu_);
  return CountingToOffLocked(nowMs_());
}
bool Unit::PowerOnPending() const { std::lock_guard<std::mutex> l(mu_); return PowerOnPendingLocked(); }
bool Unit::Heard() const { std::lock_guard<std::mutex> l(mu_); return HeardLocked(nowMs_()); }
const Behaviour& Unit::behaviour() const { return b_; }

std::vector<Unit::Event> Unit::Events() const {
  std::lock_guard<std::mutex> l(mu_);
  return events_;
}

void Unit::Record(uint64_t at, const std::string& what) {
  // The flags are read here, after the change, so the event shows the state it led to. Command
  // events are the opposite and carry the state from before.
  events_.push_back(Event{at, what, output_, mains_, CountingToOffLocked(at), PowerOnPendingLocked()});
}

// ---- changes of state ----

void Unit::ChangeHeard(uint64_t at, const std::function<void()>& change) {
  // The image must be taken before the change, since it stands for the last poll that worked. The
  // loss time is set only on the step from heard to silent, so a second cause of silence does not
  // restart the lossClearMs window.
  bool heard = HeardLocked(at);
  if (heard && !keepSnapshot_) Snapshot(at);
  change();
  if (heard && !HeardLocked(at)) lostAtMs_ = at;
}

// The four parts are saved together and count only while haveLastImage_ is set; a driver start or
// stop drops them.
void Unit::Snapshot(uint64_t at) {
  Fill(at, &lastCaps_, &lastVars_, &lastState_, &lastFail_);
  haveLastImage_ = true;
}

void Unit::SetOutput(uint64_t at, bool on, const std::string& why) {
  // No change means no event and no second start of the interface, so callers need not test the
  // output first.
  if (output_ == on) return;
  ChangeHeard(at, [&] { output_ = on; });
  if (on) {
    // If the counter still runs, the output came on for another reason and the power-on stays
    // enabled; its end will then find the output on and be spent.
    if (!wake_.running) wakeOn_ = false;  // a power-on that waited is spent
    powerOnDue_ = false;
    armedAtReturn_ = false;
    exhausted_ = false;
    // An interface powered from the output starts again with it.
    if (b_.darkWhileOff) answersFromMs_ = at + (b_.lateFirstAnswer ? b_.lateFirstAnswerMs : b_.identifyMs);
  }
  Record(at, std::string(on ? "output on: " : "output off: ") + why);
}

// Drops only what belongs to the wake-up counter and the mains' return. Shutdown countdowns and
// exhausted_ stay, so a unit with an empty battery still comes back when forgetsOnMainsReturn is
// set; callers that need more clear it themselves. This is the only place that clears
// withoutMains_.
void Unit::Forget() {
  wake_.running = false;
  wakeOn_ = wakeOff_ = false;
  powerOnDue_ = false;
  armedAtReturn_ = false;
  withoutMains_ = false;
}

// Expects mains_ to be true already. The order matters: forgetting comes before the restart, so a
// power-on that was waiting is dropped and does not act.
void Unit::MainsReturned(uint64_t at) {
  if (b_.cancelsOnMainsReturn && shutdown_.running) {
    shutdown_.running = false;
    Record(at, "shutdown countdown cancelled by the mains' return");
  }
  if (b_.forgetsOnMainsReturn && (wake_.running || powerOnDue_ || armedAtReturn_ || withoutMains_)) {
    Forget();
    Record(at, "programming forgotten at the mains' return");
  }
  // With the output on nothing is used up, so an armed power-on stays armed for a later return.
  if (output_) return;
  if (exhausted_) SetOutput(at, true, "the mains' return after an empty battery");
  else if (b_.backOn == BackOn::kAtMainsReturn) {
    if (b_.backOnEndsCounter) {
      wake_.running = false;
      wakeOn_ = wakeOff_ = false;
    }
    SetOutput(at, true, "the mains' return");
  }
  else if (powerOnDue_) SetOutput(at, true, "programmed power-on at the mains' return");
  else if (armedAtReturn_) SetOutput(at, true, "ProgPowerOn(-1) at the mains' return");
}

void Unit::SetMains(bool present) {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t now = nowMs_();
  // Ends due before this moment must still see the old mains. A power-on that ended 10 s before
  // the return finds them away and waits or is lost.
  AdvanceLocked(now);
  if (mains_ == present) return;
  mains_ = present;
  Record(now, present ? "mains back" : "mains away");
  if (present) MainsReturned(now);
}

void Unit::SetUnheard(bool unheard) {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t now = nowMs_();
  AdvanceLocked(now);
  if (unheard_ == unheard) return;
  ChangeHeard(now, [&] { unheard_ = unheard; });
  Record(now, unheard ? "unit unheard" : "unit heard again");
}

// Affects only the image, namely the flag and a charge of 20 instead of 100. The output goes off
// from the battery only through BatteryExhausted.
void Unit::SetLowBattery(bool low) {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t now = nowMs_();
  AdvanceLocked(now);
  lowBattery_ = low;
  Record(now, low ? "battery low" : "battery no longer low");
}

void Unit::BatteryExhausted() {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t now = nowMs_();
  AdvanceLocked(now);
  if (mains_ || !output_) {
    Record(now, "battery exhausted: nothing to switch off");
    return;
  }
  // Set before SetOutput so that the event logged there already shows a power-on pending at the
  // mains' return.
  exhausted_ = true;
  SetOutput(now, false, "battery exhausted");
}

// Each call replaces the count left and does not add to it. Command uses up refusals first, then
// ignored writes, then lost replies, and only for commands the unit hears: with IgnoreWrites(1)
// and LoseReplies(2), the first is ignored and the next two lose their replies.
void Unit::LoseReplies(int count) { std::lock_guard<std::mutex> l(mu_); loseReplies_ = count; }
void Unit::IgnoreWrites(int count) { std::lock_guard<std::mutex> l(mu_); ignoreWrites_ = count; }
void Unit::RefuseWrites(int count) { std::lock_guard<std::mutex> l(mu_); refuseWrites_ = count; }

void Unit::SwitchOffAndOn() {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t now = nowMs_();
  AdvanceLocked(now);
  // All of it is one change for ChangeHeard, so the saved image still shows the timers that were
  // running before the switch.
  ChangeHeard(now, [&] {
    Forget();
    shutdown_.running = false;
    pavletOff_.running = false;
    exhausted_ = false;
    answersFromMs_ = now + (b_.lateFirstAnswer ? b_.lateFirstAnswerMs : b_.identifyMs);
  });
  Record(now, "switched off and on by hand");
  // Does nothing if the output was on already; the log then holds only the event above.
  SetOutput(now, true, "switched on by hand");
}

void Unit::Replace(const Behaviour& behaviour) {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t now = nowMs_();
  AdvanceLocked(now);
  ChangeHeard(now, [&] {
    // The new behaviour goes in first, so the wait for the first answer below is the new unit's.
    // ChangeHeard has by then saved the old unit's image.
    b_ = behaviour;
    Forget();
    shutdown_.running = false;
    pavletOff_.running = false;
    exhausted_ = false;
    lowBattery_ = false;
    output_ = true;
    // Judged against the driver's kind, not the previous unit's, so putting a matching unit back
    // makes it heard again.
    foreign_ = behaviour.kind != driverKind_;
    answersFromMs_ = now + (b_.lateFirstAnswer ? b_.lateFirstAnswerMs : b_.identifyMs);
  });
  Record(now, std::string("replaced by a ") + KindName(behaviour.kind) + " unit, output on");
}

void Unit::DriverStart() {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t now = nowMs_();
  AdvanceLocked(now);
  // A fresh driver object: no image read yet, its own power-off countdown gone.
  started_ = true;
  haveLastImage_ = false;
  readSinceStart_ = false;
  localOffStart_ = -1;
  // The unit itself does not restart: its counters run on, and only its first answer to the new
  // driver is delayed.
  answersFromMs_ = now + (b_.lateFirstAnswer ? b_.lateFirstAnswerMs : b_.identifyMs);
  Record(now, "driver started");
}

void Unit::DriverStop() {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t now = nowMs_();
  AdvanceLocked(now);
  // Only the driver goes away. The unit's counters keep their end times and still act while it is
  // stopped.
  started_ = false;
  haveLastImage_ = false;
  Record(now, "driver stopped");
}

// ---- the image ----

void Unit::ClearedImage(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                        nb_falha_flags* fail) const {
  // The driver's own kind is used because no unit has been identified; Fill overwrites it with the
  // unit's.
  NBSetBits(*caps, Capabilities(driverKind_, b_.family));
  std::memset(vars, 0, sizeof *vars);
  vars->family = -1;
  vars->model = -1;
  std::strcpy(vars->name, "AUTO");
  vars->shutdownTimer = -1;
  vars->powerOnTimer = -1;
  vars->powerOffTimer = -1;
  NBSetBits(*state, 0);
  state->calibrated = 1;
  NBSetBits(*fail, 0);
}

void Unit::Fill(uint64_t now, nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                nb_falha_flags* fail) const {
  // Starting from the cleared image leaves what a kind does not show at its empty value: an Orvo
  // shutdownTimer stays -1 while its countdown runs, and a Pavlet's measured values stay 0.
  ClearedImage(caps, vars, state, fail);
  NBSetBits(*caps, Capabilities(b_.kind, b_.family));
  vars->family = static_cast<int16_t>(b_.family);
  vars->model = static_cast<int16_t>(b_.model);
  std::snprintf(vars->name, sizeof vars->name, "%s %d", KindName(b_.kind), b_.model);
  state->connected = 1;
  state->opBattery = !mains_;
  state->noVInput = !mains_;
  state->lowBattery = lowBattery_;
  bool looksOn = output_ || b_.answersWhileOffUnflagged;
  auto secondsLeft = [&](const Counter& c, uint64_t tickMs) -> int64_t {
    // Rounded up: 119.2 s left reads 120, and 0 appears only once the end is reached.
    return c.endMs > now ? CeilDiv(c.endMs - now, tickMs) : 0;
  };
  // Plausible values of a healthy unit; only what the road reads (flags, timers, whether the
  // output shows a voltage) follows the state.
  auto measured = [&](float nominal, float battery, float nominalBattery) {
    vars->vInput = mains_ ? nominal : 0.0f;
    vars->vOutput = looksOn ? nominal : 0.0f;
    vars->iOutput = looksOn ? 2.0f : 0.0f;
    vars->pOutput = looksOn ? 30.0f : 0.0f;
    vars->fOutput = looksOn ? b_.fOutputHz : 0.0f;
    vars->vBattery = battery;
    vars->cBattery = lowBattery_ ? 20.0f : 100.0f;
    vars->temperature = 35.0f;
    vars->version = 1.0f;
    vars->nominalVBattery = nominalBattery;
    vars->nominalVInput = vars->nominalVOutput = nominal < 115.0f ? 110.0f : 115.0f;
  };
  switch (b_.kind) {
    case Kind::kLumora: {
      measured(110.0f, 27.0f, 24.0f);
      vars->nominalPOutput = 1400.0f;
      vars->icBattery = 1;
      state->syncInput = mains_;
      if (shutdown_.running) {
        state->shutdownTimerActive = 1;
        vars->shutdownTimer = static_cast<int32_t>(secondsLeft(shutdown_, kLumoraTickMs));
      }
      if (wake_.running) {
        int64_t left = secondsLeft(wake_, kLumoraTickMs);
        // Unlike the shutdown timer, a wake-up counter at its end is not shown as 0; the timers
        // stay -1.
        if (left > 0 && left < kCounterSpan) {
          if (wakeOn_) vars->powerOnTimer = static_cast<int32_t>(left);
          if (wakeOff_) vars->powerOffTimer = static_cast<int32_t>(left);
        }
      }
      if (!looksOn) {
        // The enable alone is not enough. ProgPowerOn(0) sets it but starts no counter, and that
        // unit shows standby.
        if ((wakeOn_ && (wake_.running || powerOnDue_)) || armedAtReturn_) {
          // The driver's view of a unit that waits for its power-on.
          state->opStartup = 1;
          // Taken after opStartup is set so that the mask keeps it. Every flag outside the mask
          // falls, shutdownTimerActive and syncInput among them, and the three that belong to this
          // view are put back below.
          uint32_t keep = NBBits(*state) & ((1u << NB_ESTADO_CONNECTED) | (1u << NB_ESTADO_OPCHECKUP) |
                                            (1u << NB_ESTADO_FAN) | (1u << NB_ESTADO_OPSTARTUP));
          NBSetBits(*state, keep);
          state->calibrated = 1;
          state->opBattery = 1;
          state->noVInput = 1;
          vars->vInput = vars->vOutput = vars->iOutput = vars->pOutput = vars->fOutput = 0.0f;
          vars->vBattery = vars->temperature = vars->cBattery = vars->version = 0.0f;
        } else {
          state->opStandby = 1;
        }
      }
      break;
    }
    case Kind::kOrvo: {
      measured(110.0f, 13.0f, 12.0f);
      state->syncInput = mains_;
      if (wake_.running) {
        int64_t ticks = OrvoTicksLeft(now, wake_.endMs);
        if (ticks > 0 && ticks < kCounterSpan) {
          // The image cannot tell which command wrote the counter, so the frequency factor is
          // always divided out. A fresh power-off of 600 s at 60 Hz, 103 ticks, shows 602; a
          // power-on of 600 s, 102 ticks, shows 596. measured() must run first, as it sets the
          // fOutput used here.
          double s = static_cast<double>(static_cast<float>(ticks) / OrvoFrequencyFactor(vars->fOutput)) *
                     kOrvoTickS;
          vars->powerOffTimer = static_cast<int32_t>(std::trunc(s));
        }
      }
      break;
    }
    case Kind::kVesk: {
      measured(115.0f, 13.0f, 12.0f);
      state->opStandby = !looksOn;
      break;
    }
    case Kind::kPavlet:
      break;
  }
  if (b_.kind == Kind::kVesk || b_.kind == Kind::kPavlet) {
    if (localOffStart_ >= 0) {
      // Whole seconds gone are subtracted: 600 set 45.5 s ago shows 555. It stops at 0 and stays
      // there until ProgPowerOff is called or the driver starts again.
      int64_t left = localOffStart_ - static_cast<int64_t>((now - localOffAtMs_) / 1000);
      vars->powerOffTimer = static_cast<int32_t>(localOffStart_ == 0 ? 0 : std::max<int64_t>(left, 0));
    }
  }
}

int Unit::GetNBState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                     nb_falha_flags* fail) {
  if (caps == nullptr || vars == nullptr || state == nullptr || fail == nullptr) return 0;
  std::lock_guard<std::mutex> l(mu_);
  if (!started_) return 0;
  uint64_t now = nowMs_();
  AdvanceLocked(now);
  if (HeardLocked(now)) {
    Fill(now, caps, vars, state, fail);
    return 1;
  }
  // With a loss at 10000 ms and the default 1500, the old image is given up to 11499 ms and the
  // cleared one from 11500.
  if (haveLastImage_ && now - lostAtMs_ < b_.lossClearMs) {
    *caps = lastCaps_;
    *vars = lastVars_;
    *state = lastState_;
    *fail = lastFail_;
  } else {
    ClearedImage(caps, vars, state, fail);
  }
  // The driver's own power-off countdown survives the loss of the unit.
  if (b_.kind == Kind::kVesk || b_.kind == Kind::kPavlet) {
    // Fill works on a silent unit too, but only the driver's own countdown is taken from it; the
    // rest goes to throwaway structures.
    nb_variaveis live;
    nb_capabilities c; nb_estado_flags s; nb_falha_flags f;
    Fill(now, &c, &live, &s, &f);
    vars->powerOffTimer = live.powerOffTimer;
  }
  // A silent unit still gives 1. Callers have to look at connected, and even that stays set while
  // the last image is held.
  return 1;
}

// ---- commands ----

void Unit::PushCommand(uint64_t at, const std::string& what, int result, const Event& before) {
  // Output changes made by the command are logged before the command itself. ShutdownNoBreak(0,1)
  // on a Lumora unit gives "output off" and then the command, whose event still has outputOn true.
  Event e = before;
  e.atMs = at;
  e.what = what + " = " + std::to_string(result);
  events_.push_back(e);
}

// act runs with mu_ held, and the mutex is not recursive, so an action must touch the members
// directly and never call a public method.
int Unit::Command(const std::string& what, const std::function<void(uint64_t)>& act) {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t now = nowMs_();
  AdvanceLocked(now);
  Event before{now, what, output_, mains_, CountingToOffLocked(now), PowerOnPendingLocked()};
  int result;
  std::string note;
  if (!started_) {
    result = 0;
    note = " (no driver)";
  } else if (!HeardLocked(now)) {
    // A fixed unheardResult wins. With -1, a Lumora, Orvo or Pavlet command gives 1 once the unit
    // has been read since the driver's start, and a Vesk command gives 0.
    if (b_.unheardResult >= 0) result = b_.unheardResult;
    else result = b_.kind != Kind::kVesk && readSinceStart_ ? 1 : 0;
    note = " (unit unheard)";
  } else if (refuseWrites_ > 0) {
    --refuseWrites_;
    result = b_.kind == Kind::kPavlet ? 1 : 0;
    note = " (refused)";
  } else if (ignoreWrites_ > 0) {
    --ignoreWrites_;
    result = 1;
    note = " (ignored)";
  } else if (loseReplies_ > 0) {
    --loseReplies_;
    act(now);
    if (b_.kind == Kind::kOrvo) {
      // The driver repeats the whole command after its next read.
      act(now);
      result = 1;
      note = " (reply lost, repeated)";
    } else {
      result = b_.kind == Kind::kPavlet ? 1 : 0;
      note = " (reply lost)";
    }
  } else {
    act(now);
    result = 1;
  }
  PushCommand(now, what + note, result, before);
  return result;
}

// Needs neither a heard unit nor a free write, so the counts of lost, ignored and refused commands
// are left alone. Only a stopped driver changes the result.
int Unit::Local(const std::string& what, int result, const std::function<void(uint64_t)>& act) {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t now = nowMs_();
  AdvanceLocked(now);
  Event before{now, what, output_, mains_, CountingToOffLocked(now), PowerOnPendingLocked()};
  if (!started_) result = 0;
  else if (act) act(now);
  PushCommand(now, what, result, before);
  return result;
}

static std::string Call(const char* name, long a) {
  return std::string(name) + "(" + std::to_string(a) + ")";
}
static std::string Call(const char* name, long a, int b) {
  return std::string(name) + "(" + std::to_string(a) + "," + std::to_string(b) + ")";
}

int Unit::ShutdownNoBreak(long delay, int mode) {
  std::string what = Call("ShutdownNoBreak", delay, mode);
  switch (b_.kind) {
    case Kind::kVesk:
      return Local(what, 0);  // the framework drops it; its result was never set
    case Kind::kPavlet:
      return Command(what, [this](uint64_t now) { pavletOff_ = Counter{true, now + b_.pavletOffAfterMs}; });
    case Kind::kLumora:
    case Kind::kOrvo:
      break;
  }
  return Command(what, [this, delay](uint64_t now) {
    int d = b_.kind == Kind::kLumora ? LumoraDelayByte(delay, b_.longDelayLowByte) : OrvoDelayByte(delay);
    if (d == 0 && b_.kind == Kind::kOrvo) {
      // A register at 0 is the idle countdown.
      shutdown_.running = false;
    } else if (d == 0) {
      shutdown_.running = false;
      SetOutput(now, false, "shutdown countdown of 0");
    } else {
      // Replaces a running countdown, so every order starts again from now. A byte of 120 with
      // countdownUnitS 60 ends after 7200000 ms, two hours.
      shutdown_ = Counter{true, now + static_cast<uint64_t>(d) * b_.countdownUnitS * 1000};
    }
  });
}

int Unit::ProgPowerOff(long delay) {
  std::string what = Call("ProgPowerOff", delay);
  if (b_.kind == Kind::kVesk || b_.kind == Kind::kPavlet) {
    return Local(what, 1, [this, delay](uint64_t now) {
      // Any negative delay clears the countdown, as -1 is the mark for none.
      localOffStart_ = delay < 0 ? -1 : static_cast<int32_t>(delay);
      localOffAtMs_ = now;
    });
  }
  return Command(what, [this, delay](uint64_t now) {
    int32_t s = static_cast<int32_t>(delay);
    // A power-on waiting for the mains is cancelled as well, whatever the delay.
    powerOnDue_ = false;
    if (b_.kind == Kind::kOrvo) {
      armedAtReturn_ = s == -1 && b_.minusOne == MinusOne::kAtMainsReturn;
      if (s == -1) {
        wake_.running = false;
      } else {
        // Follows the same rule as fOutput in the image, so the factor applied here is the one
        // Fill divides out.
        float f = (output_ || b_.answersWhileOffUnflagged) ? b_.fOutputHz : 0.0f;
        Timer t = OrvoTimer(now, OrvoNightOffTicks(delay, f));
        wake_ = Counter{t.running, t.endMs};
      }
      return;
    }
    armedAtReturn_ = false;
    wakeOn_ = false;
    // A delay of 0 enables the power-off but leaves the counter stopped, so it never acts.
    wakeOff_ = s != -1;
    if (s == -1) {
      wake_.running = false;
    } else {
      Timer t = LumoraTimer(now, LumoraTicks(delay));
      wake_ = Counter{t.running, t.endMs};
    }
  });
}

int Unit::ProgPowerOn(long delay, int semrede) {
  std::string what = Call("ProgPowerOn", delay, semrede);
  if (b_.kind == Kind::kVesk) return Local(what, 0);
  if (b_.kind == Kind::kPavlet) return Command(what, [](uint64_t) {});
  return Command(what, [this, delay, semrede](uint64_t now) {
    int32_t s = static_cast<int32_t>(delay);
    bool arm = s == -1 && b_.minusOne == MinusOne::kAtMainsReturn;
    if (b_.kind == Kind::kOrvo) {
      powerOnDue_ = false;
      armedAtReturn_ = arm;
      Timer t = OrvoTimer(now, OrvoWakeUpTicks(delay));
      // For -1 the computed end is discarded by the first test and the counter just stops.
      wake_ = Counter{s != -1 && t.running, t.endMs};
      return;
    }
    // Lumora: -1 writes no counter and leaves an enabled power-on as it was.
    wakeOff_ = false;
    // Only the low byte is looked at, so a semrede of 256 counts as 0. The bit is set even when
    // the delay is -1.
    if ((semrede & 0xFF) != 0) withoutMains_ = true;
    if (s == -1) {
      // Without the power-on enabled, a running counter can only belong to the power-off cancelled
      // just above, so it stops. A programmed power-on counts on.
      if (!wakeOn_) wake_.running = false;
      if (arm) armedAtReturn_ = true;
      return;
    }
    // A new delay replaces whatever was waiting for the mains, so their return no longer switches
    // the output on for the older order.
    powerOnDue_ = false;
    armedAtReturn_ = false;
    wakeOn_ = true;
    Timer t = LumoraTimer(now, LumoraTicks(delay));
    wake_ = Counter{t.running, t.endMs};
  });
}

int Unit::DischargeBattery() {
  if (b_.kind == Kind::kVesk || b_.kind == Kind::kPavlet) return Local("DischargeBattery()", 1);
  // The empty action still goes through Command, so the order is logged and can be unheard,
  // refused or ignored like the others, though it changes nothing in the unit.
  return Command("DischargeBattery()", [](uint64_t) {});
}

int Unit::ChangeAutonomy(int expand) {
  std::string what = Call("ChangeAutonomy", expand);
  // Other kinds are answered by the driver, so they give 1 even while the unit is silent, as long
  // as the driver runs.
  if (b_.kind != Kind::kOrvo) return Local(what, 1);
  return Command(what, [](uint64_t) {});
}

int Unit::ProgPowerLookTimer(int value) {
  std::string what = Call("ProgPowerLookTimer", value);
  if (b_.kind != Kind::kOrvo) return Local(what, 1);
  return Command(what, [](uint64_t) {});
}

// Leaves no event and does not advance the unit.
void Unit::SetVar(int, int) {}

}  // namespace unitmodel
