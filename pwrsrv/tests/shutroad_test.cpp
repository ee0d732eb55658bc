// The road's own stage moves, its record (what a start reads back) and the report hold.
// The table's answers are checked against the road's outcomes in road_rows_test.cpp.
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

// The record carries the unit's silence to the next start; that start's own silence, before
// it has heard the unit, is not the unit's.
TEST(ShutdownRoad, TheSilenceGoesOnAcrossAStartThatAddsNoneOfItsOwn) {
  ShutdownRoad before;
  before.Expire(LIMTIMER_OPBAT, true, RoadStage::kOrdering, false, kNow);
  GiveOrder(before, kNow, 0, 120);
  before.Take(120000, kNow + 120, kNow);
  std::vector<RoadRecord> saved;
  before.SetSaver([&](const RoadRecord& r) { saved.push_back(r); });
  before.NoteSilent(1000);
  ASSERT_FALSE(saved.empty()) << "the silence is written when it begins";
  EXPECT_EQ(saved.back().seen, kRoadSeenSilent | kRoadSeenSilentEarly) << "silent long before its deadline";
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent when the record was written" : "answering when it was written");
    RoadRecord record = before.Record();
    record.savedAt = kNow;
    if (!silent) record.seen = 0;
    ShutdownRoad road;
    ASSERT_STREQ(Start(road, &record, kNow + 1, 5000, true), "B2");
    ASSERT_TRUE(road.Unheard());
    EXPECT_EQ(road.OrderState().dark, silent);
    EXPECT_EQ(road.OrderState().darkEarly, silent);
    road.NoteSilent(5500);
    EXPECT_EQ(road.OrderState().dark, silent) << "the start has not heard the unit yet";
    road.MarkHeard();
    road.NoteSilent(6000);
    EXPECT_TRUE(road.OrderState().dark);
  }
}

}  // namespace
