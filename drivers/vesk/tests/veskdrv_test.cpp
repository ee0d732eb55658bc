// veskdrv end to end: the driver library, bound as the monitor server binds it, listens
// through the serial library rs232.so to upssim's Vesk unit broadcasting on a
// pseudo-terminal (KOR_RS232_DEVICE names the terminal).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <map>
#include <thread>
#include <memory>
#include <string>

#include "familyrig.h"

namespace {

using familyrig::Image;

// Frame positions of tests/data/upscfg03.cfg.
enum Pos : uint32_t {
  kEstados = 4, kEventos = 5, kGerais2 = 6, kFalhas = 8, kMarcaCal = 9, kVinCalib = 10,
  kVoutCalib = 11, kVinLento = 12, kIoutLento = 13, kIoutMax = 14, kTap = 15, kVoutLento = 16,
  kOstrimCalib = 17, kOsc = 18, kVbat = 19, kVbatCalib = 20, kVersao = 21, kTemper = 22,
  kPortB = 23, kContregress = 24, kOstrim53 = 25, kOstrim57 = 26, kSpare = 27
};

class VeskDrvTest : public ::testing::Test {
 protected:
  // A family-3 unit of model 1 whose frame converts to plain values, and the driver's UPS
  // directory with the family-3 description.
  void Simulate(std::map<std::string, std::string> params = {}) {
    rig = std::make_unique<familyrig::Rig>();
    params.emplace("model", "1");
    rig->Simulate("vesk", 3, std::move(params));
    const std::pair<uint32_t, uint8_t> regs[] = {
        {kMarcaCal, 0xFF}, {kVinCalib, 100}, {kVoutCalib, 100}, {kVinLento, 200},
        {kIoutLento, 50},  {kIoutMax, 200},  {kTap, 2},         {kVoutLento, 100},
        {kOstrimCalib, 100}, {kOsc, 100},    {kVbat, 100},      {kVbatCalib, 100},
        {kVersao, 35},     {kContregress, 42}};
    for (auto [addr, value] : regs) rig->sim().SetReg(addr, value);
    rig->Install(KOR_TEST_DATA "/upscfg03.cfg", 3);
  }
  int StartDriver() { return rig->StartDriver("veskdrv"); }
  size_t SentWith(const std::string& note) {
    size_t n = 0;
    for (const auto& f : rig->sim().Frames())
      if (f.dir == '<' && f.note.find(note) != std::string::npos) ++n;
    return n;
  }
  bool ShowsVersion(float v) {
    return rig->WaitUntil([&](const Image& i) { return std::fabs(i.vars.version - v) < 1e-3; }, 3000);
  }
  void ExpectNothingSent() {
    for (const auto& f : rig->sim().Frames()) EXPECT_NE(f.dir, '>') << "the driver never sends";
  }

  std::unique_ptr<familyrig::Rig> rig;
};

// upssim's Vesk unit as it starts, with no register set by hand (as testing/README.md
// shows it), read through the shipped description: a unit on mains with a full battery,
// which its mains events put on battery and back.
TEST(VeskSimulator, TheUnitAsItStartsIsOnMainsWithAFullBatteryUntilItsMainsFail) {
  familyrig::Rig rig;
  rig.Simulate("vesk", 3);
  rig.Install(KOR_SOURCE_DIR "/korcfg/data/default/upscfg03.cfg", 3);
  ASSERT_EQ(rig.StartDriver("veskdrv"), 1);
  ASSERT_TRUE(rig.WaitConnected());
  struct Case {
    const char* event;  // nullptr: as it starts
    uint32_t opBattery;
    bool input;  // some input voltage
  };
  const Case cases[] = {{nullptr, 0, true}, {"event mains-off", 1, false}, {"event mains-on", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event ? c.event : "as it starts");
    if (c.event) {
      ASSERT_TRUE(rig.sim().Execute(c.event));
    }
    // The unit only broadcasts: the image follows its next frames.
    ASSERT_TRUE(rig.WaitUntil([&](const Image& i) { return i.state.opBattery == c.opBattery && (i.vars.vInput > 100) == c.input; }));
    const Image i = rig.Read();
    EXPECT_EQ(i.state.opBattery, c.opBattery);
    EXPECT_EQ(i.state.noVInput, c.opBattery);
    EXPECT_EQ(i.vars.vInput > 100, c.input) << i.vars.vInput;
    EXPECT_GT(i.vars.vOutput, 100);
    EXPECT_FLOAT_EQ(i.vars.cBattery, 100);
    EXPECT_EQ(i.state.calibrated, 1u);
  }
}

TEST_F(VeskDrvTest, IdentifiesTheUnitAndShowsItsFrame) {
  Simulate();
  rig->sim().SetReg(kEstados, 0x08);
  rig->sim().SetReg(kGerais2, 0x11);
  rig->sim().SetReg(kFalhas, 0x04);
  ASSERT_EQ(StartDriver(), 1);
  const Image before = rig->Read();
  EXPECT_EQ(before.vars.family, -1);
  EXPECT_STREQ(before.vars.name, "AUTO");
  ASSERT_TRUE(rig->WaitConnected(10000));
  const Image i = rig->Read();
  EXPECT_EQ(i.vars.family, 3);
  EXPECT_EQ(i.vars.model, 1);
  EXPECT_STREQ(i.vars.name, "VESK 1500 BIV");
  EXPECT_EQ(NBBits(i.caps), 0x0015D6EFu);
  EXPECT_FLOAT_EQ(i.vars.vInput, 230);
  EXPECT_FLOAT_EQ(i.vars.vOutput, 242);
  EXPECT_FLOAT_EQ(i.vars.version, 3.5);
  EXPECT_EQ(i.vars.shutdownTimer, 42);
  EXPECT_EQ(i.state.opBattery, 1u);
  EXPECT_EQ(i.state.syncInput, 1u);
  EXPECT_EQ(i.fail.overLoad, 1u);
  ExpectNothingSent();
}

TEST_F(VeskDrvTest, AUnitAt2400BaudOnlyIsFoundAfterTheRateRotation) {
  Simulate({{"rate", "2400"}});
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(rig->WaitConnected(30000));
  EXPECT_GT(SentWith("garbled: line at 2560 baud"), 0u);
  EXPECT_GT(SentWith("garbled: line at 2048 baud"), 0u);
  EXPECT_EQ(rig->sim().LineBaud(), 2400);
  // 2560 and 2048 baud each listened their whole time-out first (4900 ms and 5880 ms).
  EXPECT_GT(rig->SinceStart(), 9000);
  EXPECT_EQ(rig->Read().vars.family, 3);
}

TEST_F(VeskDrvTest, FramesWithABadCheckByteOrAForeignFamilyAreIgnored) {
  struct Case {
    const char* event;
    const char* note;
  };
  for (const Case& c : {Case{"event badcheck 6", "bad check byte"},
                        Case{"event foreign 5 6", "frame of family 5"}}) {
    SCOPED_TRACE(c.event);
    Simulate();
    ASSERT_EQ(StartDriver(), 1);
    ASSERT_TRUE(rig->WaitConnected(10000));
    ASSERT_TRUE(ShowsVersion(3.5f));
    ASSERT_TRUE(rig->sim().Execute(c.event));
    ASSERT_TRUE(rig->sim().Execute("set 21 77"));
    // Until the sixth such frame has gone out no good frame carries the new value.
    while (SentWith(c.note) < 6) {
      const Image i = rig->Read();
      ASSERT_GT(std::fabs(i.vars.version - 7.7f), 1e-3);
      ASSERT_EQ(i.state.connected, 1u);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ShowsVersion(7.7f));
    EXPECT_EQ(rig->Read().state.connected, 1u);
  }
}

TEST_F(VeskDrvTest, ADataByte0x55DoesNotLoseTheFrameSynchronisation) {
  // Frames back to back at the line rate, so the driver's purge lands anywhere in a frame
  // and the first 0x55 it meets may be a data byte.
  Simulate({{"period", "1"}});
  rig->sim().SetPace(true);
  for (uint32_t pos : {kTemper, kPortB, kOstrim53, kOstrim57, kSpare}) rig->sim().SetReg(pos, 0x55);
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(rig->WaitConnected(10000));
  for (uint8_t v = 40; v < 46; ++v) {
    rig->sim().SetReg(kVersao, v);
    EXPECT_TRUE(ShowsVersion(v / 10.0f)) << "version " << int(v);
    EXPECT_EQ(rig->Read().state.connected, 1u);
  }
}

TEST_F(VeskDrvTest, CommandsSendNothingAndThePowerOffCountsDownLocally) {
  Simulate();
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(rig->WaitConnected(10000));
  UpsDL& dl = rig->driver();
  EXPECT_EQ(dl.ShutdownNoBreak(30, 1), 0);
  EXPECT_EQ(dl.DischargeBattery(), 1);
  EXPECT_EQ(dl.ChangeAutonomy(1), 1);
  EXPECT_EQ(dl.ProgPowerOff(30), 1);
  EXPECT_TRUE(rig->WaitUntil([](const Image& i) { return i.vars.powerOffTimer == 30; }, 2000));
  EXPECT_TRUE(rig->WaitUntil([](const Image& i) { return i.vars.powerOffTimer == 29; }, 3000));
  EXPECT_EQ(dl.ProgPowerOff(-1), 1);
  EXPECT_TRUE(rig->WaitUntil([](const Image& i) { return i.vars.powerOffTimer == -1; }, 2000));
  ExpectNothingSent();
}

TEST_F(VeskDrvTest, ASilentUnitIsClearedAndFoundAgain) {
  Simulate();
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(rig->WaitConnected(10000));
  rig->sim().SetSilent(true);
  EXPECT_TRUE(rig->WaitUntil([](const Image& i) { return i.state.connected == 0; }, 10000));
  const Image i = rig->Read();
  EXPECT_EQ(i.vars.family, -1);
  EXPECT_FLOAT_EQ(i.vars.vInput, 0);
  rig->sim().SetSilent(false);
  EXPECT_TRUE(rig->WaitConnected(25000));
}

}  // namespace
