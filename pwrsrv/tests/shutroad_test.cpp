// What the last run's event log says about its road (ReadLoggedRoad), row by row as the
// decisions' table of the shutdown road has them, and the road's own stage moves.
#include "shutroad.h"

#include <gtest/gtest.h>

#include "limtimer.h"

namespace {

constexpr int32_t kNow = 1700000000;
constexpr int32_t kDelay = 30;

TEST(LoggedRoad, AnEndedCountdownAndItsOrderCountOnlyUntilSomethingAfterThemSaysOtherwise) {
  struct Case {
    const char* what;
    std::vector<LoggedEvent> events;
    int32_t cause;
    int32_t orderedAt;
  };
  const Case cases[] = {
      {"empty log", {}, -1, 0},
      {"an end and its order, then a restart", {{38, kNow - 5}, {45, kNow - 4}, {1, kNow - 3}, {0, kNow - 2}},
       LIMTIMER_BATBAIXA, kNow - 4},
      {"an end without an order (the unit silent)", {{10, kNow - 20}, {36, kNow - 5}, {1, kNow - 3}},
       LIMTIMER_OPBAT, 0},
      {"the mains back after it", {{38, kNow - 5}, {45, kNow - 4}, {11, kNow - 3}}, -1, 0},
      {"stand-by after it", {{38, kNow - 5}, {45, kNow - 4}, {12, kNow - 3}}, -1, 0},
      {"stand-by ended after it", {{38, kNow - 5}, {45, kNow - 4}, {13, kNow - 3}}, -1, 0},
      {"a cancel after it", {{38, kNow - 5}, {45, kNow - 4}, {50, kNow - 3}}, -1, 0},
      {"a whole off/on cycle and a new failure",
       {{38, kNow - 9}, {45, kNow - 8}, {1, kNow - 7}, {0, kNow - 6}, {32, kNow - 5}, {31, kNow - 4}, {10, kNow - 3},
        {24, kNow - 3}, {26, kNow - 2}, {1, kNow - 1}},
       -1, 0},
      {"the unit lost after the order: the order unproven, the end still told",
       {{38, kNow - 5}, {45, kNow - 4}, {32, kNow - 3}, {1, kNow - 2}}, LIMTIMER_BATBAIXA, 0},
      {"stamped an hour ahead (clock set back)", {{38, kNow + 3600}, {45, kNow + 3601}}, -1, 0},
      {"a later end without its order", {{38, kNow - 20}, {45, kNow - 19}, {1, kNow - 18}, {0, kNow - 17},
                                          {38, kNow - 5}, {1, kNow - 4}},
       LIMTIMER_BATBAIXA, 0},
      {"the order older than its delay, the end still told", {{38, kNow - 40}, {45, kNow - 39}}, LIMTIMER_BATBAIXA,
       0},
      {"the end older than a minute and its delay", {{38, kNow - 61}, {45, kNow - 60}}, -1, 0},
      {"a manual end", {{37, kNow - 5}, {45, kNow - 4}}, LIMTIMER_MANUAL, kNow - 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LoggedRoad road = ReadLoggedRoad(c.events, kNow, kDelay);
    EXPECT_EQ(road.cause, c.cause);
    EXPECT_EQ(road.orderedAt, c.orderedAt);
  }
}

TEST(LoggedRoad, LooksAtTheLastSixtyFourRecordsOnly) {
  std::vector<LoggedEvent> events{{38, kNow - 5}, {45, kNow - 4}};
  for (int i = 0; i < 62; ++i) events.push_back({18, kNow - 3});
  EXPECT_EQ(ReadLoggedRoad(events, kNow, kDelay).cause, LIMTIMER_BATBAIXA);
  events.push_back({18, kNow - 3});
  EXPECT_EQ(ReadLoggedRoad(events, kNow, kDelay).cause, -1);
}

TEST(ShutdownRoad, TheReportHoldsTheCauseFromTheEndUntilTheRoadEnds) {
  ShutdownRoad road;
  EXPECT_EQ(road.Stage(), RoadStage::kIdle);
  EXPECT_TRUE(road.Counting());
  road.Tell(LIMTIMER_OPBAT);
  EXPECT_EQ(road.Stage(), RoadStage::kTelling);
  EXPECT_TRUE(road.Counting()) << "the computers are being told through a countdown";
  road.assumed = true;
  road.assumedUntil = 77;
  road.Expire(LIMTIMER_OPBAT, true, RoadStage::kTaken);
  EXPECT_TRUE(road.Told());
  EXPECT_EQ(road.Cause(), LIMTIMER_OPBAT);
  EXPECT_TRUE(road.assumed) << "what was known of the unit's order stays";
  EXPECT_EQ(road.assumedUntil, 77u);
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

}  // namespace
