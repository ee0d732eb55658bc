// pavletdrv end to end: the driver library, bound as the monitor server binds it, reads the
// contact closures of simulated modem lines (simcomm.so: pseudo-terminals have no modem
// lines) and drives the output lines. The description maps CTS to mains failure, DSR to
// low battery, RI to remote control; DTR carries VCC, TX carries GND (one byte per drive)
// and RTS the shutdown pulse.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "linerig.h"
#include "simcomm.h"

namespace {

using linerig::Clock;
using linerig::Image;
using linerig::MsSince;

const std::string kSimComm = KOR_STAGE_DIR "/simcomm.so";
constexpr int kPort = 3;

const char* const kLines = "CTS=1\nDSR=2\nRI=3\nDTR=16\nTX=17\nRTS=18\n";

// The family-0 description with these CONST lines (after the line map) and this VAR row for
// the mains-failure input.
std::string Description(const std::string& consts, const std::string& faltaRede = "0001;1") {
  return "[UPSCFG]\nVERSION=2\n[MODELO]\n0=PAVLET CONTATO\n[VAR]\nFALTAREDE=" + faltaRede +
         "\nBATBAIXA=0002;1\nREMOTECTRL=0003;1\nVCC=0010;1\nGND=0011;1\nSHUTDOWN=0012;1\n"
         "[CONST]\n" + consts;
}

class PavletDrvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ctl.ok());
    ctl.Reset();
  }
  int StartDriver(const std::string& description) {
    korinst::WriteFile(ups / "upscfg00.cfg", description);
    return driver.Start(kSimComm, kPort, ups.dir());
  }
  void Inputs(int cts, int dsr, int ri) {
    ctl.SetLine(kPort, "CTS", cts);
    ctl.SetLine(kPort, "DSR", dsr);
    ctl.SetLine(kPort, "RI", ri);
  }
  // By default a minute, as Driver::WaitUntil.
  bool Connected(bool want, int ms = 60000) {
    return driver.WaitUntil([&](const Image& i) { return (i.state.connected == 1) == want; }, ms);
  }
  // Stays (not) connected for `ms`: false at the first image that differs.
  bool Stays(bool connected, int ms) {
    return !linerig::Eventually([&] { return (driver.Read().state.connected == 1) != connected; }, ms);
  }
  size_t Count(const std::string& line) {
    const std::string j = ctl.Journal();
    size_t n = 0;
    for (size_t at = 0; (at = j.find(line + "\n", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  SimCommControl ctl{kSimComm};
  korinst::TempDir ups;
  linerig::Driver driver{linerig::Staged("pavletdrv")};
};

TEST_F(PavletDrvTest, ConnectsFromQuietLinesAndDrivesTheOutputs) {
  ASSERT_EQ(StartDriver(Description(std::string(kLines) + "DCONNTIME=2\n")), 1);
  ASSERT_TRUE(Connected(true));
  // One fifth of the disconnection time of quiet inputs first (counted by the driver on a
  // millisecond tick, which truncates: a tick of slack).
  EXPECT_GE(driver.SinceStart(), 400 - 1);
  Image i = driver.Read();
  EXPECT_EQ(i.vars.family, 0);
  EXPECT_EQ(i.vars.model, 0);
  EXPECT_STREQ(i.vars.name, "PAVLET CONTATO");
  EXPECT_EQ(NBBits(i.caps), 0x00184000u);
  EXPECT_EQ(NBBits(i.state), (1u << NB_ESTADO_CONNECTED) | (1u << NB_ESTADO_CALIBRATED));
  EXPECT_EQ(i.vars.shutdownTimer, -1);
  EXPECT_EQ(ctl.GetLine(kPort, "DTR"), 1) << "VCC";
  EXPECT_EQ(ctl.GetLine(kPort, "RTS"), 0) << "SHUTDOWN";
  // GND: one byte per drive, one drive per connection attempt.
  char tx[64];
  const int32_t n = ctl.Take(kPort, tx, sizeof tx);
  EXPECT_GE(n, 1);
  EXPECT_EQ(static_cast<size_t>(n), Count("WritePort 1"));
  for (int32_t k = 0; k < n; ++k) EXPECT_EQ(tx[k], 1);

  ctl.SetLine(kPort, "CTS", 1);
  ASSERT_TRUE(driver.WaitUntil([](const Image& i) { return i.state.opBattery == 1; }));
  EXPECT_EQ(driver.Read().state.noVInput, 1u);
  ctl.SetLine(kPort, "DSR", 1);
  EXPECT_TRUE(driver.WaitUntil([](const Image& i) { return i.state.lowBattery == 1; }));
  Inputs(0, 0, 1);
  EXPECT_TRUE(driver.WaitUntil(
      [](const Image& i) { return i.state.remoteControlActive == 1 && i.state.opBattery == 0; }, 2000));
  EXPECT_EQ(driver.Read().state.connected, 1u) << "remote control alone keeps the connection";
}

TEST_F(PavletDrvTest, AllThreeInputsRisingTogetherEndTheConnectionAtOnce) {
  ASSERT_EQ(StartDriver(Description(std::string(kLines) + "DCONNTIME=10\n")), 1);
  ASSERT_TRUE(Connected(true));
  // Counting down the disconnection time, the unit would stay connected with the three
  // inputs showing for those 10 s.
  linerig::Watch watch(driver, [](const Image& i) {
    return i.state.connected == 1 && i.state.opBattery == 1 && i.state.lowBattery == 1 &&
           i.state.remoteControlActive == 1;
  });
  Inputs(1, 1, 1);
  ASSERT_TRUE(Connected(false));
  watch.Stop();
  EXPECT_FALSE(watch.Seen()) << "a countdown ran before the connection ended";
  EXPECT_TRUE(Stays(false, 1500));
  Inputs(0, 0, 0);
  const auto t1 = Clock::now();
  ASSERT_TRUE(Connected(true));
  EXPECT_GE(MsSince(t1), 1800) << "back one fifth of the disconnection time later";
}

TEST_F(PavletDrvTest, InputsActiveOneAfterAnotherEndTheConnectionAfterTheDisconnectionTime) {
  ASSERT_EQ(StartDriver(Description(std::string(kLines) + "DCONNTIME=3\n")), 1);
  ASSERT_TRUE(Connected(true));
  ctl.SetLine(kPort, "CTS", 1);
  ASSERT_TRUE(driver.WaitUntil([](const Image& i) { return i.state.opBattery == 1; }));
  ctl.SetLine(kPort, "DSR", 1);
  ASSERT_TRUE(driver.WaitUntil([](const Image& i) { return i.state.lowBattery == 1; }));
  ctl.SetLine(kPort, "RI", 1);
  const auto t0 = Clock::now();
  ASSERT_TRUE(driver.WaitUntil([](const Image& i) { return i.state.remoteControlActive == 1; }));
  ASSERT_TRUE(Connected(false));
  EXPECT_GE(MsSince(t0), 2800);

  // Remote control still active: the connection does not come back.
  ctl.SetLine(kPort, "CTS", 0);
  EXPECT_TRUE(Stays(false, 2500));
  ctl.SetLine(kPort, "RI", 0);
  EXPECT_TRUE(Connected(true));
}

TEST_F(PavletDrvTest, WithoutADisconnectionTimeAnyPollWithAllInputsEndsTheConnection) {
  ASSERT_EQ(StartDriver(Description(kLines)), 1);
  ASSERT_TRUE(Connected(true));
  ctl.SetLine(kPort, "CTS", 1);
  ctl.SetLine(kPort, "DSR", 1);
  ASSERT_TRUE(driver.WaitUntil([](const Image& i) { return i.state.lowBattery == 1; }));
  ctl.SetLine(kPort, "RI", 1);
  ASSERT_TRUE(Connected(false));
  ctl.SetLine(kPort, "RI", 0);
  EXPECT_TRUE(Connected(true));
}

TEST_F(PavletDrvTest, AMainsFailureValueOfTwoCountsAsActiveButSetsNoBit) {
  // Level x 2: an active line reads 2, which counts for the disconnection rules only.
  ASSERT_EQ(StartDriver(Description(std::string(kLines) + "DCONNTIME=10\n", "0001;1;0;2")), 1);
  ASSERT_TRUE(Connected(true));
  Inputs(1, 1, 1);
  ASSERT_TRUE(Connected(false)) << "all three active, rising together";
  Inputs(1, 0, 0);
  ASSERT_TRUE(Connected(true));
  const Image i = driver.Read();
  EXPECT_EQ(i.state.opBattery, 0u);
  EXPECT_EQ(i.state.noVInput, 0u);
}

TEST_F(PavletDrvTest, OfTwoInputLinesOnOneAddressTheLaterDecides) {
  // CTS and DSR both serve the mains-failure input; DSR comes later in CTS, DSR, RI, RLSD.
  ASSERT_EQ(StartDriver(Description("CTS=1\nDSR=1\nRI=3\nDTR=16\nTX=17\nRTS=18\nDCONNTIME=2\n")), 1);
  ASSERT_TRUE(Connected(true));
  ctl.SetLine(kPort, "CTS", 1);
  EXPECT_TRUE(Stays(true, 600));
  EXPECT_EQ(driver.Read().state.opBattery, 0u);
  ctl.SetLine(kPort, "CTS", 0);
  ctl.SetLine(kPort, "DSR", 1);
  EXPECT_TRUE(driver.WaitUntil([](const Image& i) { return i.state.opBattery == 1; }));
}

TEST_F(PavletDrvTest, TheOutputsAreDrivenAgainAtEveryReconnectionAttempt) {
  ASSERT_EQ(StartDriver(Description(std::string(kLines) + "DCONNTIME=10\n")), 1);
  ASSERT_TRUE(Connected(true));
  const size_t dtr = Count("SetPortDTR 1"), tx = Count("WritePort 1");
  EXPECT_EQ(dtr, tx);
  Inputs(1, 1, 1);
  ASSERT_TRUE(Connected(false));
  EXPECT_TRUE(linerig::Eventually([&] { return Count("SetPortDTR 1") >= dtr + 3; }));
  EXPECT_GE(Count("WritePort 1"), tx + 3);
  EXPECT_GE(Count("OpenPort " + std::to_string(kPort)), 4u) << "every attempt opens the port";
}

TEST_F(PavletDrvTest, ShutdownPulseLastsShuttimeWhileTheStateKeepsAnswering) {
  struct Case {
    const char* shuttime;
    long pulseMs;
    int deadlineS;  // for SHUTTIME=1, well below the default pulse of 16 s
  };
  for (const Case& c : {Case{"SHUTTIME=1\n", 1000, 10}, Case{"SHUTTIME=0\n", 16000, 120}}) {
    SCOPED_TRACE(c.shuttime);
    ctl.Reset();
    linerig::Driver pulse{linerig::Staged("pavletdrv")};
    korinst::WriteFile(ups / "upscfg00.cfg",
                         Description(std::string(kLines) + "DCONNTIME=2\n" + c.shuttime));
    ASSERT_EQ(pulse.Start(kSimComm, kPort, ups.dir()), 1);
    ASSERT_TRUE(pulse.WaitConnected());
    linerig::Watch watch(pulse, [&](const Image&) { return ctl.GetLine(kPort, "RTS") == 1; });
    const auto t0 = Clock::now();
    auto command = std::async(std::launch::async, [&] { return pulse.dl().ShutdownNoBreak(120, 1); });
    ASSERT_EQ(command.wait_for(std::chrono::seconds(c.deadlineS)), std::future_status::ready);
    EXPECT_EQ(command.get(), 1);
    EXPECT_GE(MsSince(t0), c.pulseMs - 100);
    watch.Stop();
    EXPECT_TRUE(watch.Seen()) << "SHUTDOWN high during the pulse";
    EXPECT_EQ(ctl.GetLine(kPort, "RTS"), 0) << "and low after it";
    EXPECT_TRUE(watch.SeenWithin()) << "GetNBState answers without waiting for the pulse";
  }
}

TEST_F(PavletDrvTest, OtherCommandsCompleteAtOnce) {
  ASSERT_EQ(StartDriver(Description(std::string(kLines) + "DCONNTIME=2\n")), 1);
  ASSERT_TRUE(Connected(true));
  UpsDL& dl = driver.dl();
  const size_t raised = Count("SetPortRTS 1");
  EXPECT_EQ(dl.ProgPowerOn(3600, 1), 1);
  EXPECT_EQ(dl.DischargeBattery(), 1);
  EXPECT_EQ(dl.ChangeAutonomy(0), 1);
  EXPECT_EQ(dl.ProgPowerLookTimer(5), 1);
  EXPECT_EQ(Count("SetPortRTS 1"), raised) << "no pulse";
  EXPECT_EQ(ctl.GetLine(kPort, "RTS"), 0);
  EXPECT_EQ(dl.ProgPowerOff(20), 1);
  EXPECT_TRUE(driver.WaitUntil([](const Image& i) { return i.vars.powerOffTimer == 20; }));
}

}  // namespace
