// The road's own stage moves, its record (what a start reads back) and the report hold,
// row by row as the decisions' table of the shutdown road has them.
#include "shutroad.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "limtimer.h"
#include "roadrecord_helper.h"
#include "testfiles.h"

namespace {

using srvtest::GiveOrder;

constexpr int32_t kNow = 1700000000;

// One of the road's own actions applied as the monitor's carry-out applies it, at the tick
// `now`.
void ApplyAt(ShutdownRoad& road, RoadAction action, uint32_t now) {
  RoadStep step;
  step.cause = road.Cause();
  RoadContext context;
  context.now = context.tick = now;
  context.dateTime = kNow;
  road.Apply(step, action, context);
}

// A start that read `record` (nullptr: none, or refused) at the date-time `now`, the
// monotonic tick `tick`, carried out as the monitor does: the row that held.
const char* Start(ShutdownRoad& road, const RoadRecord* record, int32_t now, uint32_t tick, bool sameBoot) {
  RoadFact fact;
  fact.kind = RoadFactKind::kStart;
  fact.record = record;
  fact.sameBoot = sameBoot;
  fact.dateTime = now;
  fact.now = tick;
  const RoadStep step = road.On(fact);
  RoadContext context;
  context.now = context.tick = tick;
  context.dateTime = now;
  for (RoadAction action : step.actions) road.Apply(step, action, context);
  return step.row;
}

TEST(ShutdownRoad, TheReportHoldsTheCauseFromTheEndUntilTheRoadEnds) {
  ShutdownRoad road;
  EXPECT_EQ(road.Stage(), RoadStage::kIdle);
  EXPECT_TRUE(road.Counting());
  road.Tell(LIMTIMER_OPBAT);
  EXPECT_EQ(road.Stage(), RoadStage::kTelling);
  EXPECT_TRUE(road.Counting()) << "the computers are being told through a countdown";
  // What was known of the unit's order: a taken order assumed, while the road tells.
  road.AssumeTaken();
  road.MoveTo(RoadStage::kTelling);
  road.Expire(LIMTIMER_OPBAT, true, RoadStage::kTaken, false, kNow);
  EXPECT_TRUE(road.Told());
  EXPECT_EQ(road.Cause(), LIMTIMER_OPBAT);
  EXPECT_TRUE(road.Assumed()) << "what was known of the unit's order stays";
  EXPECT_TRUE(road.BatteryRoad());

  road.Expire(LIMTIMER_BATBAIXA, false, RoadStage::kOrdering, false, kNow);
  EXPECT_FALSE(road.Assumed()) << "a countdown of the monitor's own knows nothing of an earlier order";
  const uint32_t first = road.NewOrderCycle(true);
  EXPECT_FALSE(road.Settled());
  const uint32_t second = road.NewOrderCycle(false);
  road.SettleFirstOrder(first);
  EXPECT_FALSE(road.Settled()) << "an attempt of an older cycle settles nothing";
  road.SettleFirstOrder(second);
  EXPECT_TRUE(road.Settled());

  road.End();
  EXPECT_EQ(road.Stage(), RoadStage::kIdle);
  EXPECT_EQ(road.Cause(), -1);
  EXPECT_FALSE(road.BatteryRoad());
}

// The expiry that orders the UPS holds the report at 1000 ms from the moment the stage says
// "told": an agent polling between the expiry and the order must not read 0 ms. The end of
// a road settles the report, so that a later road that orders nothing reports 0 ms at once.
TEST(ShutdownRoad, TheReportIsHeldFromTheExpiryOnAndSettledByTheRoadsEnd) {
  ShutdownRoad road;
  road.Expire(LIMTIMER_OPBAT, true, RoadStage::kOrdering, true, kNow);
  EXPECT_TRUE(road.Told());
  EXPECT_FALSE(road.Settled()) << "held before the order's cycle begins";
  road.NewOrderCycle(true);
  road.End();
  EXPECT_TRUE(road.Settled());
  road.NewOrderCycle(true);
  road.End();
  road.Expire(LIMTIMER_MANUAL, false, RoadStage::kTold, false, kNow);
  EXPECT_TRUE(road.Settled()) << "a road that orders nothing reports 0 ms at once";
}

// Every transition hands the road's record to the saver; the record says what a start needs.
TEST(ShutdownRoad, EveryTransitionSavesTheRecord) {
  ShutdownRoad road;
  std::vector<RoadRecord> saved;
  road.SetSaver([&](const RoadRecord& r) { saved.push_back(r); });
  road.Expire(LIMTIMER_BATBAIXA, true, RoadStage::kOrdering, true, kNow);
  ASSERT_EQ(saved.size(), 1u) << "one record for the expiry, none for its inner reset";
  EXPECT_EQ(saved.back().stage, static_cast<uint8_t>(RoadStage::kOrdering));
  EXPECT_EQ(saved.back().cause, LIMTIMER_BATBAIXA);
  EXPECT_EQ(saved.back().battery, 1);
  EXPECT_NE(saved.back().toldAt, 0);
  GiveOrder(road, kNow, 500, 120);
  EXPECT_TRUE(road.HasDeadline());
  EXPECT_EQ(road.Deadline(), 500u + 120000u) << "its deadline as ordered, on the monotonic tick";
  EXPECT_EQ(saved.back().orderedAt, kNow);
  EXPECT_EQ(saved.back().ordersGiven, 1);
  EXPECT_EQ(saved.back().orderResult, kRoadOrderUnknown) << "given: its result not taken yet";
  EXPECT_EQ(saved.back().deadlineAt, kNow + 120) << "its deadline as ordered";
  road.NoteAttempt(false, 1000);
  EXPECT_EQ(saved.back().orderResult, kRoadOrderFailed);
  road.NoteAttempt(true, 2000);
  EXPECT_EQ(saved.back().orderResult, kRoadOrderDone);
  road.NotePowerOn(kNow + 1);
  EXPECT_EQ(saved.back().powerOnAt, kNow + 1);
  road.Take(5000, kNow + 30, kNow);
  EXPECT_EQ(saved.back().stage, static_cast<uint8_t>(RoadStage::kTaken));
  EXPECT_EQ(saved.back().deadlineAt, kNow + 30);
  EXPECT_NE(saved.back().takenAt, 0);
  EXPECT_EQ(saved.back().orderResult, kRoadOrderNone) << "said only while the order is followed";
  EXPECT_EQ(saved.back().cycled, 0);
  road.MoveTo(RoadStage::kOff);
  EXPECT_EQ(saved.back().stage, static_cast<uint8_t>(RoadStage::kOff));
  EXPECT_EQ(saved.back().cycled, 1);
  const size_t before = saved.size();
  road.End();
  ASSERT_EQ(saved.size(), before + 1);
  EXPECT_EQ(saved.back().stage, static_cast<uint8_t>(RoadStage::kIdle)) << "the road's end ends the record";
  road.End();
  EXPECT_EQ(saved.size(), before + 1) << "an end met again writes nothing";
  road.Tell(LIMTIMER_OPBAT);
  ASSERT_EQ(saved.size(), before + 2) << "a told countdown's start: one record, no end before it";
  EXPECT_EQ(saved.back().stage, static_cast<uint8_t>(RoadStage::kTelling));
  road.SetSaver([&](const RoadRecord& r) { saved.push_back(r); });
  road.MoveTo(RoadStage::kTelling);
  road.MarkCycled();
  EXPECT_EQ(saved.size(), before + 3) << "a new saver gets the record at the first transition";
}

TEST(RoadRecord, IsWrittenWholeAndReadBackOnlyWhenWhole) {
  korinst::TempDir dir;
  const std::string path = dir.file("shutroad.dat");
  ShutdownRoad road;
  road.Expire(LIMTIMER_OPBAT, true, RoadStage::kOwed, false, kNow);
  RoadRecord written = road.Record();
  written.savedAt = kNow;
  std::strcpy(written.bootId, "boot");
  ASSERT_TRUE(WriteRoadRecord(path, written));
  RoadRecord read{};
  ASSERT_TRUE(ReadRoadRecord(path, &read));
  // Everything but the checksum, which the write computes.
  EXPECT_EQ(std::memcmp(&read, &written, offsetof(RoadRecord, checksum)), 0);
  const std::string whole = korinst::ReadFile(path);
  ASSERT_EQ(whole.size(), sizeof(RoadRecord));
  std::string changed = whole;
  changed[12] ^= 0x40;  // a byte of toldAt: the checksum no longer fits
  for (const std::string& bad :
       {whole.substr(0, 40), whole + "x", "XXXX" + whole.substr(4), std::string(), changed}) {
    korinst::WriteFile(path, bad);
    EXPECT_FALSE(ReadRoadRecord(path, &read)) << bad.size();
  }
  EXPECT_FALSE(ReadRoadRecord(dir.file("none.dat"), &read));
}

// What a start takes from the record: a road whose computers were told goes on; a record
// that ended, that was only telling, or that is older than a day says nothing. A start is
// the road's fact: the row of the table that holds (B1 no record, B2 a road told, B3
// nothing told to carry on) and the stage it restores.
TEST(RoadRecord, AStartCarriesOnOnlyARoadWhoseComputersWereTold) {
  struct Case {
    const char* what;
    bool recorded;  // false: no record (missing, or refused)
    RoadStage stage;
    int32_t cause;
    int32_t savedAt;
    bool sameBoot;
    const char* row;
    bool cycled;
    bool heard = false;      // told at once (a road of this boot owing its order)
    int32_t deadlineIn = 20;  // the recorded deadline from now, seconds
  };
  const Case cases[] = {
      {"no record", false, RoadStage::kTaken, LIMTIMER_BATBAIXA, kNow - 5, true, "B1", false},
      {"ended", true, RoadStage::kIdle, LIMTIMER_BATBAIXA, kNow - 5, true, "B3", false},
      {"telling", true, RoadStage::kTelling, LIMTIMER_BATBAIXA, kNow - 5, true, "B3", false},
      {"owed", true, RoadStage::kOwed, LIMTIMER_BATBAIXA, kNow - 5, true, "B2", false, true},
      {"owed, the computer booted since", true, RoadStage::kOwed, LIMTIMER_BATBAIXA, kNow - 5, false, "B2", false,
       false, -20},
      {"ordering", true, RoadStage::kOrdering, LIMTIMER_BATBAIXA, kNow - 5, true, "B2", false},
      {"taken", true, RoadStage::kTaken, LIMTIMER_BATBAIXA, kNow - 5, true, "B2", false},
      {"off", true, RoadStage::kOff, LIMTIMER_BATBAIXA, kNow - 5, true, "B2", true},
      {"told", true, RoadStage::kTold, LIMTIMER_BATBAIXA, kNow - 5, true, "B2", false},
      // Booted within the order's delay, the unit still counting: it will cut the power.
      {"taken, the computer booted since", true, RoadStage::kTaken, LIMTIMER_BATBAIXA, kNow - 5, false, "B2", false},
      {"taken, the computer booted since its deadline", true, RoadStage::kTaken, LIMTIMER_BATBAIXA, kNow - 5, false,
       "B2", true, false, -20},
      {"taken, its cause missing", true, RoadStage::kTaken, -1, kNow - 5, true, "B3", false},
      {"older than a day", true, RoadStage::kTaken, LIMTIMER_BATBAIXA, kNow - 86401, true, "B3", false},
      {"a day ahead (the clock set back)", true, RoadStage::kTaken, LIMTIMER_BATBAIXA, kNow + 86401, true, "B3",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShutdownRoad before;
    before.Expire(LIMTIMER_BATBAIXA, true, RoadStage::kOrdering, false, kNow);
    GiveOrder(before, kNow - 7, 0, 120);
    GiveOrder(before, kNow - 6, 0, 120);
    before.Take(0, kNow + c.deadlineIn, kNow);
    before.MoveTo(c.stage == RoadStage::kOff ? RoadStage::kOff : RoadStage::kTaken);
    RoadRecord record = before.Record();
    record.stage = static_cast<uint8_t>(c.stage);
    record.cause = c.cause;
    record.savedAt = c.savedAt;
    ShutdownRoad road;
    int saves = 0;
    road.SetSaver([&](const RoadRecord&) { ++saves; });
    EXPECT_STREQ(Start(road, c.recorded ? &record : nullptr, kNow, 1000, c.sameBoot), c.row);
    const bool restored = std::string(c.row) == "B2";
    EXPECT_EQ(road.Stage(), restored ? c.stage : RoadStage::kIdle);
    if (!restored) {
      EXPECT_EQ(saves, 0) << "nothing carried on, nothing written";
      continue;
    }
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(road.Told());
    EXPECT_EQ(road.Settled(), c.heard) << "nobody is told to shut down before the unit is heard";
    EXPECT_EQ(road.Unheard(), !c.heard);
    EXPECT_EQ(road.Cause(), LIMTIMER_BATBAIXA);
    EXPECT_TRUE(road.BatteryRoad());
    EXPECT_EQ(road.Cycled(), c.cycled);
    EXPECT_EQ(road.OrderState().given, 2);
    EXPECT_TRUE(road.HasDeadline());
    EXPECT_EQ(road.Deadline(), 1000u + static_cast<uint32_t>(c.deadlineIn * 1000))
        << "the unit's countdown ends when the record said, one gone by as far behind as it is";
    EXPECT_EQ(road.Assumed(), c.stage == RoadStage::kTaken) << "a taken order not seen taken in this run";
    road.MarkHeard();
    EXPECT_TRUE(road.Settled()) << "the computers were told: 0 ms once the unit is heard";
  }
}

// A unit's reading as the monitor makes it from the driver's bits; a silent unit keeps its
// published state (the loss's debounce) while the tick's reading does not answer.
// `words`: "silent", "mains", "standby", "countdown", "low", "orvo" (cannot show its
// countdown), "passed" (the deadline with its slack), "reached" (the deadline itself),
// "poweron-to-come", "counter" (its power-off counter runs), "dead" (its output voltage reads
// none); otherwise answering on battery, output on, no countdown.
UnitImage Built(const std::string& words) {
  auto has = [&](const char* w) { return (" " + words + " ").find(std::string(" ") + w + " ") != std::string::npos; };
  struct {
    bool answers, battery, standby, countdown, low, shows, passed, reached, powerOn, counter, dead;
  } b{!has("silent"), !has("mains"), has("standby"), has("countdown"), has("low"), !has("orvo"), has("passed"),
      has("reached"), !has("poweron-to-come"), has("counter"), has("dead")};
  UnitReading r;
  r.published.connected = 1;
  r.published.opBattery = b.battery;
  r.published.opStandby = b.standby;
  r.published.lowBattery = b.low;
  r.published.shutdownTimerActive = b.countdown;
  r.image = r.published;
  if (!b.answers) r.image = nb_estado_flags{};
  r.showsCountdown = b.shows;
  r.deadlinePassed = b.passed;
  r.deadlineReached = b.reached || b.passed;
  r.powerOnPassed = b.powerOn;
  r.counterRuns = b.counter;
  r.outputDead = b.dead;
  return RoadImageOf(r);
}

// The road's table, row by row: a fact in, the row that holds, the next stage and the
// monitor's actions in their order out; the road itself does not move.
TEST(ShutdownRoadTable, EachFactGivesItsRowNextStageAndActions) {
  using A = RoadAction;
  using S = RoadStage;
  enum Road {
    kNone, kTellingRoad, kBatteryTaken, kManualTaken, kManualOwed, kAssumed, kCycled, kBatteryOff,
    kGoneLong, kGoneShort,  // the unit answered 6 s, 2 s without its countdown
    kOwedNow,               // owed, the unit answered 2 s
    kOrderingDone1,         // a mains failure's order, its first attempt reported done
    kOrderingFailed,        // a manual order, its second attempt reported failed
    kOrderingGivenUp,       // a manual order after six failed attempts
    kManualOrderingDone,    // a manual order, its first attempt reported done
    kPowerOnFailed,         // taken, the power-on given with the order failed
    kDark,                  // taken, the unit silent since it showed its countdown
    kManualGoneLong,        // a manual road, the unit answered 6 s without its countdown
    kOrvoBatteryTaken,      // a mains failure's road of an Orvo unit, its order taken
    kRestoredOwed, kRestoredTaken, kRestoredOrvoTaken,  // carried over from the record, not heard
    kRestoredUnknown,       // carried over while its order was under way: its result unknown
    // A mains failure's order, the unit silent since it was given (before it showed its
    // countdown): reported done, its result not taken yet, reported failed.
    kOrderingDark, kOrderingDarkUnknown, kOrderingDarkFailed,
    kOrvoCycled, kOrvoSettled,  // an Orvo unit's road that cycled; its counter settled at 5000
    kOffOnMains,                // off, the unit seen on mains in stand-by at 1000
    kOrvoReordered,             // an Orvo unit's road, ordered again on mains (row 12o)
    kOrvoMainsEarly,            // an Orvo unit's road, the mains back before its deadline
    kRoads
  };
  struct Case {
    const char* what;
    Road road;
    RoadFactKind kind;
    UnitImage unit;
    int32_t timer;
    uint32_t left;
    bool orders, canOrder, canPowerOn;
    const char* row;  // nullptr: no row holds
    S next;
    std::vector<A> actions;
    bool done = false;  // the command's result of kOrderResult and kPowerOnResult
  };
  // The images as the monitor builds them from the driver's bits (RoadImageOf).
  const UnitImage battery = Built("");  // answering on battery, output on, no countdown
  const UnitImage mains = Built("mains");
  const UnitImage silent = Built("silent");
  const UnitImage standby = Built("mains standby");
  const UnitImage counting = Built("countdown");
  const UnitImage countingLow = Built("countdown low");
  const UnitImage countingOnMains = Built("mains countdown");
  const UnitImage mainsPast = Built("mains passed");
  const UnitImage mainsReached = Built("mains reached");
  // An Orvo unit cannot show its countdown: its delay not past, then past.
  const UnitImage orvoCounting = Built("mains orvo");
  const UnitImage orvoBack = Built("mains orvo passed");
  const UnitImage orvoBackPowerOnToCome = Built("mains orvo passed poweron-to-come");
  const UnitImage batteryPast = Built("passed");
  const UnitImage orvoWaiting = Built("mains orvo passed poweron-to-come counter");
  const UnitImage orvoOnBatteryPast = Built("orvo passed poweron-to-come counter");
  const UnitImage orvoOnBattery = Built("orvo");
  const UnitImage orvoOff = Built("mains orvo passed poweron-to-come counter dead");
  const UnitImage off = standby;
  constexpr auto kCount = RoadFactKind::kCountdown;
  constexpr auto kHeard = RoadFactKind::kHeard;
  constexpr auto kTaken = RoadFactKind::kTaken;
  constexpr auto kBack = RoadFactKind::kBack;
  constexpr auto kOrderTick = RoadFactKind::kOrderTick;
  constexpr auto kResult = RoadFactKind::kOrderResult;
  constexpr auto kPowerOnTick = RoadFactKind::kPowerOnTick;
  constexpr auto kLost = RoadFactKind::kLost;
  const std::vector<A> kEnds = {A::kLog, A::kResetTimers, A::kEnd};
  const Case cases[] = {
      {"telling reset", kTellingRoad, kCount, battery, -1, 0, true, true, true, "17", S::kIdle, {A::kEnd}},
      {"telling ends", kTellingRoad, kCount, mains, LIMTIMER_OPBAT, 0, true, true, true, "16", S::kTaken,
       {A::kExpiryEvent, A::kExpire, A::kTakeOrder}},
      {"ends, the unit counts down", kNone, kCount, counting, LIMTIMER_OPBAT, 0, true, true, true, "1", S::kTaken,
       {A::kExpiryEvent, A::kLog, A::kExpire, A::kTakeOrder}},
      {"ends, the unit silent", kNone, kCount, silent, LIMTIMER_OPBAT, 0, true, true, true, "2", S::kOwed,
       {A::kExpiryEvent, A::kLog, A::kExpire, A::kOwe}},
      {"ends, the unit silent, NBSHUTDOWN 0", kNone, kCount, silent, LIMTIMER_OPBAT, 0, false, true, true, "2b",
       S::kTold, {A::kExpiryEvent, A::kExpire}},
      {"ends in stand-by", kNone, kCount, standby, LIMTIMER_MANUAL, 0, true, true, true, "3", S::kOff,
       {A::kExpiryEvent, A::kExpire, A::kPowerOn}},
      {"ends, the unit answers", kNone, kCount, battery, LIMTIMER_BATBAIXA, 0, true, true, true, "4", S::kOrdering,
       {A::kExpiryEvent, A::kExpire, A::kCancelPowerOff, A::kOrderEvent, A::kPowerOn, A::kOrder}},
      {"ends, a unit without power-on", kNone, kCount, battery, LIMTIMER_OPBAT, 0, true, true, false, "4",
       S::kOrdering, {A::kExpiryEvent, A::kExpire, A::kCancelPowerOff, A::kOrderEvent, A::kOrder}},
      {"ends, a unit without the order", kNone, kCount, battery, LIMTIMER_OPBAT, 0, true, false, true, "4b",
       S::kTold, {A::kExpiryEvent, A::kExpire, A::kCancelPowerOff, A::kPowerOn}},
      {"ends, NBSHUTDOWN 0", kNone, kCount, battery, LIMTIMER_OPBAT, 0, false, true, true, "4c", S::kTold,
       {A::kExpiryEvent, A::kExpire, A::kCancelPowerOff}},
      {"a countdown running", kNone, kCount, battery, LIMTIMER_OPBAT, 5000, true, true, true, nullptr, S::kIdle, {}},
      {"a told road's tick", kBatteryTaken, kCount, battery, LIMTIMER_OPBAT, 0, true, true, true, nullptr,
       S::kTaken, {}},
      {"taken, silent", kBatteryTaken, kTaken, silent, -1, 0, true, true, true, "18t", S::kTaken, {A::kNoteSilent}},
      {"taken, the output off", kBatteryTaken, kTaken, off, -1, 0, true, true, true, "13", S::kOff, {A::kMove}},
      {"carried over, on battery past the deadline", kAssumed, kTaken, batteryPast, -1, 0, true, true, true, "12",
       S::kOrdering, {A::kUnassume, A::kLog, A::kMove, A::kRearm, A::kOrderEvent, A::kPowerOn, A::kOrderDeferred}},
      {"left its countdown", kBatteryTaken, kTaken, mains, -1, 0, true, true, true, "12b", S::kTaken,
       {A::kNoteGone}},
      {"left its countdown 2 s ago", kGoneShort, kTaken, mains, -1, 0, true, true, true, "12b", S::kTaken,
       {A::kNoteGone}},
      {"left its countdown 6 s ago", kGoneLong, kTaken, mains, -1, 0, true, true, true, "12a", S::kOrdering,
       {A::kLog, A::kMove, A::kRearm, A::kOrderEvent, A::kPowerOn, A::kOrderDeferred}},
      {"counts down", kGoneLong, kTaken, counting, -1, 0, true, true, true, "12c", S::kTaken, {A::kClearGone}},
      // A unit that went dark with its output and is back on mains by itself has cycled.
      {"dark, back on mains past its deadline", kDark, kTaken, mainsReached, -1, 0, true, true, true, "13a",
       S::kTaken, {A::kLog, A::kMarkCycled}},
      // An Orvo unit silent a while shows its output off by its voltage: off with the mains
      // present, waiting for its power-on, it is off (row 13); on, it cycled unseen (13a).
      {"an Orvo unit once silent, off on mains past its deadline", kDark, kTaken, orvoOff, -1, 0, true, true, true,
       "13", S::kOff, {A::kMove}},
      {"an Orvo unit once silent, on with the mains past its deadline", kDark, kTaken, orvoWaiting, -1, 0, true,
       true, true, "13a", S::kTaken, {A::kLog, A::kMarkCycled}},
      // An Orvo unit heard all along, on mains before its deadline: the mains returned during
      // its countdown (noted, 12m); on with the mains past its deadline, it may have cancelled
      // its countdown at their return: the order again, with its power-on (12o). Its
      // countdown ran out on battery, it went off and is back (13o).
      {"an Orvo unit on mains before its deadline", kOrvoBatteryTaken, kTaken, orvoCounting, -1, 0, true, true, true,
       "12m", S::kTaken, {A::kClearGone, A::kNoteMainsEarly}},
      {"an Orvo unit back with the mains after its deadline", kOrvoBatteryTaken, kTaken, orvoBackPowerOnToCome, -1, 0,
       true, true, true, "13o", S::kTaken, {A::kLog, A::kMarkCycled}},
      {"an Orvo unit on mains since before its deadline, past it", kOrvoMainsEarly, kTaken, orvoBackPowerOnToCome, -1,
       0, true, true, true, "12o", S::kOrdering,
       {A::kLog, A::kNoteMainsOrder, A::kMove, A::kRearm, A::kOrderEvent, A::kPowerOn, A::kOrderDeferred}},
      {"an Orvo unit never seen off after its order given so", kOrvoReordered, kTaken, orvoBackPowerOnToCome, -1, 0,
       true, true, true, "13o", S::kTaken, {A::kLog, A::kMarkCycled}},
      {"dark, back on mains before its deadline", kDark, kTaken, mains, -1, 0, true, true, true, "12b", S::kTaken,
       {A::kNoteGone}},
      {"answering, back on mains past its deadline", kBatteryTaken, kTaken, mainsReached, -1, 0, true, true, true,
       "12b", S::kTaken, {A::kNoteGone}},
      {"a manual road, no countdown 6 s", kManualGoneLong, kTaken, mains, -1, 0, true, true, true, "12c", S::kTaken,
       {A::kClearGone}},
      {"a tick of an owed road", kManualOwed, kTaken, mains, -1, 0, true, true, true, nullptr, S::kOwed, {}},
      // The order followed from its commands' results.
      {"owed, silent", kManualOwed, kOrderTick, silent, -1, 0, true, true, true, "18o", S::kOwed, {A::kNoteSilent}},
      {"owed, the unit counts down", kManualOwed, kOrderTick, counting, -1, 0, true, true, true, "5", S::kTaken,
       {A::kLog, A::kTakeOrder}},
      {"owed, the unit counts down, answered 2 s", kOwedNow, kOrderTick, counting, -1, 0, true, true, true, "5",
       S::kTaken, {A::kLog, A::kTakeOrder}},
      {"owed, in stand-by, answered 2 s", kOwedNow, kOrderTick, standby, -1, 0, true, true, true, nullptr, S::kOwed,
       {}},
      {"owed, the unit answered 2 s", kOwedNow, kOrderTick, mains, -1, 0, true, true, true, nullptr, S::kOwed, {}},
      {"owed, the unit answered 5 s", kManualOwed, kOrderTick, mains, -1, 0, true, true, true, "6b", S::kOrdering,
       {A::kCancelPowerOff, A::kMove, A::kOrderEvent, A::kPowerOn, A::kOrderDeferred}},
      {"owed, in stand-by", kManualOwed, kOrderTick, standby, -1, 0, true, true, true, "6", S::kOff,
       {A::kPowerOn, A::kMove}},
      {"owed, a unit without the order", kManualOwed, kOrderTick, mains, -1, 0, true, false, true, "6c", S::kTold,
       {A::kCancelPowerOff, A::kPowerOn, A::kMove}},
      {"ordering, counts down after its first attempt", kOrderingDone1, kOrderTick, counting, -1, 0, true, true, true,
       "7b", S::kTaken, {A::kTakeOrder}},
      {"ordering, counts down after a failure", kOrderingFailed, kOrderTick, counting, -1, 0, true, true, true, "7",
       S::kTaken, {A::kLogOrder, A::kTakeOrder}},
      {"ordering, off after a failure", kOrderingFailed, kOrderTick, off, -1, 0, true, true, true, "7", S::kTaken,
       {A::kLogOrder, A::kTakeOrder}},
      {"ordering on battery, not taken", kOrderingDone1, kOrderTick, battery, -1, 0, true, true, true, "9",
       S::kOrdering, {A::kPowerOn, A::kOrderRepeat}},
      {"ordering, the mains back on a mains failure's road", kOrderingDone1, kOrderTick, mains, -1, 0, true, true,
       true, "9", S::kOrdering, {A::kPowerOn, A::kOrderRepeat}},
      {"ordering an Orvo unit, reported done", kManualOrderingDone, kOrderTick, orvoBack, -1, 0, true, true, true, "8c",
       S::kTaken, {A::kTakeOrder}},
      {"ordering on mains, reported failed", kOrderingFailed, kOrderTick, mains, -1, 0, true, true, true, "10b",
       S::kOrdering, {A::kPowerOn, A::kOrderRepeat}},
      // An order under way when the monitor stopped: another would restart the countdown of
      // a unit that cannot show it; one that shows none did not take it.
      {"restored, its result unknown, an Orvo unit", kRestoredUnknown, kOrderTick, orvoOnBattery, -1, 0, true,
       true, true, "7a", S::kTaken, {A::kLog, A::kAssumeTaken}},
      {"restored, its result unknown, no countdown shown", kRestoredUnknown, kOrderTick, battery, -1, 0, true, true,
       true, "9", S::kOrdering, {A::kPowerOn, A::kOrderRepeat}},
      {"restored, its result unknown, an Orvo unit heard on mains", kRestoredUnknown, kHeard, orvoCounting, -1, 0,
       true, true, true, "H1c", S::kOrdering, {A::kMarkHeard}},
      // A unit silent since its order, back on mains with its output on once the order's
      // deadline has come, cycled unseen (as row 13a); heard otherwise, or its order failed,
      // it is no longer silent since the order: rows 9 and 10 follow it once spaced.
      {"ordering, dark since its order done, back on mains at its deadline", kOrderingDark, kOrderTick, mainsReached,
       -1, 0, true, true, true, "13b", S::kTaken, {A::kLog, A::kMove, A::kMarkCycled}},
      {"ordering, dark since its order under way, back on mains at its deadline", kOrderingDarkUnknown, kOrderTick,
       mainsReached, -1, 0, true, true, true, "13b", S::kTaken, {A::kLog, A::kMove, A::kMarkCycled}},
      {"ordering, dark since its order, back on mains before its deadline", kOrderingDark, kOrderTick, mains, -1, 0,
       true, true, true, "13c", S::kOrdering, {A::kClearGone}},
      {"ordering, dark since its order, heard on battery past its deadline", kOrderingDark, kOrderTick, batteryPast,
       -1, 0, true, true, true, "13c", S::kOrdering, {A::kClearGone}},
      {"ordering, dark since its order failed, back on mains at its deadline", kOrderingDarkFailed, kOrderTick,
       mainsReached, -1, 0, true, true, true, "13c", S::kOrdering, {A::kClearGone}},
      {"ordering, dark since its order, counts down", kOrderingDark, kOrderTick, counting, -1, 0, true, true, true,
       "7b", S::kTaken, {A::kTakeOrder}},
      {"ordering, dark since its order, still silent", kOrderingDark, kOrderTick, silent, -1, 0, true, true, true,
       "18o", S::kOrdering, {A::kNoteSilent}},
      {"ordering, six attempts failed", kOrderingGivenUp, kOrderTick, mains, -1, 0, true, true, true, "10", S::kTold,
       {A::kLogGiveUp, A::kMove}},
      {"an order tick of a taken road", kBatteryTaken, kOrderTick, mains, -1, 0, true, true, true, nullptr, S::kTaken,
       {}},
      {"an attempt under way, silent", kOrderingDone1, RoadFactKind::kOrderWait, silent, -1, 0, true, true, true,
       "18w", S::kOrdering, {A::kSettle, A::kNoteSilent}},
      {"an attempt under way", kOrderingDone1, RoadFactKind::kOrderWait, battery, -1, 0, true, true, true, nullptr,
       S::kOrdering, {}},
      {"a repeated attempt done on mains", kOrderingFailed, kResult, mains, -1, 0, true, true, true, "8", S::kTaken,
       {A::kNoteAttempt, A::kLogOrder, A::kTakeOrder}, true},
      {"an Orvo unit's first attempt done", kManualOrderingDone, kResult, orvoBack, -1, 0, true, true, true, "8b",
       S::kTaken, {A::kNoteAttempt, A::kTakeOrder}, true},
      {"an attempt done on battery", kOrderingDone1, kResult, battery, -1, 0, true, true, true, "9b", S::kOrdering,
       {A::kNoteAttempt}, true},
      {"an attempt failed", kOrderingFailed, kResult, mains, -1, 0, true, true, true, "9b", S::kOrdering,
       {A::kNoteAttempt}},
      {"a power-on's result", kBatteryTaken, RoadFactKind::kPowerOnResult, battery, -1, 0, true, true, true, "11b",
       S::kTaken, {A::kNotePowerOn}, true},
      {"a failed power-on, output on", kPowerOnFailed, kPowerOnTick, battery, -1, 0, true, true, true, "11",
       S::kTaken, {A::kLog, A::kPowerOn}},
      {"a failed power-on, output off", kPowerOnFailed, kPowerOnTick, off, -1, 0, true, true, true, nullptr,
       S::kTaken, {}},
      {"a failed power-on, silent", kPowerOnFailed, kPowerOnTick, silent, -1, 0, true, true, true, nullptr, S::kTaken,
       {}},
      {"a power-on taken", kBatteryTaken, kPowerOnTick, battery, -1, 0, true, true, true, nullptr, S::kTaken, {}},
      {"lost, no countdown", kNone, kLost, silent, -1, 0, true, true, true, "18r", S::kIdle, {A::kResetTimers}},
      {"lost while counting down", kNone, kLost, silent, LIMTIMER_OPBAT, 5000, true, true, true, "18", S::kIdle,
       {A::kLog}},
      {"lost on a road", kBatteryTaken, kLost, silent, -1, 0, true, true, true, "18", S::kTaken, {A::kLog}},
      {"back after the output went off", kBatteryOff, kBack, mains, -1, 0, true, true, true, "14", S::kIdle, kEnds},
      {"back, cycled", kCycled, kBack, mains, -1, 0, true, true, true, "14", S::kIdle, kEnds},
      {"back, not cycled", kBatteryTaken, kBack, mainsPast, -1, 0, true, true, true, nullptr, S::kTaken, {}},
      {"back, still on battery", kBatteryOff, kBack, battery, -1, 0, true, true, true, nullptr, S::kOff, {}},
      {"back, counting", kBatteryOff, kBack, countingOnMains, -1, 0, true, true, true, nullptr, S::kOff, {}},
      {"back cycled, counting", kCycled, kBack, countingOnMains, -1, 0, true, true, true, nullptr, S::kTaken, {}},
      {"an Orvo unit back on mains before its power-on, not cycled", kOrvoBatteryTaken, kBack, orvoBackPowerOnToCome,
       -1, 0, true, true, true, nullptr, S::kTaken, {}},
      {"an Orvo unit back on with its counter running", kOrvoCycled, kBack, orvoWaiting, -1, 0, true, true, true,
       "14s", S::kTaken, {A::kLog, A::kPowerOffSchedule, A::kNoteSettle}},
      {"an Orvo unit back on, its counter cancelled 2 s ago", kOrvoSettled, kBack, orvoWaiting, -1, 0, true, true,
       true, nullptr, S::kTaken, {}},
      {"an Orvo unit back on, its counter stopped", kOrvoSettled, kBack, orvoBack, -1, 0, true, true, true, "14",
       S::kIdle, kEnds},
      {"off on mains", kBatteryOff, kBack, standby, -1, 0, true, true, true, "14c", S::kOff, {A::kNoteOffOnMains}},
      {"off on mains 6 s", kOffOnMains, kBack, standby, -1, 0, true, true, true, "14d", S::kOff,
       {A::kLog, A::kNoteMainsPowerOn, A::kPowerOn}},
      {"an Orvo unit off on mains 6 s", kOffOnMains, kBack, orvoOff, -1, 0, true, true, true, "14d", S::kOff,
       {A::kLog, A::kNoteMainsPowerOn, A::kPowerOn}},
      {"off on mains 6 s, NBSHUTDOWN 0", kOffOnMains, kBack, standby, -1, 0, false, true, true, nullptr, S::kOff, {}},
      {"off on battery again", kOffOnMains, kBack, Built("standby"), -1, 0, true, true, true, "14e", S::kOff,
       {A::kClearOffOnMains}},
      {"an Orvo unit on mains waiting for its power-on", kOrvoBatteryTaken, kBack, orvoWaiting, -1, 0, true, true,
       true, nullptr, S::kTaken, {}},
      {"an Orvo unit on battery again past its delay", kOrvoBatteryTaken, kBack, orvoOnBatteryPast, -1, 0, true,
       true, true, "14b", S::kIdle, {A::kLog, A::kResetTimers, A::kEnd, A::kCountFailure}},
      {"an Orvo unit back on mains, its delay to come", kOrvoBatteryTaken, kBack, orvoCounting, -1, 0, true, true,
       true, nullptr, S::kTaken, {}},
      {"a manual Orvo road, its power-on to come", kManualTaken, kBack, orvoBackPowerOnToCome, -1, 0, true, true,
       true, nullptr, S::kTaken, {}},
      {"an Orvo unit back, its delay and power-on past", kManualTaken, kBack, orvoBack, -1, 0, true, true, true,
       "14a", S::kIdle, kEnds},
      {"an Orvo unit back, its delay to come", kManualTaken, kBack, orvoCounting, -1, 0, true, true, true, nullptr,
       S::kTaken, {}},
      {"stand-by ends", kBatteryOff, RoadFactKind::kStandbyEnd, mains, -1, 0, true, true, true, "15", S::kIdle,
       {A::kResetDetectors, A::kPowerOffSchedule, A::kEnd}},
      {"stand-by ends, an order taken", kBatteryTaken, RoadFactKind::kStandbyEnd, mains, -1, 0, true, true, true,
       "15", S::kIdle, {A::kResetDetectors, A::kPowerOffSchedule, A::kEnd}},
      {"manual road heard on mains", kManualTaken, kHeard, mainsPast, -1, 0, true, true, true, "H0", S::kIdle,
       {A::kResetTimers, A::kPowerOffSchedule, A::kEnd}},
      {"manual road owing its order", kManualOwed, kHeard, mainsPast, -1, 0, true, true, true, "H1c", S::kOwed, {}},
      {"manual road, an Orvo unit counting unseen", kManualTaken, kHeard, orvoCounting, -1, 0, true, true, true,
       "H1c", S::kTaken, {}},
      {"manual road, an Orvo unit waiting for its power-on", kManualTaken, kHeard, orvoBackPowerOnToCome, -1, 0,
       true, true, true, "H1c", S::kTaken, {}},
      {"manual road, an Orvo unit back", kManualTaken, kHeard, orvoBack, -1, 0, true, true, true, "H0", S::kIdle,
       {A::kResetTimers, A::kPowerOffSchedule, A::kEnd}},
      {"mains road, its deadline past unseen", kBatteryTaken, kHeard, mainsPast, -1, 0, true, true, true, "H1",
       S::kTaken, {A::kLog, A::kMarkCycled}},
      {"mains road heard on mains before its deadline", kBatteryTaken, kHeard, mains, -1, 0, true, true, true, "H1c",
       S::kTaken, {}},
      {"mains road heard on mains, past its deadline with no slack", kBatteryTaken, kHeard, mainsReached, -1, 0,
       true, true, true, "H1", S::kTaken, {A::kLog, A::kMarkCycled}},
      // A start that carried the road over from the record tells nobody before it has heard
      // the unit, and with the unit on mains orders nothing.
      // An owed order survives a start (its road of this boot was told already: heard).
      {"restored owed, heard on mains", kRestoredOwed, kHeard, mains, -1, 0, true, true, true, "H1c", S::kOwed, {}},
      {"restored taken, heard on mains past its deadline", kRestoredTaken, kHeard, mainsReached, -1, 0, true, true,
       true, "H1s", S::kIdle, {A::kLog, A::kResetTimers, A::kEnd, A::kMarkHeard}},
      // Before its deadline, a unit that shows no countdown cancelled it: the road goes on
      // and orders it again.
      {"restored taken, heard on mains before its deadline", kRestoredTaken, kHeard, mains, -1, 0, true, true, true,
       "H1c", S::kTaken, {A::kMarkHeard}},
      {"restored owed, heard on battery", kRestoredOwed, kHeard, battery, -1, 0, true, true, true, "H1b", S::kOwed,
       {A::kLog}},
      {"restored, an Orvo unit counting unseen", kRestoredOrvoTaken, kHeard, orvoCounting, -1, 0, true, true, true,
       "H1c", S::kTaken, {A::kMarkHeard}},
      {"restored, heard in stand-by", kRestoredTaken, kHeard, standby, -1, 0, true, true, true, "H1c", S::kTaken,
       {A::kMarkHeard}},
      {"mains road heard on battery", kBatteryTaken, kHeard, battery, -1, 0, true, true, true, "H1b", S::kTaken,
       {A::kLog}},
      {"telling heard", kTellingRoad, kHeard, counting, LIMTIMER_OPBAT, 3000, true, true, true, "H1b", S::kTelling,
       {A::kLog}},
      {"counting on battery", kNone, kHeard, countingLow, -1, 0, true, true, true, "H2", S::kTelling,
       {A::kLog, A::kResetTimers, A::kTellCountdown}},
      {"a countdown of this run", kNone, kHeard, battery, LIMTIMER_OPBAT, 9000, true, true, true, "H5", S::kIdle,
       {A::kLog, A::kPowerOffSchedule}},
      {"counting on mains", kNone, kHeard, countingOnMains, -1, 0, true, true, true, "H6", S::kIdle,
       {A::kResetTimers, A::kEnd, A::kLog}},
      {"nothing", kNone, kHeard, mains, -1, 0, true, true, true, "H7", S::kIdle,
       {A::kResetTimers, A::kEnd, A::kPowerOffSchedule}},
  };
  // The roads of the cases, as the road's own moves make them.
  auto setUp = [](ShutdownRoad& road, Road kind) {
    if (kind == kTellingRoad) road.Tell(LIMTIMER_OPBAT);
    if (kind == kBatteryTaken || kind == kAssumed || kind == kCycled || kind == kGoneLong ||
        kind == kGoneShort)
      road.Expire(LIMTIMER_OPBAT, true, S::kTaken, false, kNow);
    if (kind == kBatteryOff) road.Expire(LIMTIMER_OPBAT, true, S::kOff, false, kNow);
    if (kind == kAssumed) road.AssumeTaken();
    if (kind == kCycled) road.MarkCycled();
    if (kind == kGoneLong) ApplyAt(road, A::kNoteGone, 1000);
    if (kind == kGoneShort) ApplyAt(road, A::kNoteGone, 5000);
    if (kind == kManualTaken) road.Expire(LIMTIMER_MANUAL, false, S::kTaken, false, kNow);
    if (kind == kManualOwed || kind == kOwedNow) road.Expire(LIMTIMER_MANUAL, false, S::kOwed, false, kNow);
    if (kind == kOwedNow) ApplyAt(road, A::kOwe, 5000);
    if (kind == kOrderingDone1) road.Expire(LIMTIMER_OPBAT, true, S::kOrdering, false, kNow);
    if (kind == kOrderingFailed || kind == kOrderingGivenUp || kind == kManualOrderingDone)
      road.Expire(LIMTIMER_MANUAL, false, S::kOrdering, false, kNow);
    // Orders given and the driver's result of the last one, its spacing from the tick 0.
    const int given = kind == kOrderingDone1 || kind == kManualOrderingDone ? 1
                      : kind == kOrderingFailed                             ? 2
                      : kind == kOrderingGivenUp                            ? 6
                                                                            : 0;
    for (int i = 0; i < given; ++i) GiveOrder(road, kNow, 0, 20);
    if (given > 0) road.NoteAttempt(kind == kOrderingDone1 || kind == kManualOrderingDone, 0);
    if (kind == kDark) {
      road.Expire(LIMTIMER_OPBAT, true, S::kTaken, false, kNow);
      road.NoteSilent(3000);
    }
    if (kind == kManualGoneLong) {
      road.Expire(LIMTIMER_MANUAL, false, S::kTaken, false, kNow);
      ApplyAt(road, A::kNoteGone, 1000);
    }
    if (kind == kOrvoBatteryTaken || kind == kOrvoCycled || kind == kOrvoSettled)
      road.Expire(LIMTIMER_OPBAT, true, S::kTaken, false, kNow);
    if (kind == kOrvoCycled || kind == kOrvoSettled) road.MarkCycled();
    if (kind == kOrvoReordered || kind == kOrvoMainsEarly) {
      road.Expire(LIMTIMER_OPBAT, true, S::kTaken, false, kNow);
      ApplyAt(road, A::kNoteMainsEarly, 1000);
    }
    if (kind == kOrvoReordered) ApplyAt(road, A::kNoteMainsOrder, 1000);
    if (kind == kOrvoSettled) ApplyAt(road, A::kNoteSettle, 5000);
    if (kind == kOffOnMains) {
      road.Expire(LIMTIMER_OPBAT, true, S::kOff, false, kNow);
      ApplyAt(road, A::kNoteOffOnMains, 1000);
    }
    if (kind == kRestoredOwed || kind == kRestoredTaken || kind == kRestoredOrvoTaken) {
      ShutdownRoad before;
      before.Expire(LIMTIMER_OPBAT, true, kind == kRestoredOwed ? S::kOwed : S::kTaken, false, kNow);
      RoadRecord record = before.Record();
      record.savedAt = kNow;
      EXPECT_STREQ(Start(road, &record, kNow, 1000, true), "B2");
    }
    if (kind == kRestoredUnknown) {
      ShutdownRoad before;
      before.Expire(LIMTIMER_OPBAT, true, S::kOrdering, false, kNow);
      GiveOrder(before, kNow - 2, 0, 20);
      RoadRecord record = before.Record();
      record.savedAt = kNow;
      EXPECT_STREQ(Start(road, &record, kNow, 1000, true), "B2");
    }
    if (kind == kOrderingDark || kind == kOrderingDarkUnknown || kind == kOrderingDarkFailed) {
      road.Expire(LIMTIMER_OPBAT, true, S::kOrdering, false, kNow);
      GiveOrder(road, kNow, 0, 20);
      if (kind != kOrderingDarkUnknown) road.NoteAttempt(kind == kOrderingDark, 1000);
      road.NoteSilent(3000);
    }
    if (kind == kPowerOnFailed) {
      road.Expire(LIMTIMER_OPBAT, true, S::kTaken, false, kNow);
      road.NotePowerOnResult(false, 0, -1);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShutdownRoad road;
    setUp(road, c.road);
    const S before = road.Stage();
    RoadFact fact;
    fact.kind = c.kind;
    fact.unit = c.unit;
    fact.timer = c.timer;
    fact.left = c.left;
    fact.orders = c.orders;
    fact.canOrder = c.canOrder;
    fact.canPowerOn = c.canPowerOn;
    fact.done = c.done;
    fact.now = 7000;
    const RoadStep step = road.On(fact);
    EXPECT_STREQ(step.row, c.row);
    EXPECT_EQ(step.next, c.next);
    EXPECT_EQ(step.actions, c.actions);
    EXPECT_EQ(road.Stage(), before) << "the road decides; the monitor carries the step out";
    for (A a : step.actions) {
      if (a == A::kLog || a == A::kLogOrder) EXPECT_NE(step.line, nullptr);
    }
  }

  // Every row of the table holds for some road and some image the monitor builds: the
  // images of every combination of the driver's bits and the road's times, every fact.
  std::vector<bool> reached(RoadTableRows(), false);
  const char* const words[] = {"silent", "mains", "standby", "countdown", "low", "orvo",
                               "passed", "reached", "poweron-to-come", "counter", "dead"};
  constexpr int kWords = sizeof words / sizeof words[0];
  std::vector<ShutdownRoad> roads(kRoads);
  for (int kind = 0; kind < kRoads; ++kind) setUp(roads[kind], static_cast<Road>(kind));
  // The records a start meets: one of a road told, one that ended.
  ShutdownRoad recorded;
  recorded.Expire(LIMTIMER_OPBAT, true, S::kTaken, false, kNow);
  RoadRecord told = recorded.Record();
  told.savedAt = kNow;
  recorded.End();
  RoadRecord ended = recorded.Record();
  ended.savedAt = kNow;
  for (int bits = 0; bits < (1 << kWords); ++bits) {
    std::string text;
    for (int w = 0; w < kWords; ++w)
      if (bits & (1 << w)) text += std::string(words[w]) + " ";
    RoadFact fact;
    fact.unit = Built(text);
    for (int k = 0; k <= static_cast<int>(RoadFactKind::kStart); ++k)
      for (const auto& [timer, left] : {std::pair<int32_t, uint32_t>{-1, 0}, {LIMTIMER_OPBAT, 0}, {LIMTIMER_OPBAT, 5000}})
        for (int flags = 0; flags < 16; ++flags) {
          fact.kind = static_cast<RoadFactKind>(k);
          fact.timer = timer;
          fact.left = left;
          fact.orders = flags & 1;
          fact.canOrder = flags & 2;
          fact.canPowerOn = true;
          fact.done = flags & 4;
          fact.unit.published = !(flags & 8) || fact.unit.answers;
          fact.now = 7000;
          fact.record = (flags & 1) ? &told : (flags & 2) ? &ended : nullptr;
          fact.dateTime = kNow;
          for (const ShutdownRoad& road : roads) {
            const int index = road.On(fact).index;
            if (index >= 0) reached[index] = true;
            EXPECT_LE(RoadRowsHolding(road, fact).size(), 1u) << "the rows of a fact exclude each other";
          }
        }
  }
  for (int i = 0; i < RoadTableRows(); ++i) EXPECT_TRUE(reached[i]) << "row " << RoadRowId(i) << " never holds";
}

// The step carries what its moves need: the cause, whether the road began on battery, and
// the report's hold for an order given at the expiry.
TEST(ShutdownRoadTable, TheStepCarriesTheCauseTheBatteryAndTheHold) {
  ShutdownRoad road;
  RoadFact fact;
  fact.unit.answers = fact.unit.published = fact.unit.onBattery = true;
  fact.timer = LIMTIMER_BATBAIXA;
  fact.orders = fact.canOrder = true;
  RoadStep step = road.On(fact);
  EXPECT_EQ(step.cause, LIMTIMER_BATBAIXA);
  EXPECT_TRUE(step.battery);
  EXPECT_TRUE(step.hold) << "row 4: 1000 ms until the order was given";
  road.Expire(step.cause, step.battery, step.next, step.hold, kNow);
  EXPECT_FALSE(road.Settled());

  ShutdownRoad telling;
  telling.Tell(LIMTIMER_OPBAT);
  fact.unit.onBattery = false;
  fact.timer = LIMTIMER_OPBAT;
  step = telling.On(fact);
  EXPECT_STREQ(step.row, "16");
  EXPECT_TRUE(step.battery) << "a countdown told from the unit's own on battery";
  EXPECT_FALSE(step.hold);

  ShutdownRoad heard;
  fact.kind = RoadFactKind::kHeard;
  fact.unit.onBattery = fact.unit.countsDownToOff = true;
  fact.unit.lowBattery = false;
  step = heard.On(fact);
  EXPECT_STREQ(step.row, "H2");
  EXPECT_EQ(step.cause, LIMTIMER_OPBAT);
  fact.unit.lowBattery = true;
  step = heard.On(fact);
  EXPECT_STREQ(step.row, "H2");
  EXPECT_EQ(step.cause, LIMTIMER_BATBAIXA) << "a low battery tells its own countdown";
}

// The road's own notes: an attempt's result and a silent tick restart the 5 s spacing of
// the next repetition; the order again of rows 12 and 12a takes its power-on again.
TEST(ShutdownRoadTable, AnAttemptsResultAndASilentTickRestartTheSpacing) {
  ShutdownRoad road;
  road.Expire(LIMTIMER_MANUAL, false, RoadStage::kOrdering, false, kNow);
  GiveOrder(road, kNow, 0, 20);
  GiveOrder(road, kNow, 0, 20);
  RoadFact fact;
  fact.kind = RoadFactKind::kOrderTick;
  fact.unit.answers = fact.unit.published = true;
  fact.orders = fact.canOrder = fact.canPowerOn = true;
  road.NoteAttempt(false, 10000);
  fact.now = 14000;
  EXPECT_EQ(road.On(fact).row, nullptr) << "4 s after the attempt's result";
  fact.now = 15000;
  EXPECT_STREQ(road.On(fact).row, "10b");
  road.NoteSilent(14000);
  EXPECT_EQ(road.On(fact).row, nullptr) << "1 s after a silent tick";
  fact.now = 19000;
  EXPECT_STREQ(road.On(fact).row, "10b");

  road.NotePowerOnResult(true, 20000, kNow + 60);
  ApplyAt(road, RoadAction::kNoteGone, 5);
  road.Rearm();
  EXPECT_FALSE(road.OrderState().powerOnTaken) << "the power-on goes with the order again";
  EXPECT_EQ(road.OrderState().goneSince, 0u);
  road.NotePowerOnResult(false, 25000, -1);
  road.Rearm();
  EXPECT_FALSE(road.OrderState().powerOnFailed);
}

// A unit silent while it counts down is dark only while it was last seen counting, or since
// an order it was given, and a countdown it shows again, a new take or a new order clears it.
TEST(ShutdownRoad, ASilenceCountsAsDarkOnlyFromACountdownSeenOrAnOrderGiven) {
  ShutdownRoad road;
  road.Expire(LIMTIMER_OPBAT, true, RoadStage::kOrdering, false, kNow);
  road.NoteSilent(1000);
  EXPECT_FALSE(road.OrderState().dark) << "no order given yet";
  GiveOrder(road, kNow, 0, 20);
  road.NoteSilent(1500);
  EXPECT_TRUE(road.OrderState().dark) << "silent since its order";
  GiveOrder(road, kNow, 0, 20);
  EXPECT_FALSE(road.OrderState().dark) << "an order given again";
  road.Take(50000, kNow + 40, kNow);
  road.NoteSilent(2000);
  EXPECT_TRUE(road.OrderState().dark);
  road.Take(50000, kNow + 40, kNow);
  EXPECT_FALSE(road.OrderState().dark);
  ApplyAt(road, RoadAction::kNoteGone, 3000);
  road.NoteSilent(4000);
  EXPECT_FALSE(road.OrderState().dark) << "it had left its countdown before it went silent";
}

}  // namespace
