// lumoradrv end to end: the driver library, bound as the monitor server binds it, talks
// through rs232.so to upssim's "lumora" unit on a pseudo-terminal. The unit's clock is
// stopped (clock=0) unless a test needs it, so registers keep what the driver wrote.
//
// Register layout (tests/data/lumora/upscfg.cfg): 0x00 MODELO, 0x01 FALHAS, 0x02 EVENTOS,
// 0x03 ESTADOS, 0x04 GERAIS, 0x05 GERAIS1, 0x06 GERAIS2, 0x07 USUARIO, 0x08-0x0A WAKEUP,
// 0x0B CONTREGRES, 0x0C.. measured values, 0x15 ICARGABAT, 0x16 ENVOLTREDE,
// 0x17 IKORERVREDE, 0x18 RESERVADO; waveforms at 0x100, 0x180, 0x200.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "familyrig.h"

namespace {

using familyrig::Image;
using familyrig::Rig;

class LumoraDriver : public ::testing::Test {
 protected:
  // A unit of `family` with its description installed, then the driver started.
  void Begin(int family, std::map<std::string, std::string> params = {},
             const std::function<void(upssim::Sim&)>& prepare = nullptr) {
    params.emplace("clock", "0");
    rig.Simulate("lumora", family, params);
    if (prepare) prepare(rig.sim());
    rig.Install(familyrig::DataDir("lumora") + "upscfg.cfg", family);
    ASSERT_EQ(rig.StartDriver("lumoradrv"), 1);
  }
  void Connect(int family, std::map<std::string, std::string> params = {},
               const std::function<void(upssim::Sim&)>& prepare = nullptr) {
    Begin(family, std::move(params), prepare);
    ASSERT_TRUE(rig.WaitConnected());
  }
  Rig rig;
};

TEST_F(LumoraDriver, IdentifiesWithinFiveSecondsAndReportsTheUnitsValues) {
  Begin(1, {{"model", "4"}});
  ASSERT_TRUE(rig.WaitConnected(5000))
        << "communicating within the 5 s that the auto-detecting driver gives a family";
  Image i = rig.Read();
  EXPECT_EQ(i.vars.family, 1);
  EXPECT_EQ(i.vars.model, 4);
  EXPECT_STREQ(i.vars.name, "Lumora teste 4");
  EXPECT_EQ(NBBits(i.caps), 0x03FFFFFFu);
  EXPECT_FLOAT_EQ(i.vars.vInput, 117);
  EXPECT_FLOAT_EQ(i.vars.vOutput, 115);
  EXPECT_FLOAT_EQ(i.vars.iOutput, 3.5f);
  EXPECT_FLOAT_EQ(i.vars.pOutput, 42);
  EXPECT_FLOAT_EQ(i.vars.fOutput, 60);
  EXPECT_FLOAT_EQ(i.vars.vBattery, 27);
  EXPECT_FLOAT_EQ(i.vars.temperature, 38);
  EXPECT_FLOAT_EQ(i.vars.cBattery, 100);
  EXPECT_FLOAT_EQ(i.vars.version, 2.1f);
  EXPECT_FLOAT_EQ(i.vars.nominalPOutput, 1600);
  EXPECT_FLOAT_EQ(i.vars.nominalVOutput, 110);
  EXPECT_FLOAT_EQ(i.vars.nominalVInput, 110);
  EXPECT_FLOAT_EQ(i.vars.nominalVBattery, 24);
  EXPECT_EQ(i.vars.icBattery, 0);
  EXPECT_EQ(i.vars.shutdownTimer, -1);
  EXPECT_EQ(i.vars.powerOnTimer, -1);
  EXPECT_EQ(i.vars.powerOffTimer, -1);
  EXPECT_EQ(NBBits(i.state), (1u << NB_ESTADO_CONNECTED) | (1u << NB_ESTADO_SYNCINPUT) |
                                 (1u << NB_ESTADO_MAXBATTERY) | (1u << NB_ESTADO_CALIBRATED));
  EXPECT_EQ(NBBits(i.fail), 0u);

  // The identification before the family is known, then reads of the description's range.
  auto requests = rig.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0], "FF FE 00 85 01 83");
  EXPECT_EQ(requests[1], "FF FE 00 85 01 83") << "the second answer is the one examined";
  EXPECT_EQ(requests[2], "A1 04 00 00 19 BE");
  // INIT entries once, in key order: write, write, set bits.
  EXPECT_EQ(rig.Writes(), (std::vector<std::string>{"A1 01 00 16 02 BA", "A1 01 00 15 00 B7",
                                                    "A1 03 00 18 0C C8"}));
  EXPECT_EQ(rig.sim().Reg(0x16), 2);
  EXPECT_EQ(rig.sim().Reg(0x18), 0x0C);
}

TEST_F(LumoraDriver, EveryFamilyReadsAndDecodesItsOwnLayout) {
  // FALHAS bit 2, EVENTOS bit 1, GERAIS bits 0 and 3, GERAIS2 bit 5 mean different things
  // per family; the unit reports all of them set.
  struct Case {
    int family;
    const char* read;
    uint32_t caps;
    bool g, fan, battery48, mains220;
  } cases[] = {
      {1, "A1 04 00 00 19 BE", 0x03FFFFFF, false, false, false, true},
      {2, "A2 04 00 00 19 BF", 0x03BFF7FF, false, true, true, true},
      {4, "A4 04 00 00 19 C1", 0x03BFF7FF, true, true, false, true},
      {5, "A5 04 00 00 19 C2", 0x03BFF7FF, true, true, false, true},
      {7, "A7 04 00 00 19 C4", 0x03BFF7FF, false, false, true, true},
      {8, "A8 04 00 00 19 C5", 0x03FFFFFF, false, false, false, true},
      {9, "A9 04 00 00 19 C6", 0x03FFFFFF, true, true, false, false},
      {15, "AF 04 00 00 19 CC", 0x03BFF7FF, true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("family " + std::to_string(c.family));
    Rig one;
    one.Simulate("lumora", c.family, {{"clock", "0"}});
    one.sim().SetRegs(0x01, {0x04, 0x02, 0x00, 0x09, 0x00, 0x20});
    one.Install(familyrig::DataDir("lumora") + "upscfg.cfg", c.family);
    ASSERT_EQ(one.StartDriver("lumoradrv"), 1);
    ASSERT_TRUE(one.WaitConnected());
    Image i = one.Read();
    EXPECT_EQ(i.vars.family, c.family);
    EXPECT_EQ(NBBits(i.caps), c.caps);
    EXPECT_EQ(one.Count(c.read) > 0, true) << c.read;
    EXPECT_EQ(i.fail.shortCircuit, c.g ? 1u : 0u);
    EXPECT_EQ(i.fail.endBattery, c.g ? 0u : 1u);
    EXPECT_EQ(i.state.fan, c.fan ? 1u : 0u);
    EXPECT_EQ(i.state.highFInput, c.fan ? 0u : 1u);
    EXPECT_EQ(i.state.syncInput, c.g ? 0u : 1u);
    EXPECT_FLOAT_EQ(i.vars.nominalVBattery, c.battery48 ? 48 : 24);
    EXPECT_FLOAT_EQ(i.vars.nominalVInput, c.mains220 ? 220 : 110);
    // A 220 V unit (GERAIS2 bit 5) takes twice the configured mains sensitivity.
    EXPECT_EQ(one.sim().Reg(0x16), 4);
  }
}

TEST_F(LumoraDriver, FamilyNineTakesItsMainsVoltageFromGerais1) {
  Connect(9, {{"volts", "220"}, {"model", "3"}});
  Image i = rig.Read();
  EXPECT_FLOAT_EQ(i.vars.nominalVInput, 220);
  EXPECT_FLOAT_EQ(i.vars.nominalPOutput, 0);
  EXPECT_FLOAT_EQ(i.vars.nominalVOutput, 220);
  EXPECT_EQ(rig.sim().Reg(0x16), 2) << "no doubling without GERAIS2 bit 5";
}

TEST_F(LumoraDriver, StatusBitsMapOntoTheStateRecords) {
  Connect(1);
  // FALHAS all but bit 2, every EVENTOS bit, ESTADOS all but start-up, GERAIS only
  // maxBattery, GERAIS2 remote control.
  Image i = rig.After([](upssim::Sim& s) { s.SetRegs(0x01, {0xFB, 0xFF, 0xB8, 0x02, 0x00, 0x08}); });
  EXPECT_EQ(NBBits(i.fail), 0xFBu) << "bits 0 to 7 in their own places, bit 2 (end of battery) clear";
  EXPECT_TRUE(i.state.lowFInput && i.state.highFInput && i.state.noSyncInput && i.state.lowVInput &&
              i.state.highVInput && i.state.noVInput && i.state.lowBattery && i.state.noiseInput);
  EXPECT_TRUE(i.state.opBattery && i.state.opStandby && i.state.opWarning && i.state.opCheckup);
  EXPECT_FALSE(i.state.opStartup);
  EXPECT_TRUE(i.state.maxBattery);
  EXPECT_FALSE(i.state.syncInput);
  EXPECT_TRUE(i.state.remoteControlActive);
  EXPECT_FLOAT_EQ(i.vars.vOutput, 0) << "stand-by";
  EXPECT_FLOAT_EQ(i.vars.vInput, 0) << "no input voltage";

  i = rig.After([](upssim::Sim& s) { s.SetRegs(0x01, {0, 0, 0, 0x03, 0, 0}); });
  EXPECT_EQ(NBBits(i.fail), 0u);
  EXPECT_EQ(NBBits(i.state), (1u << NB_ESTADO_CONNECTED) | (1u << NB_ESTADO_SYNCINPUT) |
                                 (1u << NB_ESTADO_MAXBATTERY) | (1u << NB_ESTADO_CALIBRATED));
  EXPECT_FLOAT_EQ(i.vars.vInput, 117);
}

TEST_F(LumoraDriver, MainsFailureShowsOnBatteryWithinAFewReadingCycles) {
  Connect(2);
  ASSERT_TRUE(rig.sim().Execute("event mains-off"));
  ASSERT_TRUE(rig.WaitUntil([](const Image& i) { return i.state.opBattery == 1; }));
  Image i = rig.Read();
  EXPECT_TRUE(i.state.noVInput);
  EXPECT_FLOAT_EQ(i.vars.vInput, 0);
  ASSERT_TRUE(rig.sim().Execute("event mains-on"));
  EXPECT_TRUE(rig.WaitUntil([](const Image& i) { return !i.state.opBattery && i.vars.vInput == 117; }));
}

TEST_F(LumoraDriver, ShutdownResendsInitThenStoresTheDelayThenStartsTheCountdown) {
  Connect(1);
  EXPECT_EQ(rig.WritesOf([&] { return rig.driver().ShutdownNoBreak(121, 0); }),
            (std::vector<std::string>{"A1 01 00 16 02 BA", "A1 01 00 15 00 B7", "A1 03 00 18 0C C8",
                                      "A1 01 00 0B 7A 27", "A1 03 00 04 10 B8"}));
  EXPECT_EQ(rig.sim().Reg(0x0B), 122);
  EXPECT_TRUE(rig.sim().Reg(0x04) & 0x10);
  Image i = rig.After([](upssim::Sim&) {});
  EXPECT_TRUE(i.state.shutdownTimerActive);
  EXPECT_EQ(i.vars.shutdownTimer, 122);

  // A delay the one-byte register cannot hold becomes the longest it can.
  struct Case {
    int32_t delay;
    uint8_t stored;
  } cases[] = {{120, 120}, {255, 254}, {-1, 254}, {300, 254}, {7200, 254}, {0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(rig.driver().ShutdownNoBreak(c.delay, 1), 1);
    EXPECT_EQ(rig.sim().Reg(0x0B), c.stored) << c.delay;
  }
}

TEST_F(LumoraDriver, AFailedStepIsSentAgainAndTheSequenceGoesOn) {
  Connect(1);
  // One reply lost in the middle of the shutdown: the delay write is sent again, and the
  // countdown starts on the stored value.
  ASSERT_TRUE(rig.sim().Execute("event drop 0x0B 1"));
  EXPECT_EQ(rig.WritesOf([&] { return rig.driver().ShutdownNoBreak(60, 0); }),
            (std::vector<std::string>{"A1 01 00 16 02 BA", "A1 01 00 15 00 B7", "A1 03 00 18 0C C8",
                                      "A1 01 00 0B 3C E9", "A1 01 00 0B 3C E9", "A1 03 00 04 10 B8"}));
  EXPECT_EQ(rig.sim().Reg(0x0B), 60);
  EXPECT_TRUE(rig.sim().Reg(0x04) & 0x10);

  // A refused step is sent again too.
  ASSERT_TRUE(rig.sim().Execute("event refuse 0x09 2"));
  EXPECT_EQ(rig.WritesOf([&] { return rig.driver().ProgPowerOff(120); }),
            (std::vector<std::string>{"A1 01 00 08 88 32", "A1 01 00 09 FF AA", "A1 01 00 09 FF AA",
                                      "A1 01 00 09 FF AA", "A1 01 00 0A FF AB", "A1 02 00 07 FE A8",
                                      "A1 03 00 07 10 BB"}));
  EXPECT_EQ(rig.sim().Reg(0x07), 0x10);
}

TEST_F(LumoraDriver, AStepFailingEveryTryEndsTheCommand) {
  Connect(1);
  // Three lost replies of the delay write: the countdown must not start on a stale value.
  ASSERT_TRUE(rig.sim().Execute("event drop 0x0B 3"));
  auto writes = rig.WritesOf([&] { return rig.driver().ShutdownNoBreak(60, 0); }, 0);
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(writes.end() - 3, writes.end()),
            (std::vector<std::string>(3, "A1 01 00 0B 3C E9")));
  EXPECT_FALSE(rig.sim().Reg(0x04) & 0x10);

  ASSERT_TRUE(rig.sim().Execute("event refuse 0x09 3"));
  writes = rig.WritesOf([&] { return rig.driver().ProgPowerOff(120); }, 0);
  EXPECT_EQ(writes, (std::vector<std::string>{"A1 01 00 08 88 32", "A1 01 00 09 FF AA", "A1 01 00 09 FF AA",
                                              "A1 01 00 09 FF AA"}));
  EXPECT_EQ(rig.sim().Reg(0x07), 0) << "no timer enabled";

  EXPECT_EQ(rig.driver().ShutdownNoBreak(60, 0), 1) << "the next command runs whole";
  EXPECT_TRUE(rig.sim().Reg(0x04) & 0x10);
}

TEST_F(LumoraDriver, ProgrammedPowerOffAndPowerOnUseTheWakeUpCounter) {
  Connect(1);
  rig.sim().SetReg(0x07, 0x01);  // a power-on programmed before
  EXPECT_EQ(rig.WritesOf([&] { return rig.driver().ProgPowerOff(120); }),
            (std::vector<std::string>{"A1 01 00 08 88 32", "A1 01 00 09 FF AA", "A1 01 00 0A FF AB",
                                      "A1 02 00 07 FE A8", "A1 03 00 07 10 BB"}));
  EXPECT_EQ(rig.sim().Regs(0x08, 3), (std::vector<uint8_t>{0x88, 0xFF, 0xFF}));
  EXPECT_EQ(rig.sim().Reg(0x07), 0x10) << "power-off on, power-on off";
  Image i = rig.After([](upssim::Sim&) {});
  EXPECT_EQ(i.vars.powerOffTimer, 120);
  EXPECT_EQ(i.vars.powerOnTimer, -1);

  EXPECT_EQ(rig.driver().ProgPowerOff(-1), 1);
  EXPECT_EQ(rig.sim().Regs(0x08, 3), (std::vector<uint8_t>{0x05, 0x00, 0x00}));
  EXPECT_EQ(rig.sim().Reg(0x07), 0x00);
  EXPECT_EQ(rig.After([](upssim::Sim&) {}).vars.powerOffTimer, -1);

  EXPECT_EQ(rig.WritesOf([&] { return rig.driver().ProgPowerOn(3600, 1); }),
            (std::vector<std::string>{"A1 02 00 07 FE A8", "A1 01 00 08 F0 9A", "A1 01 00 09 F1 9C",
                                      "A1 01 00 0A FF AB", "A1 02 00 07 EF 99", "A1 03 00 07 02 AD",
                                      "A1 03 00 07 01 AC"}));
  EXPECT_EQ(rig.sim().Reg(0x07), 0x03) << "power-on and power-on without mains";
  i = rig.After([](upssim::Sim&) {});
  EXPECT_EQ(i.vars.powerOnTimer, 3600);
  EXPECT_EQ(i.vars.powerOffTimer, -1);

  // No power-on time: only the power-off enable is cleared.
  EXPECT_EQ(rig.WritesOf([&] { return rig.driver().ProgPowerOn(-1, 0); }),
            (std::vector<std::string>{"A1 02 00 07 EF 99"}));
}

TEST_F(LumoraDriver, GFamiliesKeepTheTimerEnablesInGerais) {
  Connect(4);
  EXPECT_EQ(rig.driver().ProgPowerOff(120), 1);
  EXPECT_EQ(rig.sim().Reg(0x04) & 0x81, 0x01);
  EXPECT_EQ(rig.sim().Reg(0x07), 0) << "USUARIO untouched";
  EXPECT_EQ(rig.After([](upssim::Sim&) {}).vars.powerOffTimer, 120);
  EXPECT_EQ(rig.driver().ProgPowerOn(600, 1), 1);
  EXPECT_EQ(rig.sim().Reg(0x04) & 0xA1, 0xA0) << "power-on, without mains, power-off off";
  Image i = rig.After([](upssim::Sim&) {});
  EXPECT_EQ(i.vars.powerOnTimer, 600);
  EXPECT_EQ(i.vars.powerOffTimer, -1);
}

TEST_F(LumoraDriver, TheRunningCounterCountsTheTimerDown) {
  Connect(1, {{"clock", "20"}});  // twenty unit seconds per second
  ASSERT_EQ(rig.driver().ProgPowerOff(100), 1);
  EXPECT_TRUE(rig.WaitUntil([](const Image& i) { return i.vars.powerOffTimer > 0 && i.vars.powerOffTimer <= 60; }));
  EXPECT_TRUE(rig.WaitUntil([](const Image& i) { return i.state.opStandby == 1; }, 10000))
      << "the unit switches its output off at the overflow";
  EXPECT_EQ(rig.Read().vars.powerOffTimer, -1);
}

TEST_F(LumoraDriver, BatteryTestSetsItsThreeRegisters) {
  Connect(1, {}, [](upssim::Sim& s) { s.SetReg(0x17, 9); });
  EXPECT_EQ(rig.WritesOf([&] { return rig.driver().DischargeBattery(); }),
            (std::vector<std::string>{"A1 03 00 03 80 27", "A1 01 00 17 00 B9", "A1 03 00 05 20 C9"}));
  EXPECT_EQ(rig.sim().Reg(0x17), 0);
  EXPECT_TRUE(rig.sim().Reg(0x05) & 0x20);
  EXPECT_TRUE(rig.After([](upssim::Sim&) {}).state.opCheckup);
  // Commands of other families: done at once, nothing sent.
  EXPECT_TRUE(rig.WritesOf([&] { return rig.driver().ChangeAutonomy(1); }).empty());
  EXPECT_TRUE(rig.WritesOf([&] { return rig.driver().ProgPowerLookTimer(30); }).empty());
}

TEST_F(LumoraDriver, StartUpIsDebouncedOnTheWakeUpCounter) {
  Connect(1);
  Image i = rig.After([](upssim::Sim& s) {
    s.SetRegs(0x08, {0x10, 0, 0});
    s.SetReg(0x03, 0x40);
  });
  ASSERT_TRUE(i.state.opStartup);
  EXPECT_FLOAT_EQ(i.vars.vInput, 0);
  EXPECT_FLOAT_EQ(i.vars.cBattery, 0);
  EXPECT_FLOAT_EQ(i.vars.vBattery, 0);
  EXPECT_TRUE(i.state.opBattery && i.state.noVInput && i.state.calibrated);
  EXPECT_FALSE(i.state.syncInput || i.state.maxBattery);
  // The start-up bit goes, but the counter has moved by 4 only: still starting up.
  i = rig.After([](upssim::Sim& s) {
    s.SetReg(0x03, 0x00);
    s.SetReg(0x08, 0x14);
  });
  EXPECT_TRUE(i.state.opStartup);
  i = rig.After([](upssim::Sim& s) { s.SetReg(0x08, 0x15); });
  EXPECT_FALSE(i.state.opStartup);
  EXPECT_FALSE(i.state.opBattery);
  EXPECT_FLOAT_EQ(i.vars.cBattery, 100);
}

TEST_F(LumoraDriver, TheProgrammedPowerOnEndsStartUpWhenTheCounterWraps) {
  Connect(1, {{"clock", "4"}});  // four unit seconds per second
  // Off, waiting for a power-on 12 unit seconds ahead.
  Image i = rig.After([](upssim::Sim& s) {
    s.SetRegs(0x08, {0xF4, 0xFF, 0xFF});
    s.SetReg(0x07, 0x01);
    s.SetReg(0x03, 0x40);
  });
  ASSERT_TRUE(i.state.opStartup);
  // At the overflow the unit switches on: its start-up bit goes and the counter reads 0.
  ASSERT_TRUE(rig.Eventually([&] { return !(rig.sim().Reg(0x03) & 0x40); }, 10000));
  i = rig.After([](upssim::Sim&) {});
  EXPECT_FALSE(i.state.opStartup) << "the first reading after the power-on";
  EXPECT_FLOAT_EQ(i.vars.vInput, 117);

  // A counter that wrapped and runs on (a small value below the snapshot) ends it as well.
  i = rig.After([](upssim::Sim& s) {
    s.SetRegs(0x08, {0xFE, 0xFF, 0xFF});
    s.SetReg(0x03, 0x40);
  });
  ASSERT_TRUE(i.state.opStartup);
  i = rig.After([](upssim::Sim& s) {
    s.SetRegs(0x08, {0x03, 0x00, 0x00});
    s.SetReg(0x03, 0x00);
  });
  EXPECT_FALSE(i.state.opStartup);
}

TEST_F(LumoraDriver, StartUpEndsInTimeWhenTheCounterStandsStill) {
  Connect(1);  // the unit clock stands: the counter never moves
  Image i = rig.After([](upssim::Sim& s) {
    s.SetRegs(0x08, {0x10, 0, 0});
    s.SetReg(0x03, 0x40);
  });
  ASSERT_TRUE(i.state.opStartup);
  EXPECT_TRUE(rig.After([](upssim::Sim& s) { s.SetReg(0x03, 0x00); }).state.opStartup) << "debounced";
  EXPECT_TRUE(rig.WaitUntil([](const Image& i) { return !i.state.opStartup; }, 20000));
  EXPECT_FLOAT_EQ(rig.Read().vars.vInput, 117);
}

TEST_F(LumoraDriver, RepliesOfAnotherFamilyAreBadRepliesNotANewUnit) {
  Connect(1);
  rig.Install(familyrig::DataDir("lumora") + "upscfg.cfg", 2);  // a family-2 unit would be read
  // Another unit answers nine requests: a failed reading cycle and two failed
  // identifications, within the retries that keep the unit. Its replies are bad replies:
  // the unit is never taken for a family-2 unit and the filler never shows as its values.
  rig.sim().ClearFrames();
  ASSERT_TRUE(rig.sim().Execute("event foreign 2 9"));
  bool kept = true;
  auto foreign = [&] {
    return rig.Count([](const upssim::Frame& f) { return f.note == "answered by a foreign unit"; });
  };
  ASSERT_TRUE(rig.Eventually(
      [&] {
        const Image i = rig.Read();
        if (!i.state.connected || i.vars.family != 1 || i.vars.model != 0 || NBBits(i.fail) != 0 ||
            i.state.opStartup)
          kept = false;
        return foreign() >= 9;
      },
      10000));
  ASSERT_TRUE(rig.Settle());
  EXPECT_TRUE(kept);
  EXPECT_EQ(rig.Count("A1 FE 00 85 01 25"), 8u) << "identified again: 3 + 3 bad, then 2 good";
  const Image i = rig.Read();
  EXPECT_EQ(i.state.connected, 1u);
  EXPECT_EQ(i.vars.family, 1);
  EXPECT_FLOAT_EQ(i.vars.vInput, 117);
}

TEST_F(LumoraDriver, WaveformsAreReadOnRequest) {
  Connect(1);
  rig.driver().SetVar(1, 0);
  rig.driver().SetVar(1, 2);
  ASSERT_TRUE(rig.WaitUntil([](const Image& i) { return i.vars.sampVInput.count == 128 && i.vars.sampIOutput.count == 128; }));
  EXPECT_GT(rig.Count("A1 05 01 00 80 27"), 0u) << "read with the variant";
  const auto wave = rig.sim().Regs(0x100, 128);
  const auto current = rig.sim().Regs(0x200, 128);
  Image i = rig.Read();
  for (int k = 0; k < 128; ++k) {
    EXPECT_EQ(i.vars.sampVInput.samples[k], wave[k] - 1) << k;
    EXPECT_EQ(i.vars.sampIOutput.samples[k], static_cast<uint8_t>(std::trunc((current[k] - 128) * 0.5 + 127))) << k;
  }
  EXPECT_EQ(i.vars.sampVOutput.count, 0);
}

TEST_F(LumoraDriver, TheModelsOwnDescriptionIsUsed) {
  Connect(1, {{"model", "5"}});
  Image i = rig.Read();
  EXPECT_STREQ(i.vars.name, "Lumora teste 5 ajustado");
  EXPECT_FLOAT_EQ(i.vars.temperature, 28) << "VAR5 corrects the sensor";
}

TEST_F(LumoraDriver, AnErrorHeaderStillIdentifiesTheFamily) {
  Begin(2, {}, [](upssim::Sim& s) { ASSERT_TRUE(s.Execute("event refuse 0x85 2")); });
  ASSERT_TRUE(rig.WaitConnected());
  EXPECT_EQ(rig.Read().vars.family, 2);
}

TEST_F(LumoraDriver, UnitsOfOtherDriversAreNotDriven) {
  for (const char* mode : {"halvereth", "lumora"}) {
    SCOPED_TRACE(mode);
    Rig other;
    other.Simulate(mode, mode == std::string("lumora") ? 10 : 6);
    other.Install(familyrig::DataDir("lumora") + "upscfg.cfg", 6);
    other.Install(familyrig::DataDir("lumora") + "upscfg.cfg", 10);
    ASSERT_EQ(other.StartDriver("lumoradrv"), 1);
    ASSERT_TRUE(other.Eventually([&] { return other.Count("FF FE 00 85 01 83") >= 4; }));
    EXPECT_EQ(other.Read().state.connected, 0u);
    EXPECT_EQ(other.Read().vars.family, -1);
    EXPECT_EQ(other.Count([](const upssim::Frame& f) { return f.bytes[1] == 0x04; }), 0u) << "never read";
  }
}

TEST_F(LumoraDriver, CorruptedRepliesAreRetriedWithoutLosingTheUnit) {
  Connect(1);
  rig.sim().ClearFrames();
  ASSERT_TRUE(rig.sim().Execute("corrupt 2"));
  ASSERT_TRUE(rig.Settle());
  EXPECT_EQ(rig.Read().state.connected, 1u);
  EXPECT_FLOAT_EQ(rig.Read().vars.vInput, 117);
  // Three bad replies in a row fail the cycle: the unit is identified again, but the image
  // and the INIT state stay, since it answered again within the retries. On a busy machine
  // a reply can come after the read's time-out: the purge before the next request drops
  // it, or the next read takes it with the first byte of the one after for a whole reply,
  // so three bad replies need not cost three tries. They are sent again, a few rounds at
  // most, until the driver identifies the unit.
  const std::string identify = "A1 FE 00 85 01 25";
  rig.sim().ClearFrames();
  for (int round = 0; round < 10 && rig.Count(identify) == 0; ++round) {
    ASSERT_TRUE(rig.sim().Execute("truncate 3"));
    ASSERT_TRUE(rig.Settle());
  }
  ASSERT_GT(rig.Count(identify), 0u) << "never identified again";
  ASSERT_TRUE(rig.Settle());
  EXPECT_EQ(rig.Read().state.connected, 1u);
  EXPECT_TRUE(rig.Writes().empty()) << "INIT not applied again";
}

TEST_F(LumoraDriver, ASilentUnitIsClearedAfterTheRetriesAndFoundAgain) {
  Connect(1, {{"model", "4"}});
  ASSERT_TRUE(rig.sim().Execute("silent"));
  ASSERT_TRUE(rig.WaitUntil([](const Image& i) { return i.state.connected == 0; }, 10000));
  Image i = rig.Read();
  EXPECT_EQ(i.vars.family, -1);
  EXPECT_EQ(i.vars.model, -1);
  EXPECT_STREQ(i.vars.name, "AUTO");
  EXPECT_FLOAT_EQ(i.vars.vInput, 0);
  EXPECT_EQ(NBBits(i.state), 1u << NB_ESTADO_CALIBRATED);
  // A command meanwhile fails instead of waiting for the unit.
  EXPECT_EQ(rig.driver().ShutdownNoBreak(60, 0), 0);
  rig.sim().ClearFrames();
  ASSERT_TRUE(rig.sim().Execute("talk"));
  ASSERT_TRUE(rig.WaitConnected(5000));
  EXPECT_STREQ(rig.Read().vars.name, "Lumora teste 4");
  EXPECT_TRUE(rig.Eventually([&] { return rig.Writes().size() == 3; })) << "INIT applied again";
  EXPECT_FALSE(rig.sim().Reg(0x04) & 0x10) << "the dropped shutdown never ran";
}

TEST_F(LumoraDriver, TheAutoDetectionStemOfFamilyOneIsThisDriver) {
  rig.Simulate("lumora", 1, {{"clock", "0"}});
  rig.Install(familyrig::DataDir("lumora") + "upscfg.cfg", 1);
  ASSERT_EQ(rig.StartDriver("movups01"), 1);
  ASSERT_TRUE(rig.WaitConnected());
  EXPECT_EQ(rig.Read().vars.family, 1);
}

}  // namespace
