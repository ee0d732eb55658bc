// The fourteen exports of hidlink.so as a driver binds them, and GetPortOpenError: handles, port selection
// between CDC and HID units, and the search lock between processes.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <set>
#include <vector>

#include "cdcunit.h"
#include "commportlib.h"
#include "filelocker.h"
#include "hidsim.h"
#include "installation.h"

extern char** environ;

namespace {

using hidlinktest::Installation;
using hidlinktest::MsSince;
using Clock = std::chrono::steady_clock;

// The staged USB library, bound as a driver binds it.
struct HidLink : korinst::CommPortLib {
  HidLink() : CommPortLib(KOR_STAGE_DIR "/hidlink.so") {}
};

class HidLinkExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(link.ok()) << dlerror();
    ASSERT_TRUE(sim.ok()) << dlerror();
    sim.Reset();
  }
  void TearDown() override { sim.Reset(); }

  int AddHidUnit(const std::string& spec) {
    int unit = sim.AddUnit(spec);
    EXPECT_GE(unit, 0) << sim.LastError();
    return unit;
  }
  hidsim::CdcUnit& AddCdcUnit(const std::string& name, uint32_t id) {
    hidsim::CdcOptions options;
    options.id = id;
    cdc.push_back(std::make_unique<hidsim::CdcUnit>(options));
    std::string error;
    EXPECT_TRUE(cdc.back()->Start(inst.devDir, inst.sysDir, name, &error)) << error;
    return *cdc.back();
  }

  // As on a real system: an installation directory that other users may enter but not
  // write, and a shared lock directory like /var/lock (sticky, writable by all).
  void LayOutAsOnASystem() {
    ASSERT_EQ(::chmod(inst.Path("").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(inst.lockDir.c_str(), 01777), 0);
  }

  Installation inst;
  HidLink link;
  HidSimControl sim{hidlinktest::kHidSimPath};
  std::vector<std::unique_ptr<hidsim::CdcUnit>> cdc;
};

TEST_F(HidLinkExports, NullPointersAndUnknownHandlesGiveZero) {
  EXPECT_EQ(link.OpenPort(nullptr, 1), 0);
  EXPECT_EQ(link.ClosePort(nullptr), 0);
  int handle = 0;
  EXPECT_EQ(link.ClosePort(&handle), 0);
  char buffer[4];
  for (int h : {0, -1, 999}) {
    EXPECT_EQ(link.ConfigPort(h, 2400, 8, 0, 'N', 50), 0) << h;
    EXPECT_EQ(link.WritePort(h, "x", 1), 0) << h;
    EXPECT_EQ(link.ReadPort(h, buffer, 4, 50), 0) << h;
    EXPECT_EQ(link.FlushPort(h), 0) << h;
    EXPECT_EQ(link.PurgePort(h), 0) << h;
    EXPECT_EQ(link.GetPortCTS(h) | link.GetPortDSR(h) | link.GetPortRI(h) | link.GetPortRLSD(h), 0);
    link.SetPortDTR(h, 1);
    link.SetPortRTS(h, 1);
  }
}

TEST_F(HidLinkExports, OpenPortByNameIsNotSupportedAndLeavesTheHandle) {
  int handle = 12345;
  EXPECT_EQ(link.OpenPortByName(&handle, "/dev/ttyACM0"), 0);
  EXPECT_EQ(handle, 12345);
}

TEST_F(HidLinkExports, FailedOpenStoresAHandleThatCloseReleases) {
  int handle = 0;
  EXPECT_EQ(link.OpenPort(&handle, 1), 0);
  ASSERT_GT(handle, 0);
  char buffer[2];
  EXPECT_EQ(link.ReadPort(handle, buffer, 2, 5), 0);
  EXPECT_EQ(link.ConfigPort(handle, 2400, 8, 0, 'N', 50), 0);
  EXPECT_EQ(link.ClosePort(&handle), 1);
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(link.ClosePort(&handle), 0);
}

TEST_F(HidLinkExports, HidUnitThroughTheExports) {
  AddHidUnit("id=0 family=1");
  AddHidUnit("id=0 family=1");
  int first = 0, second = 0;
  ASSERT_EQ(link.OpenPort(&first, 0), 1);
  ASSERT_EQ(link.OpenPort(&second, 2), 1);
  EXPECT_NE(first, second);
  EXPECT_GT(first, 0);
  EXPECT_LE(second, 256) << "handles are table indexes";
  EXPECT_NE(inst.Binding("HIDLINK", "1"), "") << "port 0 is filed under key 1";
  EXPECT_NE(inst.Binding("HIDLINK", "2"), "");
  EXPECT_NE(inst.Binding("HIDLINK", "1"), inst.Binding("HIDLINK", "2"));

  EXPECT_EQ(link.ConfigPort(first, 2400, 8, 0, 'N', 50), 1);
  sim.ClearJournal();
  EXPECT_EQ(link.WritePort(first, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 1);
  EXPECT_EQ(sim.Journal(), "U0 DATA 7 01 02 03 04 05 06 07\nU0 DATA 1 08\n");
  EXPECT_EQ(link.FlushPort(first), 1);
  EXPECT_EQ(link.PurgePort(first), 1);
  EXPECT_EQ(link.GetPortCTS(first) | link.GetPortDSR(first) | link.GetPortRI(first) |
                link.GetPortRLSD(first),
            0);
  EXPECT_EQ(link.ClosePort(&first), 1);
  EXPECT_EQ(link.ClosePort(&second), 1);
  EXPECT_EQ(sim.OpenCount(), 0);
}

TEST_F(HidLinkExports, UnboundPortTriesCdcUnitsBeforeHidUnits) {
  AddHidUnit("id=6");
  AddCdcUnit("ttyACM0", 5);
  int handle = 0;
  ASSERT_EQ(link.OpenPort(&handle, 1), 1);
  EXPECT_EQ(inst.Binding("USBCDC", "1"), "5");
  EXPECT_EQ(inst.Binding("HIDLINK", "1"), "");
  EXPECT_EQ(sim.Journal(true), "") << "the HID unit was tried";
  EXPECT_EQ(link.ConfigPort(handle, 9600, 8, 0, 'N', 200), 1);
  link.SetPortDTR(handle, 0);
  link.SetPortRTS(handle, 1);
  EXPECT_EQ(link.ClosePort(&handle), 1);
}

TEST_F(HidLinkExports, PortBoundToAnAbsentCdcUnitNeverTakesAHidUnit) {
  AddHidUnit("id=0");
  inst.WriteCfg("[USBCDC]\n1 = 999\n");
  int handle = 0;
  EXPECT_EQ(link.OpenPort(&handle, 1), 0);
  EXPECT_EQ(sim.Journal(true), "");
  EXPECT_EQ(sim.Id(0), 0) << "the new HID unit must not be named for this port";
  link.ClosePort(&handle);
}

TEST_F(HidLinkExports, PortBoundInBothSectionsOpensNothing) {
  AddHidUnit("id=6");
  hidsim::CdcUnit& unit = AddCdcUnit("ttyACM0", 5);
  inst.WriteCfg("[USBCDC]\n1 = 5\n[HIDLINK]\n1 = 6\n");
  int handle = 0;
  EXPECT_EQ(link.OpenPort(&handle, 1), 0);
  EXPECT_EQ(sim.Journal(true), "");
  EXPECT_EQ(unit.RequestCount(), 0u);
  link.ClosePort(&handle);
}

// The opener's command line for one port.
std::vector<std::string> OpenerLine(int port) {
  return {HIDLINK_OPENER, KOR_STAGE_DIR "/hidlink.so", std::to_string(port)};
}

// One run of the opener program: OpenPort of one port in a process of its own.
class Opener {
 public:
  explicit Opener(int port) : Opener(OpenerLine(port)) {}
  explicit Opener(const std::vector<std::string>& line) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    for (const std::string& arg : line) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Opener() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // Reads output until `text` has arrived or limitMs pass; true when it came.
  bool WaitFor(const std::string& text, int limitMs) {
    const auto start = Clock::now();
    while (output_.find(text) == std::string::npos) {
      const int64_t left = limitMs - MsSince(start);
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[256];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // The number after `key` in the output; -1 when absent.
  long Value(const std::string& key) const {
    size_t at = output_.find(key + " ");
    return at == std::string::npos ? -1 : std::stol(output_.substr(at + key.size() + 1));
  }
  const std::string& output() const { return output_; }
  // Whether the process has not ended yet.
  bool Running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

TEST_F(HidLinkExports, SecondProcessWaitsForTheSearchLockAndProceeds) {
  korinst::ScopedEnv units("KOR_HIDSIM_UNITS", "id=31");
  hidlink::FileLocker holder;
  ASSERT_TRUE(holder.lock(1000));
  Opener opener(1);
  ASSERT_TRUE(opener.WaitFor("STARTED", 10000)) << opener.output();
  EXPECT_FALSE(opener.WaitFor("RESULT", 1000)) << "the search ran while another held the lock";
  holder.unLock();
  ASSERT_TRUE(opener.WaitFor("HANDLE", 15000)) << opener.output();
  EXPECT_EQ(opener.Value("RESULT"), 1) << opener.output();
  EXPECT_GE(opener.Value("ELAPSED"), 1000);
  EXPECT_EQ(inst.Binding("HIDLINK", "1"), "31");
}

TEST_F(HidLinkExports, TwoProcessesSearchingAtOnceBindDifferentUnits) {
  // Each process sees the same two named units; only the lock keeps the second from
  // reading hidlink.cfg before the first has written its binding.
  korinst::ScopedEnv units("KOR_HIDSIM_UNITS", "id=31;id=32");
  Opener one(1), two(2);
  ASSERT_TRUE(one.WaitFor("HANDLE", 30000)) << one.output();
  ASSERT_TRUE(two.WaitFor("HANDLE", 30000)) << two.output();
  EXPECT_EQ(one.Value("RESULT"), 1);
  EXPECT_EQ(two.Value("RESULT"), 1);
  const std::set<std::string> bound = {inst.Binding("HIDLINK", "1"), inst.Binding("HIDLINK", "2")};
  EXPECT_EQ(bound, (std::set<std::string>{"31", "32"}));
}

TEST_F(HidLinkExports, AnOrdinaryUserOpensAUnitInAFreshInstallation) {
  // Nothing prepared by root: no lock file yet in a lock directory like /var/lock (sticky,
  // writable by all), and an installation directory the user may not write.
  std::string why;
  const std::vector<std::string> line = korinst::AsOrdinaryUser(OpenerLine(1), &why);
  if (line.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(LayOutAsOnASystem());
  korinst::ScopedEnv units("KOR_HIDSIM_UNITS", "id=31");
  {
    Opener user(line);
    ASSERT_TRUE(user.WaitFor("HANDLE", 30000)) << user.output();
    // A search that waited for a lock file it could not create would give up with 0.
    EXPECT_EQ(user.Value("RESULT"), 1) << user.output();
  }
  struct stat st {};
  ASSERT_EQ(::lstat((inst.lockDir + "hidlink.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "every other user must be able to take the lock";
  // Root's processes take a lock of their own; the user's file is not theirs.
  Opener root(1);
  ASSERT_TRUE(root.WaitFor("HANDLE", 30000)) << root.output();
  EXPECT_EQ(root.Value("RESULT"), 1) << root.output();
}

TEST_F(HidLinkExports, AnOrdinaryUserHoldingTheSharedLockDoesNotHoldRoot) {
  // uid 65534 takes the world-visible lock and keeps it; root's open must not wait for it
  // (which would fail after 20 s, for ever while it is held).
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the opener and another uid for the holder";
  std::string why;
  const std::string shared = inst.lockDir + "hidlink.lock";
  const std::vector<std::string> holdLine = korinst::AsOrdinaryUser(
      {"/bin/sh", "-c", "exec 9>>\"$0\" && flock -x 9 && echo HELD && exec sleep 300", shared},
      &why);
  if (holdLine.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(LayOutAsOnASystem());
  korinst::ScopedEnv units("KOR_HIDSIM_UNITS", "id=31");
  Opener holder(holdLine);
  ASSERT_TRUE(holder.WaitFor("HELD", 20000)) << holder.output();
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 65534u) << "the user's file is the one held";

  // A search that waited for the held lock gives up after 20 s with result 0.
  Opener root(1);
  ASSERT_TRUE(root.WaitFor("HANDLE", 60000)) << root.output();
  EXPECT_EQ(root.Value("RESULT"), 1) << root.output();
  EXPECT_EQ(inst.Binding("HIDLINK", "1"), "31");
  EXPECT_TRUE(holder.Running()) << "the holder let go while root opened: " << holder.output();
}

TEST_F(HidLinkExports, ALockFileTheUserMayNotOpenDoesNotHoldTheUser) {
  // A file of another user at the lock's name that this user may not read is no lock of
  // theirs to wait for.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a file the ordinary user may not open";
  std::string why;
  const std::vector<std::string> line = korinst::AsOrdinaryUser(OpenerLine(1), &why);
  if (line.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(LayOutAsOnASystem());
  korinst::WriteFile(inst.lockDir + "hidlink.lock", "");
  ASSERT_EQ(::chmod((inst.lockDir + "hidlink.lock").c_str(), 0600), 0);
  korinst::ScopedEnv units("KOR_HIDSIM_UNITS", "id=31");
  Opener user(line);
  ASSERT_TRUE(user.WaitFor("HANDLE", 30000)) << user.output();
  EXPECT_EQ(user.Value("RESULT"), 1) << user.output() << ": the user waited for a file it may not open";
}

TEST_F(HidLinkExports, SearchGivesUpWhenTheLockIsHeldPastTwentySeconds) {
  korinst::ScopedEnv units("KOR_HIDSIM_UNITS", "id=31");
  hidlink::FileLocker holder;
  ASSERT_TRUE(holder.lock(1000));
  Opener opener(1);
  ASSERT_TRUE(opener.WaitFor("HANDLE", 180000)) << opener.output();
  EXPECT_EQ(opener.Value("RESULT"), 0);
  EXPECT_GE(opener.Value("ELAPSED"), 19900);
  EXPECT_GT(opener.Value("HANDLE"), 0) << "the port object exists and must be closed";
  EXPECT_EQ(inst.Binding("HIDLINK", "1"), "");
}

// A port bound to one unit while another is attached (a replaced unit) does not open, and
// GetPortOpenError names the binding: the file, the key, the identifier bound and the one
// found. Any other failure (nothing attached, only units bound elsewhere, an unbound port)
// and any open that finds its unit leaves it with nothing to tell.
TEST_F(HidLinkExports, GetPortOpenErrorNamesTheBindingOfAReplacedUnit) {
  ASSERT_TRUE(link.GetPortOpenError) << "hidlink.so does not tell why a port does not open";
  struct Case {
    const char* name;
    const char* cfg;
    std::vector<std::string> units;
    int port;
    bool opens;
    std::string reason;  // "" when the export has nothing to tell
  };
  const std::string file = inst.CfgPath();
  const Case cases[] = {
      {"another unit", "[HIDLINK]\n1=1234\n", {"id=5678 family=1"}, 0, false,
       file + ": [HIDLINK] 1 = 1234, mas a unidade USB presente tem o identificador 5678 (unidade trocada?)"},
      {"a new unit in its place", "[HIDLINK]\n3=1234\n", {"id=0 family=1"}, 3, false,
       file + ": [HIDLINK] 3 = 1234, mas a unidade USB presente tem o identificador 0 (unidade trocada?)"},
      {"two others", "[HIDLINK]\n2=1234\n", {"id=5678 family=1", "id=91 family=1"}, 2, false,
       file + ": [HIDLINK] 2 = 1234, mas a unidade USB presente tem os identificadores 5678, 91 (unidade trocada?)"},
      {"nothing attached", "[HIDLINK]\n1=1234\n", {}, 1, false, ""},
      {"only a unit bound to another port", "[HIDLINK]\n1=1234\n2=5678\n", {"id=5678 family=1"}, 1, false, ""},
      {"the bound unit", "[HIDLINK]\n1=1234\n", {"id=5678 family=1", "id=1234 family=1"}, 1, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.Reset();
    inst.WriteCfg(c.cfg);
    for (const std::string& unit : c.units) AddHidUnit(unit);
    int handle = 0;
    EXPECT_EQ(link.OpenPort(&handle, c.port), c.opens ? 1 : 0);
    char text[512] = {};
    EXPECT_EQ(link.GetPortOpenError(c.port, text, sizeof text), c.reason.empty() ? 0 : 1);
    EXPECT_EQ(std::string(text), c.reason);
    EXPECT_EQ(link.ClosePort(&handle), 1);
  }

  // The bound unit plugged in again: the port opens and the reason is forgotten.
  sim.Reset();
  inst.WriteCfg("[HIDLINK]\n1=1234\n");
  const int replacement = AddHidUnit("id=5678 family=1");
  int handle = 0;
  EXPECT_EQ(link.OpenPort(&handle, 1), 0);
  char text[512] = {};
  EXPECT_EQ(link.GetPortOpenError(1, text, sizeof text), 1);
  EXPECT_EQ(link.GetPortOpenError(0, text, sizeof text), 1) << "port 0 is filed under key 1";
  char shortText[8];
  EXPECT_EQ(link.GetPortOpenError(1, shortText, sizeof shortText), 1);
  EXPECT_EQ(std::string(shortText), file.substr(0, 7));
  EXPECT_EQ(link.GetPortOpenError(1, nullptr, 10), 0);
  ASSERT_EQ(sim.Plug(replacement, 0), 1);
  AddHidUnit("id=1234 family=1");
  EXPECT_EQ(link.OpenPort(&handle, 1), 1);
  EXPECT_EQ(link.GetPortOpenError(1, text, sizeof text), 0);
  EXPECT_EQ(link.ClosePort(&handle), 1);
}

}  // namespace
