// Change detection and the event log: the events of state and failure
// changes in their order, history samples, the write pauses and clearing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "dateutils.h"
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
  // The samples wait in memory; a reader asks for them to be written out first.
  auto samples = [&] {
    monitor.FlushHistLog();
    return ReadLog(hour);
  };
  ASSERT_TRUE(WaitUntil([&] { return samples().size() >= 1; }, 60000));
  const auto t0 = std::chrono::steady_clock::now();
  const size_t n0 = samples().size();
  State("estado.lowBattery=1\n");
  ASSERT_TRUE(WaitEvent(EVT_LOWBATTERY));
  ASSERT_TRUE(WaitUntil([&] { return samples().size() >= n0 + 4; }, 60000));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const size_t added = samples().size() - n0;
  // Never more than one a second: a slow machine only gives fewer.
  EXPECT_LE(added, static_cast<size_t>(seconds) + 2);
  EXPECT_EQ(samples().back().log.event, EVT_LOWBATTERY);
  EXPECT_EQ(samples().back().log.marker, 85);
  EXPECT_FALSE(FileExists(ups + "logmes.rgt") && !ReadLog(ups + "logmes.rgt").empty());
}

// Storage wear: a full hour log is not rewritten for every sample. The samples
// of up to a minute are written out together, and at the latest by a flush
// (transfers, local copies) or the stop, each sample with the time it was taken.
TEST_F(MonitorTest, HistorySamplesAreWrittenOutTogether) {
  StartMonitor({{"UPS.HISTLOG", "1"}});
  const std::string hour = ups + "loghora.rgt";
  const int32_t started = GetDateTime();
  Ticks(16);  // three samples or more
  EXPECT_TRUE(ReadLog(hour).empty()) << "written before a minute had passed";
  monitor.FlushHistLog();
  const auto flushed = ReadLog(hour);
  ASSERT_GE(flushed.size(), 2u);
  for (size_t i = 0; i < flushed.size(); ++i) {
    EXPECT_GE(flushed[i].time, started);
    // A sample every five ticks, each its own, in order (how far apart depends on how
    // busy the machine is: each tick counts from the end of the one before).
    if (i > 0) { EXPECT_GT(flushed[i].time, flushed[i - 1].time) << i; }
  }
  Ticks(11);
  EXPECT_EQ(ReadLog(hour).size(), flushed.size());
  monitor.Stop();
  // The stop wrote out the samples taken since the flush.
  const auto stopped = ReadLog(hour);
  ASSERT_GE(stopped.size(), flushed.size() + 1);
  EXPECT_GT(stopped.back().time, flushed.back().time);
}

// An event log of the older 64-byte form (from an older generation of the
// monitor) stays readable: the start's records are added after the old ones,
// every record readable in order, the old ones converted.
TEST_F(MonitorTest, AnOlderFormEventLogIsCarriedOn) {
  ups = inst.AddUps("000");
  SetFakeState(ups, "");
  std::string older;
  const int16_t events[] = {0, 10, 11};
  for (int i = 0; i < 3; ++i) {
    uint8_t entry[68] = {};
    const int32_t time = 1500000000 + i;
    std::memcpy(entry, &time, 4);
    std::memcpy(entry + 4, &events[i], 2);
    entry[65] = 0x01;  // state bit 0
    older.append(reinterpret_cast<const char*>(entry), sizeof entry);
  }
  WriteFile(ups + "logevt.rgt", older);
  ASSERT_EQ(monitor.Start("000"), 1) << Log();
  monitor.Stop();
  LogClass log;
  log.SetFile((ups + "logevt.rgt").c_str());
  ASSERT_EQ(log.LoadFile(68), 6) << "3 older records, the recovery, the start, the stop";
  const int expected[] = {0, 10, 11, EVT_STOP, EVT_START, EVT_STOP};
  int32_t last = 0;
  for (int i = 0; i < 6; ++i) {
    int32_t t = 0;
    log_struct r;
    ASSERT_TRUE(log.ReadReg(i, &t, &r, 68));
    EXPECT_EQ(r.event, expected[i]) << i;
    EXPECT_EQ(r.marker, 0x55) << i;
    EXPECT_EQ(r.version, i < 3 ? 0 : 2) << i;
    EXPECT_GE(t, last) << i;
    last = t;
  }
  EXPECT_EQ(ReadFile(ups + "logevt.rgt").size(), 6u * 72);
}

class HistoryClockTest : public MonitorTest {
 protected:
  JumpClock clock;
  ScopedClock useClock{&clock};
};

// The samples reach the file by themselves once the oldest has waited a minute
// less a second: a crash loses at most the last minute.
TEST_F(HistoryClockTest, HistoryIsWrittenOutOnceTheOldestSampleIsAMinuteOld) {
  StartMonitor({{"UPS.HISTLOG", "1"}});
  const std::string hour = ups + "loghora.rgt";
  Ticks(6);
  EXPECT_TRUE(ReadLog(hour).empty());
  clock.JumpMs(59000);
  ASSERT_TRUE(WaitUntil([&] { return ReadLog(hour).size() >= 2; }, 30000));
  const size_t written = ReadLog(hour).size();
  Ticks(6);
  EXPECT_EQ(ReadLog(hour).size(), written) << "the next samples wait again";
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
  // Samples are written out in one replacement of the file: never over the limit.
  EXPECT_TRUE(WaitUntil([&] {
    monitor.FlushHistLog();
    auto hour = ReadLog(ups + "loghora.rgt");
    EXPECT_EQ(hour.size(), 3600u);
    return hour.back().time != 1600000000;
  }, 30000));
}

// A log file that is not the monitor's to write is reported and left as it
// is; the monitor runs on and writes its other logs.
TEST_F(MonitorTest, ALogThatIsNoPlainFileIsLeftAlone) {
  ups = inst.AddUps("000", {{"UPS.HISTLOG", "1"}});
  SetFakeState(ups, "");
  const std::string elsewhere = inst.Dir() + "elsewhere.rgt";
  WriteFile(elsewhere, "not a log");
  ASSERT_EQ(symlink(elsewhere.c_str(), (ups + "loghora.rgt").c_str()), 0);
  ASSERT_EQ(mkdir((ups + "logdia.rgt").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((ups + "logmes.rgt").c_str(), 0644), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (ups + "logevt.rgt").c_str()), 0);
  ASSERT_EQ(monitor.Start("000"), 1) << Log();
  Ticks(8);
  monitor.FlushHistLog();
  EXPECT_EQ(monitor.ClearLog(), 0);
  monitor.Stop();
  EXPECT_EQ(ReadFile(elsewhere), "not a log");
  struct stat st;
  for (const char* name : {"loghora.rgt", "logevt.rgt"}) {
    ASSERT_EQ(lstat((ups + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
  }
  ASSERT_EQ(lstat((ups + "logdia.rgt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(lstat((ups + "logmes.rgt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  const std::string log = Log();
  for (const std::string& line : {"Erro: log ignorado (link simbolico), o monitor segue sem ele: " + ups + "loghora.rgt",
                                 "Erro: log ignorado (diretorio), o monitor segue sem ele: " + ups + "logdia.rgt",
                                 "Erro: log ignorado (nao e' um arquivo comum), o monitor segue sem ele: " + ups + "logmes.rgt",
                                 "Erro: log ignorado (link simbolico), o monitor segue sem ele: " + ups + "logevt.rgt"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// A file that turns into a link while the monitor runs is left alone as well,
// and reported once.
TEST_F(MonitorTest, AHistoryLogReplacedByALinkIsLeftAlone) {
  StartMonitor({{"UPS.HISTLOG", "1"}});
  const std::string hour = ups + "loghora.rgt";
  monitor.FlushHistLog();
  const std::string elsewhere = inst.Dir() + "elsewhere.rgt";
  WriteFile(elsewhere, "not a log");
  unlink(hour.c_str());
  ASSERT_EQ(symlink(elsewhere.c_str(), hour.c_str()), 0);
  for (int i = 0; i < 3; ++i) {
    Ticks(6);
    monitor.FlushHistLog();
  }
  EXPECT_EQ(ReadFile(elsewhere), "not a log");
  struct stat st;
  ASSERT_EQ(lstat(hour.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  const std::string log = Log();
  const std::string line = "Erro: log ignorado (link simbolico)";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "reported more than once";
}

TEST_F(MonitorTest, WithoutHistoryNoHistoryFileIsTouched) {
  StartMonitor({{"UPS.HISTLOG", "0"}});
  Ticks(8);
  for (const char* name : {"loghora.rgt", "logdia.rgt", "logmes.rgt"})
    EXPECT_FALSE(FileExists(ups + name)) << name;
}

// A transfer of a log pauses the monitor's writes to it. The event log's events wait
// for the pause's end. The history log is not written meanwhile, but its samples are
// still taken: a flush while paused (another reader's) finds them, and so does the
// next write-out, so that a peer downloading the hour log in a loop cuts none of them.
TEST_F(MonitorTest, APausedEventLogDelaysEventsAndAPausedHistoryLogKeepsItsSamples) {
  StartMonitor({{"UPS.HISTLOG", "1"}});
  const std::string hour = ups + "loghora.rgt";
  Ticks(6);

  monitor.DisableWriteEventLog();
  // The pause writes out the samples taken so far, for the transfer.
  monitor.DisableWriteHistLog();
  const size_t samples = ReadLog(hour).size();
  EXPECT_GE(samples, 1u);
  Ticks(8);
  EXPECT_EQ(ReadLog(hour).size(), samples) << "nothing written while paused";
  EXPECT_TRUE(WaitUntil([&] {
    monitor.FlushHistLog();
    return ReadLog(hour).size() > samples;
  }, 30000)) << "the samples of the pause are taken";
  // An event holds the tick until the event log's pause ends.
  State("estado.noiseInput=1\n");
  Ticks(8);
  EXPECT_FALSE(HasEvent(EVT_NOISEINPUT));

  monitor.EnableWriteEventLog();
  ASSERT_TRUE(WaitEvent(EVT_NOISEINPUT));
  monitor.EnableWriteHistLog();
  const size_t paused = ReadLog(hour).size();
  EXPECT_TRUE(WaitUntil([&] {
    monitor.FlushHistLog();
    return ReadLog(hour).size() > paused;
  }, 30000));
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
