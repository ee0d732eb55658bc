// The shutdown road walked over the parties' choices. The unit is unitmodel::Unit, a model
// of the units written from the driver interface alone (not from the road), behind
// fakeups.so's exports in this process (FakeUpsSetUnit): every command reaches it when the
// monitor gives it, and the unit's event list says what the unit was doing then. Its
// behaviours are those the road must be right for: Lumora, Orvo, Vesk and Pavlet units;
// dark or answering while their output is off (an Orvo unit answering with nothing that
// says so); cancelling their countdown when the mains return; on again at the mains'
// return, at their programmed power-on only, or only when told; ProgPowerOn(-1) read as "at
// the mains' return" or as nothing; forgetting what was programmed when the mains return;
// answering late after a start. The walk's other parties: the mains; the unit unheard for
// a while, or from the countdown's end until the mains return; monitor starts (a restart
// request or SIGTERM and the service manager; kill -9 with its road record as last written
// or torn; a start whose device is missing for a while); the road record unwritable; the
// monitor's computer booting with another boot id; agents starting at any step; the
// installation with or without an entry in poweron.rgt; and the roads themselves: a mains
// failure, a client's manual shutdown request, a scheduled power-off (poweroff.rgt). The
// real road (ShutdownRoad) and the monitor's real carry-out (SrvClass) are driven on a
// clock the walk moves; the agents follow the monitor's report by the agent's rule.
//
// Every walk of choices up to the bound is taken depth-first and the outcomes of the
// shutdown road are checked after every poll and at the walk's end; a walk that breaks one
// prints its choices, which RoadExplorer.Replay takes again
// ($KOR_ROAD_WALK="<behaviour>:<choices>", e.g. "Ldr:FTTRW"; with $KOR_ROAD_WALK_SHOW set it
// prints the trace of a walk that passes too).
//
// The outcomes checked: each computer shuts down once a road, an agent that joins late
// too, and only while the unit will still cut its power; no computer loses its power
// untold; on a mains failure's road nothing tells or orders with the mains present except
// the order that cycles an output the road's told computers need back; no order restarts
// the unit's countdown; no order with the mains present without a power-on that brings
// the unit back, and no command takes away a power-on the unit needs; the unit is ordered
// once it answers; nothing left programmed switches it off with the mains present, during
// the road or after its end; the road ends only with the output cycled when its computers
// were told; at the walk's end the output is on with the mains present, and the next
// failure counts down.
//
// The bound: $KOR_ROAD_EXPLORER_DEPTH choices after the road's first step, every choice at
// each (2 and 3 are the larger bounds, run by hand). Without it one choice, each case
// taking its share of the choices: a few minutes in all, the cases side by side. Every walk
// ends with the mains back, time for the road to end, and the next failure.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dateutils.h"
#include "fakeunit.h"
#include "limtimer.h"
#include "roadagent_helper.h"
#include "shutroad.h"
#include "srvclass.h"
#include "srvtest_helper.h"
#include "unitmodel.h"

namespace srvtest {
namespace {

using unitmodel::BackOn;
using unitmodel::Kind;
using unitmodel::MinusOne;

// Both readings of the real clocks, moved ahead together on request: a road's times are
// monotonic ticks and date-times of its record alike.
class WalkClock : public TickClock {
 public:
  uint64_t WallMicros() override { return RealTickClock().WallMicros() + offset_; }
  uint64_t SteadyMicros() override { return RealTickClock().SteadyMicros() + offset_; }
  void JumpMs(uint64_t ms) { offset_ += ms * 1000; }
  uint64_t OffsetMicros() const { return offset_; }

 private:
  std::atomic<uint64_t> offset_{0};
};

// The walk's clock while a walk plays: the date-time moves with it (below).
std::atomic<WalkClock*> walkingClock{nullptr};

}  // namespace
}  // namespace srvtest

// The date-time of this process (GetDateTime and the other readers of time() linked into
// it) moves with the walk's clock, as the unit's counters do: a power-on programmed from
// poweron.rgt then comes at its date-time for the monitor and the unit alike, as on a real
// installation, instead of the unit coming on long before the monitor's date-time says so.
extern "C" time_t time(time_t* out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  time_t t = now.tv_sec;
  if (const srvtest::WalkClock* clock = srvtest::walkingClock.load())
    t += static_cast<time_t>(clock->OffsetMicros() / 1000000);
  if (out) *out = t;
  return t;
}

namespace srvtest {
namespace {

// An agent of the walk: its name and its shutdowns on the walk's current road. While the
// monitor does not answer it counts the countdown it followed itself (to the earliest end
// reported) and acts at its end, as the agent does.
struct Agent {
  explicit Agent(std::string n) : name(std::move(n)) {}
  std::string name;
  RoadAgent rule;
  int acts = 0;
  bool armed = false;
  uint64_t deadline = 0;  // ms of the walk's clock
  void See(int32_t cause, uint32_t ms, bool heard, bool onBattery, uint64_t now, const std::function<void()>& onAct) {
    if (cause < 0) {
      armed = false;
    } else if (AgentRoadRule(rule.acted, cause, ms, heard, rule.sameRoad && (!heard || onBattery)) ==
               AgentMove::kFollow) {
      if (!armed || now + ms < deadline) deadline = now + ms;
      armed = true;
    }
    if (!rule.See(cause, ms, heard, onBattery)) return;
    ++acts;
    onAct();
  }
  void Unanswered(uint64_t now, const std::function<void()>& onAct) {
    if (!armed || rule.acted || now < deadline) return;
    rule.acted = true;
    ++rule.shutdowns;
    ++acts;
    onAct();
  }
};

// A case of the walk: the unit's behaviour and whether poweron.rgt holds power-ons ahead.
struct WalkCase {
  unitmodel::Behaviour unit;
  bool entry = false;
};

// The name of a case, as a replay gives it: the kind (L Lumora, O Orvo, V Vesk, P Pavlet),
// then d (dark while off) or a (answering), u (an Orvo unit answering while off with nothing
// that says so), c (cancels its countdown at the mains' return), the power-on (r at the
// mains' return, p at its programmed time, t only when told), m (ProgPowerOn(-1) is "at the
// mains' return"; else nothing), f (forgets its programming at the mains' return), l (late
// first answer), e (an entry in poweron.rgt).
std::string CaseName(const WalkCase& c) {
  const unitmodel::Behaviour& b = c.unit;
  std::string name(1, b.kind == Kind::kLumora ? 'L' : b.kind == Kind::kOrvo ? 'O' : b.kind == Kind::kVesk ? 'V' : 'P');
  name += b.darkWhileOff ? 'd' : 'a';
  if (b.answersWhileOffUnflagged) name += 'u';
  if (b.cancelsOnMainsReturn) name += 'c';
  name += b.backOn == BackOn::kAtMainsReturn ? 'r' : b.backOn == BackOn::kAtProgrammedTime ? 'p' : 't';
  if (b.minusOne == MinusOne::kAtMainsReturn) name += 'm';
  if (b.forgetsOnMainsReturn) name += 'f';
  if (b.lateFirstAnswer) name += 'l';
  if (c.entry) name += 'e';
  return name;
}

bool ParseCase(const std::string& name, WalkCase* c) {
  if (name.size() < 2) return false;
  unitmodel::Behaviour b;
  switch (name[0]) {
    case 'L': b = unitmodel::Behaviour::Lumora(); break;
    case 'O': b = unitmodel::Behaviour::Orvo(); break;
    case 'V': b = unitmodel::Behaviour::Vesk(); break;
    case 'P': b = unitmodel::Behaviour::Pavlet(); break;
    default: return false;
  }
  const std::string flags = name.substr(1);
  auto has = [&](char f) { return flags.find(f) != std::string::npos; };
  b.darkWhileOff = has('d');
  b.answersWhileOffUnflagged = has('u');
  b.cancelsOnMainsReturn = has('c');
  b.backOn = has('r') ? BackOn::kAtMainsReturn : has('t') ? BackOn::kOnlyWhenTold : BackOn::kAtProgrammedTime;
  b.minusOne = has('m') ? MinusOne::kAtMainsReturn : MinusOne::kNever;
  b.forgetsOnMainsReturn = has('f');
  b.lateFirstAnswer = has('l');
  c->unit = b;
  c->entry = has('e');
  return true;
}

WalkCase Case(const char* name) {
  WalkCase c;
  if (!ParseCase(name, &c)) std::abort();
  return c;
}

// The choices, one letter each.
//   F the mains fail; R the mains return; T 21 s pass (a countdown of the monitor, or the
//   unit's order delay, ends); W 6 s pass (the road's 5 s spacing); S the monitor stops and
//   starts; B the monitor's computer goes down and boots (another boot id, its agent anew);
//   A a remote agent starts; Q the unit is unheard for 10 s (shorter than the 30 s loss);
//   X for 40 s (longer); Y from now until the mains return (21 s pass); K the monitor is
//   killed (no orderly stop: its road record and event log as last written) and starts; J
//   as K with the record torn; D the monitor stops and its device is missing at its start
//   for 21 s; U the road record becomes unwritable (a directory in its place) for the rest
//   of the walk.
// A walk begins with one of its roads' first steps: F (a mains failure), M (a client's
// manual shutdown request), P (a scheduled power-off: an entry of poweroff.rgt 2 s ahead,
// programmed as the configurator's save has the monitor do).
constexpr const char* kChoices = "FRTWSBAQXYKJDU";
constexpr uint32_t kOrderDelayS = 20;  // NBSHUTDOWNDELAY
constexpr uint32_t kCountdownS = 20;   // TIMERS.OPBAT, MANUAL, CONTREG
constexpr int32_t kEntryEveryS = 20;   // poweron.rgt: a power-on every 20 s of the date-time
// The walk's end waits for the road to end at most this long of real time, while the
// monitor reads the unit back and carries the road's last steps out.
constexpr int kEndWaitS = 45;
// An order is due once the unit has answered this long (walk clock) with its output on,
// not counting down, on a road whose computers were told: the road's 5 s, its repetitions
// and a start's first readings.
constexpr uint64_t kOrderDueMs = 20000;
// The commands of one step of the road reach the unit within this (walk clock).
constexpr uint64_t kStepCommandsMs = 2000;
// A road whose record cannot be read is taken for ended once the report has shown no
// countdown this long, the unit on mains with its output on (the road's 5 s spacing).
constexpr uint64_t kUnrecordedEndMs = 6000;

// The unit of a walk behind fakeups' exports. After each command it notes what the unit
// does now (the model's event list gives what it did before).
class HookedUnit {
 public:
  struct After {
    bool outputOn, countingToOff, powerOnPending;
    // The monitor has read the unit's output off since the last order before this command.
    bool offShown;
  };
  HookedUnit(const unitmodel::Behaviour& b, WalkClock* clock)
      : unit(b, [clock] { return clock->SteadyMicros() / 1000; }, [] { return GetDateTime(); }) {}

  unitmodel::Unit unit;
  std::atomic<long> reads{0};
  // Readings in a row that heard the unit on mains: the monitor has taken in the first of
  // them once the second is done.
  std::atomic<int> heardOnMains{0};
  // A reading since the last order that showed the unit's output off.
  std::atomic<bool> offShown{false};
  std::atomic<bool> missing{false};

  std::vector<After> Afters() {
    std::lock_guard<std::mutex> lock(mutex_);
    return afters_;
  }

  FakeUnitHooks Hooks() {
    FakeUnitHooks h{};
    h.context = this;
    h.start = [](void* c) -> int32_t {
      auto* self = static_cast<HookedUnit*>(c);
      if (self->missing) return 0;
      self->unit.DriverStart();
      return 1;
    };
    h.stop = [](void* c) { static_cast<HookedUnit*>(c)->unit.DriverStop(); };
    h.getNBState = [](void* c, nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                      nb_falha_flags* fail) -> int32_t {
      auto* self = static_cast<HookedUnit*>(c);
      const int32_t result = self->unit.GetNBState(caps, vars, state, fail);
      if (result == 1 && state->connected && !self->unit.OutputOn() && vars->vOutput < kOutputDeadVolts)
        self->offShown = true;
      if (result == 1 && self->unit.MainsPresent())
        ++self->heardOnMains;
      else
        self->heardOnMains = 0;
      ++self->reads;
      return result;
    };
    h.setVar = [](void* c, int32_t add, int32_t id) { static_cast<HookedUnit*>(c)->unit.SetVar(add, id); };
    h.shutdownNoBreak = [](void* c, int64_t delay, int32_t mode) -> int32_t {
      auto* self = static_cast<HookedUnit*>(c);
      const int32_t result = self->Noted(self->unit.ShutdownNoBreak(static_cast<long>(delay), mode));
      self->offShown = false;
      return result;
    };
    h.progPowerOff = [](void* c, int64_t delay) -> int32_t {
      auto* self = static_cast<HookedUnit*>(c);
      return self->Noted(self->unit.ProgPowerOff(static_cast<long>(delay)));
    };
    h.progPowerOn = [](void* c, int64_t delay, int32_t semrede) -> int32_t {
      auto* self = static_cast<HookedUnit*>(c);
      return self->Noted(self->unit.ProgPowerOn(static_cast<long>(delay), semrede));
    };
    h.dischargeBattery = [](void* c) -> int32_t { return static_cast<HookedUnit*>(c)->unit.DischargeBattery(); };
    h.changeAutonomy = [](void* c, int32_t e) -> int32_t { return static_cast<HookedUnit*>(c)->unit.ChangeAutonomy(e); };
    h.progPowerLookTimer = [](void* c, int32_t v) -> int32_t {
      return static_cast<HookedUnit*>(c)->unit.ProgPowerLookTimer(v);
    };
    return h;
  }

 private:
  int32_t Noted(int32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    afters_.push_back(After{unit.OutputOn(), unit.CountingToOff(), unit.PowerOnPending(), offShown});
    return result;
  }
  std::mutex mutex_;
  std::vector<After> afters_;
};

// The commands whose effect on the unit the walk judges (one After each, in order).
bool IsJudgedCommand(const std::string& what) {
  return what.rfind("ShutdownNoBreak(", 0) == 0 || what.rfind("ProgPowerOff(", 0) == 0 ||
         what.rfind("ProgPowerOn(", 0) == 0;
}
bool Reached(const std::string& what) {
  return what.find("(unit unheard)") == std::string::npos && what.find("(no driver)") == std::string::npos;
}

// fakeups.so as the monitor loads it (the installation's link names this file): loaded
// here once and kept, so that the unit set stays across the monitor's starts.
FakeUpsSetUnitFn SetUnitCall() {
  static FakeUpsSetUnitFn call = [] {
    void* lib = dlopen(KOR_STAGE_DIR "/fakeups.so", RTLD_NOW);
    return lib ? reinterpret_cast<FakeUpsSetUnitFn>(dlsym(lib, "FakeUpsSetUnit")) : nullptr;
  }();
  return call;
}

class Walk {
 public:
  Walk(const WalkCase& c, std::string* why) : c_(c), why_(why), unit_(c.unit, &clock_) {}

  // Plays the choices; false with *why set at the first outcome broken.
  bool Play(const std::string& choices) {
    ScopedClock use(&clock_);
    walkingClock = &clock_;
    if (!SetUnitCall()) {
      walkingClock = nullptr;
      return Fail("fakeups.so has no FakeUpsSetUnit");
    }
    const FakeUnitHooks hooks = unit_.Hooks();
    SetUnitCall()(&hooks);
    Booted();
    const char* type = c_.unit.kind == Kind::kLumora ? "3" : c_.unit.kind == Kind::kOrvo ? "6"
                       : c_.unit.kind == Kind::kVesk ? "2" : "1";
    ups_ = inst_.AddUps("000", {{"TIMERS.OPBAT", std::to_string(kCountdownS)},
                                {"TIMERS.MANUAL", std::to_string(kCountdownS)},
                                {"TIMERS.CONTREG", std::to_string(kCountdownS)},
                                {"UPS.NBSHUTDOWNDELAY", std::to_string(kOrderDelayS)},
                                {"UPS.UPSTYPE", type}});
    if (c_.entry) {
      std::vector<int32_t> times;
      for (int32_t at = GetDateTime() + kEntryEveryS; times.size() < 720; at += kEntryEveryS) times.push_back(at);
      WriteSchedule(ups_ + "poweron.rgt", times);
    }
    agents_ = {Agent{"local"}, Agent{"remote"}};
    if (monitor_.Start("000") != 1) Fail("the monitor did not start");
    Settle(6);
    // The road begins with the unit heard: one that answers late after a start is waited for.
    for (int i = 0; i < 10 && ok_ && !unit_.unit.Heard(); ++i) Jump(2000);
    Settle(6);
    for (size_t i = 0; i < choices.size() && ok_; ++i) {
      step_ = choices.substr(0, i + 1);
      Apply(choices[i]);
    }
    if (ok_) End(choices);
    // A walk replayed with $KOR_ROAD_WALK_SHOW set prints its trace whatever its outcome.
    if (ok_ && std::getenv("KOR_ROAD_WALK_SHOW")) {
      Fail("passes (shown)");
      std::printf("%s\n", why_->c_str());
      ok_ = true;
    }
    monitor_.Stop();
    SetUnitCall()(nullptr);
    walkingClock = nullptr;
    unsetenv("KOR_BOOT_ID");
    unsetenv("KOR_BOOT_TIME");
    return ok_;
  }
  int checks() const { return checks_; }

  // Whether a choice changes anything now (pruned walks are not taken).
  static bool Enabled(const std::string& done, char c) {
    bool mains = true;
    for (char d : done) {
      if (d == 'F') mains = false;
      if (d == 'R') mains = true;
    }
    if (c == 'F') return mains;
    if (c == 'R' || c == 'Y') return !mains;
    // The record is made unwritable once.
    if (c == 'U') return done.find('U') == std::string::npos;
    // Two starts of the same kind in a row, or a remote agent twice, add nothing.
    if (!done.empty() && done.back() == c && std::string("SBAKJD").find(c) != std::string::npos) return false;
    return true;
  }

 private:
  // The walk's end: the mains back and time for the road to end; it ends with the unit's
  // output on with the mains present, nothing left counting it off, and the next failure
  // counts down.
  void End(const std::string& choices) {
    step_ = choices + "|end";
    if (!unit_.unit.MainsPresent()) Apply('R');
    for (char c : std::string("TTWW")) if (ok_) Apply(c);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(kEndWaitS);
    int32_t id = -1;
    uint32_t ms = 0;
    auto ended = [&] {
      const bool answered = monitor_.GetLimitTimer(&id, &ms) == 1;
      return answered && id < 0 && unit_.unit.OutputOn() && !roadOpen_ && !PulseRuns();
    };
    // A unit off with nothing programmed to bring it back, left so for a minute of the walk's
    // clock, stays off: the walk does not wait for the road's end any longer.
    uint64_t offSince = 0;
    while (ok_ && !ended() && std::chrono::steady_clock::now() < limit) {
      const bool dead = !unit_.unit.OutputOn() && !unit_.unit.PowerOnPending();
      if (!dead) offSince = 0;
      else if (!offSince) offSince = Now();
      else if (Now() - offSince > 60000) break;
      Jump(2000);
    }
    // The monitor hears a unit back at its next readings.
    if (ok_) Settle(6);
    if (!ok_) return;
    // What no road can bring back: a unit without a power-on switched off by its pulse with
    // the mains back, or a unit dark while off whose power-on ended before the mains' return.
    if (stranded_) return;
    if (!unit_.unit.OutputOn()) {
      Fail("the unit's output stays off with the mains present");
      return;
    }
    if (unit_.unit.CountingToOff() && !scheduledOff_) {
      Fail("something left programmed counts the unit off with the mains present");
      return;
    }
    if ((monitor_.GetLimitTimer(&id, &ms) == 1 && id >= 0) || !RoadRecordIdle()) {
      Fail("the road does not end with the unit back on mains (report " + std::to_string(id) + ", " +
           std::to_string(ms) + " ms)");
      return;
    }
    if (roadOpen_ && told_ && !cycled_ && Cycles()) {
      Fail("the road's computers were told and the unit's output never cycled: they stay off");
      return;
    }
    Apply('F');
  }

  bool Fail(const std::string& what) {
    if (ok_) {
      ok_ = false;
      std::ostringstream text;
      text << "walk " << CaseName(c_) << ":" << step_ << ": " << what << "\npwrsrv.log:\n"
           << ReadFile(ups_ + "pwrsrv.log") << "the road's record: " << RecordText() << "\n"
           << "the walk (report; the unit):\n" << trace_ << "the unit's events (ms of the walk's clock):\n";
      for (const unitmodel::Unit::Event& e : unit_.unit.Events())
        text << "  " << e.atMs / 1000 % 100000 << "." << e.atMs % 1000 / 100 << " s " << e.what
             << (e.mains ? " [mains" : " [battery") << (e.outputOn ? ", on" : ", off")
             << (e.countingToOff ? ", counting to off" : "") << (e.powerOnPending ? ", power-on pending" : "")
             << "]\n";
      *why_ = text.str();
    }
    return false;
  }

  // The road's record as it stands on disk (what a failure's road was at).
  std::string RecordText() const {
    RoadRecord r{};
    std::string refusal;
    if (!ReadRoadRecord(ups_ + kRoadRecordFile, &r, &refusal)) return refusal.empty() ? "none" : refusal;
    const int32_t now = GetDateTime();
    std::ostringstream text;
    text << "stage " << int{r.stage} << ", battery " << int{r.battery} << ", cycled " << int{r.cycled} << ", cause "
         << r.cause << ", orders " << r.ordersGiven << ", order's result " << r.orderResult << ", deadline "
         << (r.deadlineAt ? r.deadlineAt - now : 0) << " s, power-on "
         << (r.powerOnAt > 0 ? r.powerOnAt - now : r.powerOnAt) << " s (from now)";
    return text.str();
  }

  // The monitor's road as its record on disk says (the report says nothing while the output
  // of a manual or scheduled road is off): ended, or no record to say otherwise (none, or
  // not readable: the walk's U).
  bool RoadRecordIdle() const {
    RoadRecord r{};
    return !ReadRoadRecord(ups_ + kRoadRecordFile, &r) || Idle(r);
  }
  // A countdown that ended while the monitor was away is held until the unit is heard.
  static bool Idle(const RoadRecord& r) { return r.stage == static_cast<uint8_t>(RoadStage::kIdle) && r.countdown < 0; }
  // Whether the road has ended as far as the walk can see: the report shows no countdown
  // and the record says so. An unwritable record says nothing, and a road whose unit's
  // output was off reports no countdown while it settles what it programmed: the walk
  // takes such a road for ended once the report has stayed so past the road's 5 s spacing.
  bool RoadSeenEnded(bool reportsNone) {
    if (!reportsNone) {
      noneReportedSince_ = 0;
      return false;
    }
    RoadRecord r{};
    if (ReadRoadRecord(ups_ + kRoadRecordFile, &r)) return Idle(r);
    if (!noneReportedSince_) noneReportedSince_ = Now();
    return Now() - noneReportedSince_ > kUnrecordedEndMs;
  }

  // Whether the road can cycle the unit's output: a Vesk unit takes no command, its output
  // goes off only when its battery runs out.
  // A Pavlet unit takes no power-on: it is ordered only on battery, so it cycles only once
  // it has been heard on battery after its road was told (for an order's time).
  bool Cycles() const { return c_.unit.kind != Kind::kVesk && (c_.unit.kind != Kind::kPavlet || couldOrder_); }

  void MarkTold() {
    if (!told_) toldAt_ = Now();
    told_ = true;
  }

  // A road begins (its computers' shutdowns count afresh) unless one is under way.
  void OpenRoad(char kind) {
    if (roadOpen_) return;
    roadOpen_ = true;
    roadKind_ = kind;
    told_ = cycled_ = ordered_ = countdownEnded_ = couldOrder_ = stranded_ = false;
    for (Agent& a : agents_) a.acts = 0;
  }

  void Apply(char c) {
    unitmodel::Unit& unit = unit_.unit;
    switch (c) {
      case 'F': {
        // The next failure must count down once the road before has ended.
        const bool mustCount = !roadOpen_ && unit.Heard() && unit.OutputOn();
        if (!roadOpen_) failedAt_ = Now();
        OpenRoad('F');
        counted_ = false;
        unit.SetMains(false);
        Settle(4);
        if (mustCount && !counted_) Fail("the mains failure does not count down");
        break;
      }
      case 'R':
        unit.SetMains(true);
        if (unheardUntilMains_) {
          unheardUntilMains_ = false;
          unit.SetUnheard(false);
        }
        Settle(4);
        break;
      case 'M':
        OpenRoad('M');
        monitor_.SetLimitTimerManual();
        Settle(3);
        break;
      case 'P':
        OpenRoad('P');
        scheduledOff_ = true;
        WriteSchedule(ups_ + "poweroff.rgt", {GetDateTime() + 2});
        monitor_.SetProgPowerOff();
        Settle(3);
        break;
      case 'T':
        Jump(21000);
        break;
      case 'W':
        Jump(6000);
        break;
      case 'Q':
      case 'X':
        unit.SetUnheard(true);
        Jump(c == 'Q' ? 10000 : 40000);
        unit.SetUnheard(false);
        Jump(2000);
        break;
      case 'Y':
        unheardUntilMains_ = true;
        unit.SetUnheard(true);
        Jump(21000);
        break;
      case 'U': {
        // Whatever is there goes; a directory of the record's name takes its place.
        std::error_code ec;
        std::filesystem::remove_all(ups_ + kRoadRecordFile, ec);
        std::filesystem::create_directory(ups_ + kRoadRecordFile, ec);
        Settle(2);
        break;
      }
      case 'D':
        StartWithoutDevice();
        break;
      case 'S':
      case 'B':
      case 'K':
      case 'J': {
        // A kill leaves the files as the monitor last wrote them: its orderly stop's own
        // writes (the record as it stands, the stop in the event log) are undone.
        const std::string record = ups_ + kRoadRecordFile, events = ups_ + "logevt.rgt";
        std::optional<std::string> savedRecord, savedEvents;
        if (!std::filesystem::is_directory(record)) savedRecord = korinst::TryReadFile(record);
        savedEvents = korinst::TryReadFile(events);
        monitor_.Stop();
        if (c == 'K' || c == 'J') {
          if (savedRecord && c == 'J') savedRecord->resize(savedRecord->size() / 2);
          if (savedRecord) {
            WriteFile(record, *savedRecord);
          } else if (!std::filesystem::is_directory(record)) {
            std::remove(record.c_str());
          }
          if (savedEvents) WriteFile(events, *savedEvents);
        }
        if (c == 'B') {
          // The computer was down: its agent starts anew, with no memory of the road.
          ++boot_;
          Booted();
          agents_[0] = Agent{"local (booted)"};
        }
        if (monitor_.Start("000") != 1) {
          Fail("the monitor did not start");
          return;
        }
        Settle(6);
        break;
      }
      case 'A':
        agents_.push_back(Agent{"remote " + std::to_string(agents_.size())});
        Settle(3);
        break;
    }
  }

  // The monitor stops and starts while its device is missing: its start fails, its driver is
  // tried again in the background; 21 s pass; then the device appears and the driver starts.
  void StartWithoutDevice() {
    monitor_.Stop();
    unit_.missing = true;
    if (monitor_.Start("000") == 1) {
      Fail("the monitor started without its device");
      return;
    }
    for (int i = 0; i < 3 && ok_; ++i) {
      clock_.JumpMs(7000);
      Idle(std::chrono::milliseconds(700));
    }
    unit_.missing = false;
    // The driver's next try (every 2 to 10 s) starts the monitor.
    int32_t id;
    uint32_t ms;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (ok_ && monitor_.GetLimitTimer(&id, &ms) != 1) {
      if (std::chrono::steady_clock::now() > limit) {
        Fail("the monitor does not start once its device is there");
        return;
      }
      Idle(std::chrono::milliseconds(100));
    }
    Settle(6);
  }

  // The agents for a while of real time, the monitor not ticking.
  void Idle(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (ok_ && std::chrono::steady_clock::now() < end) {
      Check();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }

  void Jump(uint32_t ms) {
    // In steps: the unit's own times (its order's delay, its return) fall between them.
    for (uint32_t done = 0; done < ms && ok_; done += 7000) {
      clock_.JumpMs(std::min<uint32_t>(7000, ms - done));
      Settle(2);
    }
  }

  uint64_t Now() { return clock_.SteadyMicros() / 1000; }

  // `ticks` readings of the unit by the monitor: the agents poll, the outcomes are checked.
  void Settle(int ticks) {
    const long target = unit_.reads + ticks;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ok_) {
      Check();
      if (unit_.reads >= target) break;
      if (std::chrono::steady_clock::now() > limit) {
        Fail("the monitor does not tick");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }

  // A line for each change of the report or the unit, for the failure's text.
  void Trace(bool answered, int32_t id, uint32_t ms) {
    const unitmodel::Unit& unit = unit_.unit;
    std::ostringstream line;
    line << step_ << " r" << unit_.reads << ": ";
    if (!answered)
      line << "no answer";
    else if (id < 0)
      line << "no countdown";
    else
      line << "cause " << id << (ms == 0 ? " 0 ms" : ms == 1000 ? " 1000 ms" : ms > 1000 ? " counting" : " ending");
    line << "; " << (unit.MainsPresent() ? "mains" : "battery") << (unit.OutputOn() ? ", output on" : ", output off")
         << (unit.CountingToOff() ? ", counting to off" : "") << (unit.Heard() ? "" : ", unheard")
         << (told_ ? "; told" : "") << (cycled_ ? ", cycled" : "") << (roadOpen_ ? "" : ", no road");
    int acts = 0;
    for (const Agent& agent : agents_) acts += agent.acts;
    line << ", " << acts << " shutdowns\n";
    if (line.str() != lastTrace_) trace_ += "  " + std::to_string(Now() / 1000 % 100000) + " s " + line.str();
    lastTrace_ = line.str();
  }

  // The unit will still cut the computers' power: it counts down to off, it is on battery
  // with its output on (the road orders it), or the road's computers were told and its
  // output has not cycled yet (the road cycles it), or a manual or scheduled road runs.
  bool WillCut() {
    const unitmodel::Unit& unit = unit_.unit;
    if (!unit.OutputOn()) return false;
    return unit.CountingToOff() || !unit.MainsPresent() || (roadOpen_ && told_ && !cycled_ && Cycles()) ||
           (roadOpen_ && roadKind_ != 'F' && !cycled_);
  }

  // A Pavlet unit's pulse, once given, switches its output off whatever follows: no command
  // takes it back, and with the mains back it leaves the unit off (the walk's end).
  bool PulseRuns() { return c_.unit.kind == Kind::kPavlet && unit_.unit.CountingToOff(); }

  // The unit's events since the last look: each command judged by what the unit was doing
  // when it ran (and just after it), each change of its output by what it leaves.
  void JudgeEvents() {
    const std::vector<unitmodel::Unit::Event> events = unit_.unit.Events();
    const std::vector<HookedUnit::After> afters = unit_.Afters();
    for (; seenEvents_ < events.size() && ok_; ++seenEvents_) {
      const unitmodel::Unit::Event& e = events[seenEvents_];
      if (IsJudgedCommand(e.what)) {
        // Its note after it may not be there yet (the command's thread writes it next).
        if (seenCommands_ >= afters.size()) return;
        const HookedUnit::After& after = afters[seenCommands_++];
        JudgeCommand(e, after);
      } else if (e.what.rfind("output off", 0) == 0) {
        orderRunsUntil_ = 0;
        OutputWentOff(e);
        if (e.mains && c_.unit.kind == Kind::kPavlet) stranded_ = true;
      } else if (e.what.find("without the mains") != std::string::npos &&
                 e.what.find("lost") != std::string::npos && c_.unit.darkWhileOff) {
        stranded_ = true;
      } else if (e.what.rfind("shutdown countdown cancelled", 0) == 0 || e.what.rfind("switched off and on", 0) == 0) {
        orderRunsUntil_ = 0;
      }
    }
  }

  void JudgeCommand(const unitmodel::Unit::Event& e, const HookedUnit::After& after) {
    const bool reached = Reached(e.what);
    if (e.what.rfind("ShutdownNoBreak(", 0) == 0) {
      // The unit's shutdown countdown runs from an order it took until its output goes off
      // or the countdown is cancelled (the unit's event list says which).
      if (reached && e.outputOn && orderRunsUntil_ > e.atMs)
        Fail("an order restarts the countdown the unit runs (" + e.what + ")");
      const long delay = std::atol(e.what.c_str() + std::strlen("ShutdownNoBreak("));
      if (reached && e.outputOn && after.outputOn) orderRunsUntil_ = delay > 0 ? e.atMs + delay * 1000 : 0;
      // With the mains present an order goes only on a road that needs the output cycled
      // (its computers told, the output not cycled yet; or a manual or scheduled road), with
      // a power-on that brings the unit back.
      // An order to a unit whose output is already off switches nothing off: it is the
      // road's answer to a unit that shows too little to tell off from on (an Orvo unit
      // answering while off), and its power-on must bring the unit back (the walk's end).
      // An Orvo unit that answers while off looking on cannot be told cycled from one that
      // cancelled its countdown, nor one back on with its power-on's counter left from one
      // still off waiting for it; neither can one the monitor never read off since its order
      // (silent): once its computers were told, an order again on mains (with its power-on)
      // is the road's outcome that leaves no computer off for good.
      const bool unseenCycle =
          c_.unit.kind == Kind::kOrvo && (c_.unit.answersWhileOffUnflagged || !after.offShown);
      if (e.mains && e.outputOn && roadKind_ == 'F' && !(roadOpen_ && told_ && (!cycled_ || unseenCycle)))
        Fail("the UPS ordered off with the mains present (" + e.what + ")");
      if (reached && e.mains && after.countingToOff && !after.powerOnPending)
        NoPowerOn(e, "an order with the mains present and no power-on that brings the unit back");
      if (reached && roadOpen_ && told_) ordered_ = true;
    }
    // A power-on the unit needs (its output off or counting to off) that a command takes away.
    if (reached && e.powerOnPending && !after.powerOnPending && (!after.outputOn || after.countingToOff) &&
        !(roadKind_ == 'P' && scheduledOff_ && !told_))
      NoPowerOn(e, "a command erases the power-on the unit needs to come back");
    if (after.powerOnPending || (after.outputOn && !after.countingToOff)) noPowerOn_.clear();
  }

  // A command that leaves the unit without the power-on it needs: the commands of one step
  // go together (a power-on after the order, or after a cancel), so it counts once the
  // unit has stayed so for a while with no command that gives one.
  void NoPowerOn(const unitmodel::Unit::Event& e, const std::string& what) {
    if (!noPowerOn_.empty()) return;
    noPowerOn_ = what + " (" + e.what + ")";
    noPowerOnAt_ = e.atMs;
  }

  void OutputWentOff(const unitmodel::Unit::Event& e) {
    // The event's state is the unit's after the change.
    if (roadOpen_ && told_) cycled_ = true;
    for (const Agent& agent : agents_)
      if (agent.acts == 0) Fail("agent " + agent.name + "'s computer loses its power untold (" + e.what + ")");
    if (e.mains && roadKind_ == 'F' && !(roadOpen_ && told_))
      Fail("the unit's output goes off with the mains present outside a road (" + e.what + ")");
    // On a mains failure's road only the road's order switches the output off.
    if (e.mains && roadKind_ == 'F' && e.what.find("shutdown") == std::string::npos)
      Fail("something left programmed switches the unit's output off with the mains present (" + e.what + ")");
  }

  void Check() {
    ++checks_;
    if (!ok_) return;
    unitmodel::Unit& unit = unit_.unit;
    unit.Advance();
    JudgeEvents();
    if (!noPowerOn_.empty() && unit.OutputOn() && !unit.CountingToOff()) noPowerOn_.clear();
    if (!noPowerOn_.empty() && Now() > noPowerOnAt_ + kStepCommandsMs) Fail(noPowerOn_);
    if (!ok_) return;
    int32_t id;
    uint32_t ms;
    const bool willCut = WillCut();
    const bool answered = monitor_.GetLimitTimer(&id, &ms) == 1;
    Trace(answered, id, ms);
    const bool mains = unit.MainsPresent();
    // A mains failure's countdown that ran out on battery tells the computers whenever the
    // report gets there (a unit unheard at its end, a monitor away).
    if (roadOpen_ && roadKind_ == 'F' && !mains && Now() >= failedAt_ + kCountdownS * 1000) countdownEnded_ = true;
    auto onAct = [&](const Agent& agent) {
      return [&] {
        // The monitor reports what it last heard: an agent acting on a unit heard on battery
        // just before the mains' return does what it would have done a moment earlier.
        if (!willCut && !(unit.OutputOn() && mains && unit_.heardOnMains < 2))
          Fail("agent " + agent.name + " shuts down while the unit will not cut its power");
        if (!told_ && mains && roadKind_ == 'F' && !countdownEnded_)
          Fail("agent " + agent.name + " told to shut down with the mains present");
        MarkTold();
      };
    };
    if (!answered) {
      // The agents count on their own.
      for (Agent& agent : agents_) {
        agent.Unanswered(Now(), onAct(agent));
        if (agent.acts > 1) Fail("agent " + agent.name + " shuts down twice on one road");
      }
      return;
    }
    nb_capabilities caps;
    nb_variaveis vars;
    nb_estado_flags state{};
    nb_falha_flags fail;
    monitor_.GetNBState(&caps, &vars, &state, &fail);
    if (id >= 0 && ms > 1000) counted_ = true;
    if (id >= 0 && ms <= 1000 && !mains) countdownEnded_ = true;
    if (id >= 0 && ms == 0 && !told_) {
      if (mains && roadKind_ == 'F' && !countdownEnded_) Fail("the computers told with the mains present");
      if (roadOpen_) MarkTold();
    }
    for (Agent& agent : agents_) {
      // The agent's poll says whether the monitor hears its unit on battery (its same road).
      agent.See(id, ms, state.connected != 0, state.connected && state.opBattery, Now(), onAct(agent));
      if (agent.acts > 1) Fail("agent " + agent.name + " shuts down twice on one road");
    }
    // The UPS is ordered once it answers: a road told, the unit heard with its output on and
    // not counting down, for a while.
    if (unit.Heard() && unit.OutputOn() && !unit.CountingToOff()) {
      if (!answeringSince_) answeringSince_ = Now();
    } else {
      answeringSince_ = 0;
    }
    if (unit.Heard() && unit.OutputOn() && !mains) {
      if (!batterySince_) batterySince_ = Now();
    } else {
      batterySince_ = 0;
    }
    if (roadOpen_ && told_ && batterySince_ && Now() - std::max(batterySince_, toldAt_) > kOrderDueMs)
      couldOrder_ = true;
    if (roadOpen_ && told_ && !cycled_ && !ordered_ && Cycles() && answeringSince_ &&
        Now() - std::max(answeringSince_, toldAt_) > kOrderDueMs)
      Fail("the unit answers with its output on and is not ordered off");
    // The road ends with the unit back on mains, its output on, nothing counting it off, the
    // monitor reporting no countdown.
    const bool ended = RoadSeenEnded(mains && unit.OutputOn() && id < 0);
    if (roadOpen_ && ended && (cycled_ || !told_ || !Cycles())) {
      if (unit.CountingToOff() && !scheduledOff_ && !PulseRuns()) {
        Fail("the road ends with something programmed that counts the unit off with the mains present");
      } else if (!unit.CountingToOff()) {
        roadOpen_ = false;
        scheduledOff_ = false;
      }
    }
    if (roadOpen_ && ended && told_ && !cycled_ && Cycles() && !unit.CountingToOff())
      Fail("the road ends with its computers told and the unit's output never cycled");
    if (!roadOpen_ && mains && unit.CountingToOff() && !PulseRuns())
      Fail("after the road's end something left programmed counts the unit off with the mains present");
  }

  WalkCase c_;
  std::string* why_;
  WalkClock clock_;
  HookedUnit unit_;
  TempInstall inst_;
  std::string ups_;
  SrvClass monitor_;
  std::vector<Agent> agents_;
  // The monitor's computer as booted now, with the walk's boot id.
  void Booted() const {
    setenv("KOR_BOOT_ID", ("walk-boot-" + std::to_string(boot_)).c_str(), 1);
    setenv("KOR_BOOT_TIME", std::to_string(GetDateTime()).c_str(), 1);
  }
  int boot_ = 1;
  bool ok_ = true;
  std::string step_, trace_, lastTrace_;
  int checks_ = 0;
  size_t seenEvents_ = 0, seenCommands_ = 0;
  // A command left the unit without the power-on it needs, at noPowerOnAt_ ("" none).
  std::string noPowerOn_;
  uint64_t noPowerOnAt_ = 0;
  // The end of the shutdown countdown the unit runs by the last order it took (0 none).
  uint64_t orderRunsUntil_ = 0;
  bool unheardUntilMains_ = false;
  // Since when the report has shown no countdown with the unit on mains, its output on (walk
  // clock; 0: not so).
  uint64_t noneReportedSince_ = 0;
  // The road as the walk knows it: its kind ('F' a mains failure, 'M' manual, 'P'
  // scheduled), whether its computers were told, whether the unit's output went off since,
  // whether the unit was ordered since.
  bool roadOpen_ = false, told_ = false, cycled_ = false, ordered_ = false;
  char roadKind_ = 'F';
  bool scheduledOff_ = false;
  bool counted_ = false;
  // When the road's mains failure came; whether its countdown ran out on battery.
  uint64_t failedAt_ = 0;
  bool countdownEnded_ = false;
  uint64_t answeringSince_ = 0, toldAt_ = 0, batterySince_ = 0;
  // The road could have ordered a unit without a power-on (heard on battery, told); the unit
  // was left where no road can bring it back (the walk's end does not judge it).
  bool couldOrder_ = false, stranded_ = false;
};

// The bound: $KOR_ROAD_EXPLORER_DEPTH choices after the road's first step, every choice at
// each; without it (CI) one choice, and each case takes a third of the choices (by the
// case's place), so that the cases together take every one of them.
int Depth() {
  const char* text = std::getenv("KOR_ROAD_EXPLORER_DEPTH");
  return text ? std::clamp(std::atoi(text), 0, 8) : 1;
}
bool WholeBound() { return std::getenv("KOR_ROAD_EXPLORER_DEPTH") != nullptr; }
constexpr int kShares = 3;

// A test case: one unit behaviour from one road's first step.
struct ExplorerCase {
  const char* unit;
  char root;
};

std::string ExplorerCaseName(const ExplorerCase& c) { return std::string(c.unit) + "_" + c.root; }
void PrintTo(const ExplorerCase& c, std::ostream* os) { *os << ExplorerCaseName(c); }

// The cases walked by default, one a test case so that ctest runs them side by side: every
// behaviour the units may have from a mains failure, and manual and scheduled roads.
std::vector<ExplorerCase> AllCases() {
  return {
      {"Lap", 'F'},   {"Lapme", 'F'}, {"Ldr", 'F'},   {"Ldcte", 'F'}, {"Lacpf", 'F'}, {"Lapfe", 'F'},
      {"Lalpe", 'F'}, {"Oar", 'F'},   {"Oaupe", 'F'}, {"Odcr", 'F'},  {"Oaute", 'F'}, {"Odpme", 'F'},
      {"Oaufpe", 'F'}, {"Var", 'F'},  {"Par", 'F'},   {"Lapme", 'M'}, {"Oaupe", 'M'}, {"Lape", 'P'},
      {"Oaupe", 'P'},
  };
}

class RoadExplorer : public ::testing::TestWithParam<ExplorerCase> {};

TEST_P(RoadExplorer, Walks) {
  const ExplorerCase ec = GetParam();
  const WalkCase c = Case(ec.unit);
  const int depth = Depth();
  const auto cases = AllCases();
  const size_t share = static_cast<size_t>(
      std::find_if(cases.begin(), cases.end(), [&](const ExplorerCase& o) { return ExplorerCaseName(o) == ExplorerCaseName(ec); }) -
      cases.begin());
  int walks = 0, checks = 0;
  std::vector<std::string> stack{std::string(1, ec.root)};
  while (!stack.empty()) {
    const std::string choices = stack.back();
    stack.pop_back();
    std::string why;
    Walk walk(c, &why);
    const bool ok = walk.Play(choices);
    ++walks;
    checks += walk.checks();
    if (walks % 20 == 0) std::printf("road explorer %s: %d walks, %d checks so far\n", ec.unit, walks, checks);
    std::fflush(stdout);
    // A walk that breaks an outcome is told and not walked further; the others go on.
    EXPECT_TRUE(ok) << why << "\nreplay: KOR_ROAD_WALK=" << CaseName(c) << ":" << choices
                    << " build/tests/pwrsrv_road_explorer_test --gtest_filter=RoadExplorer.Replay";
    if (!ok || static_cast<int>(choices.size()) >= depth + 1) continue;
    const std::string all = kChoices;
    for (size_t i = all.size(); i-- > 0;)
      if (Walk::Enabled(choices, all[i]) && (WholeBound() || (i + share) % kShares == 0))
        stack.push_back(choices + all[i]);
  }
  std::printf("road explorer %s: depth %d, %d walks, %d checks\n", ExplorerCaseName(ec).c_str(), depth, walks,
              checks);
}

INSTANTIATE_TEST_SUITE_P(EveryUnit, RoadExplorer, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<ExplorerCase>& info) {
                           return ExplorerCaseName(info.param);
                         });

bool ParseWalk(const std::string& text, WalkCase* c, std::string* choices) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  *choices = text.substr(colon + 1);
  return ParseCase(text.substr(0, colon), c) && !choices->empty();
}

// The walks that found faults, each kept as a case of its own.
const char* const kWalksThatFoundFaults[] = {
  // A Lumora unit dark while its output is off, back with the mains within the 30 s loss:
  // it was ordered off again with the mains present (row 13a).
  "Ldr:FT",
  // A monitor start that meets the unit on mains after it cancelled its countdown: it
  // was ordered off with the mains present (rule H1s), and, its first image read at once,
  // never heard at all (the start's hold for good).
  "Lacr:FTRS",
  // The computer booting during the road with the mains back: its agent shut down again
  // at once, a monitor that had not heard the unit reporting 0 ms (the start's hold).
  "Lacr:FTRB",
  // A countdown that ended while the monitor's device was missing, the unit heard at the
  // driver's first reading: the start reported no countdown of a unit heard for the 30 s
  // of a loss (the agents that acted took the road for over) and then its end (they
  // shut down again).
  "Lar:FD",
  // An Orvo unit whose monitor restarts right after its order, before it has taken the
  // driver's result: the start gave the order again as if it had failed, which restarted
  // the unit's countdown (row 7a).
  "Odr:FTST",
  "Oar:FTSA",
  // A Lumora unit dark from right after it took its order, before its countdown was read,
  // heard again on mains past the order's deadline: it was ordered off again with the
  // mains present (row 13b).
  "Ldct:FTX",
  // An order owed to a unit silent at the countdown's end, given once the mains were back
  // with no entry in poweron.rgt: it went without a power-on, and a unit that comes on
  // only when told stayed off for good (its power-on now comes after the order's delay).
  "Ldct:FSX",
  "Ldct:FAX",
  // An Orvo unit on again at its timed power-on at the last look of the walk's end: the
  // walk took the report the monitor gave before it had read the unit back.
  "Odte:FDW",
  "Odte:FDU",
  // A countdown that ended while the monitor's device was missing, the unit first heard
  // with the mains back: the unit's rules on mains reset it, and the road whose computers
  // shut down ended with no order, the output never cycled.
  "Laple:FD",
  // A Lumora unit seen counting down with the mains back, its output off and on again
  // between two readings: it was taken for one that left its countdown and ordered off
  // again with the mains present.
  "Lapme:FD",
  // A manual road whose Lumora unit waited for its power-on showing start-up, not stand-by:
  // the road never ended.
  "Lapme:M",
  // A Pavlet unit (no power-on, no output voltage) heard back with the mains present after
  // its countdown's end: its 0 V was read as an output off, and an order would have
  // switched it off for good.
  "Par:FX",
  // A Vesk unit (no command) unheard until the mains returned, its computer booted with
  // another boot id: its owed order was reported ended once the unit was heard, and the
  // booted computer shut down though nothing would cut its power. Then also at the road's
  // end: told with nothing owed once the order was found not to go, it reported 0 ms until
  // the next reading ended it.
  "Var:FYB",
  // The road's record torn by a kill (J) or replaced (U), the event log intact: the road
  // was lost with it. Told while the unit was silent, its order owed (FXJ); the countdown
  // ended while the monitor's device was missing, then a kill (FDJ: counted afresh, the
  // agent acted twice); the countdown ended while a monitor started without its record was
  // away (FUD).
  "Lap:FXJ",
  "Lap:FDJ",
  "Lap:FUD",
  // The countdown ended while the monitor's device was missing and the computer booted
  // before the unit was heard: another boot's record held a countdown, not resumed.
  "Laple:FDB",
  // A Pavlet unit whose monitor was killed with its record torn after the pulse: the pulse
  // runs on with the mains back and no command takes it back (the walk took it for
  // something the road left programmed).
  "Par:FTJ",
  // An Orvo unit that answers while off looking on, off on battery at its deadline and
  // waiting for its programmed power-on, heard past its deadline with the mains back (FTT),
  // or heard again only then after a silence from before its deadline (FTY): its counter was
  // cancelled as that of a unit back on, and it stayed off with the mains present.
  "Oaupe:FTT",
  "Oaupe:FTY",
  // A manual road's record torn by a kill, the event log intact: the road was lost with it,
  // told while the unit was silent and its order owed (MXJ), or ordered (MTJ: an Orvo unit
  // answering while off looking on must not be taken for one back on before its power-on).
  // Taken up from the log, a Lumora road that had ended (its unit waiting showed start-up,
  // not stand-by) was ordered again with the mains present (MTTTTJ).
  "Lapme:MXJ",
  "Oaupe:MTJ",
  "Lapme:MTTTTJ",
  // A record torn by a kill, the road taken up from the event log. An Orvo unit answering
  // while off looking on, waiting for its power-on: the road went on as another boot's,
  // counted cycled, and its counter was settled as that of a unit back on (FTTJ). Taken as
  // this boot's, the same unit showing its output off was reported at 0 ms once heard and
  // an agent that had acted shut down again (Oar). The mains back before an owed order: the
  // log's mains' return ended the search and the road was lost (FXRJ).
  "Oaupe:FTTJ",
  "Oar:FTTJ",
  "Lap:FXRJ",
  // The same with the unit ordered and the mains back within the order's delay: a unit that
  // cancels its countdown then was left counted as one back on, never ordered again.
  "Lacpf:FTRJ",
  // A unit that forgets its power-on at the mains' return, its countdown shown and its output
  // off since (at its deadline on battery, FTTRJ; with the mains back, FTRTJ), the record torn:
  // the log's stand-by, or the mains back past the order's delay, ended the search and the
  // unit stayed off with the mains present.
  "Lapfe:FTTRJ",
  "Lapfe:FTRTJ",
  // The computer booted in the countdown, which its start counted afresh, then a kill with the
  // record torn: the log counted from the failure before the boot, ended the countdown that
  // the agents had not acted on when the unit was heard, and ordered it with the mains back.
  "Lalpe:FBTJ",
  // An Orvo unit answering while off looking on, waiting for its power-on, the mains back, and
  // the monitor restarted (FTTRS) or killed (FTTRK) before the order's deadline had passed
  // with its slack: the start's own silence before it heard the unit counted as the unit's,
  // the unit was counted back on and its power-on cancelled.
  "Oaupe:FTTRS",
  "Oaupe:FTTRK",
  // A unit that cancels its countdown at the mains' return, ordered again with them back and
  // seen counting, then a short failure near its deadline: it cancelled the countdown at their
  // next return, and was counted cycled as one whose countdown ran out unseen.
  "Lacpf:FTRTF",
  // A unit that cancels its countdown at the mains' return, seen so, the monitor then away
  // past the order's deadline (started again without its device): the start ended the road
  // with its computers told and the output never cycled, the order not taken (FTRD) or taken
  // and left (FDRD).
  "Lacpf:FTRD",
  "Lacpf:FDRD",
  // A unit that answers late after a driver's start, still counting to off, the monitor's
  // computer booted and the monitor started again: the road was held at 1000 ms until the
  // unit answered, and the booted computer lost its power untold (the deadline 5 s or more
  // away, FTRBSKX; closer, FJXTBRK).
  "Lalpe:FTRBSKX",
  "Lalpe:FJXTBRK",
  // An Orvo unit answering while off looking on, unheard across its order's deadline, heard
  // again on battery past it and taken for one whose mains failed again, then the monitor
  // restarted (FTXS) or killed (FTTXK) in the new countdown: the start's power-off
  // programming erased the power-on the unit waited for (its counter running, or ended and
  // waiting for the mains), and it stayed off with the mains back.
  "Oaupe:FTXS",
  "Oaupe:FTTXK",
  // An Orvo unit answering while off looking on, heard on battery all along past its
  // deadline: taken for one whose mains failed again, the new countdown cancelled at their
  // return left it off, its power-on forgotten at their return (FTTTR); held instead, it must
  // be ordered again at their return, its power-on having ended without them and been lost
  // (FTTTT).
  "Oaupfe:FTTTR",
  "Oaute:FTTTT",
  // A unit without a power-on (Pavlet) or without the command (Vesk), silent at the
  // countdown's end and heard on mains (nobody told, nothing owed there), then the monitor
  // restarted or killed within the road's 5 s: the start told the road again at once and
  // the local agent shut down a second time.
  "Par:FYRS",
  "Var:FYRK",
  // A unit whose interface goes dark with its output, silent past its deadline: an agent
  // that started then was told and shut down while the unit would not cut its power. (It
  // joins well past the deadline: a step or two later the road's deadline, taken from the
  // order's result, may still lie ahead of the walk's clock under load.)
  "Ldr:FTTTA",
  "Pdr:FTTTA",
  // ... while an agent that acted, reading no countdown from a monitor that still held the
  // unit heard, took it for the road's end and acted again when the road was told again
  // (a start from the event log, FTTRSKJ; a unit answering while off, silent after its
  // deadline and ordered again, FDBTQK).
  "Odcpe:FTTRSKJ",
  "Oaupfe:FDBTQK",
  // An Orvo unit that cancelled its countdown at the mains' return, silent across its
  // deadline (a cable), heard again with its counter running: counted cycled, the counter
  // left switched it off with the mains present.
  "Oaucpe:FTRKX",
};

// Each a test case of its own, so that ctest runs them side by side.
class WalkThatFoundAFault : public ::testing::TestWithParam<const char*> {};

TEST_P(WalkThatFoundAFault, PassesNow) {
  WalkCase c;
  std::string choices;
  ASSERT_TRUE(ParseWalk(GetParam(), &c, &choices));
  std::string why;
  Walk walk(c, &why);
  EXPECT_TRUE(walk.Play(choices)) << why;
}

INSTANTIATE_TEST_SUITE_P(RoadExplorer, WalkThatFoundAFault, ::testing::ValuesIn(kWalksThatFoundFaults),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), ':', '_');
                           return name;
                         });

TEST(RoadExplorer, Replay) {
  const char* given = std::getenv("KOR_ROAD_WALK");
  if (given == nullptr) GTEST_SKIP() << "no walk in $KOR_ROAD_WALK";
  WalkCase c;
  std::string choices;
  ASSERT_TRUE(ParseWalk(given, &c, &choices)) << given;
  std::string why;
  Walk walk(c, &why);
  EXPECT_TRUE(walk.Play(choices)) << why;
}

}  // namespace
}  // namespace srvtest
