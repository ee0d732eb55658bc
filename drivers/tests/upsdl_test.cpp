// UpsDL against fakeups.so, whose journal shows every Start, Stop and command it received.
#include "upsdl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "testfiles.h"

namespace {

const char* kFake = KOR_STAGE_DIR "/fakeups.so";

// A UPS directory for fakeups.so: the state it starts from, the journal it keeps.
class UpsDir : public korinst::TempDir {
 public:
  UpsDir() : TempDir("kor-upsdl") {}
  const char* c_str() const { return path().c_str(); }
  // Written before Start in these tests, since it is the state that the fake driver starts from.
  void State(const std::string& text) const { korinst::WriteFile(file("fakeups.state"), text); }
  std::string Journal() const { return korinst::ReadFile(file("fakeups.journal")); }
};

// Both calls return 1, but the journal holds a single Start: the second call is answered without
// reaching the driver. The same goes for the second Stop.
TEST(UpsDL, StartTwiceLeavesTheDriverUntouched) {
  UpsDir dir;
  UpsDL ups;
  ASSERT_TRUE(ups.Load(kFake)) << ups.GetLastErrorStr();
  EXPECT_EQ(ups.Start("rs232", 1, dir.c_str()), 1);
  EXPECT_EQ(ups.Start("rs232", 1, dir.c_str()), 1);
  EXPECT_EQ(ups.Stop(), 1);
  EXPECT_EQ(ups.Stop(), 1);  // without a driver
  EXPECT_EQ(dir.Journal(), "Start 1\nStop\n");
}

// The journal shows a Stop after each refused Start. That release is what lets the second attempt
// reach the driver again instead of being taken for a repeated call.
TEST(UpsDL, AFailedStartIsReleasedSoThatARetryStartsAgain) {
  UpsDir dir;
  dir.State("start=0\n");
  UpsDL ups;
  ASSERT_TRUE(ups.Load(kFake));
  EXPECT_EQ(ups.Start("rs232", 1, dir.c_str()), 0);
  EXPECT_FALSE(ups.IsStarted());
  EXPECT_EQ(ups.Start("rs232", 1, dir.c_str()), 0);
  EXPECT_EQ(dir.Journal(), "Start 1\nStop\nStart 1\nStop\n");
}

TEST(UpsDL, OperationsWithoutADriverReturnZeroAndTouchNothing) {
  UpsDL ups;
  nb_capabilities caps;
  nb_variaveis vars;
  nb_estado_flags state;
  nb_falha_flags fail;
  // A recognisable pattern instead of zeros: if GetNBState cleared or filled the structure before
  // returning 0, family would no longer read 0x5A5A.
  memset(&vars, 0x5A, sizeof vars);
  // The first pass has no library at all, the second has one loaded but not started; both must
  // behave alike.
  for (int loaded = 0; loaded < 2; ++loaded) {
    if (loaded) {
      ASSERT_TRUE(ups.Load(kFake));
    }
    EXPECT_EQ(ups.GetNBState(&caps, &vars, &state, &fail), 0);
    EXPECT_EQ(vars.family, 0x5A5A);
    ups.SetVar(1, 0);
    EXPECT_EQ(ups.ShutdownNoBreak(10, 0), 0);
    EXPECT_EQ(ups.ProgPowerOff(10), 0);
    EXPECT_EQ(ups.ProgPowerOn(10, 0), 0);
    EXPECT_EQ(ups.DischargeBattery(), 0);
    EXPECT_EQ(ups.ChangeAutonomy(1), 0);
    EXPECT_EQ(ups.ProgPowerLookTimer(1), 0);
    // Stopping what never ran counts as success, unlike the operations above.
    EXPECT_EQ(ups.Stop(), 1);
  }
  UpsDL unloaded;
  EXPECT_EQ(unloaded.Start("rs232", 1, "/tmp"), 0);
}

TEST(UpsDL, ForwardsEveryOperationToTheDriver) {
  UpsDir dir;
  // The forced 0 for DischargeBattery, among operations that return 1, shows that the driver's own
  // result is passed back and not a fixed success.
  dir.State("result.DischargeBattery=0\nvInput=117\n");
  UpsDL ups;
  ASSERT_TRUE(ups.Load(kFake));
  ASSERT_EQ(ups.Start("rs232", 2, dir.c_str()), 1);
  nb_capabilities caps;
  nb_variaveis vars;
  nb_estado_flags state;
  nb_falha_flags fail;
  EXPECT_EQ(ups.GetNBState(&caps, &vars, &state, &fail), 1);
  EXPECT_FLOAT_EQ(vars.vInput, 117);
  ups.SetVar(1, 2);
  EXPECT_EQ(ups.ShutdownNoBreak(120, 1), 1);
  EXPECT_EQ(ups.ProgPowerOff(-1), 1);
  EXPECT_EQ(ups.ProgPowerOn(3600, 1), 1);
  EXPECT_EQ(ups.DischargeBattery(), 0);
  EXPECT_EQ(ups.ChangeAutonomy(1), 1);
  EXPECT_EQ(ups.ProgPowerLookTimer(7), 1);
  // The journal also checks the arguments and their order; GetNBState leaves no line in it.
  EXPECT_EQ(dir.Journal(),
            "Start 2\nSetVar 1 2\nShutdownNoBreak 120 1\nProgPowerOff -1\nProgPowerOn 3600 1\n"
            "DischargeBattery\nChangeAutonomy 1\nProgPowerLookTimer 7\n");
}

TEST(UpsDL, ADriverDeclaredWithLongDelaysReceivesThemWhole) {
  // fakeups.so declares the delays `long`, as the interface does: -1 ("cancel", "none")
  // arrives as -1, not as 4294967295, and a value beyond 32 bits arrives unchanged.
  UpsDir dir;
  UpsDL ups;
  ASSERT_TRUE(ups.Load(kFake));
  ASSERT_EQ(ups.Start("rs232", 1, dir.c_str()), 1);
  EXPECT_EQ(ups.ShutdownNoBreak(-1, 0), 1);
  EXPECT_EQ(ups.ProgPowerOff(-1), 1);
  EXPECT_EQ(ups.ProgPowerOn(-1, 0), 1);
  // 5000000000 is above 4294967295, so a cut to 32 bits anywhere on the way would change the
  // number in the journal.
  EXPECT_EQ(ups.ProgPowerOn(5000000000L, 1), 1);
  EXPECT_EQ(dir.Journal(),
            "Start 1\nShutdownNoBreak -1 0\nProgPowerOff -1\nProgPowerOn -1 0\nProgPowerOn 5000000000 1\n");
}

TEST(UpsDL, UnloadingStopsARunningDriver) {
  UpsDir dir;
  UpsDL ups;
  ASSERT_TRUE(ups.Load(kFake));
  ASSERT_EQ(ups.Start("rs232", 1, dir.c_str()), 1);
  // No explicit Stop comes before this; the journal must still show one, because the driver has to
  // stop while its code is still mapped.
  EXPECT_TRUE(ups.Unload());
  EXPECT_EQ(dir.Journal(), "Start 1\nStop\n");
}

TEST(UpsDL, ALibraryWithNineExportsIsRefused) {
  UpsDL ups;
  EXPECT_FALSE(ups.Load(KOR_DRV_FIXTURES "/drv9.so"));
  // After the refused Load the object must behave as if nothing had been loaded.
  EXPECT_EQ(ups.Start("rs232", 1, "/tmp"), 0) << "a half-bound library must not be called";
}

TEST(UpsDL, CopiesOfAnEmptyBindingLoadedInPlaceAreIndependent) {
  UpsDir a, b;
  a.State("vInput=101\n");
  b.State("vInput=202\n");
  UpsDL empty;
  std::vector<UpsDL> list;
  // Both elements are copied, and moved by any growth of the vector, while still empty. Loading
  // starts once the vector has its final size, so no loaded binding is relocated.
  list.push_back(empty);
  list.push_back(empty);
  for (auto& ups : list) ASSERT_TRUE(ups.Load(kFake));
  ASSERT_EQ(list[0].Start("rs232", 1, a.c_str()), 1);
  ASSERT_EQ(list[1].Start("rs232", 1, b.c_str()), 1);
  nb_capabilities caps;
  nb_variaveis vars;
  nb_estado_flags state;
  nb_falha_flags fail;
  ASSERT_EQ(list[0].GetNBState(&caps, &vars, &state, &fail), 1);
  EXPECT_FLOAT_EQ(vars.vInput, 101);
  ASSERT_EQ(list[1].GetNBState(&caps, &vars, &state, &fail), 1);
  EXPECT_FLOAT_EQ(vars.vInput, 202);
  // Stopping the first driver must leave the second running: each has its own directory, journal
  // and state.
  EXPECT_EQ(list[0].Stop(), 1);
  EXPECT_TRUE(list[1].IsStarted());
  EXPECT_EQ(a.Journal(), "Start 1\nStop\n");
  EXPECT_EQ(b.Journal(), "Start 1\n");
  list.clear();  // the second driver is stopped as its library goes
  EXPECT_EQ(b.Journal(), "Start 1\nStop\n");
}

TEST(UpsDL, ACopyCallsIntoTheSourcesLibraryWithoutOwningIt) {
  UpsDir dir;
  UpsDL source;
  ASSERT_TRUE(source.Load(kFake));
  ASSERT_EQ(source.Start("rs232", 1, dir.c_str()), 1);
  {
    UpsDL copy(source);
    // The copy reports no library of its own, yet its calls reach the running driver, so the
    // source has to outlive it.
    EXPECT_FALSE(copy.IsLoaded());
    EXPECT_EQ(copy.ShutdownNoBreak(5, 0), 1);
  }  // the copy goes without stopping the driver or closing the library
  // The source still works after the copy is destroyed, and the journal has no Stop between the
  // two commands.
  EXPECT_EQ(source.ShutdownNoBreak(6, 0), 1);
  EXPECT_EQ(dir.Journal(), "Start 1\nShutdownNoBreak 5 0\nShutdownNoBreak 6 0\n");
}

}  // namespace
