// The 200 ms tick: what the monitor derives from the driver's image, the
// low-battery level, the communication-loss debounce and what clients see
// while the UPS does not communicate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "monitor_fixture.h"

namespace srvtest {
namespace {

struct Published {
  nb_capabilities caps{};
  nb_variaveis vars{};
  nb_estado_flags state{};
  nb_falha_flags fail{};
};

class TickTest : public MonitorTest {
 protected:
  Published Read() {
    Published p;
    monitor.GetNBState(&p.caps, &p.vars, &p.state, &p.fail);
    return p;
  }
  // Waits until the published state shows the value the fake now reports.
  bool WaitVInput(float volts) {
    return WaitUntil([&] { return Read().vars.vInput == volts; }, 30000);
  }
};

TEST_F(TickTest, PublishesTheDriversImage) {
  StartMonitor({}, "vInput=219\ncBattery=87.5\nname=SIM 1400\nfamily=2\nmodel=7\nfalha.overLoad=1\n");
  ASSERT_TRUE(WaitVInput(219));
  Published p = Read();
  EXPECT_EQ(p.state.connected, 1u);
  EXPECT_FLOAT_EQ(p.vars.cBattery, 87.5f);
  EXPECT_STREQ(p.vars.name, "SIM 1400");
  EXPECT_EQ(p.vars.family, 2);
  EXPECT_EQ(p.vars.model, 7);
  EXPECT_EQ(p.fail.overLoad, 1u);
  EXPECT_EQ(NBBits(p.caps), NB_CAPABILITIES_ALL);
}

TEST_F(TickTest, DerivesBatteryAndInputBitsFromTheInput) {
  struct Case {
    const char* name;
    const char* state;
    bool opBattery, lowVInput, noVInput;
  } cases[] = {
      {"no input voltage", "family=2\nvInput=5\n", true, true, false},
      {"input frequency high", "family=2\nestado.highFInput=1\n", true, false, false},
      {"on battery, input not described", "family=2\nestado.opBattery=1\n", true, false, true},
      {"contact closure, no input", "family=0\nvInput=5\n", false, false, false},
      {"contact closure, frequency high", "family=0\nestado.highFInput=1\n", false, false, false},
      {"contact closure on battery", "family=0\nestado.opBattery=1\n", true, false, true},
      {"no input in stand-by", "family=2\nvInput=5\nestado.opStandby=1\n", false, false, false},
      {"mains normal", "family=2\n", false, false, false},
  };
  for (const Case& c : cases) {
    // A fresh monitor per case: nothing remembered from an earlier battery run.
    StartMonitor({}, std::string(c.state) + "vOutput=301\n");
    ASSERT_TRUE(WaitUntil([&] { return Read().vars.vOutput == 301.0f; }, 30000)) << c.name;
    Published p = Read();
    EXPECT_EQ(p.state.opBattery, c.opBattery) << c.name;
    EXPECT_EQ(p.state.lowVInput, c.lowVInput) << c.name;
    EXPECT_EQ(p.state.noVInput, c.noVInput) << c.name;
    monitor.Stop();
  }
}

TEST_F(TickTest, RemembersTheInputFaultForTheRestOfTheBatteryRun) {
  StartMonitor({}, "family=2\n");
  State("family=2\nestado.highFInput=1\nvOutput=2\n");
  ASSERT_TRUE(WaitUntil([&] { return Read().vars.vOutput == 2.0f; }, 30000));
  EXPECT_EQ(Read().state.opBattery, 1u);
  State("family=2\nestado.opBattery=1\nvOutput=3\n");
  ASSERT_TRUE(WaitUntil([&] { return Read().vars.vOutput == 3.0f; }, 30000));
  Published p = Read();
  EXPECT_EQ(p.state.highFInput, 1u);
  EXPECT_EQ(p.state.noVInput, 0u);
}

TEST_F(TickTest, LowBatteryFollowsTheConfiguredLevel) {
  struct Case {
    const char* level;
    const char* charge;
    bool low;
  } cases[] = {{"30", "30", true}, {"30", "30.5", false}, {"100", "10", false}, {"0", "0", true}};
  for (const Case& c : cases) {
    StartMonitor({{"TIMERS.BATLEVEL", c.level}});
    Ticks(2);
    State(std::string("estado.opBattery=1\nvInput=0\ncBattery=") + c.charge + "\n");
    const float charge = std::stof(c.charge);
    ASSERT_TRUE(WaitUntil([&] { return Read().vars.cBattery == charge && Read().state.opBattery; }, 30000));
    EXPECT_EQ(Read().state.lowBattery, c.low) << c.level << " " << c.charge;
    if (c.low) {
      EXPECT_TRUE(WaitEvent(EVT_LOWBATTERY));
    }
    monitor.Stop();
    std::remove((ups + "logevt.rgt").c_str());
  }
}

class CommLossTest : public TickTest {
 protected:
  JumpClock clock;
  ScopedClock useClock{&clock};
};

TEST_F(CommLossTest, AShortLossWritesNothingAndALongOneIsPublishedOnce) {
  StartMonitor({{"UPS.UPSTYPE", "4"}}, "vInput=221\nname=SIM 1400\n");
  ASSERT_TRUE(WaitVInput(221));
  ASSERT_TRUE(WaitUntil([&] { return EventList().size() >= 1; }, 1000));

  // 20 s without communication: nothing published, nothing written, no samples.
  State("estado.connected=0\nvInput=0\n");
  Ticks(3);
  clock.JumpMs(20000);
  Ticks(3);
  EXPECT_EQ(Read().state.connected, 1u);
  EXPECT_FLOAT_EQ(Read().vars.vInput, 221);
  State("vInput=222\nname=SIM 1400\n");
  ASSERT_TRUE(WaitVInput(222));
  EXPECT_EQ(EventsAfterStart(), std::vector<int>{});

  // 40 s: published 30 s after the loss began, once.
  State("estado.connected=0\nvInput=0\n");
  Ticks(3);
  clock.JumpMs(31000);
  ASSERT_TRUE(WaitEvent(EVT_DISCONNECTED));
  Ticks(3);
  clock.JumpMs(9000);
  Ticks(3);
  EXPECT_EQ(CountEvent(EVT_DISCONNECTED), 1);
  Published p = Read();
  EXPECT_EQ(p.state.connected, 0u);
  EXPECT_EQ(NBBits(p.caps), 0x03BFF7FFu);  // family 4 of the configured type
  EXPECT_STREQ(p.vars.name, "Lumora G 1200 a 5000");
  EXPECT_EQ(p.vars.family, 4);

  State("vInput=223\n");
  ASSERT_TRUE(WaitEvent(EVT_CONNECTED));
  EXPECT_EQ(EventsAfterStart(), (std::vector<int>{EVT_DISCONNECTED, EVT_CONNECTED}));
}

TEST_F(CommLossTest, WhileSilentTheFamilyTableGivesTheCapabilities) {
  struct Case {
    const char* type;
    uint32_t caps;
  } cases[] = {{"2", 0x0015D6EFu}, {"0", 0x03FFFFFFu}, {"1", 0x00184000u}};
  for (const Case& c : cases) {
    StartMonitor({{"UPS.UPSTYPE", c.type}}, "estado.connected=0\n");
    ASSERT_TRUE(WaitUntil([&] { return NBBits(Read().caps) == c.caps; }, 30000))
        << "type " << c.type << ": " << std::hex << NBBits(Read().caps);
    monitor.Stop();
  }
}

TEST_F(TickTest, SetUpsVarReachesTheDriver) {
  StartMonitor();
  monitor.SetUpsVar(1, 2);
  EXPECT_TRUE(JournalHas(ups, "SetVar 1 2"));
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "UpsDL::SetVar(varadd = 1, vaid = 2)"), 1);
  // The tick goes on afterwards.
  State("vInput=230\n");
  EXPECT_TRUE(WaitVInput(230));
  EXPECT_EQ(monitor.DischargeBattery(), 1);
  EXPECT_EQ(monitor.ChangeAutonomy(1), 1);
  EXPECT_TRUE(JournalHas(ups, "DischargeBattery"));
  EXPECT_TRUE(JournalHas(ups, "ChangeAutonomy 1"));
}

// An environment variable for the scope (the monitor reads its test seams at Start).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// Neither a UPS command that takes seconds nor a slow history write-out holds the tick:
// while it runs, the published state follows the unit, samples are taken every second
// and events are written.
TEST_F(TickTest, TheTickGoesOnWhileASlowUpsShutdownOrderIsGiven) {
  ScopedEnv everySample("KOR_HISTLOG_FLUSH_MS", "0");
  StartMonitor({{"TIMERS.MANUAL", "1"}, {"UPS.HISTLOG", "1"}}, "delay.ShutdownNoBreak=8000\n");
  const std::string hour = ups + "loghora.rgt";
  monitor.SetLimitTimerManual();
  ASSERT_TRUE(WaitUntil([&] { return JournalHas(ups, "ShutdownNoBreak 120 1"); }, 10000)) << Log();
  const size_t samples = ReadLog(hour).size();
  State("delay.ShutdownNoBreak=8000\nvInput=111\n");
  // Until the order has been given the report holds the expired countdown at 1000 ms.
  ASSERT_TRUE(WaitUntil([&] { return Read().vars.vInput == 111 && ReadLog(hour).size() >= samples + 2; }, 20000));
  EXPECT_EQ(Report(), std::make_pair(int32_t{LIMTIMER_MANUAL}, uint32_t{1000})) << "the order is still under way";
  EXPECT_TRUE(WaitUntil([&] { return Report().second == 0; }, 30000)) << "the order was given";
  // Samples throughout: no gap as long as the order (a busy machine may delay a tick).
  const auto records = ReadLog(hour);
  for (size_t i = 1; i < records.size(); ++i) EXPECT_LT(records[i].time - records[i - 1].time, 6) << i;
}

TEST_F(TickTest, TheTickGoesOnWhileTheHistoryIsWrittenOutSlowly) {
  ScopedEnv everySample("KOR_HISTLOG_FLUSH_MS", "0");
  ScopedEnv slowDisk("KOR_HISTLOG_WRITE_DELAY_MS", "8000");
  StartMonitor({{"TIMERS.OPBAT", "300"}, {"UPS.HISTLOG", "1"}});
  const std::string hour = ups + "loghora.rgt";
  Ticks(7);  // the first sample is being written out
  State("estado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitUntil([&] { return HasEvent(EVT_ONBATTERY) && Report().first == LIMTIMER_OPBAT; }, 20000));
  EXPECT_TRUE(Read().state.opBattery);
  EXPECT_TRUE(ReadLog(hour).empty()) << "the tick did not wait for the write-out";
  // A flush waits for the write-out under way and writes what came since.
  monitor.FlushHistLog();
  const auto flushed = ReadLog(hour);
  ASSERT_GE(flushed.size(), 2u);
  // No gap as long as a write-out (a busy machine may delay a tick).
  for (size_t i = 1; i < flushed.size(); ++i) EXPECT_LT(flushed[i].time - flushed[i - 1].time, 6) << i;
  monitor.Stop();
  EXPECT_EQ(Events(ups + "logevt.rgt").back(), EVT_STOP);
  EXPECT_GE(ReadLog(hour).size(), flushed.size());
}

}  // namespace
}  // namespace srvtest
