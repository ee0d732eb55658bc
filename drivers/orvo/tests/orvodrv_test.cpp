// orvodrv end to end against upssim's "orvo" unit through rs232.so on a pseudo-terminal.
// The unit's clock is stopped (clock=0), so registers keep what the driver wrote.
//
// Register layout (tests/data/orvo/upscfg.cfg): 0x00 MODELO, 0x01 FALHAS, 0x02 EVENTOS,
// 0x03 USUARIO, 0x04 NVOLATIL, 0x05 GERAIS2, 0x06-0x08 WAKEUP, 0x09 CONTREGRES,
// 0x0A VENTRADA, 0x0B VSAIDA, 0x0C VSAIDAM2, 0x0D ISAIDA, 0x0E ISAIDACAL, 0x0F PSAIDA,
// 0x10 FSAIDA, 0x11 OSC53, 0x12 OSC57, 0x13 VBATERIA, 0x14 TEMPER, 0x15 CARGABAT,
// 0x16 VERSAO, 0x17 CAPBATREF, 0x18 CAPBATNEW, 0x19 TPOWERLO, 0x1A PPOWERLO.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include "familyrig.h"

namespace {

using familyrig::Image;
using familyrig::Rig;

// Clear-bits requests (second byte 02) to register 0x0004: the masks F7 and FB drop bits 3 and 2,
// and the last byte sums address and data, 04 + F7 = FB.
const std::vector<std::string> kInit = {"AA 02 00 04 F7 FB", "AA 02 00 04 FB FF"};

class OrvoDriver : public ::testing::Test {
 protected:
  // The unit and its configuration are in place before the driver starts. emplace leaves a "clock"
  // given by the caller alone. A failed ASSERT ends this helper, not the test that called it.
  void Begin(int family, int32_t rate = 0, std::map<std::string, std::string> params = {}) {
    params.emplace("clock", "0");
    rig.Simulate("orvo", family, params);
    rig.sim().SetRealBaud(rate);
    rig.Install(familyrig::DataDir("orvo") + "upscfg.cfg", family);
    ASSERT_EQ(rig.StartDriver("orvodrv"), 1);
  }
  // The driver can report the unit connected before the INIT entries are applied, so a test that
  // depends on them has to wait for a further read.
  void Connect(int family = 10, std::map<std::string, std::string> params = {}) {
    Begin(family, 0, std::move(params));
    ASSERT_TRUE(rig.WaitConnected());
  }
  // The register changes of one command that succeeds. A step whose reply came too late
  // (a loaded machine) is sent again at once, and one that fails every try makes the driver
  // run the whole command again after a reading cycle (see
  // AFailedStepIsSentAgainThenTheCommandRepeatsWhole); a step repeated in a row is counted
  // once, and whole attempts are left out once they are found to be beginnings of the last
  // one. Anything else comes back as it was sent (no command sends one step twice in a row).
  std::vector<std::string> CommandWrites(const std::function<int()>& command) {
    std::vector<std::string> writes = rig.WritesOf(command);
    // Joins neighbours only: A B B C becomes A B C, while A B A B is left for the search below.
    writes.erase(std::unique(writes.begin(), writes.end()), writes.end());
    if (writes.empty()) return writes;
    // The first write marks where an attempt starts. In A B A B C the starts are 0 and 2, the last
    // attempt is A B C, and A B is a beginning of it, so A B C is returned.
    std::vector<size_t> starts;
    for (size_t i = 0; i < writes.size(); ++i)
      if (writes[i] == writes[0]) starts.push_back(i);
    const std::vector<std::string> last(writes.begin() + static_cast<long>(starts.back()), writes.end());
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
      const size_t length = starts[k + 1] - starts[k];
      // An attempt as long as the last one was not cut short, so A B A B comes back whole and a
      // command carried out twice shows in the test.
      if (length >= last.size() || !std::equal(last.begin(), last.begin() + static_cast<long>(length),
                                               writes.begin() + static_cast<long>(starts[k])))
        return writes;
    }
    return last;
  }
  static std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  Rig rig;
};

// Each rate gets a rig of its own, since the driver must start from its first setting, 2400 baud;
// a 2560-baud unit is then found at a later open.
TEST_F(OrvoDriver, FindsTheUnitAtItsOwnRateWithinFiveSeconds) {
  for (int32_t rate : {2400, 2560}) {
    SCOPED_TRACE(rate);
    Rig one;
    one.Simulate("orvo", 10, {{"clock", "0"}});
    one.sim().SetRealBaud(rate);
    one.Install(familyrig::DataDir("orvo") + "upscfg.cfg", 10);
    ASSERT_EQ(one.StartDriver("orvodrv"), 1);
    ASSERT_TRUE(one.WaitConnected(5000))
        << "communicating within the 5 s that the auto-detecting driver gives a family";
    EXPECT_EQ(one.sim().LineBaud(), rate);
    EXPECT_EQ(one.Lost() > 0, rate == 2560) << "requests at 2400 baud never reach a 2560-baud unit";
    auto requests = one.Requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0], "FF FE 00 8E 01 8F");
    EXPECT_EQ(requests[1], "FF FE 00 8E 01 8F") << "two answers in a row identify";
    // The whole image is asked for at once: command 04, address 0000, 1B = 27 registers (0x00 to
    // 0x1A), checksum 1B.
    EXPECT_EQ(requests[2], "AA 04 00 00 1B 1B");
  }
}

TEST_F(OrvoDriver, ReportsTheUnitsValues) {
  Connect();
  Image i = rig.After([](upssim::Sim&) {});  // a read after the INIT entries were applied
  EXPECT_EQ(i.vars.family, 10);
  EXPECT_EQ(i.vars.model, 0);
  EXPECT_STREQ(i.vars.name, "Orvo teste 600 115V");
  EXPECT_EQ(NBBits(i.caps), 0x03FFFFFFu);
  EXPECT_FLOAT_EQ(i.vars.vInput, 120);
  EXPECT_FLOAT_EQ(i.vars.vOutput, 118);
  EXPECT_FLOAT_EQ(i.vars.iOutput, 3);
  EXPECT_FLOAT_EQ(i.vars.pOutput, 45);
  EXPECT_FLOAT_EQ(i.vars.fOutput, 60.00182f);
  EXPECT_FLOAT_EQ(i.vars.vBattery, 13.6f);
  EXPECT_FLOAT_EQ(i.vars.temperature, 35);
  EXPECT_FLOAT_EQ(i.vars.cBattery, 100);
  EXPECT_FLOAT_EQ(i.vars.version, 1.2f);
  EXPECT_FLOAT_EQ(i.vars.nominalVBattery, 12);
  EXPECT_FLOAT_EQ(i.vars.nominalVInput, 110);
  EXPECT_FLOAT_EQ(i.vars.nominalVOutput, 110);
  EXPECT_FLOAT_EQ(i.vars.nominalPOutput, 0);
  EXPECT_EQ(i.vars.icBattery, 0);
  EXPECT_EQ(i.vars.shutdownTimer, -1);
  EXPECT_EQ(i.vars.powerOnTimer, -1);
  EXPECT_EQ(i.vars.powerOffTimer, -1);
  EXPECT_EQ(i.vars.sampVInput.count, 0);
  EXPECT_EQ(NBBits(i.state),
            (1u << NB_ESTADO_CONNECTED) | (1u << NB_ESTADO_CALIBRATED) | (1u << NB_ESTADO_SYNCINPUT));
  // The charging-current and mains-sensitivity entries act on NVOLATIL.
  EXPECT_EQ(rig.Writes(), kInit);
  // The INIT entries cleared bits 2 and 3 and left bit 0 standing, which is also why icBattery,
  // taken from bit 2, is 0 above.
  EXPECT_EQ(rig.sim().Reg(0x04), 0x01);
}

// The low half of the header byte names the family, so requests start with AD (13) instead of AA
// (10).
TEST_F(OrvoDriver, FamilyThirteenIsDrivenToo) {
  Connect(13, {{"model", "1"}});
  Image i = rig.Read();
  EXPECT_EQ(i.vars.family, 13);
  EXPECT_GT(rig.Count("AD 04 00 00 1B 1B"), 0u);
  EXPECT_FLOAT_EQ(i.vars.vOutput, 220) << "odd models report VSAIDAM2";
  EXPECT_FLOAT_EQ(i.vars.nominalVInput, 220);
  EXPECT_FLOAT_EQ(i.vars.nominalVOutput, 220);
  EXPECT_STREQ(i.vars.name, "Orvo teste 600 220V");
}

TEST_F(OrvoDriver, AnEvenModelFollowsItsInputWithADeadBand) {
  Connect(10, {{"model", "8"}});
  EXPECT_FLOAT_EQ(rig.Read().vars.nominalVBattery, 24);
  // The order matters, since each step starts from the nominal left by the one before: 149 keeps
  // 220 after 152, while 150 keeps 110 after 148.
  struct Step {
    uint8_t vInput;
    float nominal;
  } steps[] = {{151, 110}, {152, 220}, {149, 220}, {148, 110}, {150, 110}};
  for (const auto& s : steps) {
    Image i = rig.After([&](upssim::Sim& sim) { sim.SetReg(0x0A, s.vInput); });
    EXPECT_FLOAT_EQ(i.vars.nominalVInput, s.nominal) << int(s.vInput);
    EXPECT_FLOAT_EQ(i.vars.nominalVOutput, 110);
  }
}

TEST_F(OrvoDriver, CurrentAndFrequencyUseTheirCalibrationRegisters) {
  Connect();
  Image i = rig.After([](upssim::Sim& s) { s.SetReg(0x0E, 0); });
  EXPECT_FLOAT_EQ(i.vars.iOutput, 30) << "a calibration of 0 counts as 1";
  // 20 equals OSC53 here, so the result is that of the 53 Hz calibration point: 53 * 0.9806 + 1.46
  // = 53.4318.
  i = rig.After([](upssim::Sim& s) { s.SetReg(0x10, 20); });
  EXPECT_FLOAT_EQ(i.vars.fOutput, 53.4318f);
  // Equal calibration points leave no span to divide by, and the frequency reads 0.
  i = rig.After([](upssim::Sim& s) { s.SetRegs(0x11, {40, 40}); });
  EXPECT_FLOAT_EQ(i.vars.fOutput, 0);
}

TEST_F(OrvoDriver, StatusBitsMapOntoTheStateRecords) {
  Connect();
  // Fills 0x01 to 0x04. EVENTOS 0xFD leaves out bit 1, which no state shows; USUARIO 0x2D is bits
  // 0, 2, 3 and 5; NVOLATIL 0x05 is bits 0 and 2. FALHAS bit 0 turns up as LOWBATTERY in the
  // state, not among the failures.
  Image i = rig.After([](upssim::Sim& s) { s.SetRegs(0x01, {0xFF, 0xFD, 0x2D, 0x05}); });
  EXPECT_EQ(NBBits(i.fail), (1u << NB_FALHA_OVERTEMP) | (1u << NB_FALHA_ENDBATTERY) | (1u << NB_FALHA_OVERLOAD) |
                                (1u << NB_FALHA_ABNORMALVOUTPUT) | (1u << NB_FALHA_ABNORMALVBATTERY) |
                                (1u << NB_FALHA_INVERTER) | (1u << NB_FALHA_SHORTCIRCUIT));
  EXPECT_EQ(NBBits(i.state),
            (1u << NB_ESTADO_CONNECTED) | (1u << NB_ESTADO_CALIBRATED) | (1u << NB_ESTADO_LOWBATTERY) |
                (1u << NB_ESTADO_NOBATTERY) | (1u << NB_ESTADO_OPCHECKUP) | (1u << NB_ESTADO_NOVINPUT) |
                (1u << NB_ESTADO_LOWVINPUT) | (1u << NB_ESTADO_HIGHVINPUT) | (1u << NB_ESTADO_OPBATTERY) |
                (1u << NB_ESTADO_HIGHPOUTPUT) | (1u << NB_ESTADO_SYNCINPUT) | (1u << NB_ESTADO_MOREBATTERY) |
                (1u << NB_ESTADO_LESSBATTERY) | (1u << NB_ESTADO_REMOTECONTROLACTIVE));
  EXPECT_FLOAT_EQ(i.vars.vInput, 0) << "no input voltage";
  EXPECT_EQ(i.vars.icBattery, 1) << "NVOLATIL bit 2";
}

// The event acts on the simulated unit, and the driver learns of it through its own reads, hence
// the wait.
TEST_F(OrvoDriver, MainsFailureShowsOnBatteryWithinAFewReadingCycles) {
  Connect();
  ASSERT_TRUE(rig.sim().Execute("event mains-off"));
  ASSERT_TRUE(rig.WaitUntil([](const Image& i) { return i.state.opBattery == 1; }));
  EXPECT_TRUE(rig.Read().state.noVInput);
}

TEST_F(OrvoDriver, TheOneCounterIsReportedAsThePowerOffTimer) {
  Connect();
  // 0xFFFD98 is 616 counts short of 2^24; divided by 1.01013 for the frequency and multiplied by
  // 5.904144 s, that is 3600 s. It is not reported until bit 7 of USUARIO is set.
  Image i = rig.After([](upssim::Sim& s) { s.SetRegs(0x06, {0x98, 0xFD, 0xFF}); });
  EXPECT_EQ(i.vars.powerOffTimer, -1) << "timer flag clear";
  i = rig.After([](upssim::Sim& s) { s.SetReg(0x03, 0x80); });
  EXPECT_EQ(i.vars.powerOffTimer, 3600);
  EXPECT_EQ(i.vars.powerOnTimer, -1);
}

TEST_F(OrvoDriver, ShutdownResendsInitThenWritesTheEvenDelay) {
  Connect();
  // 121 is rounded up to the even 122 (7A), and the checksum is 09 + 7A = 83.
  EXPECT_EQ(CommandWrites([&] { return rig.driver().ShutdownNoBreak(121, 0); }), Plus(kInit, {"AA 01 00 09 7A 83"}));
  EXPECT_EQ(rig.sim().Reg(0x09), 122);
  EXPECT_EQ(CommandWrites([&] { return rig.driver().ShutdownNoBreak(60, 1); }),
            Plus(kInit, {"AA 02 00 04 FE 02", "AA 01 00 09 3C 45"}))
      << "a mode clears NVOLATIL bit 0 first";
  // 254 is the largest even byte, so it stands for 255 and for longer or negative delays.
  struct Case {
    int32_t delay;
    uint8_t stored;
  } cases[] = {{255, 254}, {-1, 254}, {300, 254}, {7200, 254}, {3, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(rig.driver().ShutdownNoBreak(c.delay, 0), 1);
    EXPECT_EQ(rig.sim().Reg(0x09), c.stored) << c.delay;
  }
}

TEST_F(OrvoDriver, TimersUseTheNightOffAndWakeUpEncodings) {
  Connect();
  EXPECT_EQ(CommandWrites([&] { return rig.driver().ProgPowerOff(3600); }),
            (std::vector<std::string>{"AA 01 00 06 98 9E", "AA 01 00 07 FD 04", "AA 01 00 08 FF 07",
                                      "AA 03 00 03 80 83"}));
  EXPECT_EQ(rig.sim().Reg(0x03), 0x81);
  EXPECT_EQ(rig.After([](upssim::Sim&) {}).vars.powerOffTimer, 3600);

  // A cancel writes the 5 s cancel time, less than one count, which is stored as one count left,
  // FF FF FF. The timer flag is cleared after it.
  EXPECT_EQ(CommandWrites([&] { return rig.driver().ProgPowerOff(-1); }),
            (std::vector<std::string>{"AA 01 00 06 FF 05", "AA 01 00 07 FF 06", "AA 01 00 08 FF 07",
                                      "AA 02 00 03 7F 82"}));
  EXPECT_EQ(rig.sim().Reg(0x03), 0x01);

  // The wake-up encoding has no frequency scale: 3600 s is 610 counts left and a low byte of 9E,
  // against 616 and 98 for the power-off.
  EXPECT_EQ(CommandWrites([&] { return rig.driver().ProgPowerOn(3600, 1); }),
            (std::vector<std::string>{"AA 01 00 06 9E A4", "AA 01 00 07 FD 04", "AA 01 00 08 FF 07",
                                      "AA 03 00 03 80 83"}));
  EXPECT_EQ(rig.driver().ProgPowerOn(-1, 0), 1);
  EXPECT_EQ(rig.sim().Regs(0x06, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(rig.sim().Reg(0x03), 0x01);
}

TEST_F(OrvoDriver, BatteryAutonomyAndLookTimerCommands) {
  Connect();
  // Bit 1 is set beforehand so that the first step has something to clear; 0x04 at the end shows
  // both the clear and the set.
  rig.sim().SetReg(0x02, 0x02);
  EXPECT_EQ(CommandWrites([&] { return rig.driver().DischargeBattery(); }),
            (std::vector<std::string>{"AA 02 00 02 FD FF", "AA 03 00 02 04 06", "AA 03 00 05 80 85"}));
  EXPECT_EQ(rig.sim().Reg(0x02), 0x04);
  EXPECT_TRUE(rig.After([](upssim::Sim&) {}).state.opCheckup);

  // 0x0D is bits 0, 2 and 3. Lengthening the autonomy takes out bit 2 (0x09), the other direction
  // takes out bit 3 (0x01).
  rig.sim().SetReg(0x03, 0x0D);
  EXPECT_EQ(CommandWrites([&] { return rig.driver().ChangeAutonomy(1); }),
            std::vector<std::string>{"AA 02 00 03 FB FE"});
  EXPECT_EQ(rig.sim().Reg(0x03), 0x09);
  EXPECT_EQ(CommandWrites([&] { return rig.driver().ChangeAutonomy(0); }),
            (std::vector<std::string>{"AA 01 00 17 5A 71", "AA 02 00 03 F7 FA"}))
      << "the new battery capacity becomes the reference";
  EXPECT_EQ(rig.sim().Reg(0x17), 90);
  EXPECT_EQ(rig.sim().Reg(0x03), 0x01);

  EXPECT_EQ(CommandWrites([&] { return rig.driver().ProgPowerLookTimer(30); }),
            (std::vector<std::string>{"AA 01 00 19 1E 37", "AA 03 00 03 40 43"}));
  // Starts from a value other than 0, so that the driver's write of 0 can be seen.
  rig.sim().SetReg(0x1A, 77);
  EXPECT_EQ(CommandWrites([&] { return rig.driver().ProgPowerLookTimer(0); }),
            (std::vector<std::string>{"AA 01 00 19 00 19", "AA 01 00 1A 00 1A", "AA 03 00 03 40 43"}));
  EXPECT_EQ(rig.sim().Reg(0x1A), 0);
  // 300 is 0x12C, of which 0x2C = 44 is kept.
  EXPECT_EQ(rig.driver().ProgPowerLookTimer(300), 1);
  EXPECT_EQ(rig.sim().Reg(0x19), 44) << "the register takes the low byte";
}

TEST_F(OrvoDriver, AFailedStepIsSentAgainThenTheCommandRepeatsWhole) {
  Connect();
  // One lost reply: the step is sent again at once.
  ASSERT_TRUE(rig.sim().Execute("event drop 0x07 1"));
  // WritesOf is used here because CommandWrites would join the two sends to register 0x07 into
  // one.
  EXPECT_EQ(rig.WritesOf([&] { return rig.driver().ProgPowerOff(3600); }),
            (std::vector<std::string>{"AA 01 00 06 98 9E", "AA 01 00 07 FD 04", "AA 01 00 07 FD 04",
                                      "AA 01 00 08 FF 07", "AA 03 00 03 80 83"}));

  // A step failing every try: the whole command again after a reading cycle.
  ASSERT_TRUE(rig.sim().Execute("event drop 0x07 3"));
  rig.sim().ClearFrames();
  // The caller does not hear of the failed run: the call returns 1 once the second run has gone
  // through.
  EXPECT_EQ(rig.driver().ProgPowerOff(3600), 1);
  EXPECT_EQ(rig.Writes(), (std::vector<std::string>{"AA 01 00 06 98 9E", "AA 01 00 07 FD 04", "AA 01 00 07 FD 04",
                                                    "AA 01 00 07 FD 04", "AA 01 00 06 98 9E", "AA 01 00 07 FD 04",
                                                    "AA 01 00 08 FF 07", "AA 03 00 03 80 83"}));
  auto all = rig.Requests();
  // The search starts past the first run, which is four requests long: register 0x06 once and 0x07
  // three times. A full read must lie between there and the second run.
  auto second = std::find(all.begin() + 4, all.end(), "AA 01 00 06 98 9E");
  ASSERT_NE(second, all.end());
  EXPECT_NE(std::find(all.begin() + 4, second, "AA 04 00 00 1B 1B"), second);
  EXPECT_EQ(rig.sim().Regs(0x06, 3), (std::vector<uint8_t>{0x98, 0xFD, 0xFF}));
}

TEST_F(OrvoDriver, ACommandFailingEveryRunReportsFailure) {
  Connect();
  // The count is far beyond the nine tries the driver makes, so the step does not get through.
  ASSERT_TRUE(rig.sim().Execute("event refuse 0x09 100000"));
  rig.sim().ClearFrames();
  // Runs in a thread of its own so that the wait can be bounded. If the wait gives up, the
  // future's destructor still blocks until the call returns.
  auto shutdown = std::async(std::launch::async, [&] { return rig.driver().ShutdownNoBreak(60, 0); });
  // The outcome is what counts here, not how soon it comes.
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(shutdown.get(), 0);
  EXPECT_EQ(rig.Count("AA 01 00 09 3C 45"), 9u) << "three tries in each of three runs";
  EXPECT_EQ(rig.Read().state.connected, 1u) << "the unit itself still answers";
}

TEST_F(OrvoDriver, ACommandPendingWhenTheUnitFallsSilentReportsFailure) {
  Connect();
  ASSERT_TRUE(rig.sim().Execute("event refuse 0x09 100000"));
  auto shutdown = std::async(std::launch::async, [&] { return rig.driver().ShutdownNoBreak(60, 0); });
  // Two sends show that the step has been refused and tried again, so the command is still under
  // way when the unit goes silent.
  ASSERT_TRUE(rig.Eventually([&] { return rig.Count("AA 01 00 09 3C 45") >= 2; })) << "tried again";
  ASSERT_TRUE(rig.sim().Execute("silent"));
  // Against the command's own wait of a minute, half of it is generous for a loaded machine.
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(shutdown.get(), 0);
  EXPECT_EQ(rig.Read().state.connected, 0u);
}

TEST_F(OrvoDriver, ASilentUnitIsClearedAndFoundAgain) {
  // Model 1 reports 220 V at the output while connected, so the 0 below shows that the values were
  // cleared.
  Connect(10, {{"model", "1"}});
  ASSERT_TRUE(rig.sim().Execute("silent"));
  ASSERT_TRUE(rig.WaitUntil([](const Image& i) { return i.state.connected == 0; }));
  Image i = rig.Read();
  EXPECT_EQ(i.vars.family, -1);
  EXPECT_STREQ(i.vars.name, "AUTO");
  EXPECT_FLOAT_EQ(i.vars.vOutput, 0);
  rig.sim().ClearFrames();
  ASSERT_TRUE(rig.sim().Execute("talk"));
  ASSERT_TRUE(rig.WaitConnected());
  EXPECT_STREQ(rig.Read().vars.name, "Orvo teste 600 220V");
  EXPECT_TRUE(rig.Eventually([&] { return rig.Writes() == kInit; })) << "INIT applied again";
}

TEST_F(OrvoDriver, CorruptedRepliesAreRetried) {
  Connect();
  ASSERT_TRUE(rig.sim().Execute("corrupt 2"));
  ASSERT_TRUE(rig.Settle());
  EXPECT_EQ(rig.Read().state.connected, 1u);
  EXPECT_FLOAT_EQ(rig.Read().vars.vInput, 120);
}

// Begin is not used, as the refusal of the identification address 0x8E has to be in place before
// the driver starts.
TEST_F(OrvoDriver, AnErrorHeaderStillAnswersTheIdentification) {
  rig.Simulate("orvo", 10, {{"clock", "0"}});
  ASSERT_TRUE(rig.sim().Execute("event refuse 0x8E 100000"));
  rig.Install(familyrig::DataDir("orvo") + "upscfg.cfg", 10);
  ASSERT_EQ(rig.StartDriver("orvodrv"), 1);
  ASSERT_TRUE(rig.WaitConnected());
  EXPECT_EQ(rig.Read().vars.family, 10);
}

TEST_F(OrvoDriver, UnitsOfOtherFamiliesAreNotDriven) {
  Begin(11);
  rig.Install(familyrig::DataDir("orvo") + "upscfg.cfg", 11);
  // One identification takes two or three requests, so six mean that the driver has turned the
  // unit down and tried again.
  ASSERT_TRUE(rig.Eventually([&] { return rig.Count("FF FE 00 8E 01 8F") >= 6; }));
  EXPECT_EQ(rig.Read().state.connected, 0u);
  // 0x04 as the second byte is the read command: no register may be read from a unit that was
  // turned down.
  EXPECT_EQ(rig.Count([](const upssim::Frame& f) { return f.bytes[1] == 0x04; }), 0u);
}

}  // namespace
