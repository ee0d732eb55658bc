// The road's record as data from a disk, and what a monitor started again makes of it:
// a record that cannot be taken (torn, its checksum or a field wrong, not a regular file)
// is refused with a line and the monitor runs; a countdown the monitor was running goes on
// across a start in the same boot, with or without its unit, so that the agents shut down
// at its end once; the told stage is on disk before it is reported; a record that cannot
// be written is said once; a long road's record stays young. The fake driver plays the
// unit, the jump clock ends the countdowns; korsrv itself meets a record of a cause out of
// range.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "daemonproc.h"
#include "dateutils.h"
#include "korinst.h"
#include "limtimer.h"
#include "monitor_fixture.h"
#include "roadrecord_helper.h"
#include "shutroad.h"

namespace srvtest {
namespace {

constexpr const char* kOnBattery = "estado.opBattery=1\nvInput=0\n";
constexpr const char* kSilent = "estado.connected=0\n";
constexpr uint32_t kCountdownMs = 20000;  // TIMERS.OPBAT

// An agent as shutagent follows the report (see road_starts_test): it acts at the first
// report below 1000 ms of a road it has not acted on, and takes a report above 1000 ms for
// a new road. While the monitor is away it counts the rest itself (CountItself).
struct Agent {
  bool acted = false;
  bool armed = false;
  uint32_t deadline = 0;
  int shutdowns = 0;
  void See(int32_t cause, uint32_t ms, uint32_t now) {
    if (cause < 0) return;
    if (ms < 1000) {
      if (!acted) ++shutdowns;
      acted = true;
      return;
    }
    if (ms > 1000) acted = false;
    if (!acted) {
      if (!armed || static_cast<int32_t>(now + ms - deadline) < 0) deadline = now + ms;
      armed = true;
    }
  }
  // A tick while the monitor does not answer.
  void CountItself(uint32_t now) {
    if (armed && !acted && static_cast<int32_t>(now - deadline) >= 0) {
      ++shutdowns;
      acted = true;
    }
  }
};

class RoadRecordTest : public MonitorTest {
 protected:
  void Poll() override {
    int32_t cause;
    uint32_t ms;
    if (monitor.GetLimitTimer(&cause, &ms)) {
      agent_.See(cause, ms, GetMonotonicTick());
    } else {
      agent_.CountItself(GetMonotonicTick());
    }
  }
  int Starting(const std::string& prefix) {
    int n = 0;
    for (const std::string& line : Journal(ups)) n += line.rfind(prefix, 0) == 0;
    return n;
  }
  bool Heard() { return PublishedState().connected != 0; }
  RoadRecord Recorded() {
    RoadRecord record{};
    record.stage = 255;
    ReadRoadRecord(ups + kRoadRecordFile, &record);
    return record;
  }
  // The monitor started on a unit on mains, heard; then the mains fail and the countdown
  // is reported with its time left.
  void IntoTheCountdown(const Settings& extra = {}) {
    Settings settings{{"TIMERS.OPBAT", "20"}};
    for (const auto& key : extra) settings[key.first] = key.second;
    StartMonitor(settings, "unread=3\n");
    ASSERT_TRUE(Watch([&] { return Heard(); }));
    Pass(2);
    State(kOnBattery);
    ASSERT_TRUE(Watch([&] { return Report().first == LIMTIMER_OPBAT && Report().second > 1000; })) << Log();
    // Its record holds the countdown.
    ASSERT_TRUE(Watch([&] { return Recorded().countdown == LIMTIMER_OPBAT; })) << Log();
  }

  // The monitor stops 8 s before the countdown's end and stays away 12 s: the agent counts
  // the rest itself and acts.
  void AwayPastTheCountdownsEnd() {
    ASSERT_NO_FATAL_FAILURE(IntoTheCountdown());
    clock.JumpMs(kCountdownMs - 8000);
    Poll();
    monitor.Stop();
    clock.JumpMs(12000);
    Poll();
    ASSERT_EQ(agent_.shutdowns, 1) << "the agent counted the rest itself";
  }

  JumpClock clock;
  ScopedClock useClock{&clock};
  Agent agent_;
};

// A record as a monitor of this boot writes it, in the middle of a road (its order taken).
RoadRecord ARoadUnderWay() {
  ShutdownRoad road;
  const int32_t now = GetDateTime();
  road.Expire(LIMTIMER_OPBAT, true, RoadStage::kOrdering, false, now);
  GiveOrder(road, now, 0, 120);
  road.Take(0, now + 120, now);
  RoadRecord record = road.Record();
  record.stage = static_cast<uint8_t>(RoadStage::kTaken);
  record.savedAt = now;
  std::strncpy(record.bootId, ThisBoot().c_str(), sizeof record.bootId - 1);
  return record;
}

// Every record that cannot be taken leaves one line naming what was refused, and the
// monitor runs, hears its unit and reports no countdown (it does not carry a road on from
// it). A cause out of range once ended every start.
TEST_F(RoadRecordTest, ARecordThatCannotBeTakenIsRefusedWithALineAndTheMonitorRuns) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> write;
    const char* said;
  };
  const auto field = [](std::function<void(RoadRecord*)> change) {
    return [change](const std::string& path) {
      RoadRecord record = ARoadUnderWay();
      change(&record);
      ASSERT_TRUE(WriteRoadRecord(path, record));
    };
  };
  const Case cases[] = {
      {"a cause out of range", field([](RoadRecord* r) { r->cause = 2147483647; }), "contagem 2147483647"},
      {"a stage out of range", field([](RoadRecord* r) { r->stage = 200; }), "etapa 200"},
      {"orders out of range", field([](RoadRecord* r) { r->ordersGiven = -3; }), "ordens -3"},
      {"a power-on further ahead than a unit counts",
       field([](RoadRecord* r) { r->powerOnAt = r->savedAt + 0x2000000; }), "religamento"},
      {"a countdown out of range", field([](RoadRecord* r) { r->countdown = 77; }), "contagem em curso 77"},
      {"an order's result of no kind", field([](RoadRecord* r) {
         r->stage = static_cast<uint8_t>(RoadStage::kOrdering);
         r->orderResult = 0x10 | kRoadOrderUnknown;
       }),
       "resultado da ordem 17"},
      {"an order's result on a road not following its order",
       field([](RoadRecord* r) { r->orderResult = kRoadOrderUnknown; }), "resultado da ordem 1"},
      {"written two days ago", field([](RoadRecord* r) { r->savedAt -= 2 * 86400; }), "gravado ha' (s)"},
      {"a byte changed after it was written",
       [&](const std::string& path) {
         ASSERT_TRUE(WriteRoadRecord(path, ARoadUnderWay()));
         std::string bytes = ReadFile(path);
         bytes[9] ^= 0x01;  // the cause
         WriteFile(path, bytes);
       },
       "soma de verificacao errada"},
      {"torn",
       [&](const std::string& path) {
         ASSERT_TRUE(WriteRoadRecord(path, ARoadUnderWay()));
         WriteFile(path, ReadFile(path).substr(0, 50));
       },
       "tamanho 50 bytes"},
      {"a directory in its place", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
       "nao e' um arquivo comum"},
      {"a FIFO in its place", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
       "nao e' um arquivo comum"},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (first) {
      ups = inst.AddUps("000", {});
    } else {
      monitor.Stop();
    }
    first = false;
    const std::string path = ups + kRoadRecordFile;
    std::remove(path.c_str());
    rmdir(path.c_str());
    SetFakeState(ups, "unread=3\n");
    c.write(path);
    ASSERT_EQ(monitor.Start("000"), 1) << Log();
    ASSERT_TRUE(Watch([&] { return Heard(); })) << Log();
    Pass(3);
    const std::string line = std::string("Registro do desligamento shutroad.dat recusado (") + c.said;
    EXPECT_EQ(CountLines(ups + "pwrsrv.log", line), 1) << Log();
    EXPECT_EQ(Report().first, LIMTIMER_NONE) << Log();
    EXPECT_EQ(agent_.shutdowns, 0);
  }
  monitor.Stop();
  std::remove((ups + kRoadRecordFile).c_str());
}

// Each field of a record is taken up to its bound and refused one past it, with the field
// named: the lower and the upper bounds alike (a record may hold values its writer never
// wrote). A countdown's end is read back on the checking run's tick (a record of this boot):
// within the countdown as configured after the record was written, a minute's slack.
TEST(RoadRecordCheck, EachFieldIsTakenUpToItsBoundAndRefusedPastIt) {
  const int32_t now = GetDateTime();
  const RoadRecord road = ARoadUnderWay();  // taken, written now
  RoadRecord idle = road;                   // an ended road whose countdown the run held
  idle.stage = static_cast<uint8_t>(RoadStage::kIdle);
  idle.countdown = LIMTIMER_BATBAIXA;
  RoadRecordRun run;
  run.tick = 5000000;
  for (uint32_t& ms : run.countdownMs) ms = 120000;
  idle.countdownEnd = run.tick + 30000;
  constexpr int32_t kDay = 86400;
  constexpr int32_t kSlack = 60;
  // The road's times moved with the moment it was written.
  const auto writtenAt = [](int32_t at) {
    return [at](RoadRecord* r) {
      const int32_t by = at - r->savedAt;
      for (int32_t* t : {&r->toldAt, &r->orderedAt, &r->takenAt, &r->deadlineAt, &r->savedAt})
        if (*t > 0) *t += by;
    };
  };
  struct Case {
    const char* what;
    const RoadRecord& base;
    std::function<void(RoadRecord*)> change;
    const char* refused;  // nullptr: taken; else the start of the refusal
  };
  const Case cases[] = {
      {"stage told", road, [](RoadRecord* r) { r->stage = static_cast<uint8_t>(RoadStage::kTold); }, nullptr},
      {"stage past told", road, [](RoadRecord* r) { r->stage = static_cast<uint8_t>(RoadStage::kTold) + 1; }, "etapa "},
      {"battery 1", road, [](RoadRecord* r) { r->battery = 1; }, nullptr},
      {"battery 2", road, [](RoadRecord* r) { r->battery = 2; }, "bateria 2"},
      {"cycled 1", road, [](RoadRecord* r) { r->cycled = 1; }, nullptr},
      {"cycled 2", road, [](RoadRecord* r) { r->cycled = 2; }, "ciclo 2"},
      {"silent early", road, [](RoadRecord* r) { r->seen = kRoadSeenSilent | kRoadSeenSilentEarly; }, nullptr},
      {"seen with every flag", road,
       [](RoadRecord* r) {
         r->seen = kRoadSeenSilent | kRoadSeenSilentEarly | kRoadSeenLeftCountdown | kRoadSeenMainsNoOrder;
       },
       nullptr},
      {"seen past its flags", road, [](RoadRecord* r) { r->seen = 16; }, "visto 16"},
      {"cause the last timer", road, [](RoadRecord* r) { r->cause = LIMTIMER_COUNT - 1; }, nullptr},
      {"cause past the last timer", road, [](RoadRecord* r) { r->cause = LIMTIMER_COUNT; }, "contagem 5"},
      {"cause none on an ended road", idle, [](RoadRecord* r) { r->cause = -1; }, nullptr},
      {"cause below none", idle, [](RoadRecord* r) { r->cause = -2; }, "contagem -2"},
      {"cause none on a told road", road, [](RoadRecord* r) { r->cause = -1; }, "contagem -1"},
      {"countdown the last timer", idle, [](RoadRecord* r) { r->countdown = LIMTIMER_COUNT - 1; }, nullptr},
      {"countdown past the last timer", road, [](RoadRecord* r) { r->countdown = LIMTIMER_COUNT; },
       "contagem em curso 5"},
      {"countdown below none", road, [](RoadRecord* r) { r->countdown = -2; }, "contagem em curso -2"},
      {"orders a day's seconds", road, [](RoadRecord* r) { r->ordersGiven = kDay; }, nullptr},
      {"orders past a day's seconds", road, [](RoadRecord* r) { r->ordersGiven = kDay + 1; }, "ordens 86401"},
      {"orders below none", road, [](RoadRecord* r) { r->ordersGiven = -1; }, "ordens -1"},
      {"order's result failed, ordering", road,
       [](RoadRecord* r) {
         r->stage = static_cast<uint8_t>(RoadStage::kOrdering);
         r->orderResult = kRoadOrderFailed;
       },
       nullptr},
      {"order's result past failed", road,
       [](RoadRecord* r) {
         r->stage = static_cast<uint8_t>(RoadStage::kOrdering);
         r->orderResult = kRoadOrderFailed + 1;
       },
       "resultado da ordem 4"},
      {"boot id without its end", road, [](RoadRecord* r) { std::memset(r->bootId, 'b', sizeof r->bootId); },
       "boot id sem fim"},
      {"written a day ago", road, writtenAt(now - kDay), nullptr},
      {"written a day and a second ago", road, writtenAt(now - kDay - 1), "gravado ha' (s) 86401"},
      {"written a day ahead", road, writtenAt(now + kDay), nullptr},
      {"written past a day ahead", road, writtenAt(now + kDay + 1), "gravado no futuro (s) 86401"},
      {"told a minute after the record", road, [](RoadRecord* r) { r->toldAt = r->savedAt + kSlack; }, nullptr},
      {"told past a minute after the record", road, [](RoadRecord* r) { r->toldAt = r->savedAt + kSlack + 1; },
       "aviso "},
      {"told below none", road, [](RoadRecord* r) { r->toldAt = -1; }, "aviso -1"},
      {"ordered past a minute after the record", road,
       [](RoadRecord* r) { r->orderedAt = r->savedAt + kSlack + 1; }, "ordem "},
      {"taken a minute after the record", road, [](RoadRecord* r) { r->takenAt = r->savedAt + kSlack; }, nullptr},
      {"taken past a minute after the record", road, [](RoadRecord* r) { r->takenAt = r->savedAt + kSlack + 1; },
       "ordem recebida "},
      {"deadline a day after the record", road, [](RoadRecord* r) { r->deadlineAt = r->savedAt + kDay + kSlack; },
       nullptr},
      {"deadline past a day after the record", road,
       [](RoadRecord* r) { r->deadlineAt = r->savedAt + kDay + kSlack + 1; }, "prazo "},
      {"deadline below none", road, [](RoadRecord* r) { r->deadlineAt = -1; }, "prazo -1"},
      {"power-on as far as a unit counts", road,
       [](RoadRecord* r) { r->powerOnAt = r->savedAt + kRoadPowerOnMaxAheadSeconds + kSlack; }, nullptr},
      {"power-on past what a unit counts", road,
       [](RoadRecord* r) { r->powerOnAt = r->savedAt + kRoadPowerOnMaxAheadSeconds + kSlack + 1; }, "religamento "},
      {"power-on at the mains' return", road, [](RoadRecord* r) { r->powerOnAt = -1; }, nullptr},
      {"power-on below the mains' return", road, [](RoadRecord* r) { r->powerOnAt = -2; }, "religamento -2"},
      {"countdown's end as configured after the record", idle,
       [&](RoadRecord* r) { r->countdownEnd = run.tick + 120000 + kSlack * 1000; }, nullptr},
      {"countdown's end past the countdown as configured", idle,
       [&](RoadRecord* r) { r->countdownEnd = run.tick + 120000 + kSlack * 1000 + 1; }, "fim da contagem (ms) "},
      {"countdown's end a minute before the record", idle,
       [&](RoadRecord* r) { r->countdownEnd = run.tick - kSlack * 1000; }, nullptr},
      {"countdown's end past a minute before the record", idle,
       [&](RoadRecord* r) { r->countdownEnd = run.tick - kSlack * 1000 - 1; }, "fim da contagem (ms) -60001"},
      {"countdown's end half a tick's range away (a damaged record)", idle,
       [&](RoadRecord* r) { r->countdownEnd = run.tick + 0x7FFFFFFF; }, "fim da contagem (ms) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoadRecord record = c.base;
    c.change(&record);
    const std::string refusal = CheckRoadRecord(record, now, &run);
    if (c.refused == nullptr) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_EQ(refusal.rfind(c.refused, 0), 0u) << refusal;
    }
  }
  // Another boot's record carries no countdown on: its end is not read on this run's tick.
  RoadRecord other = idle;
  other.countdownEnd = run.tick + 0x7FFFFFFF;
  EXPECT_EQ(CheckRoadRecord(other, now), "");
}

// A damaged ended road's record of this boot, holding a low battery's countdown whose end
// lies beyond the countdown as configured, is refused: the start reports no countdown with
// the mains present (before, it reported BATBAIXA until the unit was heard).
TEST_F(RoadRecordTest, ADamagedCountdownEndStartsNoCountdownWithTheMainsPresent) {
  ups = inst.AddUps("000", {{"TIMERS.BATBAIXA", "60"}});
  RoadRecord record = ARoadUnderWay();
  record.stage = static_cast<uint8_t>(RoadStage::kIdle);
  record.countdown = LIMTIMER_BATBAIXA;
  record.countdownEnd = GetMonotonicTick() + 0x40000000u;
  ASSERT_TRUE(WriteRoadRecord(ups + kRoadRecordFile, record));
  SetFakeState(ups, "estado.connected=0\n");
  ASSERT_EQ(monitor.Start("000"), 1) << Log();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Report().first, LIMTIMER_NONE) << "the unit not heard yet, the mains present\n" << Log();
    Ticks(1);
  }
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "Registro do desligamento shutroad.dat recusado (fim da contagem (ms) "), 1)
      << Log();
  monitor.Stop();
}

// A record of the first form (no countdown, no checksum) is still read: a road under way
// when the monitor was replaced goes on (held at 1000 ms while its unit, silent for its
// first reads, has not been heard).
TEST_F(RoadRecordTest, ARecordOfTheFirstFormIsStillCarriedOn) {
  ups = inst.AddUps("000", {});
  SetFakeState(ups, "unread=3\n");
  RoadRecord record = ARoadUnderWay();
  std::memcpy(record.magic, "KRD1", 4);
  WriteFile(ups + kRoadRecordFile, std::string(reinterpret_cast<const char*>(&record), kRoadRecordV1Size));
  ASSERT_EQ(monitor.Start("000"), 1) << Log();
  EXPECT_EQ(Report(), std::make_pair(static_cast<int32_t>(LIMTIMER_OPBAT), 1000u)) << Log();
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "Desligamento em curso retomado"), 1) << Log();
}

// The monitor started again 8 s before the countdown's end while its unit does not answer
// (the serial device gone): the countdown goes on from the record and ends on time; an
// agent shuts down once, at its end. A record of another boot carries no countdown.
TEST_F(RoadRecordTest, ACountdownGoesOnAcrossAStartWithoutItsUnit) {
  struct Case {
    const char* name;
    bool sameBoot;
  };
  for (const Case& c : {Case{"the same boot", true}, Case{"another boot", false}}) {
    SCOPED_TRACE(c.name);
    setenv("KOR_BOOT_ID", "boot-one", 1);
    ASSERT_NO_FATAL_FAILURE(IntoTheCountdown());
    clock.JumpMs(kCountdownMs - 8000);
    Poll();
    monitor.Stop();
    if (!c.sameBoot) setenv("KOR_BOOT_ID", "boot-two", 1);
    State(kSilent);
    ASSERT_EQ(monitor.Start("000"), 1) << Log();
    const std::pair<int32_t, uint32_t> report = Report();
    if (!c.sameBoot) {
      EXPECT_EQ(report.first, LIMTIMER_NONE) << Log();
      EXPECT_EQ(CountLines(ups + "pwrsrv.log", "nao e' retomada"), 1) << Log();
      monitor.Stop();
      unsetenv("KOR_BOOT_ID");
      continue;
    }
    agent_ = Agent{};
    EXPECT_EQ(report.first, LIMTIMER_OPBAT) << Log();
    EXPECT_GE(report.second, 1000u) << Log();
    EXPECT_LE(report.second, 8000u) << Log();
    Pass(3);
    EXPECT_EQ(agent_.shutdowns, 0);
    clock.JumpMs(8000);
    EXPECT_TRUE(Watch([&] { return Report() == std::make_pair(static_cast<int32_t>(LIMTIMER_OPBAT), 0u); }))
        << Log();
    EXPECT_EQ(agent_.shutdowns, 1);
    EXPECT_EQ(CountEvent(EVT_EXPIRED_OPBAT), 1);
    monitor.Stop();
    unsetenv("KOR_BOOT_ID");
    for (const char* name : {kRoadRecordFile, "logevt.rgt", "fakeups.journal"}) std::remove((ups + name).c_str());
  }
}

// The monitor stopped (killed) in the countdown and started again, its unit still on
// battery: the countdown is not counted afresh. Started before its end, the report goes on
// with the rest; started after its end (the agent counted it itself and acted), the end is
// not counted again: the agent, which takes a report above 1000 ms for a new road, shuts
// down once, and the unit is ordered once.
TEST_F(RoadRecordTest, ACountdownTheMonitorWasRunningIsNotCountedAfresh) {
  struct Case {
    const char* name;
    uint32_t awayMs;  // how long the monitor is away, from 8 s before the countdown's end
  };
  for (const Case& c : {Case{"back before its end", 3000}, Case{"back after its end", 12000}}) {
    SCOPED_TRACE(c.name);
    agent_ = Agent{};
    ASSERT_NO_FATAL_FAILURE(IntoTheCountdown());
    clock.JumpMs(kCountdownMs - 8000);
    Poll();
    monitor.Stop();
    clock.JumpMs(c.awayMs);
    Poll();
    State(std::string("unread=3\n") + kOnBattery);
    ASSERT_EQ(monitor.Start("000"), 1) << Log();
    if (c.awayMs < 8000) {
      EXPECT_LE(Report().second, 8000u - c.awayMs + 1000) << "not counted afresh\n" << Log();
    } else {
      EXPECT_EQ(Report(), std::make_pair(static_cast<int32_t>(LIMTIMER_OPBAT), 1000u))
          << "held, not ended, before the unit is heard\n" << Log();
    }
    ASSERT_TRUE(Watch([&] { return Heard(); })) << Log();
    Pass(2);
    clock.JumpMs(8000);
    ASSERT_TRUE(Watch([&] { return Report() == std::make_pair(static_cast<int32_t>(LIMTIMER_OPBAT), 0u); }))
        << Log();
    // The unit is ordered; nothing counts the countdown again.
    EXPECT_TRUE(Watch([&] { return Starting("ShutdownNoBreak") >= 1; })) << Log();
    clock.JumpMs(kCountdownMs);
    Pass(3);
    EXPECT_EQ(agent_.shutdowns, 1) << Log();
    EXPECT_EQ(CountEvent(EVT_EXPIRED_OPBAT), 1) << Log();
    monitor.Stop();
    std::remove((ups + kRoadRecordFile).c_str());
    std::remove((ups + "fakeups.journal").c_str());
    std::remove((ups + "logevt.rgt").c_str());
  }
}

// The countdown ended while the monitor was away and the mains came back meanwhile: the
// monitor started again tells nobody before it has heard the unit, and then its end is the
// road's, the mains back or not: the agent that acted shut its computer down, and only the
// output cycled brings it back, so the unit is ordered with its power-on; the agent is not
// told again.
TEST_F(RoadRecordTest, ACountdownThatEndedWhileAwayWaitsForTheUnitAndIsItsRoadOnMains) {
  ASSERT_NO_FATAL_FAILURE(AwayPastTheCountdownsEnd());
  // The driver answers before it hears the unit.
  State(kSilent);
  ASSERT_EQ(monitor.Start("000"), 1) << Log();
  Pass(3);
  EXPECT_EQ(Report(), std::make_pair(static_cast<int32_t>(LIMTIMER_OPBAT), 1000u))
      << "held, not ended, before the unit is heard\n" << Log();
  State("");
  ASSERT_TRUE(Watch([&] { return Heard(); })) << Log();
  Pass(3);
  EXPECT_TRUE(Watch([&] { return Starting("ShutdownNoBreak") >= 1; })) << Log();
  EXPECT_GE(Starting("ProgPowerOn"), 1) << Log();
  EXPECT_TRUE(Watch([&] { return Report() == std::make_pair(static_cast<int32_t>(LIMTIMER_OPBAT), 0u); })) << Log();
  EXPECT_EQ(CountEvent(EVT_EXPIRED_OPBAT), 1) << Log();
  Pass(3);
  EXPECT_EQ(agent_.shutdowns, 1);
}

// The same with the unit heard at the driver's first reading, still on battery: the change
// detectors take that image as their start and see no connection come, and the countdown
// ends at it all the same. Reported as no countdown of a unit heard, it ended the road for
// the agents that acted, and its end 30 s later made them shut down again.
TEST_F(RoadRecordTest, ACountdownThatEndedWhileAwayEndsAtTheFirstImageOfAUnitHeardAtOnce) {
  ASSERT_NO_FATAL_FAILURE(AwayPastTheCountdownsEnd());
  ASSERT_EQ(monitor.Start("000"), 1) << Log();
  ASSERT_TRUE(Watch([&] { return Heard(); })) << Log();
  // Well within the 30 s of a loss.
  EXPECT_TRUE(Watch([&] { return Report().first == LIMTIMER_OPBAT; }, 5000)) << Log();
  EXPECT_TRUE(Watch([&] { return Report() == std::make_pair(static_cast<int32_t>(LIMTIMER_OPBAT), 0u); })) << Log();
  EXPECT_EQ(agent_.shutdowns, 1);
}

// The same after the computer went down and booted again (another boot id) once the
// countdown had surely ended: the record's end is the other boot's tick, but the countdown
// as configured had passed since it was written, so the agents acted (this computer's too)
// and its end is the road's once the unit is heard.
TEST_F(RoadRecordTest, ACountdownThatEndedBeforeTheComputerBootedIsTheRoadOnceTheUnitIsHeard) {
  setenv("KOR_BOOT_ID", "boot-one", 1);
  ASSERT_NO_FATAL_FAILURE(AwayPastTheCountdownsEnd());
  // The jump clock moves the tick, not the date-time: the record is dated as long ago.
  RoadRecord record = Recorded();
  record.savedAt -= kCountdownMs / 1000 + 12;
  ASSERT_TRUE(WriteRoadRecord(ups + kRoadRecordFile, record));
  setenv("KOR_BOOT_ID", "boot-two", 1);
  agent_ = Agent{};
  State(kSilent);
  ASSERT_EQ(monitor.Start("000"), 1) << Log();
  Pass(3);
  EXPECT_EQ(Report(), std::make_pair(static_cast<int32_t>(LIMTIMER_OPBAT), 1000u))
      << "held, not ended, before the unit is heard\n" << Log();
  State(kOnBattery);
  EXPECT_TRUE(Watch([&] { return Report() == std::make_pair(static_cast<int32_t>(LIMTIMER_OPBAT), 0u); })) << Log();
  EXPECT_TRUE(Watch([&] { return Starting("ShutdownNoBreak") >= 1; })) << Log();
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "terminou antes do ultimo inicio do computador"), 1) << Log();
  monitor.Stop();
  unsetenv("KOR_BOOT_ID");
}

// A record that is there but cannot be used (torn by a crash) leaves the road to what the
// event log shows: a countdown is not counted afresh from the start, a road whose
// computers were told goes on to its order (the agent that acted is not told again), and
// a failure whose mains came back, or whose unit went to stand-by, leaves nothing.
TEST_F(RoadRecordTest, ATornRecordLeavesTheRoadToTheEventLog) {
  struct Case {
    const char* name;
    std::function<void()> before;  // from 8 s before the countdown's end
    int32_t jumpedS;               // the clock's jumps since the failure
    std::function<void()> after;   // the monitor started again
  };
  // The jump clock moves the tick, not the date-time: the events are dated as long ago as
  // the jumps since the failure.
  const auto torn = [this](int32_t jumpedS) {
    monitor.Stop();
    const std::string path = ups + kRoadRecordFile;
    const std::string record = ReadFile(path);
    WriteFile(path, record.substr(0, record.size() / 2));
    const std::string events = ups + "logevt.rgt";
    std::string entries = ReadFile(events);
    constexpr size_t kEntry = sizeof(int32_t) + sizeof(log_struct);
    for (size_t at = 0; at + kEntry <= entries.size(); at += kEntry) {
      int32_t time;
      std::memcpy(&time, &entries[at], sizeof time);
      time -= jumpedS;
      std::memcpy(&entries[at], &time, sizeof time);
    }
    WriteFile(events, entries);
  };
  // Nothing resumed: no countdown, nobody told, no order.
  const auto nothingLeft = [this] {
    ASSERT_TRUE(Watch([&] { return Heard(); })) << Log();
    Pass(3);
    clock.JumpMs(kCountdownMs);
    Pass(3);
    EXPECT_EQ(Report().first, LIMTIMER_NONE) << Log();
    EXPECT_EQ(agent_.shutdowns, 0);
    EXPECT_EQ(Starting("ShutdownNoBreak"), 0) << Log();
  };
  const Case cases[] = {
      {"in the countdown", [] {}, kCountdownMs / 1000 - 8,
       [this] {
         ASSERT_TRUE(Watch([&] { return Heard(); })) << Log();
         EXPECT_LE(Report().second, 8000u) << "not counted afresh\n" << Log();
         clock.JumpMs(8000);
         EXPECT_TRUE(Watch([&] { return Report() == std::make_pair(static_cast<int32_t>(LIMTIMER_OPBAT), 0u); }))
             << Log();
         EXPECT_EQ(agent_.shutdowns, 1);
       }},
      {"told, the order owed to a unit silent at the end",
       [this] {
         State(kSilent);
         clock.JumpMs(8000);
         ASSERT_TRUE(Watch([&] { return CountEvent(EVT_EXPIRED_OPBAT) == 1; })) << Log();
         Pass(3);
         ASSERT_EQ(agent_.shutdowns, 1);
         State(kOnBattery);
       },
       kCountdownMs / 1000,
       [this] {
         EXPECT_EQ(Report().first, LIMTIMER_OPBAT) << Log();
         EXPECT_LE(Report().second, 1000u) << "not counted afresh\n" << Log();
         EXPECT_TRUE(Watch([&] { return Starting("ShutdownNoBreak") >= 1; })) << Log();
         EXPECT_TRUE(
             Watch([&] { return Report() == std::make_pair(static_cast<int32_t>(LIMTIMER_OPBAT), 0u); }))
             << Log();
         Pass(3);
         EXPECT_EQ(agent_.shutdowns, 1);
         EXPECT_EQ(CountLines(ups + "pwrsrv.log.1", "Desligamento em curso retomado do registro de eventos"), 1)
             << Log();
       }},
      {"the unit in stand-by on battery before the end",
       [this] {
         State(std::string(kOnBattery) + "estado.opStandby=1\n");
         ASSERT_TRUE(Watch([&] { return Report().first == LIMTIMER_NONE; })) << Log();
       },
       kCountdownMs / 1000 - 8,
       nothingLeft},
      {"the mains back before the end",
       [this] {
         State("");
         ASSERT_TRUE(Watch([&] { return Report().first == LIMTIMER_NONE; })) << Log();
       },
       kCountdownMs / 1000 - 8,
       nothingLeft},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_ = Agent{};
    ASSERT_NO_FATAL_FAILURE(IntoTheCountdown());
    clock.JumpMs(kCountdownMs - 8000);
    Poll();
    ASSERT_NO_FATAL_FAILURE(c.before());
    torn(c.jumpedS);
    ASSERT_EQ(monitor.Start("000"), 1) << Log();
    // The start writes the road it took in the torn record's place: a second start reads
    // that road instead of refusing the record again.
    ASSERT_TRUE(Watch([&] {
      RoadRecord written{};
      return ReadRoadRecord(ups + kRoadRecordFile, &written);
    })) << Log();
    monitor.Stop();
    ASSERT_EQ(monitor.Start("000"), 1) << Log();
    const std::string refused = "Registro do desligamento shutroad.dat recusado (tamanho ";
    EXPECT_EQ(CountLines(ups + "pwrsrv.log.1", refused), 1) << Log();
    EXPECT_EQ(CountLines(ups + "pwrsrv.log", refused), 0) << Log();
    c.after();
    monitor.Stop();
    for (const char* name : {kRoadRecordFile, "logevt.rgt", "fakeups.journal", "pwrsrv.log", "pwrsrv.log.1",
                             "pwrsrv.log.2"})
      std::remove((ups + name).c_str());
  }
}

// The told stage is written before it is reported: while the record waits behind a UPS
// command under way, the report holds the ended countdown at 1000 ms.
TEST_F(RoadRecordTest, TheToldStageIsOnDiskBeforeItIsReported) {
  ASSERT_NO_FATAL_FAILURE(IntoTheCountdown({{"UPS.NBSHUTDOWN", "0"}}));
  // A command that takes its time, handed over before the countdown's end.
  State(std::string(kOnBattery) + "hold.ProgPowerOn=1\n");
  monitor.SetProgPowerOn();
  ASSERT_TRUE(Watch([&] { return Starting("ProgPowerOn") == 1; })) << Log();
  clock.JumpMs(kCountdownMs);
  ASSERT_TRUE(Watch([&] { return CountEvent(EVT_EXPIRED_OPBAT) == 1; })) << Log();
  Pass(3);
  EXPECT_NE(Recorded().stage, static_cast<uint8_t>(RoadStage::kTold)) << "still behind the command";
  EXPECT_EQ(Report(), std::make_pair(static_cast<int32_t>(LIMTIMER_OPBAT), 1000u)) << Log();
  EXPECT_EQ(agent_.shutdowns, 0);
  State(kOnBattery);
  EXPECT_TRUE(Watch([&] { return Report() == std::make_pair(static_cast<int32_t>(LIMTIMER_OPBAT), 0u); })) << Log();
  EXPECT_EQ(Recorded().stage, static_cast<uint8_t>(RoadStage::kTold));
  EXPECT_EQ(agent_.shutdowns, 1);
}

// The monitor killed while its order was under way (the driver had not answered yet): the
// record says the order was given with its result unknown, and the start does not give it
// again to a unit that cannot show its countdown (an Orvo unit) before the order's delay has
// passed, as that would restart the countdown the unit may run; past the delay, still on
// battery with its output on, it did not take it: one more order. A unit that shows its
// countdown and shows none was not ordered: it is ordered again after the road's spacing.
TEST_F(RoadRecordTest, AnOrderWhoseResultAStartNeverTookIsGivenAgainOnlyWhereTheUnitShowsItWasNotTaken) {
  struct Case {
    const char* name;
    int family;
    int ordersAfterTheSpacing;  // from the start on
  };
  const Case cases[] = {{"Orvo", 10, 0}, {"Lumora", 1, 1}};
  int dir = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_ = Agent{};
    const std::string id = "00" + std::to_string(++dir);
    const std::string unit = "family=" + std::to_string(c.family) + "\n" + kOnBattery;
    ups = inst.AddUps(id, {{"TIMERS.OPBAT", "20"}, {"UPS.NBSHUTDOWNDELAY", "20"}});
    SetFakeState(ups, "unread=3\n" + unit);
    ASSERT_EQ(monitor.Start(id.c_str()), 1) << Log();
    ASSERT_TRUE(Watch([&] { return Report().first == LIMTIMER_OPBAT && Report().second > 1000; })) << Log();
    // The order reaches the driver and waits there.
    State(unit + "hold.ShutdownNoBreak=1\n");
    clock.JumpMs(kCountdownMs);
    ASSERT_TRUE(Watch([&] { return Starting("ShutdownNoBreak") == 1; })) << Log();
    const std::string path = ups + kRoadRecordFile;
    ASSERT_TRUE(Watch([&] { return Recorded().orderResult == kRoadOrderUnknown; })) << Log();
    EXPECT_EQ(Recorded().stage, static_cast<uint8_t>(RoadStage::kOrdering));
    const std::string killed = ReadFile(path);
    // Killed then: what it wrote afterwards never reached the disk.
    State(unit);
    monitor.Stop();
    WriteFile(path, killed);
    SetFakeState(ups, "unread=3\n" + unit);
    ASSERT_EQ(monitor.Start(id.c_str()), 1) << Log();
    ASSERT_TRUE(Watch([&] { return Heard(); })) << Log();
    Pass(3);
    clock.JumpMs(ShutdownRoad::kReorderSpacingMs + 1000);
    Pass(5);
    if (c.ordersAfterTheSpacing > 0) {
      EXPECT_TRUE(Watch([&] { return Starting("ShutdownNoBreak") >= 1 + c.ordersAfterTheSpacing; })) << Log();
    } else {
      EXPECT_EQ(Starting("ShutdownNoBreak"), 1) << "ordered again within the order's delay\n" << Log();
      EXPECT_EQ(CountLines(ups + "pwrsrv.log", "A ordem dada antes do inicio do monitor conta como recebida"), 1)
          << Log();
      EXPECT_EQ(Report(), std::make_pair(static_cast<int32_t>(LIMTIMER_OPBAT), 0u)) << Log();
      // Past the delay and its slack, on battery with its output on: it never took it.
      clock.JumpMs(25000);
      EXPECT_TRUE(Watch([&] { return Starting("ShutdownNoBreak") == 2; })) << Log();
      Pass(5);
      EXPECT_EQ(Starting("ShutdownNoBreak"), 2) << "one more order, one more delay\n" << Log();
    }
    EXPECT_EQ(agent_.shutdowns, 1);
    EXPECT_EQ(CountEvent(EVT_EXPIRED_OPBAT), 1) << Log();
    monitor.Stop();
  }
}

// A record that cannot be written (a directory in its place) is said once, whatever the
// road's transitions, and the road goes on: the agent is told at the countdown's end.
TEST_F(RoadRecordTest, ARecordThatCannotBeWrittenIsSaidOnceAndTheRoadGoesOn) {
  ASSERT_NO_FATAL_FAILURE(IntoTheCountdown());
  const std::string path = ups + kRoadRecordFile;
  ASSERT_EQ(std::remove(path.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  monitor.CancelLimitTimer();
  ASSERT_TRUE(Watch([&] { return Report().first == LIMTIMER_NONE; })) << Log();
  monitor.SetLimitTimerManual();
  ASSERT_TRUE(Watch([&] { return Report().first == LIMTIMER_MANUAL; })) << Log();
  clock.JumpMs(kCountdownMs);
  EXPECT_TRUE(Watch([&] { return Report() == std::make_pair(static_cast<int32_t>(LIMTIMER_MANUAL), 0u); })) << Log();
  Pass(3);
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "Erro ao gravar o registro do desligamento"), 1) << Log();
  EXPECT_EQ(agent_.shutdowns, 1);
  monitor.Stop();
  rmdir(path.c_str());
}

// A road that stays in one stage has its record written again now and then, so that a
// start after a long road does not take it for a stale one.
TEST_F(RoadRecordTest, ALongRoadsRecordStaysYoung) {
  ASSERT_NO_FATAL_FAILURE(IntoTheCountdown({{"UPS.NBSHUTDOWN", "0"}}));
  clock.JumpMs(kCountdownMs);
  ASSERT_TRUE(Watch([&] { return Recorded().stage == static_cast<uint8_t>(RoadStage::kTold); })) << Log();
  const int32_t saved = Recorded().savedAt;
  ASSERT_TRUE(WaitUntil([&] { return GetDateTime() > saved; }, 5000));
  clock.JumpMs(3600 * 1000);
  EXPECT_TRUE(Watch([&] { return Recorded().savedAt > saved; })) << Log();
  EXPECT_EQ(Recorded().stage, static_cast<uint8_t>(RoadStage::kTold));
}

// pwrsrv.log keeps the earlier runs' lines, so that a road's lines stay across the starts
// within it; nine earlier files at most.
TEST_F(RoadRecordTest, PwrsrvLogKeepsTheEarlierRunsLines) {
  ups = inst.AddUps("000", {});
  for (int run = 1; run <= 11; ++run) {
    ASSERT_EQ(monitor.Start("000"), 1) << Log();
    monitor.AddToLog(("run " + std::to_string(run)).c_str());
    monitor.Stop();
  }
  ASSERT_EQ(monitor.Start("000"), 1) << Log();
  for (int back = 1; back <= 9; ++back) {
    EXPECT_EQ(CountLines(ups + "pwrsrv.log." + std::to_string(back), "run " + std::to_string(12 - back)), 1) << back;
  }
  EXPECT_FALSE(FileExists(ups + "pwrsrv.log.10"));
}

// korsrv meets a record whose cause is out of range: it refuses it with a line, runs its
// monitor and ends when stopped, as any start.
TEST(RoadRecordKorsrv, ARecordWithACauseOutOfRangeDoesNotStopTheDaemon) {
  korinst::Installation install;
  ASSERT_TRUE(korinst::LinkStaged(install));
  const int port = korinst::FreePort();
  ASSERT_NE(port, 0);
  const std::string ups = korinst::AddSerialUps(install, 0, 8, port);
  RoadRecord record = ARoadUnderWay();
  record.cause = 2147483647;
  ASSERT_TRUE(WriteRoadRecord(ups + kRoadRecordFile, record));
  korinst::Daemon korsrv(install, "korsrv");
  std::string err;
  ASSERT_TRUE(korsrv.Start(korinst::SafeEnv(install), &err)) << err;
  const std::string log = ups + "pwrsrv.log";
  EXPECT_TRUE(korinst::WaitUntil(
      [&] {
        const std::string text = korinst::ReadFile(log);
        return text.find("recusado (contagem 2147483647)") != std::string::npos &&
               text.find("MonTimer started.") != std::string::npos;
      },
      60000))
      << korinst::ReadFile(log);
  // Its ticks run a while with the record refused.
  korinst::WaitUntil([] { return false; }, 2000);
  EXPECT_EQ(korsrv.Stop(), 0) << korinst::ReadFile(log);
}

}  // namespace
}  // namespace srvtest
