// Limit timers as the monitor runs them: what starts, switches, cancels and
// expires a countdown, the 1000 ms rule of the report, and the UPS shutdown
// that follows an expiry, as the fake driver journals it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "dateutils.h"
#include "monitor_fixture.h"

namespace srvtest {
namespace {

// Index of the first journal line that starts with prefix, -1 when none.
int JournalIndex(const std::vector<std::string>& journal, const std::string& prefix, int from = 0) {
  for (size_t i = static_cast<size_t>(from); i < journal.size(); ++i)
    if (journal[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  return -1;
}

TEST_F(MonitorTest, OnBatteryCountsDownReportsOneSecondAtTheEndAndShutsTheUpsDown) {
  StartMonitor({{"TIMERS.OPBAT", "4"}, {"UPS.NBSTANDBY", "1"}, {"UPS.NBSHUTDOWNDELAY", "90"}});
  const int32_t powerOn = GetDateTime() + 86400;
  WriteSchedule(ups + "poweron.rgt", {GetDateTime() - 100, powerOn});
  Ticks(2);
  State("estado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitReport(LIMTIMER_OPBAT));

  // The report counts down; in its last 1999 ms it says 1000 until the expiry is handled.
  uint32_t last = 4000, seen1000 = 0;
  bool decreasing = true;
  ASSERT_TRUE(WaitUntil([&] {
    auto r = Report();
    if (r.first != LIMTIMER_OPBAT) return false;
    if (r.second == 1000) ++seen1000;
    if (r.second > 0 && r.second < 2000 && r.second != 1000) decreasing = false;
    if (r.second == 0) return true;
    if (r.second > last) decreasing = false;
    last = r.second;
    return false;
  }, 8000));
  EXPECT_TRUE(decreasing);
  EXPECT_GT(seen1000, 0u);
  EXPECT_TRUE(HasEvent(EVT_EXPIRED_OPBAT));
  EXPECT_TRUE(HasEvent(EVT_UPS_SHUTDOWN));
  std::vector<int> after = EventsAfterStart();
  auto expired = std::find(after.begin(), after.end(), EVT_EXPIRED_OPBAT);
  ASSERT_NE(expired, after.end());
  ASSERT_NE(expired + 1, after.end());
  EXPECT_EQ(*(expired + 1), EVT_UPS_SHUTDOWN);

  std::vector<std::string> journal = Journal(ups);
  const int cancel = JournalIndex(journal, "ProgPowerOff -1");
  const int on = JournalIndex(journal, "ProgPowerOn ", std::max(cancel, 0));
  const int off = JournalIndex(journal, "ShutdownNoBreak 90 0", std::max(on, 0));
  ASSERT_GE(cancel, 0);
  ASSERT_GT(on, cancel);
  ASSERT_GT(off, on);
  int delay = 0, semrede = -1;
  ASSERT_EQ(std::sscanf(journal[on].c_str(), "ProgPowerOn %d %d", &delay, &semrede), 2);
  EXPECT_NEAR(delay, 86400, 10);
  EXPECT_EQ(semrede, 1);
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "UpsDL::ShutdownNoBreak(90)"), 1);
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "UpsDL::ProgPowerOn(delay = "), 1);

  // Handled once: the report keeps 0, nothing is ordered again.
  Ticks(4);
  EXPECT_EQ(Report(), std::make_pair(int32_t{LIMTIMER_OPBAT}, uint32_t{0}));
  EXPECT_EQ(CountEvent(EVT_EXPIRED_OPBAT), 1);
  // A cancel after the expiry does nothing.
  monitor.CancelLimitTimer();
  EXPECT_FALSE(HasEvent(EVT_CANCELLED));
  EXPECT_EQ(Report().first, LIMTIMER_OPBAT);
}

TEST_F(MonitorTest, WithoutUpsShutdownAnExpiryOnlyCancelsThePowerOff) {
  StartMonitor({{"TIMERS.MANUAL", "1"}, {"UPS.NBSHUTDOWN", "0"}});
  monitor.SetLimitTimerManual();
  ASSERT_TRUE(WaitEvent(EVT_EXPIRED_MANUAL));
  // The orders go to the unit from the command thread.
  EXPECT_TRUE(WaitUntil([&] { return JournalHas(ups, "ProgPowerOff -1"); }, 10000));
  EXPECT_FALSE(HasEvent(EVT_UPS_SHUTDOWN));
  monitor.Stop();  // gives every command handed over first
  for (const std::string& line : Journal(ups)) {
    EXPECT_EQ(line.rfind("ProgPowerOn", 0), std::string::npos);
    EXPECT_EQ(line.rfind("ShutdownNoBreak", 0), std::string::npos);
  }
}

TEST_F(MonitorTest, AManualExpiryOrdersTheShutdownWithTheManualFlag) {
  StartMonitor({{"TIMERS.MANUAL", "1"}});
  monitor.SetLimitTimerManual();
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "LimitTimer::StartTimer(id = 0)"), 1);
  ASSERT_TRUE(WaitEvent(EVT_UPS_SHUTDOWN));
  EXPECT_TRUE(WaitUntil([&] { return JournalHas(ups, "ShutdownNoBreak 120 1"); }, 10000));
  // No entry in poweron.rgt: a power-on 20 s after the order's switch-off, never one "at the
  // mains' return" (some units read it as never).
  EXPECT_TRUE(WaitUntil([&] { return JournalHas(ups, "ProgPowerOn 140 0"); }, 10000));
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "UpsDL::ProgPowerOn(delay = 140, semrede = 0)"), 1);
}

// Journal lines that are exactly `line`.
int JournalCount(const std::string& upsDir, const std::string& line) {
  const std::vector<std::string> journal = Journal(upsDir);
  return static_cast<int>(std::count(journal.begin(), journal.end(), line));
}

// The cases of the order tests each run on a UPS directory of their own.
class OrderTest : public MonitorTest {
 protected:
  // Stops the monitor and starts it on a new directory with these settings and unit state;
  // returns once the unit's first images are past (its connection resets the timers).
  void StartAnew(const Settings& settings, const std::string& state) {
    monitor.Stop();
    const std::string id = "00" + std::to_string(++cases_);
    ups = inst.AddUps(id, settings);
    State(state);
    ASSERT_EQ(monitor.Start(id.c_str()), 1) << Log();
    ASSERT_TRUE(WaitUntil([&] { return PublishedState().connected == 1; }, 5000));
    Ticks(2);
  }

 private:
  int cases_ = 0;
};

// A failed order is given again only after seconds (the unit's state read afresh in
// between), not at every tick, and the failure is one line.
TEST_F(MonitorTest, AFailedUpsShutdownOrderIsGivenAgainUntilItSucceeds) {
  StartMonitor({{"TIMERS.MANUAL", "1"}}, "result.ShutdownNoBreak=0\n");
  monitor.SetLimitTimerManual();
  ASSERT_TRUE(WaitEvent(EVT_UPS_SHUTDOWN));
  ASSERT_TRUE(WaitUntil([&] { return JournalCount(ups, "ShutdownNoBreak 120 1") >= 2; }, 30000))
      << "ordered again while the unit answers, runs no countdown and its output is on";
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "UpsDL::ShutdownNoBreak(120) : Error!"), 1) << "logged once";
  State("");  // the line is good again
  ASSERT_TRUE(WaitUntil([&] { return CountLines(ups + "pwrsrv.log", "UpsDL::ShutdownNoBreak(120) : OK") == 1; },
                        30000));
  const int orders = JournalCount(ups, "ShutdownNoBreak 120 1");
  EXPECT_LE(orders, 6) << "a few orders, not one per tick";
  Ticks(3);
  EXPECT_EQ(JournalCount(ups, "ShutdownNoBreak 120 1"), orders) << "done once it went through";
  EXPECT_EQ(CountEvent(EVT_EXPIRED_MANUAL), 1);
  EXPECT_EQ(CountEvent(EVT_UPS_SHUTDOWN), 1);
}

// An order the driver reports failed is given again at most five times, and then given up
// with one line, when the unit cannot show that it took it: the mains are there (a manual
// order), or the unit does not show its countdown (an Orvo unit, family 10 or 13).
TEST_F(OrderTest, AnOrderThatKeepsFailingIsGivenUpAfterFiveMoreTries) {
  struct Case {
    const char* what;
    const char* state;
  };
  const Case cases[] = {
      {"mains present", ""},
      {"an Orvo unit on battery", "family=10\nestado.opBattery=1\nvInput=0\n"},
      {"an Orvo unit of family 13 on battery", "family=13\nestado.opBattery=1\nvInput=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartAnew({{"TIMERS.MANUAL", "1"}}, std::string("result.ShutdownNoBreak=0\n") + c.state);
    monitor.SetLimitTimerManual();
    ASSERT_TRUE(WaitUntil([&] { return CountLines(ups + "pwrsrv.log", "Ordem nao aceita pelo UPS") == 1; }, 90000))
        << Log();
    EXPECT_EQ(JournalCount(ups, "ShutdownNoBreak 120 1"), 6) << Log();
    EXPECT_EQ(CountLines(ups + "pwrsrv.log",
                         "UpsDL::ShutdownNoBreak(120) : Error! Ordem nao aceita pelo UPS apos 6 tentativas."),
              1)
        << Log();
    Ticks(35);  // longer than the spacing of two orders
    EXPECT_EQ(JournalCount(ups, "ShutdownNoBreak 120 1"), 6);
    EXPECT_EQ(CountLines(ups + "pwrsrv.log", "UpsDL::ShutdownNoBreak(120) : Error!"), 2) << Log();
  }
}

// A unit that shows its countdown, on battery, answering, its countdown not running and its
// output on, has not taken the order, whatever the driver said: it is ordered again, beyond
// the bound of the other cases, until it takes the order. Every order goes with its
// power-on: an order the unit takes is never without one that brings it back.
TEST_F(OrderTest, AUnitOnBatteryIsOrderedUntilItShowsItsCountdown) {
  struct Case {
    const char* what;
    const char* results;
  };
  const Case cases[] = {
      {"the order fails", "result.ShutdownNoBreak=0\nresult.ProgPowerOn=0\n"},
      {"the driver reports it done", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartAnew({{"TIMERS.OPBAT", "1"}}, c.results);
    WriteSchedule(ups + "poweron.rgt", {GetDateTime() + 3600});
    const std::string onBattery = "estado.opBattery=1\nvInput=0\n";
    State(c.results + onBattery);
    ASSERT_TRUE(WaitUntil([&] { return JournalCount(ups, "ShutdownNoBreak 120 0") >= 7; }, 90000)) << Log();
    EXPECT_EQ(CountLines(ups + "pwrsrv.log", "Ordem nao aceita pelo UPS"), 0) << Log();
    // Every order comes with a power-on programming, whatever the unit answered to the last.
    const std::vector<std::string> journal = Journal(ups);
    int orders = 0, powerOns = 0;
    for (const std::string& line : journal) {
      if (line.rfind("ProgPowerOn ", 0) == 0) ++powerOns;
      if (line == "ShutdownNoBreak 120 0") ++orders;
    }
    EXPECT_EQ(powerOns, orders) << "a power-on with every order";
    // It shows its countdown: taken, nothing more.
    State(onBattery + "estado.shutdownTimerActive=1\n");
    Ticks(3);
    const int given = JournalCount(ups, "ShutdownNoBreak 120 0");
    Ticks(35);
    EXPECT_EQ(JournalCount(ups, "ShutdownNoBreak 120 0"), given);
    EXPECT_EQ(CountEvent(EVT_UPS_SHUTDOWN), 1);
  }
}

// After the unit was silent the order waits five seconds of its answers (its state read
// afresh) before it is given again, however long ago the last attempt failed.
TEST_F(MonitorTest, AnOrderIsGivenAgainOnlyFiveSecondsAfterASilentUnitAnswers) {
  StartMonitor({{"TIMERS.MANUAL", "1"}}, "result.ShutdownNoBreak=0\n");
  Ticks(2);
  monitor.SetLimitTimerManual();
  ASSERT_TRUE(WaitUntil([&] { return CountLines(ups + "pwrsrv.log", "UpsDL::ShutdownNoBreak(120) : Error!") == 1; },
                        10000))
      << Log();
  State("result.ShutdownNoBreak=0\nestado.connected=0\n");
  WaitUntil([] { return false; }, 8000);  // longer than the spacing, shorter than a loss
  ASSERT_EQ(JournalCount(ups, "ShutdownNoBreak 120 1"), 1);
  const auto answers = std::chrono::steady_clock::now();
  State("result.ShutdownNoBreak=0\n");
  ASSERT_TRUE(WaitUntil([&] { return JournalCount(ups, "ShutdownNoBreak 120 1") == 2; }, 20000)) << Log();
  EXPECT_GE(std::chrono::steady_clock::now() - answers, std::chrono::milliseconds(4800));
}

// A unit without the command (a Vesk unit only talks) is neither ordered nor reported as
// refusing; its local power-off countdown is cancelled as for every unit.
TEST_F(MonitorTest, AUnitWithoutTheShutdownCommandIsNotOrdered) {
  // As the driver framework answers for such a unit.
  StartMonitor({{"TIMERS.MANUAL", "1"}},
               "family=3\ncaps=0x0015D6EF\nresult.ShutdownNoBreak=0\nresult.ProgPowerOn=0\n");
  Ticks(2);
  monitor.SetLimitTimerManual();
  ASSERT_TRUE(WaitEvent(EVT_EXPIRED_MANUAL));
  Ticks(35);
  monitor.Stop();  // gives every command handed over first
  EXPECT_FALSE(HasEvent(EVT_UPS_SHUTDOWN));
  for (const std::string& line : Journal(ups)) {
    EXPECT_EQ(line.rfind("ProgPowerOn", 0), std::string::npos);
    EXPECT_EQ(line.rfind("ShutdownNoBreak", 0), std::string::npos);
  }
  EXPECT_TRUE(JournalHas(ups, "ProgPowerOff -1"));
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "Error!"), 0) << Log();
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "tentativas"), 0) << Log();
}

// The driver reports the order failed, but the unit shows that it took it (its reply was
// lost): its countdown runs or its output is off. Another order would restart the
// countdown: it is never given. A unit that falls silent shows nothing: the order waits
// until the unit is heard again.
TEST_F(OrderTest, AFailedOrderIsNotGivenAgainWhenTheUnitShowsItTookIt) {
  struct Case {
    const char* what;
    const char* meanwhile;  // the unit's state during the spacing of two orders
    const char* then;       // and afterwards
  };
  const Case cases[] = {
      {"countdown running", "estado.shutdownTimerActive=1\n", nullptr},
      {"output off", "estado.opStandby=1\n", nullptr},
      {"silent, then its countdown runs", "estado.connected=0\n", "estado.shutdownTimerActive=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartAnew({{"TIMERS.MANUAL", "1"}}, "result.ShutdownNoBreak=0\n");
    monitor.SetLimitTimerManual();
    ASSERT_TRUE(WaitUntil([&] { return CountLines(ups + "pwrsrv.log", "UpsDL::ShutdownNoBreak(120) : Error!") == 1; },
                          10000))
        << Log();
    State(std::string("result.ShutdownNoBreak=0\n") + c.meanwhile);
    Ticks(35);  // longer than the spacing of two orders
    if (c.then) {
      State(std::string("result.ShutdownNoBreak=0\n") + c.then);
      Ticks(35);
    }
    EXPECT_EQ(JournalCount(ups, "ShutdownNoBreak 120 1"), 1) << Log();
    EXPECT_EQ(CountLines(ups + "pwrsrv.log", "o UPS recebeu a ordem"), 1) << Log();
  }
}

TEST_F(MonitorTest, AnExpiryInStandbyOnlyProgramsThePowerOn) {
  StartMonitor({{"TIMERS.MANUAL", "1"}}, "estado.opStandby=1\n");
  Ticks(2);
  monitor.SetLimitTimerManual();
  ASSERT_TRUE(WaitEvent(EVT_EXPIRED_MANUAL));
  // Its output off already: a power-on 20 s from now (no entry in poweron.rgt).
  EXPECT_TRUE(WaitUntil([&] { return JournalHas(ups, "ProgPowerOn 20 0"); }, 10000));
  EXPECT_FALSE(HasEvent(EVT_UPS_SHUTDOWN));
  monitor.Stop();  // gives every command handed over first
  EXPECT_FALSE(JournalHas(ups, "ProgPowerOff -1"));
  EXPECT_FALSE(JournalHas(ups, "ShutdownNoBreak 120 1"));
}

TEST_F(MonitorTest, LowBatteryWithAShorterTimerTakesOverTheReport) {
  StartMonitor({{"TIMERS.OPBAT", "300"}, {"TIMERS.BATBAIXA", "2"}, {"UPS.NBSHUTDOWN", "0"}});
  Ticks(2);
  State("estado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitReport(LIMTIMER_OPBAT));
  State("estado.opBattery=1\nvInput=0\nestado.lowBattery=1\n");
  ASSERT_TRUE(WaitReport(LIMTIMER_BATBAIXA));
  EXPECT_LE(Report().second, 2000u);
  ASSERT_TRUE(WaitEvent(EVT_EXPIRED_BATBAIXA, 5000));
  EXPECT_FALSE(HasEvent(EVT_EXPIRED_OPBAT));
}

TEST_F(MonitorTest, CancellingTheBatteryCountdownHoldsUntilTheNextBatteryRun) {
  StartMonitor({{"TIMERS.OPBAT", "300"}});
  Ticks(2);
  State("estado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitReport(LIMTIMER_OPBAT));
  monitor.CancelLimitTimer();
  EXPECT_EQ(Report().first, LIMTIMER_NONE);
  EXPECT_TRUE(HasEvent(EVT_CANCELLED));
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "LimitTimer::CancelTimer(id = 1)"), 1);
  Ticks(3);
  EXPECT_EQ(Report().first, LIMTIMER_NONE);

  State("");
  ASSERT_TRUE(WaitEvent(EVT_OFFBATTERY));
  State("estado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitReport(LIMTIMER_OPBAT));
  EXPECT_GT(Report().second, 290000u);
}

TEST_F(MonitorTest, CancellingTheManualCountdownWritesNoEvent) {
  StartMonitor({{"TIMERS.MANUAL", "20"}});
  monitor.SetLimitTimerManual();
  ASSERT_TRUE(WaitUntil([&] { return Report().second < 19800; }, 2000));
  monitor.SetLimitTimerManual();  // running: not restarted
  EXPECT_LT(Report().second, 19800u);
  monitor.CancelLimitTimer();
  EXPECT_EQ(Report().first, LIMTIMER_NONE);
  EXPECT_FALSE(HasEvent(EVT_CANCELLED));
  monitor.SetLimitTimerManual();
  EXPECT_EQ(Report().first, LIMTIMER_MANUAL);
  EXPECT_GT(Report().second, 19800u);
  // Cancelling with nothing reported logs the attempt and changes nothing.
  monitor.CancelLimitTimer();
  monitor.CancelLimitTimer();
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "LimitTimer::CancelTimer(id = -1)"), 1);
}

TEST_F(MonitorTest, TheRemoteControlCountsOnlyWhenItStaysOnOverASecond) {
  StartMonitor({{"TIMERS.MANUAL", "300"}});
  Ticks(2);
  State("estado.remoteControlActive=1\n");
  WaitUntil([] { return false; }, 600);
  State("");
  Ticks(8);
  EXPECT_FALSE(HasEvent(EVT_REMOTECONTROL));
  EXPECT_EQ(Report().first, LIMTIMER_NONE);

  State("estado.remoteControlActive=1\n");
  ASSERT_TRUE(WaitEvent(EVT_REMOTECONTROL));
  EXPECT_TRUE(WaitReport(LIMTIMER_MANUAL));
  EXPECT_EQ(CountEvent(EVT_REMOTECONTROL), 1);
}

TEST_F(MonitorTest, TheUpsCountdownAnnouncesTheProgrammedPowerOff) {
  StartMonitor({{"TIMERS.CONTREG", "300"}});
  const int32_t next = GetDateTime() + 3600;
  WriteSchedule(ups + "poweroff.rgt", {next});
  State("powerOffTimer=200\n");
  Ticks(3);
  EXPECT_EQ(Report().first, LIMTIMER_NONE);
  State("powerOffTimer=100\n");
  ASSERT_TRUE(WaitReport(LIMTIMER_CONTREG));
  auto powerOffs = [&] {
    std::vector<int> given;
    for (const std::string& line : Journal(ups)) {
      int seconds = 0;
      if (std::sscanf(line.c_str(), "ProgPowerOff %d", &seconds) == 1) given.push_back(seconds);
    }
    return given;
  };
  const size_t programmed = powerOffs().size();
  // Cancelled by a user: the UPS's power-off is programmed anew from the schedule.
  const int32_t before = GetDateTime();
  monitor.CancelLimitTimer();
  EXPECT_TRUE(HasEvent(EVT_CANCELLED));
  EXPECT_EQ(Report().first, LIMTIMER_NONE);
  ASSERT_TRUE(WaitUntil([&] { return powerOffs().size() > programmed; }, 60000));
  const int32_t after = GetDateTime();
  // The time left to the scheduled power-off, counted from a moment of the cancel, and
  // two minutes more.
  const int seconds = powerOffs().back();
  EXPECT_GE(seconds, next - after + 120);
  EXPECT_LE(seconds, next - before + 120);
  // Without the capability the UPS's value means nothing.
  monitor.Stop();
  StartMonitor({{"TIMERS.CONTREG", "300"}}, "powerOffTimer=100\ncap.powerOffTimer=0\n");
  Ticks(4);
  EXPECT_EQ(Report().first, LIMTIMER_NONE);
}

}  // namespace
}  // namespace srvtest
