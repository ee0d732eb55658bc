// SrvDL over the journalling service library: the handle's life through
// Start and Stop, and the libraries it refuses.
#include "srvdl.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "korinst.h"

namespace {

// The library under test is steered through environment variables. Each test hands it a journal
// path before loading, then reads the journal back to see which exports ran.
class SrvDLTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("FAKESRV_JOURNAL", journal_.c_str(), 1); }
  void TearDown() override {
    // The environment belongs to the whole process, so a start result set by one test would
    // otherwise carry over into the next.
    unsetenv("FAKESRV_JOURNAL");
    unsetenv("FAKESRV_START_RESULT");
  }
  // Declared before journal_, whose initialiser calls it.
  korinst::Installation install_;
  std::string journal_ = install_.file("journal");
};

TEST_F(SrvDLTest, StartStoresTheServiceAndStopClearsIt) {
  SrvDL dl;
  ASSERT_TRUE(dl.Load(KOR_FAKESRV)) << dl.GetLastErrorStr();
  EXPECT_EQ(dl.GetServiceHandle(), nullptr);
  EXPECT_EQ(dl.Start(), 1);
  EXPECT_NE(dl.GetServiceHandle(), nullptr);
  EXPECT_EQ(dl.Stop(), 1);
  EXPECT_EQ(dl.GetServiceHandle(), nullptr);
  EXPECT_TRUE(dl.Unload());
  // "SrvStart" is eight characters long, so this checks that the journal begins with the start
  // call.
  EXPECT_EQ(korinst::ReadFile(journal_).substr(0, 8), "SrvStart");
  EXPECT_NE(korinst::ReadFile(journal_).find("SrvStop held=1"), std::string::npos);
}

TEST_F(SrvDLTest, StartResultIsPassedOnUnchanged) {
  setenv("FAKESRV_START_RESULT", "7", 1);
  SrvDL dl;
  ASSERT_TRUE(dl.Load(KOR_FAKESRV));
  EXPECT_EQ(dl.Start(), 7);
  EXPECT_EQ(dl.Stop(), 1);
}

TEST_F(SrvDLTest, LibraryWithoutBothExportsDoesNotLoad) {
  SrvDL dl;
  EXPECT_FALSE(dl.Load(KOR_FAKESRV_NOSTOP));
  EXPECT_NE(dl.GetLastErrorStr().find("SrvStop"), std::string::npos);
  EXPECT_EQ(dl.Start(), 0);
  EXPECT_EQ(dl.Stop(), 0);
  EXPECT_EQ(korinst::ReadFile(journal_), "");
}

TEST_F(SrvDLTest, UnloadedOrCopiedBindingCallsNothing) {
  SrvDL dl;
  ASSERT_TRUE(dl.Load(KOR_FAKESRV));
  SrvDL copy;
  copy = dl;
  EXPECT_EQ(copy.Start(), 0);
  EXPECT_TRUE(dl.Unload());
  EXPECT_EQ(dl.Start(), 0);
  EXPECT_EQ(dl.Stop(), 0);
  // The empty journal shows that the zeros came from SrvDL itself and no export was reached.
  EXPECT_EQ(korinst::ReadFile(journal_), "");
}

}  // namespace
