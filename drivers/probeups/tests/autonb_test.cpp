// AutoNB in-process: the candidate list of probeups.cfg, and the probe loop over fakeups.so
// candidates, whose state a test steers through its state file and whose calls it reads
// back from its journal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "autonb.h"
#include "cfgclass.h"
#include "installation.h"
#include "linerig.h"

namespace {

using linerig::Clock;
using linerig::Eventually;
using linerig::Image;
using linerig::MsSince;
using probetest::Installation;

// Opens the inherited configDir to the tests, so that ReadCfg and ConnectAllowance can be called
// directly, with no Start and therefore no probe thread running beside the checks.
class AutoNBUnderTest : public AutoNB {
 public:
  void UseDir(const std::string& dir) { configDir = dir; }
  // One GetNBState call fills the four parts together, so a test compares values of the same
  // reading. The check on the result does not end the test, which lets polling loops call this
  // again and again.
  Image Read() {
    Image i;
    EXPECT_EQ(GetNBState(&i.caps, &i.vars, &i.state, &i.fail), 1);
    return i;
  }
};

// A row of probeups.cfg as the tests compare it. The comm library is left out because RowsOf
// checks it while folding the candidates.
struct Row {
  std::string driver;
  int32_t timeout;
};

// Folds the candidate list back into file rows. A row becomes two neighbours, hidlink before
// rs232, with the same stem and time-out, so the loop steps by two: six candidates are checked as
// pairs 0/1, 2/3 and 4/5 and give three rows.
std::vector<Row> RowsOf(const AutoNB& nb) {
  std::vector<Row> rows;
  const auto c = nb.Candidates();
  for (size_t i = 0; i < c.size(); i += 2) {
    EXPECT_EQ(c[i].commLib, "hidlink");
    EXPECT_EQ(c[i + 1].commLib, "rs232");
    EXPECT_EQ(c[i].driver, c[i + 1].driver);
    EXPECT_EQ(c[i].timeout, c[i + 1].timeout);
    rows.push_back({c[i].driver, c[i].timeout});
  }
  return rows;
}

// Needed for EXPECT_EQ on a std::vector of Row, which compares element by element.
bool operator==(const Row& a, const Row& b) { return a.driver == b.driver && a.timeout == b.timeout; }
// GoogleTest finds this by its name and prints a Row in the file's own form, for instance
// movups03;5000, instead of raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.driver << ";" << r.timeout; }

TEST(AutoNBCfg, AnEmptyUpsDirectoryGetsTheDefaultRows) {
  Installation inst;
  AutoNBUnderTest nb;
  nb.UseDir(inst.ups.dir());
  nb.ReadCfg();
  const auto c = nb.Candidates();
  const std::vector<std::pair<std::string, std::string>> order = {
      {"movups03", "hidlink"}, {"movups03", "rs232"}, {"movups01", "hidlink"},
      {"movups01", "rs232"},   {"movups00", "hidlink"}, {"movups00", "rs232"}};
  // Must end the test on a mismatch, since the loop below indexes order with the positions of c.
  ASSERT_EQ(c.size(), order.size());
  for (size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c[i].driver, order[i].first);
    EXPECT_EQ(c[i].commLib, order[i].second);
    // Positions 0 to 3 come from the two 5000 ms rows, positions 4 and 5 from the 500 ms row.
    EXPECT_EQ(c[i].timeout, i < 4 ? 5000 : 500);
  }
  CfgClass cfg;
  // ReadCfg must also have written the defaults. The file holds three rows for the six candidates,
  // because the comm library is not part of a row.
  ASSERT_TRUE(cfg.OpenReadOnly(inst.ups / "probeups.cfg"));
  EXPECT_EQ(cfg.ReadStr("UPSCFG", "0", ""), "movups03;5000");
  EXPECT_EQ(cfg.ReadStr("UPSCFG", "1", ""), "movups01;5000");
  EXPECT_EQ(cfg.ReadStr("UPSCFG", "2", ""), "movups00;500");
}

TEST(AutoNBCfg, TheDefaultRowsAreUsedWhenTheFileCannotBeWritten) {
  AutoNBUnderTest nb;
  // The directory does not exist, so the default rows cannot be saved; the list in memory must be
  // filled all the same.
  nb.UseDir("/nonexistent/kor/ups/");
  nb.ReadCfg();
  EXPECT_EQ(RowsOf(nb), (std::vector<Row>{{"movups03", 5000}, {"movups01", 5000}, {"movups00", 500}}));
}

TEST(AutoNBCfg, RowsAreReadByNumber) {
  struct Case {
    const char* what;
    std::map<int, std::string> rows;
    std::vector<Row> expected;
  };
  // The last two cases tell a missing key from an empty one. Keys 0 and 2 are two keys, which
  // cover the numbers 0 and 1, so row c is not reached. With an empty key 1 there are three, so
  // key 2 is read and just the empty row drops out.
  const Case cases[] = {
      {"a stem without ';' has time-out 0", {{0, "lumoradrv"}}, {{"lumoradrv", 0}}},
      {"a third field is dropped", {{0, "orvodrv;700;9000"}}, {{"orvodrv", 700}}},
      {"a time-out that is no number is 0", {{0, "orvodrv;abc"}}, {{"orvodrv", 0}}},
      {"a negative time-out is 0", {{0, "orvodrv;-5"}}, {{"orvodrv", 0}}},
      {"keys 0 and 2 read rows 0 and 1 only", {{0, "a;1"}, {2, "c;3"}}, {{"a", 1}}},
      {"an empty row is skipped", {{0, "a;1"}, {1, ""}, {2, "c;3"}}, {{"a", 1}, {"c", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst;
    inst.Rows(c.rows);
    AutoNBUnderTest nb;
    nb.UseDir(inst.ups.dir());
    nb.ReadCfg();
    EXPECT_EQ(RowsOf(nb), c.expected);
  }
}

TEST(AutoNBCfg, NoMoreThanAThousandRowsAreRead) {
  Installation inst;
  std::map<int, std::string> rows;
  // Stem and time-out both repeat the key, so the last row kept shows where reading stopped: d999
  // with 999 is the thousandth row counted from key 0.
  for (int k = 0; k < 1500; ++k) rows[k] = "d" + std::to_string(k) + ";" + std::to_string(k);
  inst.Rows(rows);
  AutoNBUnderTest nb;
  nb.UseDir(inst.ups.dir());
  nb.ReadCfg();
  const auto r = RowsOf(nb);
  ASSERT_EQ(r.size(), 1000u);
  EXPECT_EQ(r.back(), (Row{"d999", 999}));
}

TEST(AutoNBCfg, StemsThatAreNoPlainLibraryNamesAreRefusedWithALogLine) {
  Installation inst;
  // The two sides of the length limit of ValidStem: 32 characters pass, 33 do not.
  const std::string longest(32, 'a'), tooLong(33, 'a');
  // Keys 0 to 4 are refused for path characters, a space, excess length and an empty stem. Keys 5
  // and 6 pass, at the full length and with a mix of the permitted characters.
  inst.Rows({{0, "../../tmp/evil;100"},
             {1, "/usr/lib/x;100"},
             {2, "bad name;100"},
             {3, tooLong + ";100"},
             {4, ";100"},
             {5, longest + ";100"},
             {6, "Good_name-2;100"}});
  AutoNBUnderTest nb;
  nb.UseDir(inst.ups.dir());
  nb.ReadCfg();
  EXPECT_EQ(RowsOf(nb), (std::vector<Row>{{longest, 100}, {"Good_name-2", 100}}));
  const auto log = korinst::TryReadFile(inst.ups / "pwrsrv.log");
  ASSERT_TRUE(log);
  for (const char* refused : {"'../../tmp/evil'", "'/usr/lib/x'", "'bad name'", "key 3", "key 4"})
    EXPECT_NE(log->find(refused), std::string::npos) << refused << " in\n" << *log;
  // An accepted stem must leave no line, or the log would mislead whoever looks for the refused
  // rows.
  EXPECT_EQ(log->find("Good_name-2"), std::string::npos);
}

TEST(AutoNBCfg, TimeOutsThatAreNoNumberWaitNothingWithALogLine) {
  Installation inst;
  // The whole field has to be a number: 5000x counts as 0, not as 5000. Key 2 has no time-out
  // field, which also means 0 but is no mistake, so it is not logged.
  inst.Rows({{0, "a;5000x"}, {1, "b;-5"}, {2, "c"}, {3, "d;700"}});
  AutoNBUnderTest nb;
  nb.UseDir(inst.ups.dir());
  nb.ReadCfg();
  EXPECT_EQ(RowsOf(nb), (std::vector<Row>{{"a", 0}, {"b", 0}, {"c", 0}, {"d", 700}}));
  const auto log = korinst::TryReadFile(inst.ups / "pwrsrv.log");
  ASSERT_TRUE(log);
  for (const char* line : {"probeups: the time-out '5000x' of probeups.cfg key 0 is not a whole number of "
                           "milliseconds from 0 to 2147483647: it is not used, 0 is",
                           "probeups: the time-out '-5' of probeups.cfg key 1 is not"})
    EXPECT_NE(log->find(line), std::string::npos) << line << " in\n" << *log;
  EXPECT_EQ(log->find("key 2"), std::string::npos) << *log;
  EXPECT_EQ(log->find("key 3"), std::string::npos) << *log;
}

// What a candidate is given at least once it names its family: the contact-closure family
// needs a fifth of the disconnection time of its description (whole seconds, as its driver
// takes them) after its start; the other families report at their first reading.
TEST(AutoNBCfg, TheContactClosureFamilyIsGivenAFifthOfItsDisconnectionTime) {
  struct Case {
    const char* what;
    const char* dconn;  // nullptr: no description
    int family;
    uint32_t expected;
  };
  // With 10 s the allowance is 3000 ms for the start plus 10000 / 5 = 2000 ms. 7.9 is cut to 7 s
  // and adds 1400 ms. The huge value is held at 2000000 s, whose fifth is 400000000 ms, so the sum
  // still fits in 32 bits.
  const Case cases[] = {
      {"the shipped 10 s", "10", 0, 3000 + 2000},
      {"a fraction is cut", "7.9", 0, 3000 + 1400},
      {"0", "0", 0, 3000},
      {"negative", "-20", 0, 3000},
      {"beyond the driver's limit", "9e9", 0, 3000 + 400000000u},
      {"no description", nullptr, 0, 3000},
      {"another family", "10", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst;
    if (c.dconn)
      korinst::WriteFile(inst.ups / "upscfg00.cfg", std::string("[UPSCFG]\nVERSION=2\n[MODELO]\n0=P\n[CONST]\nDCONNTIME=") +
                                                        c.dconn + "\n");
    AutoNBUnderTest nb;
    nb.UseDir(inst.ups.dir());
    EXPECT_EQ(nb.ConnectAllowance(c.family), c.expected);
  }
}

// The probe loop over fakeups.so candidates.
class AutoNBProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { inst.Link("fakeups", "fakeups"); }
  // Runs even when an ASSERT left the test early, so the probe thread ends before the fixture is
  // taken down.
  void TearDown() override { nb.Stop(); }
  // fakeups.state of the UPS directory, replaced in one step.
  void State(const std::string& text) {
    korinst::WriteFile(inst.ups / "fakeups.state.tmp", text);
    // On one file system rename swaps the file in a single step, so a candidate polling at that
    // moment reads the old text or the new one, not a half-written file.
    ASSERT_EQ(rename((inst.ups / "fakeups.state.tmp").c_str(), (inst.ups / "fakeups.state").c_str()), 0);
  }
  int Start(int port = 1) { return nb.Start(inst.Lib("rs232").c_str(), port, inst.ups.dir().c_str()); }
  // Counts matches of a piece of text, not whole lines, so a command's bare name finds it with
  // whatever arguments follow. A journal that does not exist yet counts as 0.
  size_t Journal(const std::string& line) {
    const auto j = korinst::TryReadFile(inst.ups / "fakeups.journal");
    size_t n = 0;
    if (j)
      for (size_t at = 0; (at = j->find(line, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  bool Mirrors(const std::function<bool(const Image&)>& pred, int ms = 30000) {
    return Eventually([&] { return pred(nb.Read()); }, ms);
  }
  bool Connected(int ms = 30000) {
    return Mirrors([](const Image& i) { return i.state.connected == 1; }, ms);
  }

  // Declared before nb and so destroyed after it: the environment variables set by the
  // installation outlive the driver that runs under them.
  Installation inst;
  AutoNBUnderTest nb;
};

TEST_F(AutoNBProbeTest, ACandidateThatCommunicatesFromItsThirdSecondIsFollowed) {
  inst.Rows({{0, "fakeups;5000"}});
  State("estado.connected=0\n");
  ASSERT_EQ(Start(), 1);
  const Image scanning = nb.Read();
  EXPECT_EQ(scanning.state.connected, 0u);
  EXPECT_EQ(NBBits(scanning.caps), NB_CAPABILITIES_ALL);
  EXPECT_STREQ(scanning.vars.name, "AUTO");
  // Half of the row's 5000 ms: long enough that a driver giving up after its first silent polls
  // would have moved on, which the single Start in the journal rules out.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the unit wakes up late
  State("vInput=123\nname=FAKE LATE\n");
  ASSERT_TRUE(Connected());
  EXPECT_EQ(nb.CurrentIndex(), 0);
  EXPECT_EQ(Journal("Start 1"), 1u) << "the first candidate was not given up";
  const Image i = nb.Read();
  EXPECT_FLOAT_EQ(i.vars.vInput, 123);
  EXPECT_STREQ(i.vars.name, "FAKE LATE");
  // The administrator reads which driver was found, once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto log = korinst::TryReadFile(inst.ups / "pwrsrv.log");
  ASSERT_TRUE(log);
  size_t found = 0;
  for (size_t at = 0; (at = log->find("probeups: UPS found by driver fakeups over ", at)) != std::string::npos; ++at)
    ++found;
  EXPECT_EQ(found, 1u) << *log;
}

TEST_F(AutoNBProbeTest, ATimeOutOfZeroEndsASilentCandidateAfterItsFirstPoll) {
  inst.Rows({{0, "fakeups;0"}});
  State("estado.connected=0\n");
  ASSERT_EQ(Start(), 1);
  // The single row makes two candidates, so six starts are three whole rounds.
  EXPECT_TRUE(Eventually([&] { return Journal("Start 1") >= 6; }, 60000));
  EXPECT_EQ(nb.CurrentIndex(), -1);
  EXPECT_EQ(nb.Read().state.connected, 0u);
  // Three rounds and more found nothing: the log says so once, with the families that
  // auto-detection never finds.
  const std::string log = korinst::TryReadFile(inst.ups / "pwrsrv.log").value_or("");
  const std::string line = "probeups: no unit answered a whole round of the candidates of probeups.cfg; the search "
                           "goes on. Orvo and Halvereth units are never found by auto-detection: choose their model "
                           "with ckorcfg.";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // Searches again from one character past the first match. If the line is missing altogether,
  // npos + 1 wraps to 0 and this check passes, leaving the failure to the one above.
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
}

TEST_F(AutoNBProbeTest, CommandsWhileScanningReturnZeroAndReachNoDriver) {
  inst.Rows({{0, "fakeups;5000"}});
  State("estado.connected=0\n");
  ASSERT_EQ(Start(), 1);
  // Waits until a candidate runs, so the zeros below show that a started but silent candidate gets
  // no commands.
  ASSERT_TRUE(Eventually([&] { return Journal("Start 1") >= 1; }));
  EXPECT_EQ(nb.ShutdownNoBreak(120, 1), 0);
  EXPECT_EQ(nb.ProgPowerOff(30), 0);
  EXPECT_EQ(nb.ProgPowerOn(60, 0), 0);
  EXPECT_EQ(nb.DischargeBattery(), 0);
  EXPECT_EQ(nb.ChangeAutonomy(1), 0);
  EXPECT_EQ(nb.ProgPowerLookTimer(1), 0);
  nb.SetVar(1, 0);
  for (const char* call : {"ShutdownNoBreak", "ProgPowerOff", "ProgPowerOn", "DischargeBattery",
                           "ChangeAutonomy", "ProgPowerLookTimer", "SetVar"})
    EXPECT_EQ(Journal(call), 0u) << call;
}

TEST_F(AutoNBProbeTest, CommandsAreForwardedToTheFollowedCandidate) {
  inst.Rows({{0, "fakeups;5000"}});
  // The result 0 differs from what the other commands return, which shows that the candidate's own
  // result is passed on. Since 0 is also the answer while nothing is followed, the journal check
  // at the end proves that the call arrived.
  State("result.DischargeBattery=0\n");
  ASSERT_EQ(Start(), 1);
  ASSERT_TRUE(Connected());
  EXPECT_EQ(nb.ShutdownNoBreak(120, 1), 1);
  EXPECT_EQ(nb.ProgPowerOff(-1), 1);
  EXPECT_EQ(nb.ProgPowerOn(3600, 1), 1);
  EXPECT_EQ(nb.DischargeBattery(), 0) << "the candidate's result";
  EXPECT_EQ(nb.ChangeAutonomy(1), 1);
  EXPECT_EQ(nb.ProgPowerLookTimer(7), 1);
  nb.SetVar(1, 2);
  for (const char* line : {"ShutdownNoBreak 120 1", "ProgPowerOff -1", "ProgPowerOn 3600 1",
                           "DischargeBattery", "ChangeAutonomy 1", "ProgPowerLookTimer 7", "SetVar 1 2"})
    EXPECT_EQ(Journal(line), 1u) << line;
}

TEST_F(AutoNBProbeTest, ALongForwardedCommandDoesNotHoldTheMirrorStill) {
  inst.Rows({{0, "fakeups;5000"}});
  State("delay.ShutdownNoBreak=10000\n");
  ASSERT_EQ(Start(), 1);
  ASSERT_TRUE(Connected());
  // -1 stands for a command still running; the forwarded call replaces it with its result.
  std::atomic<int> result{-1};
  std::thread command([&] { result = nb.ShutdownNoBreak(120, 1); });
  ASSERT_TRUE(Eventually([&] { return Journal("ShutdownNoBreak") == 1; }));
  // While the candidate executes, the mirror answers and follows the unit: a read that
  // began and ended while the command ran sees the new value.
  State("delay.ShutdownNoBreak=10000\nvInput=99\n");
  const bool followed = Eventually(
      [&] {
        // Sampled before the read and tested again after it. The result never goes back to -1, so
        // if both hold, the command was running during the whole read; a read that had waited for
        // it would fail the second test.
        const bool running = result == -1;
        const Image i = nb.Read();
        return running && result == -1 && i.vars.vInput == 99;
      },
      20000);
  EXPECT_TRUE(followed) << "the mirror stood still while the command ran";
  command.join();
  EXPECT_EQ(result, 1);
}

// The bindings are the administrator's (or the USB library's, for a unit it found on an
// unbound port): a USB try changes none of them, its own port's included.
TEST_F(AutoNBProbeTest, UsbTriesLeaveEveryBindingAsItStands) {
  const std::string bindings = "[HIDLINK]\n1=777\n2=12345\n3=5\n[USBCDC]\n2=9\n";
  // Port 2 has bindings in the file and port 0 has none. The second round starts the same object
  // again after its Stop.
  for (int port : {2, 0}) {
    SCOPED_TRACE(port);
    korinst::WriteFile(inst.root / "hidlink.cfg", bindings);
    inst.Rows({{0, "fakeups;5000"}});
    ASSERT_EQ(Start(port), 1);
    ASSERT_TRUE(Connected());
    // Stopping first ends the candidates, so the comparison also covers what they might write
    // while closing.
    nb.Stop();
    EXPECT_EQ(korinst::TryReadFile(inst.root / "hidlink.cfg").value_or(""), bindings);
  }
}

TEST_F(AutoNBProbeTest, StopDuringACandidatesTimeOutReturnsPromptlyAndEndsEveryThread) {
  // A Stop that waited for the candidate's time-out would take ten minutes.
  inst.Rows({{0, "fakeups;600000"}});
  State("estado.connected=0\n");
  // Taken before Start, so that a probe or candidate thread left behind would show as a surplus
  // after Stop.
  const int threads = korinst::OwnThreadCount();
  ASSERT_EQ(Start(), 1);
  ASSERT_TRUE(Eventually([&] { return Journal("Start 1") == 1; }));
  auto stop = std::async(std::launch::async, [&] { return nb.Stop(); });
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(stop.get(), 1);
  // One Stop for the one Start: the running candidate was stopped once, and the rs232 candidate
  // was not run on the way out.
  EXPECT_EQ(Journal("Stop"), 1u);
  EXPECT_EQ(korinst::OwnThreadCount(), threads);
  EXPECT_EQ(nb.CurrentIndex(), -1);
}

}  // namespace
