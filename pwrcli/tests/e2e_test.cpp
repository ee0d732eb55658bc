// The client library against the real monitor server: pwrsrv.so runs in a child
// process (as under the daemon) over a temporary installation whose UPS 000 is
// driven by fakeups.so; pwrcli.so is loaded from the installation directory
// through PwrCliDL, as its callers load it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "framesrv_helper.h"
#include "korinst.h"
#include "pwrclidl.h"
#include "pwrprobe.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace {

// fakeups wants its file replaced whole.
using korinst::ReplaceFile;

// The monitor server in a child process, run by the monitor tests' host program
// as the daemon runs it; its temporary files go elsewhere than the client's.
class ServerProcess {
 public:
  explicit ServerProcess(std::string tmp) : tmp_(std::move(tmp)) {}
  ~ServerProcess() { Stop(); }

  // Starts the child and returns true once it accepts connections on the port. It can be called
  // again after Stop, which the reconnection test does on the same port.
  bool Start(uint16_t port) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // The inherited TMP is left out and the server's own is added below, so the child does not
      // get two entries of that name.
      if (strncmp(*e, "TMP=", 4) != 0) env.push_back(*e);
    }
    env.push_back("TMP=" + tmp_);
    std::vector<char*> envp;
    // These pointers go into the strings of env, so env must not grow or change from here until
    // the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string host = KOR_SRVHOST;
    std::string library = KOR_STAGE_DIR "/pwrsrv.so";
    char* argv[] = {host.data(), library.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output away, so it does not mix with the test report; its
    // standard error stays visible.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid_, host.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Cleared for a restart: with the flag left from the previous child, Ended would report the
    // new one as gone and Start would fail.
    ended_ = false;
    if (spawned != 0) {
      // The pid is unspecified after a failed spawn, so it is reset before Stop could send a
      // signal to it.
      pid_ = -1;
      return false;
    }
    // Watching for the end as well saves the full 10 s when the child fails early. The second
    // check turns that into false, even if something else answers on the port.
    return WaitUntil([&] { return Listening(port) || Ended(); }, 10000) && !Ended();
  }

  // SIGTERM (an orderly stop) or SIGKILL (a crash); waits for the child.
  void Stop(int sig = SIGTERM) {
    // A pid of 0 or -1 must not reach kill, where it stands for the process group or for every
    // process the user may signal.
    if (pid_ <= 0 || Ended()) {
      pid_ = -1;
      return;
    }
    kill(pid_, sig);
    // An orderly stop gets 15 s. After that the child is killed, and waited for again so that it
    // is reaped.
    if (!WaitUntil([&] { return Ended(); }, 15000)) {
      kill(pid_, SIGKILL);
      WaitUntil([&] { return Ended(); }, 5000);
    }
    pid_ = -1;
  }

 private:
  // True once the child has ended (reaped on the first look that sees it).
  bool Ended() {
    int status = 0;
    // A child can be reaped just once; a later waitpid would not find it. The end is therefore
    // remembered in ended_, and the pid is not asked about again.
    if (!ended_ && pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }
  static bool Listening(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A completed connect is proof enough that the server listens. The connection is closed
    // without a frame being sent.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  }

  std::string tmp_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Forwards frames to the real server and makes it look like an older one: its
// GetVersion answers `version`, and GetState is asked as a client of that version
// would, so the real server writes the layout such a server writes.
class OlderServer {
 public:
  OlderServer(uint16_t target, std::string version) : target_(target), version_(std::move(version)) {}
  ~OlderServer() { proxy_.Stop(); }
  bool Start() { return proxy_.Start(); }
  uint16_t port() const { return proxy_.port(); }

 private:
  // Runs for each frame the proxy receives. It changes the version in state requests on their way
  // to the server and in version replies on their way back; other frames pass as they are.
  bool Forward(const tcpipsrv_sendframe& request, tcpipsrv_sendframe& reply) {
    tcpipsrv_sendframe frame = request;
    if (frame.command == PWRSRV_CMD_GETSTATE && frame.length == sizeof(getstate_request)) {
      // Clears just the version at the start of the request, leaving the rest of what the client
      // sent. The zeros also end the text, because the copy below brings no terminator.
      memset(frame.data, 0, sizeof(getstate_request::version));
      memcpy(frame.data, version_.data(), version_.size());
    }
    if (!Exchange(frame)) return false;
    // Exchange has overwritten frame with the reply by now, so the command is taken from the
    // untouched request.
    if (request.command == PWRSRV_CMD_GETVERSION) {
      memset(frame.data, 0, sizeof(getversion_v4_response::version));
      memcpy(frame.data, version_.data(), version_.size());
    }
    reply = frame;
    return true;
  }
  bool Exchange(tcpipsrv_sendframe& frame) {
    // Connects on the first frame, and again after a failure has closed the connection.
    if (!upstream_.IsOpen() && !upstream_.Connect("127.0.0.1", target_)) return false;
    // A separate reply keeps frame unchanged when the exchange fails.
    tcpipsrv_sendframe reply;
    if (!upstream_.Exchange(frame, &reply)) {
      upstream_.Close();
      return false;
    }
    frame = reply;
    return true;
  }

  uint16_t target_;
  std::string version_;
  PwrProbe upstream_;
  // Declared last because its handler uses the members above. The destructor stops it first, so no
  // frame is being forwarded while they are destroyed.
  FrameServer proxy_{[this](const tcpipsrv_sendframe& request, tcpipsrv_sendframe& reply) {
    return Forward(request, reply);
  }};
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* lib : {"korcfg.so", "fakeups.so", "pwrcli.so"}) {
      // symlink fails on a name that exists, so whatever the installation put there goes first. A
      // missing file is no error here.
      unlink(install.File(lib).c_str());
      ASSERT_EQ(symlink((std::string(KOR_STAGE_DIR "/") + lib).c_str(), install.File(lib).c_str()), 0);
    }
    WriteFile(install.File("upstype.cfg"), ReadFile(KOR_STAGE_DIR "/upstype.cfg"));
    WriteFile(install.File("srvlist.cfg"), "[SRVLIST]\n0 = 000\n");
    ASSERT_EQ(mkdir(ups().c_str(), 0755), 0);
    // One free port serves both sides: it is written into the server's configuration and later
    // given to the client.
    port = static_cast<uint16_t>(korinst::FreePort());
    // MANUAL = 60 is the one-minute countdown that the command test measures.
    WriteFile(ups() + "pwrsrv.cfg",
              "[UPS]\nUPSTYPE = 3\nUPSDL = fakeups\nCOMMDL = rs232\nCOMMPORT = 1\nHISTLOG = 0\n"
              "NBSHUTDOWN = 0\nUPSFULLDISCH = 2000000000\n"
              "[TIMERS]\nMANUAL = 60\nOPBAT = 300\nBATBAIXA = 60\nFALHA = 60\nCONTREG = 60\n"
              "[TCPIP]\nPORT = " + std::to_string(port) + "\n");
    ReplaceFile(ups() + "fakeups.state",
                "vInput=217.5\nvOutput=119\ncBattery=83\ntemperature=36\nname=FAKE E2E\n");
    ASSERT_TRUE(cli.Load(install.File("pwrcli.so"))) << cli.GetLastErrorStr();
    ASSERT_TRUE(server.Start(port));
  }
  void TearDown() override {
    // The client stops before its server. A test that has stopped its own client sets handle to
    // null, so it is not stopped twice here.
    if (handle != nullptr) cli.CliStop(handle);
    server.Stop();
  }

  std::string ups() const { return install.File("000/"); }
  bool Communicating(uint32_t i = 0) {
    // Left unset, because it is read only after the call has returned 1.
    nb_estado_flags s;
    return cli.PWRSrvGetState(handle, i, nullptr, nullptr, &s, nullptr, nullptr, nullptr, nullptr) == 1 &&
           s.connected == 1;
  }
  struct Outcome {
    int32_t done = 0;
    int32_t total = 0;
    int percent = 0;
  };
  // Waits for a transfer to finish; false when it did not within the limit.
  bool Finish(int32_t id, Outcome& out, bool download = true) {
    return WaitUntil(
        [&] {
          int finished = 0;
          const int known = download ? cli.FileDownloadProgress(handle, 0, id, &out.done, &out.total,
                                                               &out.percent, &finished)
                                     : cli.FileUploadProgress(handle, 0, id, &out.done, &out.total,
                                                             &out.percent, &finished);
          return known == 1 && finished == 1;
        },
        20000);
  }

  TestInstall install;
  TempDir serverTmp;
  // Takes its directory from serverTmp, which therefore has to be declared before it.
  ServerProcess server{serverTmp.dir()};
  uint16_t port = 0;
  PwrCliDL cli;
  void* handle = nullptr;
};

TEST_F(EndToEnd, ReadsTheFakeDriversValuesWithinThreeSeconds) {
  handle = cli.CliStart2("127.0.0.1", port, "e2e");
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Communicating(); }, 3000));
  nb_variaveis vars;
  int32_t timerId = 0;
  ASSERT_EQ(cli.PWRSrvGetState(handle, 0, nullptr, &vars, nullptr, nullptr, &timerId, nullptr, nullptr), 1);
  // These values have exact binary forms (217.5 is 435 / 2), so they survive the text file and the
  // wire unchanged and can be compared for equality.
  EXPECT_EQ(vars.vInput, 217.5f);
  EXPECT_EQ(vars.vOutput, 119.0f);
  EXPECT_EQ(vars.cBattery, 83.0f);
  EXPECT_EQ(vars.temperature, 36.0f);
  EXPECT_STREQ(vars.name, "FAKE E2E");
  EXPECT_EQ(timerId, -1);
  EXPECT_STREQ(cli.PWRSrvGetVersion(handle, 0), "6.3");
  korvalent_version_info info;
  ASSERT_EQ(cli.PWRSrvGetVersionInfo(handle, 0, &info), 1);
  EXPECT_STREQ(info.version, "6.3");
  EXPECT_GT(strlen(info.os), 0u);
}

TEST_F(EndToEnd, DecodesEachOlderServerVersionRight) {
  ReplaceFile(ups() + "fakeups.state",
              "vInput=217.5\nname=FAKE E2E\nestado.noBattery=1\nestado.fan=1\n"
              "falha.overLoad=1\nfalha.tiristor=1\n");
  struct Case {
    std::string version;
    bool noBattery;  // state bit 20: layouts from 6.1 on
    bool tiristor;   // failure bit 10: layouts from 5.1 on
  };
  for (const Case& c : {Case{"6.0", false, true}, Case{"5.1", false, true}, Case{"5.0", false, false},
                        Case{"6.3", true, true}}) {
    SCOPED_TRACE(c.version);
    // Each pass puts its own proxy in front of the one real server, so the client sees a different
    // version while the driver's values stay the same.
    OlderServer older(port, c.version);
    ASSERT_TRUE(older.Start());
    handle = cli.CliStart2("127.0.0.1", older.port(), "antigo");
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Communicating(); }, 8000));
    nb_variaveis vars;
    nb_estado_flags state;
    nb_falha_flags fail;
    ASSERT_EQ(cli.PWRSrvGetState(handle, 0, nullptr, &vars, &state, &fail, nullptr, nullptr, nullptr), 1);
    EXPECT_STREQ(cli.PWRSrvGetVersion(handle, 0), c.version.c_str());
    EXPECT_EQ(vars.vInput, 217.5f);
    EXPECT_STREQ(vars.name, "FAKE E2E");
    // Every row expects the fan bit, as it lies in the part of the state that the older layouts
    // share.
    EXPECT_EQ(state.fan, 1u);
    EXPECT_EQ(state.noBattery, c.noBattery ? 1u : 0u);
    EXPECT_EQ(fail.overLoad, 1u);
    EXPECT_EQ(fail.tiristor, c.tiristor ? 1u : 0u);
    // Stopped while the proxy still exists, since it goes away at the end of the pass. The null
    // keeps TearDown from stopping the client a second time.
    cli.CliStop(handle);
    handle = nullptr;
  }
}

TEST_F(EndToEnd, LosesTheServerToTheDefaultsAndFindsItAgain) {
  handle = cli.CliStart2("127.0.0.1", port, "e2e");
  ASSERT_TRUE(WaitUntil([&] { return Communicating(); }, 8000));
  // A kill gives the server no chance to say goodbye, so the client has to notice the loss by
  // itself.
  server.Stop(SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !Communicating(); }, 4000)) << "about two seconds after the loss";
  nb_capabilities caps;
  nb_variaveis vars;
  int32_t timerId = 0;
  // The call still returns 1 without a server; the values are the defaults.
  ASSERT_EQ(cli.PWRSrvGetState(handle, 0, &caps, &vars, nullptr, nullptr, &timerId, nullptr, nullptr), 1);
  EXPECT_EQ(NBBits(caps), 0xFFFFFFFFu);
  EXPECT_STREQ(vars.name, "AUTO");
  EXPECT_EQ(timerId, -1);
  EXPECT_STREQ(cli.PWRSrvGetVersion(handle, 0), "");

  // Same port as before: the running client goes on trying it and is not told of the restart.
  ASSERT_TRUE(server.Start(port));
  ASSERT_TRUE(WaitUntil([&] { return Communicating(); }, 10000));
  ASSERT_EQ(cli.PWRSrvGetState(handle, 0, nullptr, &vars, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_STREQ(vars.name, "FAKE E2E");
  int16_t connected = 0;
  ASSERT_EQ(cli.GetServerInfoByIndex(handle, 0, nullptr, nullptr, &connected, nullptr), 1);
  EXPECT_EQ(connected, 1);
}

TEST_F(EndToEnd, CommandsReachTheMonitor) {
  handle = cli.CliStart2("127.0.0.1", port, "e2e");
  ASSERT_TRUE(WaitUntil([&] { return Communicating(); }, 8000));
  auto timer = [&] {
    // -2 is neither "no countdown" (-1) nor the manual timer (0), so a failed call cannot pass for
    // either.
    int32_t id = -2;
    uint32_t ms = 0;
    cli.PWRSrvGetState(handle, 0, nullptr, nullptr, nullptr, nullptr, &id, &ms, nullptr);
    return std::make_pair(id, ms);
  };
  // Taken before the request, so the measured time covers at least the whole run of the countdown.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(cli.PWRSrvSetLimitTimerManual(handle, 0), 1);
  ASSERT_TRUE(WaitUntil([&] { return timer().first == 0; }, 5000)) << "the manual countdown runs";
  // A countdown of a minute: what is left, and what has passed since it was asked for,
  // make up that minute (and a second of rounding).
  const uint32_t left = timer().second;
  const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  // If 1200 ms have passed, about 58800 ms are left, and 58800 + 1200 + 1000 = 61000 meets the
  // minimum. A cached value that is slightly old is only larger, so it cannot break this bound.
  EXPECT_GE(left + passed.count() + 1000, 60000u);
  EXPECT_LE(left, 60000u);
  ASSERT_EQ(cli.PWRSrvCancelLimitTimer(handle, 0), 1);
  ASSERT_TRUE(WaitUntil([&] { return timer().first == -1; }, 5000));

  ASSERT_EQ(cli.PWRSrvDischargeBattery(handle, 0), 1);
  ASSERT_EQ(cli.PWRSrvChangeAutonomy(handle, 0, 1), 1);
  ASSERT_EQ(cli.PWRSrvSetUpsVar(handle, 0, 1, 0), 1);
  // Read without a wait: the driver's entries must be there by the time the commands have returned
  // 1.
  const std::string journal = ReadFile(ups() + "fakeups.journal");
  EXPECT_NE(journal.find("DischargeBattery"), std::string::npos) << journal;
  EXPECT_NE(journal.find("ChangeAutonomy 1"), std::string::npos) << journal;
  EXPECT_NE(journal.find("SetVar 1 0"), std::string::npos) << journal;

  // The log must hold something first, or its size of 0 after the command would prove nothing.
  ASSERT_GT(ReadFile(ups() + "logevt.rgt").size(), 0u);
  ASSERT_EQ(cli.PWRSrvClearLog(handle, 0), 1);
  EXPECT_EQ(ReadFile(ups() + "logevt.rgt").size(), 0u);
  const std::string log = ReadFile(ups() + "tcpipsrv.log");
  for (const char* line : {"SrvClass::SetLimitTimerManual()", "SrvClass::CancelLimitTimer()",
                           "SrvClass::DischargeBat()", "SrvClass::ChangeAut(expand: 1)",
                           "SrvClass::ClearLog()"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(EndToEnd, DownloadsTheEventLogByteForByteAndUploadsRoundTrip) {
  handle = cli.CliStart2("127.0.0.1", port, "e2e");
  ASSERT_TRUE(WaitUntil([&] { return Communicating(); }, 8000));
  TempDir local;
  int32_t id = -1;
  // A symbolic name that the server turns into the event log of its UPS directory, as the
  // comparison with logevt.rgt shows.
  ASSERT_EQ(cli.FileDownload(handle, 0, "//LOGEVTFILE//", (local / "logevt.rgt").c_str(), &id), 1);
  Outcome out;
  ASSERT_TRUE(Finish(id, out));
  EXPECT_EQ(out.percent, 100);
  EXPECT_EQ(out.done, out.total);
  const std::string events = ReadFile(ups() + "logevt.rgt");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(ReadFile(local / "logevt.rgt"), events);

  std::string content;
  // The factor spreads the numbers without repeating one: k = 2 gives 15838 - 10007 = 5831. With
  // distinct lines, a lost, doubled or swapped block changes the content.
  for (int k = 0; k < 3000; ++k) content += "linha " + std::to_string(k * 7919 % 10007) + "\n";
  WriteFile(local / "enviado.txt", content);
  ASSERT_EQ(cli.FileUpload(handle, 0, (local / "enviado.txt").c_str(), "enviado.txt", &id), 1);
  // The false selects the upload progress; the id is looked up there and not among the downloads.
  ASSERT_TRUE(Finish(id, out, false));
  EXPECT_EQ(out.percent, 100);
  EXPECT_EQ(ReadFile(ups() + "enviado.txt"), content);
  ASSERT_EQ(cli.FileDownload(handle, 0, "enviado.txt", (local / "de-volta.txt").c_str(), &id), 1);
  ASSERT_TRUE(Finish(id, out));
  EXPECT_EQ(ReadFile(local / "de-volta.txt"), content);
  // The client's temporary directory must be empty again once the transfers are over.
  EXPECT_TRUE(install.tmp().List().empty());

  // A name outside the UPS directory is refused by the server: a failed transfer.
  ASSERT_EQ(cli.FileDownload(handle, 0, "/etc/passwd", (local / "passwd").c_str(), &id), 1);
  ASSERT_TRUE(Finish(id, out));
  EXPECT_EQ(out.total, -1);
}

TEST_F(EndToEnd, ACancelledUploadLeavesNoFileOnEitherSide) {
  handle = cli.CliStart2("127.0.0.1", port, "e2e");
  ASSERT_TRUE(WaitUntil([&] { return Communicating(); }, 8000));
  TempDir local;
  // 3 << 20 is 3145728 bytes, enough for the transfer to be still running when it is cancelled.
  std::string noise(3 << 20, '\0');
  uint32_t seed = 99;
  for (auto& b : noise) {
    // A linear congruential generator with unsigned wrap-around. The byte comes from bits 16 to
    // 23, as the lowest bits repeat after short periods; such noise hardly compresses, so the
    // upload stays large.
    seed = seed * 1103515245u + 12345u;
    b = static_cast<char>(seed >> 16);
  }
  WriteFile(local / "grande.bin", noise);
  int32_t id = -1;
  ASSERT_EQ(cli.FileUpload(handle, 0, (local / "grande.bin").c_str(), "grande.bin", &id), 1);
  // Cancelling before the first bytes have gone out would not test a running transfer. done starts
  // at 0 on each look, so a failed call counts as no progress.
  ASSERT_TRUE(WaitUntil(
      [&] {
        int32_t done = 0;
        cli.FileUploadProgress(handle, 0, id, &done, nullptr, nullptr, nullptr);
        return done > 0;
      },
      10000));
  EXPECT_EQ(cli.FileCancelUpload(handle, 0, id), 1);
  // The temporary file may outlast the cancel call for a moment, hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return install.tmp().List().empty(); }, 5000));
  EXPECT_EQ(access((ups() + "grande.bin").c_str(), F_OK), -1) << "the server never unpacks it";
}

}  // namespace
