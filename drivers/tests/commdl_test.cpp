// CommDL against simcomm.so, whose journal shows every call that reached the library.
#include "commdl.h"

#include <gtest/gtest.h>

#include "simcomm.h"

namespace {

const char* kSimComm = KOR_STAGE_DIR "/simcomm.so";

// The control object and the binding under test are given the same library path, so a failure
// armed or a byte fed through ctl shows up in what comm's calls return. Each test starts from a
// reset journal, which lets it compare the whole text.
class CommDLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ctl.ok());
    ctl.Reset();
    ASSERT_TRUE(comm.Load(kSimComm)) << comm.GetLastErrorStr();
  }
  void TearDown() override {
    // Unloading closes a port the test left open, so the count has to come after it: anything
    // still open then is a handle the binding lost.
    comm.Unload();
    EXPECT_EQ(ctl.OpenCount(), 0) << "a port was left open";
  }
  SimCommControl ctl{kSimComm};
  CommDL comm;
};

TEST_F(CommDLTest, EveryCallBeforeOpenFailsWithoutReachingTheLibrary) {
  char buf[4];
  EXPECT_EQ(comm.ConfigPort(2400, 8, 0, 'N', 50), 0);
  EXPECT_EQ(comm.ReadPort(buf, 4), 0);
  EXPECT_EQ(comm.WritePort("ab", 2), 0);
  EXPECT_EQ(comm.PurgePort(), 0);
  EXPECT_EQ(comm.FlushPort(), 0);
  EXPECT_EQ(comm.GetPortCTS(), 0);
  EXPECT_EQ(comm.GetPortDSR(), 0);
  EXPECT_EQ(comm.GetPortRI(), 0);
  EXPECT_EQ(comm.GetPortRLSD(), 0);
  comm.SetPortDTR(1);
  comm.SetPortRTS(1);
  EXPECT_EQ(comm.ClosePort(), 0);
  // The DTR and RTS setters return nothing, so the empty journal is the only proof that they were
  // stopped as well.
  EXPECT_EQ(ctl.Journal(), "");
}

TEST_F(CommDLTest, EveryCallOnAnUnloadedBindingFails) {
  CommDL unloaded;
  EXPECT_EQ(unloaded.OpenPort(1), 0);
  EXPECT_EQ(unloaded.OpenPortByName("/dev/null"), 0);
  EXPECT_EQ(unloaded.ConfigPort(2400, 8, 0, 'N', 50), 0);
  EXPECT_EQ(unloaded.ClosePort(), 0);
}

TEST_F(CommDLTest, OpeningAgainClosesTheOpenPortFirst) {
  ASSERT_EQ(comm.OpenPort(3), 1);
  ASSERT_EQ(comm.OpenPort(3), 1);
  EXPECT_EQ(ctl.Journal(), "OpenPort 3\nClosePort 3\nOpenPort 3\n");
}

TEST_F(CommDLTest, AHandleLeftByAFailedOpenIsClosedByTheNextOpen) {
  // The armed failure covers one call: the first open returns 0 yet leaves a handle behind, and
  // the second must close that handle before it opens port 2 again.
  ctl.KeepHandleOnFailure(1);
  ctl.Fail("OpenPort", 1);
  EXPECT_EQ(comm.OpenPort(2), 0);
  EXPECT_EQ(comm.OpenPort(2), 1);
  EXPECT_EQ(ctl.Journal(), "OpenPort 2\nClosePort 2\nOpenPort 2\n");
}

TEST_F(CommDLTest, ReadsUseTheTimeOutOfConfigPort) {
  ASSERT_EQ(comm.OpenPort(1), 1);
  ASSERT_EQ(comm.ConfigPort(2560, 8, 0, 'N', 50), 1);
  ctl.Feed(1, "\xA2", 1);
  char c = 0;
  EXPECT_EQ(comm.ReadPort(&c, 1), 1);
  EXPECT_EQ(c, '\xA2');
  // The read was given no time-out, so the 50 ending its journal line can only come from
  // ConfigPort.
  EXPECT_NE(ctl.Journal().find("ConfigPort 2560 8 0 N 50\nReadPort 1 50\n"), std::string::npos)
      << ctl.Journal();
}

TEST_F(CommDLTest, CloseReturnsTheLibrarysResultOnce) {
  ASSERT_EQ(comm.OpenPort(1), 1);
  ctl.Fail("ClosePort", 1);
  EXPECT_EQ(comm.ClosePort(), 0);  // the library's verdict
  // The binding gives up its handle even when the library reports that closing failed.
  EXPECT_FALSE(comm.IsPortOpen());
  EXPECT_EQ(comm.ClosePort(), 0);  // already closed: never reaches the library
  ASSERT_EQ(comm.OpenPort(1), 1);
  EXPECT_EQ(comm.ClosePort(), 1);
  EXPECT_EQ(comm.ClosePort(), 0);
}

TEST_F(CommDLTest, UnloadingClosesAnOpenPort) {
  ASSERT_EQ(comm.OpenPort(5), 1);
  ASSERT_TRUE(comm.Unload());
  EXPECT_EQ(ctl.Journal(), "OpenPort 5\nClosePort 5\n");
  EXPECT_EQ(comm.OpenPort(5), 0);
}

TEST_F(CommDLTest, ALibraryWithThirteenExportsIsRefused) {
  CommDL short13;
  EXPECT_FALSE(short13.Load(KOR_DRV_FIXTURES "/comm13.so"));
  EXPECT_EQ(short13.OpenPort(1), 0) << "a half-bound library must not be called";
  EXPECT_FALSE(short13.Load(KOR_DRV_FIXTURES "/no-such-library.so"));
  EXPECT_FALSE(short13.IsLoaded());
}

}  // namespace
