// The rules of a monitor that meets its unit (at start, after a restart): what the unit
// shows and what the road's record says, as the fake driver plays them. The fake driver's
// first images fail ("unread"), as a real driver's do while it identifies the unit, so the
// first image the monitor gets is a unit heard.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "dateutils.h"
#include "korinst.h"
#include "monitor_fixture.h"
#include "rgtlog.h"
#include "roadagent_helper.h"
#include "roadrecord_helper.h"
#include "shutroad.h"

namespace srvtest {
namespace {

// Journal lines that begin with `prefix`.
int JournalStarts(const std::string& upsDir, const std::string& prefix) {
  int n = 0;
  for (const std::string& line : Journal(upsDir)) n += line.rfind(prefix, 0) == 0;
  return n;
}

// The longest countdown that tells the computers of a unit found counting down.
constexpr uint32_t kTellMaxMsForTest = 10000;

// Counts the road's record written into place in a UPS directory (every write is renamed
// over it) from the moment it is made.
class RecordWrites {
 public:
  explicit RecordWrites(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The temporary file's move out too: the kernel merges a queued event with the one
    // before it when they are alike, and two writes' moves into place alone are.
    if (fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RecordWrites() {
    if (fd_ >= 0) close(fd_);
  }
  RecordWrites(const RecordWrites&) = delete;
  RecordWrites& operator=(const RecordWrites&) = delete;
  bool Watching() const { return fd_ >= 0; }
  int Count() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::strcmp(event->name, kRoadRecordFile) == 0) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

class RoadTest : public MonitorTest {
 protected:
  // Starts the monitor on a new directory whose road record is `recorded` (none when its
  // cause is -1) and whose unit shows `state` from its fourth image on.
  void StartWithRecord(const Settings& settings, const Recorded& recorded, const std::string& state) {
    monitor.Stop();
    const std::string id = "00" + std::to_string(++cases_);
    ups = inst.AddUps(id, settings);
    if (recorded.cause >= 0) { ASSERT_TRUE(WriteRecord(ups, recorded)); }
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
  StartWithRecord({{"TIMERS.OPBAT", "2"}}, {RoadStage::kIdle, -1, 0, 0}, "estado.shutdownTimerActive=1\n");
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

// An Orvo unit (family 10) cannot show its countdown: a recorded order counts as taken while
// the record holds a road whose computers were told, is younger than a day and its delay has
// not passed. Otherwise the unit, on battery with its battery low and its output on, is
// ordered.
TEST_F(RoadTest, AnOrvoUnitsRecordedOrderCountsOnlyWhileTheRecordHoldsIt) {
  const Settings settings{{"TIMERS.OPBAT", "2"}, {"TIMERS.BATBAIXA", "1"}, {"UPS.NBSHUTDOWNDELAY", "60"}};
  const std::string orvo = "family=10\nestado.opBattery=1\nestado.lowBattery=1\nvInput=0\n";
  const int32_t now = GetDateTime();
  struct Case {
    const char* what;
    Recorded recorded;
    bool ordered;
  };
  const Case cases[] = {
      {"taken, then a restart", {RoadStage::kTaken, LIMTIMER_BATBAIXA, now + 50, now - 8}, false},
      {"taken, from another boot (still on battery)", {RoadStage::kTaken, LIMTIMER_BATBAIXA, now + 50, now - 8, "x"},
       false},
      {"the road ended", {RoadStage::kIdle, LIMTIMER_BATBAIXA, now + 50, now - 8}, true},
      {"only telling", {RoadStage::kTelling, LIMTIMER_BATBAIXA, now + 50, now - 8}, true},
      {"no record", {RoadStage::kIdle, -1, 0, 0}, true},
      {"older than a day", {RoadStage::kTaken, LIMTIMER_BATBAIXA, now - 86350, now - 86401}, true},
      {"owed", {RoadStage::kOwed, LIMTIMER_BATBAIXA, 0, now - 8}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartWithRecord(settings, c.recorded, orvo);
    if (c.ordered) {
      EXPECT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 60") > 0; }, 30000)) << Log();
    } else {
      EXPECT_TRUE(WaitUntil([&] { return Report() == std::make_pair(int32_t{LIMTIMER_BATBAIXA}, 0u); }, 10000))
          << Log();
      Ticks(40);  // longer than a countdown and the wait of an order
      EXPECT_EQ(JournalStarts(ups, "ShutdownNoBreak"), 0) << Log();
      EXPECT_EQ(CountLines(ups + "pwrsrv.log", "Desligamento em curso retomado do registro"), 1) << Log();
    }
  }
}

class RoadClockTest : public RoadTest {
 protected:
  // The mains fail with OPBAT and NBSHUTDOWNDELAY of 20 s: the countdown ends, the unit
  // takes its order and counts down, and the road is told.
  void IntoTheUnitsCountdown() {
    State("estado.opBattery=1\nvInput=0\n");
    ASSERT_TRUE(WaitUntil([&] { return Report().first == LIMTIMER_OPBAT; }, 10000)) << Log();
    clock.JumpMs(20000);
    ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 1; }, 10000)) << Log();
    State("estado.opBattery=1\nvInput=0\nestado.shutdownTimerActive=1\nshutdownTimer=20\n");
    ASSERT_TRUE(WaitUntil([&] { return Report() == std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u); }, 10000));
    Ticks(3);
  }
  // Past the road's spacing of its repeated orders, the unit on mains: no order more.
  void ExpectNoOrderAfterTheSpacing(int orders) {
    clock.JumpMs(ShutdownRoad::kReorderSpacingMs + 1000);
    Ticks(5);
    EXPECT_EQ(JournalStarts(ups, "ShutdownNoBreak"), orders) << "ordered with the mains present\n" << Log();
  }
  // The mains fail again (`unit`: the unit's other lines): a countdown the agents follow.
  void ExpectTheNextFailureCountsDown(const std::string& unit) {
    State(unit + "estado.opBattery=1\nvInput=0\n");
    std::pair<int32_t, uint32_t> first;
    // (A road still told reports its end at 0 ms until it ends.)
    ASSERT_TRUE(WaitUntil([&] {
      first = Report();
      return first.first == LIMTIMER_OPBAT && first.second != 0;
    }, 10000)) << "the next failure counts down\n" << Log();
    EXPECT_GT(first.second, 1000u) << "the next failure counts down";
  }

  // A unit dark on a mains failure's road, its one order given, is back on mains with its
  // output on and no countdown. Its order's deadline come (`pastDeadline`), it cycled unseen:
  // `line` in pwrsrv.log, the road ends, no order more and the next failure counts down.
  // Before it, nothing shows that it took the order: it is ordered again after the spacing.
  void ExpectBackOnMains(bool pastDeadline, const char* line) {
    if (pastDeadline) {
      // (Dark past its deadline, its output off, the report told nobody already.)
      EXPECT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kIdle && Report().first == LIMTIMER_NONE; },
                            10000))
          << "the road ends\n" << Log();
      EXPECT_EQ(CountLines(ups + "pwrsrv.log", line), 1) << Log();
      ExpectNoOrderAfterTheSpacing(1);
      ExpectTheNextFailureCountsDown("");
    } else {
      Ticks(3);
      clock.JumpMs(ShutdownRoad::kReorderSpacingMs + 1000);
      EXPECT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak") == 2; }, 10000))
          << "ordered again\n" << Log();
      EXPECT_EQ(Report(), std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u));
    }
  }

  // An Orvo unit with a power-on `powerOnIn` s ahead (an hour) fails over to battery, the
  // countdown ends and the unit takes its order (the driver reports it done).
  void OrvoOrderTaken(int32_t powerOnIn = 3600) {
    StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, {RoadStage::kIdle, -1, 0, 0},
                    "family=10\n");
    powerOnAt = GetDateTime() + powerOnIn;
    WriteSchedule(ups + "poweron.rgt", {powerOnAt});
    State("family=10\nestado.opBattery=1\nvInput=0\n");
    ASSERT_TRUE(WaitUntil([&] { return Report().first == LIMTIMER_OPBAT; }, 10000)) << Log();
    clock.JumpMs(20000);
    ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 1; }, 10000)) << Log();
    ASSERT_TRUE(WaitUntil([&] { return Report() == std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u); }, 10000));
  }

  int32_t powerOnAt = 0;  // the power-on of OrvoOrderTaken

  // The unit silent from before its order's deadline (20 s) until past it, within the loss's
  // 30 s.
  void SilentAcrossTheDeadline() {
    State("estado.connected=0\n");
    Ticks(3);
    clock.JumpMs(21000);
    Ticks(3);
  }

  // The stage the road's record holds (0xff: none readable).
  RoadStage RecordStage() {
    RoadRecord record{};
    return ReadRoadRecord(ups + kRoadRecordFile, &record) ? static_cast<RoadStage>(record.stage) : RoadStage{0xff};
  }
  // The road has noted the unit silent since its order (its record says so).
  bool RecordsSilence() {
    RoadRecord record{};
    return ReadRoadRecord(ups + kRoadRecordFile, &record) && (record.seen & kRoadSeenSilent) != 0;
  }

  JumpClock clock;
  ScopedClock useClock{&clock};
};

// A monitor that never orders its unit off (NBSHUTDOWN = 0) still tells the agents at the
// countdown's end (0 ms); no order nor its event reaches the unit, however long the road
// lasts, and the mains' return ends the road: the next failure counts down again.
TEST_F(RoadClockTest, WithoutTheUpsOrderTheAgentsAreToldAndTheMainsEndTheRoad) {
  StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWN", "0"}}, {RoadStage::kIdle, -1, 0, 0}, "");
  RoadAgent agent;
  const auto poll = [&] {
    const std::pair<int32_t, uint32_t> report = Report();
    agent.See(report.first, report.second, PublishedState().connected != 0);
  };
  State("estado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitUntil([&] { return Report().first == LIMTIMER_OPBAT && Report().second > 1000; }, 10000)) << Log();
  poll();
  clock.JumpMs(20000);
  ASSERT_TRUE(WaitUntil([&] {
    poll();
    return agent.shutdowns == 1;
  }, 10000)) << "told at the countdown's end\n" << Log();
  EXPECT_EQ(Report(), std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u));
  EXPECT_TRUE(WaitEvent(EVT_EXPIRED_OPBAT, 5000)) << Log();
  clock.JumpMs(ShutdownRoad::kReorderSpacingMs + 1000);
  Ticks(5);
  EXPECT_EQ(JournalStarts(ups, "ShutdownNoBreak"), 0) << "no order to the unit\n" << Log();
  EXPECT_FALSE(HasEvent(EVT_UPS_SHUTDOWN)) << Log();
  EXPECT_EQ(Report(), std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u)) << "the road goes on until the mains return";
  State("");
  ASSERT_TRUE(WaitUntil([&] {
    poll();
    return Report().first == LIMTIMER_NONE;
  }, 10000)) << "the mains' return ends the road\n" << Log();
  poll();
  EXPECT_EQ(agent.shutdowns, 1) << "once per road";
  EXPECT_FALSE(agent.acted) << "the agent's memory of the road ends with it";
  ExpectTheNextFailureCountsDown("");
}

// A start that carries a mains failure's road over from its record (this boot's, or another's:
// the computer went down during the road and booted with the mains back) and meets the unit
// on mains with its output on and no countdown, its order given and its deadline come, tells
// nobody and orders nothing: the report never says 0 ms, the road ends, and the next failure
// counts down. (An owed order survives the start: AnOwedOrderSurvivesAnyStart; so does one
// whose deadline is still to come, the road explorer's Lacr:FTRS and Lacr:FTRB.)
TEST_F(RoadClockTest, AStartThatMeetsTheUnitOnMainsTellsAndOrdersNothing) {
  const int32_t now = GetDateTime();
  struct Case {
    const char* what;
    Recorded recorded;
  };
  const Case cases[] = {
      {"ordering", {RoadStage::kOrdering, LIMTIMER_OPBAT, 0, now - 8}},
      {"taken, its deadline come", {RoadStage::kTaken, LIMTIMER_OPBAT, now - 2, now - 8}},
      {"taken, another boot", {RoadStage::kTaken, LIMTIMER_OPBAT, now - 2, now - 8, "another-boot"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartWithRecord({{"TIMERS.OPBAT", "20"}}, c.recorded, "");
    EXPECT_TRUE(WaitUntil([&] {
      EXPECT_NE(Report(), std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u)) << "told with the mains present";
      return Report().first == LIMTIMER_NONE;
    }, 10000)) << Log();
    EXPECT_EQ(CountLines(ups + "pwrsrv.log", "ao retomar o desligamento do registro"), 1) << Log();
    ExpectNoOrderAfterTheSpacing(0);
    EXPECT_EQ(Report().first, LIMTIMER_NONE);
    ExpectTheNextFailureCountsDown("");
  }
}

// A Lumora unit whose interface goes dark when its output goes off on battery, back on with
// the mains 5 s later (well within the 30 s loss): it cycled. One order, the road ends at its
// return, and the next failure counts down. Back without its countdown before its deadline,
// it did not cycle: it is ordered again so that it does.
TEST_F(RoadClockTest, AUnitDarkWhileItsOutputIsOffAndBackWithTheMainsHasCycled) {
  for (const bool pastDeadline : {true, false}) {
    SCOPED_TRACE(pastDeadline ? "back after its deadline" : "back before its deadline");
    StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, {RoadStage::kIdle, -1, 0, 0}, "");
    ASSERT_NO_FATAL_FAILURE(IntoTheUnitsCountdown());
    if (pastDeadline) clock.JumpMs(21000);
    State("estado.connected=0\n");  // the output off, and the interface with it
    Ticks(3);
    clock.JumpMs(5000);
    Ticks(2);
    State("");  // back on with the mains
    ExpectBackOnMains(pastDeadline, "voltou na rede apos ficar sem comunicacao alem");
  }
}

// A Lumora unit that takes its order and goes dark before the monitor has read its
// countdown, heard again on mains with its output on and no countdown once the order's
// deadline has come, cycled unseen: one order, the road ends and the next failure counts
// down. Heard so before its deadline, it showed nothing of the order: it is ordered again.
TEST_F(RoadClockTest, AUnitDarkBeforeItsCountdownWasReadAndBackWithTheMainsHasCycled) {
  for (const bool pastDeadline : {true, false}) {
    SCOPED_TRACE(pastDeadline ? "back after its deadline" : "back before its deadline");
    StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, {RoadStage::kIdle, -1, 0, 0}, "");
    State("estado.opBattery=1\nvInput=0\n");
    ASSERT_TRUE(WaitUntil([&] { return Report().first == LIMTIMER_OPBAT; }, 10000)) << Log();
    clock.JumpMs(20000);
    ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 1; }, 10000)) << Log();
    State("estado.connected=0\n");  // dark before its countdown was read
    Ticks(3);
    EXPECT_EQ(RecordStage(), RoadStage::kOrdering) << "its countdown was never seen";
    if (pastDeadline) clock.JumpMs(21000);
    Ticks(2);
    State("");  // back on with the mains
    ExpectBackOnMains(pastDeadline, "antes de mostrar a contagem");
  }
}

// A unit silent since it was last seen counting down (or, one that cannot show its
// countdown, since its order was taken) is still counted on to cut the power before its
// order's deadline; once the deadline has come its output is off, its interface dark with
// it, and a computer that starts then is told nothing. Not an Orvo unit silent from well
// before its deadline (a cable out): it says nothing of its output, and the road may order it
// again once it is heard.
TEST_F(RoadClockTest, AComputerThatStartsOnceADarkUnitsDeadlineHasComeIsToldNothing) {
  struct Case {
    const char* what;
    bool orvo;
    int silentBeforeDeadlineS;
    bool toldAfter;
  };
  const Case cases[] = {
      {"Lumora, dark as its deadline came", false, 2, false},
      {"Lumora, silent from 10 s before it", false, 10, false},
      {"Orvo, dark as its deadline came", true, 2, false},
      {"Orvo, silent from 10 s before it", true, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.orvo) {
      OrvoOrderTaken();
    } else {
      StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, {RoadStage::kIdle, -1, 0, 0}, "");
      IntoTheUnitsCountdown();
    }
    if (HasFatalFailure()) return;
    // Its deadline runs from the order taken (an Orvo unit's: from the driver's result).
    ASSERT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kTaken; }, 10000)) << Log();
    const std::pair<int32_t, uint32_t> told{LIMTIMER_OPBAT, 0u};
    clock.JumpMs((20 - c.silentBeforeDeadlineS) * 1000);
    Ticks(2);
    State(std::string(c.orvo ? "family=10\n" : "") + "estado.connected=0\n");
    ASSERT_TRUE(WaitUntil([&] { return RecordsSilence(); }, 10000)) << Log();
    EXPECT_EQ(Report(), told) << "before its deadline the unit still cuts the power";
    clock.JumpMs((c.silentBeforeDeadlineS + 1) * 1000);
    Ticks(3);
    if (c.toldAfter) {
      EXPECT_EQ(Report(), told) << Log();
    } else {
      EXPECT_EQ(Report().first, LIMTIMER_NONE) << Log();
    }
  }
}

// An Orvo unit shows its output off only by its output voltage. One that cancels its
// countdown when the mains return never switches its output off: past its delay it is
// ordered again (row 12o), with its power-on (the poweron.rgt entry's time), so that its
// output cycles; once it is off the report no longer tells anyone (a computer that boots
// then is not told), and once it is back on the road ends and the next failure counts down.
TEST_F(RoadClockTest, AnOrvoUnitThatCancelsItsCountdownAtTheMainsReturnIsOrderedAgain) {
  OrvoOrderTaken();
  if (HasFatalFailure()) return;
  State("family=10\n");  // the mains back, the countdown cancelled, the output on
  Ticks(3);
  EXPECT_EQ(Report(), std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u)) << "its delay has not passed: it cuts the power";
  clock.JumpMs(31000);  // its delay and the road's slack
  ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 2; }, 10000))
      << "ordered again\n" << Log();
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "sem ter desligado a saida"), 1) << Log();
  EXPECT_EQ(JournalStarts(ups, "ProgPowerOn"), 2) << "a power-on with each order\n" << Log();
  EXPECT_EQ(JournalStarts(ups, "ProgPowerOn -1"), 0) << Log();
  EXPECT_EQ(Report(), std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u)) << "it will cut the power";
  State("family=10\nvOutput=0\n");  // off at its delay
  EXPECT_TRUE(WaitUntil([&] { return Report().first == LIMTIMER_NONE; }, 10000))
      << "its output off: nobody is told any more\n" << Log();
  EXPECT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kOff; }, 10000)) << Log();
  State("family=10\n");  // on at its power-on
  EXPECT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kIdle; }, 10000)) << "the road ends\n" << Log();
  ExpectTheNextFailureCountsDown("family=10\n");
  clock.JumpMs(20000);
  EXPECT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 3; }, 10000)) << Log();
}

// The same unit silent across its deadline (a cable) after the mains' return, heard again
// with its output on and its one counter still running: had its output gone off, that
// counter would have brought it back and ended. It cancelled its countdown, and the counter
// left would switch it off: it is ordered again with its power-on, not counted cycled.
TEST_F(RoadClockTest, AnOrvoUnitSilentAfterCancellingItsCountdownIsOrderedAgain) {
  OrvoOrderTaken();
  if (HasFatalFailure()) return;
  State("family=10\npowerOffTimer=3590\n");  // the mains back, the countdown cancelled
  ASSERT_TRUE(WaitEvent(EVT_OFFBATTERY, 10000)) << Log();
  Ticks(2);  // (the road reads the tick's image after its events)
  State("family=10\nestado.connected=0\n");
  ASSERT_TRUE(WaitUntil([&] { return RecordsSilence(); }, 10000)) << Log();
  clock.JumpMs(25000);  // past its delay, within the loss's 30 s
  Ticks(3);
  State("family=10\npowerOffTimer=3560\n");
  clock.JumpMs(6000);
  ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 2; }, 10000))
      << "ordered again\n" << Log();
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "sem ter desligado a saida"), 1) << Log();
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "a saida conta como desligada"), 0) << Log();
  EXPECT_EQ(JournalStarts(ups, "ProgPowerOn"), 2) << "a power-on with each order\n" << Log();
}

// An Orvo unit heard on battery all along past its delay still looking on (row 14w: it
// answers while off as if on), its power-on ended there and lost (its counter stopped), back
// on mains looking on: what it shows says nothing, so it is ordered again with its power-on
// (row 13f), not counted cycled, and not left off with the mains present; once, and the road
// then ends as any other. (A unit never seen so whose counter stopped at the mains' return is
// on: it came on and ended it, and is counted cycled.)
TEST_F(RoadClockTest, AnOrvoUnitSeenLookingOnWhileOffIsOrderedAgainAtTheMainsReturn) {
  OrvoOrderTaken();
  if (HasFatalFailure()) return;
  Ticks(3);  // its order's result taken: its delay counts from then
  State("family=10\nestado.opBattery=1\nvInput=0\n");
  for (int i = 0; i < 4; ++i) {  // its delay and the road's slack, heard all along
    clock.JumpMs(10000);
    Ticks(3);
  }
  State("family=10\n");  // the mains back: the unit looks on, no counter running
  ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 2; }, 10000))
      << "ordered again\n" << Log();
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "sem a contagem de religamento, sem mostrar"), 1) << Log();
  EXPECT_EQ(JournalStarts(ups, "ProgPowerOn"), 2) << "a power-on with each order\n" << Log();
  EXPECT_EQ(JournalStarts(ups, "ProgPowerOn -1"), 0) << Log();
  State("family=10\npowerOffTimer=3600\n");  // its counter running again
  Ticks(3);
  clock.JumpMs(31000);  // the new order's delay and slack: counted cycled, waiting for its counter
  Ticks(5);
  EXPECT_EQ(JournalStarts(ups, "ShutdownNoBreak 20"), 2) << "ordered again only once\n" << Log();
  State("family=10\n");  // on at its power-on, its counter ended
  EXPECT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kIdle; }, 10000)) << "the road ends\n" << Log();
  ExpectTheNextFailureCountsDown("family=10\n");
}

// An Orvo unit back on at the mains' return before the power-on programmed for it keeps its
// one counter running, which some units take for a power-off at its end: the road settles it
// (row 14s: the power-off schedule as designed, a cancel without an entry in poweroff.rgt)
// before it ends, and the next failure counts down and is ordered at its end.
TEST_F(RoadClockTest, AnOrvoUnitBackOnBeforeItsPowerOnHasItsCounterSettled) {
  OrvoOrderTaken();
  if (HasFatalFailure()) return;
  // Off at its delay on battery, answering (its output voltage none): not ordered again.
  State("family=10\nestado.opBattery=1\nvInput=0\nvOutput=0\npowerOffTimer=3600\n");
  clock.JumpMs(31000);
  EXPECT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kOff; }, 10000)) << Log();
  Ticks(5);
  EXPECT_EQ(JournalStarts(ups, "ShutdownNoBreak"), 1) << "an output off is not ordered again\n" << Log();
  State("family=10\npowerOffTimer=3500\n");  // on at the mains' return, its counter running
  // (The unit heard at the start and the order had a cancel each.)
  ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ProgPowerOff -1") == 3; }, 10000))
      << "its counter settled\n" << Log();
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "contagem de religamento em curso"), 1) << Log();
  State("family=10\n");  // its counter stopped
  EXPECT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kIdle; }, 10000)) << "the road ends\n" << Log();
  EXPECT_EQ(JournalStarts(ups, "ShutdownNoBreak"), 1) << Log();
  ExpectTheNextFailureCountsDown("family=10\n");
  clock.JumpMs(20000);
  EXPECT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 2; }, 10000)) << Log();
}

// An Orvo unit on battery past its delay with its output on, silent across its deadline: its
// output went off and came back on at a return of the mains unseen, and they failed again.
// The road ends and the new failure counts down and is ordered (row 14b).
TEST_F(RoadClockTest, AnOrvoUnitOnBatteryWithItsOutputOnPastItsDelayCountsTheFailureAgain) {
  OrvoOrderTaken();
  if (HasFatalFailure()) return;
  Ticks(3);  // its order's result taken: its delay counts from then
  SilentAcrossTheDeadline();
  State("family=10\nestado.opBattery=1\nvInput=0\n");
  clock.JumpMs(10000);  // the road's slack
  EXPECT_TRUE(WaitUntil([&] {
    const std::pair<int32_t, uint32_t> r = Report();
    return r.first == LIMTIMER_OPBAT && r.second > 1000;
  }, 10000)) << "the new failure counts down\n" << Log();
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "O UPS voltou a bateria apos o prazo da ordem"), 1) << Log();
  clock.JumpMs(20000);
  EXPECT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 2; }, 10000)) << Log();
}

// The same unit heard on battery all along, looking on past its delay: no return of the
// mains came between, so its output went off at its deadline and it answers while off as if
// on (or it never took the order). The road holds, counts no new failure and gives no order
// on battery; with the mains back, its power-on's counter running, it is ordered again with
// its power-on (row 13u), which brings it back either way.
TEST_F(RoadClockTest, AnOrvoUnitHeardOnBatteryAllAlongPastItsDelayIsNotCountedAgain) {
  OrvoOrderTaken();
  if (HasFatalFailure()) return;
  State("family=10\nestado.opBattery=1\nvInput=0\npowerOffTimer=3600\n");
  Ticks(3);  // its order's result taken: its delay counts from then
  for (int i = 0; i < 4; ++i) {
    clock.JumpMs(10000);
    Ticks(3);
  }
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "O UPS voltou a bateria apos o prazo da ordem"), 0) << Log();
  EXPECT_EQ(Report(), std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u)) << Log();
  EXPECT_EQ(RecordStage(), RoadStage::kTaken) << Log();
  EXPECT_EQ(JournalStarts(ups, "ShutdownNoBreak"), 1) << Log();
  State("family=10\npowerOffTimer=3500\n");  // the mains back
  EXPECT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 2; }, 10000))
      << "ordered again\n" << Log();
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "com a contagem de religamento em curso, sem mostrar"), 1) << Log();
  EXPECT_EQ(JournalStarts(ups, "ProgPowerOn"), 2) << "a power-on with each order\n" << Log();
}

// An Orvo unit off with the mains back, its power-on's time just past and its counter still
// running (it counts in 5.9 s steps: it comes on up to a step late): the road holds until
// the unit is on, and that counter is never reported as a power-off countdown (CONTREG),
// which would tell the computers and order the unit off with the mains present.
TEST_F(RoadClockTest, AnOrvoUnitSwitchingOnAStepAfterItsPowerOnsTimeIsNoPowerOff) {
  OrvoOrderTaken(3);
  if (HasFatalFailure()) return;
  State("family=10\nvOutput=0\npowerOffTimer=3\n");  // the mains back, the unit off, its power-on to come
  Ticks(3);
  clock.JumpMs(31000);  // its delay and the road's slack
  ASSERT_TRUE(WaitUntil([&] { return GetDateTime() > powerOnAt + 1; }, 10000));
  Ticks(5);
  EXPECT_EQ(RecordStage(), RoadStage::kOff) << Log();
  State("family=10\n");  // on, its counter stopped
  bool powerOff = false;
  EXPECT_TRUE(WaitUntil([&] {
    powerOff = powerOff || Report().first == LIMTIMER_CONTREG;
    return RecordStage() == RoadStage::kIdle;
  }, 10000)) << "the road ends\n" << Log();
  EXPECT_FALSE(powerOff) << "reported as a power-off countdown\n" << Log();
  Ticks(5);
  EXPECT_EQ(Report().first, LIMTIMER_NONE) << Log();
  EXPECT_EQ(JournalStarts(ups, "ShutdownNoBreak"), 1) << Log();
}

// A unit in stand-by with the mains back (it forgot at their return what was programmed, or
// comes on only at a power-on programmed after it) is given a power-on with a time once it
// has stood so 5 s (row 14d), the first poweron.rgt entry or 20 s ahead; it is not ordered,
// and once on the road ends.
TEST_F(RoadClockTest, AUnitOffWithTheMainsBackIsGivenAPowerOnAfterTheirReturn) {
  for (const bool entry : {false, true}) {
    SCOPED_TRACE(entry ? "an entry in poweron.rgt" : "no entry");
    StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, {RoadStage::kIdle, -1, 0, 0}, "");
    if (entry) WriteSchedule(ups + "poweron.rgt", {GetDateTime() + 3600});
    ASSERT_NO_FATAL_FAILURE(IntoTheUnitsCountdown());
    State("estado.opBattery=1\nvInput=0\nestado.opStandby=1\n");  // off at its delay
    ASSERT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kOff; }, 10000)) << Log();
    EXPECT_EQ(Report().first, LIMTIMER_NONE) << "its output off: a computer that boots is not told";
    State("estado.opStandby=1\n");  // the mains back, the unit still off
    Ticks(3);
    EXPECT_EQ(JournalStarts(ups, "ProgPowerOn"), 1) << "not before it stood so 5 s";
    clock.JumpMs(ShutdownRoad::kReorderSpacingMs + 1000);
    ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ProgPowerOn") == 2; }, 10000)) << Log();
    EXPECT_EQ(JournalStarts(ups, "ProgPowerOn -1"), 0) << Log();
    if (!entry) { EXPECT_EQ(JournalStarts(ups, "ProgPowerOn 20 "), 1) << Log(); }
    EXPECT_EQ(CountLines(ups + "pwrsrv.log", "com a rede presente: a programacao de religamento"), 1) << Log();
    clock.JumpMs(ShutdownRoad::kReorderSpacingMs + 1000);
    Ticks(5);
    EXPECT_EQ(JournalStarts(ups, "ProgPowerOn"), 2) << "given once, taken\n" << Log();
    EXPECT_EQ(JournalStarts(ups, "ShutdownNoBreak"), 1) << Log();
    State("");  // on at its power-on
    EXPECT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kIdle; }, 10000)) << "the road ends\n" << Log();
    ExpectTheNextFailureCountsDown("");
  }
}

// The power-on that goes with an order is the first poweron.rgt entry 20 s or more after the
// unit's output goes off (the order's delay after it), not after the order: an entry within
// the delay would pass before the switch-off, and one just after it may come before it (an
// Orvo unit's counter ends up to two of its steps early; the order may reach the unit late).
TEST_F(RoadClockTest, ThePowerOnIsTheFirstEntryWellAfterTheSwitchOff) {
  StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, {RoadStage::kIdle, -1, 0, 0}, "");
  // Entries 10 s, 30 s and an hour ahead (the walk's jumps move the monotonic clock alone:
  // the order goes about now).
  const int32_t now = GetDateTime();
  WriteSchedule(ups + "poweron.rgt", {now + 10, now + 30, now + 3600});
  ASSERT_NO_FATAL_FAILURE(IntoTheUnitsCountdown());
  long delay = -2;
  for (const std::string& line : Journal(ups))
    if (line.rfind("ProgPowerOn ", 0) == 0) delay = std::atol(line.c_str() + 12);
  EXPECT_GT(delay, 3000) << "an entry within the order's delay, or 10 s after it, may pass before the switch-off\n"
                         << Log();
  EXPECT_LE(delay, 3600 + 5) << Log();
}

// A countdown started by a mains failure is that failure's road whatever the unit showed at
// its end: silent then (its cable out), heard again on mains with its output on, it is
// ordered with a power-on with a time; once its output cycled the road ends, and the next
// failure counts down, is told and ordered.
TEST_F(RoadClockTest, ACountdownEndedWithTheUnitSilentIsTheMainsFailuresRoad) {
  StartWithRecord({{"TIMERS.OPBAT", "60"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, {RoadStage::kIdle, -1, 0, 0}, "");
  State("estado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitUntil([&] { return Report().first == LIMTIMER_OPBAT; }, 10000)) << Log();
  State("estado.connected=0\n");  // silent past the loss (its state cleared) and the countdown's end
  Ticks(2);
  clock.JumpMs(31000);
  ASSERT_TRUE(WaitUntil([&] { return PublishedState().connected == 0; }, 10000)) << Log();
  clock.JumpMs(30000);
  ASSERT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kOwed; }, 10000)) << Log();
  Ticks(3);
  RoadRecord record{};
  ASSERT_TRUE(ReadRoadRecord(ups + kRoadRecordFile, &record));
  EXPECT_EQ(record.battery, 1) << "a mains failure's road";
  State("");  // heard with the mains back, its output on
  Ticks(3);
  clock.JumpMs(ShutdownRoad::kReorderSpacingMs + 1000);
  ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 1; }, 10000)) << Log();
  EXPECT_EQ(JournalStarts(ups, "ProgPowerOn 40 "), 1) << Log();
  State("estado.opStandby=1\n");  // off at its delay
  ASSERT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kOff; }, 10000)) << Log();
  State("");  // on at its power-on
  EXPECT_TRUE(WaitUntil([&] { return Report().first == LIMTIMER_NONE && RecordStage() == RoadStage::kIdle; }, 10000))
      << Log();
  ExpectTheNextFailureCountsDown("");
  clock.JumpMs(60000);
  EXPECT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 2; }, 10000)) << Log();
}

// An owed order survives any start, of this boot or another: met on mains with its output
// on, the unit is ordered with a power-on with a time (never "at the mains' return"), its
// output cycles, and the road ends.
TEST_F(RoadClockTest, AnOwedOrderSurvivesAnyStart) {
  for (const char* boot : {static_cast<const char*>(nullptr), "another-boot"}) {
    SCOPED_TRACE(boot == nullptr ? "this boot" : "another boot");
    Recorded recorded{RoadStage::kOwed, LIMTIMER_OPBAT, 0, GetDateTime() - 8};
    if (boot != nullptr) recorded.boot = boot;
    StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, recorded, "");
    clock.JumpMs(ShutdownRoad::kReorderSpacingMs + 1000);
    ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 1; }, 10000))
        << "the owed order\n" << Log();
    EXPECT_EQ(CountLines(ups + "pwrsrv.log", "ao retomar o desligamento do registro"), 0) << Log();
    EXPECT_EQ(JournalStarts(ups, "ProgPowerOn 40 "), 1) << Log();
    EXPECT_EQ(Report(), std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u)) << "the unit will cut the power";
    State("estado.opStandby=1\n");
    ASSERT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kOff; }, 10000)) << Log();
    State("");
    EXPECT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kIdle; }, 10000)) << Log();
    ExpectTheNextFailureCountsDown("");
  }
}

// A start that meets an order of an Orvo unit whose result the run before never took, written
// long ago, its deadline long past, the unit on mains with its output on: the ended countdown
// is not held at 0 ms for the road's slack (its deadline stays as far behind as it is): the
// road ends at once, nobody told. A computer booted within the order's delay (another boot's
// record, the unit still counting) is told: the unit will still cut its power.
TEST_F(RoadClockTest, AStartJudgesAnOrvoOrderByItsDeadlineAsRecorded) {
  const int32_t now = GetDateTime();
  {
    SCOPED_TRACE("an order whose result was never taken, long ago");
    StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, {RoadStage::kIdle, -1, 0, 0}, "");
    monitor.Stop();
    ShutdownRoad road;
    road.Expire(LIMTIMER_OPBAT, true, RoadStage::kOrdering, false, now - 3000);
    GiveOrder(road, now - 3000, 0, 20);
    RoadRecord record = road.Record();
    ASSERT_EQ(record.orderResult, kRoadOrderUnknown);
    record.savedAt = now - 3000;
    std::strncpy(record.bootId, ThisBoot().c_str(), sizeof record.bootId - 1);
    ASSERT_TRUE(WriteRoadRecord(ups + kRoadRecordFile, record));
    State("unread=3\nfamily=10\n");
    ASSERT_EQ(monitor.Start(monitor.GetUpsDir().c_str()), 1) << Log();
    EXPECT_TRUE(WaitUntil([&] {
      EXPECT_NE(Report(), std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u)) << "told with the mains present";
      return RecordStage() == RoadStage::kIdle;
    }, 10000)) << Log();
    EXPECT_EQ(JournalStarts(ups, "ShutdownNoBreak"), 0) << Log();
  }
  {
    SCOPED_TRACE("another boot within the order's delay");
    StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}},
                    {RoadStage::kTaken, LIMTIMER_OPBAT, GetDateTime() + 60, GetDateTime() - 2, "another-boot"},
                    "family=10\n");
    EXPECT_TRUE(WaitUntil([&] { return Report() == std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u); }, 10000))
        << "told: the unit will still cut the power\n" << Log();
    Ticks(10);
    EXPECT_EQ(RecordStage(), RoadStage::kTaken) << "the road does not end before its delay\n" << Log();
  }
}

// A unit that leaves its countdown when the mains return is ordered again (row 12a) with the
// mains present, and a power-on with a time goes with every order, the first one on battery
// included: the first entry of poweron.rgt after the unit's output goes off, else 20 s after
// the order's delay (one "at the mains' return" is never given: some units read it as never,
// and it would leave a Lumora unit off for as long as the mains stay).
TEST_F(RoadClockTest, TheOrderAgainOnMainsTakesOnlyAPowerOnWithATime) {
  for (const bool entry : {false, true}) {
    SCOPED_TRACE(entry ? "an entry in poweron.rgt" : "no entry");
    StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, {RoadStage::kIdle, -1, 0, 0}, "");
    if (entry) WriteSchedule(ups + "poweron.rgt", {GetDateTime() + 3600});
    ASSERT_NO_FATAL_FAILURE(IntoTheUnitsCountdown());
    EXPECT_EQ(JournalStarts(ups, "ProgPowerOn"), 1) << "the power-on with the first order";
    State("");  // the mains back, the countdown cancelled
    Ticks(3);
    clock.JumpMs(ShutdownRoad::kReorderSpacingMs + 1000);
    ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 2; }, 10000)) << Log();
    Ticks(3);
    EXPECT_EQ(JournalStarts(ups, "ProgPowerOn"), 2) << Log();
    EXPECT_EQ(JournalStarts(ups, "ProgPowerOn -1"), 0) << Log();
    if (!entry) { EXPECT_EQ(JournalStarts(ups, "ProgPowerOn 40 "), 2) << Log(); }
  }
}

// An order owed to a unit silent at its countdown's end and given once the mains are back
// (row 6): the unit holds no power-on, and one "at the mains' return" would never come with
// the mains there, so a unit that comes on only when told would stay off for good. Without
// an entry in poweron.rgt its power-on comes 20 s after the order's delay; with one, the
// entry's time goes.
TEST_F(RoadClockTest, AnOwedOrderGivenOnMainsTakesAPowerOnAfterItsDelay) {
  for (const bool entry : {false, true}) {
    SCOPED_TRACE(entry ? "an entry in poweron.rgt" : "no entry");
    StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, {RoadStage::kIdle, -1, 0, 0}, "");
    if (entry) WriteSchedule(ups + "poweron.rgt", {GetDateTime() + 3600});
    State("estado.opBattery=1\nvInput=0\n");
    ASSERT_TRUE(WaitUntil([&] { return Report().first == LIMTIMER_OPBAT; }, 10000)) << Log();
    State("estado.connected=0\n");  // silent at the countdown's end
    Ticks(2);
    clock.JumpMs(21000);
    ASSERT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kOwed; }, 10000)) << Log();
    State("");  // heard with the mains back, its output on
    Ticks(3);
    clock.JumpMs(ShutdownRoad::kReorderSpacingMs + 1000);
    ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 1; }, 10000)) << Log();
    EXPECT_EQ(JournalStarts(ups, "ProgPowerOn"), 1) << Log();
    EXPECT_EQ(JournalStarts(ups, "ProgPowerOn -1"), 0) << "at the mains' return, with the mains there\n" << Log();
    if (!entry) { EXPECT_EQ(JournalStarts(ups, "ProgPowerOn 40 "), 1) << Log(); }
  }
}

// A road's end writes its record once, an ended (idle) one, whichever row ends it: the unit's
// stand-by ends (row 15), an Orvo unit is back on after its output went off (row 14), a
// countdown telling the computers of the unit's own is reset by the mains (row 17); a unit
// heard again after the end (rule H7 ends nothing any more) writes nothing.
TEST_F(RoadClockTest, ARoadsEndWritesItsRecordOnce) {
  const std::string onBattery = "estado.opBattery=1\nvInput=0\n";
  const auto intoStandby = [&] {
    StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, {RoadStage::kIdle, -1, 0, 0}, "");
    ASSERT_NO_FATAL_FAILURE(IntoTheUnitsCountdown());
    State(onBattery + "estado.opStandby=1\n");
    ASSERT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kOff; }, 10000)) << Log();
    State("estado.opStandby=1\n");
    Ticks(3);
  };
  struct Case {
    const char* what;
    std::function<void()> into;  // the road under way, its record written
    std::function<void()> end;   // what ends it
  };
  const Case cases[] = {
      {"the stand-by ends", intoStandby, [&] { State(""); }},
      {"the stand-by ends, the unit heard again after a loss", intoStandby,
       [&] {
         State("");
         ASSERT_TRUE(WaitUntil([&] { return Report().first == LIMTIMER_NONE; }, 10000)) << Log();
         State("estado.connected=0\n");
         Ticks(3);
         clock.JumpMs(31000);
         ASSERT_TRUE(WaitUntil([&] { return PublishedState().connected == 0; }, 10000)) << Log();
         State("");
         ASSERT_TRUE(WaitUntil([&] { return PublishedState().connected == 1; }, 10000)) << Log();
       }},
      {"an Orvo unit back on after its output went off",
       [&] {
         ASSERT_NO_FATAL_FAILURE(OrvoOrderTaken());
         State("family=10\nvOutput=0\n");
         ASSERT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kOff; }, 10000)) << Log();
       },
       [&] { State("family=10\n"); }},
      {"a telling countdown reset by the mains",
       [&] {
         StartWithRecord({{"TIMERS.OPBAT", "20"}}, {RoadStage::kIdle, -1, 0, 0},
                         onBattery + "estado.shutdownTimerActive=1\nshutdownTimer=100\n");
         ASSERT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kTelling; }, 10000)) << Log();
       },
       [&] { State(""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.into();
    if (HasFatalFailure()) return;
    Ticks(3);
    ASSERT_NE(RecordStage(), RoadStage::kIdle) << "the road under way" << Log();
    RecordWrites writes(ups);
    ASSERT_TRUE(writes.Watching());
    c.end();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([&] { return Report().first == LIMTIMER_NONE; }, 10000)) << "the road ends\n" << Log();
    ASSERT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kIdle; }, 10000)) << Log();
    Ticks(5);
    EXPECT_EQ(writes.Count(), 1) << "the end written once\n" << Log();
  }
}

// A step of a road writes its records as often when the clock moves between the tick's
// start and the step's write (a busy machine: here every reading of the clock moves it a
// millisecond on) as when it does not: the refresh compared the tick's start with the later
// write and, its unsigned difference wrapped, wrote the record again unchanged (two fsyncs)
// on the same tick. The step: the countdown telling the computers of a unit found counting
// down ends (row 16, on the tick's countdown path), and the road is under way.
TEST_F(RoadClockTest, AStepWritesItsRecordOnceWhenTheClockMovesWithinATick) {
  const auto writesOfTheStep = [&](uint64_t creep) {
    StartWithRecord({{"TIMERS.OPBAT", "20"}}, {RoadStage::kIdle, -1, 0, 0},
                    "estado.opBattery=1\nvInput=0\nestado.shutdownTimerActive=1\nshutdownTimer=100\n");
    EXPECT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kTelling; }, 10000)) << Log();
    Ticks(3);
    clock.CreepMicros(creep);
    RecordWrites writes(ups);
    EXPECT_TRUE(writes.Watching());
    clock.JumpMs(kTellMaxMsForTest + 1000);
    EXPECT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kTaken; }, 10000)) << Log();
    Ticks(10);
    clock.CreepMicros(0);
    return writes.Count();
  };
  const int still = writesOfTheStep(0);
  EXPECT_GE(still, 1);
  EXPECT_EQ(writesOfTheStep(1000), still) << "no record written again unchanged\n" << Log();
}

// Before the unit is heard a start holds the record's road at 1000 ms: an agent that starts
// then is not told to shut down by a monitor that does not know whether the unit will still
// cut the power.
TEST_F(RoadTest, AStartTellsNobodyBeforeItHasHeardTheUnit) {
  const int32_t now = GetDateTime();
  StartWithRecord({{"TIMERS.OPBAT", "20"}}, {RoadStage::kOwed, LIMTIMER_OPBAT, 0, now - 8, "another-boot"},
                  "estado.opBattery=1\nvInput=0\n");
  monitor.Stop();
  State("estado.connected=0\n");
  ASSERT_EQ(monitor.Start(monitor.GetUpsDir().c_str()), 1);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Report(), std::make_pair(int32_t{LIMTIMER_OPBAT}, 1000u)) << "the unit not heard yet";
    Ticks(1);
  }
  State("estado.opBattery=1\nvInput=0\n");
  EXPECT_TRUE(WaitUntil([&] { return Report() == std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u); }, 10000))
      << "heard on battery: the unit will still cut the power\n" << Log();
}

// A told road carried over from a record of this boot is held at 1000 ms while its unit is
// silent, and told (0 ms) once the unit stayed silent for the loss's time (row B4): an agent
// that polled only while the monitor was away shuts down too. A record of another boot stays
// held (the computer went down since: the road must hear its unit), and a unit heard within
// the loss's time releases the hold at once, with no line about its silence later. A road of
// this boot owing its order (the unit was silent at the countdown's end already: the
// hibernate road's stop and start) is told at once: its order survives the start.
TEST_F(RoadClockTest, ACarriedOverRoadOfThisBootIsToldWhenItsUnitStaysSilent) {
  const std::string silenceLine = "O UPS nao respondeu em 30 s";
  const std::string cutsLine = "O UPS nao respondeu e o prazo da ordem ainda nao chegou";
  struct Case {
    const char* what;
    RoadStage stage;
    const char* boot;       // nullptr: this boot
    int32_t deadlineIn;     // a taken order's deadline from now, seconds
    const char* unitLater;  // the unit within the loss's time, nullptr: silent
    uint32_t held;          // while the unit is silent
    uint32_t after6s;       // 6 s after the start
    uint32_t reported;      // after the loss's time
    int silenceLines, cutsLines;
  };
  const Case cases[] = {
      {"this boot, nothing owed to the unit, silent: told without it", RoadStage::kTold, nullptr, 0, nullptr, 1000,
       1000, 0, 1, 0},
      // The unit will still cut the power: a computer booted since is told before it does.
      {"this boot, silent, its deadline to come: told 5 s after the start", RoadStage::kTaken, nullptr, 100, nullptr,
       1000, 0, 0, 0, 1},
      {"another boot, silent, its deadline to come: told 5 s after the start", RoadStage::kTaken, "another-boot", 100,
       nullptr, 1000, 0, 0, 0, 1},
      {"this boot, heard on battery: told at once", RoadStage::kTaken, nullptr, 100, "estado.opBattery=1\nvInput=0\n",
       1000, 0, 0, 0, 0},
      {"this boot, owed: told at once", RoadStage::kOwed, nullptr, 0, nullptr, 0, 0, 0, 0, 0},
      {"another boot, owed: held", RoadStage::kOwed, "another-boot", 0, nullptr, 1000, 1000, 1000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t now = GetDateTime();
    Recorded recorded{c.stage, LIMTIMER_OPBAT, c.stage == RoadStage::kTaken ? now + c.deadlineIn : 0, now - 8};
    if (c.boot != nullptr) recorded.boot = c.boot;
    StartWithRecord({{"TIMERS.OPBAT", "20"}}, recorded, "estado.opBattery=1\nvInput=0\n");
    monitor.Stop();
    State("estado.connected=0\n");
    ASSERT_EQ(monitor.Start(monitor.GetUpsDir().c_str()), 1);
    Ticks(5);
    EXPECT_EQ(Report(), std::make_pair(int32_t{LIMTIMER_OPBAT}, c.held)) << "while the unit is silent\n" << Log();
    if (c.unitLater != nullptr) {
      State(c.unitLater);
      ASSERT_TRUE(WaitUntil([&] { return Report() == std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u); }, 10000)) << Log();
    }
    clock.JumpMs(6000);
    Ticks(5);
    EXPECT_TRUE(WaitUntil([&] { return Report() == std::make_pair(int32_t{LIMTIMER_OPBAT}, c.after6s); }, 5000))
        << "6 s after the start\n" << Log();
    clock.JumpMs(25000);  // past the loss's time
    Ticks(5);
    EXPECT_TRUE(WaitUntil([&] { return Report() == std::make_pair(int32_t{LIMTIMER_OPBAT}, c.reported); }, 5000))
        << Log();
    EXPECT_EQ(CountLines(ups + "pwrsrv.log", silenceLine), c.silenceLines) << Log();
    EXPECT_EQ(CountLines(ups + "pwrsrv.log", cutsLine), c.cutsLines) << Log();
  }
}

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

// The low-battery countdown runs only on battery: a unit heard with its battery low on mains
// (charging) starts nothing; when the mains then fail with the battery still low (as after
// a road that ended so), the low-battery countdown counts at once.
TEST_F(MonitorTest, TheLowBatteryCountdownRunsOnlyOnBattery) {
  StartMonitor({{"TIMERS.BATBAIXA", "2"}, {"TIMERS.OPBAT", "300"}}, "estado.lowBattery=1\n");
  ASSERT_TRUE(WaitUntil([&] { return PublishedState().connected == 1; }, 10000));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Report().first, LIMTIMER_NONE) << "nothing counts on mains";
    Ticks(1);
  }
  // The low-battery bit going off and on again on mains (a set bit the monitor handles).
  State("");
  ASSERT_TRUE(WaitUntil([&] { return PublishedState().lowBattery == 0; }, 10000));
  State("estado.lowBattery=1\n");
  ASSERT_TRUE(WaitUntil([&] { return PublishedState().lowBattery == 1; }, 10000));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Report().first, LIMTIMER_NONE) << "nothing counts on mains";
    Ticks(1);
  }
  EXPECT_FALSE(HasEvent(EVT_EXPIRED_BATBAIXA));
  EXPECT_FALSE(JournalHas(ups, "ShutdownNoBreak 120 0"));
  State("estado.lowBattery=1\nestado.opBattery=1\nvInput=0\n");
  EXPECT_TRUE(WaitEvent(EVT_EXPIRED_BATBAIXA, 15000)) << "the battery still low counts at the failure\n" << Log();
  // The mains back with the battery still low: the low-battery countdown of a new failure
  // is reset with the mains, and nothing counts on.
  EXPECT_EQ(CountEvent(EVT_EXPIRED_OPBAT), 0);
}

// Row 17 and the short countdown: a unit found counting down on battery tells the computers
// through a countdown of half its time left, 3 s to 10 s; when the mains return and the unit
// leaves its countdown before that one ends, the road is over (no expiry), and the next
// failure's countdown orders the unit as any other.
TEST_F(RoadTest, ATellingCountdownResetByTheMainsEndsTheRoad) {
  struct Case {
    int unitSeconds;
    uint32_t most;  // the first report seen: the told countdown, 3 s to 10 s
  };
  // 16 s: half of it, not the whole (clamped to 10 s).
  for (const Case& c : {Case{2, 3000}, Case{16, 8000}, Case{40, 10000}}) {
    SCOPED_TRACE(c.unitSeconds);
    StartWithRecord({{"TIMERS.OPBAT", "2"}}, {RoadStage::kIdle, -1, 0, 0},
                    "estado.opBattery=1\nvInput=0\nestado.shutdownTimerActive=1\nshutdownTimer=" +
                        std::to_string(c.unitSeconds) + "\n");
    std::pair<int32_t, uint32_t> first;
    ASSERT_TRUE(WaitUntil([&] {
      first = Report();
      return first.first == LIMTIMER_OPBAT;
    }, 10000)) << Log();
    EXPECT_GT(first.second, 1000u) << "a countdown the agents follow";
    EXPECT_LE(first.second, c.most);
  }
  State("");  // the mains back, the unit's countdown cancelled
  ASSERT_TRUE(WaitUntil([&] { return Report().first == LIMTIMER_NONE; }, 10000)) << Log();
  Ticks(5);
  EXPECT_FALSE(HasEvent(EVT_EXPIRED_OPBAT));
  State("estado.opBattery=1\nvInput=0\n");
  EXPECT_TRUE(WaitEvent(EVT_EXPIRED_OPBAT, 15000)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 120 0") == 1; }, 10000))
      << "the next failure orders the unit\n" << Log();
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "O UPS saiu da contagem"), 0) << "at the expiry, as any order\n" << Log();
}

// Until the expiry's first order has been given the report holds 1000 ms (agents shut down
// after the UPS was ordered off); once the driver returned, 0 ms.
TEST_F(MonitorTest, TheReportHoldsOneSecondWhileTheFirstOrderIsUnderWay) {
  StartMonitor({{"TIMERS.OPBAT", "2"}}, "hold.ShutdownNoBreak=1\n");
  Ticks(2);  // the first image is the detectors' start
  State("hold.ShutdownNoBreak=1\nestado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak") == 1; }, 15000)) << Log();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Report(), std::make_pair(int32_t{LIMTIMER_OPBAT}, 1000u)) << "held while the order is under way";
    Ticks(1);
  }
  State("estado.opBattery=1\nvInput=0\n");
  EXPECT_TRUE(WaitUntil([&] { return Report() == std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u); }, 15000)) << Log();
}

// Rule H5: heard again on battery after a loss while a countdown of this run runs, the
// countdown goes on where it was (the power-off schedule is programmed as designed).
TEST_F(RoadClockTest, ACountdownRunningThroughALossGoesOnWhenTheUnitIsHeardAgain) {
  StartMonitor({{"TIMERS.OPBAT", "120"}});
  Ticks(2);  // the first image is the detectors' start
  State("estado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitReport(LIMTIMER_OPBAT)) << Log();
  State("estado.connected=0\n");
  Ticks(3);
  clock.JumpMs(31000);
  ASSERT_TRUE(WaitEvent(EVT_DISCONNECTED));
  const int cancels = JournalStarts(ups, "ProgPowerOff");
  State("estado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitEvent(EVT_CONNECTED));
  Ticks(2);
  const auto r = Report();
  EXPECT_EQ(r.first, LIMTIMER_OPBAT);
  EXPECT_LT(r.second, 90000u) << "not counted afresh";
  EXPECT_GE(CountLines(ups + "pwrsrv.log", "Comunicacao restabelecida durante a contagem"), 1) << Log();
  EXPECT_EQ(JournalStarts(ups, "ProgPowerOff"), cancels + 1) << Log();
}

// Rule H0 holds only for a road that owes no order: a manual countdown that ended while the
// unit was silent still orders the unit once it is heard again on mains without a countdown.
TEST_F(RoadClockTest, AManualRoadThatOwesItsOrderGivesItWhenTheUnitIsHeardAgain) {
  StartMonitor({{"TIMERS.MANUAL", "60"}});
  Ticks(2);  // the first image is the detectors' start
  monitor.SetLimitTimerManual();
  ASSERT_TRUE(WaitReport(LIMTIMER_MANUAL));
  State("estado.connected=0\n");
  Ticks(3);
  clock.JumpMs(31000);
  ASSERT_TRUE(WaitEvent(EVT_DISCONNECTED));
  clock.JumpMs(30000);
  ASSERT_TRUE(WaitEvent(EVT_EXPIRED_MANUAL)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return Report() == std::make_pair(int32_t{LIMTIMER_MANUAL}, 0u); }, 5000));
  State("");
  ASSERT_TRUE(WaitEvent(EVT_CONNECTED));
  Ticks(3);
  clock.JumpMs(6000);
  EXPECT_TRUE(WaitUntil([&] { return JournalHas(ups, "ShutdownNoBreak 120 1"); }, 10000)) << Log();
  EXPECT_EQ(Report(), std::make_pair(int32_t{LIMTIMER_MANUAL}, 0u));
}

// Row 11: a power-on programming that failed with a taken order is given again, each time
// 5 s after the last one returned, while the unit counts down.
TEST_F(RoadClockTest, AFailedPowerOnIsGivenAgainEveryFiveSeconds) {
  StartMonitor({{"TIMERS.OPBAT", "1"}}, "result.ProgPowerOn=0\n");
  Ticks(2);  // the first image is the detectors' start
  State("result.ProgPowerOn=0\nestado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak") == 1; }, 15000)) << Log();
  State("result.ProgPowerOn=0\nestado.opBattery=1\nvInput=0\nestado.shutdownTimerActive=1\nshutdownTimer=100\n");
  ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ProgPowerOn") == 1; }, 5000));
  Ticks(10);
  EXPECT_EQ(JournalStarts(ups, "ProgPowerOn"), 1) << "not before 5 s";
  clock.JumpMs(5000);
  EXPECT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ProgPowerOn") == 2; }, 5000)) << Log();
  Ticks(5);
  EXPECT_EQ(JournalStarts(ups, "ProgPowerOn"), 2);
}


// What a start carries over of an order and its unit, and what a stop takes into the record,
// seen through the monitor across its restarts.
class RoadRestartTest : public RoadClockTest {
 protected:
  // The monitor stopped and started again on the same directory, the unit showing `state`.
  void Restart(const std::string& state) {
    monitor.Stop();
    State(state);
    ASSERT_EQ(monitor.Start(monitor.GetUpsDir().c_str()), 1) << Log();
  }
  // An Orvo unit on battery whose countdown ends and which refuses the order; the monitor
  // stops while the order waits in the driver, whose result comes only once the stop has
  // ended the tick, so that the stop, not a tick, takes it into the record.
  void OrvoRefusesItsOrderAsTheMonitorStops() {
    StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, {RoadStage::kIdle, -1, 0, 0},
                    "family=10\n");
    const std::string refusing = "family=10\nestado.opBattery=1\nvInput=0\nresult.ShutdownNoBreak=0\n";
    State(refusing + "hold.ShutdownNoBreak=1\n");
    ASSERT_TRUE(WaitUntil([&] { return Report().first == LIMTIMER_OPBAT; }, 10000)) << Log();
    clock.JumpMs(20000);
    ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 1; }, 10000)) << Log();
    std::thread release([&] {
      WaitUntil([&] { return CountLines(ups + "pwrsrv.log", "MonTimer::Stop()") == 1; }, 20000);
      Ticks(2);
      State(refusing);
    });
    monitor.Stop();
    release.join();
    ASSERT_EQ(RecordedOrderResult(), kRoadOrderFailed) << Log();
  }
  // The monitor started again, the unit showing `state`: once heard, it is ordered again
  // after the road's spacing.
  void ExpectOrderedAgainAfterAStart(const std::string& state) {
    ASSERT_NO_FATAL_FAILURE(Restart(state));
    ASSERT_TRUE(WaitUntil([&] { return PublishedState().connected == 1; }, 10000)) << Log();
    Ticks(3);
    clock.JumpMs(ShutdownRoad::kReorderSpacingMs + 1000);
    EXPECT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 2; }, 10000))
        << "ordered again\n" << Log();
  }
  // What the record says of the order followed (0xff: no record readable).
  uint32_t RecordedOrderResult() {
    RoadRecord record{};
    return ReadRoadRecord(ups + kRoadRecordFile, &record) ? record.orderResult : 0xffu;
  }
};

// A unit without a power-on owes its order (silent at the countdown's end) and is heard on
// mains: it is not ordered there, and the report tells nobody (an agent that acted forgets
// the road). A restart before the road moves on does not tell again at once, as a road owed
// to a silent unit would be: the record says the unit was heard so (row 6n), and the report
// waits for the unit, which still cuts nobody's power.
TEST_F(RoadRestartTest, AStartDoesNotTellAgainARoadWhoseUnitWasHeardOnMainsWithoutItsOrder) {
  const std::string noPowerOn = "cap.progPowerOn=0\n";
  StartWithRecord({{"TIMERS.OPBAT", "20"}}, {RoadStage::kIdle, -1, 0, 0}, noPowerOn);
  State(noPowerOn + "estado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitUntil([&] { return Report().first == LIMTIMER_OPBAT; }, 10000)) << Log();
  State("estado.connected=0\n");
  Ticks(3);
  clock.JumpMs(21000);
  ASSERT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kOwed; }, 10000)) << Log();
  State(noPowerOn);  // heard on mains
  ASSERT_TRUE(WaitUntil([&] { return Report().first == LIMTIMER_NONE; }, 10000)) << "nobody told\n" << Log();
  Ticks(2);
  ASSERT_EQ(RecordStage(), RoadStage::kOwed) << Log();
  ASSERT_NO_FATAL_FAILURE(Restart("unread=3\n" + noPowerOn));
  bool told = false;
  EXPECT_TRUE(WaitUntil([&] {
    const std::pair<int32_t, uint32_t> r = Report();
    told = told || (r.first != LIMTIMER_NONE && r.second < 1000);
    return PublishedState().connected == 1 && r.first == LIMTIMER_NONE;
  }, 10000)) << Log();
  EXPECT_FALSE(told) << "told again at the start\n" << Log();
  EXPECT_EQ(JournalStarts(ups, "ShutdownNoBreak"), 0) << Log();
}

// An Orvo unit answering while off as if on, its switch-off unseen: on battery past its
// delay after a silence it is taken for one whose mains failed again, its counter (the
// power-on it waits for) running. A restart in the new countdown programs nothing that would erase that
// power-on (rule H5c); the countdown goes on.
TEST_F(RoadRestartTest, AnOrvoUnitsRunningCounterIsLeftByAStartOnBattery) {
  OrvoOrderTaken();
  if (HasFatalFailure()) return;
  const std::string onBattery = "family=10\nestado.opBattery=1\nvInput=0\npowerOffTimer=3500\n";
  Ticks(3);
  SilentAcrossTheDeadline();
  State(onBattery);
  clock.JumpMs(10000);
  ASSERT_TRUE(WaitUntil([&] {
    const std::pair<int32_t, uint32_t> r = Report();
    return r.first == LIMTIMER_OPBAT && r.second > 1000;
  }, 10000)) << "the new failure counts down\n" << Log();
  const int cancels = JournalStarts(ups, "ProgPowerOff");
  ASSERT_NO_FATAL_FAILURE(Restart("unread=3\n" + onBattery));  // heard as a driver's first reading comes
  ASSERT_TRUE(WaitUntil([&] { return PublishedState().connected == 1; }, 10000)) << Log();
  Ticks(5);
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "Comunicacao restabelecida durante a contagem"), 1) << Log();
  EXPECT_EQ(Report().first, LIMTIMER_OPBAT) << Log();
  EXPECT_EQ(JournalStarts(ups, "ProgPowerOff"), cancels) << "the power-on it waits for erased\n" << Log();
}

// A Lumora unit ordered on battery, the driver reporting the order done, goes dark before
// its countdown was read; the monitor restarts meanwhile and the unit stays silent past the
// loss's time (the road goes on without it), then is back on mains with its output on after
// the order's deadline: it switched off and on unseen, as without the restart (row 13b). The
// record's "done" is what says so: read as failed, the unit would be ordered again with the
// mains present and the road would not end.
TEST_F(RoadRestartTest, ARestoredOrdersDoneStillCountsForAUnitBackAfterADarkRestart) {
  StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, {RoadStage::kIdle, -1, 0, 0}, "");
  State("estado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitUntil([&] { return Report().first == LIMTIMER_OPBAT; }, 10000)) << Log();
  clock.JumpMs(20000);
  ASSERT_TRUE(WaitUntil([&] { return RecordedOrderResult() == kRoadOrderDone; }, 10000)) << Log();
  State("estado.connected=0\n");  // dark before its countdown was read
  Ticks(3);
  ASSERT_NO_FATAL_FAILURE(Restart("estado.connected=0\n"));
  EXPECT_EQ(RecordedOrderResult(), kRoadOrderDone) << "the start keeps what the record said";
  Ticks(3);
  clock.JumpMs(31000);  // past the loss's time and the order's deadline
  ASSERT_TRUE(WaitUntil([&] { return CountLines(ups + "pwrsrv.log", "O UPS nao respondeu em 30 s") == 1; }, 10000))
      << Log();
  State("");  // back on with the mains
  ExpectBackOnMains(true, "antes de mostrar a contagem");
}

// A road carried over from the record gives its order with the flag of the countdown that
// told it: a manual road owing its order orders the unit with the manual flag (1), whether
// the record is of this boot or another.
TEST_F(RoadRestartTest, ARestoredRoadsOrderKeepsItsCountdownsFlag) {
  for (const char* boot : {static_cast<const char*>(nullptr), "another-boot"}) {
    SCOPED_TRACE(boot == nullptr ? "this boot" : "another boot");
    StartWithRecord({{"TIMERS.MANUAL", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, {RoadStage::kIdle, -1, 0, 0}, "");
    monitor.Stop();
    ShutdownRoad before;
    before.Expire(LIMTIMER_MANUAL, false, RoadStage::kOwed, false, GetDateTime() - 8);
    RoadRecord record = before.Record();
    record.savedAt = GetDateTime() - 8;
    std::strncpy(record.bootId, boot == nullptr ? ThisBoot().c_str() : boot, sizeof record.bootId - 1);
    ASSERT_TRUE(WriteRoadRecord(ups + kRoadRecordFile, record));
    State("unread=3\n");
    ASSERT_EQ(monitor.Start(monitor.GetUpsDir().c_str()), 1) << Log();
    ASSERT_TRUE(WaitUntil([&] { return PublishedState().connected == 1; }, 10000)) << Log();
    Ticks(3);
    clock.JumpMs(ShutdownRoad::kReorderSpacingMs + 1000);
    ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak") == 1; }, 10000))
        << "the owed order\n" << Log();
    EXPECT_TRUE(JournalHas(ups, "ShutdownNoBreak 20 1")) << "the manual countdown's flag\n" << Log();
  }
}

// A Lumora unit that took its order goes silent for a moment and is seen counting down
// again: it is no longer dark. Found on mains with its output on and no countdown once its
// deadline came, it left its countdown without switching off: it is ordered again so that
// its output cycles (rows 12b, 12a), not counted as cycled unseen with the road ended.
TEST_F(RoadClockTest, AUnitSeenCountingAgainAfterASilenceIsNotTakenForCycledUnseen) {
  StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, {RoadStage::kIdle, -1, 0, 0}, "");
  ASSERT_NO_FATAL_FAILURE(IntoTheUnitsCountdown());
  State("estado.connected=0\n");  // silent a moment
  Ticks(3);
  State("estado.opBattery=1\nvInput=0\nestado.shutdownTimerActive=1\nshutdownTimer=5\n");  // counting again
  Ticks(3);
  clock.JumpMs(21000);  // its deadline
  State("");  // on mains, its output on and no countdown
  Ticks(3);
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "voltou na rede apos ficar sem comunicacao"), 0) << Log();
  EXPECT_EQ(Report(), std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u)) << "the road goes on\n" << Log();
  clock.JumpMs(ShutdownRoad::kReorderSpacingMs + 1000);
  EXPECT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 2; }, 10000))
      << "ordered again\n" << Log();
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "saiu da contagem sem desligar a saida"), 1) << Log();
}

// An Orvo unit whose recorded order was taken is found at a start on battery with its output
// on past that order's deadline: it is ordered again (row 12), and that order is one this run
// gave and saw done, no longer the record's. Heard all along on battery past the new order's
// deadline, still looking on, it is held (row 14w: it answers while off as if on, or takes no
// order), neither ordered again and again at 0 ms nor taken for a failure of its own.
TEST_F(RoadRestartTest, AnOrderGivenAgainAfterARecordedOneIsNoLongerTheRecords) {
  const int32_t now = GetDateTime();
  StartWithRecord({{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}},
                  {RoadStage::kTaken, LIMTIMER_OPBAT, now - 30, now - 40},
                  "family=10\nestado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 1; }, 10000))
      << "ordered again at the start\n" << Log();
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "apos o prazo da ordem registrada"), 1) << Log();
  ASSERT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kTaken; }, 10000)) << "taken\n" << Log();
  Ticks(3);
  for (int i = 0; i < 4; ++i) {  // its delay and the road's slack, and more
    clock.JumpMs(10000);
    Ticks(3);
  }
  EXPECT_EQ(Report(), std::make_pair(int32_t{LIMTIMER_OPBAT}, 0u)) << Log();
  EXPECT_EQ(RecordStage(), RoadStage::kTaken) << Log();
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "O UPS voltou a bateria apos o prazo da ordem"), 0) << Log();
  EXPECT_EQ(JournalStarts(ups, "ShutdownNoBreak"), 1) << Log();
}

// A stop takes the result of the order under way into the record: an Orvo unit (which
// cannot show its countdown) that refused its order as the monitor stopped is ordered again
// after the start, not taken to count down unseen (row 7a) with the computers told and the
// unit never ordered.
TEST_F(RoadRestartTest, AStopTakesTheResultOfTheOrderUnderWayIntoTheRecord) {
  ASSERT_NO_FATAL_FAILURE(OrvoRefusesItsOrderAsTheMonitorStops());
  ExpectOrderedAgainAfterAStart("unread=3\nfamily=10\nestado.opBattery=1\nvInput=0\n");
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "A ordem dada antes do inicio do monitor conta como recebida"), 0) << Log();
}

// The same Orvo unit met by the start with the mains back and its output on: it refused its
// order, so its output never went off and the computers told shut down for good unless it is
// ordered again, with its power-on (as an owed order is).
TEST_F(RoadRestartTest, ARefusedOrderMetOnMainsAtAStartIsGivenAgain) {
  ASSERT_NO_FATAL_FAILURE(OrvoRefusesItsOrderAsTheMonitorStops());
  ExpectOrderedAgainAfterAStart("unread=3\nfamily=10\n");
  EXPECT_EQ(JournalStarts(ups, "ProgPowerOn"), 2) << "a power-on with each order\n" << Log();
}

// A manual road (the mains present all along) whose unit took its order and is off waiting
// for its power-on, met so by a start, poweroff.rgt holding an entry ahead: nothing programs
// the power-off while the unit waits, as that writes the counter and clears the enable bit
// of the power-on in a Lumora unit.
TEST_F(RoadRestartTest, AStartMeetingAManualRoadsUnitOffKeepsItsPowerOn) {
  StartWithRecord({{"TIMERS.MANUAL", "1"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, {RoadStage::kIdle, -1, 0, 0}, "");
  Ticks(2);
  monitor.SetLimitTimerManual();
  ASSERT_TRUE(WaitUntil([&] { return JournalStarts(ups, "ShutdownNoBreak 20") == 1; }, 10000)) << Log();
  State("estado.shutdownTimerActive=1\nshutdownTimer=20\n");
  ASSERT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kTaken; }, 10000)) << Log();
  State("estado.opStandby=1\n");  // off at its delay, its power-on to come
  ASSERT_TRUE(WaitUntil([&] { return RecordStage() == RoadStage::kOff; }, 10000)) << Log();
  WriteSchedule(ups + "poweroff.rgt", {GetDateTime() + 7200});
  const int programmed = JournalStarts(ups, "ProgPowerOff");
  ASSERT_NO_FATAL_FAILURE(Restart("unread=3\nestado.opStandby=1\n"));
  ASSERT_TRUE(WaitUntil([&] { return PublishedState().connected == 1; }, 10000)) << Log();
  Ticks(5);
  EXPECT_EQ(JournalStarts(ups, "ProgPowerOff"), programmed) << "the power-on the unit waits for erased\n" << Log();
}

}  // namespace
}  // namespace srvtest
