// korwatch: a plain-text window on one monitor server, seen the way client
// programs see it: through the client library's C interface (pwrcli.so, or
// another library with the same exports), bound at run time with PwrCliDL.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config.h"
#include "pwrclidl.h"
#include "thclass.h"

namespace {

const char kHelp[] =
    "Usage: korwatch [options]\n"
    "Follows one monitor server through the client library and prints its state,\n"
    "one line a second: link and operating mode, input and output voltage, battery\n"
    "charge and the shutdown countdown the server reports.\n"
    "\n"
    "Options:\n"
    "  --host ADDR     server address (default 127.0.0.1)\n"
    "  --port N        server port (default 4375)\n"
    "  --lib PATH      client library (default: pwrcli.so in the installation directory)\n"
    "  --count N       lines to print, then end (default: until interrupted)\n"
    "  --events        download the server's event log once and print its records\n"
    "  --wait-ups S    first wait up to S seconds until the server reaches its UPS\n"
    "                  (status 1 when it does not)\n"
    "  --help          this text\n"
    "\n"
    "Example (a monitor server on port 4375 of this computer):\n"
    "  korwatch --count 10\n"
    "  korwatch --events\n";

// The mode is the index into the table, so the order of the texts matters; a number outside 0 to 5
// gives "?" instead of reading past the array.
const char* ModeText(int mode) {
  static const char* const kModes[] = {"no link", "warning", "starting", "stand-by",
                                       "on battery", "on mains"};
  return mode >= 0 && mode <= 5 ? kModes[mode] : "?";
}

// Ids index the table from 0 to 4. PrintState starts with -1, which stands for no countdown
// running.
const char* TimerText(int32_t id) {
  static const char* const kTimers[] = {"MANUAL", "OPBAT", "BATBAIXA", "FALHA", "CONTREG"};
  return id >= 0 && id <= 4 ? kTimers[id] : "none";
}

// The events a reader of the demo meets most; others are shown by number.
const char* EventText(int event) {
  switch (event) {
    case 0: return "monitoring started";
    case 1: return "monitoring stopped";
    case 10: return "mains failure: UPS on battery";
    case 11: return "mains back: UPS off battery";
    case 24: return "no input voltage";
    case 26: return "battery low";
    case 31: return "UPS communicating";
    case 32: return "UPS communication lost";
    case 36: return "on-battery countdown expired";
    case 37: return "manual countdown expired";
    case 45: return "UPS ordered to switch off";
    case 50: return "countdown cancelled";
    default: return "";
  }
}

std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

void PrintState(PwrCliDL& cli, void* handle) {
  nb_capabilities caps{};
  nb_variaveis vars{};
  nb_estado_flags state{};
  nb_falha_flags fail{};
  int32_t timerId = -1;
  uint32_t timerMs = 0;
  char discharge = 0;
  int16_t connected = 0;
  // Two different links are tested here: connected says whether the client library has the server,
  // state.connected further down whether that server has its UPS. Index 0 is the one server that
  // main started the library with.
  cli.GetServerInfoByIndex(handle, 0, nullptr, nullptr, &connected, nullptr);
  if (!connected ||
      !cli.PWRSrvGetState(handle, 0, &caps, &vars, &state, &fail, &timerId, &timerMs, &discharge)) {
    std::printf("%s  server not reachable yet\n", Now().c_str());
    return;
  }
  int mode = 0;
  int condition = 0;
  // The library works out the mode from the raw bytes of both flag structures. The condition is
  // filled in as well but not printed.
  cli.ParseUPSState(reinterpret_cast<const uint8_t*>(&state), reinterpret_cast<const uint8_t*>(&fail),
                    &mode, &condition);
  std::string countdown = "none";
  // Whole seconds, rounded down: 59999 ms shows as 59 s.
  if (timerId >= 0) countdown = std::string(TimerText(timerId)) + " " + std::to_string(timerMs / 1000) + " s";
  // Without its UPS the server has no live measurements to show, so the voltages and the charge
  // are left out, while the mode and the countdown are still printed.
  if (!state.connected) {
    std::printf("%s  %-10s  (the server does not reach the UPS)  countdown: %s\n", Now().c_str(),
                ModeText(mode), countdown.c_str());
  } else {
    std::printf("%s  %-10s  in %5.1f V  out %5.1f V  battery %3.0f %%  countdown: %s\n",
                Now().c_str(), ModeText(mode), vars.vInput, vars.vOutput, vars.cBattery,
                countdown.c_str());
  }
  // Output to a pipe or file is held back in blocks; the flush hands the line to a reader at once.
  std::fflush(stdout);
}

// Whether the server is connected and reaches its UPS, within seconds.
bool WaitForUps(PwrCliDL& cli, void* handle, long seconds) {
  // Tests first and waits after, ten times a second: 3 seconds make up to 31 tests, and 0 still
  // makes one. The time spent inside the library calls comes on top.
  for (long tries = 0; tries <= seconds * 10; ++tries) {
    int16_t connected = 0;
    nb_estado_flags state{};
    cli.GetServerInfoByIndex(handle, 0, nullptr, nullptr, &connected, nullptr);
    if (connected &&
        cli.PWRSrvGetState(handle, 0, nullptr, nullptr, &state, nullptr, nullptr, nullptr, nullptr) &&
        state.connected)
      return true;
    Delay(100);
  }
  return false;
}

// Downloads the event log into a private temporary file and prints it.
int PrintEvents(PwrCliDL& cli, void* handle) {
  // mkstemp replaces the X's and creates the file, so the name is unique to this run. Only the
  // name is needed, as the library is given a path to write to; hence the descriptor is closed at
  // once.
  char path[] = "/tmp/korwatch.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  int32_t id = 0;
  int finished = 0;
  // The connection polls the server's version first; give it a moment.
  for (int tries = 0; tries < 50 && !cli.FileDownload(handle, 0, "//LOGEVTFILE//", path, &id); ++tries)
    Delay(100);
  // Polls up to 300 times, 100 ms apart, so a download that has not finished after about 30
  // seconds is given up.
  for (int tries = 0; tries < 300 && !finished; ++tries) {
    cli.FileDownloadProgress(handle, 0, id, nullptr, nullptr, nullptr, &finished);
    if (!finished) Delay(100);
  }
  FILE* in = std::fopen(path, "rb");
  int count = 0;
  if (in) {
    unsigned char entry[72];
    // Records are 72 bytes long. A shorter remainder ends the loop and is not printed: 150 bytes
    // give two records and 6 bytes left over.
    while (std::fread(entry, 1, sizeof entry, in) == sizeof entry) {
      int32_t when;
      int16_t event;
      // The time is in bytes 0 to 3 and the event number in bytes 6 and 7, both in this machine's
      // byte order. memcpy is used because the buffer need not be aligned for these types.
      std::memcpy(&when, entry, 4);
      std::memcpy(&event, entry + 4 + 2, 2);
      const std::time_t t = when;
      std::tm local{};
      localtime_r(&t, &local);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%d/%m/%Y %H:%M:%S", &local);
      std::printf("%s  event %2d  %s\n", stamp, event, EventText(event));
      ++count;
    }
    std::fclose(in);
  }
  // The name is removed on success and failure alike, before the result is judged, so no return
  // below leaves the file behind.
  unlink(path);
  // Records already read have been printed by now; an unfinished download still ends with status
  // 1, so a caller can tell a partial list from a whole one.
  if (!finished || !in) {
    std::fprintf(stderr, "korwatch: the event log could not be downloaded\n");
    return 1;
  }
  if (count == 0) std::printf("(the event log is empty)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  uint32_t port = 4375;
  std::string lib;
  long count = -1;
  bool events = false;
  long waitUps = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last matches none of the branches below and is
    // reported as unknown, with status 2.
    const bool hasValue = i + 1 < argc;
    if (arg == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--host" && hasValue) {
      host = argv[++i];
    } else if (arg == "--port" && hasValue) {
      port = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--lib" && hasValue) {
      lib = argv[++i];
    } else if (arg == "--count" && hasValue) {
      count = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--wait-ups" && hasValue) {
      waitUps = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--events") {
      events = true;
    } else {
      std::fprintf(stderr, "korwatch: unknown option %s (see --help)\n", arg.c_str());
      return 2;
    }
  }
  // The two parts are joined without a separator, so the path has to end with a slash.
  if (lib.empty()) lib = GetKorvalentPath() + "pwrcli.so";
  PwrCliDL cli;
  if (!cli.Load(lib)) {
    std::fprintf(stderr, "korwatch: cannot load %s: %s\n", lib.c_str(), cli.GetLastErrorStr().c_str());
    return 1;
  }
  void* handle = cli.CliStart2(host.c_str(), port, "korwatch");
  if (!handle) {
    std::fprintf(stderr, "korwatch: the client library did not start\n");
    return 1;
  }
  int result = 0;
  // The connection and its first state come in the background; the first line
  // waits a moment for them.
  WaitForUps(cli, handle, 3);
  // The short wait above ignores its result, as PrintState can report an unreachable server
  // itself. Here the caller asked for the UPS, so a timeout sets status 1 and neither events nor
  // state lines are printed.
  if (waitUps > 0 && !WaitForUps(cli, handle, waitUps)) {
    std::fprintf(stderr, "korwatch: the server did not reach its UPS within %ld s\n", waitUps);
    result = 1;
  } else if (events) {
    result = PrintEvents(cli, handle);
  } else {
    // A negative count, the default, never ends the loop. The pause comes before every line but
    // the first, so --count 10 pauses nine times and ends right after the last line.
    for (long n = 0; count < 0 || n < count; ++n) {
      if (n > 0) Delay(1000);
      PrintState(cli, handle);
    }
  }
  // Every path that got a handle comes through here, failed ones included, so the library is
  // stopped before the program ends.
  cli.CliStop(handle);
  return result;
}
