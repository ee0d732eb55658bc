// ckorcfg in a real terminal: the five screens answered by keys, the settings
// of UPS directory 000, the family description files of 000 and default, a
// fake korsrv.sh that records how it was run, and the restart of the real
// monitor daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "brokenmedium.h"
#include "console_helper.h"
#include "korinst.h"

using contest::Install;
using contest::Terminal;

namespace {

const std::string kStars(79, '*');

// Every family that has description files (11 has none and is never moved).
const int kFamilies[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15};

std::string On(int f) {
  char name[32];
  std::snprintf(name, sizeof name, "upscfg%02d.cfg", f);
  return name;
}

std::string Off(int f) {
  char name[32];
  std::snprintf(name, sizeof name, "_upscfg%02d.cfgx", f);
  return name;
}

// Names and contents of every file of a directory.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : contest::List(dir)) files[name] = contest::ReadFile(dir + name);
  return files;
}

// Switches the families' files of both directories: on for the listed ones, off for the rest.
void SetFamilies(const Install& inst, const std::set<int>& on) {
  for (const std::string& dir : {inst.Dir() + "000/", inst.Dir() + "default/"}) {
    for (int f : kFamilies) {
      const bool isOn = contest::Exists(dir + On(f));
      if (on.count(f) && !isOn) std::rename((dir + Off(f)).c_str(), (dir + On(f)).c_str());
      if (!on.count(f) && isOn) std::rename((dir + On(f)).c_str(), (dir + Off(f)).c_str());
    }
  }
}

// What the recording korsrv.sh says: no monitor is started by it.
const char kNoMonitor[] = "korsrv.sh (test): nothing started";

// UPS directory 000 from the templates and a korsrv.sh that records its runs
// in restart.log beside the installation and fails; the path of that log.
std::string Prepare(const Install& inst) {
  inst.AddUps("000");
  const std::string log = inst.Root() + "restart.log";
  contest::WriteFile(inst.Dir() + "korsrv.sh", "#!/bin/sh\n" KOR_SOURCE_DIR "/testing/fakecmds/record " + log +
                                                   " \"$@\"\necho '" + kNoMonitor + "' >&2\nexit 1\n");
  chmod((inst.Dir() + "korsrv.sh").c_str(), 0755);
  return log;
}

const char kNotRestarted[] = "  Configuracoes salvas, mas o Servico de Monitoramento nao reiniciou:";

class CkorcfgTest : public ::testing::Test {
 protected:
  void SetUp() override { restartLog_ = Prepare(inst_); }

  std::unique_ptr<Terminal> Start() {
    auto term =
        std::make_unique<Terminal>(inst_.Dir(), std::vector<std::string>{inst_.Program("ckorcfg")}, inst_.Env());
    EXPECT_TRUE(term->WaitRow(10, "  Digite o numero da porta TCP a ser atribuida")) << term->Dump();
    return term;
  }

  // Answers screen 1 and waits for the model list.
  void AnswerPort(Terminal& term, const std::string& answer) {
    term.Answer(answer);
    ASSERT_TRUE(term.WaitRow(10, "  Escolha o modelo do equipamento monitorado:")) << term.Dump();
  }

  // The list position shown on screen 2 for a type name.
  std::string Position(Terminal& term, const std::string& name) {
    const std::regex entry("(\\d+): " + name + "( |$)");
    for (const std::string& row : term.Screen()) {
      std::smatch m;
      if (std::regex_search(row, m, entry)) return m[1];
    }
    ADD_FAILURE() << name << " is not listed\n" << term.Dump();
    return "";
  }

  void AnswerModel(Terminal& term, const std::string& answer) {
    term.Answer(answer);
    ASSERT_TRUE(term.WaitRow(10, "  Escolha a porta de comunicacao:")) << term.Dump();
  }

  void AnswerComm(Terminal& term, const std::string& answer) {
    term.Answer(answer);
    ASSERT_TRUE(term.WaitRow(10, "  Habilitar o Log de Historico (S,N)?")) << term.Dump();
  }

  void AnswerHistory(Terminal& term, const std::string& answer) {
    term.Answer(answer);
    ASSERT_TRUE(term.WaitRow(10, "  Resumo das configuracoes:")) << term.Dump();
  }

  std::string Setting(const std::string& section, const std::string& key) {
    return contest::IniValue(inst_.Dir() + "000/pwrsrv.cfg", section, key);
  }

  Install inst_;
  std::string restartLog_;
};

TEST_F(CkorcfgTest, ShowsTheHeaderAndTheTypeListInTheTerminal) {
  auto term = Start();
  const std::vector<std::string> screen = term->Screen();
  EXPECT_EQ(screen.at(1), " " + kStars);
  EXPECT_EQ(screen.at(2), " Korvalent - Configuração do Servidor de Monitoração");
  EXPECT_EQ(screen.at(3), " " + kStars);
  EXPECT_EQ(screen.at(5), " Korvalent Console Teste");
  EXPECT_EQ(screen.at(8), " " + kStars);
  EXPECT_EQ(screen.at(11), "  ao primeiro equipamento monitorado (default = 4375):");
  AnswerPort(*term, "");
  for (const char* name : {"Auto", "Pavlet \\(contato seco\\)", "Vesk 600/1200", "Lumora 800 a 5000",
                           "Lumora G 1400/2200 Bivolt", "Halvereth Estabilizador"})
    EXPECT_NE(Position(*term, name), "");
  std::set<std::string> positions;
  for (const std::string& row : term->Screen()) {
    static const std::regex entry("(\\d+): ");
    for (std::sregex_iterator it(row.begin(), row.end(), entry), end; it != end; ++it) positions.insert((*it)[1]);
  }
  EXPECT_EQ(positions.size(), 11u);
  EXPECT_TRUE(positions.count("1") && positions.count("11"));
}

TEST_F(CkorcfgTest, UnderTheCLocaleTheTitleIsSpeltWithoutItsAccents) {
  // A terminal of plain ASCII cannot show the accented letters: they lose their accents
  // rather than the letters.
  for (const char* locale : {"C", "POSIX"}) {
    SCOPED_TRACE(locale);
    Terminal term(inst_.Dir(), {inst_.Program("ckorcfg")}, inst_.Env({{"LANG", locale}}));
    ASSERT_TRUE(term.WaitRow(10, "  Digite o numero da porta TCP a ser atribuida")) << term.Dump();
    EXPECT_EQ(term.Screen().at(2), " Korvalent - Configuracao do Servidor de Monitoracao") << term.Dump();
  }
}

TEST_F(CkorcfgTest, AListLongerThanTheTerminalIsShownInColumns) {
  // Sixteen types do not fit one column of a 24-row terminal: every one is still shown.
  std::string list = "[UPSTYPE]\n";
  for (int i = 0; i < 16; ++i) list += std::to_string(i) + " = Tipo " + std::to_string(i) + ";probeups;a;b;-1\n";
  contest::WriteFile(inst_.Dir() + "upstype.cfg", list);
  auto term = Start();
  AnswerPort(*term, "");
  std::set<std::string> positions;
  for (const std::string& row : term->Screen()) {
    static const std::regex entry("(\\d+): Tipo ");
    for (std::sregex_iterator it(row.begin(), row.end(), entry), end; it != end; ++it) positions.insert((*it)[1]);
  }
  EXPECT_EQ(positions.size(), 16u) << term->Dump();
  EXPECT_TRUE(positions.count("1") && positions.count("16"));
}

TEST_F(CkorcfgTest, StoresTheAnswersSwitchesTheFamilyFilesAndRestarts) {
  struct Case {
    std::string model;
    std::set<int> before;  // families switched on at the start
    std::string port, comm, history;
    std::set<int> after;
    std::map<std::string, std::string> stored;  // "SECTION.KEY" -> value
    std::vector<std::string> summary;
  };
  const std::set<int> all(std::begin(kFamilies), std::end(kFamilies));
  const Case cases[] = {
      {"Vesk 600/1200", all, "5000", "100", "n", {3},
       {{"UPS.UPSTYPE", "2"}, {"UPS.UPSDL", "veskdrv"}, {"UPS.COMMDL", "hidlink"}, {"UPS.COMMPORT", "1"},
        {"UPS.HISTLOG", "0"}, {"TCPIP.PORT", "5000"}},
       {"    Porta TCP: 5000", "    Modelo do equipamento: Vesk 600/1200", "    Porta de comunicacao: USB",
        "    Log de Historico desabilitado"}},
      // A Lumora unit may report any family of its line: all five files stay on.
      {"Lumora 800 a 5000", {6}, "65535", "0", "S", {1, 2, 7, 8, 9},
       {{"UPS.UPSTYPE", "3"}, {"UPS.UPSDL", "lumoradrv"}, {"UPS.COMMDL", "rs232"}, {"UPS.COMMPORT", "1"},
        {"UPS.HISTLOG", "1"}, {"TCPIP.PORT", "65535"}},
       {"    Porta TCP: 65535", "    Modelo do equipamento: Lumora 800 a 5000",
        "    Porta de comunicacao: Serial (/dev/ttyS0)", "    Log de Historico habilitado"}},
      // Auto-detection may find any family.
      {"Auto", {3}, "", "99", "", all,
       {{"UPS.UPSTYPE", "0"}, {"UPS.UPSDL", "probeups"}, {"UPS.COMMDL", "rs232"}, {"UPS.COMMPORT", "100"},
        {"UPS.HISTLOG", "1"}, {"TCPIP.PORT", "4375"}},
       {"    Porta TCP: 4375", "    Modelo do equipamento: Auto", "    Porta de comunicacao: Serial (/dev/ttyS99)",
        "    Log de Historico habilitado"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Install inst;
    const std::string restartLog = Prepare(inst);
    SetFamilies(inst, c.before);
    const std::string family11 = contest::ReadFile(inst.Dir() + "default/" + On(11));

    Terminal term(inst.Dir(), {inst.Program("ckorcfg")}, inst.Env());
    ASSERT_TRUE(term.WaitRow(10, "  Digite o numero da porta TCP a ser atribuida")) << term.Dump();
    AnswerPort(term, c.port);
    AnswerModel(term, Position(term, c.model));
    AnswerComm(term, c.comm);
    AnswerHistory(term, c.history);
    const std::vector<std::string> screen = term.Screen();
    for (size_t i = 0; i < c.summary.size(); ++i) EXPECT_EQ(screen.at(11 + i), c.summary[i]);
    EXPECT_EQ(screen.at(16), "  Tem certeza que deseja aplicar as configuracoes (S,N)?");
    term.Answer("s");
    // The restart itself is the next test's; this korsrv.sh starts nothing.
    ASSERT_TRUE(term.WaitRow(10, kNotRestarted)) << term.Dump();
    EXPECT_EQ(term.Row(12), std::string("    ") + kNoMonitor);
    EXPECT_EQ(term.Row(14), "  Pressione qualquer tecla para continuar...");
    term.Key("x");
    EXPECT_EQ(term.WaitExit(), 1) << term.Err();

    for (const auto& [key, value] : c.stored) {
      const size_t dot = key.find('.');
      EXPECT_EQ(contest::IniValue(inst.Dir() + "000/pwrsrv.cfg", key.substr(0, dot), key.substr(dot + 1)), value)
          << key;
    }
    for (const std::string& dir : {inst.Dir() + "000/", inst.Dir() + "default/"}) {
      for (int f : kFamilies) {
        const bool on = c.after.count(f) > 0;
        EXPECT_EQ(contest::Exists(dir + On(f)), on) << dir << On(f);
        EXPECT_EQ(contest::Exists(dir + Off(f)), !on) << dir << Off(f);
      }
    }
    EXPECT_EQ(contest::ReadFile(inst.Dir() + "default/" + On(11)), family11);
    EXPECT_EQ(contest::ReadFile(restartLog), "uid=0 restart\n");
  }
}

// The restart as the administrator meets it: korsrv.sh starts the real daemon
// (korsrv over pwrsrv.so and the file-driven driver fakeups.so, under a name of
// its own and with a lock directory of its own), and ckorcfg reports the monitor
// restarted only once it answers on the stored port; a port that another program
// holds ends with korsrv's reason on the screen, on standard error and status 1.
TEST(CkorcfgRestart, SaysRestartedOnlyWhenTheMonitorAnswers) {
  // The daemon leaves its starter (and the terminal): this process adopts and reaps it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  struct Case {
    const char* name;
    bool holdPort;
  };
  for (const Case& c : {Case{"free port", false}, Case{"port in use", true}}) {
    SCOPED_TRACE(c.name);
    Install inst;
    korinst::PortHolder holder;
    const int port = c.holdPort ? holder.port() : korinst::FreePort();
    ASSERT_GT(port, 0);
    for (const char* lib : {"pwrsrv.so", "fakeups.so"}) inst.Link(KOR_STAGE_DIR "/" + std::string(lib), lib);
    inst.Link(KOR_STAGE_DIR "/korsrv", "korsrv.host");
    const std::string ups = inst.AddUps("000");
    contest::WriteFile(inst.Dir() + "srvlist.cfg", "[SRVLIST]\n0 = 000\n");
    contest::WriteFile(ups + "pwrsrv.cfg",
                       "[UPS]\nUPSTYPE = 2\nUPSDL = fakeups\nCOMMDL = rs232\nCOMMPORT = 1\nHISTLOG = 0\n"
                       "NBSHUTDOWN = 0\nUPSFULLDISCH = -1\n[TCPIP]\nPORT = " + std::to_string(port) + "\n");
    contest::ReplaceFile(ups + "fakeups.state", "family=3\nmodel=9\nvInput=221.5\n");
    contest::WriteFile(inst.Dir() + "korsrv.sh", "#!/bin/sh\nexec \"" + inst.Dir() + "korsrv.host\"\n");
    chmod((inst.Dir() + "korsrv.sh").c_str(), 0755);
    const std::string lockDir = inst.Dir() + "lock";
    mkdir(lockDir.c_str(), 0755);

    {
      Terminal term(inst.Dir(), {inst.Program("ckorcfg")}, inst.Env({{"KOR_LOCK_DIR", lockDir}}));
      ASSERT_TRUE(term.WaitRow(10, "  Digite o numero da porta TCP a ser atribuida")) << term.Dump();
      for (const char* screen : {"  Escolha o modelo do equipamento monitorado:", "  Escolha a porta de comunicacao:",
                                 "  Habilitar o Log de Historico (S,N)?", "  Resumo das configuracoes:"}) {
        term.Answer("");
        ASSERT_TRUE(term.WaitRow(10, screen)) << term.Dump();
      }
      term.Answer("S");
      // The closing screen waits for a key.
      const std::string closing = c.holdPort ? kNotRestarted : "  Servico de Monitoramento reiniciado!";
      ASSERT_TRUE(term.WaitScreen(
          [&](const std::vector<std::string>& s) { return s.size() > 10 && s[10] == closing; }, 60000))
          << term.Dump();
      const std::string reason = "pwrsrv: the request port " + std::to_string(port) + " of " + ups +
                                 " cannot be opened (Address already in use).";
      if (c.holdPort) {
        // The whole reason is on the screen, wrapped, not cut at the screen's edge.
        ASSERT_TRUE(term.WaitText("Pressione qualquer tecla")) << term.Dump();
        std::string shown;
        const std::vector<std::string> screen = term.Screen();
        for (size_t row = 12; row < screen.size() && !screen[row].empty(); ++row)
          shown += (shown.empty() ? "" : " ") + screen[row].substr(screen[row].find_first_not_of(' '));
        EXPECT_NE(shown.find(reason), std::string::npos) << term.Dump();
      }
      term.Key("x");
      if (!c.holdPort) {
        EXPECT_EQ(term.WaitExit(60000), 0) << term.Dump() << term.Err();
        EXPECT_EQ(term.Err(), "");
      } else {
        EXPECT_EQ(term.WaitExit(60000), 1) << term.Dump() << term.Err();
        EXPECT_EQ(term.Err().rfind(std::string(kNotRestarted).substr(2) + "\n", 0), 0u) << term.Err();
        EXPECT_NE(term.Err().find(reason), std::string::npos) << term.Err();
      }
    }

    const pid_t daemon = std::atoi(contest::ReadFile(lockDir + "/korsrv").c_str());
    if (daemon > 0) {
      kill(daemon, SIGTERM);
      int status = 0;
      EXPECT_TRUE(contest::WaitUntil(
          [&] { return waitpid(daemon, &status, WNOHANG) == daemon || (kill(daemon, 0) != 0 && errno == ESRCH); },
          30000));
    }
  }
}

TEST_F(CkorcfgTest, CancelLeavesSettingsAndFamilyFilesAsTheyWere) {
  SetFamilies(inst_, {1, 2, 7, 8, 9});
  const auto ups = Snapshot(inst_.Dir() + "000/");
  const auto templates = Snapshot(inst_.Dir() + "default/");
  auto term = Start();
  AnswerPort(*term, "5000");
  AnswerModel(*term, Position(*term, "Vesk 600/1200"));
  AnswerComm(*term, "5");
  AnswerHistory(*term, "N");
  term->Answer("n");
  ASSERT_TRUE(term->WaitRow(20, "  Configurador cancelado!")) << term->Dump();
  EXPECT_EQ(term->Row(22), "  Pressione qualquer tecla para continuar...");
  term->Key("Enter");
  EXPECT_EQ(term->WaitExit(), 0) << term->Err();
  EXPECT_EQ(Snapshot(inst_.Dir() + "000/"), ups);
  EXPECT_EQ(Snapshot(inst_.Dir() + "default/"), templates);
  EXPECT_FALSE(contest::Exists(restartLog_));
}

// An answer a screen does not take is refused with a line saying why, and the screen is
// asked again (an empty answer keeps the setting); so is a serial port whose device does
// not exist.
TEST_F(CkorcfgTest, AnswersOutOfRangeAreRefusedAndAskedAgain) {
  std::remove(inst_.SerialDevice(5).c_str());
  const auto ups = Snapshot(inst_.Dir() + "000/");
  auto term = Start();
  struct Case {
    const char* prompt;  // row 10 of the screen
    const char* answer;
    std::string refusal;  // row 9 of the screen asked again
  };
  const char* port = "  Digite o numero da porta TCP a ser atribuida";
  const char* model = "  Escolha o modelo do equipamento monitorado:";
  const char* comm = "  Escolha a porta de comunicacao:";
  const char* history = "  Habilitar o Log de Historico (S,N)?";
  const Case cases[] = {
      {port, "70000", "  Porta TCP invalida: \"70000\"; digite um numero de 1 a 65535."},
      {port, "43x75", "  Porta TCP invalida: \"43x75\"; digite um numero de 1 a 65535."},
      {port, "", ""},
      {model, "12", "  Modelo invalido: \"12\"; digite um numero de 1 a 11."},
      {model, "0", "  Modelo invalido: \"0\"; digite um numero de 1 a 11."},
      {model, "", ""},
      {comm, "150", "  Porta de comunicacao invalida: \"150\"; digite 0..99 ou 100."},
      {comm, "5",
       "  A porta serial " + inst_.SerialDevice(5) + " nao existe; escolha outra."},
      {comm, "", ""},
      {history, "x", "  Resposta invalida: \"x\"; digite S ou N."},
      {history, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prompt) + " <- " + c.answer);
    ASSERT_TRUE(term->WaitRow(10, c.prompt)) << term->Dump();
    term->Answer(c.answer);
    if (c.refusal.empty()) continue;
    ASSERT_TRUE(term->WaitRow(9, c.refusal)) << term->Dump();
    EXPECT_EQ(term->Row(10), c.prompt);
  }
  ASSERT_TRUE(term->WaitRow(10, "  Resumo das configuracoes:")) << term->Dump();
  const std::vector<std::string> summary = {"    Porta TCP: 4375", "    Modelo do equipamento: Auto",
                                            "    Porta de comunicacao: Serial (/dev/ttyS1)",
                                            "    Log de Historico habilitado"};
  std::vector<std::string> screen = term->Screen();
  for (size_t i = 0; i < summary.size(); ++i) EXPECT_EQ(screen.at(11 + i), summary[i]);
  EXPECT_EQ(screen.at(9), "") << "a refusal stays with its screen";
  // A confirmation other than S or N is asked again.
  term->Answer("x");
  ASSERT_TRUE(term->WaitScreen([](const std::vector<std::string>& s) {
    return s.size() > 17 && s[16] == "  Tem certeza que deseja aplicar as configuracoes (S,N)?" && s[17] == "";
  })) << term->Dump();
  term->Answer("N");
  ASSERT_TRUE(term->WaitRow(20, "  Configurador cancelado!")) << term->Dump();
  term->Key("Enter");
  EXPECT_EQ(term->WaitExit(), 0);
  EXPECT_EQ(Snapshot(inst_.Dir() + "000/"), ups);
}

// Empty answers keep the stored serial port; when its device does not exist, the
// confirmation says so, whether the port is kept or another existing one is chosen.
TEST_F(CkorcfgTest, AKeptSerialPortWithoutItsDeviceIsToldAtTheConfirmation) {
  struct Case {
    const char* comm;  // the answer to the port screen
    bool warned;
  };
  const Case cases[] = {{"", true}, {"3", false}};
  std::remove(inst_.SerialDevice(1).c_str());  // COMMPORT 2, the stored setting
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("port answer \"") + c.comm + "\"");
    auto term = Start();
    AnswerPort(*term, "");
    AnswerModel(*term, "");
    AnswerComm(*term, c.comm);
    AnswerHistory(*term, "");
    ASSERT_TRUE(term->WaitRow(10, "  Resumo das configuracoes:")) << term->Dump();
    EXPECT_EQ(term->Row(9), c.warned ? "  Atencao: a porta serial " + inst_.SerialDevice(1) + " nao existe."
                                     : std::string())
        << term->Dump();
    term->Answer("N");
    ASSERT_TRUE(term->WaitRow(20, "  Configurador cancelado!")) << term->Dump();
    term->Key("Enter");
    EXPECT_EQ(term->WaitExit(), 0);
  }
}

// A terminal resized while an answer is typed keeps the answer going.
TEST_F(CkorcfgTest, AResizedTerminalDoesNotEndAnAnswer) {
  auto term = Start();
  term->Type("50");
  ASSERT_TRUE(term->WaitScreen([](const std::vector<std::string>& s) { return s.size() > 12 && s[12] == "  50"; }))
      << term->Dump();
  term->Resize(90, 30);
  ASSERT_TRUE(term->WaitScreen([](const std::vector<std::string>& s) { return s.size() == 30; })) << term->Dump();
  term->Type("00");
  EXPECT_TRUE(term->WaitRow(12, "  5000")) << term->Dump();
  EXPECT_EQ(term->Row(10), "  Digite o numero da porta TCP a ser atribuida");
  AnswerPort(*term, "");
  AnswerModel(*term, "");
  AnswerComm(*term, "");
  AnswerHistory(*term, "");
  EXPECT_EQ(term->Row(11), "    Porta TCP: 5000");
  term->Answer("N");
  ASSERT_TRUE(term->WaitRow(20, "  Configurador cancelado!")) << term->Dump();
  term->Key("Enter");
  EXPECT_EQ(term->WaitExit(), 0);
}

// An answer longer than its field is refused and the screen asked again: cut to the
// field it would be another valid answer (437500 the port 43750, model 111 model 11,
// port 1000 port 100, USB). Characters beyond one more than the field are not taken.
TEST_F(CkorcfgTest, AnswersLongerThanTheirFieldAreRefusedAndAskedAgain) {
  const auto ups = Snapshot(inst_.Dir() + "000/");
  auto term = Start();
  struct Case {
    const char* prompt;  // row 10 of the screen
    const char* typed;
    int answerRow;
    const char* shown;  // on the answer row before Enter
    int field;
  };
  const char* port = "  Digite o numero da porta TCP a ser atribuida";
  const char* model = "  Escolha o modelo do equipamento monitorado:";
  const char* comm = "  Escolha a porta de comunicacao:";
  const char* history = "  Habilitar o Log de Historico (S,N)?";
  const Case cases[] = {
      {port, "437500", 12, "437500", 5},
      {port, "43750000", 12, "437500", 5},
      {model, "111", -1, "111", 2},
      {comm, "1000", 13, "1000", 3},
      {history, "SN", 11, "SN", 1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.prompt) + " <- " + c.typed);
    ASSERT_TRUE(term->WaitRow(10, c.prompt)) << term->Dump();
    term->Type(c.typed);
    const bool shown = c.answerRow > 0 ? term->WaitRow(c.answerRow, std::string("  ") + c.shown)
                                       : term->WaitText(std::string(" ") + c.shown);
    ASSERT_TRUE(shown) << term->Dump();
    term->Answer("");
    ASSERT_TRUE(term->WaitRow(9, std::string("  Resposta longa demais: \"") + c.shown + "\"; digite no maximo " +
                                     std::to_string(c.field) + (c.field == 1 ? " caractere." : " caracteres.")))
        << term->Dump();
    EXPECT_EQ(term->Row(10), c.prompt);
    // The screen asked again keeps its setting on an empty answer and goes on.
    if (i + 1 == std::size(cases) || cases[i + 1].prompt != c.prompt) term->Answer("");
  }
  ASSERT_TRUE(term->WaitRow(10, "  Resumo das configuracoes:")) << term->Dump();
  const std::vector<std::string> summary = {"    Porta TCP: 4375", "    Modelo do equipamento: Auto",
                                            "    Porta de comunicacao: Serial (/dev/ttyS1)",
                                            "    Log de Historico habilitado"};
  const std::vector<std::string> screen = term->Screen();
  for (size_t i = 0; i < summary.size(); ++i) EXPECT_EQ(screen.at(11 + i), summary[i]);
  // A confirmation longer than its one character is asked again.
  term->Answer("SN");
  ASSERT_TRUE(term->WaitScreen([](const std::vector<std::string>& s) {
    return s.size() > 17 && s[16] == "  Tem certeza que deseja aplicar as configuracoes (S,N)?" && s[17] == "";
  })) << term->Dump();
  term->Answer("N");
  ASSERT_TRUE(term->WaitRow(20, "  Configurador cancelado!")) << term->Dump();
  term->Key("Enter");
  EXPECT_EQ(term->WaitExit(), 0);
  EXPECT_EQ(Snapshot(inst_.Dir() + "000/"), ups);
}

TEST_F(CkorcfgTest, AFailedSaveEndsWithTheSystemsReasonAndStatusOne) {
  const std::string failed = "Não foi possível gravar as configurações do servidor.\n";
  const std::string upsDir = inst_.Dir() + "000";
  struct Case {
    const char* what;
    std::optional<korinst::Medium> medium;  // none: pwrsrv.cfg is a directory
    std::string err;
  } cases[] = {
      {"full file system", korinst::Medium::kFull, failed + "No space left on device.\n"},
      {"read-only file system", korinst::Medium::kReadOnly, failed + "Read-only file system.\n"},
      {"pwrsrv.cfg is a directory", std::nullopt,
       "korcfg: " + upsDir + "/pwrsrv.cfg cannot be read: the defaults are used (UPSDL probeups, COMMDL rs232, "
       "COMMPORT 2, PORT 4375), and cannot be written to it.\n" + failed + "Is a directory.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {inst_.Program("ckorcfg")};
    if (c.medium) {
      std::string why;
      if (!korinst::CanMakeMedium(&why)) continue;
      argv = korinst::InMediumArgv(*c.medium, upsDir, argv);
    } else {
      // The settings read as defaults and cannot be stored.
      std::remove((upsDir + "/pwrsrv.cfg").c_str());
      mkdir((upsDir + "/pwrsrv.cfg").c_str(), 0755);
    }
    const auto before = Snapshot(upsDir + "/");
    const auto templates = Snapshot(inst_.Dir() + "default/");
    auto term = std::make_unique<Terminal>(inst_.Dir(), argv, inst_.Env());
    ASSERT_TRUE(term->WaitRow(10, "  Digite o numero da porta TCP a ser atribuida")) << term->Dump() << term->Err();
    AnswerPort(*term, "5000");
    AnswerModel(*term, Position(*term, "Vesk 600/1200"));
    AnswerComm(*term, "100");
    AnswerHistory(*term, "S");
    term->Answer("S");
    EXPECT_EQ(term->WaitExit(), 1) << term->Dump();
    EXPECT_EQ(term->Err(), c.err);
    EXPECT_EQ(Snapshot(upsDir + "/"), before);
    EXPECT_EQ(Snapshot(inst_.Dir() + "default/"), templates);
    EXPECT_FALSE(contest::Exists(restartLog_));
  }
}

// A terminal that is gone (hung up, the program ignoring SIGHUP as under nohup) gives
// no answers: nothing read from it is taken as one, so nothing is stored or restarted.
TEST(CkorcfgTerminal, AGoneTerminalEndsTheConfiguratorWithNothingStored) {
  struct Case {
    const char* when;
    std::vector<std::string> answers;  // given before the hang-up
    std::string typed;                 // typed without Enter before the hang-up
    std::string screen;                // row 10 of the screen it hangs up on
  };
  const Case cases[] = {
      {"half-way through the first answer", {}, "50", "  Digite o numero da porta TCP a ser atribuida"},
      {"at the confirmation", {"5000", "1", "100", "N"}, "", "  Resumo das configuracoes:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    Install inst;
    const std::string restartLog = Prepare(inst);
    const auto ups = Snapshot(inst.Dir() + "000/");
    const auto templates = Snapshot(inst.Dir() + "default/");
    Terminal term(inst.Dir(), {inst.Program("ckorcfg")}, inst.Env(), 80, 24, true);
    ASSERT_TRUE(term.WaitRow(10, "  Digite o numero da porta TCP a ser atribuida")) << term.Dump();
    for (const std::string& answer : c.answers) term.Answer(answer);
    ASSERT_TRUE(term.WaitRow(10, c.screen)) << term.Dump();
    if (!c.typed.empty()) {
      term.Type(c.typed);
      ASSERT_TRUE(term.WaitRow(12, "  " + c.typed)) << term.Dump();
    }
    term.HangUp();
    EXPECT_EQ(term.WaitExit(60000), 1);
    EXPECT_EQ(term.Err(), "ckorcfg: the terminal cannot be read any more; nothing was stored.\n");
    EXPECT_EQ(Snapshot(inst.Dir() + "000/"), ups);
    EXPECT_EQ(Snapshot(inst.Dir() + "default/"), templates);
    EXPECT_FALSE(contest::Exists(restartLog)) << contest::ReadFile(restartLog);
  }
}

TEST_F(CkorcfgTest, AnOrdinaryUserIsRefused) {
  inst_.OpenToAll();
  const contest::RunResult r = contest::Run(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", inst_.Program("ckorcfg")},
      inst_.Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Este programa deve ser executado pelo administrador do sistema (root).\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(CkorcfgTest, StartUpFailuresEndWithOneLineAndStatusOne) {
  struct Case {
    const char* remove;
    std::string err;
  };
  const Case cases[] = {
      {"korcfg.so", "Error loading korcfg library.\n"},
      {"upstype.cfg", "Error loading upstype list.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remove);
    Install inst;
    std::remove((inst.Dir() + c.remove).c_str());
    const contest::RunResult r = contest::Run({inst.Program("ckorcfg")}, inst.Env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
