// ckorcfg: the text-mode configurator of the first monitored UPS (UPS
// directory 000). Five screens ask for the monitor server's TCP port, the UPS
// model, the communication port and the history-log switch, show a summary
// and, once confirmed, store the settings with the family description files
// of the stored model switched on, and restart the monitoring service through
// korsrv.sh, waiting until the monitor answers again (or saying why not).
// Nothing on disk changes before the confirmation. No command-line arguments.
#include <curses.h>

#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cfganswers.h"
#include "config.h"
#include "conscreen.h"
#include "korcfgdl.h"
#include "servicerestart.h"

namespace {

const char kUpsId[] = "000";
// How long a restarted monitor may take to answer on its request port.
constexpr int kMonitorAnswerMs = 30000;
// Rows for the reason of a failed restart: from row 12, at least 8 (to row 19), and
// down to the third row from the bottom of a taller terminal.
constexpr int kReasonFirstRow = 12;
constexpr size_t kReasonRows = 8;
const std::string kReasonIndent = "   ";
// Heads the reason of a failed restart, on the screen and again on standard error.
const char kNotRestarted[] = "Configuracoes salvas, mas o Servico de Monitoramento nao reiniciou:";
// The widths of the answer fields: TCP port, model, communication port.
constexpr int kPortChars = 5;
constexpr int kModelChars = 2;
constexpr int kCommChars = 3;

struct Configurator {
  KorCfgDL korcfg;
  void* lang = nullptr;
  std::string title;
  std::string product;
  std::string osText;
  std::vector<upstype_struct> types;
  korvalent_pwrsrv_config cfg{};

  std::string Lang(int id) {
    // A text with accents would lose them on a terminal of plain ASCII: it is spelt without.
    const char* text = korcfg.GetLangStr(lang, id);
    return conscreen::ForLocale(text ? text : "");
  }
};

void Header(Configurator& c) {
  using namespace conscreen;
  clear();
  StarLine(1);
  Put(2, 1, c.title);
  StarLine(3);
  Put(5, 1, c.product);
  Put(6, 1, c.osText);
  StarLine(8);
}

// Writes the prompt rows from row 10 on, then the answer line " " below them,
// and reads at most maxChars characters there; none when the terminal is gone. A
// refusal of the previous answer stands on row 9, above the prompt.
std::optional<std::string> Ask(Configurator& c, const std::vector<std::string>& rows, int maxChars,
                               const std::string& refusal = std::string()) {
  Header(c);
  conscreen::Put(9, 1, refusal);
  int row = 10;
  for (const std::string& text : rows) conscreen::Put(row++, 1, text);
  conscreen::Put(row, 1, " ");
  return conscreen::ReadAnswer(row, 2, maxChars);
}

std::string TypeLine(unsigned position, const upstype_struct& type) {
  upstype_struct t = type;
  t.name[sizeof t.name - 1] = '\0';
  return "   " + std::to_string(position) + ": " + t.name;
}

// Screen 2. One line per type from row 11; when the list is longer than the
// terminal leaves room for, it continues in further columns.
std::optional<std::string> AskModel(Configurator& c, const std::string& refusal) {
  Header(c);
  conscreen::Put(9, 1, refusal);
  conscreen::Put(10, 1, " Escolha o modelo do equipamento monitorado:");
  const int count = static_cast<int>(c.types.size());
  const int room = std::max(1, LINES - 12);  // rows 11 .. LINES-2, the answer on the next
  const int perColumn = std::min(count, room);
  const int columns = perColumn > 0 ? (count + perColumn - 1) / perColumn : 1;
  const int width = columns > 1 ? (conscreen::kScreenColumns - 1) / columns : conscreen::kScreenColumns;
  for (int i = 0; i < count; ++i) {
    std::string line = TypeLine(static_cast<unsigned>(i + 1), c.types[static_cast<size_t>(i)]);
    if (columns > 1 && static_cast<int>(line.size()) > width - 1) line.resize(static_cast<size_t>(width - 1));
    conscreen::Put(11 + i % perColumn, 1 + (i / perColumn) * width, line);
  }
  const int answerRow = 11 + perColumn;
  conscreen::Put(answerRow, 1, " ");
  return conscreen::ReadAnswer(answerRow, 2, kModelChars);
}

// The confirmation; none when the terminal is gone.
std::optional<cfganswers::Confirm> AskConfirmation(Configurator& c) {
  std::vector<std::string> rows = {" Resumo das configuracoes:"};
  for (const std::string& line : cfganswers::SummaryLines(c.cfg)) rows.push_back(line);
  rows.push_back("");
  rows.push_back(" Tem certeza que deseja aplicar as configuracoes (S,N)?");
  // Where the refusals of the screens stand: a kept serial port without its device.
  const std::string note = cfganswers::MissingPortNote(c.cfg);
  for (;;) {
    const std::optional<std::string> text = Ask(c, rows, 1, note);
    if (!text) return std::nullopt;
    const cfganswers::Confirm answer =
        cfganswers::LengthRefusal(*text, 1).empty() ? cfganswers::ConfirmAnswer(*text) : cfganswers::Confirm::kAskAgain;
    if (answer != cfganswers::Confirm::kAskAgain) return answer;
  }
}

// Asks one screen whose field holds maxChars characters until its answer is taken
// (`take` gives "" then, else the line that says why not; an answer longer than the
// field is refused before it); false when the terminal is gone.
bool AskUntilTaken(int maxChars, const std::function<std::optional<std::string>(const std::string& refusal)>& ask,
                   const std::function<std::string(const std::string& answer)>& take) {
  std::string refusal;
  do {
    const std::optional<std::string> answer = ask(refusal);
    if (!answer) return false;
    refusal = cfganswers::LengthRefusal(*answer, maxChars);
    if (refusal.empty()) refusal = take(*answer);
  } while (!refusal.empty());
  return true;
}

// The four screens; false when the terminal is gone before the last answer.
bool RunScreens(Configurator& c) {
  using Refusal = const std::string&;
  return AskUntilTaken(
             kPortChars,
             [&](Refusal r) {
               return Ask(c, {" Digite o numero da porta TCP a ser atribuida",
                              " ao primeiro equipamento monitorado (default = 4375):"},
                          kPortChars, r);
             },
             [&](const std::string& a) { return cfganswers::TakePortAnswer(a, c.cfg); }) &&
         AskUntilTaken(kModelChars, [&](Refusal r) { return AskModel(c, r); },
                       [&](const std::string& a) { return cfganswers::TakeModelAnswer(a, c.types, c.cfg); }) &&
         AskUntilTaken(
             kCommChars,
             [&](Refusal r) {
               return Ask(c, {" Escolha a porta de comunicacao:", "   0..99: Serial (/dev/ttyS0../dev/ttyS99)",
                              "     100: USB"},
                          kCommChars, r);
             },
             [&](const std::string& a) { return cfganswers::TakeCommAnswer(a, c.cfg); }) &&
         AskUntilTaken(1, [&](Refusal r) { return Ask(c, {" Habilitar o Log de Historico (S,N)?"}, 1, r); },
                       [&](const std::string& a) { return cfganswers::TakeHistAnswer(a, c.cfg); });
}

// The terminal went away before the confirmation: nothing is stored or restarted.
int TerminalLost() {
  conscreen::End();
  std::fputs("ckorcfg: the terminal cannot be read any more; nothing was stored.\n", stderr);
  return 1;
}

int Cancel(Configurator& c) {
  conscreen::Put(20, 1, " Configurador cancelado!");
  conscreen::Put(22, 1, " Pressione qualquer tecla para continuar...");
  conscreen::WaitKey();
  conscreen::End();
  return 0;
}

int SaveAndRestart(Configurator& c) {
  Header(c);
  conscreen::Put(12, 1, " Aguarde, reiniciando o Servico de Monitoramento...");
  move(15, 2);
  refresh();
  int storeError = 0;
  if (!cfganswers::StoreSettings(c.korcfg, kUpsId, c.cfg, &storeError)) {
    // The system's reason (no space left, a read-only file system, ...); the hint on
    // write permissions only where the reason is one.
    const std::vector<std::string> lines = cfganswers::StoreFailureLines(c.Lang(1034), storeError, c.Lang(1033));
    int row = 15;
    for (const std::string& line : lines) conscreen::Put(row++, 2, line);
    refresh();
    conscreen::End();
    // The screen is gone once ncurses ends: the reason stays on standard error.
    for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }
  const servicerestart::Outcome restart =
      servicerestart::Restart(GetKorvalentPath() + "korsrv.sh", c.cfg.port, kMonitorAnswerMs);
  Header(c);
  if (restart.restarted) {
    conscreen::Put(10, 1, " Servico de Monitoramento reiniciado!");
    conscreen::Put(12, 1, " Pressione qualquer tecla para continuar...");
    conscreen::WaitKey();
    conscreen::End();
    return 0;
  }
  // The settings are stored, but nothing monitors the UPS: say so, with the reason,
  // each line whole (wrapped), as many of the last lines as the screen holds.
  const int below = LINES - kReasonFirstRow - 3;
  const size_t maxRows = std::max(kReasonRows, static_cast<size_t>(std::max(below, 0)));
  size_t first = 0;
  const std::vector<std::string> rows =
      servicerestart::ReasonRows(restart.lines, conscreen::kScreenColumns - 1 - kReasonIndent.size(), maxRows, &first);
  const std::vector<std::string> reason(restart.lines.begin() + static_cast<std::ptrdiff_t>(first), restart.lines.end());
  conscreen::Put(10, 1, std::string(" ") + kNotRestarted);
  int row = kReasonFirstRow;
  for (const std::string& text : rows) conscreen::Put(row++, 1, kReasonIndent + text);
  conscreen::Put(row + 1, 1, " Pressione qualquer tecla para continuar...");
  conscreen::WaitKey();
  conscreen::End();
  // The screen is gone once ncurses ends: the reason stays on standard error.
  std::fprintf(stderr, "%s\n", kNotRestarted);
  for (const std::string& line : reason) std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

// Reads the type list; false when it cannot be read or offers no type.
bool LoadTypes(Configurator& c) {
  void* list = c.korcfg.OpenUPSTypeList(nullptr);
  if (!list) return false;
  const unsigned count = c.korcfg.GetUPSTypeListCount(list);
  bool ok = count > 0;
  for (unsigned i = 0; ok && i < count; ++i) {
    upstype_struct type{};
    ok = c.korcfg.GetUPSTypeListItem(list, i, &type) != 0;
    if (ok) c.types.push_back(type);
  }
  c.korcfg.CloseUPSTypeList(list);
  // The list keeps its keys in text order ("10" before "2"): the menu goes by type number.
  std::stable_sort(c.types.begin(), c.types.end(),
                   [](const upstype_struct& a, const upstype_struct& b) { return a.upstype < b.upstype; });
  return ok;
}

int Configure(Configurator& c) {
  korvalent_client_config client{};
  if (!c.korcfg.GetClientConfig(&client)) c.korcfg.GetClientDefConfig(&client);
  c.lang = c.korcfg.OpenLang(client.langid);
  if (!c.lang) {
    std::fputs("Error loading language strings.\n", stderr);
    return 1;
  }
  if (!c.korcfg.CurrentUserIsAdmin()) {
    std::fprintf(stderr, "%s\n", c.Lang(1055).c_str());
    return 1;
  }
  c.title = c.Lang(900);
  korvalent_install_info info{};
  if (c.korcfg.GetKorvalentVersionInfo(&info)) {
    info.product[sizeof info.product - 1] = '\0';
    c.product = info.product;
  } else {
    c.product = "Korvalent 4.0+";
  }
  c.osText = "Unix";
  std::vector<char> os(4096, '\0');
  if (c.korcfg.GetOSVersionInfo(os.data(), static_cast<int>(os.size()))) {
    os.back() = '\0';
    c.osText = os.data();
  }
  if (!LoadTypes(c)) {
    std::fputs("Error loading upstype list.\n", stderr);
    return 1;
  }
  if (!c.korcfg.GetPwrSrvConfig(kUpsId, &c.cfg, 0)) c.korcfg.GetPwrSrvDefConfig(&c.cfg);

  conscreen::Start(false);
  if (!RunScreens(c)) return TerminalLost();
  const std::optional<cfganswers::Confirm> confirm = AskConfirmation(c);
  if (!confirm) return TerminalLost();
  return *confirm == cfganswers::Confirm::kCancel ? Cancel(c) : SaveAndRestart(c);
}

}  // namespace

int main() {
  std::setlocale(LC_ALL, "");
  Configurator c;
  if (!c.korcfg.Load(KorCfgDL::LibraryPath())) {
    std::fputs("Error loading korcfg library.\n", stderr);
    return 1;
  }
  const int status = Configure(c);
  conscreen::End();
  if (c.lang) c.korcfg.CloseLang(c.lang);
  c.korcfg.Unload();
  return status;
}
