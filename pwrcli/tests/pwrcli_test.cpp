// The client C interface as its callers see it: pwrcli.so loaded by path through
// PwrCliDL, started from a server list or an address, its refusals, the server
// list calls, the event digests and the state reading.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <set>

#include "framesrv_helper.h"
#include "pwrclidl.h"
#include "silentresolver.h"

namespace {

// KOR_STAGE_DIR has to be a string literal, as it is joined to the file name at compile time.
const std::string kLibrary = KOR_STAGE_DIR "/pwrcli.so";

// Loads the library afresh for each test. A test that stores its client in handle has it stopped
// in TearDown, while cli and the installation directory still exist; a test that keeps a client in
// a local variable stops it itself.
class Api : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body; TearDown still runs and finds handle
  // null.
  void SetUp() override { ASSERT_TRUE(cli.Load(kLibrary)) << cli.GetLastErrorStr(); }
  void TearDown() override {
    if (handle != nullptr) cli.CliStop(handle);
  }

  // Each entry is a line of the form id=name;address;port. The list has to be written before
  // CliStart, which reads it.
  void WriteServerList(const std::string& entries) {
    WriteFile(install.File("pwrcli.cfg"), "[CLILIST]\n" + entries);
  }
  // Asks for the state flags alone and passes null for the other outputs. The zeroing gives a
  // failed call defined flags, and the expectation records that failure even when this runs inside
  // a polling wait.
  nb_estado_flags State(uint32_t i = 0) {
    nb_estado_flags s;
    memset(&s, 0, sizeof s);
    EXPECT_EQ(cli.PWRSrvGetState(handle, i, nullptr, nullptr, &s, nullptr, nullptr, nullptr, nullptr), 1);
    return s;
  }

  TestInstall install;
  PwrCliDL cli;
  void* handle = nullptr;
};

TEST_F(Api, ExportsExactlyTheThirtyThreeFunctionsAndBindsThemAll) {
  EXPECT_EQ(cli.BoundCount(), 33);
  // nm -D lists the dynamic symbols and --defined-only leaves out the imports, so a helper
  // exported by accident breaks the comparison just as a missing function does.
  FILE* pipe = popen(("nm -D --defined-only '" + kLibrary + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char address[64], type[8], name[256];
    // The widths are one less than the buffers, leaving room for the terminator. Lines without
    // three fields are passed over.
    if (sscanf(line, "%63s %7s %255s", address, type, name) == 3) names.insert(name);
  }
  pclose(pipe);
  const std::set<std::string> expected = {
      "CliStart", "CliStart1", "CliStart2", "CliStop", "GetServerCount", "GetServerInfoByIndex",
      "GetServerInfoByIndex2", "GetServerInfoByIndex3", "GetServerIndexById", "PWRSrvRestart",
      "PWRSrvGetState", "PWRSrvGetSetFlags", "PWRSrvGetResetFlags", "PWRSrvUpdateFlags",
      "PWRSrvSetUpsVar", "PWRSrvSetLimitTimerManual", "PWRSrvCancelLimitTimer", "PWRSrvClearLog",
      "PWRSrvGetVersion", "PWRSrvGetVersionInfo", "PWRSrvParseStateFlags", "PWRSrvDischargeBattery",
      "PWRSrvChangeAutonomy", "FileDownload", "FileUpload", "FileCancelDownload",
      "FileCancelUpload", "FileDownloadProgress", "FileUploadProgress", "ParseUPSState", "TakeClientNotes",
      "PWRSrvGetAnsweredState", "PWRSrvGetReplyAge"};
  EXPECT_EQ(names, expected);
}

// The library's own copy of the client base tells when its cap on name lookups given up
// refuses; a daemon whose standard error goes nowhere takes the line for its log, once.
TEST_F(Api, TakeClientNotesHandsOverTheLineOfTheLookupCapOnce) {
  silentresolver::BehindASilentNameServer([&] {
    // The buffer starts as "x" so that the later comparison with "" proves that a call with
    // nothing to tell still writes an empty text.
    char notes[4096] = "x";
    EXPECT_EQ(cli.TakeClientNotes(nullptr, sizeof notes), 0);
    EXPECT_EQ(cli.TakeClientNotes(notes, 0), 0);
    EXPECT_EQ(cli.TakeClientNotes(notes, sizeof notes), 0);
    EXPECT_STREQ(notes, "");
    // Each connection looks its name up once and is stopped meanwhile, which gives the
    // lookup up; once 16 wait, the next connection's lookup is refused.
    bool told = false;
    // The 40 rounds are a bound well above the cap of 16, so the loop also ends when no line ever
    // comes.
    for (int round = 0; round < 40 && !told; ++round) {
      // Counted before the client starts; taken afterwards, the number could already include its
      // query and the wait below would miss it.
      const size_t queries = silentresolver::QueriesReceived();
      void* h = cli.CliStart2("stalled.test", 4375, "mudo");
      ASSERT_NE(h, nullptr);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Ends in one of three ways: the query arrived, so stopping the client now abandons a lookup
      // in progress; the line about a refusal came, since a refused lookup need not send a query;
      // or 20 seconds passed.
      while (std::chrono::steady_clock::now() < end && silentresolver::QueriesReceived() == queries) {
        // Taking the line also removes it, so the loops stop at once and leave the text in notes.
        told = cli.TakeClientNotes(notes, sizeof notes) != 0;
        if (told) break;
        usleep(20000);
      }
      cli.CliStop(h);
    }
    ASSERT_TRUE(told);
    // Copied because the last call below overwrites notes.
    const std::string text = notes;
    EXPECT_NE(text.find("TCPIPCli: 16 name lookups given up"), std::string::npos) << text;
    EXPECT_NE(text.find("\"stalled.test\""), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n') << text;
    // The first line break is also the last character, which means exactly one line.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
    EXPECT_EQ(cli.TakeClientNotes(notes, sizeof notes), 0) << "taken once";
    EXPECT_STREQ(notes, "");
  }, 150000);
}

TEST_F(Api, RefusesANullHandleAndAnIndexOutOfRange) {
  // Gives a handle with a single connection, so index 0 exists and 5 does not. Whether a server
  // answers on the port does not matter, as the calls must be refused before that.
  handle = cli.CliStart2("127.0.0.1", 1, "um");
  ASSERT_NE(handle, nullptr);
  kor_srv_struct srv;
  nb_estado_flags state;
  nb_falha_flags fail;
  korvalent_version_info info;
  char ev7[7], ev35[35], ip[16], name[21];
  int32_t id = 0, done = 0, total = 0;
  int percent = 0, finished = 0;
  for (void* h : {static_cast<void*>(nullptr), handle}) {
    // The null handle goes with index 0, so the handle is the sole reason for the refusal; the
    // real handle goes with index 5, so there it is the index.
    const uint32_t i = h == nullptr ? 0 : 5;
    SCOPED_TRACE(h == nullptr ? "NULL handle" : "index 5");
    EXPECT_EQ(cli.GetServerInfoByIndex(h, i, ip, nullptr, nullptr, name), 0);
    EXPECT_EQ(cli.GetServerInfoByIndex2(h, i, &srv), 0);
    EXPECT_EQ(cli.GetServerInfoByIndex3(h, i, &srv, nullptr, nullptr), 0);
    EXPECT_EQ(cli.PWRSrvRestart(h, i), 0);
    EXPECT_EQ(cli.PWRSrvGetState(h, i, nullptr, nullptr, &state, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(cli.PWRSrvGetSetFlags(h, i, &state, &fail), 0);
    EXPECT_EQ(cli.PWRSrvGetResetFlags(h, i, &state, &fail), 0);
    EXPECT_EQ(cli.PWRSrvUpdateFlags(h, i), 0);
    EXPECT_EQ(cli.PWRSrvSetUpsVar(h, i, 1, 0), 0);
    EXPECT_EQ(cli.PWRSrvSetLimitTimerManual(h, i), 0);
    EXPECT_EQ(cli.PWRSrvCancelLimitTimer(h, i), 0);
    EXPECT_EQ(cli.PWRSrvClearLog(h, i), 0);
    // Null means there is no such connection; an existing one whose version is not known yet gives
    // "" instead, as the next test shows.
    EXPECT_EQ(cli.PWRSrvGetVersion(h, i), nullptr);
    EXPECT_EQ(cli.PWRSrvGetVersionInfo(h, i, &info), 0);
    EXPECT_EQ(cli.PWRSrvParseStateFlags(h, static_cast<int>(i), ev7, ev35), 0);
    EXPECT_EQ(cli.PWRSrvDischargeBattery(h, i), 0);
    EXPECT_EQ(cli.PWRSrvChangeAutonomy(h, i, 1), 0);
    EXPECT_EQ(cli.FileDownload(h, i, "a", "/nonexistent/a", &id), 0);
    EXPECT_EQ(cli.FileUpload(h, i, "/nonexistent/a", "a", &id), 0);
    EXPECT_EQ(cli.FileCancelDownload(h, i, 0), 0);
    EXPECT_EQ(cli.FileCancelUpload(h, i, 0), 0);
    EXPECT_EQ(cli.FileDownloadProgress(h, i, 0, &done, &total, &percent, &finished), 0);
    EXPECT_EQ(cli.FileUploadProgress(h, i, 0, &done, &total, &percent, &finished), 0);
  }
  EXPECT_EQ(cli.GetServerCount(nullptr), 0);
  // The negative results differ: -1 for no handle here, -2 for an id not in the list and -3 for an
  // id held twice in the tests below.
  EXPECT_EQ(cli.GetServerIndexById(nullptr, 0), -1);
  EXPECT_EQ(cli.CliStop(nullptr), 0);
  // From here the handle is good and one other argument is wrong: a negative index, no digest
  // buffer at all, or no place for the state flags.
  EXPECT_EQ(cli.PWRSrvParseStateFlags(handle, -1, ev7, ev35), 0);
  EXPECT_EQ(cli.PWRSrvParseStateFlags(handle, 0, nullptr, nullptr), 0);
  EXPECT_EQ(cli.PWRSrvGetSetFlags(handle, 0, nullptr, &fail), 0);
}

TEST_F(Api, StartsAtOnceTowardsAServerThatIsNotThere) {
  // The start hands the connection to the client's own thread: it returns while
  // that thread keeps trying, never connected (a start that waited for the server
  // would not return at all).
  auto started = std::async(std::launch::async, [&] { return cli.CliStart2("127.0.0.1", 1, "ausente"); });
  // The call runs on a thread of its own so that the test can limit the wait. The minute is an
  // upper bound for a hanging start, not an expected duration.
  ASSERT_EQ(started.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  handle = started.get();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(cli.GetServerCount(handle), 1);
  char ip[16], name[21];
  uint32_t port = 0;
  // Preset to -1 so that the 0 checked below must have been written by the call.
  int16_t connected = -1;
  ASSERT_EQ(cli.GetServerInfoByIndex(handle, 0, ip, &port, &connected, name), 1);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(port, 1u);
  EXPECT_EQ(connected, 0);
  EXPECT_STREQ(name, "ausente");
  EXPECT_EQ(State().connected, 0u);
  EXPECT_STREQ(cli.PWRSrvGetVersion(handle, 0), "");
  EXPECT_EQ(cli.GetServerIndexById(handle, 0), 0) << "CliStart2 gives list id 0";
}

TEST_F(Api, OpensOneConnectionPerServerListEntry) {
  // The ids 3 and 7 differ from the indexes 0 and 1, so a mix-up of id and index shows. The
  // addresses, ports and names differ for the same reason.
  WriteServerList("3=primeiro;127.0.0.1;4401\n7=segundo;127.0.0.9;4402\n");
  handle = cli.CliStart();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(cli.GetServerCount(handle), 2);
  EXPECT_EQ(cli.GetServerIndexById(handle, 3), 0);
  EXPECT_EQ(cli.GetServerIndexById(handle, 7), 1);
  EXPECT_EQ(cli.GetServerIndexById(handle, 4), -2);

  kor_srv_struct srv;
  int16_t connected = -1;
  uint32_t id = 0;
  ASSERT_EQ(cli.GetServerInfoByIndex3(handle, 1, &srv, &connected, &id), 1);
  EXPECT_STREQ(srv.name, "segundo");
  EXPECT_STREQ(srv.ip, "127.0.0.9");
  EXPECT_EQ(srv.port, 4402u);
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(id, 7u);
  ASSERT_EQ(cli.GetServerInfoByIndex2(handle, 0, &srv), 1);
  EXPECT_STREQ(srv.name, "primeiro");
  // Unlike the third form, the second has just one output and refuses when it is null.
  EXPECT_EQ(cli.GetServerInfoByIndex2(handle, 0, nullptr), 0);
  // The third form answers 1 for whatever it was given, 0 for nothing.
  EXPECT_EQ(cli.GetServerInfoByIndex3(handle, 0, &srv, nullptr, nullptr), 1);
  EXPECT_EQ(cli.GetServerInfoByIndex3(handle, 0, nullptr, nullptr, &id), 1);
  EXPECT_EQ(cli.GetServerInfoByIndex3(handle, 0, nullptr, nullptr, nullptr), 0);
}

TEST_F(Api, ReportsAListIdHeldByTwoConnections) {
  // The keys "7" and "07" are different texts but the same number, so the id 7 fits both
  // connections and neither index can be given.
  WriteServerList("7=um;127.0.0.1;4401\n07=dois;127.0.0.1;4402\n");
  handle = cli.CliStart();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(cli.GetServerIndexById(handle, 7), -3);
}

TEST_F(Api, StartsFromTheNamedListFileAndSection) {
  // Leaves out id 4, so that id 5 sits at index 2 and an index worked out from the id would be
  // wrong.
  WriteFile(install.File("outra.cfg"), "[MEUS]\n1=a;127.0.0.1;4401\n2=b;127.0.0.1;4402\n5=c;127.0.0.1;4403\n");
  handle = cli.CliStart1(install.File("outra.cfg").c_str(), "MEUS");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(cli.GetServerCount(handle), 3);
  EXPECT_EQ(cli.GetServerIndexById(handle, 5), 2);
}

TEST_F(Api, LeavesOutEntriesThatCannotBeReadAndStartsTheOthers) {
  struct Case {
    const char* list;
    int connections;  // -1: no handle
  } cases[] = {
      {"1=um;127.0.0.1;4401\n4=\n7=dois;127.0.0.1;4402\n", 2},
      {"4=\n1=um;127.0.0.1;4401\n", 1},
      {"4=\n5=\n", -1},  // entries, and none gives a connection
      {"", 0},            // no entry: a handle without connections
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    WriteServerList(c.list);
    // The same entries go into a second file under another section, so that both ways of starting
    // face the same list.
    WriteFile(install.File("outra.cfg"), std::string("[MEUS]\n") + c.list);
    // Both clients are started before the first pass of this loop, and each is stopped at the end
    // of its own pass.
    for (void* h : {cli.CliStart(), cli.CliStart1(install.File("outra.cfg").c_str(), "MEUS")}) {
      if (c.connections < 0) {
        EXPECT_EQ(h, nullptr);
        continue;
      }
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(cli.GetServerCount(h), c.connections);
      // In this list the unreadable entry 4 stands between the two good ones. The indexes close
      // up, so id 7 gets index 1, and id 4 is unknown instead of an empty connection.
      if (c.connections == 2) {
        EXPECT_EQ(cli.GetServerIndexById(h, 1), 0);
        EXPECT_EQ(cli.GetServerIndexById(h, 7), 1);
        EXPECT_EQ(cli.GetServerIndexById(h, 4), -2);
      }
      cli.CliStop(h);
    }
  }
}

TEST_F(Api, GivesNoHandleWithoutTheConfigurationLibrary) {
  // Removes the link in the test's own directory; the staged library it points to stays for other
  // tests.
  unlink(install.File("korcfg.so").c_str());
  // The list is valid, so the missing library is what makes the start fail.
  WriteServerList("1=a;127.0.0.1;4401\n");
  EXPECT_EQ(cli.CliStart(), nullptr);
  handle = cli.CliStart2("127.0.0.1", 4401, "a");
  EXPECT_NE(handle, nullptr) << "one address needs no server list";
}

// Needs no fixture, since the function works on the bytes it is given and takes no client handle.
TEST(ParseUPSState, GivesTheModeAndTheFirstCondition) {
  PwrCliDL cli;
  ASSERT_TRUE(cli.Load(kLibrary));
  struct Case {
    uint8_t state[4];
    uint8_t fail[2];
    int mode;
    int condition;
  };
  // Several rows set more than one bit to fix which one wins. 0x03 is bits 0 and 1 and gives mode
  // 4; 0x0B adds bit 3 and gives mode 1, so bit 3 goes before bit 1. 0xFE has bit 0 clear, and
  // then mode and condition are 0 whatever else is set. Condition 20 is what remains when no
  // condition bit is set.
  const Case cases[] = {
      {{0x01, 0, 0, 0}, {0, 0}, 5, 20},
      {{0x03, 0, 0, 0}, {0x08, 0}, 4, 4},
      {{0xFE, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF}, 0, 0},  // not communicating
      {{0x0B, 0, 0, 0}, {0, 0}, 1, 20},                // warning before battery
      {{0x15, 0, 0, 0}, {0, 0}, 2, 12},                // start-up before stand-by
      {{0x05, 0, 0, 0}, {0, 0}, 3, 20},
      {{0x01, 0, 0, 0}, {0x80, 0x07}, 5, 8},
      {{0x01, 0, 0, 0}, {0, 0x03}, 5, 10},  // high output power before low input
      {{0x01, 0, 0, 0}, {0, 0x01}, 5, 9},
      {{0x01, 0, 0, 0}, {0, 0x04}, 5, 11},
      {{0x81, 0x10, 0, 0}, {0, 0}, 5, 13},  // low battery before no synchronism
      {{0xE1, 0, 0, 0}, {0, 0}, 5, 14},
      {{0x61, 0, 0, 0}, {0, 0}, 5, 15},
      {{0x41, 0x0E, 0, 0}, {0, 0}, 5, 16},
      {{0x01, 0x0E, 0, 0}, {0, 0}, 5, 17},
      {{0x01, 0x0C, 0, 0}, {0, 0}, 5, 18},
      {{0x01, 0x08, 0, 0}, {0, 0}, 5, 19},
  };
  // The last three rows show the order within one byte: 0x0E has bits 1 to 3 and gives 17, without
  // bit 1 it is 0x0C and gives 18, and without bit 2 it is 0x08 and gives 19.
  for (const Case& c : cases) {
    int mode = -1, condition = -1;
    ASSERT_EQ(cli.ParseUPSState(c.state, c.fail, &mode, &condition), 1);
    // The casts make the stream print numbers; a uint8_t would come out as a character.
    EXPECT_EQ(mode, c.mode) << "state " << int(c.state[0]) << " fail " << int(c.fail[0]);
    EXPECT_EQ(condition, c.condition) << "state " << int(c.state[0]) << "/" << int(c.state[1])
                                      << " fail " << int(c.fail[0]) << "/" << int(c.fail[1]);
  }
  const uint8_t bytes[4] = {1, 0, 0, 0};
  // Both outputs may be null, whereas each of the two inputs is required.
  EXPECT_EQ(cli.ParseUPSState(bytes, bytes, nullptr, nullptr), 1);
  EXPECT_EQ(cli.ParseUPSState(nullptr, bytes, nullptr, nullptr), 0);
  EXPECT_EQ(cli.ParseUPSState(bytes, nullptr, nullptr, nullptr), 0);
}

// The event digests against a scripted monitor: each step changes the state,
// waits for the poll and reads the digests.
class Digests : public Api {
 protected:
  // The server has to run before the client starts, because its port is known only after Start.
  void SetUp() override {
    Api::SetUp();
    ASSERT_TRUE(server.Start());
    handle = cli.CliStart2("127.0.0.1", server.port(), "ups");
    ASSERT_NE(handle, nullptr);
  }
  void Show(const PwrSrvState& state) {
    monitor.SetState(state);
    // Compares the state flags and not the failure flags, so a step has to change at least one
    // state flag for the wait to mean anything.
    ASSERT_TRUE(WaitUntil([&] { return NBBits(State()) == NBBits(state.state); }, 8000));
  }
  // Indexes of the set elements of both digests.
  std::pair<std::vector<int>, std::vector<int>> Parse() {
    char ev7[7], ev35[35];
    // Filled with 9 so that an element the library leaves unwritten shows up as set and fails the
    // comparison.
    memset(ev7, 9, sizeof ev7);
    memset(ev35, 9, sizeof ev35);
    EXPECT_EQ(cli.PWRSrvParseStateFlags(handle, 0, ev7, ev35), 1);
    std::pair<std::vector<int>, std::vector<int>> set;
    for (int k = 0; k < 7; ++k) {
      if (ev7[k] != 0) set.first.push_back(k);
    }
    for (int k = 0; k < 35; ++k) {
      if (ev35[k] != 0) set.second.push_back(k);
    }
    return set;
  }
  using Elements = std::vector<int>;

  // Declared before the server because the server is built from its handler; destruction runs the
  // other way, so the serving threads are gone before the monitor is.
  FakeMonitor monitor;
  FrameServer server{monitor.Handler()};
};

TEST_F(Digests, TellCommunicationMainsFailureMainsReturnAndLoss) {
  PwrSrvState normal = FakeMonitor::SampleState();
  Show(normal);
  auto d = Parse();  // communication restored since the defaults
  EXPECT_EQ(d.first, (Elements{0, 6}));
  EXPECT_EQ(d.second, (Elements{0, 2, 11}));
  // Reading the digests uses them up: without a change since the last call both come back empty.
  // Each later Parse therefore tells just what its own step changed.
  d = Parse();
  EXPECT_EQ(d.first, Elements{});
  EXPECT_EQ(d.second, Elements{});

  PwrSrvState mainsFailure = normal;
  mainsFailure.state.opBattery = 1;
  mainsFailure.state.noVInput = 1;
  mainsFailure.fail.overLoad = 1;
  Show(mainsFailure);
  d = Parse();
  // Element 0 is set along with the others whenever a digest has something to tell.
  EXPECT_EQ(d.first, (Elements{0, 5}));
  EXPECT_EQ(d.second, (Elements{0, 6, 16}));

  Show(normal);
  d = Parse();
  // The return to normal sets element 6 of the short digest, the same as the first contact did; in
  // the long digest element 2 is now missing, since communication was not lost in between.
  EXPECT_EQ(d.first, (Elements{0, 6}));
  EXPECT_EQ(d.second, (Elements{0, 11}));

  PwrSrvState checkup = normal;
  checkup.state.opCheckup = 1;
  checkup.state.lowBattery = 1;
  checkup.fail.overTemp = 1;
  checkup.state.highFInput = 1;
  checkup.state.lowVInput = 1;
  Show(checkup);
  d = Parse();
  // These five flags leave the short digest empty, while the long one gets five elements besides
  // element 0.
  EXPECT_EQ(d.first, Elements{});
  EXPECT_EQ(d.second, (Elements{0, 3, 12, 14, 18, 25}));
  Show(normal);
  d = Parse();
  EXPECT_EQ(d.second, (Elements{0, 11, 26}));

  server.Stop();
  // Waits on the connected flag directly, since Show needs a server that still answers polls.
  ASSERT_TRUE(WaitUntil([&] { return State().connected == 0; }, 8000));
  d = Parse();
  // The loss appears as element 1 in both digests.
  EXPECT_EQ(d.first, (Elements{0, 1}));
  EXPECT_EQ(d.second, (Elements{0, 1}));
}

}  // namespace
