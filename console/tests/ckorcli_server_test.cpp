// ckorcli against the real monitor server: korsrv runs pwrsrv.so over the
// file-driven driver fakeups.so for UPS directory 000, and ckorcli follows it
// through the network client library pwrcli, or runs that monitor itself
// through the in-process client library localcli.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>

#include "console_helper.h"
#include "korinst.h"

namespace fs = std::filesystem;
using contest::Install;
using contest::Terminal;

namespace {

using korinst::FreePort;

// What the fake unit reports: on mains, every value chosen to be told apart.
const char kFakeState[] =
    "family=3\nmodel=9\nvInput=221.5\nvOutput=119.8\nfOutput=59.9\npOutput=42\nvBattery=13.6\n"
    "cBattery=87\ntemperature=31.5\nversion=2.3\nname=Fake Nobreak\n";

// UPS directory 000 over fakeups, listening on port and taking commands from allow; a
// long manual countdown, so that the screen can be read while it runs.
void PrepareServer(const Install& inst, uint32_t port, const std::string& allow = "127.0.0.1") {
  const std::string stage = KOR_STAGE_DIR "/";
  for (const char* lib : {"pwrsrv.so", "fakeups.so"}) inst.Link(stage + lib, lib);
  const std::string ups = inst.AddUps("000");
  contest::WriteFile(inst.Dir() + "srvlist.cfg", "[SRVLIST]\n0 = 000\n");
  contest::WriteFile(ups + "pwrsrv.cfg",
                     "[UPS]\nUPSTYPE = 2\nUPSDL = fakeups\nCOMMDL = rs232\nCOMMPORT = 1\nHISTLOG = 0\n"
                     "NBSHUTDOWN = 0\nUPSFULLDISCH = -1\n[TIMERS]\nMANUAL = 600\n[TCPIP]\nPORT = " +
                         std::to_string(port) + "\nALLOW = " + allow + "\n");
  contest::ReplaceFile(ups + "fakeups.state", kFakeState);
}

// korsrv started through a link of another name (other tests look for the real
// daemon's name) with a lock directory of its own; stopped by SIGTERM.
class Korsrv {
 public:
  explicit Korsrv(const Install& inst) : inst_(inst), lock_(inst.Dir() + "lock/korsrv") {
    // The daemon leaves its starter: this process adopts and reaps it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::create_directories(inst.Dir() + "lock");
    inst.Link(KOR_STAGE_DIR "/korsrv", "korsrv.host");
    status_ = contest::RunStarter({inst.Dir() + "korsrv.host"},
                                  inst.Env({{"KOR_LOCK_DIR", inst.Dir() + "lock"}}), inst.Root() + "korsrv.out");
    pid_ = std::atoi(contest::ReadFile(lock_).c_str());
  }
  ~Korsrv() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    if (!contest::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_ || (kill(pid_, 0) != 0 && errno == ESRCH); },
                            20000)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  Korsrv(const Korsrv&) = delete;
  Korsrv& operator=(const Korsrv&) = delete;

  bool Started() const { return status_ == 0 && pid_ > 0; }
  std::string Output() const { return contest::ReadFile(inst_.Root() + "korsrv.out"); }

 private:
  const Install& inst_;
  std::string lock_;
  int status_ = -1;
  pid_t pid_ = 0;
};

bool RowMatches(const Terminal& term, int row, const std::string& pattern, int ms = 30000) {
  const std::regex re(pattern);
  return term.WaitScreen(
      [&](const std::vector<std::string>& s) {
        return row < static_cast<int>(s.size()) && std::regex_match(s[static_cast<size_t>(row)], re);
      },
      ms);
}

// The rows that show the fake unit's values (as sent through the monitor server).
void ExpectFakeValues(const Terminal& term) {
  const std::pair<int, const char*> rows[] = {
      {8, " Modelo: Fake Nobreak                 Firmware: 2.3"},
      {12, " Tensao de Entrada:   221.5 V"},
      {13, " Tensao de Saida:     119.8 V"},
      {14, " Frequencia de Saida:  59.9 Hz"},
      {15, " Potencia de Saida:   42.00 %"},
      {16, " Tensao de Bateria:    13.6 V"},
      {17, " Carga de Bateria:    87.00 %"},
      {18, " Temperatura:          31.5 oC"},
  };
  for (const auto& [row, text] : rows) EXPECT_TRUE(term.WaitRow(row, text)) << term.Dump();
}

// Drives F2, F3, F1 and ESC against a monitor that shows the fake unit.
void DriveTheMonitor(const Terminal& term, uint32_t port, bool canSwitch) {
  ASSERT_TRUE(RowMatches(term, 10, " Status: Modo Rede - Rede Eletrica Normal")) << term.Dump();
  ExpectFakeValues(term);

  term.Key("F2");
  EXPECT_TRUE(RowMatches(term, 10, " Status: Modo Rede - Rede Eletrica Normal - Cont\\.Regress: 00:(10:00|09:[0-5][0-9])"))
      << term.Dump();
  EXPECT_EQ(term.Row(20), "") << "a command carried out needs no line";
  term.Key("F3");
  EXPECT_TRUE(RowMatches(term, 10, " Status: Modo Rede - Rede Eletrica Normal")) << term.Dump();

  if (canSwitch) {
    // Another server: nobody listens there, so nothing communicates.
    term.Key("F1");
    ASSERT_TRUE(term.WaitRow(23, " Digite o endereco IP:")) << term.Dump();
    term.Answer("127.0.0.1");
    ASSERT_TRUE(term.WaitRow(23, " Digite o numero da Porta TCP:")) << term.Dump();
    term.Answer(std::to_string(FreePort()));
    EXPECT_TRUE(RowMatches(term, 5, " Host: remotehost +IP: 127\\.0\\.0\\.1:[0-9]+ +Versao: Desconhecida")) << term.Dump();
    EXPECT_TRUE(term.WaitRow(10, " Status: Sem comunicacao")) << term.Dump();
    // And back.
    term.Key("F1");
    ASSERT_TRUE(term.WaitRow(23, " Digite o endereco IP:")) << term.Dump();
    term.Answer("127.0.0.1");
    ASSERT_TRUE(term.WaitRow(23, " Digite o numero da Porta TCP:")) << term.Dump();
    term.Answer(std::to_string(port));
    EXPECT_TRUE(RowMatches(term, 5, " Host: remotehost +IP: 127\\.0\\.0\\.1:" + std::to_string(port) +
                                        " +Versao: [0-9.]+"))
        << term.Dump();
    EXPECT_TRUE(RowMatches(term, 10, " Status: Modo Rede - Rede Eletrica Normal")) << term.Dump();
  }

  term.Key("Escape");
  EXPECT_EQ(term.WaitExit(), 0) << term.Err();
}

#ifdef KOR_HAVE_PWRCLI
// The server of PrepareServer, followed through the network client library.
void FollowThroughPwrcli(const Install& inst, uint32_t port, const std::string& allow = "127.0.0.1") {
  PrepareServer(inst, port, allow);
  inst.Link(KOR_STAGE_DIR "/pwrcli.so", "pwrcli.so");
  contest::WriteFile(inst.Dir() + "pwrcli.cfg",
                     "[CLILIST]\n0 = servidor;127.0.0.1;" + std::to_string(port) + "\n[PWRCLI]\nLIBNAME = pwrcli\n");
}

TEST(CkorcliServer, FollowsTheMonitorServerThroughPwrcli) {
  Install inst;
  const uint32_t port = FreePort();
  FollowThroughPwrcli(inst, port);
  Korsrv korsrv(inst);
  ASSERT_TRUE(korsrv.Started()) << korsrv.Output();
  Terminal term(inst.Dir(), {inst.Program("ckorcli")}, inst.Env());
  ASSERT_TRUE(RowMatches(term, 5, " Host: servidor +IP: 127\\.0\\.0\\.1:" + std::to_string(port) + " +Versao: [0-9.]+"))
      << term.Dump();
  DriveTheMonitor(term, port, true);
}

// A command the server refuses (this computer is not in its ALLOW list) is shown as
// refused; the countdown does not start. A server that does not answer is told apart.
TEST(CkorcliServer, ShowsACommandTheServerRefused) {
  Install inst;
  const uint32_t port = FreePort();
  FollowThroughPwrcli(inst, port, "192.0.2.1");
  Korsrv korsrv(inst);
  ASSERT_TRUE(korsrv.Started()) << korsrv.Output();
  Terminal term(inst.Dir(), {inst.Program("ckorcli")}, inst.Env());
  ASSERT_TRUE(RowMatches(term, 10, " Status: Modo Rede - Rede Eletrica Normal")) << term.Dump();
  for (const char* key : {"F2", "F3", "F4"}) {
    term.Key(key);
    EXPECT_TRUE(term.WaitRow(20, std::string(" Comando ") + key +
                                     " recusado pelo servidor (veja ALLOW em pwrsrv.cfg e tcpipsrv.log)."))
        << term.Dump();
  }
  EXPECT_TRUE(term.WaitRow(10, " Status: Modo Rede - Rede Eletrica Normal")) << term.Dump();
  EXPECT_NE(contest::ReadFile(inst.Dir() + "000/tcpipsrv.log").find("127.0.0.1"), std::string::npos);
  // Another server, where nobody listens.
  term.Key("F1");
  ASSERT_TRUE(term.WaitRow(23, " Digite o endereco IP:")) << term.Dump();
  term.Answer("127.0.0.1");
  ASSERT_TRUE(term.WaitRow(23, " Digite o numero da Porta TCP:")) << term.Dump();
  term.Answer(std::to_string(FreePort()));
  EXPECT_TRUE(term.WaitRow(10, " Status: Sem comunicacao")) << term.Dump();
  term.Key("F2");
  EXPECT_TRUE(term.WaitRow(20, " Comando F2 sem resposta: o servidor nao foi alcancado.")) << term.Dump();
  term.Key("Escape");
  EXPECT_EQ(term.WaitExit(), 0) << term.Err();
}
#endif

#ifdef KOR_HAVE_LOCALCLI
TEST(CkorcliServer, RunsTheMonitorItselfThroughLocalcli) {
  Install inst;
  const uint32_t port = FreePort();
  PrepareServer(inst, port);
  inst.Link(KOR_STAGE_DIR "/localcli.so", "localcli.so");
  // The embedded shutdown agent shuts nothing down here, and finds only
  // recording stand-ins for the commands it could run.
  contest::WriteFile(inst.Dir() + "pwrcli.cfg",
                     "[CLILIST]\n0 = servidor;127.0.0.1;" + std::to_string(port) +
                         "\n[PWRCLI]\nLIBNAME = localcli\n[SHUTSRV]\nSYSTEMSHUTDOWN = 0\nSYSTEMHIBERNATE = 0\n");
  const std::string bin = inst.Root() + "bin/";
  const std::string calls = inst.Root() + "commands.log";
  fs::create_directories(bin);
  for (const char* command : {"shutdown", "wall", "notify-send"}) {
    contest::WriteFile(bin + command, std::string("#!/bin/sh\nexec " KOR_SOURCE_DIR "/testing/fakecmds/record ") +
                                          calls + " " + command + " \"$@\"\n");
    fs::permissions(bin + command, fs::perms::owner_all);
  }
  Terminal term(inst.Dir(), {inst.Program("ckorcli")}, inst.Env({{"PATH", bin + ":/usr/bin:/bin"}}));
  ASSERT_TRUE(RowMatches(term, 5, " Host: servidor +IP: 127\\.0\\.0\\.1:" + std::to_string(port) +
                                      " +Versao: [0-9.]+"))
      << term.Dump();
  DriveTheMonitor(term, port, false);
  EXPECT_EQ(contest::ReadFile(calls), "");
}
#endif

}  // namespace
