// Power schedules, full-discharge planning and the low-power timer: the
// driver commands (as the fake driver journals them) and the settings the
// monitor writes back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "dateutils.h"
#include "monitor_fixture.h"

namespace srvtest {
namespace {

std::string Setting(const std::string& upsDir, const std::string& key) {
  for (const std::string& line : Lines(upsDir + "pwrsrv.cfg")) {
    if (line.rfind(key + " =", 0) == 0) return line.substr(key.size() + 3);
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "<none>";
}

// The last ProgPowerOff value of the journal, -2 when none.
int LastPowerOff(const std::string& upsDir) {
  int seconds = -2;
  // sscanf leaves seconds alone on a line that does not match, so the last matching line wins. The
  // start value is -2 because -1 is a real argument, the one that cancels.
  for (const std::string& line : Journal(upsDir)) std::sscanf(line.c_str(), "ProgPowerOff %d", &seconds);
  return seconds;
}

TEST_F(MonitorTest, ReconnectionProgramsThePowerOffFromTheSchedule) {
  StartMonitor({}, "estado.connected=0\n");
  // One entry is already past and one is an hour ahead; only the second may decide the programmed
  // delay.
  WriteSchedule(ups + "poweroff.rgt", {GetDateTime() - 50, GetDateTime() + 3600});
  Ticks(2);
  State("");
  // The event comes first, then the programming.
  ASSERT_TRUE(WaitEvent(EVT_CONNECTED));
  ASSERT_TRUE(WaitUntil([&] { return LastPowerOff(ups) != -2; }, 30000));
  // The entry 3600 s ahead is expected as 3720, that is 120 s later than the schedule says; the
  // margin of 10 absorbs the time the test itself takes.
  EXPECT_NEAR(LastPowerOff(ups), 3720, 10);
  // The prefix 37 fits every value the margin above allows, 3710 to 3730.
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "UpsDL::ProgPowerOff(37"), 1);
}

TEST_F(MonitorTest, OnlyPastEntriesCancelThePowerOff) {
  StartMonitor({}, "estado.connected=0\n");
  WriteSchedule(ups + "poweroff.rgt", {GetDateTime() - 50});
  Ticks(2);
  State("");
  ASSERT_TRUE(WaitEvent(EVT_CONNECTED));
  // Waiting for -1 rather than for any change from -2 requires an explicit cancel in the journal;
  // silence would not pass.
  EXPECT_TRUE(WaitUntil([&] { return LastPowerOff(ups) == -1; }, 30000));
}

TEST_F(MonitorTest, AnUnsetDischargeDateIsPlannedAheadWithoutTouchingOtherSettings) {
  // The unit is added by hand instead of through StartMonitor because both files have to be edited
  // before the monitor starts.
  ups = inst.AddUps("000", {{"UPS.UPSFULLDISCH", "-1"}, {"UPS.UPSDISCHDELAY", "30"}});
  std::string cfg = ReadFile(ups + "pwrsrv.cfg");
  WriteFile(ups + "pwrsrv.cfg", "; kept comment\n" + cfg);
  WriteFile(inst.Dir() + "hidlink.cfg", "[HIDLINK]\n1 = 123456\n[USBCDC]\n1 = 9\n");
  const std::string hidlink = ReadFile(inst.Dir() + "hidlink.cfg");
  ASSERT_EQ(monitor.Start("000"), 1);
  ASSERT_TRUE(WaitUntil([&] { return Setting(ups, "UPSFULLDISCH") != "-1"; }, 30000));
  const int32_t planned = std::atoi(Setting(ups, "UPSFULLDISCH").c_str());
  // 30 days of delay are 30 * 86400 = 2592000 s, counted from now.
  EXPECT_NEAR(planned, GetDateTime() + 30 * 86400, 10);
  EXPECT_EQ(ReadFile(inst.Dir() + "hidlink.cfg"), hidlink);
  EXPECT_EQ(Lines(ups + "pwrsrv.cfg").at(0), "; kept comment");
  EXPECT_EQ(Setting(ups, "UPSDISCHDELAY"), "30");
  // Starts at 9, which is neither answer, so the 0 expected below must have been stored by the
  // call.
  char status = 9;
  EXPECT_EQ(monitor.GetFullDischargeStatus(&status), 1);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(JournalHas(ups, "DischargeBattery"));
}

TEST_F(MonitorTest, ASettingsReplacementIsNotUndoneByThePlanWrittenBack) {
  StartMonitor({{"UPS.UPSFULLDISCH", "-1"}, {"UPS.UPSDISCHDELAY", "30"}}, "estado.connected=0\n");
  // Taken before the unit connects, so the replacement still has -1 as its date and the wait
  // further down can tell when the plan arrives.
  const std::string replacement = "; replaced while paused\n" + ReadFile(ups + "pwrsrv.cfg");
  monitor.DisableWriteSettings();
  Ticks(2);
  // Communicating, the monitor plans a discharge and wants to store the date:
  // it waits while pwrsrv.cfg is being replaced, then writes into the new file.
  State("");
  ASSERT_TRUE(WaitEvent(EVT_CONNECTED));
  WriteFile(ups + "pwrsrv.cfg", replacement);
  Ticks(3);
  EXPECT_EQ(ReadFile(ups + "pwrsrv.cfg"), replacement);
  monitor.EnableWriteSettings();
  ASSERT_TRUE(WaitUntil([&] { return Setting(ups, "UPSFULLDISCH") != "-1"; }, 30000));
  EXPECT_EQ(Lines(ups + "pwrsrv.cfg").at(0), "; replaced while paused");
  EXPECT_NEAR(std::atoi(Setting(ups, "UPSFULLDISCH").c_str()), GetDateTime() + 30 * 86400, 10);
}

TEST_F(MonitorTest, ADischargeAskedForNowIsOrderedOnce) {
  StartMonitor({{"UPS.UPSFULLDISCH", "0"}, {"UPS.UPSDISCHDELAY", "120"}});
  ASSERT_TRUE(WaitUntil([&] { return JournalHas(ups, "DischargeBattery"); }, 30000));
  // Leaves room for a repeated order to show up before the count.
  Ticks(4);
  int orders = 0;
  for (const std::string& line : Journal(ups)) orders += line == "DischargeBattery";
  EXPECT_EQ(orders, 1);
  EXPECT_NEAR(std::atoi(Setting(ups, "UPSFULLDISCH").c_str()), GetDateTime() + 120 * 86400, 10);
}

TEST_F(MonitorTest, ADueDischargeIsReportedUntilTheUpsRunsOnBattery) {
  StartMonitor({{"UPS.UPSFULLDISCH", std::to_string(GetDateTime() - 60)}, {"UPS.UPSDISCHDELAY", "7"}});
  char status = 0;
  // The status counts only when the call itself returns nonzero, hence both conditions.
  ASSERT_TRUE(WaitUntil([&] { return monitor.GetFullDischargeStatus(&status) && status == 1; }, 30000));
  Ticks(3);
  EXPECT_EQ(Setting(ups, "UPSFULLDISCH"), std::to_string(std::atoi(Setting(ups, "UPSFULLDISCH").c_str())));
  State("estado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitUntil([&] { return monitor.GetFullDischargeStatus(&status) && status == 0; }, 30000));
  // Polled separately from the status, so the new date may reach the file later. It lies 7 * 86400
  // = 604800 s after now, not after the old due date.
  ASSERT_TRUE(WaitUntil([&] {
    return std::abs(std::atoi(Setting(ups, "UPSFULLDISCH").c_str()) - (GetDateTime() + 7 * 86400)) < 10;
  }, 30000));
  EXPECT_FALSE(JournalHas(ups, "DischargeBattery"));
}

// Whichever date is configured, far ahead or 0, it ends as -1 and the status follows
// estado.oldBattery. The date still matters in one way: 0 also orders a discharge.
TEST_F(MonitorTest, FamilyTenFollowsItsBatteryBitInsteadOfADate) {
  struct Case {
    const char* date;
    bool ordered;
  } cases[] = {{"2000000000", false}, {"0", true}};
  for (const Case& c : cases) {
    StartMonitor({{"UPS.UPSFULLDISCH", c.date}}, "family=10\nestado.oldBattery=1\n");
    char status = 0;
    ASSERT_TRUE(WaitUntil([&] { return Setting(ups, "UPSFULLDISCH") == "-1"; }, 30000)) << c.date;
    // The order goes to the unit from the command thread, after the plan was written.
    if (c.ordered) { EXPECT_TRUE(WaitUntil([&] { return JournalHas(ups, "DischargeBattery"); }, 10000)) << c.date; }
    ASSERT_TRUE(WaitUntil([&] { return monitor.GetFullDischargeStatus(&status) && status == 1; }, 30000));
    State("family=10\n");
    ASSERT_TRUE(WaitUntil([&] { return monitor.GetFullDischargeStatus(&status) && status == 0; }, 30000));
    monitor.Stop();  // gives every command handed over first
    EXPECT_EQ(JournalHas(ups, "DischargeBattery"), c.ordered) << c.date;
    // Clears the journal so that an order from one case cannot be counted in the next.
    std::remove((ups + "fakeups.journal").c_str());
  }
}

// A fake "shutdown" first on PATH that records its arguments.
class LowPowerTest : public MonitorTest {
 protected:
  void SetUp() override {
    bin = inst.Dir() + "bin/";
    std::filesystem::create_directories(bin);
    marker = inst.Dir() + "shutdown.called";
    // Appends instead of overwriting, so a second call would leave a second line in the marker.
    WriteFile(bin + "shutdown", "#!/bin/sh\necho \"$@\" >> '" + marker + "'\n");
    // Without the execute bit a PATH search would pass over this script and could reach the real
    // shutdown.
    std::filesystem::permissions(bin + "shutdown", std::filesystem::perms::owner_all);
    const char* old = std::getenv("PATH");
    savedPath = old ? old : "";
    setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
  }
  void TearDown() override {
    // The base teardown runs first, while the fake is still ahead of the real command on PATH.
    MonitorTest::TearDown();
    setenv("PATH", savedPath.c_str(), 1);
  }
  std::string bin, marker, savedPath;
};

TEST_F(LowPowerTest, TheValueIsWrittenOnceAndANonZeroOneShutsTheComputerDown) {
  struct Case {
    const char* value;
    bool shutdown;
  } cases[] = {{"0", false}, {"4", true}};
  for (const Case& c : cases) {
    // A marker left by an earlier case would make this one look as if it had shut down.
    std::remove(marker.c_str());
    StartMonitor({{"UPS.LOWPOWERTIMER", c.value}, {"UPS.LOWPOWERTIMERWR", "1"}});
    ASSERT_TRUE(WaitUntil([&] { return JournalHas(ups, std::string("ProgPowerLookTimer ") + c.value); }, 30000));
    // The flag starts at 1 and drops to 0 once the value has been written, which is what keeps it
    // from being sent again.
    ASSERT_TRUE(WaitUntil([&] { return Setting(ups, "LOWPOWERTIMERWR") == "0"; }, 30000));
    if (c.shutdown) {
      // An exact match: one call so far, with "now" as its only argument.
      ASSERT_TRUE(WaitUntil([&] { return ReadFile(marker) == "now\n"; }, 30000));
      EXPECT_EQ(CountLines(ups + "pwrsrv.log", "UpsDL::DoShutdown(hibernate = 0)"), 1);
    } else {
      Ticks(3);
      EXPECT_FALSE(FileExists(marker));
    }
    Ticks(3);
    int writes = 0;
    // Matches the command with any value, so a second write of a different number would count too.
    for (const std::string& line : Journal(ups)) writes += line.rfind("ProgPowerLookTimer", 0) == 0;
    EXPECT_EQ(writes, 1) << c.value;
    monitor.Stop();
    std::remove((ups + "fakeups.journal").c_str());
  }
}

}  // namespace
}  // namespace srvtest
