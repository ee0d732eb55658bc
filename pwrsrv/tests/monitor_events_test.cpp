// Change detection and the event log: the events of state and failure
// changes in their order, history samples, the write pauses and clearing.
#include <gtest/gtest.h>

#include "monitor_fixture.h"

namespace srvtest {
namespace {

TEST_F(MonitorTest, MainsFailureAndReturnWriteTheirEventsAndRunOpbat) {
  StartMonitor({{"TIMERS.OPBAT", "300"}});
  Ticks(2);
  State("estado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitEvent(EVT_ONBATTERY, 2000));
  // The absent input is derived as low input voltage, in the same tick.
  ASSERT_TRUE(WaitEvent(EVT_LOWVINPUT, 1000));
  EXPECT_EQ(EventsAfterStart(), (std::vector<int>{EVT_ONBATTERY, EVT_LOWVINPUT}));
  // The countdown starts after the tick's events are written.
  ASSERT_TRUE(WaitReport(LIMTIMER_OPBAT));
  auto report = Report();
  EXPECT_EQ(report.first, LIMTIMER_OPBAT);
  EXPECT_GT(report.second, 290000u);
  EXPECT_LE(report.second, 300000u);
  const newlog_struct onBattery = ReadLog(ups + "logevt.rgt").at(1);
  EXPECT_FLOAT_EQ(onBattery.log.variaveis.vInput, 0);
  EXPECT_EQ(onBattery.log.variaveis.family, 1);  // fakeups' own family

  State("vInput=220\n");
  ASSERT_TRUE(WaitEvent(EVT_INPUT_NORMAL));
  EXPECT_EQ(EventsAfterStart(),
            (std::vector<int>{EVT_ONBATTERY, EVT_LOWVINPUT, EVT_OFFBATTERY, EVT_INPUT_NORMAL}));
  ASSERT_TRUE(WaitReport(LIMTIMER_NONE));
  EXPECT_EQ(Report().second, 4294967295u);
}

TEST_F(MonitorTest, StateBitsWriteTheirEventsInTheirOrder) {
  StartMonitor();
  Ticks(2);
  State("estado.opCheckup=1\nestado.noiseInput=1\nestado.lowFInput=1\nestado.shutdownTimerActive=1\n"
        "estado.noSyncInput=1\nestado.highVInput=1\nestado.fan=1\nestado.oldBattery=1\n");
  ASSERT_TRUE(WaitEvent(EVT_CHECKUP));
  EXPECT_EQ(EventsAfterStart(), (std::vector<int>{EVT_LOWFINPUT, EVT_NOSYNCINPUT, EVT_HIGHVINPUT,
                                                  EVT_NOISEINPUT, EVT_SHUTDOWNTIMER, EVT_CHECKUP}));
}

TEST_F(MonitorTest, FailureBitsWriteOneEventEachAndRunFalha) {
  StartMonitor({{"TIMERS.FALHA", "300"}});
  Ticks(2);
  State("falha.overTemp=1\nfalha.inverter=1\nfalha.tiristor=1\nfalha.lowVInput=1\n");
  ASSERT_TRUE(WaitEvent(EVT_FAIL_TIRISTOR));
  EXPECT_EQ(EventsAfterStart(),
            (std::vector<int>{EVT_OVERTEMP, EVT_OVERTEMP + 7, EVT_FAIL_LOWVINPUT, EVT_FAIL_TIRISTOR}));
  EXPECT_TRUE(WaitReport(LIMTIMER_FALHA));
  // One failure ends: the countdown goes on while another remains.
  State("falha.overTemp=1\n");
  Ticks(3);
  EXPECT_EQ(Report().first, LIMTIMER_FALHA);
  State("");
  ASSERT_TRUE(WaitReport(LIMTIMER_NONE));
  EXPECT_EQ(EventsAfterStart().size(), 4u);
}

TEST_F(MonitorTest, StandbyHidesTheBatteryRunAndItsEndResetsTheDetectors) {
  StartMonitor({{"TIMERS.OPBAT", "300"}});
  Ticks(2);
  State("estado.opStandby=1\nestado.opBattery=1\n");
  ASSERT_TRUE(WaitEvent(EVT_STANDBY));
  Ticks(2);
  EXPECT_FALSE(HasEvent(EVT_ONBATTERY));
  EXPECT_EQ(Report().first, LIMTIMER_NONE);
  // Leaving stand-by resets the detectors: the next image reads as new. Within
  // a tick, set bits come before cleared ones.
  State("estado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitEvent(EVT_ONBATTERY));
  Ticks(1);
  EXPECT_EQ(EventsAfterStart(), (std::vector<int>{EVT_STANDBY, EVT_LOWVINPUT, EVT_STANDBY_END,
                                                  EVT_CONNECTED, EVT_ONBATTERY, EVT_LOWVINPUT}));
  EXPECT_EQ(Report().first, LIMTIMER_OPBAT);
}

TEST_F(MonitorTest, AStartUpOfTheUpsWritesNothing) {
  StartMonitor({}, "estado.opStartup=1\nestado.opBattery=1\nvInput=0\n");
  Ticks(4);
  State("");
  Ticks(4);
  EXPECT_EQ(EventsAfterStart(), std::vector<int>{});
}

TEST_F(MonitorTest, HistoryGrowsOneRecordASecondAndCarriesTheLastEvent) {
  StartMonitor({{"UPS.HISTLOG", "1"}});
  const std::string hour = ups + "loghora.rgt";
  ASSERT_TRUE(WaitUntil([&] { return ReadLog(hour).size() >= 1; }, 3000));
  const auto t0 = std::chrono::steady_clock::now();
  const size_t n0 = ReadLog(hour).size();
  State("estado.lowBattery=1\n");
  ASSERT_TRUE(WaitEvent(EVT_LOWBATTERY));
  ASSERT_TRUE(WaitUntil([&] { return ReadLog(hour).size() >= n0 + 4; }, 8000));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const size_t added = ReadLog(hour).size() - n0;
  EXPECT_LE(added, static_cast<size_t>(seconds) + 2);
  EXPECT_EQ(ReadLog(hour).back().log.event, EVT_LOWBATTERY);
  EXPECT_EQ(ReadLog(hour).back().log.marker, 85);
  EXPECT_FALSE(FileExists(ups + "logmes.rgt") && !ReadLog(ups + "logmes.rgt").empty());
}

TEST_F(MonitorTest, LogsAreTrimmedToTheirLimitsAtStartAndAfterEachWrite) {
  ups = inst.AddUps("000", {{"UPS.HISTLOG", "1"}});
  struct Case {
    const char* name;
    size_t limit;
  } cases[] = {{"logevt.rgt", 1024}, {"loghora.rgt", 3600}, {"logdia.rgt", 3600}, {"logmes.rgt", 3600}};
  for (const Case& c : cases) {
    // More old records than the log keeps, the last one a stop record.
    newlog_struct entry{};
    entry.time = 1600000000;
    entry.log.marker = 85;
    entry.log.version = 2;
    entry.log.event = EVT_STOP;
    std::string bytes;
    for (size_t i = 0; i < c.limit + 10; ++i) bytes.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    WriteFile(ups + c.name, bytes);
  }
  ASSERT_EQ(monitor.Start("000"), 1);
  for (const Case& c : cases) EXPECT_EQ(ReadLog(ups + c.name).size(), c.limit) << c.name;
  EXPECT_EQ(EventList().back(), EVT_START);
  // A write appends and then trims, so a reader may catch one record more for a moment.
  EXPECT_TRUE(WaitUntil([&] {
    auto hour = ReadLog(ups + "loghora.rgt");
    return hour.back().time != 1600000000 && hour.size() == 3600;
  }, 3000));
}

TEST_F(MonitorTest, WithoutHistoryNoHistoryFileIsTouched) {
  StartMonitor({{"UPS.HISTLOG", "0"}});
  Ticks(8);
  for (const char* name : {"loghora.rgt", "logdia.rgt", "logmes.rgt"})
    EXPECT_FALSE(FileExists(ups + name)) << name;
}

TEST_F(MonitorTest, APausedEventLogDelaysEventsAndAPausedHistoryLosesSamples) {
  StartMonitor({{"UPS.HISTLOG", "1"}});
  const std::string hour = ups + "loghora.rgt";
  ASSERT_TRUE(WaitUntil([&] { return ReadLog(hour).size() >= 1; }, 3000));

  monitor.DisableWriteEventLog();
  monitor.DisableWriteHistLog();
  const size_t samples = ReadLog(hour).size();
  State("estado.noiseInput=1\n");
  Ticks(8);
  EXPECT_FALSE(HasEvent(EVT_NOISEINPUT));
  EXPECT_EQ(ReadLog(hour).size(), samples);

  monitor.EnableWriteEventLog();
  ASSERT_TRUE(WaitEvent(EVT_NOISEINPUT));
  monitor.EnableWriteHistLog();
  EXPECT_TRUE(WaitUntil([&] { return ReadLog(hour).size() > samples; }, 3000));
}

TEST_F(MonitorTest, StopEndsAPauseThatWasLeftOn) {
  StartMonitor();
  monitor.DisableWriteEventLog();
  State("estado.noiseInput=1\n");
  Ticks(3);
  EXPECT_EQ(monitor.Stop(), 1);
  monitor.EnableWriteEventLog();
  EXPECT_EQ(EventList().back(), EVT_STOP);
}

TEST_F(MonitorTest, ClearLogEmptiesTheEventLog) {
  StartMonitor();
  ASSERT_EQ(EventList().size(), 1u);
  EXPECT_EQ(monitor.ClearLog(), 1);
  EXPECT_TRUE(EventList().empty());
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "LogClass::ClearFile()"), 1);
  Ticks(2);
  State("estado.noiseInput=1\n");
  ASSERT_TRUE(WaitEvent(EVT_NOISEINPUT));
  EXPECT_EQ(EventList(), std::vector<int>{EVT_NOISEINPUT});
}

}  // namespace
}  // namespace srvtest
