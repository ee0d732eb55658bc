// localcli.so through its exports, as the console monitor binds it: the fixed
// server entry, the state read straight from the monitor of UPS directory 000,
// the change flags and digests, the local file copies and the handle's life.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "localcli_helper.h"

namespace {

using localtest::LocalCli;
using localtest::LocalInstall;
using localtest::WaitUntil;

// Runs each test against its own installation, library binding and started handle. Most tests
// first wait for the connected bit, because the monitor reads the UPS on its own threads after
// CliStart has returned.
class LocalCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib_.Loaded()) << lib_.cli.GetLastErrorStr();
    handle_ = cli().CliStart();
    ASSERT_NE(handle_, nullptr) << ReadLog();
  }
  void TearDown() override {
    // TearDown runs even after a fatal failure in SetUp, so handle_ may still be null. A test that
    // stops the handle itself must set it to null, because CliStop deletes the object behind it.
    if (handle_) cli().CliStop(handle_);
  }
  PwrCliDL& cli() { return lib_.cli; }
  std::string ReadLog() const { return korinst::ReadFile(install_.Ups() + "pwrsrv.log"); }
  // The monitor's state bits as the exports read them.
  nb_estado_flags State() {
    // All four records are passed because PWRSrvGetState skips the state part when one is missing.
    // The state starts zeroed, so a call that writes nothing reads as no bit set.
    nb_capabilities caps;
    nb_variaveis vars;
    nb_estado_flags state{};
    nb_falha_flags fail;
    cli().PWRSrvGetState(handle_, 0, &caps, &vars, &state, &fail, nullptr, nullptr, nullptr);
    return state;
  }

  // Declared before lib_, so the installation is there before the library is loaded and goes only
  // after it.
  LocalInstall install_;
  LocalCli lib_;
  void* handle_ = nullptr;
};

TEST_F(LocalCliTest, ServesOneFixedServerForEveryIndex) {
  EXPECT_EQ(cli().GetServerCount(handle_), 1);
  EXPECT_EQ(cli().GetServerCount(nullptr), 0);
  for (uint32_t index : {0u, 5u}) {
    // These buffers must be as long as the matching kor_srv_struct fields: the export pads with
    // zeros to the full field size, even for a short text.
    char ip[16] = "x";
    char name[21] = "x";
    uint32_t port = 0;
    int16_t connected = 0;
    EXPECT_EQ(cli().GetServerInfoByIndex(handle_, index, ip, &port, &connected, name), 1);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(port, 4375u);
    EXPECT_EQ(connected, 1);
    EXPECT_STREQ(name, "localhost");
  }
  kor_srv_struct srv{};
  EXPECT_EQ(cli().GetServerInfoByIndex2(handle_, 3, &srv), 1);
  EXPECT_STREQ(srv.ip, "127.0.0.1");
  EXPECT_STREQ(srv.name, "localhost");
  EXPECT_EQ(srv.port, 4375u);
  EXPECT_EQ(cli().GetServerInfoByIndex2(handle_, 0, nullptr), 0);

  // The result is 1 when srv or connected is given. An id alone is still written but leaves the
  // result at 0, as the second row shows.
  struct Case {
    bool srv, connected, id;
    int result;
  };
  for (const Case& c : {Case{false, false, false, 0}, Case{false, false, true, 0},
                        Case{true, false, false, 1}, Case{false, true, false, 1},
                        Case{true, true, true, 1}}) {
    kor_srv_struct s{};
    int16_t conn = 0;
    // Starts at 9 so that the 0 written by the export can be seen.
    uint32_t id = 9;
    EXPECT_EQ(cli().GetServerInfoByIndex3(handle_, 0, c.srv ? &s : nullptr, c.connected ? &conn : nullptr,
                                          c.id ? &id : nullptr),
              c.result)
        << c.srv << c.connected << c.id;
    if (c.id) {
      EXPECT_EQ(id, 0u);
    }
  }
  // The id 42 is not looked up: a handle that is not null gives 0, and a null one gives -1.
  EXPECT_EQ(cli().GetServerIndexById(handle_, 42), 0);
  EXPECT_EQ(cli().GetServerIndexById(nullptr, 0), -1);
}

TEST_F(LocalCliTest, AnswersWithVersionSixThreeAndFinishedTransfers) {
  EXPECT_STREQ(cli().PWRSrvGetVersion(handle_, 0), "6.3");
  EXPECT_STREQ(cli().PWRSrvGetVersion(nullptr, 0), "6.3");
  korvalent_version_info info;
  // Filled with 'x' so that the zeros checked below must come from the export.
  std::memset(&info, 'x', sizeof info);
  EXPECT_EQ(cli().PWRSrvGetVersionInfo(nullptr, 0, &info), 1);
  // Seven bytes are compared: the three characters of the version and four zeros after them.
  EXPECT_EQ(std::memcmp(info.version, "6.3\0\0\0\0", 7), 0);
  EXPECT_GT(std::strlen(info.os), 0u);
  EXPECT_LT(std::strlen(info.os), 256u);
  EXPECT_EQ(cli().PWRSrvGetVersionInfo(handle_, 0, nullptr), 0);
  int32_t done = 0, total = 0;
  int percent = 0, finished = 0;
  // Neither the null handle nor the unknown id 77 matters: a copy is complete when FileDownload
  // returns, so progress is a constant answer.
  EXPECT_EQ(cli().FileDownloadProgress(nullptr, 0, 77, &done, &total, &percent, &finished), 1);
  EXPECT_EQ(done, 100);
  EXPECT_EQ(total, 100);
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(cli().FileCancelDownload(handle_, 0, 3), 1);
  EXPECT_EQ(cli().FileCancelUpload(handle_, 0, 3), 1);
}

TEST_F(LocalCliTest, LacksTheTwoDriverCommands) {
  EXPECT_EQ(cli().GetLastErrorStr(), "") << "two optional exports missing are no error of the load";
  void* library = cli().GetDLHandle();
  EXPECT_EQ(dlsym(library, "PWRSrvDischargeBattery"), nullptr);
  EXPECT_EQ(dlsym(library, "PWRSrvChangeAutonomy"), nullptr);
  // 28 is the number of exports in localcli.cpp, the same ones FillOwnExports lists, so an added
  // or removed export changes it.
  EXPECT_EQ(cli().BoundCount(), 28);
  // Nothing else leaves the library: its copy of the base library stays inside.
  EXPECT_EQ(dlsym(library, "GetKorvalentPath"), nullptr);
}

TEST_F(LocalCliTest, GetStateReadsOnlyThePartsAskedFor) {
  ASSERT_TRUE(WaitUntil([&] { return State().connected; }, 10000)) << ReadLog();
  int32_t id = 7;
  uint32_t ms = 7;
  EXPECT_EQ(cli().PWRSrvGetState(handle_, 0, nullptr, nullptr, nullptr, nullptr, &id, &ms, nullptr), 1);
  // With no countdown running, the timer id is -1 and the time is the largest uint32_t; both must
  // replace the 7s.
  EXPECT_EQ(id, -1);
  EXPECT_EQ(ms, 4294967295u);

  // Without caps the state part is skipped: the records stay as they were.
  nb_variaveis vars;
  // Each byte is 0x5A, so the two-byte model reads 0x5A5A for as long as nothing writes to the
  // record.
  std::memset(&vars, 0x5A, sizeof vars);
  nb_estado_flags state{};
  nb_falha_flags fail{};
  id = 7;
  // A skipped part is no failure: the timer part is still served and the call gives 1.
  EXPECT_EQ(cli().PWRSrvGetState(handle_, 0, nullptr, &vars, &state, &fail, &id, &ms, nullptr), 1);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(vars.model, 0x5A5A);

  char discharge = 9;
  EXPECT_EQ(cli().PWRSrvGetState(handle_, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &discharge), 1);
  EXPECT_EQ(discharge, 0);
  // Asking for nothing gives 0, as a null handle does.
  EXPECT_EQ(cli().PWRSrvGetState(handle_, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(cli().PWRSrvGetState(nullptr, 0, nullptr, nullptr, nullptr, nullptr, &id, &ms, nullptr), 0);

  nb_capabilities caps;
  // The same vars with caps added is now filled in, and index 9 reaches the one monitor too.
  EXPECT_EQ(cli().PWRSrvGetState(handle_, 9, &caps, &vars, &state, &fail, nullptr, nullptr, nullptr), 1);
  EXPECT_STREQ(vars.name, "FAKEUPS");
}

TEST_F(LocalCliTest, FlagsReportBitsSetAndClearedBetweenUpdates) {
  ASSERT_TRUE(WaitUntil([&] { return State().connected; }, 10000)) << ReadLog();
  // The first update may still carry changes since the start, such as the connected bit. The
  // second compares two images of a steady state, so nothing is left to report.
  ASSERT_EQ(cli().PWRSrvUpdateFlags(handle_, 0), 1);
  ASSERT_EQ(cli().PWRSrvUpdateFlags(handle_, 0), 1);
  nb_estado_flags set{};
  nb_falha_flags failSet{};
  EXPECT_EQ(cli().PWRSrvGetSetFlags(handle_, 0, &set, &failSet), 0);

  // A failure bit and a state bit between two updates: both are reported.
  install_.SetUpsState("falha.overLoad=1\nestado.opWarning=1\n");
  // Polling the state does not move the detectors; only an update does. The single update below
  // therefore sees the whole change, however many polls came before it.
  ASSERT_TRUE(WaitUntil([&] { return State().opWarning; }, 10000));
  ASSERT_EQ(cli().PWRSrvUpdateFlags(handle_, 0), 1);
  EXPECT_EQ(cli().PWRSrvGetSetFlags(handle_, 0, &set, &failSet), 1);
  EXPECT_TRUE(set.opWarning);
  EXPECT_TRUE(failSet.overLoad);
  // Reuses set and failSet as outputs, so the checks on their earlier contents have to come first.
  EXPECT_EQ(cli().PWRSrvGetResetFlags(handle_, 0, &set, &failSet), 0);
  EXPECT_EQ(cli().PWRSrvGetSetFlags(handle_, 0, nullptr, &failSet), 0);

  install_.SetUpsState("");
  ASSERT_TRUE(WaitUntil([&] { return !State().opWarning; }, 10000));
  ASSERT_EQ(cli().PWRSrvUpdateFlags(handle_, 0), 1);
  nb_estado_flags cleared{};
  nb_falha_flags failCleared{};
  EXPECT_EQ(cli().PWRSrvGetResetFlags(handle_, 0, &cleared, &failCleared), 1);
  EXPECT_TRUE(cleared.opWarning);
  EXPECT_TRUE(failCleared.overLoad);
}

TEST_F(LocalCliTest, DigestsOfAMainsFailureLeaveTheSecondFailureByteOut) {
  ASSERT_TRUE(WaitUntil([&] { return State().connected; }, 10000)) << ReadLog();
  char ev7[7];
  char ev35[35];
  // This export updates the detectors itself, so the first call uses up the changes since the
  // start and the next one digests only the mains failure.
  ASSERT_EQ(cli().PWRSrvParseStateFlags(handle_, 0, ev7, ev35), 1);
  // On battery with every bit of the second failure byte: those three stay unset.
  install_.SetUpsState("vInput=0\nfalha=0x0700\n");
  ASSERT_TRUE(WaitUntil([&] { return State().opBattery; }, 10000)) << ReadLog();
  ASSERT_EQ(cli().PWRSrvParseStateFlags(handle_, 0, ev7, ev35), 1);
  EXPECT_EQ(ev7[0], 1);
  EXPECT_EQ(ev7[5], 1);
  EXPECT_EQ(ev35[0], 1);
  std::string digest;
  for (char c : ev35) digest += char('0' + c);
  // The sum asks for exactly one of the two events without fixing which.
  EXPECT_EQ(ev35[14] + ev35[16], 1) << digest;  // low or no input voltage
  // The export zeroes the second byte of failSet before the digest is made, so its bits cannot
  // raise these events.
  EXPECT_EQ(ev35[27] + ev35[28] + ev35[29], 0);
  EXPECT_EQ(cli().PWRSrvParseStateFlags(handle_, 0, nullptr, nullptr), 0);
  EXPECT_EQ(cli().PWRSrvParseStateFlags(nullptr, 0, ev7, nullptr), 0);
}

// Uses no fixture: ParseUPSState works on the bytes alone and needs no handle or installation.
TEST(LocalCliParse, UpsStateSkipsTheSecondFailureByte) {
  LocalCli lib;
  ASSERT_TRUE(lib.Loaded());
  struct Case {
    uint8_t e0, e1, f0, f1;
    int mode, condition;
  };
  // Each row gives two state bytes, two failure bytes and the expected mode and condition. Rows
  // one and four differ only in f1, 0x00 against 0x07, and both expect 5 and 20, because the
  // export passes on {f0, 0}.
  const Case cases[] = {
      {0x01, 0x00, 0x00, 0x00, 5, 20},  // communicating only
      {0x03, 0x00, 0x08, 0x00, 4, 4},   // on battery, overload
      {0x00, 0x10, 0xFF, 0x07, 0, 0},   // no communication whatever else
      {0x01, 0x00, 0x00, 0x07, 5, 20},  // the second failure byte is not read
      {0x11, 0x00, 0x00, 0x02, 2, 12},  // start-up comes right after the first byte
      {0x01, 0x10, 0x00, 0x01, 5, 13},  // low battery
  };
  for (const Case& c : cases) {
    const uint8_t state[4] = {c.e0, c.e1, 0, 0};
    const uint8_t fail[2] = {c.f0, c.f1};
    // Starts at -1 so that the expected 0 and 0 of the third row prove a write.
    int mode = -1, condition = -1;
    EXPECT_EQ(lib.cli.ParseUPSState(state, fail, &mode, &condition), 1);
    EXPECT_EQ(mode, c.mode) << int(c.e0) << "/" << int(c.f1);
    EXPECT_EQ(condition, c.condition) << int(c.e0) << "/" << int(c.f1);
  }
  const uint8_t state[4] = {1, 0, 0, 0};
  EXPECT_EQ(lib.cli.ParseUPSState(state, nullptr, nullptr, nullptr), 0);
}

TEST_F(LocalCliTest, FileDownloadCopiesTheEventLogWhole) {
  ASSERT_TRUE(WaitUntil([&] { return State().connected; }, 10000)) << ReadLog();
  const std::string copy = install_.Dir() + "copy.rgt";
  int32_t id = 5;
  EXPECT_EQ(cli().FileDownload(handle_, 0, "//LOGEVTFILE//", copy.c_str(), &id), 1);
  EXPECT_EQ(id, 0);
  const auto original = korinst::TryReadFile(install_.Ups() + "logevt.rgt");
  ASSERT_TRUE(original.has_value());
  EXPECT_FALSE(original->empty());
  EXPECT_EQ(korinst::TryReadFile(copy), original);

  // A source that is not there copies nothing and still succeeds.
  const std::string none = install_.Dir() + "none.rgt";
  // CopyFile returns 1 before it touches the destination, so not even an empty file may appear.
  // The null id is allowed.
  EXPECT_EQ(cli().FileDownload(handle_, 0, "//LOGHORAFILE//", none.c_str(), nullptr), 1);
  EXPECT_FALSE(korinst::TryReadFile(none).has_value());

  // An upload lands in UPS directory 000.
  korinst::WriteFile(install_.Dir() + "up.txt", "hello");
  // Only the macro at the front is replaced; the file name after it is kept.
  EXPECT_EQ(cli().FileUpload(handle_, 0, (install_.Dir() + "up.txt").c_str(), "//UPSCONFIGDIR//up.txt", nullptr), 1);
  EXPECT_EQ(korinst::TryReadFile(install_.Ups() + "up.txt"), "hello");
  EXPECT_EQ(cli().FileDownload(nullptr, 0, "//LOGEVTFILE//", copy.c_str(), nullptr), 0);
  EXPECT_EQ(cli().FileDownload(handle_, 0, nullptr, copy.c_str(), nullptr), 0);

  // The monitor writes on after the copy: the pause was lifted.
  install_.SetUpsState("vInput=0\n");
  EXPECT_TRUE(WaitUntil([&] {
    const auto events = install_.Events();
    return std::find(events.begin(), events.end(), 10) != events.end();
  }, 10000)) << ::testing::PrintToString(install_.Events());
}

TEST_F(LocalCliTest, RestartAndStopLeaveTheirRecords) {
  ASSERT_TRUE(WaitUntil([&] { return State().connected; }, 10000)) << ReadLog();
  EXPECT_EQ(cli().PWRSrvRestart(handle_, 0), 1);
  std::vector<int> events = install_.Events();
  // At least one record from before the restart, then the two it adds: 1 from the stop and 0 from
  // the new start.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2], 1);
  EXPECT_EQ(events.back(), 0);
  EXPECT_EQ(cli().CliStop(handle_), 1);
  handle_ = nullptr;
  events = install_.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), 1);
  EXPECT_EQ(cli().CliStop(nullptr), 0);
}

TEST(LocalCliStart, AnyStartServesDirectory000AndFailsWithoutIt) {
  // Outlives both installations below, so one loaded library is started and stopped against each
  // in turn.
  LocalCli lib;
  ASSERT_TRUE(lib.Loaded());
  {
    LocalInstall install;
    // The address, port and name are ignored, as the fixed address read back below shows.
    void* handle = lib.cli.CliStart2("10.9.8.7", 99, "elsewhere");
    ASSERT_NE(handle, nullptr);
    char ip[16];
    lib.cli.GetServerInfoByIndex(handle, 0, ip, nullptr, nullptr, nullptr);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(lib.cli.CliStop(handle), 1);
    // A second start in the same process works because stopping the first handle let go of its
    // hold on the directory.
    void* again = lib.cli.CliStart1("nowhere.cfg", "NOSECTION");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(lib.cli.CliStop(again), 1);
  }
  {
    LocalInstall install("");
    // Without UPS directory 000, CliStart gives null before it takes the hold or starts the
    // monitor, so there is no handle to stop.
    EXPECT_EQ(lib.cli.CliStart(), nullptr);
  }
}

}  // namespace

namespace {

// The monitor holds up to a minute of history samples in memory; a local copy
// of a history log has them written out first, so it holds every sample so far.
TEST(LocalCliHistory, ACopyOfTheHourLogHoldsEverySampleSoFar) {
  std::string settings = LocalInstall::DefaultPwrSrvCfg();
  // 11 is the length of the text replaced. If the default settings no longer held it, find would
  // give npos and replace would throw.
  settings.replace(settings.find("HISTLOG = 0"), 11, "HISTLOG = 1");
  LocalInstall install(settings);
  LocalCli lib;
  ASSERT_TRUE(lib.Loaded());
  void* handle = lib.cli.CliStart();
  ASSERT_NE(handle, nullptr);
  const std::string copy = install.Dir() + "hour.rgt";
  size_t records = 0;
  EXPECT_TRUE(WaitUntil([&] {
    EXPECT_EQ(lib.cli.FileDownload(handle, 0, "//LOGHISTHORA//", copy.c_str(), nullptr), 1);
    // Counts whole records of 72 bytes: 216 bytes make three, while 215 would still count as two.
    records = korinst::ReadFile(copy).size() / 72;
    return records >= 3;
  }, 10000)) << records;
  // Written out for the copy, not a minute later.
  EXPECT_EQ(korinst::TryReadFile(copy), korinst::TryReadFile(install.Ups() + "loghora.rgt"));
  EXPECT_EQ(lib.cli.CliStop(handle), 1);
}

}  // namespace
