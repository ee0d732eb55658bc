// The road's table against every fact the monitor builds: the unit's state words as its
// driver publishes them, read through RoadImageOf as SrvClass::RoadFactOf reads them, over
// roads walked through the road's own steps (and a start's Restore). For each road and fact
// at most one row holds, a fact the monitor must never drop gets one, and every row holds
// for some road and fact.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "limtimer.h"
#include "shutroad.h"

namespace {

using A = RoadAction;
using F = RoadFactKind;
using S = RoadStage;

constexpr int32_t kNow = 1700000000;
constexpr uint32_t kDelaySeconds = 20;

// --- The unit as its driver publishes it ------------------------------------------
nb_estado_flags Cleared() {
  nb_estado_flags e{};
  e.calibrated = 1;  // the driver's cleared state (not connected)
  return e;
}
nb_estado_flags Word(bool battery, bool low, bool countdown, bool standby, bool startup) {
  nb_estado_flags e = Cleared();
  e.connected = 1;
  e.opBattery = battery;
  e.lowBattery = low;
  e.shutdownTimerActive = countdown;
  e.opStandby = standby;
  e.opStartup = startup;
  return e;
}
struct DriverWord {
  const char* name;
  nb_estado_flags word;
};
const DriverWord kWords[] = {
    {"mains", Word(false, false, false, false, false)},
    {"mains, low battery", Word(false, true, false, false, false)},
    {"mains, countdown", Word(false, false, true, false, false)},
    {"battery", Word(true, false, false, false, false)},
    {"battery, low", Word(true, true, false, false, false)},
    {"battery, countdown", Word(true, false, true, false, false)},
    {"battery, low, countdown", Word(true, true, true, false, false)},
    {"stand-by", Word(false, false, false, true, false)},
    {"stand-by on battery", Word(true, false, false, true, false)},
    {"stand-by, countdown", Word(false, false, true, true, false)},
    {"start-up", Word(false, false, false, false, true)},
};
const nb_estado_flags kMains = kWords[0].word;
const nb_estado_flags kBattery = kWords[3].word;
const nb_estado_flags kBatteryCountdown = kWords[5].word;
const nb_estado_flags kStandby = kWords[7].word;
const nb_estado_flags kStandbyOnBattery = kWords[8].word;

// What the monitor holds of the unit at a fact: the published state and the tick's reading.
// An answering tick publishes what it read; a silent one keeps the published state for the
// loss's debounce; after it the cleared state is published.
struct Unit {
  nb_estado_flags published, image;
};
Unit Answering(const nb_estado_flags& w) { return {w, w}; }
Unit SilentAfter(const nb_estado_flags& w) { return {w, Cleared()}; }
Unit Lost() { return {Cleared(), Cleared()}; }

// The road's times and the unit's kind, as SrvClass::RoadFactOf reads them.
struct Times {
  bool shows = true;
  bool passed = false, reached = false;  // the deadline with its slack, the deadline itself
  bool powerOnPassed = true;
  bool counter = false;
  bool dead = false;  // the output voltage reads none (a unit that shows no output flag)
};

// A fact as SrvClass::RoadFactOf builds it.
struct FactOf {
  RoadFact fact;
  FactOf(F kind, const Unit& u, const Times& t = {}) {
    UnitReading r;
    r.published = u.published;
    r.image = u.image;
    r.showsCountdown = t.shows;
    r.deadlinePassed = t.passed;
    r.deadlineReached = t.reached || t.passed;
    r.powerOnPassed = t.powerOnPassed;
    r.counterRuns = t.counter;
    r.outputDead = t.dead;
    fact.kind = kind;
    fact.unit = RoadImageOf(r);
    fact.orders = fact.canOrder = fact.canPowerOn = true;
  }
  FactOf& Timer(int32_t id, uint32_t left) {
    fact.timer = id;
    fact.left = left;
    return *this;
  }
  FactOf& Orders(bool orders) {
    fact.orders = orders;
    return *this;
  }
  FactOf& CanOrder(bool can) {
    fact.canOrder = can;
    return *this;
  }
  FactOf& Done(bool done) {
    fact.done = done;
    return *this;
  }
};

// --- Roads walked as the monitor walks them ---------------------------------------
// Each fact's step is carried out on the road as SrvClass::CarryOut carries it out: the
// road's own moves and the notes of its order; events, lines, timers and the unit's
// programming are the monitor's and leave the road as it is.
struct Walk {
  ShutdownRoad road;
  uint32_t now = 100000;

  const char* Feed(const FactOf& f, uint32_t after = 1000) {
    now += after;
    RoadFact fact = f.fact;
    fact.now = now;
    const RoadStep step = road.On(fact);
    RoadContext context;
    context.now = context.tick = now;
    context.dateTime = kNow;
    context.takenSeconds = kDelaySeconds;
    context.delaySeconds = kDelaySeconds;
    context.powerOnDue = powerOnDue;
    for (A a : step.actions) road.Apply(step, a, context);
    return step.row;
  }
  int32_t powerOnDue = -1;  // what a power-on programming's result notes
  // A start that reads back the record of `before` (written now, this boot or another).
  void StartFrom(const Walk& before, bool sameBoot = true) {
    RoadRecord record = before.road.Record();
    record.savedAt = kNow;
    RoadFact fact;
    fact.kind = F::kStart;
    fact.record = &record;
    fact.sameBoot = sameBoot;
    fact.dateTime = kNow;
    fact.now = now;
    const RoadStep step = road.On(fact);
    EXPECT_STREQ(step.row, "B2");
    RoadContext context;
    context.now = context.tick = now;
    context.dateTime = kNow;
    for (A a : step.actions) road.Apply(step, a, context);
  }
};

using Script = std::function<void(Walk&)>;

// The expiry of a mains failure's countdown: the unit answers on battery.
void Ordering(Walk& w) {
  EXPECT_STREQ(w.Feed(FactOf(F::kCountdown, Answering(kBattery)).Timer(LIMTIMER_OPBAT, 0)), "4");
}
// A manual countdown's end, the mains present.
void ManualOrdering(Walk& w) {
  EXPECT_STREQ(w.Feed(FactOf(F::kCountdown, Answering(kMains)).Timer(LIMTIMER_MANUAL, 0)), "4");
}
void Result(Walk& w, const Unit& u, bool done, const Times& t = {}) {
  w.Feed(FactOf(F::kOrderResult, u, t).Done(done));
}
void Taken(Walk& w) {
  EXPECT_STREQ(w.Feed(FactOf(F::kCountdown, Answering(kBatteryCountdown)).Timer(LIMTIMER_OPBAT, 0)), "1");
}
void Owed(Walk& w) { EXPECT_STREQ(w.Feed(FactOf(F::kCountdown, SilentAfter(kBattery)).Timer(LIMTIMER_OPBAT, 0)), "2"); }
Times Orvo() {
  Times t;
  t.shows = false;
  return t;
}
// A manual order the driver reported failed `n` times (each given again after the spacing).
void ManualFailed(Walk& w, int n) {
  ManualOrdering(w);
  for (int i = 0; i < n; ++i) {
    Result(w, Answering(kMains), false, Orvo());
    if (i + 1 < n) w.Feed(FactOf(F::kOrderTick, Answering(kMains), Orvo()), 6000);
  }
}
void Restored(Walk& w, const Script& before, bool sameBoot = true) {
  Walk b;
  before(b);
  w.StartFrom(b, sameBoot);
}

// A road whose unit the run before saw out of its order (`before`), its output on, restored
// and heard on mains past its deadline: it cancelled its countdown, or never took the order,
// so it is neither ended nor counted cycled, but ordered again (`again`, on a `tick`).
void SeenOutOfItsOrder(Walk& w, const Script& before, F tick, const char* again) {
  Restored(w, before);
  Times past;
  past.reached = past.passed = true;
  EXPECT_STREQ(w.Feed(FactOf(F::kHeard, Answering(kMains), past)), "H1c");
  EXPECT_STREQ(w.Feed(FactOf(tick, Answering(kMains), past), 6000), again);
}

// The roads, named as a failing case prints them. Together they are in every stage.
const std::vector<std::pair<const char*, Script>>& Roads() {
  static const std::vector<std::pair<const char*, Script>> roads = {
      {"idle", [](Walk&) {}},
      {"telling: the unit found counting down on battery",
       [](Walk& w) { EXPECT_STREQ(w.Feed(FactOf(F::kHeard, Answering(kBatteryCountdown))), "H2"); }},
      {"taken: told from the unit's own countdown",
       [](Walk& w) {
         w.Feed(FactOf(F::kHeard, Answering(kBatteryCountdown)));
         EXPECT_STREQ(w.Feed(FactOf(F::kCountdown, Answering(kBatteryCountdown)).Timer(LIMTIMER_OPBAT, 0)), "16");
       }},
      {"taken: counting down at the expiry", Taken},
      {"owed: silent at the expiry", Owed},
      {"owed: a manual road, silent at the expiry",
       [](Walk& w) { w.Feed(FactOf(F::kCountdown, SilentAfter(kMains)).Timer(LIMTIMER_MANUAL, 0)); }},
      {"told: silent at the expiry, NBSHUTDOWN 0",
       [](Walk& w) { w.Feed(FactOf(F::kCountdown, SilentAfter(kBattery)).Timer(LIMTIMER_OPBAT, 0).Orders(false)); }},
      {"told: a unit without the order",
       [](Walk& w) { w.Feed(FactOf(F::kCountdown, Answering(kBattery)).Timer(LIMTIMER_OPBAT, 0).CanOrder(false)); }},
      {"off: in stand-by at the expiry",
       [](Walk& w) { w.Feed(FactOf(F::kCountdown, Answering(kStandbyOnBattery)).Timer(LIMTIMER_OPBAT, 0)); }},
      {"ordering: the first order under way", Ordering},
      {"ordering: the first order reported done",
       [](Walk& w) {
         Ordering(w);
         Result(w, Answering(kBattery), true);
       }},
      {"ordering: the first order reported failed",
       [](Walk& w) {
         Ordering(w);
         Result(w, Answering(kBattery), false);
       }},
      {"ordering: a manual order under way", ManualOrdering},
      {"ordering: a manual order reported done, the unit on battery",
       [](Walk& w) {
         ManualOrdering(w);
         Result(w, Answering(kBattery), true);
       }},
      {"ordering: a manual order reported failed twice", [](Walk& w) { ManualFailed(w, 2); }},
      {"ordering: a manual order reported failed six times", [](Walk& w) { ManualFailed(w, 6); }},
      {"told: a manual order given up",
       [](Walk& w) {
         ManualFailed(w, 6);
         EXPECT_STREQ(w.Feed(FactOf(F::kOrderTick, Answering(kMains), Orvo()), 6000), "10");
       }},
      {"ordering: silent while the first order was under way",
       [](Walk& w) {
         Ordering(w);
         w.Feed(FactOf(F::kOrderWait, SilentAfter(kBattery)));
       }},
      {"ordering: reported done, then silent",
       [](Walk& w) {
         Ordering(w);
         Result(w, Answering(kBattery), true);
         w.Feed(FactOf(F::kOrderTick, SilentAfter(kBattery)));
       }},
      {"ordering: reported failed, then silent",
       [](Walk& w) {
         Ordering(w);
         Result(w, Answering(kBattery), false);
         w.Feed(FactOf(F::kOrderTick, SilentAfter(kBattery)));
       }},
      {"ordering: the owed order given",
       [](Walk& w) {
         Owed(w);
         EXPECT_STREQ(w.Feed(FactOf(F::kOrderTick, Answering(kBattery)), 6000), "6b");
       }},
      {"off: owed, then found in stand-by",
       [](Walk& w) {
         Owed(w);
         EXPECT_STREQ(w.Feed(FactOf(F::kOrderTick, Answering(kStandbyOnBattery)), 6000), "6");
       }},
      {"told: owed to a unit without the order",
       [](Walk& w) {
         Owed(w);
         EXPECT_STREQ(w.Feed(FactOf(F::kOrderTick, Answering(kBattery)).CanOrder(false), 6000), "6c");
       }},
      {"taken: the order shown taken",
       [](Walk& w) {
         Ordering(w);
         Result(w, Answering(kBattery), false);
         EXPECT_STREQ(w.Feed(FactOf(F::kOrderTick, Answering(kBatteryCountdown))), "7");
       }},
      {"taken: an Orvo unit's mains failure",
       [](Walk& w) {
         Ordering(w);
         Result(w, Answering(kBattery), true, Orvo());
       }},
      {"taken: an Orvo unit's mains failure, its power-on an hour ahead",
       [](Walk& w) {
         Ordering(w);
         Result(w, Answering(kBattery), true, Orvo());
         w.powerOnDue = kNow + 3600;
         EXPECT_STREQ(w.Feed(FactOf(F::kPowerOnResult, Answering(kBattery), Orvo()).Done(true)), "11b");
       }},
      {"taken: an Orvo unit silent at its deadline on battery",
       [](Walk& w) {
         Ordering(w);
         Result(w, Answering(kBattery), true, Orvo());
         Times at = Orvo();
         at.reached = true;
         EXPECT_STREQ(w.Feed(FactOf(F::kTaken, SilentAfter(kBattery), at), kDelaySeconds * 1000), "18t");
       }},
      {"taken: an Orvo unit heard looking on past its deadline on battery",
       [](Walk& w) {
         Ordering(w);
         Result(w, Answering(kBattery), true, Orvo());
         Times past = Orvo();
         past.reached = past.passed = true;
         EXPECT_STREQ(w.Feed(FactOf(F::kBack, Answering(kBattery), past), kDelaySeconds * 1000), "14w");
       }},
      {"taken: a manual order reported done",
       [](Walk& w) {
         ManualOrdering(w);
         Result(w, Answering(kMains), true);
       }},
      {"taken: a manual Orvo order done after a failure",
       [](Walk& w) {
         ManualFailed(w, 2);
         w.Feed(FactOf(F::kOrderTick, Answering(kMains), Orvo()), 6000);
         Result(w, Answering(kMains), true, Orvo());
       }},
      {"taken: silent since it showed its countdown",
       [](Walk& w) {
         Taken(w);
         w.Feed(FactOf(F::kTaken, SilentAfter(kBatteryCountdown)));
       }},
      {"taken: left its countdown",
       [](Walk& w) {
         Taken(w);
         EXPECT_STREQ(w.Feed(FactOf(F::kTaken, Answering(kMains))), "12b");
       }},
      {"ordering: left its countdown 5 s",
       [](Walk& w) {
         Taken(w);
         w.Feed(FactOf(F::kTaken, Answering(kMains)));
         EXPECT_STREQ(w.Feed(FactOf(F::kTaken, Answering(kMains)), 6000), "12a");
       }},
      {"taken: counting with the mains back",
       [](Walk& w) {
         Taken(w);
         EXPECT_STREQ(w.Feed(FactOf(F::kTaken, Answering(kWords[2].word))), "12k");
       }},
      {"taken: counting with the mains back, then no countdown past its deadline",
       [](Walk& w) {
         Taken(w);
         EXPECT_STREQ(w.Feed(FactOf(F::kTaken, Answering(kWords[2].word))), "12k");
         Times reached;
         reached.reached = true;
         EXPECT_STREQ(w.Feed(FactOf(F::kTaken, Answering(kMains), reached)), "13k");
       }},
      {"taken: counting with the mains back, on battery again, then no countdown past its deadline",
       [](Walk& w) {
         Taken(w);
         w.Feed(FactOf(F::kTaken, Answering(kWords[2].word)));
         EXPECT_STREQ(w.Feed(FactOf(F::kTaken, Answering(kBatteryCountdown))), "12j");
         // The mains' return may have cancelled its countdown: not counted cycled.
         Times reached;
         reached.reached = true;
         EXPECT_STREQ(w.Feed(FactOf(F::kTaken, Answering(kMains), reached)), "12b");
       }},
      {"taken: cycled unseen",
       [](Walk& w) {
         Taken(w);
         w.Feed(FactOf(F::kTaken, SilentAfter(kBatteryCountdown)));
         Times reached;
         reached.reached = true;
         EXPECT_STREQ(w.Feed(FactOf(F::kTaken, Answering(kMains), reached)), "13a");
       }},
      {"off: the output seen off",
       [](Walk& w) {
         Taken(w);
         EXPECT_STREQ(w.Feed(FactOf(F::kTaken, Answering(kStandbyOnBattery))), "13");
       }},
      {"taken: its power-on failed",
       [](Walk& w) {
         Taken(w);
         w.Feed(FactOf(F::kPowerOnResult, Answering(kBatteryCountdown)).Done(false));
       }},
      {"taken: its power-on taken",
       [](Walk& w) {
         Taken(w);
         w.Feed(FactOf(F::kPowerOnResult, Answering(kBatteryCountdown)).Done(true));
       }},
      {"taken: heard again past its deadline",
       [](Walk& w) {
         Taken(w);
         Times reached;
         reached.reached = true;
         EXPECT_STREQ(w.Feed(FactOf(F::kHeard, Answering(kMains), reached)), "H1");
       }},
      {"restored: owed", [](Walk& w) { Restored(w, Owed); }},
      {"restored: a manual owed road",
       [](Walk& w) {
         Restored(w, [](Walk& b) { b.Feed(FactOf(F::kCountdown, SilentAfter(kMains)).Timer(LIMTIMER_MANUAL, 0)); });
       }},
      {"restored: ordering, its result not taken", [](Walk& w) { Restored(w, Ordering); }},
      {"restored: ordering, reported done",
       [](Walk& w) {
         Restored(w, [](Walk& b) {
           Ordering(b);
           Result(b, Answering(kBattery), true);
         });
       }},
      {"restored: a manual order reported done",
       [](Walk& w) {
         Restored(w, [](Walk& b) {
           ManualOrdering(b);
           Result(b, Answering(kBattery), true);
         });
       }},
      {"restored: ordering, reported failed",
       [](Walk& w) {
         Restored(w, [](Walk& b) {
           Ordering(b);
           Result(b, Answering(kBattery), false);
         });
       }},
      {"restored: taken", [](Walk& w) { Restored(w, Taken); }},
      {"restored: taken, heard", [](Walk& w) {
         Restored(w, Taken);
         w.Feed(FactOf(F::kHeard, Answering(kBattery)));
       }},
      {"restored: a manual order taken",
       [](Walk& w) {
         Restored(w, [](Walk& b) {
           ManualOrdering(b);
           Result(b, Answering(kMains), true);
         });
       }},
      {"restored: taken, another boot", [](Walk& w) { Restored(w, Taken, false); }},
      {"restored: ordering, seen without its countdown, heard on mains past its deadline",
       [](Walk& w) {
         SeenOutOfItsOrder(w, [](Walk& b) {
           Ordering(b);
           Result(b, Answering(kBattery), true);
           EXPECT_STREQ(b.Feed(FactOf(F::kOrderTick, Answering(kMains))), "13n");
         }, F::kOrderTick, "9");
       }},
      {"restored: taken, seen out of its countdown, heard on mains past its deadline",
       [](Walk& w) {
         SeenOutOfItsOrder(w, [](Walk& b) {
           Taken(b);
           EXPECT_STREQ(b.Feed(FactOf(F::kTaken, Answering(kMains))), "12b");
         }, F::kTaken, "12a");
       }},
      {"restored: off",
       [](Walk& w) {
         Restored(w, [](Walk& b) { b.Feed(FactOf(F::kCountdown, Answering(kStandby)).Timer(LIMTIMER_MANUAL, 0)); });
       }},
      {"restored: told",
       [](Walk& w) {
         Restored(w, [](Walk& b) {
           b.Feed(FactOf(F::kCountdown, SilentAfter(kBattery)).Timer(LIMTIMER_OPBAT, 0).Orders(false));
         });
       }},
      {"off: on mains in stand-by",
       [](Walk& w) {
         w.Feed(FactOf(F::kCountdown, Answering(kStandbyOnBattery)).Timer(LIMTIMER_OPBAT, 0));
         EXPECT_STREQ(w.Feed(FactOf(F::kBack, Answering(kStandby))), "14c");
       }},
      {"taken: an Orvo unit heard on mains before its deadline",
       [](Walk& w) {
         Ordering(w);
         Result(w, Answering(kBattery), true, Orvo());
         EXPECT_STREQ(w.Feed(FactOf(F::kTaken, Answering(kMains), Orvo())), "12m");
       }},
      {"taken: an Orvo unit ordered again on mains, never seen off",
       [](Walk& w) {
         Ordering(w);
         Result(w, Answering(kBattery), true, Orvo());
         EXPECT_STREQ(w.Feed(FactOf(F::kTaken, Answering(kMains), Orvo())), "12m");
         Times past = Orvo();
         past.passed = true;
         EXPECT_STREQ(w.Feed(FactOf(F::kTaken, Answering(kMains), past)), "12o");
         Result(w, Answering(kMains), true, Orvo());
       }},
      {"taken: an Orvo unit's order carried over unknown",
       [](Walk& w) {
         Restored(w, Ordering);
         w.Feed(FactOf(F::kHeard, Answering(kBattery), Orvo()));
         EXPECT_STREQ(w.Feed(FactOf(F::kOrderTick, Answering(kBattery), Orvo())), "7a");
       }},
  };
  return roads;
}

// One fact of a sweep, said when a check fails.
struct Seen {
  std::string unit;
  Times times;
  const RoadFact* fact;
};
std::string Say(const Seen& s) {
  const RoadFact& f = *s.fact;
  return s.unit + (s.times.shows ? "" : ", Orvo") + (s.times.passed ? ", deadline passed" : "") +
         (s.times.reached ? ", deadline reached" : "") + (s.times.powerOnPassed ? "" : ", power-on to come") +
         (s.times.counter ? ", counter runs" : "") + (s.times.dead ? ", output voltage none" : "") + "; timer " + std::to_string(f.timer) + " left " +
         std::to_string(f.left) + (f.orders ? ", orders" : "") + (f.canOrder ? ", can order" : "") +
         (f.canPowerOn ? ", can power on" : "") + (f.done ? ", done" : "") + ", at +" + std::to_string(f.now);
}

// Every fact of `kind` the monitor may build for a road whose last fact was at `now`: the
// unit's words as published and read, the road's times (a deadline passed has been
// reached; a road without a deadline has passed it, as one without a power-on has passed
// that), the limit timers and the fact's own values, 1 s and 6 s after the last fact.
// A unit heard is connected and read as published, as is the unit at a stand-by's end; a
// unit lost is published cleared. An Orvo unit shows neither its countdown nor its output
// off.
void EachFact(F kind, const ShutdownRoad& road, uint32_t now, const std::function<void(const Seen&)>& see) {
  std::vector<std::pair<Unit, std::string>> units;
  if (kind != F::kHeard && kind != F::kStandbyEnd) units.push_back({Lost(), "lost"});
  if (kind != F::kLost) {
    for (const DriverWord& w : kWords) {
      if (kind == F::kStandbyEnd && w.word.opStandby) continue;
      units.push_back({Answering(w.word), w.name});
      if (kind != F::kHeard && kind != F::kStandbyEnd)
        units.push_back({SilentAfter(w.word), std::string("silent after ") + w.name});
    }
  }
  for (const auto& [unit, name] : units) {
    const bool orvoWord = !unit.published.shutdownTimerActive && !unit.published.opStandby && !unit.published.opStartup;
    for (int t = 0; t < 48; ++t) {
      Times times;
      times.shows = t & 1;
      times.dead = t >= 24;
      if (times.dead && times.shows) continue;
      times.reached = (t >> 1) % 3 >= 1;
      times.passed = (t >> 1) % 3 == 2;
      times.powerOnPassed = (t / 6) & 1;
      times.counter = (t / 12) & 1;
      if (!times.shows && !orvoWord) continue;
      if ((!road.HasDeadline() && !times.passed) || (road.PowerOnAt() <= 0 && !times.powerOnPassed)) continue;
      const FactOf base(kind, unit, times);
      for (const auto& [timer, left] :
           {std::pair<int32_t, uint32_t>{-1, 0}, {LIMTIMER_OPBAT, 0}, {LIMTIMER_BATBAIXA, 5000}})
        for (int flags = 0; flags < 16; ++flags)
          for (uint32_t after : {1000u, 6000u}) {
            RoadFact fact = base.fact;
            fact.timer = timer;
            fact.left = left;
            fact.orders = flags & 1;
            fact.canOrder = flags & 2;
            fact.canPowerOn = flags & 4;
            fact.done = flags & 8;
            fact.now = now + after;
            see({name, times, &fact});
          }
    }
  }
}

bool IsFollowing(S s) { return s == S::kOwed || s == S::kOrdering; }
bool IsTold(S s) { return s != S::kIdle && s != S::kTelling; }

// A fact the monitor hands the road expecting a step: a unit heard, lost or out of stand-by,
// a command's result, a countdown's end before the road was told, a silent tick of a road
// owing or following its order, any tick of a road whose order was taken.
bool MustAnswer(S s, const RoadFact& f) {
  const bool ended = f.timer >= 0 && f.left == 0;
  switch (f.kind) {
    case F::kHeard:
    case F::kLost:
    case F::kStandbyEnd:
    case F::kPowerOnResult: return true;
    case F::kCountdown: return (s == S::kIdle && ended) || (s == S::kTelling && (ended || f.timer < 0));
    case F::kOrderTick:
    case F::kOrderWait: return IsFollowing(s) && !f.unit.answers;
    case F::kOrderResult: return IsFollowing(s);
    case F::kTaken: return s == S::kTaken;
    default: return false;
  }
}
// A fact of stages it is not about: the countdown of a road told, the ticks of an order not
// owed or followed, of an order not taken, the unit back on a road not told or still owing
// or following its order.
bool MustNotAnswer(S s, const RoadFact& f) {
  switch (f.kind) {
    case F::kCountdown: return IsTold(s);
    case F::kOrderTick:
    case F::kOrderWait:
    case F::kOrderResult: return !IsFollowing(s);
    case F::kTaken:
    case F::kPowerOnTick: return s != S::kTaken;
    case F::kBack: return !IsTold(s) || IsFollowing(s);
    default: return false;
  }
}

TEST(RoadRows, EachRowHasAnIdOfItsOwn) {
  std::set<std::string> ids;
  for (int i = 0; i < RoadTableRows(); ++i) {
    ASSERT_NE(RoadRowId(i), nullptr);
    EXPECT_TRUE(ids.insert(RoadRowId(i)).second) << RoadRowId(i) << " names two rows";
  }
  EXPECT_EQ(RoadRowId(RoadTableRows()), nullptr);
}

// Rows that no road the monitor walks and no fact it builds reaches: faults of the table,
// kept until their rule is settled (docs/decisions-pending).
const std::set<std::string> kUnreached = {};

TEST(RoadRows, OneRowAtMostHoldsForEachFactTheMonitorBuildsAndEachRowForSome) {
  std::vector<int> reached(RoadTableRows(), 0);
  std::set<S> stages;
  int failures = 0;
  auto fail = [&](const char* road, S stage, const Seen& seen, const std::string& what) {
    if (++failures <= 20)
      ADD_FAILURE() << road << " (stage " << static_cast<int>(stage) << "), fact " << static_cast<int>(seen.fact->kind)
                    << ": " << Say(seen) << ": " << what;
  };
  for (const auto& [name, script] : Roads()) {
    Walk w;
    script(w);
    const S stage = w.road.Stage();
    stages.insert(stage);
    for (int k = 0; k <= static_cast<int>(F::kUnheard); ++k)
      EachFact(static_cast<F>(k), w.road, w.now, [&](const Seen& seen) {
        const RoadFact& fact = *seen.fact;
        const std::vector<int> holding = RoadRowsHolding(w.road, fact);
        std::string ids;
        for (int i : holding) ids += std::string(" ") + RoadRowId(i);
        if (holding.size() > 1) fail(name, stage, seen, "rows" + ids + " hold together");
        if (holding.empty() && MustAnswer(stage, fact)) fail(name, stage, seen, "no row holds");
        if (!holding.empty() && MustNotAnswer(stage, fact)) fail(name, stage, seen, "row" + ids + " holds");
        for (int i : holding) ++reached[i];
      });
    // A start that reads back this road's record (fresh or more than a day old, of this boot
    // or another), or none: one of the start's rows holds, on the idle road of a start.
    RoadRecord record = w.road.Record();
    for (const RoadRecord* read : std::vector<const RoadRecord*>{nullptr, &record})
      for (int32_t age : {0, 2 * kRoadRecordMaxAgeSeconds})
        for (bool sameBoot : {true, false}) {
          record.savedAt = kNow - age;
          RoadFact fact;
          fact.kind = F::kStart;
          fact.record = read;
          fact.sameBoot = sameBoot;
          fact.dateTime = kNow;
          fact.now = w.now;
          const ShutdownRoad starting;
          const std::vector<int> holding = RoadRowsHolding(starting, fact);
          EXPECT_EQ(holding.size(), 1u) << name << ": a start, record " << (read ? "read" : "none") << ", age " << age;
          for (int i : holding) ++reached[i];
        }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(stages.size(), static_cast<size_t>(RoadStage::kTold) + 1) << "the roads are in every stage";
  std::set<std::string> unreached;
  for (int i = 0; i < RoadTableRows(); ++i)
    if (reached[i] == 0) unreached.insert(RoadRowId(i));
  EXPECT_EQ(unreached, kUnreached);
}

// --- The road's outcomes as properties of each step ---------------------------------
// What must come out of every road (shared/ROADS.md), as far as one step of the table can
// show it: each property is checked on the answer to every fact the monitor builds, on
// every road walked; a row changed against an outcome breaks its property for some fact.
bool Has(const RoadStep& step, A action) {
  return std::find(step.actions.begin(), step.actions.end(), action) != step.actions.end();
}
bool IsOrder(A a) { return a == A::kOrder || a == A::kOrderDeferred || a == A::kOrderRepeat; }
bool Orders(const RoadStep& step) { return std::any_of(step.actions.begin(), step.actions.end(), IsOrder); }
// The unit answers with the mains present.
bool MainsPresent(const RoadFact& f) { return f.unit.answers && f.unit.published && !f.unit.battery; }
// The unit is back: on mains, its output on, no countdown.
bool BackOnMains(const RoadFact& f) {
  return MainsPresent(f) && !f.unit.standby && !f.unit.startup && !f.unit.outputOff && !f.unit.countdown;
}

struct Outcome {
  const char* name;
  // True when the step answering `fact` on `road` keeps the outcome.
  bool (*keeps)(const ShutdownRoad& road, const RoadFact& fact, const RoadStep& step);
};
const Outcome kOutcomes[] = {
    // Nothing erases a power-on the unit needs to come back: an order never goes without
    // the power-on, given before it, to a unit that takes one.
    {"an order carries its power-on",
     [](const ShutdownRoad&, const RoadFact& f, const RoadStep& step) {
       if (!f.canPowerOn) return true;
       for (A a : step.actions) {
         if (a == A::kPowerOn) return true;
         if (IsOrder(a)) return false;
       }
       return true;
     }},
    // With the mains present nothing starts the computers' countdown of a mains failure
    // (a low battery on mains is charging): only a countdown that ended tells them.
    {"the mains present start no countdown",
     [](const ShutdownRoad&, const RoadFact& f, const RoadStep& step) {
       return !MainsPresent(f) || (!Has(step, A::kTellCountdown) && !Has(step, A::kCountFailure));
     }},
    // The computers are told once per road: nothing tells a road told already.
    {"told once per road",
     [](const ShutdownRoad& road, const RoadFact&, const RoadStep& step) {
       const bool tells = Has(step, A::kExpire) || Has(step, A::kExpiryEvent) || Has(step, A::kTellCountdown);
       return !tells || (!road.Told() && !(Has(step, A::kTellCountdown) && road.Stage() != S::kIdle));
     }},
    // A countdown started by a mains failure is that failure's road whatever the unit
    // shows, or does not show, at its end.
    {"a mains failure's countdown makes a mains failure's road",
     [](const ShutdownRoad&, const RoadFact& f, const RoadStep& step) {
       return !Has(step, A::kExpire) || (f.timer != LIMTIMER_OPBAT && f.timer != LIMTIMER_BATBAIXA) || step.battery;
     }},
    // A mains failure's road whose computers were told ends only with its unit back on
    // mains with its output on, after an output that went off (seen, or unseen across a
    // start), or with nothing owed to the unit; save when the unit's stand-by ends (row 15)
    // and when the mains fail again after the road (its new countdown starts: row 14b).
    {"a mains failure's road ends with the unit back and its output cycled",
     [](const ShutdownRoad& road, const RoadFact& f, const RoadStep& step) {
       if (!road.Told() || !road.BatteryRoad() || !Has(step, A::kEnd)) return true;
       if (f.kind == F::kStandbyEnd || Has(step, A::kCountFailure)) return true;
       const bool cycledOrOwedNothing =
           road.Cycled() || road.Stage() == S::kOff || road.Stage() == S::kTold || road.Unheard();
       return BackOnMains(f) && cycledOrOwedNothing;
     }},
    // Nothing restarts a countdown the unit runs: no order to a unit that shows its
    // countdown, nor to one that cannot show it before the deadline of the order it took.
    {"no order restarts the unit's countdown",
     [](const ShutdownRoad& road, const RoadFact& f, const RoadStep& step) {
       if (!Orders(step)) return true;
       if (f.unit.answers && f.unit.countdown) return false;
       const bool mayCount = road.Stage() == S::kTaken || (road.Stage() == S::kOrdering && road.OrderUnknown());
       return f.unit.showsCountdown || !mayCount || f.unit.deadlinePassed;
     }},
};

// The facts of every road walked whose step breaks `outcome` (the first few said).
int Broken(const Outcome& outcome) {
  int broken = 0;
  for (const auto& [name, script] : Roads()) {
    Walk w;
    script(w);
    for (int k = 0; k <= static_cast<int>(F::kUnheard); ++k)
      EachFact(static_cast<F>(k), w.road, w.now, [&](const Seen& seen) {
        const RoadStep step = w.road.On(*seen.fact);
        if (step.row == nullptr || outcome.keeps(w.road, *seen.fact, step)) return;
        if (++broken <= 5)
          ADD_FAILURE() << name << ", fact " << static_cast<int>(seen.fact->kind) << ": " << Say(seen) << ": row "
                        << step.row;
      });
  }
  return broken;
}

TEST(RoadOutcomes, EveryStepOfEveryRoadKeepsTheRoadsOutcomes) {
  for (const Outcome& outcome : kOutcomes) {
    SCOPED_TRACE(outcome.name);
    EXPECT_EQ(Broken(outcome), 0);
  }
}

// Nothing erases a power-on the unit needs to come back: while a told road's unit answers
// with its output off and its power-on still to come (or its one counter running), its
// power-off programming is neither cancelled nor programmed afresh (the stand-by's end is
// its coming back, row 15). A Lumora unit's power-off programming writes the counter and
// clears the enable bit its power-on uses. On battery, the one counter of a unit that cannot
// show its output, running or ended and waiting for the mains, may be such a power-on
// whatever the road holds (its switch-off unseen and the road ended for a new failure) where
// the road orders the unit: only an order that gives the power-on again touches it.
TEST(RoadOutcomes, NoStepErasesThePowerOnTheUnitWaitsFor) {
  const Outcome outcome = {"no power-off programming while the unit waits for its power-on",
                           [](const ShutdownRoad& road, const RoadFact& f, const RoadStep& step) {
                             const bool waits = road.Told() && f.kind != F::kStandbyEnd && f.unit.answers &&
                                                f.unit.outputOff && (!f.unit.powerOnPassed || f.unit.counterRuns);
                             const bool mayWait = f.kind != F::kStandbyEnd && f.unit.answers && f.unit.battery &&
                                                  !f.unit.showsCountdown && f.canPowerOn && f.orders &&
                                                  !Has(step, A::kPowerOn);
                             return !(waits || mayWait) ||
                                    (!Has(step, A::kCancelPowerOff) && !Has(step, A::kPowerOffSchedule));
                           }};
  EXPECT_EQ(Broken(outcome), 0);
}

// The step names the one row that holds.
TEST(RoadRows, TheStepNamesTheRowThatHolds) {
  for (const auto& [name, script] : Roads()) {
    SCOPED_TRACE(name);
    Walk w;
    script(w);
    for (int k = 0; k <= static_cast<int>(F::kUnheard); ++k) {
      FactOf f(static_cast<F>(k), Answering(kMains));
      f.fact.now = w.now + 6000;
      const RoadStep step = w.road.On(f.fact);
      const std::vector<int> holding = RoadRowsHolding(w.road, f.fact);
      EXPECT_EQ(step.index, holding.empty() ? -1 : holding.front());
      EXPECT_EQ(step.row, RoadRowId(step.index));
    }
  }
}

}  // namespace
