// ckorcli in a real terminal, over the shared fake client library (named by
// LIBNAME in pwrcli.cfg), whose servers report a scripted state and journal
// every start, stop, state read and command.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console_helper.h"
#include "osinfo.h"
#include "procstat.h"

using contest::Install;
using contest::Terminal;

namespace {

// The expected rows put a blank before these 79 stars, so a ruled line takes up 80 columns in all.
const std::string kStars(79, '*');

// A row built from texts at their columns, trailing blanks removed.
std::string Row(std::initializer_list<std::pair<int, std::string>> parts) {
  // Starts empty and grows from left to right: {1, "Tensao de Bateria:"} gives 19 characters, then
  // {23, "N/A"} first pads the row to 23 and ends it at 26.
  std::string row;
  for (const auto& [col, text] : parts) {
    if (static_cast<int>(row.size()) < col) row.resize(static_cast<size_t>(col), ' ');
    // The count covers just the characters already there, so a part overwrites what it overlaps
    // and appends the rest; on a freshly padded row it is 0.
    row.replace(static_cast<size_t>(col), std::min(text.size(), row.size() - static_cast<size_t>(col)), text);
  }
  // Terminal cuts trailing blanks from the rows it captures, so an expected row has to lose them
  // too or the comparison would fail.
  const size_t end = row.find_last_not_of(' ');
  return end == std::string::npos ? "" : row.substr(0, end + 1);
}

// Splits at newlines and keeps a last line that has none. An empty journal gives an empty vector,
// on which front() and back() must not be called.
std::vector<std::string> JournalLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = contest::ReadFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

int Count(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const std::string& l : lines) n += l == line;
  return n;
}

// Gives each test an installation of its own, whose pwrcli.cfg names the fake library and one
// server, srv1. A test steers the fake through the script file and checks what ckorcli asked of it
// through the journal file.
class CkorcliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link's name without ".so" has to equal LIBNAME in the configuration written next.
    inst_.Link(KOR_FAKE_PWRCLI, "fakepwrcli.so");
    contest::WriteFile(inst_.Dir() + "pwrcli.cfg",
                       "[CLILIST]\n0 = srv1;127.0.0.1;4375\n[PWRCLI]\nLIBNAME = fakepwrcli\n");
    script_ = inst_.Root() + "fake.script";
    journal_ = inst_.Root() + "fake.journal";
    // An empty script leaves the fake at its own state: on battery, with a failure and a countdown
    // of five minutes.
    contest::WriteFile(script_, "");
  }

  // The fake is loaded into ckorcli's process, so it learns both paths from the environment that
  // ckorcli is started with.
  std::map<std::string, std::string> Env() const {
    return inst_.Env({{"FAKEPWRCLI_SCRIPT", script_}, {"FAKEPWRCLI_JOURNAL", journal_}});
  }

  std::unique_ptr<Terminal> Start() {
    auto term = std::make_unique<Terminal>(inst_.Dir(), std::vector<std::string>{inst_.Program("ckorcli")}, Env());
    // Seeing the help row proves that the monitor is up, not that the other rows are drawn, so
    // tests still wait for the rows they check. It is an EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(term->WaitRow(22, kHelp)) << term->Dump();
    return term;
  }

  // The text is the whole script, not an addition: a setting from an earlier call is gone unless
  // it is repeated. It may be called while ckorcli runs.
  void Script(const std::string& text) { contest::ReplaceFile(script_, text); }
  std::vector<std::string> Journal() const { return JournalLines(journal_); }

  static inline const std::string kHelp =
      " ESC: Sair | F1: Alterar Host | F2: Shutdown Imediato | F3: Cancelar Shutdown";

  // The script and journal lie under this tree and vanish with it. A test's local Terminal is
  // destroyed before the fixture, so the program is gone by the time its directory is removed.
  Install inst_;
  std::string script_;
  std::string journal_;
};

TEST_F(CkorcliTest, ShowsTheRowsOfACommunicatingUps) {
  auto term = Start();
  // The fake reports every other capability: input voltage, frequency and
  // temperature are measured, the other four are not.
  const std::vector<std::pair<int, std::string>> expected = {
      {1, " " + kStars},
      {2, " Korvalent Console Teste"},
      {3, " " + GetOSVersion()},
      {4, " " + kStars},
      {5, Row({{1, "Host: "}, {7, "srv1"}, {25, "IP: "}, {29, "127.0.0.1:4375"}, {48, "Versao: "}, {56, "6.3"}})},
      {6, " OS: Linux fake 6.1"},
      {7, " " + kStars},
      {8, Row({{1, "Modelo: "}, {9, "Fake UPS"}, {38, "Firmware: "}, {48, "2.0"}})},
      {9, " " + kStars},
      {10, " Status: Modo Bateria - Falha - Cont.Regress: 00:05:00"},
      {11, " " + kStars},
      {12, Row({{1, "Tensao de Entrada:"}, {22, "127.3 V"}})},
      {13, Row({{1, "Tensao de Saida:"}, {22, " N/A"}})},
      {14, Row({{1, "Frequencia de Saida:"}, {23, "60.0 Hz"}})},
      {15, Row({{1, "Potencia de Saida:"}, {22, " N/A"}})},
      {16, Row({{1, "Tensao de Bateria:"}, {23, "N/A"}})},
      {17, Row({{1, "Carga de Bateria:"}, {22, " N/A"}})},
      {18, Row({{1, "Temperatura:"}, {22, " 00.0 oC"}})},
      {21, " " + kStars},
      {22, kHelp},
      {23, "             F4: Reinicia Servico de Monitoramento    | F5: Refresh"},
  };
  // The list begins at row 1, so index 9 is row 10, the status. If it never appears the test stops
  // here instead of waiting in vain for every other row.
  ASSERT_TRUE(term->WaitRow(10, expected[9].second)) << term->Dump();
  // The screen is drawn row by row: each row is waited for.
  for (const auto& [row, text] : expected) EXPECT_TRUE(term->WaitRow(row, text)) << "row " << row << term->Dump();
  const std::vector<std::string> journal = Journal();
  // front() on an empty vector is undefined, hence the fatal check first.
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.front(), "CliStart2 127.0.0.1 4375 srv1");
}

TEST_F(CkorcliTest, ShowsTheNotCommunicatingTextsForALostServer) {
  // Written before the program starts, so no connected state is drawn first.
  Script("connected.0=0\n");
  auto term = Start();
  ASSERT_TRUE(term->WaitRow(10, " Status: Sem comunicacao")) << term->Dump();
  // The name and address come from pwrcli.cfg and stay; what the server would report turns into
  // "Desconhecido" texts and zeros, also for the values that a connected fake shows as N/A.
  const std::vector<std::pair<int, std::string>> expected = {
      {5, Row({{1, "Host: "}, {7, "srv1"}, {25, "IP: "}, {29, "127.0.0.1:4375"}, {48, "Versao: "}, {56, "Desconhecida"}})},
      {6, " OS: Desconhecido"},
      {8, Row({{1, "Modelo: "}, {9, "Desconhecido"}, {38, "Firmware: "}, {48, "Desconhecido"}})},
      {12, Row({{1, "Tensao de Entrada:"}, {22, "000.0 V"}})},
      {13, Row({{1, "Tensao de Saida:"}, {22, "000.0 V"}})},
      {14, Row({{1, "Frequencia de Saida:"}, {22, " 00.0 Hz"}})},
      {15, Row({{1, "Potencia de Saida:"}, {22, "000.0 %"}})},
      {16, Row({{1, "Tensao de Bateria:"}, {22, " 00.0 V"}})},
      {17, Row({{1, "Carga de Bateria:"}, {22, "000.0 %"}})},
      {18, Row({{1, "Temperatura:"}, {22, " 00.0 oC"}})},
  };
  // The screen is drawn row by row: each row is waited for.
  for (const auto& [row, text] : expected) EXPECT_TRUE(term->WaitRow(row, text)) << "row " << row << term->Dump();
}

TEST_F(CkorcliTest, FollowsTheStateAtEachRefresh) {
  auto term = Start();
  ASSERT_TRUE(term->WaitText("Cont.Regress: 00:05:00")) << term->Dump();
  // The time is in milliseconds: 3725000 is 3725 s, that is 3600 + 2 * 60 + 5, shown as 01:02:05.
  Script("timer.0=0 3725000\n");
  EXPECT_TRUE(term->WaitRow(10, " Status: Modo Bateria - Falha - Cont.Regress: 01:02:05")) << term->Dump();
  Script("timer.0=none\n");
  // WaitRow compares the whole row, so this passes only once the countdown text has been erased,
  // not merely left unchanged.
  EXPECT_TRUE(term->WaitRow(10, " Status: Modo Bateria - Falha")) << term->Dump();
  Script("connected.0=0\n");
  EXPECT_TRUE(term->WaitRow(10, " Status: Sem comunicacao")) << term->Dump();
  EXPECT_TRUE(term->WaitRow(12, Row({{1, "Tensao de Entrada:"}, {22, "000.0 V"}}))) << term->Dump();
}

TEST_F(CkorcliTest, F2StartsAndF3CancelsTheManualCountdown) {
  // Without a countdown at the start, the one seen after F2 can only come from that key.
  Script("timer.0=none\n");
  auto term = Start();
  ASSERT_TRUE(term->WaitRow(10, " Status: Modo Bateria - Falha")) << term->Dump();
  term->Key("F2");
  // The fake's manual countdown: countdown 0 from 20 s, counting in real time.
  EXPECT_TRUE(term->WaitText(" - Falha - Cont.Regress: 00:00:1")) << term->Dump();
  // One key press must send one command; the countdown on the screen shows that it has arrived.
  EXPECT_EQ(Count(Journal(), "PWRSrvSetLimitTimerManual 0"), 1);
  term->Key("F3");
  EXPECT_TRUE(term->WaitRow(10, " Status: Modo Bateria - Falha")) << term->Dump();
  EXPECT_EQ(Count(Journal(), "PWRSrvCancelLimitTimer 0"), 1);
}

TEST_F(CkorcliTest, F1FollowsAnotherServer) {
  auto term = Start();
  term->Key("F1");
  ASSERT_TRUE(term->WaitRow(23, " Digite o endereco IP:")) << term->Dump();
  term->Answer("10.1.2.3");
  ASSERT_TRUE(term->WaitRow(23, " Digite o numero da Porta TCP:")) << term->Dump();
  term->Answer("8080");
  // F1 asks for no name, so the new server appears under the fixed name "remotehost".
  ASSERT_TRUE(term->WaitRow(5, Row({{1, "Host: "}, {7, "remotehost"}, {25, "IP: "}, {29, "10.1.2.3:8080"},
                                    {48, "Versao: "}, {56, "6.3"}})))
      << term->Dump();
  // The prompts used this row; the key help has to be back once both answers are in.
  EXPECT_TRUE(term->WaitRow(23, "             F4: Reinicia Servico de Monitoramento    | F5: Refresh"));
  const std::vector<std::string> journal = Journal();
  // The switch stops the running client once and starts one for the new address.
  EXPECT_EQ(Count(journal, "CliStop"), 1);
  EXPECT_EQ(Count(journal, "CliStart2 10.1.2.3 8080 remotehost"), 1);
}

TEST_F(CkorcliTest, F1WithABadAddressOrPortChangesNothing) {
  struct Case {
    const char* address;
    const char* port;  // nullptr: no port is asked for
  };
  // A bad address ends the dialogue before the port is asked for. The ports 0 and 65536 lie just
  // outside the valid range of 1 to 65535.
  const Case cases[] = {
      {"10.1.2", nullptr}, {"10.1.2.300", nullptr}, {"host.example", nullptr}, {"", nullptr},
      {"10.1.2.3", "0"},   {"10.1.2.3", "65536"},   {"10.1.2.3", "abc"},     {"10.1.2.3", "-80"},
  };
  auto term = Start();
  const std::string host =
      Row({{1, "Host: "}, {7, "srv1"}, {25, "IP: "}, {29, "127.0.0.1:4375"}, {48, "Versao: "}, {56, "6.3"}});
  ASSERT_TRUE(term->WaitRow(5, host)) << term->Dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " / " + (c.port ? c.port : "-"));
    term->Key("F1");
    ASSERT_TRUE(term->WaitRow(23, " Digite o endereco IP:")) << term->Dump();
    term->Answer(c.address);
    if (c.port) {
      ASSERT_TRUE(term->WaitRow(23, " Digite o numero da Porta TCP:")) << term->Dump();
      term->Answer(c.port);
    }
    // The dialogue must be over before the next round, or its F1 would go to a prompt that is
    // still open.
    ASSERT_TRUE(term->WaitRow(23, "             F4: Reinicia Servico de Monitoramento    | F5: Refresh"))
        << term->Dump();
    EXPECT_TRUE(term->WaitRow(5, host)) << term->Dump();
  }
  const std::vector<std::string> journal = Journal();
  EXPECT_EQ(Count(journal, "CliStop"), 0);
  EXPECT_EQ(journal.front(), "CliStart2 127.0.0.1 4375 srv1");
  // Counts by prefix, so a start for any server shows up; the only one allowed is that of the
  // program's own start.
  int starts = 0;
  for (const std::string& line : journal) starts += line.rfind("CliStart2", 0) == 0;
  EXPECT_EQ(starts, 1);
}

TEST_F(CkorcliTest, F1TakesNoMoreThanTheFieldHolds) {
  auto term = Start();
  term->Key("F1");
  ASSERT_TRUE(term->WaitRow(23, " Digite o endereco IP:")) << term->Dump();
  // Far more than an address needs. The screen must survive it and the monitor must still obey
  // Escape, with exit status 0.
  term->Type(std::string(400, '7'));
  term->Key("Enter");
  ASSERT_TRUE(term->WaitRow(22, kHelp)) << term->Dump();
  term->Key("Escape");
  EXPECT_EQ(term->WaitExit(), 0) << term->Err();
}

// Between refreshes the monitor waits for a key without spinning: idle it costs
// next to no processor time, and a key still takes effect at once.
TEST_F(CkorcliTest, CostsNextToNothingWhileIdle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own work makes a cost bound meaningless";
#endif
  auto term = Start();
  // Lets the start-up work finish, so that it does not count as idle cost.
  ASSERT_TRUE(term->WaitRow(10, " Status: Modo Bateria - Falha - Cont.Regress: 00:05:00")) << term->Dump();
  const pid_t pid = term->ProgramPid();
  ASSERT_GT(pid, 0);
  korinst::CpuMeter meter(pid);
  ASSERT_TRUE(meter.Start());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double share = meter.Sample();
  // A monitor that ended costs nothing either: the figure counts only while it runs.
  ASSERT_TRUE(korinst::Alive(pid)) << "the monitor ended while idle";
  // A negative figure would pass the upper bound below, so it is ruled out first.
  ASSERT_GE(share, 0.0) << "the monitor's processor time could not be read";
  // 0.005 of one core over 10 s is 50 ms of processor time.
  EXPECT_LT(share, 0.005) << "share of one core over 10 s";
  term->Key("F2");
  // F2 counts from 20 s, so its text begins with 00:00:, which the 00:05:00 shown before cannot
  // match.
  EXPECT_TRUE(term->WaitText(" - Falha - Cont.Regress: 00:00:")) << term->Dump();
  term->Key("Escape");
  EXPECT_EQ(term->WaitExit(), 0) << term->Err();
}

TEST_F(CkorcliTest, EscEndsWithStatusZeroAfterStoppingTheClient) {
  auto term = Start();
  term->Key("Escape");
  EXPECT_EQ(term->WaitExit(), 0) << term->Err();
  // The pane outlives the program, so the line printed before the monitor's screen can still be
  // read after the exit.
  EXPECT_TRUE(term->WaitRow(0, "Carregando Cliente de Monitoramento. Aguarde...")) << term->Dump();
  // Read after the exit, when nothing more can be added: stopping the client is the last call
  // made.
  EXPECT_EQ(Journal().back(), "CliStop");
  EXPECT_EQ(term->Err(), "");
}

TEST_F(CkorcliTest, StartUpFailuresEndWithOneLineAndStatusOne) {
  struct Case {
    const char* name;
    std::string pwrcliCfg;
    std::map<std::string, std::string> env;
    bool removeKorcfg;
    std::string err;
  };
  // The server list is the same in each case, so a failure comes from the library or its start,
  // not from a missing server.
  const std::string list = "[CLILIST]\n0 = srv1;127.0.0.1;4375\n";
  // Without LIBNAME the name pwrcli is used, and no such library is linked here. The last case
  // names a file that does exist, as the tree's directory is called inst, so it is the path in the
  // name that is refused.
  const Case cases[] = {
      {"no korcfg", list + "[PWRCLI]\nLIBNAME = fakepwrcli\n", {}, true, "Error loading korcfg library.\n"},
      {"no client library", list + "[PWRCLI]\nLIBNAME = nosuchcli\n", {}, false, "Error loading nosuchcli library.\n"},
      {"default client library missing", list, {}, false, "Error loading pwrcli library.\n"},
      {"client does not start", list + "[PWRCLI]\nLIBNAME = fakepwrcli\n", {{"FAKEPWRCLI_START", "fail"}}, false,
       "Error starting pwrcli.\n"},
      {"library name with a path", list + "[PWRCLI]\nLIBNAME = ../inst/fakepwrcli\n", {}, false,
       "Error loading ../inst/fakepwrcli library (not a library name).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new tree, so korcfg.so, removed in the first, is there again in the next.
    Install inst;
    inst.Link(KOR_FAKE_PWRCLI, "fakepwrcli.so");
    if (c.removeKorcfg) std::remove((inst.Dir() + "korcfg.so").c_str());
    contest::WriteFile(inst.Dir() + "pwrcli.cfg", c.pwrcliCfg);
    const contest::RunResult r = contest::Run({inst.Program("ckorcli")}, inst.Env(c.env));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "Carregando Cliente de Monitoramento. Aguarde...\n");
  }
}

// A terminal that is gone (hung up, the program ignoring SIGHUP as under nohup)
// ends the monitor with a reason, instead of a loop on reads that fail at once.
TEST_F(CkorcliTest, AGoneTerminalEndsTheMonitor) {
  // The last argument makes run.sh ignore the hangup signal; an ignored signal stays ignored in
  // the programs it starts.
  Terminal term(inst_.Dir(), {inst_.Program("ckorcli")}, Env(), 80, 24, true);
  ASSERT_TRUE(term.WaitRow(22, kHelp)) << term.Dump();
  // From here on there is no screen to ask for. The exit status and error text are still
  // available, because they come from files.
  term.HangUp();
  EXPECT_EQ(term.WaitExit(60000), 1);
  EXPECT_EQ(term.Err(), "ckorcli: the terminal cannot be read any more.\n");
}

}  // namespace
