// LimTimer: countdowns on the monotonic tick, the report of the soonest one,
// cancel and reset rules. The tick comes from a clock the test moves.
#include "limtimer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "srvtest_helper.h"
#include "thclass.h"

namespace {

// useClock sits between clock and timers on purpose: the timers are built with the manual clock in
// place and destroyed before it is withdrawn.
class LimTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { timers.SetTimerCount(LIMTIMER_COUNT); }

  std::pair<int32_t, uint32_t> Report() {
    // No test expects 99, so an output that GetTimerActive leaves unwritten shows up as a
    // mismatch.
    int32_t id = 99;
    uint32_t left = 99;
    timers.GetTimerActive(&id, &left);
    return {id, left};
  }

  srvtest::ManualClock clock;
  srvtest::ScopedClock useClock{&clock};
  LimTimer timers;
};

TEST_F(LimTimerTest, CountsDownAndStaysExpired) {
  timers.StartTimer(LIMTIMER_OPBAT, 3000);
  EXPECT_EQ(Report(), std::make_pair(int32_t{1}, uint32_t{3000}));
  clock.AdvanceMs(1250);
  EXPECT_EQ(Report(), std::make_pair(int32_t{1}, uint32_t{1750}));
  // 3000 - 1250 - 1749 leaves 1 ms, and the next millisecond brings it to 0. An expired timer is
  // still reported, with 0 left, until it is reset.
  clock.AdvanceMs(1749);
  EXPECT_EQ(Report().second, 1u);
  clock.AdvanceMs(1);
  EXPECT_EQ(Report(), std::make_pair(int32_t{1}, uint32_t{0}));
  // Expired: neither restarted by a new start nor moved by time.
  timers.StartTimer(LIMTIMER_OPBAT, 3000);
  clock.AdvanceMs(100000);
  EXPECT_EQ(Report(), std::make_pair(int32_t{1}, uint32_t{0}));
  timers.ResetTimer(LIMTIMER_OPBAT);
  EXPECT_EQ(Report(), std::make_pair(int32_t{-1}, 4294967295u));
}

TEST_F(LimTimerTest, ReportsTheSoonestCountdownAndTheLowerIdOnTies) {
  EXPECT_EQ(Report(), std::make_pair(int32_t{-1}, 4294967295u));
  timers.StartTimer(LIMTIMER_OPBAT, 300000);
  clock.AdvanceMs(1000);
  timers.StartTimer(LIMTIMER_BATBAIXA, 20000);
  EXPECT_EQ(Report(), std::make_pair(int32_t{2}, uint32_t{20000}));
  // Ids 2, 3 and 0 are started in that order with the same 20000 ms, so reporting 0 shows that the
  // id decides a tie and not the order of starting.
  timers.StartTimer(LIMTIMER_FALHA, 20000);
  timers.StartTimer(LIMTIMER_MANUAL, 20000);
  EXPECT_EQ(Report().first, 0);
  timers.ResetTimer(LIMTIMER_MANUAL);
  EXPECT_EQ(Report().first, 2);
  // An id of -1 resets the whole set, including the long countdown of id 1 that was hidden behind
  // the sooner ones.
  timers.ResetTimer(-1);
  EXPECT_EQ(Report().first, -1);
}

TEST_F(LimTimerTest, ACancelledTimerIsFrozenHiddenAndNotRestartable) {
  timers.StartTimer(LIMTIMER_OPBAT, 10000);
  timers.StartTimer(LIMTIMER_FALHA, 50000);
  clock.AdvanceMs(4000);
  timers.CancelTimer(LIMTIMER_OPBAT);
  // The cancelled timer would have had 6000 ms left and come first; instead id 3 is reported with
  // 50000 - 4000.
  EXPECT_EQ(Report(), std::make_pair(int32_t{3}, uint32_t{46000}));
  timers.StartTimer(LIMTIMER_OPBAT, 10000);
  clock.AdvanceMs(20000);
  EXPECT_EQ(Report().first, 3);
  // Only a reset makes it startable again.
  timers.ResetTimer(LIMTIMER_OPBAT);
  timers.StartTimer(LIMTIMER_OPBAT, 10000);
  // The full 10000 ms shows that the reset dropped the 6000 left at the cancel. Id 3 still has
  // 26000, so id 1 is the soonest.
  EXPECT_EQ(Report(), std::make_pair(int32_t{1}, uint32_t{10000}));
}

TEST_F(LimTimerTest, RunningTimersAreNotRestarted) {
  timers.StartTimer(LIMTIMER_MANUAL, 20000);
  clock.AdvanceMs(5000);
  timers.StartTimer(LIMTIMER_MANUAL, 20000);
  EXPECT_EQ(Report().second, 15000u);
}

TEST_F(LimTimerTest, IdsOutsideTheSetAreIgnored) {
  timers.StartTimer(LIMTIMER_COUNT, 1000);
  timers.StartTimer(100, 1000);
  EXPECT_EQ(Report().first, -1);
  timers.StartTimer(LIMTIMER_FALHA, 1000);
  timers.ResetTimer(LIMTIMER_COUNT);
  timers.CancelTimer(7);
  EXPECT_EQ(Report().first, 3);
  timers.SetTimerCount(-1);
  EXPECT_EQ(timers.GetTimerCount(), LIMTIMER_COUNT);
  // Shrinking the set to ids 0 and 1 takes the running id 3 out of the report.
  timers.SetTimerCount(2);
  EXPECT_EQ(Report().first, -1);
  timers.StartTimer(-1, 500);
  EXPECT_EQ(Report(), std::make_pair(int32_t{0}, uint32_t{500}));
}

TEST_F(LimTimerTest, CountdownsSurviveTheTickWrapAndLongLengths) {
  // The tick starts at 4294966795 and 1000 ms later has wrapped to 499. The elapsed time must
  // still come out as 1000, as unsigned 32-bit subtraction gives.
  clock.SetSteadyMs(0xFFFFFFFFull - 500);
  timers.StartTimer(LIMTIMER_OPBAT, 2000);
  clock.AdvanceMs(1000);  // past the 32-bit wrap
  EXPECT_EQ(Report().second, 1000u);
  // The longest settings (4294967 s) must not expire at once.
  timers.StartTimer(LIMTIMER_MANUAL, 4294967000u);
  clock.AdvanceMs(3000);
  EXPECT_EQ(Report(), std::make_pair(int32_t{1}, uint32_t{0}));
  timers.ResetTimer(LIMTIMER_OPBAT);
  EXPECT_EQ(Report(), std::make_pair(int32_t{0}, uint32_t{4294964000u}));
}

}  // namespace
