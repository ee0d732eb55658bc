// The road's own stage moves, its record (what a start reads back) and the report hold,
// row by row as the decisions' table of the shutdown road has them.
#include "shutroad.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "limtimer.h"
#include "testfiles.h"

namespace {

constexpr int32_t kNow = 1700000000;

TEST(ShutdownRoad, TheReportHoldsTheCauseFromTheEndUntilTheRoadEnds) {
  ShutdownRoad road;
  EXPECT_EQ(road.Stage(), RoadStage::kIdle);
  EXPECT_TRUE(road.Counting());
  road.Tell(LIMTIMER_OPBAT);
  EXPECT_EQ(road.Stage(), RoadStage::kTelling);
  EXPECT_TRUE(road.Counting()) << "the computers are being told through a countdown";
  road.assumed = true;
  road.Expire(LIMTIMER_OPBAT, true, RoadStage::kTaken);
  EXPECT_TRUE(road.Told());
  EXPECT_EQ(road.Cause(), LIMTIMER_OPBAT);
  EXPECT_TRUE(road.assumed) << "what was known of the unit's order stays";
  EXPECT_TRUE(road.BatteryRoad());

  road.Expire(LIMTIMER_BATBAIXA, false, RoadStage::kOrdering);
  EXPECT_FALSE(road.assumed) << "a countdown of the monitor's own knows nothing of an earlier order";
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
  road.Expire(LIMTIMER_OPBAT, true, RoadStage::kOrdering, true);
  EXPECT_TRUE(road.Told());
  EXPECT_FALSE(road.Settled()) << "held before the order's cycle begins";
  road.NewOrderCycle(true);
  road.End();
  EXPECT_TRUE(road.Settled());
  road.NewOrderCycle(true);
  road.End();
  road.Expire(LIMTIMER_MANUAL, false, RoadStage::kTold);
  EXPECT_TRUE(road.Settled()) << "a road that orders nothing reports 0 ms at once";
}

// Every transition hands the road's record to the saver; the record says what a start needs.
TEST(ShutdownRoad, EveryTransitionSavesTheRecord) {
  ShutdownRoad road;
  std::vector<RoadRecord> saved;
  road.SetSaver([&](const RoadRecord& r) { saved.push_back(r); });
  road.Expire(LIMTIMER_BATBAIXA, true, RoadStage::kOrdering, true);
  ASSERT_EQ(saved.size(), 1u) << "one record for the expiry, none for its inner reset";
  EXPECT_EQ(saved.back().stage, static_cast<uint8_t>(RoadStage::kOrdering));
  EXPECT_EQ(saved.back().cause, LIMTIMER_BATBAIXA);
  EXPECT_EQ(saved.back().battery, 1);
  EXPECT_NE(saved.back().toldAt, 0);
  road.order.given = 1;
  road.NoteOrder(kNow);
  EXPECT_EQ(saved.back().orderedAt, kNow);
  EXPECT_EQ(saved.back().ordersGiven, 1);
  road.NotePowerOn(kNow + 1);
  EXPECT_EQ(saved.back().powerOnAt, kNow + 1);
  road.Take(5000, kNow + 30);
  EXPECT_EQ(saved.back().stage, static_cast<uint8_t>(RoadStage::kTaken));
  EXPECT_EQ(saved.back().deadlineAt, kNow + 30);
  EXPECT_NE(saved.back().takenAt, 0);
  EXPECT_EQ(saved.back().cycled, 0);
  road.MoveTo(RoadStage::kOff);
  EXPECT_EQ(saved.back().stage, static_cast<uint8_t>(RoadStage::kOff));
  EXPECT_EQ(saved.back().cycled, 1);
  const size_t before = saved.size();
  road.End();
  ASSERT_EQ(saved.size(), before + 1);
  EXPECT_EQ(saved.back().stage, static_cast<uint8_t>(RoadStage::kIdle)) << "the road's end ends the record";
}

TEST(RoadRecord, IsWrittenWholeAndReadBackOnlyWhenWhole) {
  korinst::TempDir dir;
  const std::string path = dir.file("shutroad.dat");
  ShutdownRoad road;
  road.Expire(LIMTIMER_OPBAT, true, RoadStage::kOwed);
  RoadRecord written = road.Record();
  written.savedAt = kNow;
  std::strcpy(written.bootId, "boot");
  ASSERT_TRUE(WriteRoadRecord(path, written));
  RoadRecord read{};
  ASSERT_TRUE(ReadRoadRecord(path, &read));
  EXPECT_EQ(std::memcmp(&read, &written, sizeof read), 0);
  const std::string whole = korinst::ReadFile(path);
  ASSERT_EQ(whole.size(), sizeof(RoadRecord));
  for (const std::string& bad : {whole.substr(0, 40), whole + "x", "XXXX" + whole.substr(4), std::string()}) {
    korinst::WriteFile(path, bad);
    EXPECT_FALSE(ReadRoadRecord(path, &read)) << bad.size();
  }
  EXPECT_FALSE(ReadRoadRecord(dir.file("none.dat"), &read));
}

// What a start takes from the record: a road whose computers were told goes on; a record
// that ended, that was only telling, or that is older than a day says nothing.
TEST(RoadRecord, AStartCarriesOnOnlyARoadWhoseComputersWereTold) {
  struct Case {
    const char* what;
    RoadStage stage;
    int32_t savedAt;
    bool sameBoot;
    bool restored;
    bool cycled;
  };
  const Case cases[] = {
      {"ended", RoadStage::kIdle, kNow - 5, true, false, false},
      {"telling", RoadStage::kTelling, kNow - 5, true, false, false},
      {"owed", RoadStage::kOwed, kNow - 5, true, true, false},
      {"ordering", RoadStage::kOrdering, kNow - 5, true, true, false},
      {"taken", RoadStage::kTaken, kNow - 5, true, true, false},
      {"off", RoadStage::kOff, kNow - 5, true, true, true},
      {"told", RoadStage::kTold, kNow - 5, true, true, false},
      {"taken, the computer booted since", RoadStage::kTaken, kNow - 5, false, true, true},
      {"older than a day", RoadStage::kTaken, kNow - 86401, true, false, false},
      {"a day ahead (the clock set back)", RoadStage::kTaken, kNow + 86401, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShutdownRoad before;
    before.Expire(LIMTIMER_BATBAIXA, true, RoadStage::kOrdering);
    before.order.given = 2;
    before.NoteOrder(kNow - 6);
    before.Take(0, kNow + 20);
    before.MoveTo(c.stage == RoadStage::kOff ? RoadStage::kOff : RoadStage::kTaken);
    RoadRecord record = before.Record();
    record.stage = static_cast<uint8_t>(c.stage);
    record.savedAt = c.savedAt;
    ShutdownRoad road;
    int saves = 0;
    road.SetSaver([&](const RoadRecord&) { ++saves; });
    EXPECT_EQ(road.Restore(record, kNow, 1000, c.sameBoot), c.restored);
    EXPECT_EQ(road.Stage(), c.restored ? c.stage : RoadStage::kIdle);
    if (!c.restored) continue;
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(road.Told());
    EXPECT_TRUE(road.Settled()) << "the computers were told: 0 ms at once";
    EXPECT_EQ(road.Cause(), LIMTIMER_BATBAIXA);
    EXPECT_TRUE(road.BatteryRoad());
    EXPECT_EQ(road.Cycled(), c.cycled);
    EXPECT_EQ(road.order.given, 2);
    EXPECT_TRUE(road.hasDeadline);
    EXPECT_EQ(road.deadline, 1000u + 20000u) << "the unit's countdown ends when the record said";
    EXPECT_EQ(road.assumed, c.stage == RoadStage::kTaken) << "a taken order not seen taken in this run";
  }
}

}  // namespace
