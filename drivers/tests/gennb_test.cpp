// The driver framework end to end: TestNB over the serial library to upssim on a
// pseudo-terminal. The simulator plays the test family (family 2) with registers
//   0x10 ESTADOS (bit 3 on battery, bit 4 stand-by), 0x11 VENTRADA (x2), 0x12 CARGABAT,
//   0x13 MODELO, 0x20 CONTREGRES, 0x21 INITREG (INIT writes 90), 0x22 WAKEUP.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "gennb.h"
#include "simcomm.h"
#include "testnb.h"
#include "upssim.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Image {
  nb_capabilities caps;
  nb_variaveis vars;
  nb_estado_flags state;
  nb_falha_flags fail;
};

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upssim::ModeOptions options;
    options.family = 2;
    std::string error;
    sim = std::make_unique<upssim::Sim>(upssim::MakeMode("register", options, &error));
    sim->SetRegs(0x10, {0x00, 110, 100, 3});
    ASSERT_TRUE(sim->Start(&error)) << error;
    setenv("KOR_RS232_DEVICE", sim->SlavePath().c_str(), 1);
    nb = std::make_unique<TestNB>();
  }
  void TearDown() override {
    nb.reset();
    sim.reset();
    unsetenv("KOR_RS232_DEVICE");
  }
  int StartDriver() { return nb->Start(KOR_STAGE_DIR "/rs232.so", 1, KOR_TEST_DATA "/testnb"); }
  Image Read() {
    Image i;
    EXPECT_EQ(nb->GetNBState(&i.caps, &i.vars, &i.state, &i.fail), 1);
    return i;
  }
  // Polls the image every 10 ms until `pred` holds or `ms` pass (by default a
  // minute: a sanitizer build on two busy cores is many times slower).
  bool WaitUntil(const std::function<bool(const Image&)>& pred, int ms = 60000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    do {
      if (pred(Read())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < end);
    return false;
  }
  bool WaitConnected(int ms = 30000) {
    return WaitUntil([](const Image& i) { return i.state.connected == 1; }, ms);
  }
  template <class F>
  bool Eventually(F pred, int ms = 30000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Cuts the link and waits until the driver noticed: it identifies again (into the void)
  // and takes no command until the UPS talks. A command handed over before that could
  // still be taken by the last good cycle.
  void GoSilent() {
    sim->SetSilent(true);
    ASSERT_TRUE(Eventually([&] { return Sent(0xFE, 0x85, '!') > 0; })) << "the driver saw the silence";
  }
  // Requests the driver sent that match the command byte and address: those the UPS heard
  // ('>'), or those a silent link lost ('!').
  size_t Sent(uint8_t cmd, uint16_t addr, char dir = '>') {
    size_t n = 0;
    for (const auto& f : sim->Frames())
      if (f.dir == dir && f.bytes.size() == 6 && f.bytes[1] == cmd && ((f.bytes[2] << 8) | f.bytes[3]) == addr) ++n;
    return n;
  }
  size_t InitWrites() { return Sent(1, 0x21); }
  static void ExpectCleared(const Image& i) {
    EXPECT_EQ(i.state.connected, 0u);
    EXPECT_EQ(i.state.calibrated, 1u);
    EXPECT_EQ(NBBits(i.state), 1u << NB_ESTADO_CALIBRATED);
    EXPECT_EQ(NBBits(i.fail), 0u);
    EXPECT_EQ(i.vars.family, -1);
    EXPECT_EQ(i.vars.model, -1);
    EXPECT_STREQ(i.vars.name, "AUTO");
    EXPECT_EQ(i.vars.shutdownTimer, -1);
    EXPECT_EQ(i.vars.powerOnTimer, -1);
    EXPECT_FLOAT_EQ(i.vars.vInput, 0);
  }

  std::unique_ptr<upssim::Sim> sim;
  std::unique_ptr<TestNB> nb;
};

TEST_F(FrameworkTest, IdentifiesReadsConvertsAndAppliesInitOnce) {
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(WaitConnected());
  Image i = Read();
  EXPECT_EQ(i.vars.family, 2);
  EXPECT_EQ(i.vars.model, 3);
  EXPECT_STREQ(i.vars.name, "TESTNB 1400");
  EXPECT_FLOAT_EQ(i.vars.vInput, 220);
  EXPECT_FLOAT_EQ(i.vars.cBattery, 100);
  EXPECT_EQ(NBBits(i.caps), NB_CAPABILITIES_ALL);
  // The INIT write goes out before the unit shows as connected, but its reply may come
  // late on a loaded machine: the unit has it once its log shows it.
  ASSERT_TRUE(Eventually([&] { return InitWrites() == 1u; }));
  EXPECT_EQ(sim->Reg(0x21), 90);
  sim->SetReg(0x10, 0x08);
  EXPECT_TRUE(WaitUntil([](const Image& i) { return i.state.opBattery == 1; }, 2000));
}

TEST_F(FrameworkTest, AUpsThatNeverAnswersLeavesTheImageClearedAndCommandsFail) {
  sim->SetSilent(true);
  ASSERT_EQ(StartDriver(), 1);
  ExpectCleared(Read());
  // Released at the end of a connection cycle, not held for ever.
  auto command = std::async(std::launch::async, [&] { return nb->ShutdownNoBreak(30, 0); });
  ASSERT_EQ(command.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(command.get(), 0);
  ExpectCleared(Read());
  EXPECT_EQ(sim->Reg(0x20), 0) << "the dropped command never ran";
}

TEST_F(FrameworkTest, APortThatNeverAnswersIsReopenedOnEveryAttempt) {
  SimCommControl ctl(KOR_STAGE_DIR "/simcomm.so");
  ASSERT_TRUE(ctl.ok());
  ctl.Reset();
  ASSERT_EQ(nb->Start(KOR_STAGE_DIR "/simcomm.so", 7, KOR_TEST_DATA "/testnb"), 1);
  ASSERT_TRUE(Eventually([&] {
    std::string j = ctl.Journal();
    size_t opens = 0;
    for (size_t at = 0; (at = j.find("OpenPort 7", at)) != std::string::npos; ++at) ++opens;
    return opens >= 3;
  }));
  std::string j = ctl.Journal();
  size_t second = j.find("OpenPort 7", j.find("OpenPort 7") + 1);
  EXPECT_NE(j.rfind("ClosePort 7", second), std::string::npos) << "closed before reopening";
  EXPECT_NE(j.find("ConfigPort 9600 8 0 N 40"), std::string::npos);
  EXPECT_NE(j.find("SetPortDTR 0"), std::string::npos);
  ExpectCleared(Read());
  nb->Stop();
  EXPECT_EQ(ctl.OpenCount(), 0);
}

TEST_F(FrameworkTest, ABriefOutageDoesNotRerunTheInitialisation) {
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(WaitConnected());
  ASSERT_TRUE(Eventually([&] { return InitWrites() == 1u; }));
  const size_t identifies = Sent(0xFE, 0x85);
  ASSERT_TRUE(sim->Execute("silent 100"));
  // The outage is noticed (the driver identifies again) and ends within the retries.
  ASSERT_TRUE(Eventually([&] { return Sent(0xFE, 0x85) > identifies && !sim->silent(); }));
  ASSERT_TRUE(Eventually([&] { return Sent(4, 0x10) > 0 && Read().state.connected; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a few more cycles
  EXPECT_EQ(Read().state.connected, 1u);
  EXPECT_EQ(InitWrites(), 1u);
}

TEST_F(FrameworkTest, ALongOutageClearsTheImageAndTheInitialisationRunsAgain) {
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(WaitConnected());
  ASSERT_TRUE(sim->Execute("silent"));
  ASSERT_TRUE(WaitUntil([](const Image& i) { return i.state.connected == 0; }));
  ExpectCleared(Read());
  // Counted here: on a slow machine the first initialisation may have been written
  // more than once before its reply came.
  const size_t before = InitWrites();
  ASSERT_GE(before, 1u);
  ASSERT_TRUE(sim->Execute("talk"));
  ASSERT_TRUE(WaitConnected());
  EXPECT_TRUE(Eventually([&] { return InitWrites() > before; }));
  EXPECT_STREQ(Read().vars.name, "TESTNB 1400");
}

TEST_F(FrameworkTest, LeavingStandbyRerunsTheInitialisation) {
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(WaitConnected());
  sim->SetReg(0x10, 0x10);
  ASSERT_TRUE(WaitUntil([](const Image& i) { return i.state.opStandby == 1; }));
  EXPECT_EQ(InitWrites(), 1u);
  sim->SetReg(0x10, 0x00);
  ASSERT_TRUE(WaitUntil([](const Image& i) { return i.state.opStandby == 0; }));
  EXPECT_TRUE(Eventually([&] { return InitWrites() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(InitWrites(), 2u);
}

TEST_F(FrameworkTest, ACommandCompletesWithItsOwnResult) {
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(WaitConnected());
  EXPECT_EQ(nb->ShutdownNoBreak(30, 0), 1);
  EXPECT_EQ(sim->Reg(0x20), 30);
  EXPECT_EQ(nb->ProgPowerOn(77, 0), 1);
  EXPECT_EQ(sim->Reg(0x22), 77);
}

TEST_F(FrameworkTest, AReplacedCommandReportsFailureAndTheNewOneItsResult) {
  nb->SetRetries(1000);  // a long silence keeps the image instead of clearing it
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(WaitConnected());
  GoSilent();
  auto first = std::async(std::launch::async, [&] { return nb->ShutdownNoBreak(30, 0); });
  ASSERT_TRUE(Eventually([&] { return nb->CommandPending(); }));
  auto second = std::async(std::launch::async, [&] { return nb->ProgPowerOn(55, 0); });
  // Against the command's own wait of a minute, half of it is generous for a loaded machine.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first.get(), 0);
  sim->SetSilent(false);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(second.get(), 1);
  EXPECT_EQ(sim->Reg(0x22), 55);
  EXPECT_EQ(sim->Reg(0x20), 0) << "the replaced command never ran";
}

TEST_F(FrameworkTest, StopReleasesACallerStillWaiting) {
  nb->SetRetries(1000);
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(WaitConnected());
  GoSilent();
  auto waiting = std::async(std::launch::async, [&] { return nb->ShutdownNoBreak(30, 0); });
  ASSERT_TRUE(Eventually([&] { return nb->CommandPending(); }));
  EXPECT_EQ(nb->Stop(), 1);
  // Against the command's own wait of a minute, half of it is generous for a loaded machine.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0);
  EXPECT_EQ(nb->ShutdownNoBreak(30, 0), 0) << "no polling thread: no command";
}

TEST_F(FrameworkTest, StopEndsAStuckPollingThreadWithinItsBound) {
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(WaitConnected());
  nb->SetStopWait(300);
  nb->SetCommandStall(60000);
  auto waiting = std::async(std::launch::async, [&] { return nb->ShutdownNoBreak(30, 0); });
  ASSERT_TRUE(Eventually([&] { return nb->Stalled(); })) << "taken, now stuck";
  EXPECT_FALSE(nb->CommandPending());
  EXPECT_EQ(nb->Stop(), 1);
  EXPECT_TRUE(nb->Stalled()) << "the stop waited for the stuck command instead of its own bound";
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(40)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0);
  Image i = Read();  // the driver lock was not left taken
  EXPECT_EQ(i.state.connected, 0u);
}

TEST_F(FrameworkTest, EveryWaitForACommandIsBounded) {
  nb->SetRetries(1000);
  nb->SetCommandWait(300);
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(WaitConnected());
  GoSilent();
  // 1000 retries of 300 ms would take five minutes.
  auto command = std::async(std::launch::async, [&] { return nb->ShutdownNoBreak(30, 0); });
  ASSERT_EQ(command.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(command.get(), 0);
  EXPECT_FALSE(nb->CommandPending()) << "a command whose caller gave up is withdrawn";
  sim->SetSilent(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sim->Reg(0x20), 0);
}

TEST_F(FrameworkTest, TheLocalPowerOffCountdownCountsDown) {
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(WaitConnected());
  EXPECT_EQ(Read().vars.powerOffTimer, -1);
  ASSERT_EQ(nb->ProgPowerOff(2), 1);
  EXPECT_EQ(Read().vars.powerOffTimer, 2);
  EXPECT_TRUE(WaitUntil([](const Image& i) { return i.vars.powerOffTimer == 1; }, 4000));
  EXPECT_TRUE(WaitUntil([](const Image& i) { return i.vars.powerOffTimer == 0; }, 4000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Read().vars.powerOffTimer, 0) << "stays at 0";
  ASSERT_EQ(nb->ProgPowerOff(-1), 1);
  EXPECT_EQ(Read().vars.powerOffTimer, -1);
}

TEST_F(FrameworkTest, TheCountdownSurvivesALossOfCommunication) {
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(WaitConnected());
  ASSERT_EQ(nb->ProgPowerOff(600), 1);
  ASSERT_TRUE(sim->Execute("silent"));
  ASSERT_TRUE(WaitUntil([](const Image& i) { return i.state.connected == 0; }));
  int32_t left = Read().vars.powerOffTimer;
  EXPECT_GT(left, 590);
  EXPECT_LE(left, 600);
}

// Run under ThreadSanitizer as well. A reader that looks at the image over and over while
// the driver connects never sees the unit communicating with the cleared values (no input
// voltage, an empty battery) that a monitor would take for a mains failure.
TEST_F(FrameworkTest, TheFirstImageOfAConnectedUnitCarriesItsValues) {
  ASSERT_EQ(StartDriver(), 1);
  Image i = Read();
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!i.state.connected && Clock::now() < end) i = Read();
  ASSERT_EQ(i.state.connected, 1u);
  EXPECT_EQ(i.vars.model, 3);
  EXPECT_FLOAT_EQ(i.vars.vInput, 220);
  EXPECT_FLOAT_EQ(i.vars.cBattery, 100);
}

TEST_F(FrameworkTest, SetVarAddsOneReadRangeUntilTheNextIdentification) {
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(WaitConnected());
  const uint32_t base = nb->RangeCount();
  nb->SetVar(1, 3);  // no such waveform
  EXPECT_EQ(nb->RangeCount(), base);
  sim->SetRegs(0x100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  // A reply late on a loaded machine loses the link, and identifying the unit again drops
  // the range (as the end of this test shows): then it is added once more, a few times at most.
  for (int attempt = 0; attempt < 5 && Sent(5, 0x100) == 0; ++attempt) {
    const size_t identifies = Sent(0xFE, 0x85);
    nb->SetVar(1, 0);
    nb->SetVar(1, 0);
    EXPECT_TRUE(nb->RangeCount() == base + 1 || Sent(0xFE, 0x85) > identifies) << "one range for both";
    Eventually([&] { return Sent(5, 0x100) > 0 || Sent(0xFE, 0x85) > identifies; });
  }
  EXPECT_GT(Sent(5, 0x100), 0u) << "read with the variant";
  EXPECT_TRUE(WaitUntil([](const Image& i) { return i.vars.sampVInput.count == 16; }));
  nb->SetVar(0, 0);
  EXPECT_EQ(nb->RangeCount(), base);
  nb->SetVar(1, 0);
  ASSERT_TRUE(sim->Execute("silent 100"));  // the next identification reloads the description
  const size_t identifies = Sent(0xFE, 0x85);
  ASSERT_TRUE(Eventually([&] { return Sent(0xFE, 0x85) > identifies && !sim->silent(); }));
  ASSERT_TRUE(WaitConnected());
  EXPECT_TRUE(Eventually([&] { return nb->RangeCount() == base; }));
}

TEST_F(FrameworkTest, AThirtyCharacterModelNameIsCutToTwentyNine) {
  sim->SetReg(0x13, 4);
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(WaitConnected());
  EXPECT_STREQ(Read().vars.name, "A MODEL NAME THAT IS THIRTY C");
}

TEST_F(FrameworkTest, GetNBStateWithANullRecordWritesNothing) {
  ASSERT_EQ(StartDriver(), 1);
  Image i;
  memset(&i, 0x5A, sizeof i);
  EXPECT_EQ(nb->GetNBState(&i.caps, nullptr, &i.state, &i.fail), 0);
  EXPECT_EQ(NBBits(i.state), 0x5A5A5A5Au);
  EXPECT_EQ(NBBits(i.caps), 0x5A5A5A5Au);
}

// Run under ThreadSanitizer as well: a reader in a loop while the polling thread writes.
TEST_F(FrameworkTest, GetNBStateNeverSeesATornImage) {
  ASSERT_EQ(StartDriver(), 1);
  ASSERT_TRUE(WaitConnected());
  sim->SetRegs(0x11, {50, 50});
  ASSERT_TRUE(WaitUntil([](const Image& i) { return i.vars.cBattery == 50; }));
  std::atomic<bool> stop{false};
  // VENTRADA (x2) and CARGABAT always change together in one register write.
  std::thread writer([&] {
    for (uint8_t k = 0; !stop; k = static_cast<uint8_t>((k + 1) % 100)) {
      sim->SetRegs(0x11, {k, k});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int torn = 0, seen = 0;
  float last = -1;
  auto end = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < end) {
    Image i = Read();
    if (i.vars.vInput != 2 * i.vars.cBattery) ++torn;
    if (i.vars.cBattery != last) ++seen, last = i.vars.cBattery;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(seen, 5) << "the image did change while it was read";
}

}  // namespace
