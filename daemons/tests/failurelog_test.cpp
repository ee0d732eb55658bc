// Failures that an administrator must be able to read: every daemon that cannot start
// says why on standard error and with its exit status, and every failure while it runs
// (a request port in use, a UPS that does not answer, a monitor server out of reach, a
// shutdown command that fails) leaves one line in the component's log, once when it
// begins and once when it ends, while the daemon goes on serving what it can.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemonproc.h"
#include "korinst.h"
#include "upssimproc.h"

namespace {

using korinst::Installation;
using korinst::PortHolder;
using korinst::ReadFile;
using korinst::WaitUntil;
using korinst::WriteFile;

// How often text occurs in the file.
int Count(const std::string& path, const std::string& text) {
  const std::string content = ReadFile(path);
  int count = 0;
  for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) ++count;
  return count;
}

// A UPS directory <dir>NNN/ for the file-driven driver fakeups on the request port.
std::string AddFakeUps(const Installation& install, const std::string& id, int port,
                       const std::string& timers = "") {
  const std::string dir = install.file(id + "/");
  mkdir(dir.c_str(), 0755);
  WriteFile(dir + "pwrsrv.cfg", "[UPS]\nUPSTYPE = 3\nUPSDL = fakeups\nCOMMDL = rs232\nCOMMPORT = 1\n"
                                "UPSFULLDISCH = 2000000000\n[TIMERS]\n" + timers +
                                    "[TCPIP]\nPORT = " + std::to_string(port) + "\n");
  return dir;
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Daemons that cannot start: the exit status and one line on standard error say why;
// where the component has a log, the same reason is in it once.
TEST(FailureLog, DaemonsThatCannotStartSayWhy) {
  struct Case {
    const char* name;
    const char* program;
    std::function<void(const Installation&)> prepare;
    std::string stderrText;  // on standard error, once
    std::string logFile;     // in the installation directory; empty: none
    std::string logText;
  };
  const std::vector<Case> cases = {
      {"no srvlist.cfg", "korsrv", [](const Installation&) {},
       "pwrsrv: no UPS directory to monitor: ", "", ""},
      {"a listed directory that is missing", "korsrv",
       [](const Installation& i) { WriteFile(i.file("srvlist.cfg"), "[SRVLIST]\n4 = 004\n"); },
       "a UPS directory listed in srvlist.cfg does not exist: ", "", ""},
      {"the only request port in use", "korsrv",
       [](const Installation& i) {
         static PortHolder holder;
         AddFakeUps(i, "000", holder.port());
         WriteFile(i.file("srvlist.cfg"), "[SRVLIST]\n0 = 000\n");
       },
       "cannot be opened (Address already in use)", "000/tcpipsrv.log", "Erro ao abrir a porta TCP "},
      {"korcloud without korcloud.json", "korcloud", [](const Installation&) {},
       "korcloud.json' not found: no account to post to", "korcloud.log", "korcloud.json' not found"},
      {"shutsrv without its client library", "shutsrv",
       [](const Installation& i) { unlink(i.file("pwrcli.so").c_str()); },
       "shutagent: cannot load ", "shutagent.log", "ShutClass::SrvStart: cannot load "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation install;
    ASSERT_TRUE(korinst::LinkStaged(install));
    c.prepare(install);
    const korinst::Outcome outcome = korinst::Run(install.host(c.program), korinst::SafeEnv(install), 60000);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    const size_t at = outcome.err.find(c.stderrText);
    EXPECT_NE(at, std::string::npos) << outcome.err;
    if (at != std::string::npos) {
      EXPECT_EQ(outcome.err.find(c.stderrText, at + 1), std::string::npos) << outcome.err;
    }
    if (!c.logFile.empty()) {
      EXPECT_EQ(Count(install.file(c.logFile), c.logText), 1) << ReadFile(install.file(c.logFile));
    }
    EXPECT_FALSE(korinst::Alive(korinst::LockPid(install.lockDir() + c.program)));
  }
}

// One korsrv, three UPS directories: 000's request port is taken by another program,
// 001's serial device does not exist (yet), 002 is listed but missing. The daemon runs
// and serves 001; each failure is one line, and 001's silent unit gets one more line
// when its device appears and it answers.
TEST(FailureLog, KorsrvServesWhatItCanAndLogsEachFailureOnce) {
  Installation install;
  ASSERT_TRUE(korinst::LinkStaged(install));
  PortHolder taken;
  ASSERT_NE(taken.port(), 0);
  const std::string busy = AddFakeUps(install, "000", taken.port());
  const int port = korinst::FreePort();
  const std::string silent = korinst::AddSerialUps(install, 1, 1, port);  // srvlist: 000 and 001
  WriteFile(install.file("srvlist.cfg"), "[SRVLIST]\n0 = 000\n1 = 001\n2 = 002\n");

  const korinst::Outcome started = korinst::Run(install.host("korsrv"), korinst::SafeEnv(install), 60000);
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_NE(started.err.find("pwrsrv: the request port " + std::to_string(taken.port()) + " of " + busy +
                             " cannot be opened (Address already in use).\n"),
            std::string::npos)
      << started.err;
  EXPECT_NE(started.err.find("pwrsrv: a UPS directory listed in srvlist.cfg does not exist: " +
                             install.file("002/") + ".\n"),
            std::string::npos)
      << started.err;
  const pid_t pid = korinst::LockPid(install.lockDir() + "korsrv");
  ASSERT_TRUE(korinst::Alive(pid));

  EXPECT_TRUE(WaitUntil([&] { return Accepts(port); }, 20000)) << "001 is served";
  EXPECT_EQ(Count(busy + "tcpipsrv.log", "Erro ao abrir a porta TCP " + std::to_string(taken.port()) +
                                            ": Address already in use"),
            1)
      << ReadFile(busy + "tcpipsrv.log");
  EXPECT_TRUE(WaitUntil([&] { return Count(busy + "pwrsrv.log", "MonTimer started.") == 1; }, 10000))
      << "000's monitor runs without its listener";

  const std::string unreached =
      "Erro: sem comunicacao com o UPS ha' 30 s (UPSDL = lumoradrv, COMMDL = rs232, COMMPORT = 1)";
  ASSERT_TRUE(WaitUntil([&] { return Count(silent + "pwrsrv.log", unreached) == 1; }, 60000))
      << ReadFile(silent + "pwrsrv.log");
  // The condition persists: no second line.
  korinst::UpsSim sim(korinst::SerialDevice(install, 1));
  ASSERT_TRUE(sim.Ready());
  EXPECT_TRUE(WaitUntil([&] { return Count(silent + "pwrsrv.log", "Comunicacao com o UPS restabelecida.") == 1; },
                        60000))
      << ReadFile(silent + "pwrsrv.log");
  EXPECT_EQ(Count(silent + "pwrsrv.log", unreached), 1) << ReadFile(silent + "pwrsrv.log");

  kill(pid, SIGTERM);
  EXPECT_EQ(korinst::Reap(pid, 30000).status, 0);
}

// The shutdown agent: a monitor server out of reach is one line after the link-loss
// time and one when it is back; a shutdown command that fails is one line.
TEST(FailureLog, ShutsrvLogsAnUnreachableServerAndAFailedShutdown) {
  Installation install;
  ASSERT_TRUE(korinst::LinkStaged(install));
  const int port = korinst::FreePort();
  const std::string ups = AddFakeUps(install, "000", port, "OPBAT = 3\n");
  WriteFile(install.file("srvlist.cfg"), "[SRVLIST]\n0 = 000\n");
  ASSERT_TRUE(korinst::AddFakeScript(install, "shutdown", "echo \"$@\" >>\"$0.calls\"\nexit 1\n"));
  korinst::WriteAgentSettings(install, port, "SYSTEMSHUTDOWN=1\nSYSTEMHIBERNATE=0\n");
  const auto env = korinst::SafeEnv(install);
  const std::string log = install.file("shutagent.log");

  korinst::Daemon agent(install, "shutsrv");
  std::string err;
  ASSERT_TRUE(agent.Start(env, &err)) << err;
  const std::string lost = "no connection to the monitor server korsrv at 127.0.0.1:" + std::to_string(port) +
                           " for 30 s";
  ASSERT_TRUE(WaitUntil([&] { return Count(log, lost) == 1; }, 60000)) << ReadFile(log);

  korinst::Daemon korsrv(install, "korsrv");
  ASSERT_TRUE(korsrv.Start(env, &err)) << err;
  EXPECT_TRUE(WaitUntil([&] { return Count(log, "127.0.0.1:" + std::to_string(port) + " reached again.") == 1; },
                        30000))
      << ReadFile(log);
  EXPECT_EQ(Count(log, lost), 1) << ReadFile(log);

  // Mains fail; the 3-second countdown ends and the agent's shutdown command fails.
  WriteFile(ups + "fakeups.state.tmp", "estado.opBattery=1\n");
  rename((ups + "fakeups.state.tmp").c_str(), (ups + "fakeups.state").c_str());
  ASSERT_TRUE(WaitUntil([&] { return Count(log, "shutdown now failed with exit status 1.") == 1; }, 60000))
      << ReadFile(log);
  EXPECT_EQ(ReadFile(install.file("bin/shutdown.calls")).substr(0, 4), "now\n");
}

}  // namespace
