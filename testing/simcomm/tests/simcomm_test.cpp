// simcomm.so as the drivers and the tests see it: ports, modem lines, failures, journal.
#include <gtest/gtest.h>

#include <cstdio>

#include "commport.h"
#include "simcomm.h"

namespace {

const char* kPath = KOR_STAGE_DIR "/simcomm.so";

class SimCommTest : public ::testing::Test {
 protected:
  // Reset closes no handles, so TearDown has to close the one this test opened; otherwise its port
  // would still be taken and OpenCount off in the next test.
  void SetUp() override {
    ASSERT_TRUE(ctl.ok()) << dlerror();
    ctl.Reset();
    Bind(open, "OpenPort");
    Bind(close, "ClosePort");
    Bind(read, "ReadPort");
    Bind(write, "WritePort");
    Bind(cts, "GetPortCTS");
    Bind(dtr, "SetPortDTR");
    Bind(purge, "PurgePort");
  }
  void TearDown() override {
    if (handle != -1) close(&handle);
  }
  template <class F>
  void Bind(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(ctl.lib, name));
    // A missing export leaves only Bind, so the remaining binds still run; the fatal failure
    // during SetUp then keeps googletest from running the test body with a null pointer.
    ASSERT_TRUE(f) << name;
  }
  SimCommControl ctl{kPath};
  CommOpenPortFn open;
  CommClosePortFn close;
  CommReadPortFn read;
  CommWritePortFn write;
  CommGetPortLineFn cts;
  CommSetPortLineFn dtr;
  CommPurgePortFn purge;
  int handle = -1;
};

TEST_F(SimCommTest, ModemLinesGoBothWays) {
  ASSERT_EQ(open(&handle, 4), 1);
  EXPECT_EQ(cts(handle), 0);
  ctl.SetLine(4, "CTS", 1);
  EXPECT_EQ(cts(handle), 1);
  EXPECT_EQ(ctl.GetLine(4, "DTR"), -1);
  // Nonzero means on: 5 reads back as 1. Until this call DTR reads -1, which tells an output never
  // driven from one driven to 0.
  dtr(handle, 5);
  EXPECT_EQ(ctl.GetLine(4, "DTR"), 1);
  dtr(handle, 0);
  EXPECT_EQ(ctl.GetLine(4, "DTR"), 0);
}

TEST_F(SimCommTest, BytesTravelThroughTheLine) {
  ASSERT_EQ(open(&handle, 1), 1);
  ctl.Feed(1, "abc", 3);
  char buf[8] = {};
  EXPECT_EQ(read(handle, buf, 8, 20), 3);
  EXPECT_EQ(write(handle, "xyz", 3), 1);
  EXPECT_EQ(ctl.Take(1, buf, 8), 3);
  EXPECT_EQ(std::string(buf, 3), "xyz");
  ctl.Feed(1, "old", 3);
  EXPECT_EQ(purge(handle), 1);
  // The three bytes of "old" were still waiting when purge ran, so this read gives 0.
  EXPECT_EQ(read(handle, buf, 8, 10), 0);
}

TEST_F(SimCommTest, InjectedFailuresAndTheJournal) {
  ctl.Fail("OpenPort", 1);
  EXPECT_EQ(open(&handle, 2), 0);
  EXPECT_EQ(handle, -1);
  ctl.KeepHandleOnFailure(1);
  ctl.Fail("OpenPort", 1);
  EXPECT_EQ(open(&handle, 2), 0);
  EXPECT_NE(handle, -1);  // like the USB library: the caller must close it
  EXPECT_EQ(ctl.OpenCount(), 1);
  EXPECT_EQ(close(&handle), 1);
  EXPECT_EQ(ctl.OpenCount(), 0);
  ASSERT_EQ(open(&handle, 2), 1);
  int second = 0;
  EXPECT_EQ(open(&second, 2), 0) << "one user per port";
  ctl.Fail("ReadPort", -1);
  char buf[4];
  ctl.Feed(2, "a", 1);
  EXPECT_EQ(read(handle, buf, 1, 1), 0);
  // Failed calls are journaled too: two failed opens, the close, the good open, the refused second
  // open and the failing read make six lines. Control calls such as Feed leave none.
  EXPECT_EQ(ctl.Journal(), "OpenPort 2\nOpenPort 2\nClosePort 2\nOpenPort 2\nOpenPort 2\nReadPort 1 1\n");
}

TEST(SimCommProgram, PrintsItsHelpWhenRun) {
  FILE* p = popen((std::string(kPath) + " --help").c_str(), "r");
  ASSERT_TRUE(p);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) text += buf;
  // pclose gives the command's wait status, so 0 means the library, run as a program, exited with
  // 0.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_NE(text.find("SimCommSetLine"), std::string::npos) << text;
}

}  // namespace
