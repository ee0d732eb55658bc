// One server connection against a scripted monitor on loopback: the cache and its
// defaults, the version rules of the reply layouts, losing and finding the server,
// the change flags and the commands.
#include "cliclass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <future>

#include "framesrv_helper.h"

namespace {

// Generous: a sanitizer build on two busy cores is many times slower.
constexpr int kStateWaitMs = 60000;

// Folds a whole flag record into one number, so a comparison also catches a bit that should have
// stayed off.
uint32_t Bits(const nb_estado_flags& s) { return NBBits(s); }
// Copies the two failure bytes into a 16-bit word and widens it. With bits 0, 8 and 10 set the
// result is 0x0001 + 0x0100 + 0x0400 = 0x0501, the value the layout test expects.
uint32_t Bits(const nb_falha_flags& f) { uint16_t w; memcpy(&w, &f, 2); return w; }
uint32_t Bits(const nb_capabilities& c) { return NBBits(c); }

// Fixture with a scripted monitor, the frame server that carries its replies and one client. The
// server listens before a test body runs, but the client stays unstarted so that a test can first
// set its delays, time-out or installation.
class Connection : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()); }

  // Starts the connection with a short reconnect delay, so tests need not wait
  // the 2 s of a real client for every connection.
  bool StartCli(uint32_t connectDelay = 200) {
    // The delay goes in before Start, so the first connection attempt already uses it.
    cli->SetConnectDelay(connectDelay);
    return cli->Start("127.0.0.1", server.port(), "ups-teste", 5);
  }

  // The outputs of one PWRSrvGetState call, kept together so that checks on several fields look at
  // the same moment.
  struct Snapshot {
    nb_capabilities caps;
    nb_variaveis vars;
    nb_estado_flags state;
    nb_falha_flags fail;
    int32_t timerId;
    uint32_t timerMs;
    char fullDischarge;
  };
  Snapshot Read() {
    Snapshot s;
    // The fill pattern makes an output that the call leaves unwritten show up as 0x5A bytes
    // instead of a plausible zero.
    memset(&s, 0x5A, sizeof s);
    EXPECT_TRUE(cli->PWRSrvGetState(&s.caps, &s.vars, &s.state, &s.fail, &s.timerId, &s.timerMs,
                                    &s.fullDischarge));
    return s;
  }
  // The connected bit is off in the defaults, so it tells a state read from the server apart from
  // the one shown without it.
  bool Communicating() { return Read().state.connected == 1; }
  bool WaitCommunicating() { return WaitUntil([&] { return Communicating(); }, kStateWaitMs); }

  // What a caller sees while no state is known: capabilities all ones, timers at -1, no failures,
  // and a state whose single set bit is the calibrated one. The calls still succeed then, so a
  // caller has to look at the connected bit and not at the result.
  static void ExpectDefaults(const Snapshot& s) {
    EXPECT_EQ(Bits(s.caps), 0xFFFFFFFFu);
    EXPECT_STREQ(s.vars.name, "AUTO");
    EXPECT_EQ(s.vars.family, 0);
    EXPECT_EQ(s.vars.model, -1);
    EXPECT_EQ(s.vars.shutdownTimer, -1);
    EXPECT_EQ(s.vars.powerOnTimer, -1);
    EXPECT_EQ(s.vars.powerOffTimer, -1);
    EXPECT_EQ(s.vars.vInput, 0.0f);
    EXPECT_EQ(Bits(s.state), 1u << NB_ESTADO_CALIBRATED);  // not communicating
    EXPECT_EQ(Bits(s.fail), 0u);
    EXPECT_EQ(s.timerId, -1);
    EXPECT_EQ(s.timerMs, 0u);
    EXPECT_EQ(s.fullDischarge, 0);
  }

  // Members are destroyed in reverse order: the client goes first, then the server, then the
  // monitor whose handler the server calls, and the installation last. Moving a declaration
  // changes that order.
  TestInstall install{"6.3"};
  FakeMonitor monitor;
  FrameServer server{monitor.Handler()};
  std::unique_ptr<CliClass> cli = std::make_unique<CliClass>();
};

TEST_F(Connection, ReportsTheDisconnectedDefaultsBeforeTheFirstPoll) {
  Snapshot unused;
  EXPECT_FALSE(cli->PWRSrvGetState(&unused.caps, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
      << "a connection that never started has no state";
  // Start succeeds with no server listening, because connecting happens later; until then the
  // defaults are what a read returns.
  server.Stop();  // nothing answers
  ASSERT_TRUE(StartCli());
  ExpectDefaults(Read());
  EXPECT_STREQ(cli->PWRSrvGetVersion(), "");
  // Null outputs are accepted one by one or all together; the result then tells just whether the
  // connection is started.
  EXPECT_TRUE(cli->PWRSrvGetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(Connection, CachesTheServersStateWithinThreeSecondsOfTheDefaultStart) {
  // With a delay of 2000 ms and a limit of 3000 ms, one second is left for connecting, asking the
  // version and reading the first state.
  ASSERT_TRUE(StartCli(2000));
  ASSERT_TRUE(WaitUntil([&] { return Communicating(); }, 3000));
  const PwrSrvState sent = FakeMonitor::SampleState();
  const Snapshot s = Read();
  // 0xFC000000 is bits 26 to 31. They keep the ones of the defaults, while the lower bits come
  // from the reply.
  EXPECT_EQ(Bits(s.caps), NB_CAPABILITIES_ALL | 0xFC000000u) << "bits 26-31 stay set";
  EXPECT_EQ(s.vars.family, sent.vars.family);
  EXPECT_EQ(s.vars.model, sent.vars.model);
  EXPECT_EQ(s.vars.vInput, sent.vars.vInput);
  EXPECT_EQ(s.vars.nominalPOutput, sent.vars.nominalPOutput);
  EXPECT_EQ(s.vars.powerOnTimer, 3600);
  EXPECT_STREQ(s.vars.name, "SIMULADO 1200");
  EXPECT_EQ(s.vars.sampVInput.count, 3);
  EXPECT_EQ(s.vars.sampVInput.samples[2], 250);
  // No countdown runs here either, but the time is 4294967295 (-1 as an unsigned number) where the
  // defaults have 0, so these two values show that the reply was decoded.
  EXPECT_EQ(s.timerId, -1);
  EXPECT_EQ(s.timerMs, 4294967295u);
  EXPECT_STREQ(cli->PWRSrvGetVersion(), "6.3");
  EXPECT_EQ(server.Count(PWRSRV_CMD_GETVERSION), 1) << "the version is asked once per connection";
}

TEST_F(Connection, ReadsEachServerVersionInItsLayout) {
  // A state with bits that only some layouts carry: failure bits 8 and 10 (5.1
  // on), state bits 20 and 24 (6.1 on).
  PwrSrvState state = FakeMonitor::SampleState();
  state.state.opBattery = 1;
  state.state.fan = 1;
  state.state.noBattery = 1;
  state.state.lessBattery = 1;
  state.fail.overTemp = 1;
  state.fail.lowVInput = 1;
  state.fail.tiristor = 1;
  state.timerId = 1;
  state.remaining = 123456;
  state.fullDischarge = 1;
  monitor.SetState(state);
  const uint32_t all = Bits(state.state);
  // Keeps bits 0 to 19, which cuts off bits 20 and 24 and leaves what a layout before 6.1 can
  // carry.
  const uint32_t twenty = all & 0x000FFFFFu;
  struct Case {
    std::string serverVersion;  // "" answers GetVersion with result 0
    std::string versionText;    // what PWRSrvGetVersion reports
    uint32_t stateBits;
    uint32_t failBits;
  };
  const Case cases[] = {
      {"6.3", "6.3", all, 0x0501},
      {"6.0", "6.0", twenty, 0x0501},
      {"5.1", "5.1", twenty, 0x0501},
      {"5.12a", "5.12a", twenty, 0x0501},
      {"5.0", "5.0", twenty, 0x0001},
      {"", "4.0", twenty, 0x0001},
      {"10.2.1.7", "10.2.1", all, 0x0501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("server version '" + c.serverVersion + "'");
    monitor.SetVersion(c.serverVersion);
    // The version is asked once per connection, so a fresh client is needed for the monitor's new
    // answer to take effect.
    cli = std::make_unique<CliClass>();
    ASSERT_TRUE(StartCli());
    ASSERT_TRUE(WaitCommunicating());
    const Snapshot s = Read();
    EXPECT_EQ(std::string(cli->PWRSrvGetVersion()), c.versionText);
    // The calibrated bit is expected on in every row, whether or not the sent state had it.
    EXPECT_EQ(Bits(s.state), c.stateBits | (1u << NB_ESTADO_CALIBRATED));
    EXPECT_EQ(Bits(s.fail), c.failBits);
    EXPECT_EQ(s.timerId, 1);
    EXPECT_EQ(s.timerMs, 123456u);
    EXPECT_EQ(s.fullDischarge, 1);
    EXPECT_EQ(s.vars.vOutput, state.vars.vOutput);
  }
}

TEST_F(Connection, ReadsAReplyByItsLengthWhenTheVersionSaysOtherwise) {
  // A server that claims 6.3 but answers in the 904-byte layout (as a 6.3 server
  // does for an older client), and one that claims 5.0 but sends 908 bytes.
  PwrSrvState state = FakeMonitor::SampleState();
  // Overload is a failure bit that the oldest layout carries too, so one expected value fits the
  // three cases.
  state.fail.overLoad = 1;
  state.timerId = 2;
  state.remaining = 777;
  monitor.SetState(state);
  struct Case {
    std::string version;
    PwrSrvLayout layout;
  };
  // Each pair joins a version with a layout that the version alone would not select; the third
  // joins 6.0 with the oldest one. The length of the reply has to win, or the timer, failure bits
  // and name would be read by the wrong layout.
  for (const Case& c : {Case{"6.3", PWRSRV_LAYOUT_V501}, Case{"5.0", PWRSRV_LAYOUT_V6},
                        Case{"6.0", PWRSRV_LAYOUT_V4}}) {
    SCOPED_TRACE(c.version);
    monitor.SetVersion(c.version);
    // Forced before the new client connects, so its very first state reply already contradicts the
    // version.
    monitor.ForceLayout(c.layout);
    cli = std::make_unique<CliClass>();
    ASSERT_TRUE(StartCli());
    ASSERT_TRUE(WaitCommunicating());
    const Snapshot s = Read();
    EXPECT_EQ(s.timerId, 2);
    EXPECT_EQ(s.timerMs, 777u);
    EXPECT_EQ(Bits(s.fail), 1u << NB_FALHA_OVERLOAD);
    EXPECT_STREQ(s.vars.name, "SIMULADO 1200");
  }
}

TEST_F(Connection, AnnouncesTheInstallationVersionCutToSevenCharacters) {
  struct Case {
    std::string installed;
    std::string sent;
  };
  // An installation file without VERSION (as install-system.sh writes it) names this
  // build's version, so the monitor answers with every state bit it knows.
  for (const Case& c : {Case{"6.3", "6.3"}, Case{"6.3.1234", "6.3.123"}, Case{"1234567", "1234567"},
                        Case{"", "6.3"}}) {
    SCOPED_TRACE(c.installed);
    // Replaces the fixture's 6.3 installation for this pass; it has to exist before the client
    // that announces its version.
    TestInstall other(c.installed);
    cli = std::make_unique<CliClass>();
    ASSERT_TRUE(StartCli());
    ASSERT_TRUE(WaitCommunicating());
    ASSERT_FALSE(monitor.ClientVersions().empty());
    // The monitor collects versions across the passes, so the newest entry is the one this client
    // sent.
    EXPECT_EQ(monitor.ClientVersions().back(), c.sent);
    EXPECT_FALSE(monitor.ClientOS().back().empty());
  }
}

TEST_F(Connection, AnnouncesVersionFiveWithoutAConfigurationLibrary) {
  TempDir empty;
  // The configuration names a directory that holds nothing but this file. No library can be loaded
  // from there, and the client falls back to announcing 5.0.
  WriteFile(empty / "korvalent.conf", "[KORVALENT]\nPATH=" + empty.dir() + "\n");
  ScopedEnv conf("KORVALENT_CONF", (empty / "korvalent.conf").c_str());
  ASSERT_TRUE(StartCli());
  ASSERT_TRUE(WaitCommunicating());
  EXPECT_EQ(monitor.ClientVersions().back(), "5.0");
  EXPECT_EQ(cli->GetClientVersion(), "5.0");
}

// A server that answers a state request without its state (its monitor stopped, a
// restart whose unit cannot be started) leaves the state unknown: the defaults, as
// without a connection, not the last countdown frozen; its next state is read again.
TEST_F(Connection, ShowsTheStateAsUnknownWhileTheServerGivesNone) {
  PwrSrvState counting = FakeMonitor::SampleState();
  counting.timerId = 1;
  counting.remaining = 25000;
  monitor.SetState(counting);
  ASSERT_TRUE(StartCli());
  ASSERT_TRUE(WaitCommunicating());
  Snapshot s;
  EXPECT_TRUE(cli->PWRSrvGetAnsweredState(&s.caps, &s.vars, &s.state, &s.fail, &s.timerId, &s.timerMs,
                                          &s.fullDischarge));
  EXPECT_EQ(s.timerId, 1);

  // From here on the server still answers state requests, but with result 0 and therefore without
  // a state.
  monitor.SetResult(PWRSRV_CMD_GETSTATE, 0);
  ASSERT_TRUE(WaitUntil([&] { return !Communicating(); }, kStateWaitMs)) << "the countdown stays frozen";
  ExpectDefaults(Read());
  // Unlike PWRSrvGetState, which goes on returning true with the defaults, this call returns false
  // when the server gave no state. It still fills the outputs, as the next check shows.
  EXPECT_FALSE(cli->PWRSrvGetAnsweredState(&s.caps, &s.vars, &s.state, &s.fail, &s.timerId, &s.timerMs,
                                           &s.fullDischarge));
  ExpectDefaults(s);
  EXPECT_TRUE(cli->IsConnected()) << "the connection itself stays";
  EXPECT_STREQ(cli->PWRSrvGetVersion(), "6.3");

  monitor.SetResult(PWRSRV_CMD_GETSTATE, 1);
  ASSERT_TRUE(WaitCommunicating());
  EXPECT_EQ(Read().timerMs, 25000u);
  EXPECT_TRUE(cli->PWRSrvGetAnsweredState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(Connection, GoesBackToTheDefaultsWhenTheServerGoesAndReconnectsWhenItReturns) {
  ASSERT_TRUE(StartCli());
  ASSERT_TRUE(WaitCommunicating());
  // The port is noted before the stop, because the client goes on trying the address it was given
  // and the server must come back on that same port.
  const uint16_t port = server.port();
  server.Stop();
  ASSERT_TRUE(WaitUntil([&] { return !Communicating(); }, 60000));
  ExpectDefaults(Read());
  EXPECT_STREQ(cli->PWRSrvGetVersion(), "");
  EXPECT_FALSE(cli->IsConnected());

  // The version changes while the server is away, so a client that kept its old answer would
  // report 6.3 below.
  monitor.SetVersion("5.1");
  ASSERT_TRUE(server.Start(port));
  ASSERT_TRUE(WaitCommunicating());
  EXPECT_STREQ(cli->PWRSrvGetVersion(), "5.1") << "the version is asked again on the new connection";
  EXPECT_STREQ(Read().vars.name, "SIMULADO 1200");
}

TEST_F(Connection, AStateReadDoesNotWaitForARequestOnTheWire) {
  // Far above the 8 s delay set below, so the slow request ends with its reply and not with a
  // time-out, even on a slow machine.
  cli->SetTimeOut(60000);
  ASSERT_TRUE(StartCli());
  ASSERT_TRUE(WaitCommunicating());
  monitor.SetDelay(PWRSRV_CMD_CLEARLOG, 8000);
  // Written by the request's thread and read by the test's thread, hence atomic.
  std::atomic<bool> answered{false};
  std::thread slow([&] {
    EXPECT_TRUE(cli->PWRSrvClearLog());
    answered = true;
  });
  // Waits until the server has received the request. Only then is it certain that the state below
  // is read while a request is outstanding.
  ASSERT_TRUE(WaitUntil([&] { return server.Count(PWRSRV_CMD_CLEARLOG) == 1; }, 60000));
  EXPECT_TRUE(Communicating());
  // The reply is held back for 8 s. Had the read queued behind the request, the flag would be true
  // by now.
  EXPECT_FALSE(answered) << "the state was read only after the request on the wire";
  slow.join();
}

TEST_F(Connection, ASilentServerFailsTheRequestAfterTheTimeOutAndIsReconnected) {
  cli->SetTimeOut(1000);
  ASSERT_TRUE(StartCli());
  ASSERT_TRUE(WaitCommunicating());
  // The reply comes after 20 s, within the default time-out of 30 s: only the second set
  // here makes the request fail.
  monitor.SetDelay(PWRSRV_CMD_RESTART, 20000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cli->PWRSrvRestart());
  // The lower bound leaves 100 ms of slack under the 1000 ms time-out. It shows that the request
  // really waited and did not fail at once on a broken connection.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  const int connections = server.Connections();
  // Both conditions are needed: the connected bit alone could still come from the state cached on
  // the old connection, and a higher count alone does not show that the new one has read a state.
  ASSERT_TRUE(WaitUntil([&] { return server.Connections() > connections && Communicating(); }, 60000));
}

TEST_F(Connection, SendsEachCommandAsOneFrameAndReportsTheServersResult) {
  ASSERT_TRUE(StartCli());
  ASSERT_TRUE(WaitCommunicating());
  struct Case {
    const char* what;
    int32_t code;
    std::function<bool()> call;
    std::vector<int32_t> data;
  };
  // The codes stand as plain numbers, so the test pins what goes over the wire and not just the
  // names of the constants.
  const Case cases[] = {
      {"restart", 1, [&] { return cli->PWRSrvRestart(); }, {}},
      {"set ups var", 2, [&] { return cli->PWRSrvSetUpsVar(1, 2); }, {1, 2}},
      {"manual timer", 3, [&] { return cli->PWRSrvSetLimitTimerManual(); }, {}},
      {"cancel timer", 4, [&] { return cli->PWRSrvCancelLimitTimer(); }, {}},
      {"clear log", 5, [&] { return cli->PWRSrvClearLog(); }, {}},
      {"discharge", 9, [&] { return cli->PWRSrvDischargeBattery(); }, {}},
      {"autonomy", 10, [&] { return cli->PWRSrvChangeAutonomy(1); }, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int32_t result : {1, 0}) {
      monitor.SetResult(c.code, result);
      // State polls run beside the test and add frames of their own. The search below therefore
      // starts at this count and picks the frame by its command instead of taking the last one.
      const size_t before = server.Requests().size();
      EXPECT_EQ(c.call(), result == 1);
      std::vector<tcpipsrv_sendframe> frames = server.Requests();
      const tcpipsrv_sendframe* sent = nullptr;
      for (size_t k = before; k < frames.size(); ++k) {
        if (frames[k].command == c.code) sent = &frames[k];
      }
      ASSERT_NE(sent, nullptr);
      // The length counts bytes, four for each argument: {1, 2} gives 8, and a command without
      // arguments gives 0.
      ASSERT_EQ(sent->length, static_cast<int32_t>(c.data.size() * 4));
      if (!c.data.empty()) {
        EXPECT_EQ(memcmp(sent->data, c.data.data(), c.data.size() * 4), 0);
      }
      // Data beyond the length is zero: the frame was built clean.
      EXPECT_EQ(sent->data[c.data.size() * 4], 0);
    }
  }
  cli->Stop();
  // The client is stopped, so no poll can add a frame and the two counts can be compared exactly.
  const size_t before = server.Requests().size();
  EXPECT_FALSE(cli->PWRSrvRestart());
  EXPECT_FALSE(cli->PWRSrvChangeAutonomy(1));
  EXPECT_EQ(server.Requests().size(), before) << "a stopped connection sends nothing";
}

TEST_F(Connection, FillsTheVersionInfoOfTheServer) {
  ASSERT_TRUE(StartCli());
  ASSERT_TRUE(WaitCommunicating());
  korvalent_version_info info;
  // Filled with a letter so that a text left without its terminator would run on and fail the
  // comparison.
  memset(&info, 'x', sizeof info);
  EXPECT_FALSE(cli->PWRSrvGetVersionInfo(nullptr));
  ASSERT_TRUE(cli->PWRSrvGetVersionInfo(&info));
  EXPECT_STREQ(info.version, "6.3");
  EXPECT_STREQ(info.os, "Linux teste 6.1");

  // The decoder ends both texts inside their fields whatever the server sent.
  char raw[sizeof(getversion_v4_response)];
  memset(raw, 'A', sizeof raw);
  cli->GetVersionResponse_To_VersionInfo(&info, raw);
  EXPECT_EQ(strlen(info.version), 6u);
  EXPECT_EQ(strlen(info.os), 255u);
}

TEST_F(Connection, ReportsBitsSetAndClearedBetweenTheLastTwoUpdates) {
  ASSERT_TRUE(StartCli());
  ASSERT_TRUE(WaitCommunicating());
  nb_estado_flags state;
  nb_falha_flags fail;
  // Both getters need the two outputs; one null is enough for false, unlike the state read, which
  // takes nulls.
  EXPECT_FALSE(cli->PWRSrvGetSetFlags(nullptr, &fail));
  EXPECT_FALSE(cli->PWRSrvGetResetFlags(&state, nullptr));

  // Each update keeps the previous image and takes a new one from the cached state. After a single
  // call the earlier image could still lack the connected bit, which would then be reported as
  // newly set.
  cli->PWRSrvUpdateFlags();
  cli->PWRSrvUpdateFlags();  // both images now hold the communicating state
  EXPECT_FALSE(cli->PWRSrvGetSetFlags(&state, &fail));

  PwrSrvState mainsFailure = FakeMonitor::SampleState();
  mainsFailure.state.opBattery = 1;
  mainsFailure.fail.overLoad = 1;
  monitor.SetState(mainsFailure);
  // The update works on the cache, so the new state has to arrive there first. The overload bit
  // comes in the same reply as the battery bit and needs no wait of its own.
  ASSERT_TRUE(WaitUntil([&] { return Read().state.opBattery == 1; }, 5000));
  cli->PWRSrvUpdateFlags();
  // Asked twice because reading a change does not use it up; it stands until the next update.
  for (int again = 0; again < 2; ++again) {
    EXPECT_TRUE(cli->PWRSrvGetSetFlags(&state, &fail));
    EXPECT_EQ(Bits(state), 1u << NB_ESTADO_OPBATTERY);
    EXPECT_EQ(Bits(fail), 1u << NB_FALHA_OVERLOAD);
    // False means that nothing was cleared, yet the outputs are written: the state goes from the
    // battery bit to 0.
    EXPECT_FALSE(cli->PWRSrvGetResetFlags(&state, &fail));
    EXPECT_EQ(Bits(state), 0u);
  }

  monitor.SetState(FakeMonitor::SampleState());
  ASSERT_TRUE(WaitUntil([&] { return Read().state.opBattery == 0; }, 5000));
  cli->PWRSrvUpdateFlags();
  EXPECT_TRUE(cli->PWRSrvGetResetFlags(&state, &fail));
  EXPECT_EQ(Bits(state), 1u << NB_ESTADO_OPBATTERY);
  EXPECT_EQ(Bits(fail), 1u << NB_FALHA_OVERLOAD);
}

TEST_F(Connection, DescribesItsServerWithinTheRecordsFields) {
  kor_srv_struct srv;
  uint32_t id = 0;
  EXPECT_FALSE(cli->GetServerInfo(nullptr, nullptr));
  ASSERT_TRUE(cli->Start("127.0.0.1", server.port(), "um nome de servidor longo demais", 9));
  // The record may be null when just the id is wanted; with both outputs null the call above
  // fails.
  EXPECT_TRUE(cli->GetServerInfo(nullptr, &id));
  EXPECT_EQ(id, 9u);
  ASSERT_TRUE(cli->GetServerInfo(&srv));
  EXPECT_STREQ(srv.ip, "127.0.0.1");
  // The name is cut after 20 characters, which here leaves the blank behind "servidor" at the end.
  EXPECT_STREQ(srv.name, "um nome de servidor ");
  EXPECT_EQ(srv.port, static_cast<uint32_t>(server.port()));

  // A port the base refuses keeps the base's own pair (127.0.0.1 as "", port 80).
  auto other = std::make_unique<CliClass>();
  // 70000 does not fit a 16-bit port. Start succeeds all the same, but the given address is
  // dropped together with the port.
  ASSERT_TRUE(other->Start("127.1.2.3", 70000, "x", 1));
  ASSERT_TRUE(other->GetServerInfo(&srv));
  EXPECT_STREQ(srv.ip, "");
  EXPECT_EQ(srv.port, 80u);
}

TEST_F(Connection, StopsPromptlyAndCanStartAgain) {
  ASSERT_TRUE(StartCli());
  ASSERT_TRUE(WaitCommunicating());
  // Runs on a second thread so that the wait can be bounded; a direct call could not be timed out.
  auto stop = std::async(std::launch::async, [&] { return cli->Stop(); });
  ASSERT_EQ(stop.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_TRUE(stop.get());
  EXPECT_FALSE(cli->IsStarted());
  EXPECT_FALSE(cli->PWRSrvGetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(cli->Stop()) << "a second stop does nothing";
  const int polls = server.Count(PWRSRV_CMD_GETSTATE);
  Delay(1500);
  EXPECT_EQ(server.Count(PWRSRV_CMD_GETSTATE), polls) << "no poll after stop";
  // Start without arguments goes back to the server of the earlier Start. The defaults are checked
  // straight after it, since the state from before the stop must not reappear.
  ASSERT_TRUE(cli->Start());
  ExpectDefaults(Read());
  ASSERT_TRUE(WaitCommunicating());
}

}  // namespace

namespace {

// Each named decoder reads its own layout: a bit the layout does not carry keeps the
// caller's value, the others come from the reply.
TEST(StateDecoders, EachReadsItsLayoutAndKeepsTheBitsItDoesNotCarry) {
  PwrSrvState sent = FakeMonitor::SampleState();
  sent.state.noBattery = 1;   // carried from the 6.1 layout on
  sent.fail.tiristor = 1;     // carried from the 5.1 layout on
  sent.fail.overTemp = 1;     // carried by every layout
  sent.timerId = 3;
  sent.remaining = 4321;
  sent.fullDischarge = 1;
  struct Case {
    CliClass::StateDecoder CliClass::*decoder;
    PwrSrvLayout layout;
    uint32_t noBattery;  // as read into a record that held 0
    uint32_t tiristor;
  };
  const Case cases[] = {{&CliClass::GetStateResponse_To_NBStruct, PWRSRV_LAYOUT_V6, 1, 1},
                        {&CliClass::GetStateResponse_v51_To_NBStruct, PWRSRV_LAYOUT_V51, 0, 1},
                        {&CliClass::GetStateResponse_v501_To_NBStruct, PWRSRV_LAYOUT_V501, 0, 0},
                        {&CliClass::GetStateResponse_v4_To_NBStruct, PWRSRV_LAYOUT_V4, 0, 0}};
  // Never started: the decoders work on the bytes they are handed and need no connection.
  CliClass cli;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    char data[PWRSRV_FRAME_DATA] = {};
    PwrSrvEncodeState(c.layout, sent, data);
    // Fresh zeroed records in each pass. With shared ones, a bit that a layout does not carry
    // would keep the 1 decoded in the pass before.
    nb_capabilities caps{};
    nb_variaveis vars{};
    nb_estado_flags state{};
    nb_falha_flags fail{};
    int32_t timerId = 0;
    uint32_t timerMs = 0;
    // Starts at 9, a value the reply does not hold, so the 1 expected below must have been written
    // by the decoder.
    char fullDischarge = 9;
    (cli.*c.decoder)(data, &caps, &vars, &state, &fail, &timerId, &timerMs, &fullDischarge);
    EXPECT_EQ(state.noBattery, c.noBattery);
    EXPECT_EQ(fail.tiristor, c.tiristor);
    EXPECT_EQ(fail.overTemp, 1u);
    EXPECT_STREQ(vars.name, sent.vars.name);
    EXPECT_EQ(timerId, 3);
    EXPECT_EQ(timerMs, 4321u);
    EXPECT_EQ(fullDischarge, 1);
  }
}

}  // namespace
