// The ten exports of a framework driver (testnbdrv.so: the exports over TestNB), called
// directly and through UpsDL, with upssim on a pseudo-terminal behind the serial library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "upsdl.h"
#include "upsdriver.h"
#include "upssim.h"

namespace {

using Clock = std::chrono::steady_clock;
// Loads the driver library with dlopen and checks its exports against a simulated unit on a
// pseudo-terminal. The fixture starts the simulator, points the serial library at its terminal and
// resolves the entry points. Each test then starts drivers itself, and the state reaches it
// through records that the driver fills in on request. The last test takes the same path through
// UpsDL instead of raw function pointers.
const char* kDriver = KOR_DRV_FIXTURES "/testnbdrv.so";
const char* kRs232 = KOR_STAGE_DIR "/rs232.so";
const char* kDir = KOR_TEST_DATA "/testnb";

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upssim::ModeOptions options;
    options.family = 2;
    sim = std::make_unique<upssim::Sim>(upssim::MakeMode("register", options, nullptr));
    sim->SetRegs(0x10, {0x00, 110, 100, 3});
    ASSERT_TRUE(sim->Start());
    // Must be set before a test calls Start. The path contains no port number pattern, so port 1
    // leads to the simulator's terminal.
    setenv("KOR_RS232_DEVICE", sim->SlavePath().c_str(), 1);
    lib = dlopen(kDriver, RTLD_NOW);
    ASSERT_TRUE(lib) << dlerror();
    start = reinterpret_cast<NBStartFn>(dlsym(lib, "Start"));
    stop = reinterpret_cast<NBStopFn>(dlsym(lib, "Stop"));
    get = reinterpret_cast<NBGetNBStateFn>(dlsym(lib, "GetNBState"));
    setVar = reinterpret_cast<NBSetVarFn>(dlsym(lib, "SetVar"));
    shutdown = reinterpret_cast<NBShutdownNoBreakFn>(dlsym(lib, "ShutdownNoBreak"));
    discharge = reinterpret_cast<NBDischargeBatteryFn>(dlsym(lib, "DischargeBattery"));
    ASSERT_TRUE(start && stop && get && setVar && shutdown && discharge);
  }
  // Runs even when an ASSERT in SetUp failed, hence the checks on lib and stop. The driver is
  // stopped while its code is still mapped, and the simulator goes last so that the terminal
  // outlives the driver.
  void TearDown() override {
    if (lib) {
      if (stop) stop(&handle);
      dlclose(lib);
    }
    sim.reset();
    unsetenv("KOR_RS232_DEVICE");
  }
  // Polls every 10 ms and returns at the first connected image, so the long limit costs time only
  // on failure. The records start uninitialised: s is read only after get has returned 1.
  bool Connected(void* h, int ms = 30000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    nb_capabilities c;
    nb_variaveis v;
    nb_estado_flags s;
    nb_falha_flags f;
    while (Clock::now() < end) {
      if (get(h, &c, &v, &s, &f) == 1 && s.connected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<upssim::Sim> sim;
  void* lib = nullptr;
  // Filled by Start and nulled by Stop. Tests keep their driver here so that TearDown releases it
  // even if they end early.
  void* handle = nullptr;
  NBStartFn start = nullptr;
  NBStopFn stop = nullptr;
  NBGetNBStateFn get = nullptr;
  NBSetVarFn setVar = nullptr;
  NBShutdownNoBreakFn shutdown = nullptr;
  NBDischargeBatteryFn discharge = nullptr;
};

TEST_F(ExportsTest, StartAndStopFollowTheHandleRules) {
  EXPECT_EQ(start(kRs232, 1, kDir, nullptr), 0);
  EXPECT_EQ(stop(nullptr), 0);
  void* none = nullptr;
  // A pointer to a null handle is a successful no-op, unlike a null pointer, so Stop can be
  // repeated.
  EXPECT_EQ(stop(&none), 1);
  ASSERT_EQ(start(kRs232, 1, kDir, &handle), 1);
  ASSERT_TRUE(Connected(handle));
  // A second Start on the same variable destroys the first driver, which frees the port
  // that the new one then opens.
  void* first = handle;
  ASSERT_EQ(start(kRs232, 1, kDir, &handle), 1);
  EXPECT_TRUE(Connected(handle)) << "the old driver still held the port";
  EXPECT_EQ(stop(&handle), 1);
  EXPECT_EQ(handle, nullptr);
  (void)first;
}

TEST_F(ExportsTest, AStartThatFailsLeavesTheObjectForStop) {
  EXPECT_EQ(start(KOR_DRV_FIXTURES "/no-such-comm.so", 1, kDir, &handle), 0);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(shutdown(handle, 10, 0), 0);
  EXPECT_EQ(stop(&handle), 1);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(ExportsTest, NullHandlesAndNullRecords) {
  nb_capabilities c;
  nb_variaveis v;
  nb_estado_flags s;
  nb_falha_flags f;
  EXPECT_EQ(get(nullptr, &c, &v, &s, &f), 0);
  setVar(nullptr, 1, 0);
  EXPECT_EQ(shutdown(nullptr, 10, 0), 0);
  EXPECT_EQ(discharge(nullptr), 0);
  // The unit keeps silent, so that the image is still the one of a driver just started
  // however late this thread looks at it.
  sim->SetSilent(true);
  ASSERT_EQ(start(kRs232, 1, kDir, &handle), 1);
  // Every byte becomes 0x33, so an untouched 16-bit family reads 0x3333. One null record must make
  // the call fail before it fills in the others.
  memset(&v, 0x33, sizeof v);
  EXPECT_EQ(get(handle, &c, &v, &s, nullptr), 0);
  EXPECT_EQ(v.family, 0x3333) << "nothing written";
  EXPECT_EQ(get(handle, &c, &v, &s, &f), 1);
  EXPECT_EQ(v.family, -1) << "right after Start: cleared image";
  EXPECT_EQ(s.calibrated, 1u);
  EXPECT_STREQ(v.name, "AUTO");
  EXPECT_EQ(discharge(handle), 1) << "families without the test report success";
}

TEST_F(ExportsTest, LongDelaysAreNarrowedWithoutWrapping) {
  // The exports take `long` and hand the driver 32 bits: any negative delay is -1, and one
  // beyond 32 bits is the longest that fits, never its low half.
  auto powerOff = reinterpret_cast<NBProgPowerOffFn>(dlsym(lib, "ProgPowerOff"));
  ASSERT_TRUE(powerOff);
  ASSERT_EQ(start(kRs232, 1, kDir, &handle), 1);
  struct Case {
    long delay;
    int32_t timer;
  } cases[] = {{3600, 3600},           {-1, -1},        {-7, -1},           {4294967295L, INT32_MAX},
               {5000000000L, INT32_MAX}, {-4294967297L, -1}, {INT32_MAX, INT32_MAX}, {0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(powerOff(handle, c.delay), 1);
    nb_capabilities caps;
    nb_variaveis vars;
    nb_estado_flags state;
    nb_falha_flags fail;
    // Read straight after the call, without waiting for a connection: the timer must already be in
    // the image.
    ASSERT_EQ(get(handle, &caps, &vars, &state, &fail), 1);
    EXPECT_EQ(vars.powerOffTimer, c.timer) << c.delay;
  }
}

TEST_F(ExportsTest, UpsDLStartsTheDriverAndReleasesAFailedStart) {
  UpsDL ups;
  ASSERT_TRUE(ups.Load(kDriver)) << ups.GetLastErrorStr();
  // Unlike the raw export, which leaves an object for Stop, UpsDL must drop it itself, or the next
  // Start could not begin afresh.
  EXPECT_EQ(ups.Start(KOR_DRV_FIXTURES "/no-such-comm.so", 1, kDir), 0);
  EXPECT_FALSE(ups.IsStarted());
  ASSERT_EQ(ups.Start(kRs232, 1, kDir), 1) << "the retry really starts the driver";
  nb_capabilities c;
  nb_variaveis v;
  nb_estado_flags s;
  nb_falha_flags f;
  auto end = Clock::now() + std::chrono::seconds(5);
  while (!(ups.GetNBState(&c, &v, &s, &f) == 1 && s.connected) && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.connected, 1u);
  EXPECT_FLOAT_EQ(v.vInput, 220);
  EXPECT_EQ(ups.ShutdownNoBreak(40, 0), 1);
  // Checked without polling, so the delay must have reached the unit's register by the time
  // ShutdownNoBreak returns.
  EXPECT_EQ(sim->Reg(0x20), 40);
  EXPECT_EQ(ups.Stop(), 1);
}

}  // namespace
