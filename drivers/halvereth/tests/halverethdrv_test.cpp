// halverethdrv end to end against upssim's "halvereth" stabiliser (family 6), through
// rs232.so on a pseudo-terminal, plus the stabiliser's nominal values per model.
//
// Register layout (tests/data/halvereth/upscfg06.cfg): 0x00 MODELO, 0x01 FALHAS, 0x02
// EVENTOS, 0x03 ESTADOS, 0x04 GERAIS3, 0x05 GERAIS2, 0x06-0x08 WAKEUP, 0x09 CONTREGRES,
// 0x0A VENTRADA, 0x0B VSAIDA, 0x0C PSAIDA, 0x0D FSAIDA, 0x0E TEMPER, 0x0F VERSAO,
// 0x10 ENVOLTREDE.
#include <gtest/gtest.h>

#include "familyrig.h"
#include "halverethestab.h"

namespace {

using familyrig::Image;
using familyrig::Rig;

// Rows 8 to 15 have no entry, while 16 to 23 fold back by 16: model 18 uses row 2 (1500, 110) and
// model 23 row 7 (3200, 220). Cases 8, 15, 24 and -1 pin the edges of both ranges.
TEST(HalverethNominal, ModelsSixteenUpRepeatTheFirstEight) {
  struct Case {
    int model;
    float power, volts;
  } cases[] = {{0, 1000, 110}, {1, 1000, 220}, {2, 1500, 110}, {5, 2200, 220}, {7, 3200, 220},
               {8, 0, 0},      {15, 0, 0},     {16, 1000, 110}, {18, 1500, 110}, {23, 3200, 220},
               {24, 0, 0},     {-1, 0, 0}};
  for (const auto& c : cases) {
    // Starting from -1 shows that an unknown model has both outputs written as 0, not left
    // untouched.
    float power = -1, volts = -1;
    HalverethEstab::NominalOf(c.model, &power, &volts);
    EXPECT_EQ(power, c.power) << c.model;
    EXPECT_EQ(volts, c.volts) << c.model;
  }
}

// Holds a fresh rig per test. A test that needs a connected unit calls Connect first; a failed
// ASSERT inside Connect ends only that helper, so the test body still runs on.
class HalverethDriver : public ::testing::Test {
 protected:
  void Connect(std::map<std::string, std::string> params = {}, const std::string& description = "") {
    // emplace leaves a "clock" given by the test alone and adds 0 only when there is none.
    params.emplace("clock", "0");
    rig.Simulate("halvereth", 6, params);
    // A non-empty description is written under the same file name as the stock one, so a test can
    // take a variable away from the driver. Either way it must be in place before the driver
    // starts.
    if (description.empty())
      rig.Install(familyrig::DataDir("halvereth") + "upscfg06.cfg", 6);
    else
      korinst::WriteFile(rig.UpsDir() + "upscfg06.cfg", description);
    ASSERT_EQ(rig.StartDriver("halverethdrv"), 1);
    ASSERT_TRUE(rig.WaitConnected(5000))
        << "communicating within the 5 s that the auto-detecting driver gives a family";
  }
  Rig rig;
};

TEST_F(HalverethDriver, ReportsAStabiliserWithoutBattery) {
  // Model 18 folds to row 2, which gives the 1500 and 110 expected below.
  Connect({{"model", "18"}});
  Image i = rig.Read();
  EXPECT_EQ(i.vars.family, 6);
  EXPECT_EQ(i.vars.model, 18);
  EXPECT_STREQ(i.vars.name, "Halvereth teste 1500 110V");
  EXPECT_EQ(NBBits(i.caps), 0x03BF756Fu);
  EXPECT_FLOAT_EQ(i.vars.vInput, static_cast<float>(193 * 0.605)) << "the input register on its 110 V scale";
  EXPECT_FLOAT_EQ(i.vars.vOutput, 115);
  EXPECT_FLOAT_EQ(i.vars.pOutput, 35);
  EXPECT_FLOAT_EQ(i.vars.fOutput, 60);
  EXPECT_FLOAT_EQ(i.vars.temperature, 33);
  EXPECT_FLOAT_EQ(i.vars.version, 1.5f);
  EXPECT_FLOAT_EQ(i.vars.iOutput, 0);
  EXPECT_FLOAT_EQ(i.vars.vBattery, 0);
  EXPECT_FLOAT_EQ(i.vars.cBattery, 100);
  EXPECT_FLOAT_EQ(i.vars.nominalVBattery, 0);
  EXPECT_FLOAT_EQ(i.vars.nominalVInput, 110);
  EXPECT_FLOAT_EQ(i.vars.nominalPOutput, 1500);
  EXPECT_FLOAT_EQ(i.vars.nominalVOutput, 110);
  // Exact equality: a healthy unit shows no flag besides these two, so a stray battery or mains
  // bit would fail here.
  EXPECT_EQ(NBBits(i.state), (1u << NB_ESTADO_CONNECTED) | (1u << NB_ESTADO_CALIBRATED));
  // The first request carries the identify address 0x0085; its last byte is the low byte of the
  // sum of the others (0x283 gives 83).
  EXPECT_EQ(rig.Requests()[0], "FF FE 00 85 01 83");
  // One read asks for 0x11 registers from address 0, which covers the whole layout up to
  // ENVOLTREDE at 0x10.
  EXPECT_GT(rig.Count("A6 04 00 00 11 BB"), 0u);
  EXPECT_EQ(rig.Writes(), std::vector<std::string>{"A6 01 00 10 02 B9"}) << "INIT once";
}

TEST_F(HalverethDriver, TheInputRegisterFollowsTheMainsVoltage) {
  Connect();
  // 200 * 0.605 = 121 on the 110 V scale. The register then stays at 200, so the later change of
  // vInput comes from the factor alone.
  Image i = rig.After([](upssim::Sim& s) { s.SetReg(0x0A, 200); });
  EXPECT_FLOAT_EQ(i.vars.nominalVInput, 110);
  EXPECT_FLOAT_EQ(i.vars.vInput, 121);
  // 0x20 is GERAIS2 bit 5, which selects 220 V and the factor 1.148: 200 * 1.148 = 229.6.
  i = rig.After([](upssim::Sim& s) { s.SetReg(0x05, 0x20); });
  EXPECT_FLOAT_EQ(i.vars.nominalVInput, 220);
  EXPECT_FLOAT_EQ(i.vars.vInput, 229.6f);
  i = rig.After([](upssim::Sim& s) { s.SetReg(0x00, 8); });
  EXPECT_FLOAT_EQ(i.vars.nominalPOutput, 0) << "model 8 is unknown";
  EXPECT_FLOAT_EQ(i.vars.nominalVOutput, 0);
}

TEST_F(HalverethDriver, StatusBitsMapOntoTheStateRecords) {
  Connect();
  // Fills FALHAS to GERAIS2 in one go. ESTADOS leaves out bit 6, because start-up would zero the
  // measured values and hide other state bits.
  Image i = rig.After([](upssim::Sim& s) { s.SetRegs(0x01, {0xFF, 0xFF, 0xFF & ~0x40, 0x10, 0x08}); });
  EXPECT_EQ(NBBits(i.fail), (1u << NB_FALHA_OVERTEMP) | (1u << NB_FALHA_LOWVINPUT) | (1u << NB_FALHA_OVERLOAD) |
                                (1u << NB_FALHA_HIGHPOUTPUT) | (1u << NB_FALHA_ABNORMALVOUTPUT) |
                                (1u << NB_FALHA_TIRISTOR) | (1u << NB_FALHA_INTERNAL));
  // EVENTOS bits 0, 4 and 6 were set too but have no flag here, nor have the remaining ESTADOS
  // bits other than stand-by.
  EXPECT_EQ(NBBits(i.state),
            (1u << NB_ESTADO_CONNECTED) | (1u << NB_ESTADO_CALIBRATED) | (1u << NB_ESTADO_NOSYNCINPUT) |
                (1u << NB_ESTADO_LOWVINPUT) | (1u << NB_ESTADO_HIGHVINPUT) | (1u << NB_ESTADO_FAN) |
                (1u << NB_ESTADO_HIGHFINPUT) | (1u << NB_ESTADO_OPSTANDBY) |
                (1u << NB_ESTADO_SHUTDOWNTIMERACTIVE) | (1u << NB_ESTADO_REMOTECONTROLACTIVE));
  EXPECT_FLOAT_EQ(i.vars.vOutput, 0) << "stand-by";
  // The countdown bit is set and CONTREGRES holds 0, so the timer reads 0; -1 would mean that no
  // countdown runs.
  EXPECT_EQ(i.vars.shutdownTimer, 0);

  // Mains trouble shows within a few reading cycles.
  rig.After([](upssim::Sim& s) { s.SetRegs(0x01, {0, 0, 0, 0, 0}); });
  ASSERT_TRUE(rig.sim().Execute("event mains-low"));
  // Polls for the flag, since the event does not show in the very next image.
  ASSERT_TRUE(rig.WaitUntil([](const Image& i) { return i.state.lowVInput == 1; }));
  EXPECT_FLOAT_EQ(rig.Read().vars.vInput, static_cast<float>(150 * 0.605));
}

TEST_F(HalverethDriver, AReadWithBadRepliesIsSentAgainAndItsValuesShown) {
  Connect();
  // Two bad replies to the reads after the change: the cycle's third try reads it.
  Image i = rig.After([](upssim::Sim& s) {
    s.SetReg(0x0B, 118);
    ASSERT_TRUE(s.Execute("corrupt 2"));
  });
  EXPECT_FLOAT_EQ(i.vars.vOutput, 118);
  // Two bad replies stay below the three tries, so the link is not given up and the image is not
  // cleared.
  EXPECT_EQ(i.state.connected, 1u);
}

TEST_F(HalverethDriver, StartUpClearsTheBatteryBitsUnlikeTheUpsFamilies) {
  Connect();
  // 0x40 is ESTADOS bit 6, start-up.
  Image i = rig.After([](upssim::Sim& s) { s.SetReg(0x03, 0x40); });
  // The checks that follow only mean something in start-up. LumoraNB would force opBattery and
  // noVInput on here, and the stabiliser's own conversion takes both away.
  ASSERT_TRUE(i.state.opStartup);
  EXPECT_FALSE(i.state.opBattery);
  EXPECT_FALSE(i.state.noVInput);
  EXPECT_TRUE(i.state.calibrated);
  EXPECT_FLOAT_EQ(i.vars.vInput, 0);
  EXPECT_FLOAT_EQ(i.vars.vOutput, 0);
}

TEST_F(HalverethDriver, CommandsUseGerais3) {
  Connect();
  // INIT is written again first, then the delay (121 is stored as 122, 0x7A), and only then bit
  // 0x10 of GERAIS3, which starts the countdown.
  EXPECT_EQ(rig.WritesOf([&] { return rig.driver().ShutdownNoBreak(121, 1); }),
            (std::vector<std::string>{"A6 01 00 10 02 B9", "A6 01 00 09 7A 2A", "A6 03 00 04 10 BD"}));
  EXPECT_EQ(rig.sim().Reg(0x09), 122);
  // An empty change serves to get an image read after the command.
  Image i = rig.After([](upssim::Sim&) {});
  EXPECT_TRUE(i.state.shutdownTimerActive);
  EXPECT_EQ(i.vars.shutdownTimer, 122);
  EXPECT_EQ(rig.driver().ShutdownNoBreak(600, 0), 1);
  EXPECT_EQ(rig.sim().Reg(0x09), 254) << "clamped to the register";

  // Leaves only the power-on enable set, so the next command has to clear it.
  rig.sim().SetReg(0x04, 0x80);
  // The clear mask 7F keeps all bits but 0x80, then 01 enables the power-off: GERAIS3 goes 0x80,
  // 0x00, 0x01.
  EXPECT_EQ(rig.WritesOf([&] { return rig.driver().ProgPowerOff(120); }),
            (std::vector<std::string>{"A6 01 00 06 88 35", "A6 01 00 07 FF AD", "A6 01 00 08 FF AE",
                                      "A6 02 00 04 7F 2B", "A6 03 00 04 01 AE"}));
  EXPECT_EQ(rig.sim().Reg(0x04), 0x01);
  i = rig.After([](upssim::Sim&) {});
  EXPECT_EQ(i.vars.powerOffTimer, 120);
  EXPECT_EQ(i.vars.powerOnTimer, -1);

  // Reverses the exchange: power-on is disabled while the counter changes, FE drops the power-off
  // enable, and 80 arms the power-on last.
  EXPECT_EQ(rig.WritesOf([&] { return rig.driver().ProgPowerOn(120, 1); }),
            (std::vector<std::string>{"A6 02 00 04 7F 2B", "A6 01 00 06 88 35", "A6 01 00 07 FF AD",
                                      "A6 01 00 08 FF AE", "A6 02 00 04 FE AA", "A6 03 00 04 80 2D"}))
      << "no power-on-without-mains bit on a stabiliser";
  EXPECT_EQ(rig.sim().Reg(0x04), 0x80);
  i = rig.After([](upssim::Sim&) {});
  EXPECT_EQ(i.vars.powerOnTimer, 120);
  EXPECT_EQ(i.vars.powerOffTimer, -1);

  // A negative delay cancels: the counter takes the cancel bytes 5, 0, 0 instead of a time, and
  // both enable bits end up clear.
  EXPECT_EQ(rig.driver().ProgPowerOff(-1), 1);
  EXPECT_EQ(rig.sim().Regs(0x06, 3), (std::vector<uint8_t>{5, 0, 0}));
  EXPECT_EQ(rig.sim().Reg(0x04), 0x00);

  EXPECT_TRUE(rig.WritesOf([&] { return rig.driver().DischargeBattery(); }).empty()) << "no battery to test";
}

TEST_F(HalverethDriver, AStepWhoseReplyIsLostIsSentAgain) {
  Connect();
  // Only the write to CONTREGRES (0x09) loses its reply, so that step alone appears twice and the
  // countdown bit still follows it.
  ASSERT_TRUE(rig.sim().Execute("event drop 0x09 1"));
  EXPECT_EQ(rig.WritesOf([&] { return rig.driver().ShutdownNoBreak(121, 1); }),
            (std::vector<std::string>{"A6 01 00 10 02 B9", "A6 01 00 09 7A 2A", "A6 01 00 09 7A 2A",
                                      "A6 03 00 04 10 BD"}));
  EXPECT_TRUE(rig.sim().Reg(0x04) & 0x10) << "the countdown runs";
}

TEST_F(HalverethDriver, WithoutGerais3NeitherTimerNorCountdownIsReported) {
  std::string text = *korinst::TryReadFile(familyrig::DataDir("halvereth") + "upscfg06.cfg");
  // The 15 characters are the whole line with its line break, so the variable is gone from the
  // description while the register still exists in the unit.
  text.erase(text.find("GERAIS3=0004;1\n"), 15);
  Connect({}, text);
  // 0x91 sets both timer enables and the countdown bit, with 120 s in the wake-up counter and 30
  // in CONTREGRES. All of it must stay unreported.
  Image i = rig.After([](upssim::Sim& s) { s.SetRegs(0x04, {0x91, 0, 0x88, 0xFF, 0xFF, 30}); });
  EXPECT_EQ(i.vars.powerOnTimer, -1);
  EXPECT_EQ(i.vars.powerOffTimer, -1);
  EXPECT_FALSE(i.state.shutdownTimerActive);
  EXPECT_EQ(i.vars.shutdownTimer, -1);
}

TEST_F(HalverethDriver, OnlyFamilySixIsDriven) {
  rig.Simulate("lumora", 1);
  rig.Install(familyrig::DataDir("lumora") + "upscfg.cfg", 1);
  ASSERT_EQ(rig.StartDriver("halverethdrv"), 1);
  // One identification sends at most three requests, so a fourth proves that the driver refused
  // the unit and tried again.
  ASSERT_TRUE(rig.Eventually([&] { return rig.Count("FF FE 00 85 01 83") >= 4; }));
  EXPECT_EQ(rig.Read().state.connected, 0u);
  // 0x04 in the second byte marks a register read; a refused family must never get that far.
  EXPECT_EQ(rig.Count([](const upssim::Frame& f) { return f.bytes[1] == 0x04; }), 0u);
}

TEST_F(HalverethDriver, ASilentUnitIsClearedAndFoundAgain) {
  Connect();
  ASSERT_TRUE(rig.sim().Execute("silent"));
  ASSERT_TRUE(rig.WaitUntil([](const Image& i) { return i.state.connected == 0; }, 10000));
  // Family -1 is what lets FamilyAgrees accept an answer again once the unit talks.
  EXPECT_EQ(rig.Read().vars.family, -1);
  ASSERT_TRUE(rig.sim().Execute("talk"));
  ASSERT_TRUE(rig.WaitConnected());
  EXPECT_EQ(rig.Read().vars.family, 6);
}

}  // namespace
