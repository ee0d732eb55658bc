// ckorcli: the text-mode monitor. Shows the state of one UPS as a monitor
// server reports it through the client library named in the client settings
// (pwrcli over the network, or localcli running the monitor in this process),
// refreshed every second, and sends the manual shutdown, cancel and restart
// commands on F2, F3 and F4. No command-line arguments.
#include <curses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "cfganswers.h"
#include "config.h"
#include "convutils.h"
#include "conscreen.h"
#include "korcfgdl.h"
#include "monitortext.h"
#include "osinfo.h"
#include "pwrclidl.h"
#include "strutils.h"
#include "thclass.h"

namespace {

constexpr int kEscape = 27;

volatile sig_atomic_t screenRows = 0;
volatile sig_atomic_t screenCols = 0;

// A resize is not redrawn: the handler only notes the new size.
void OnWindowChange(int) {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
    screenRows = ws.ws_row;
    screenCols = ws.ws_col;
  }
}

struct Monitor {
  PwrCliDL cli;
  void* handle = nullptr;
  std::string hostName;
  std::string hostAddress;
  uint32_t port = 0;
  std::string product;
  std::string osText;
};

void DrawMonitorScreen(const Monitor& m) {
  using namespace conscreen;
  clear();
  StarLine(1);
  Put(2, 1, m.product);
  Put(3, 1, m.osText);
  StarLine(4);
  Put(5, 1, "Host: Procurando...");
  Put(5, 25, "IP: Desconhecido");
  Put(5, 48, "Versao: Desconhecida");
  Put(6, 1, "OS: Desconhecido");
  StarLine(7);
  Put(8, 1, "Modelo: Desconhecido");
  Put(8, 38, "Firmware: Descohecido");
  StarLine(9);
  Put(10, 1, "Status: Sem comunicacao");
  StarLine(11);
  Put(12, 1, "Tensao de Entrada:");
  Put(13, 1, "Tensao de Saida:");
  Put(14, 1, "Frequencia de Saida:");
  Put(15, 1, "Potencia de Saida:");
  Put(16, 1, "Tensao de Bateria:");
  Put(17, 1, "Carga de Bateria:");
  Put(18, 1, "Temperatura:");
  StarLine(21);
  Put(22, 1, "ESC: Sair | F1: Alterar Host | F2: Shutdown Imediato | F3: Cancelar Shutdown");
  Put(23, 1, "            F4: Reinicia Servico de Monitoramento    | F5: Refresh");
}

void RefreshValues(Monitor& m) {
  using namespace conscreen;
  PutField(5, 7, 18, m.hostName);
  PutField(5, 29, 18, m.hostAddress + ":" + std::to_string(m.port));

  korvalent_version_info version{};
  if (m.cli.PWRSrvGetVersionInfo(m.handle, 0, &version)) {
    version.version[sizeof version.version - 1] = '\0';
    version.os[sizeof version.os - 1] = '\0';
    PutField(5, 56, 20, version.version);
    PutField(6, 5, 74, version.os);
  } else {
    PutField(5, 56, 20, "Desconhecida");
    PutField(6, 5, 74, "Desconhecido");
  }

  monitortext::Snapshot s;
  const bool read = m.cli.PWRSrvGetState(m.handle, 0, &s.caps, &s.vars, &s.state, &s.fail,
                                         &s.timerId, &s.timerMs, nullptr) != 0;
  const bool communicating = read && monitortext::Communicating(s);
  if (communicating) {
    s.vars.name[sizeof s.vars.name - 1] = '\0';
    PutField(8, 9, 29, s.vars.name);
    PutField(8, 48, 30, monitortext::FirmwareText(s));
    PutField(10, 9, 70, monitortext::StatusText(s));
  } else {
    PutField(8, 9, 29, "Desconhecido");
    PutField(8, 48, 30, "Desconhecido");
    PutField(10, 9, 70, "Sem comunicacao");
  }
  // The value rows hold nothing after the value: blank the rest, so that a
  // shorter text leaves nothing of a longer one behind.
  for (const monitortext::Placed& p : monitortext::ValueTexts(s, communicating))
    PutLine(p.row, p.col, p.text);
}

// The outcome of the command of key `key` on row 20: a command the server did not carry
// out, while it still answers, was refused (a peer missing from its ALLOW list, or a
// local user it does not take: tcpipsrv.log names the reason); one with no answer never
// reached it. A command carried out clears the row.
void ShowCommandOutcome(Monitor& m, const char* key, bool done) {
  conscreen::ClearRow(20);
  if (!done) {
    korvalent_version_info version{};
    const bool answers = m.cli.PWRSrvGetVersionInfo(m.handle, 0, &version) != 0;
    conscreen::Put(20, 1, std::string("Comando ") + key +
                              (answers ? " recusado pelo servidor (veja ALLOW em pwrsrv.cfg e tcpipsrv.log)."
                                       : " sem resposta: o servidor nao foi alcancado."));
  }
  refresh();
}

// How the monitor screen ended.
enum class Ending { kEscape, kClientFailed, kTerminalGone };

// F1: asks for an address and a port on row 23 and, when both are valid,
// follows that server instead.
std::optional<Ending> ChangeHost(Monitor& m) {
  using namespace conscreen;
  const std::string prompt = "Digite o endereco IP: ";
  ClearRow(23);
  Put(23, 1, prompt);
  const std::optional<std::string> typed = ReadAnswer(23, 1 + static_cast<int>(prompt.size()), 255);
  if (!typed) return Ending::kTerminalGone;
  const std::string address = cfganswers::FirstWord(*typed);
  if (!StrIsIPNumber(address)) return std::nullopt;

  const std::string portPrompt = "Digite o numero da Porta TCP: ";
  ClearRow(23);
  Put(23, 1, portPrompt);
  const std::optional<std::string> portText = ReadAnswer(23, 1 + static_cast<int>(portPrompt.size()), 255);
  if (!portText) return Ending::kTerminalGone;
  const uint32_t port = cfganswers::TcpPort(cfganswers::FirstWord(*portText));
  ClearRow(23);
  if (port == 0) return std::nullopt;

  m.hostAddress = address;
  m.port = port;
  m.hostName = "remotehost";
  m.cli.CliStop(m.handle);
  m.handle = m.cli.CliStart2(m.hostAddress.c_str(), m.port, m.hostName.c_str());
  if (!m.handle) return Ending::kClientFailed;
  return std::nullopt;
}

// The refresh cycle until ESC, a client that F1 could not start, or the end of the terminal.
Ending Run(Monitor& m) {
  for (;;) {
    RefreshValues(m);
    refresh();
    TimeOutClass pace;
    pace.Start(1000);
    bool redraw = false;
    // The wait for a key blocks until a key or the next refresh is due: a
    // key is taken at once, and an idle monitor costs nothing between refreshes.
    while (!redraw && !pace.IsTimeOut()) {
      const int key = conscreen::ReadKey(static_cast<int>(pace.GetRemaining()));
      switch (key) {
        case ERR:
          break;
        case conscreen::kTerminalGone:
          return Ending::kTerminalGone;
        case kEscape:
          return Ending::kEscape;
        case KEY_F(1):
          if (const std::optional<Ending> end = ChangeHost(m)) return *end;
          DrawMonitorScreen(m);
          RefreshValues(m);
          refresh();
          break;
        case KEY_F(2):
          ShowCommandOutcome(m, "F2", m.cli.PWRSrvSetLimitTimerManual(m.handle, 0) != 0);
          break;
        case KEY_F(3):
          ShowCommandOutcome(m, "F3", m.cli.PWRSrvCancelLimitTimer(m.handle, 0) != 0);
          break;
        case KEY_F(4):
          ShowCommandOutcome(m, "F4", m.cli.PWRSrvRestart(m.handle, 0) != 0);
          break;
        case KEY_F(5):
          DrawMonitorScreen(m);
          redraw = true;
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace

int main() {
  std::fputs("Carregando Cliente de Monitoramento. Aguarde...\n", stdout);
  std::fflush(stdout);
  struct sigaction sa {};
  sa.sa_handler = OnWindowChange;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGWINCH, &sa, nullptr);
  std::setlocale(LC_CTYPE, "");

  KorCfgDL korcfg;
  if (!korcfg.Load(KorCfgDL::LibraryPath())) {
    std::fputs("Error loading korcfg library.\n", stderr);
    return 1;
  }
  Monitor m;
  korvalent_install_info info{};
  if (korcfg.GetKorvalentVersionInfo(&info)) {
    info.product[sizeof info.product - 1] = '\0';
    m.product = info.product;
  } else {
    m.product = "Korvalent 4.0+";
  }
  m.osText = GetOSVersion();

  korvalent_client_config client{};
  if (!korcfg.GetClientConfig(&client)) {
    std::fputs("Error getting client config.\n", stderr);
    return 1;
  }
  client.ip[sizeof client.ip - 1] = '\0';
  client.name[sizeof client.name - 1] = '\0';
  client.libname[sizeof client.libname - 1] = '\0';
  m.hostAddress = client.ip;
  m.hostName = client.name;
  m.port = client.port;

  const std::string stem = client.libname;
  if (!cfganswers::ValidLibraryStem(stem)) {
    std::fprintf(stderr, "Error loading %s library (not a library name).\n", stem.c_str());
    return 1;
  }
  if (!m.cli.Load(GetKorvalentPath() + stem + ".so")) {
    std::fprintf(stderr, "Error loading %s library.\n", stem.c_str());
    return 1;
  }
  m.handle = m.cli.CliStart2(m.hostAddress.c_str(), m.port, m.hostName.c_str());
  if (!m.handle) {
    std::fputs("Error starting pwrcli.\n", stderr);
    return 1;
  }

  conscreen::Start(true);
  DrawMonitorScreen(m);
  const Ending end = Run(m);
  conscreen::End();
  if (end == Ending::kClientFailed) {
    std::fputs("Error starting pwrcli.\n", stderr);
    return 1;
  }
  if (end == Ending::kTerminalGone) std::fputs("ckorcli: the terminal cannot be read any more.\n", stderr);
  m.cli.CliStop(m.handle);
  m.handle = nullptr;
  m.cli.Unload();
  korcfg.Unload();
  return end == Ending::kTerminalGone ? 1 : 0;
}
