// Every stage of a shutdown road met by zero, one and two monitor starts in a row (Stop and
// Start on the same directory, as a restart request, SIGTERM and the service manager's start,
// or the agents' hibernate road, do): the road goes on from its record, the unit finishes it
// (output off, mains back, output on) and the next mains failure counts down afresh. The
// fake driver plays the unit; the jump clock ends the countdowns and the road's 5 s waits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "limtimer.h"
#include "monitor_fixture.h"
#include "roadagent_helper.h"
#include "shutroad.h"

namespace srvtest {
namespace {

struct RoadKind {
  const char* name;
  int family;         // 1: Lumora, shows its countdown; 10: Orvo, shows neither it nor its output off
  bool mainsFailure;  // false: a manual road, the mains present all along
};
const RoadKind kLumora{"Lumora", 1, true};
const RoadKind kOrvo{"Orvo", 10, true};
const RoadKind kManual{"Manual", 1, false};

// The stage the road stands at when the monitor is stopped.
enum class At {
  kOwed,      // the unit silent at the countdown's end
  kOrdering,  // the order given, the driver reported it failed: not taken
  kTaken,     // the unit counts down
  kOff,       // stand-by
  kTold,      // NBSHUTDOWN 0: nothing owed to the unit
};
const char* const kAtNames[] = {"Owed", "Ordering", "Taken", "Off", "Told"};
// Orders the road needs: the one the unit takes, and before it the one that failed (given
// again every 5 s while it fails: at least two on a slow machine).
const int kOrdersNeeded[] = {1, 2, 1, 1, 0};
// The order a unit showing its countdown takes is held in the driver until the test shows
// the countdown, so that a slow machine's 5 s between the two never read as a refusal.
constexpr const char* kHeld = "hold.ShutdownNoBreak=1\n";

struct Case {
  RoadKind road;
  At at;
  int starts;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.road.name << " " << kAtNames[static_cast<int>(c.at)] << " " << c.starts;
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const RoadKind& road : {kLumora, kOrvo, kManual})
    for (At at : {At::kOwed, At::kOrdering, At::kTaken, At::kOff, At::kTold}) {
      // An Orvo unit never shows its output off.
      if (road.family == 10 && at == At::kOff) continue;
      for (int starts = 0; starts <= 2; ++starts) cases.push_back({road, at, starts});
    }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const char* const starts[] = {"NoStart", "OneStart", "TwoStarts"};
  return std::string(info.param.road.name) + kAtNames[static_cast<int>(info.param.at)] + starts[info.param.starts];
}

constexpr const char* kOnBattery = "estado.opBattery=1\nvInput=0\n";
constexpr const char* kSilent = "estado.connected=0\n";
constexpr const char* kCounting = "estado.shutdownTimerActive=1\nshutdownTimer=115\n";
constexpr const char* kStandby = "estado.opStandby=1\n";
constexpr const char* kOutputDead = "vOutput=0\n";
constexpr uint32_t kCountdownMs = 20000;  // TIMERS.OPBAT and TIMERS.MANUAL
constexpr uint32_t kLongerThanATellingCountdownMs = 11000;
// Past an Orvo unit's order (NBSHUTDOWNDELAY 120 s) and the road's 10 s slack.
constexpr uint32_t kPastTheOrdersDelayMs = 135000;

class RoadStarts : public MonitorTest, public ::testing::WithParamInterface<Case> {
 protected:
  // The fake unit's image: its family, its first images unread at each start (so that the
  // first one read is a unit heard), the commands' results of the case, then `phase`.
  std::string Image(const std::string& phase) const {
    return "unread=3\nfamily=" + std::to_string(GetParam().road.family) + "\n" + results_ + phase;
  }
  void Show(const std::string& phase) {
    phase_ = phase;
    State(Image(phase));
  }
  // One poll of the agent.
  void Poll() override {
    int32_t cause;
    uint32_t ms;
    if (monitor.GetLimitTimer(&cause, &ms)) agent_.See(cause, ms, PublishedState().connected != 0);
  }
  int RecordStage() {
    RoadRecord record;
    return ReadRoadRecord(ups + kRoadRecordFile, &record) ? record.stage : -1;
  }
  bool AtStage(RoadStage stage) {
    return Watch([&] { return RecordStage() == static_cast<int>(stage); });
  }
  int Starting(const std::string& prefix) {
    int n = 0;
    for (const std::string& line : Journal(ups)) n += line.rfind(prefix, 0) == 0;
    return n;
  }
  int Orders() { return Starting("ShutdownNoBreak"); }
  bool Heard() { return PublishedState().connected != 0; }
  // The monitor publishes the unit's stand-by and on-battery bits as shown.
  bool Seen(bool standby, bool battery) {
    return Watch([&] {
      const nb_estado_flags state = PublishedState();
      return state.connected && (state.opStandby != 0) == standby && (state.opBattery != 0) == battery;
    });
  }
  std::string Why() {
    std::string text = "\npwrsrv.log:\n" + Log() + "journal:\n";
    for (const std::string& line : Journal(ups)) text += "  " + line + "\n";
    return text;
  }

  JumpClock clock;
  ScopedClock useClock{&clock};
  RoadAgent agent_;
  std::string results_;
  std::string phase_;
};

// The road of the case reaches its stage; the monitor is stopped and started `starts` times
// in a row; the unit finishes the road. Over the whole road an agent shuts down once, the
// unit is ordered as often as the road needs (never again once it took the order, which
// would restart its countdown) and no power-off cancel erases the power-on given with the
// order before the unit is back; the road ends and the next failure counts afresh.
TEST_P(RoadStarts, TheRoadGoesOnFromItsRecordAndEndsOnce) {
  const Case& c = GetParam();
  const bool orvo = c.road.family == 10;
  const std::string supply = c.road.mainsFailure ? kOnBattery : "";
  const int32_t cause = c.road.mainsFailure ? LIMTIMER_OPBAT : LIMTIMER_MANUAL;
  const int expiry = c.road.mainsFailure ? EVT_EXPIRED_OPBAT : EVT_EXPIRED_MANUAL;
  const std::pair<int32_t, uint32_t> told{cause, 0};
  Settings settings{{"TIMERS.OPBAT", "20"}, {"TIMERS.MANUAL", "20"}};
  if (c.at == At::kTold) settings["UPS.NBSHUTDOWN"] = "0";
  if (c.at == At::kOrdering) results_ = "result.ShutdownNoBreak=0\n";
  StartMonitor(settings, Image(""));
  // The unit heard (rule H7: the timers reset, a stale programming cancelled).
  ASSERT_TRUE(Watch([&] { return Starting("ProgPowerOff -1") == 1; })) << Why();

  // The countdown of the road, seen with its time left; it ends.
  if (c.road.mainsFailure) {
    Show(supply);
  } else {
    monitor.SetLimitTimerManual();
  }
  ASSERT_TRUE(Watch([&] { return Report().first == cause && Report().second > 1000; })) << Why();
  if (c.at == At::kOwed) {
    Show(kSilent);
    Pass(2);
  }
  if (!orvo && (c.at == At::kTaken || c.at == At::kOff)) {
    results_ = kHeld;
    Show(phase_);
  }
  clock.JumpMs(kCountdownMs);
  switch (c.at) {
    case At::kOwed:
      ASSERT_TRUE(AtStage(RoadStage::kOwed)) << Why();
      break;
    case At::kOrdering:
      ASSERT_TRUE(Watch([&] { return CountLines(ups + "pwrsrv.log", "ShutdownNoBreak(120) : Error!") == 1; }))
          << Why();
      ASSERT_TRUE(AtStage(RoadStage::kOrdering)) << Why();
      break;
    case At::kTaken:
    case At::kOff:
      ASSERT_TRUE(Watch([&] { return Orders() == 1; })) << Why();
      results_.clear();
      if (!orvo) Show(supply + kCounting);
      ASSERT_TRUE(AtStage(RoadStage::kTaken)) << Why();
      if (c.at == At::kOff) {
        Show(supply + kStandby);
        ASSERT_TRUE(AtStage(RoadStage::kOff)) << Why();
      }
      break;
    case At::kTold:
      ASSERT_TRUE(AtStage(RoadStage::kTold)) << Why();
      break;
  }
  // Once the unit's output is off it will not cut the power again: nobody is told then.
  const int32_t reported = c.at == At::kOff ? LIMTIMER_NONE : cause;
  ASSERT_TRUE(Watch([&] { return Report().first == reported && (reported < 0 || Report() == told); })) << Why();

  for (int start = 1; start <= c.starts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const bool underWay = RecordStage() != static_cast<int>(RoadStage::kIdle);
    monitor.Stop();
    ASSERT_EQ(monitor.Start("000"), 1) << Why();
    if (underWay) {
      // The road goes on from its record, but nobody is told before the unit is heard, save
      // on a road of this boot owing its order (its unit was silent at the countdown's end
      // already, and the order survives the start).
      const std::pair<int32_t, uint32_t> report = Report();
      EXPECT_TRUE(report != told || Heard() || c.at == At::kOwed) << "0 ms before the unit was heard" << Why();
      EXPECT_EQ(report.first, reported) << Why();
    }
    Poll();
    if (c.at == At::kOwed) {
      Pass(5);
    } else {
      ASSERT_TRUE(Watch([&] { return Heard(); })) << Why();
      Pass(2);
    }
  }

  // The unit goes on as it stood for longer than a countdown that would tell the computers
  // again (at most 10 s), its commands taken from now on.
  results_.clear();
  Show(phase_);
  clock.JumpMs(kLongerThanATellingCountdownMs);
  Pass(3);
  // The report holds the road until it ends; only a manual road that owes the unit nothing
  // ends when the unit is heard on mains without a countdown (rule H0).
  const bool endedWhenHeard = !c.road.mainsFailure && (c.at == At::kOff || c.at == At::kTold) && c.starts > 0;
  // A road of this boot owing its order is told at once at a start, the unit silent or not.
  if (endedWhenHeard || reported < 0) {
    EXPECT_EQ(Report().first, LIMTIMER_NONE) << Why();
  } else {
    EXPECT_EQ(Report(), told) << Why();
  }
  // The unit takes the order it still needs: an owed one once it has answered 5 s, one that
  // failed when it is given again.
  if (c.at == At::kOwed) {
    if (!orvo) results_ = kHeld;
    Show(supply);
    ASSERT_TRUE(Watch([&] { return Heard(); })) << Why();
    Pass(2);
    clock.JumpMs(ShutdownRoad::kReorderSpacingMs);
  }
  int takenAfter = -1;  // the orders given when the unit took one
  if (c.at == At::kOwed || c.at == At::kOrdering) {
    ASSERT_TRUE(Watch([&] { return Orders() >= kOrdersNeeded[static_cast<int>(c.at)]; })) << Why();
    results_.clear();
    if (!orvo) Show(supply + kCounting);
    ASSERT_TRUE(AtStage(RoadStage::kTaken)) << Why();
    takenAfter = Orders();
  }
  Pass(3);
  // Its output goes off (an Orvo unit shows it by its output voltage alone), the mains
  // return, its output comes on.
  if (!orvo) {
    Show(supply + kStandby);
    ASSERT_TRUE(Seen(true, c.road.mainsFailure)) << Why();
    Pass(2);
    Show(kStandby);
    ASSERT_TRUE(Seen(true, false)) << Why();
    Pass(2);
  } else {
    Show(supply + kOutputDead);
    // (Nothing owed to the unit, NBSHUTDOWN 0: the road stays told.)
    ASSERT_TRUE(AtStage(c.at == At::kTold ? RoadStage::kTold : RoadStage::kOff)) << Why();
    Show(kOutputDead);
    ASSERT_TRUE(Seen(false, false)) << Why();
    Pass(2);
  }
  size_t back = Journal(ups).size();
  Show("");
  if (orvo) {
    ASSERT_TRUE(Seen(false, false)) << Why();
    Pass(2);
    clock.JumpMs(kPastTheOrdersDelayMs);
  }
  EXPECT_TRUE(Watch([&] { return Report().first == LIMTIMER_NONE; })) << "the road ends" << Why();
  EXPECT_TRUE(AtStage(RoadStage::kIdle)) << Why();
  if (orvo) back = Journal(ups).size();
  Pass(3);

  EXPECT_EQ(agent_.shutdowns, 1) << "an agent following the road shuts down once" << Why();
  const int orders = Orders();
  if (c.at == At::kOrdering) {
    EXPECT_GE(orders, kOrdersNeeded[static_cast<int>(c.at)]) << Why();
    EXPECT_EQ(orders, takenAfter) << "nothing ordered once the unit took the order" << Why();
  } else {
    EXPECT_EQ(orders, kOrdersNeeded[static_cast<int>(c.at)]) << Why();
  }
  EXPECT_EQ(CountEvent(expiry), 1) << Why();
  const std::vector<std::string> journal = Journal(ups);
  bool programmed = false;
  for (size_t i = 0; i < journal.size() && i < back; ++i) {
    if (journal[i].rfind("ProgPowerOn", 0) == 0) programmed = true;
    EXPECT_FALSE(programmed && journal[i] == "ProgPowerOff -1")
        << "line " << i << ": a cancel erases the power-on before the unit is back" << Why();
  }
  if (c.at != At::kTold) {
    EXPECT_TRUE(programmed) << "the power-on goes with the order" << Why();
  }

  // The next failure counts down from the start, and the agent shuts down on that road too.
  Show(kOnBattery);
  std::pair<int32_t, uint32_t> first;
  ASSERT_TRUE(Watch([&] {
    first = Report();
    return first.first == LIMTIMER_OPBAT;
  })) << Why();
  EXPECT_GE(first.second, 1000u) << "a countdown an agent follows, not an ended one" << Why();
  clock.JumpMs(kCountdownMs);
  EXPECT_TRUE(Watch([&] { return CountEvent(EVT_EXPIRED_OPBAT) == (c.road.mainsFailure ? 2 : 1); })) << Why();
  EXPECT_TRUE(Watch([&] { return agent_.shutdowns == 2; })) << Why();
  if (c.at != At::kTold) {
    EXPECT_TRUE(Watch([&] { return Orders() == orders + 1; })) << Why();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStage, RoadStarts, ::testing::ValuesIn(AllCases()), CaseName);

// The record cannot be written (a directory in its place) and the monitor is stopped and
// started again within its process (a restart request), once or twice, while an Orvo unit
// counts down to off after its order: the start carries the road on from the record the
// process kept, and says so. The unit, which shows no countdown, is not ordered again for
// longer than a countdown counted afresh would take, and nobody is told a second time.
class RoadStartsUnwritten : public RoadStarts {};

TEST_P(RoadStartsUnwritten, ARestartRequestCarriesTheRoadOnFromTheRecordTheProcessKept) {
  StartMonitor({{"TIMERS.OPBAT", "20"}}, Image(""));
  ASSERT_TRUE(Watch([&] { return Starting("ProgPowerOff -1") == 1; })) << Why();
  const std::string path = ups + kRoadRecordFile;
  unlink(path.c_str());
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  Show(kOnBattery);
  ASSERT_TRUE(Watch([&] { return Report().first == LIMTIMER_OPBAT && Report().second > 1000; })) << Why();
  clock.JumpMs(kCountdownMs);
  ASSERT_TRUE(Watch([&] { return Orders() == 1; })) << Why();
  const std::pair<int32_t, uint32_t> told{LIMTIMER_OPBAT, 0};
  ASSERT_TRUE(Watch([&] { return Report() == told; })) << Why();
  for (int start = 1; start <= GetParam().starts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    monitor.Stop();
    ASSERT_EQ(monitor.Start("000"), 1) << Why();
    EXPECT_EQ(CountLines(ups + "pwrsrv.log", "nao e' o ultimo deste processo"), 1) << Why();
    ASSERT_TRUE(Watch([&] { return Heard(); })) << Why();
    Pass(2);
  }
  clock.JumpMs(kCountdownMs + ShutdownRoad::kReorderSpacingMs);
  Pass(3);
  EXPECT_EQ(Report(), told) << Why();
  EXPECT_EQ(Orders(), 1) << Why();
  EXPECT_EQ(agent_.shutdowns, 1) << Why();
  rmdir(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Unwritten, RoadStartsUnwritten,
                         ::testing::Values(Case{kOrvo, At::kTaken, 1}, Case{kOrvo, At::kTaken, 2}), CaseName);

}  // namespace
}  // namespace srvtest
