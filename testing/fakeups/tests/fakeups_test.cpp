// fakeups.so through its ten exports: state from the control file, commands journalled.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fakeunit.h"
#include "upsdriver.h"

namespace {

// Every test works in its own directory and loads the library itself. The directory goes to Start
// as its third argument, and the control file and journal live there. The four structs hold
// whatever the last Read put in them, so a test that changes the control file must call Read again
// before checking them.
class FakeUpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib = dlopen(KOR_STAGE_DIR "/fakeups.so", RTLD_NOW);
    ASSERT_TRUE(lib) << dlerror();
    start = reinterpret_cast<NBStartFn>(dlsym(lib, "Start"));
    stop = reinterpret_cast<NBStopFn>(dlsym(lib, "Stop"));
    get = reinterpret_cast<NBGetNBStateFn>(dlsym(lib, "GetNBState"));
    shutdown = reinterpret_cast<NBShutdownNoBreakFn>(dlsym(lib, "ShutdownNoBreak"));
    powerOff = reinterpret_cast<NBProgPowerOffFn>(dlsym(lib, "ProgPowerOff"));
    ASSERT_TRUE(start && stop && get && shutdown && powerOff);
    // mkdtemp overwrites the X characters in place, so the template must be a writable array, not
    // a string literal.
    char tmpl[] = "/tmp/kor-fakeups-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override {
    // Stop comes first: it writes to the journal, so the files are removed after it and rmdir
    // finds an empty directory. It must also precede dlclose, which may unmap its code. A test
    // that already stopped leaves a null handle, which Stop accepts.
    stop(&handle);
    unlink((dir + "/fakeups.state").c_str());
    unlink((dir + "/fakeups.journal").c_str());
    rmdir(dir.c_str());
    dlclose(lib);
  }
  // Replaces the whole control file, so keys from an earlier call are gone. The temporary stream
  // is closed at the end of its statement, before the rename, and the rename swaps the file in at
  // once, so a reader never meets half a file.
  void State(const std::string& text) {
    std::ofstream(dir + "/fakeups.state.tmp") << text;
    ASSERT_EQ(rename((dir + "/fakeups.state.tmp").c_str(), (dir + "/fakeups.state").c_str()), 0);
  }
  // A journal that does not exist reads as an empty string, because the insertion then only sets
  // the fail bit of ss.
  std::string Journal() {
    std::stringstream ss;
    ss << std::ifstream(dir + "/fakeups.journal").rdbuf();
    return ss.str();
  }
  bool Read() { return get(handle, &caps, &vars, &estado, &falha) == 1; }

  void* lib = nullptr;
  NBStartFn start;
  NBStopFn stop;
  NBGetNBStateFn get;
  NBShutdownNoBreakFn shutdown;
  NBProgPowerOffFn powerOff;
  std::string dir;
  void* handle = nullptr;
  nb_capabilities caps;
  nb_variaveis vars;
  nb_estado_flags estado;
  nb_falha_flags falha;
};

TEST_F(FakeUpsTest, WithoutAControlFileTheUnitCommunicates) {
  ASSERT_EQ(start("rs232", 1, dir.c_str(), &handle), 1);
  ASSERT_TRUE(Read());
  EXPECT_EQ(estado.connected, 1u);
  EXPECT_EQ(estado.opBattery, 0u);
  // NBBits turns the bit fields into one number, so this checks the whole capability set at once.
  EXPECT_EQ(NBBits(caps), NB_CAPABILITIES_ALL);
  EXPECT_STREQ(vars.name, "FAKEUPS");
  EXPECT_FLOAT_EQ(vars.vInput, 220);
}

TEST_F(FakeUpsTest, TheControlFileSetsValuesAndBits) {
  ASSERT_EQ(start("rs232", 1, dir.c_str(), &handle), 1);
  // Covers a comment line, blanks around '=' and a value containing a blank. The prefixes estado.,
  // falha. and cap. choose the struct, and plain keys go to vars.
  State("# mains failure\nvInput=0\ncBattery = 42.5\nestado.opBattery=1\nestado.noVInput=1\n"
        "falha.lowVInput=1\ncap.temperature=0\nname=SIM 1400\nfamily=4\n");
  ASSERT_TRUE(Read());
  EXPECT_EQ(estado.opBattery, 1u);
  EXPECT_EQ(estado.noVInput, 1u);
  // The file does not mention connected, so it keeps its default of 1 while other bits of the same
  // struct change.
  EXPECT_EQ(estado.connected, 1u);
  // Both flag structs have a lowVInput. Only the falha one was set, so this one must stay 0.
  EXPECT_EQ(estado.lowVInput, 0u);
  EXPECT_EQ(falha.lowVInput, 1u);
  EXPECT_EQ(caps.temperature, 0u);
  EXPECT_FLOAT_EQ(vars.vInput, 0);
  EXPECT_FLOAT_EQ(vars.cBattery, 42.5f);
  EXPECT_STREQ(vars.name, "SIM 1400");
  EXPECT_EQ(vars.family, 4);
  // Without a bit name, estado sets the whole word, so even the default connected bit goes. There
  // is no new Start: the changed file takes effect at the next read.
  State("estado=0\n");
  ASSERT_TRUE(Read());
  EXPECT_EQ(NBBits(estado), 0u);
}

TEST_F(FakeUpsTest, CommandsAreJournalledWithTheirConfiguredResult) {
  ASSERT_EQ(start("rs232", 3, dir.c_str(), &handle), 1);
  EXPECT_EQ(shutdown(handle, 120, 1), 1);
  // Overrides the result of this one command and works on a driver already started. ProgPowerOff
  // below still returns 1.
  State("result.ShutdownNoBreak=0\n");
  EXPECT_EQ(shutdown(handle, 30, 0), 0);
  EXPECT_EQ(powerOff(handle, -1), 1);
  ASSERT_EQ(stop(&handle), 1);
  EXPECT_EQ(handle, nullptr);
  // The refused shutdown is in the journal too: a line records the call and its arguments, not its
  // success.
  EXPECT_EQ(Journal(), "Start 3\nShutdownNoBreak 120 1\nShutdownNoBreak 30 0\nProgPowerOff -1\nStop\n");
}

TEST_F(FakeUpsTest, LocalPowerOffCountdownWhenTheFileGivesNone) {
  ASSERT_EQ(start("rs232", 1, dir.c_str(), &handle), 1);
  ASSERT_TRUE(Read());
  // -1 means that no countdown is running, and passing -1 to ProgPowerOff below returns to that
  // state.
  EXPECT_EQ(vars.powerOffTimer, -1);
  powerOff(handle, 30);
  ASSERT_TRUE(Read());
  // Counting down from 30 (a busy machine may read it some seconds later).
  EXPECT_GE(vars.powerOffTimer, 20);
  EXPECT_LE(vars.powerOffTimer, 30);
  powerOff(handle, -1);
  ASSERT_TRUE(Read());
  EXPECT_EQ(vars.powerOffTimer, -1);
}

TEST_F(FakeUpsTest, StartCanBeMadeToFailAndNullHandlesAreRefused) {
  State("start=0\n");
  EXPECT_EQ(start("rs232", 1, dir.c_str(), &handle), 0);
  EXPECT_NE(handle, nullptr);  // as every driver: the caller frees it with Stop
  EXPECT_EQ(start("rs232", 1, dir.c_str(), nullptr), 0);
  EXPECT_EQ(get(nullptr, &caps, &vars, &estado, &falha), 0);
  // A handle from a failed Start can still be read, as the end of the unit test below shows, so it
  // is the null vars pointer that causes the refusal here.
  EXPECT_EQ(get(handle, &caps, nullptr, &estado, &falha), 0);
  EXPECT_EQ(shutdown(nullptr, 1, 0), 0);
  void* none = nullptr;
  // A pointer to a null handle counts as stopped already and succeeds, while a null pointer in its
  // place is refused.
  EXPECT_EQ(stop(&none), 1);
  EXPECT_EQ(stop(nullptr), 0);
}

// A unit of the test's own behind the exports: each call reaches it when it is made (with
// the arguments given), the control file is not read, the journal is still written; a null
// table gives the exports back to the control file.
struct TestUnit {
  int starts = 0, stops = 0, reads = 0;
  std::string calls;
  int32_t startResult = 1;
};

TEST_F(FakeUpsTest, ATestsUnitAnswersTheExportsInsteadOfTheControlFile) {
  auto set = reinterpret_cast<FakeUpsSetUnitFn>(dlsym(lib, "FakeUpsSetUnit"));
  ASSERT_TRUE(set) << dlerror();
  // The hooks point at this local, so they must be withdrawn before the test returns; TearDown
  // calls Stop after it is gone.
  TestUnit unit;
  // The braces make every hook null. progPowerOff is never filled in, which is why that call
  // returns 0 below although it is still journalled.
  FakeUnitHooks hooks{};
  hooks.context = &unit;
  // Lambdas without captures convert to plain function pointers, so the unit has to arrive through
  // the context argument.
  hooks.start = [](void* c) { ++static_cast<TestUnit*>(c)->starts; return static_cast<TestUnit*>(c)->startResult; };
  hooks.stop = [](void* c) { ++static_cast<TestUnit*>(c)->stops; };
  hooks.getNBState = [](void* c, nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* state,
                        nb_falha_flags* fail) -> int32_t {
    ++static_cast<TestUnit*>(c)->reads;
    NBSetBits(*caps, 0);
    memset(vars, 0, sizeof *vars);
    vars->family = 10;
    // The NB_ESTADO names are bit positions, hence the shifts.
    NBSetBits(*state, 1u << NB_ESTADO_CONNECTED | 1u << NB_ESTADO_OPBATTERY);
    NBSetBits(*fail, 0);
    return 1;
  };
  hooks.shutdownNoBreak = [](void* c, int64_t delay, int32_t mode) -> int32_t {
    static_cast<TestUnit*>(c)->calls += "order " + std::to_string(delay) + " " + std::to_string(mode) + ";";
    // Returns 0 after recording the order, which shows that the hook's own result reaches the
    // caller.
    return 0;
  };
  hooks.progPowerOn = [](void* c, int64_t delay, int32_t semrede) -> int32_t {
    static_cast<TestUnit*>(c)->calls += "on " + std::to_string(delay) + " " + std::to_string(semrede) + ";";
    return 1;
  };
  set(&hooks);
  State("start=0\nfamily=4\nresult=1\n");  // not read while the unit is set
  EXPECT_EQ(start("rs232", 2, dir.c_str(), &handle), 1);
  ASSERT_TRUE(Read());
  EXPECT_EQ(vars.family, 10);
  EXPECT_EQ(estado.opBattery, 1u);
  EXPECT_EQ(shutdown(handle, -1, 1), 0);
  auto powerOn = reinterpret_cast<NBProgPowerOnFn>(dlsym(lib, "ProgPowerOn"));
  ASSERT_TRUE(powerOn);
  EXPECT_EQ(powerOn(handle, 3600, 0), 1);
  EXPECT_EQ(powerOff(handle, 30), 0);  // a call the unit does not take
  unit.startResult = 0;
  EXPECT_EQ(start("rs232", 2, dir.c_str(), &handle), 0);
  ASSERT_EQ(stop(&handle), 1);
  set(nullptr);
  EXPECT_EQ(unit.starts, 2);
  EXPECT_EQ(unit.stops, 2);  // the second Start stopped the first driver object
  EXPECT_EQ(unit.reads, 1);
  EXPECT_EQ(unit.calls, "order -1 1;on 3600 0;");
  // The first Stop comes from the second Start, which reuses a live handle and ends the old driver
  // before journalling itself.
  EXPECT_EQ(Journal(), "Start 2\nShutdownNoBreak -1 1\nProgPowerOn 3600 0\nProgPowerOff 30\nStop\nStart 2\nStop\n");
  // Back to the control file.
  EXPECT_EQ(start("rs232", 2, dir.c_str(), &handle), 0);
  // The control file written earlier applies again: start=0 made Start fail, yet the state can be
  // read and has family 4.
  ASSERT_TRUE(Read());
  EXPECT_EQ(vars.family, 4);
}

TEST(FakeUpsProgram, PrintsItsHelpWhenRun) {
  FILE* p = popen(KOR_STAGE_DIR "/fakeups.so --help", "r");
  ASSERT_TRUE(p);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) text += buf;
  // pclose returns the wait status, so 0 means the library, run as a program, exited normally with
  // code 0.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_NE(text.find("fakeups.state"), std::string::npos);
  EXPECT_NE(text.find("fakeups.journal"), std::string::npos);
}

}  // namespace
