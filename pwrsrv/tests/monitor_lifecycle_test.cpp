// SrvClass start and stop: directory resolution, start and stop records, the
// recovery record of a run that ended without stopping, failures that leave
// the monitor stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "dateutils.h"
#include "monitor_fixture.h"

namespace srvtest {
namespace {

// Both ends of a normal run are checked from the files it leaves: the two event records, the order
// of the lines in pwrsrv.log and the driver's journal.
TEST_F(MonitorTest, StartWritesEventZeroAndStopAnAllZeroEventOne) {
  StartMonitor();
  EXPECT_TRUE(monitor.IsStarted());
  EXPECT_EQ(EventList(), std::vector<int>{EVT_START});
  const newlog_struct start = ReadLog(ups + "logevt.rgt").at(0);
  EXPECT_EQ(start.log.marker, 85);
  EXPECT_EQ(start.log.version, 2);
  // The start record holds -1 for family and model instead of values from a UPS image; the stop
  // record below holds 0 there.
  EXPECT_EQ(start.log.variaveis.family, -1);
  EXPECT_EQ(start.log.variaveis.model, -1);
  nb_estado_flags estado;
  std::memcpy(&estado, &start.log.estado, sizeof estado);
  // The whole flag word is compared, so the calibrated bit must be set and no other.
  EXPECT_EQ(NBBits(estado), 1u << NB_ESTADO_CALIBRATED);
  EXPECT_NEAR(start.time, GetDateTime(), 5);

  EXPECT_EQ(monitor.Stop(), 1);
  EXPECT_FALSE(monitor.IsStarted());
  auto records = ReadLog(ups + "logevt.rgt");
  ASSERT_EQ(records.size(), 2u);
  // Value-initialised, so every field not set below is zero; the memcmp then fails on a stop
  // record that carries any leftover reading.
  log_struct expected{};
  expected.marker = 85;
  expected.version = 2;
  expected.event = EVT_STOP;
  EXPECT_EQ(std::memcmp(&records[1].log, &expected, sizeof expected), 0);

  std::vector<std::string> lines = Lines(ups + "pwrsrv.log");
  const std::vector<std::string> expectedTexts = {
      "this::Start()", "KorCfgDL::GetPwrSrvConfig(" + ups + ")", "UpsDL::Load(" + inst.Dir() + "fakeups.so)",
      "UpsDL::Start(COMMDL = ", "LogClass::ReadReg(); LogClass::WriteReg()", "MonTimer::Start()",
      "MonTimer started.", "this::Stop()", "MonTimer::Stop()", "LogClass::WriteReg()",
      "LimitTimer::ResetTimer(-1)", "UpsDL::Stop(); UpsDL::Unload()"};
  // The scan only moves forward, which checks the order while allowing other lines in between. The
  // start's "LogClass::ReadReg(); LogClass::WriteReg()" line cannot satisfy the later
  // "LogClass::WriteReg()", because by then the scan has reached "MonTimer::Stop()". A missing
  // text runs the index to the end, so the texts after it fail as well.
  size_t at = 0;
  for (const std::string& text : expectedTexts) {
    while (at < lines.size() && lines[at].find(text) == std::string::npos) ++at;
    EXPECT_LT(at, lines.size()) << "missing or out of order: " << text << "\n" << Log();
  }
  EXPECT_TRUE(JournalHas(ups, "Stop"));
}

// The log is seeded with one record that is not a stop. Start must then append two: a stop record
// built from that last record, and its own start record.
TEST_F(MonitorTest, ARunWithoutStopGetsARecoveryRecordWithItsOwnTime) {
  ups = inst.AddUps("000");
  log_struct last{};
  last.marker = 85;
  last.version = 2;
  last.event = EVT_ONBATTERY;
  // A recognisable reading: finding 0.5 in the recovery record shows that it was copied from the
  // last record and not zeroed like an ordinary stop.
  last.variaveis.vInput = 0.5f;
  newlog_struct entry{1600000000, last};
  WriteFile(ups + "logevt.rgt", std::string(reinterpret_cast<const char*>(&entry), sizeof entry));
  ASSERT_EQ(monitor.Start("000"), 1);

  auto records = ReadLog(ups + "logevt.rgt");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].log.event, EVT_STOP);
  // The recovery record takes the time of the last record, not the time of this start.
  EXPECT_EQ(records[1].time, 1600000000);
  EXPECT_FLOAT_EQ(records[1].log.variaveis.vInput, 0.5f);
  EXPECT_EQ(records[2].log.event, EVT_START);

  // A log that ends with a stop record needs none.
  monitor.Stop();
  ASSERT_EQ(monitor.Start("000"), 1);
  EXPECT_EQ(Events(ups + "logevt.rgt"),
            (std::vector<int>{EVT_ONBATTERY, EVT_STOP, EVT_START, EVT_STOP, EVT_START}));
}

TEST_F(MonitorTest, DirectoryArgumentsNameTheSameDirectory) {
  ups = inst.AddUps("000");
  for (const std::string& arg : std::vector<std::string>{"000", "000/", inst.Dir() + "000", inst.Dir() + "000/"}) {
    ASSERT_EQ(monitor.Start(arg.c_str()), 1) << arg;
    EXPECT_EQ(monitor.GetUpsDir(), ups) << arg;
    // Needed before the next form of the path, since Start returns 0 while the monitor is running.
    monitor.Stop();
  }
  EXPECT_EQ(monitor.Start(nullptr), 0);
  EXPECT_EQ(monitor.Start("042"), 0);
  EXPECT_EQ(monitor.Start((inst.Dir() + "nowhere").c_str()), 0);
  // A failed start must not create the directory it was asked for.
  EXPECT_FALSE(FileExists(inst.Dir() + "042"));
}

TEST_F(MonitorTest, StartingTwiceIsRefusedAndStoppingTwiceWritesNothing) {
  StartMonitor();
  EXPECT_EQ(monitor.Start("000"), 0);
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "Monitoramento ja' iniciado!"), 1);
  EXPECT_TRUE(monitor.IsStarted());
  monitor.Stop();
  // Taken after the first Stop, so that the second one, which still returns 1, can be shown to add
  // neither a log line nor an event.
  const std::string log = Log();
  const size_t records = EventList().size();
  EXPECT_EQ(monitor.Stop(), 1);
  EXPECT_EQ(Log(), log);
  EXPECT_EQ(EventList().size(), records);
}

TEST_F(MonitorTest, ADriverThatNeverStartsIsTriedThreeTimes) {
  ups = inst.AddUps("000");
  SetFakeState(ups, "start=0\n");
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(monitor.Start("000"), 0);
  auto took = std::chrono::steady_clock::now() - begin;
  // Only a lower bound, so a slow machine cannot fail it; it shows that the three attempts are
  // spread over time.
  EXPECT_GE(took, std::chrono::milliseconds(5500));
  EXPECT_FALSE(monitor.IsStarted());
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "UpsDL::Start(COMMDL = " + inst.Dir() +
                                              "rs232.so, PORT = 1, CONFIGDIR = " + ups + ")"),
            3);
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "Erro ao iniciar monitoramento em UpsDL."), 1);
  // The start record is written only once the driver has started, so a failed start leaves no
  // event log.
  EXPECT_FALSE(FileExists(ups + "logevt.rgt"));
  // A later start, with the driver willing, runs.
  SetFakeState(ups, "");
  EXPECT_EQ(monitor.Start("000"), 1);
}

TEST_F(MonitorTest, StartFailuresAreLoggedAndLeaveTheMonitorStopped) {
  struct Case {
    Settings settings;
    const char* logText;
  } cases[] = {
      {{{"UPS.UPSDL", "nosuchdriver"}}, "Erro ao carregar biblioteca UpsDL: "},
      {{{"UPS.UPSDL", "../fakeups"}}, "Erro: nome de biblioteca invalido em UPSDL"},
      {{{"UPS.COMMDL", "/dev/x"}}, "Erro: nome de biblioteca invalido em COMMDL"},
  };
  // All cases reuse directory 000. Each expects a different text, so a count of 1 holds even if
  // the log keeps the lines of earlier cases.
  for (const Case& c : cases) {
    inst.AddUps("000", c.settings, false);
    ups = inst.UpsDir("000");
    EXPECT_EQ(monitor.Start("000"), 0);
    EXPECT_EQ(CountLines(ups + "pwrsrv.log", c.logText), 1) << Log();
    EXPECT_FALSE(monitor.IsStarted());
  }
}

TEST_F(MonitorTest, OperationsOfAStoppedMonitorDoNothing) {
  ups = inst.AddUps("000");
  nb_capabilities caps;
  nb_variaveis vars;
  nb_estado_flags state;
  nb_falha_flags fail;
  EXPECT_EQ(monitor.GetNBState(&caps, &vars, &state, &fail), 0);
  // Preset to 7 to show that the call writes both outputs, -1 and 1, even though it returns 0.
  int32_t id = 7;
  uint32_t left = 7;
  EXPECT_EQ(monitor.GetLimitTimer(&id, &left), 0);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(left, 1u);
  char status = 9;
  EXPECT_EQ(monitor.GetFullDischargeStatus(&status), 0);
  EXPECT_EQ(monitor.DischargeBattery(), 0);
  EXPECT_EQ(monitor.ChangeAutonomy(1), 0);
  EXPECT_EQ(monitor.ClearLog(), 0);
  monitor.SetLimitTimerManual();
  monitor.CancelLimitTimer();
  monitor.SetUpsVar(1, 0);
  monitor.DisableWriteEventLog();
  monitor.EnableWriteEventLog();
  // The calls above that return nothing are judged here: none of them may have reached the
  // driver's journal.
  EXPECT_TRUE(Journal(ups).empty());
}

// A restart of the same monitor (the restart request) begins as a fresh one: its first
// image is compared with nothing, so the last state of the previous run writes no event,
// gives no UPS command and resets no countdown.
TEST_F(MonitorTest, ARestartComparesItsFirstImageWithNothing) {
  StartMonitor({{"TIMERS.MANUAL", "2"}}, "estado.opStandby=1\n");
  // Stand-by must have been published before the stop; otherwise the first run would leave no
  // differing state for the restart to be wrongly compared with.
  ASSERT_TRUE(WaitUntil([&] { return PublishedState().opStandby == 1; }, 5000));
  Ticks(2);
  monitor.Stop();
  State("");
  // Counted between the stop and the restart, so that lines from this index on belong to the
  // second run.
  const size_t journal = Journal(ups).size();
  ASSERT_EQ(monitor.Start("000"), 1) << Log();
  monitor.SetLimitTimerManual();
  ASSERT_TRUE(WaitEvent(EVT_EXPIRED_MANUAL, 10000)) << "the countdown was not reset";
  const std::vector<int> all = EventList();
  // The reverse search finds the last start record and base() points just past it: in {START,
  // STOP, START, X} it gives X. Only the second run's events are counted below.
  const auto restart = std::find(all.rbegin(), all.rend(), EVT_START).base();
  EXPECT_EQ(std::count(restart, all.end(), EVT_CONNECTED), 0);
  EXPECT_EQ(std::count(restart, all.end(), EVT_STANDBY_END), 0);
  const std::vector<std::string> lines = Journal(ups);
  // Must be an ASSERT: with fewer lines than before, begin() + journal would lie past the end.
  ASSERT_GE(lines.size(), journal);
  EXPECT_LE(std::count(lines.begin() + static_cast<long>(journal), lines.end(), "ProgPowerOff -1"), 1)
      << "only the expiry's";
}

}  // namespace
}  // namespace srvtest
