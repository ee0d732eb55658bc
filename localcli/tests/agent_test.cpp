// The shutdown agent embedded in localcli follows the in-process monitor through
// the library's own exports and shuts the computer down (a fake `shutdown` here)
// when the monitor's countdown runs out.
#include <gtest/gtest.h>

#include "localcli_helper.h"

namespace {

using localtest::LocalCli;
using localtest::LocalInstall;
using localtest::WaitUntil;

TEST(LocalCliAgent, OnBatteryAndAManualCountdownShutTheComputerDown) {
  LocalInstall install;
  LocalCli lib;
  ASSERT_TRUE(lib.Loaded());
  void* handle = lib.cli.CliStart();
  ASSERT_NE(handle, nullptr);
  install.SetUpsState("vInput=0\n");
  nb_capabilities caps;
  nb_variaveis vars;
  nb_estado_flags state{};
  nb_falha_flags fail;
  ASSERT_TRUE(WaitUntil([&] {
    lib.cli.PWRSrvGetState(handle, 0, &caps, &vars, &state, &fail, nullptr, nullptr, nullptr);
    return state.opBattery;
  }, 10000));
  EXPECT_EQ(install.ShutdownCalls(), "");

  // MANUAL is 3 s, far below OPBAT's 300 s: the agent follows the soonest countdown.
  EXPECT_EQ(lib.cli.PWRSrvSetLimitTimerManual(handle, 0), 1);
  int32_t id = -1;
  uint32_t ms = 0;
  lib.cli.PWRSrvGetState(handle, 0, nullptr, nullptr, nullptr, nullptr, &id, &ms, nullptr);
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(WaitUntil([&] { return install.ShutdownCalls() == "now\n"; }, 20000))
      << install.ShutdownCalls();
  EXPECT_EQ(lib.cli.CliStop(handle), 1);
}

TEST(LocalCliAgent, ACancelledCountdownShutsNothingDown) {
  LocalInstall install;
  LocalCli lib;
  ASSERT_TRUE(lib.Loaded());
  void* handle = lib.cli.CliStart();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(lib.cli.PWRSrvSetLimitTimerManual(handle, 0), 1);
  EXPECT_EQ(lib.cli.PWRSrvCancelLimitTimer(handle, 0), 1);
  int32_t id = 0;
  uint32_t ms = 0;
  lib.cli.PWRSrvGetState(handle, 0, nullptr, nullptr, nullptr, nullptr, &id, &ms, nullptr);
  EXPECT_EQ(id, -1);
  // Well past the 3 s the manual countdown had.
  EXPECT_FALSE(WaitUntil([&] { return !install.ShutdownCalls().empty(); }, 5000));
  EXPECT_EQ(lib.cli.CliStop(handle), 1);
}

}  // namespace
