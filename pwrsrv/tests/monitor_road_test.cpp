// The rules of a monitor that meets its unit (at start, after a restart): what the unit
// shows and what the last run's event log says, as the fake driver plays them. The fake
// driver's first images fail ("unread"), as a real driver's do while it identifies the
// unit, so the first image the monitor gets is a unit heard.
#include <gtest/gtest.h>

#include "dateutils.h"
#include "korinst.h"
#include "monitor_fixture.h"
#include "rgtlog.h"

namespace srvtest {
namespace {

// Journal lines that begin with `prefix`.
int JournalStarts(const std::string& upsDir, const std::string& prefix) {
  int n = 0;
  for (const std::string& line : Journal(upsDir)) n += line.rfind(prefix, 0) == 0;
  return n;
}

class RoadTest : public MonitorTest {
 protected:
  // Starts the monitor on a new directory whose event log holds `logged` (date-time,
  // event) and whose unit shows `state` from its fourth image on.
  void StartWithLog(const Settings& settings, const std::vector<std::pair<int32_t, int16_t>>& logged,
                    const std::string& state) {
    monitor.Stop();
    const std::string id = "00" + std::to_string(++cases_);
    ups = inst.AddUps(id, settings);
    std::string log;
    for (const auto& entry : logged) log += korinst::MakeRgtEntry(entry.first, entry.second);
    WriteFile(ups + "logevt.rgt", log);
    State("unread=3\n" + state);
    ASSERT_EQ(monitor.Start(id.c_str()), 1) << Log();
    ASSERT_TRUE(WaitUntil([&] { return PublishedState().connected == 1; }, 10000)) << Log();
  }

 private:
  int cases_ = 0;
};

// A unit counting down to off with the mains present is no road of a mains failure: no
// agent is told anything, and the unit's programming (its power-on included) stays.
TEST_F(RoadTest, AUnitCountingDownOnMainsIsLeftAloneAndReportsNothing) {
  StartWithLog({{"TIMERS.OPBAT", "2"}}, {}, "estado.shutdownTimerActive=1\n");
  EXPECT_TRUE(WaitUntil([&] { return CountLines(ups + "pwrsrv.log", "O UPS conta para desligar com a rede") == 1; },
                        10000))
      << Log();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Report().first, LIMTIMER_NONE) << "nothing reported with the mains present";
    Ticks(1);
  }
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "O UPS ja' conta"), 0) << Log();
  EXPECT_EQ(JournalStarts(ups, "ProgPowerOff"), 0) << "no cancel that would erase the power-on";
}

// An Orvo unit (family 10) cannot show its countdown: a logged order counts as taken only
// while nothing after it says otherwise and within its delay. Otherwise the unit, on
// battery with its battery low and its output on, is ordered.
TEST_F(RoadTest, AnOrvoUnitsLoggedOrderCountsOnlyWhileNothingAfterItSaysOtherwise) {
  const Settings settings{{"TIMERS.OPBAT", "2"}, {"TIMERS.BATBAIXA", "1"}, {"UPS.NBSHUTDOWNDELAY", "60"}};
  const std::string orvo = "family=10\nestado.opBattery=1\nestado.lowBattery=1\nvInput=0\n";
  const int32_t now = GetDateTime();
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int16_t>> logged;
    bool ordered;
  };
  const Case cases[] = {
      {"the order, then a restart: taken", {{now - 10, 38}, {now - 9, 45}, {now - 8, 1}}, false},
      {"the mains back after it", {{now - 10, 38}, {now - 9, 45}, {now - 8, 11}, {now - 7, 1}}, true},
      {"stand-by after it", {{now - 10, 38}, {now - 9, 45}, {now - 8, 12}, {now - 7, 1}}, true},
      {"stand-by ended after it", {{now - 10, 38}, {now - 9, 45}, {now - 8, 13}, {now - 7, 1}}, true},
      {"a cancel after it", {{now - 10, 38}, {now - 9, 45}, {now - 8, 50}, {now - 7, 1}}, true},
      {"a whole off/on cycle and a new failure",
       {{now - 10, 38}, {now - 9, 45}, {now - 8, 1}, {now - 7, 0}, {now - 6, 32}, {now - 5, 31}, {now - 4, 10},
        {now - 4, 24}, {now - 3, 26}, {now - 2, 1}},
       true},
      {"stamped an hour ahead", {{now + 3600, 38}, {now + 3601, 45}, {now + 3602, 1}}, true},
      {"a later end without its order",
       {{now - 20, 38}, {now - 19, 45}, {now - 18, 1}, {now - 17, 0}, {now - 5, 38}, {now - 4, 1}}, true},
      {"older than its delay", {{now - 200, 38}, {now - 199, 45}, {now - 198, 1}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartWithLog(settings, c.logged, orvo);
    if (c.ordered) {
      EXPECT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 60") > 0; }, 30000)) << Log();
    } else {
      EXPECT_TRUE(WaitUntil([&] { return Report() == std::make_pair(int32_t{LIMTIMER_BATBAIXA}, 0u); }, 10000))
          << Log();
      Ticks(40);  // longer than a countdown and the wait of an order
      EXPECT_EQ(JournalStarts(ups, "ShutdownNoBreak"), 0) << Log();
      EXPECT_EQ(CountLines(ups + "pwrsrv.log", "O UPS ja' conta para desligar"), 1) << Log();
    }
  }
}

class RoadClockTest : public RoadTest {
 protected:
  JumpClock clock;
  ScopedClock useClock{&clock};
};

// A manual road (the mains present all along) owes nothing once the unit took its order:
// the unit heard again after a loss, on mains without a countdown, ends it as a new
// connection always did, and the report clears.
TEST_F(RoadClockTest, AManualRoadEndsWhenTheUnitIsHeardAgainWithoutACountdown) {
  StartMonitor({{"TIMERS.MANUAL", "1"}});
  monitor.SetLimitTimerManual();
  ASSERT_TRUE(WaitUntil([&] { return Report() == std::make_pair(int32_t{LIMTIMER_MANUAL}, 0u); }, 10000)) << Log();
  ASSERT_TRUE(WaitUntil([&] { return JournalHas(ups, "ShutdownNoBreak 120 1"); }, 10000));
  Ticks(3);
  State("estado.connected=0\n");
  Ticks(3);
  clock.JumpMs(31000);
  ASSERT_TRUE(WaitEvent(EVT_DISCONNECTED));
  EXPECT_EQ(Report(), std::make_pair(int32_t{LIMTIMER_MANUAL}, 0u)) << "the road goes on through the loss";
  State("");
  ASSERT_TRUE(WaitEvent(EVT_CONNECTED));
  EXPECT_TRUE(WaitUntil([&] { return Report().first == LIMTIMER_NONE; }, 5000)) << Log();
}

}  // namespace
}  // namespace srvtest
