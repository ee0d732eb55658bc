// upssim: runs one simulated UPS on a pseudo-terminal until "quit", SIGINT or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "upssim.h"

namespace {

// Raised by the signal handler and by the quit command, and tested at the top of the command loop.
// A volatile sig_atomic_t is what the language lets a handler write, so the handler does nothing
// else and the cleanup stays in main.
volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void Usage(FILE* out) {
  // The text is a printf format whose one %s takes the simulator's command list, so a literal
  // percent sign must be doubled, as in ttyS%%d.
  fprintf(out,
          "Usage: upssim [options]\n"
          "Plays one UPS on the master side of a pseudo-terminal. A driver opens the slave\n"
          "side through the serial library as if it were a serial port.\n"
          "\n"
          "Options:\n"
          "  --mode NAME      protocol of the simulated family (default: register)\n"
          "  --family N       family code the unit reports, 0-15 (default: 1)\n"
          "  --opt KEY=VALUE  a mode option (repeatable)\n"
          "  --baud RATE      the unit's real line rate; requests sent at another rate are\n"
          "                   lost (default: answers at any rate)\n"
          "  --pace           send replies byte by byte at the line rate\n"
          "  --link PATH      make PATH a symbolic link to the terminal (removed at exit)\n"
          "  --script FILE    scenario: lines \"MS COMMAND\", MS counted from the start\n"
          "  --log FILE       append every frame: \"MS DIR HEX NOTE\" (DIR > host to UPS,\n"
          "                   < UPS to host, ! note)\n"
          "  --list-modes     list the modes and their events\n"
          "  --help           this text\n"
          "\n"
          "On start it prints \"PTY <slave path>\" on a line of its own, then reads commands\n"
          "from standard input, one per line, answering \"ok\" or \"error: ...\"; a line\n"
          "\"+MS COMMAND\" runs the command MS milliseconds later; \"quit\" ends. Commands:\n"
          "%s"
          "\n"
          "Running a simulated UPS by hand:\n"
          "  mkdir -p /tmp/ups\n"
          "  upssim --family 2 --link /tmp/ups/ttyS0 --log /tmp/ups/frames.log\n"
          "  # in another shell: the serial library opens port p as /tmp/ups/ttyS(p-1)\n"
          "  KOR_RS232_DEVICE=/tmp/ups/ttyS%%d korsrv      # UPS directory with COMMPORT 1\n"
          "  # back in upssim, type e.g.:  setbits 0x0010 0x08   or   silent 5000\n"
          "A script that fails the mains after 5 s and drains the battery register:\n"
          "  0     set 0x0100 0x64\n"
          "  5000  setbits 0x0010 0x08\n"
          "  5000  ramp 0x0100 -1 1000 10\n",
          upssim::Sim::CommandHelp().c_str());
}

// Returns false, with *text untouched, only when the file cannot be opened. An empty file succeeds
// with empty text, which main then treats like having no script.
bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return true;
}

}  // namespace

// The exit status is 2 for a bad command line, 1 when the log, script, terminal or link fails, and
// 0 after help, the mode list or a normal end.
int main(int argc, char** argv) {
  std::string modeName = "register", link, script, logPath;
  upssim::ModeOptions options;
  long baud = 0;
  bool pace = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it as an option. At the end of the arguments it exits directly, which is possible because no
    // terminal or log is open during parsing.
    auto value = [&](const char* what) -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "upssim: %s needs a value\n", what);
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--list-modes") {
      fputs(upssim::ListModes().c_str(), stdout);
      return 0;
    } else if (a == "--mode") {
      modeName = value("--mode");
    } else if (a == "--family") {
      options.family = atoi(value("--family").c_str());
      if (options.family < 0 || options.family > 15) {
        fprintf(stderr, "upssim: --family must be 0-15\n");
        return 2;
      }
    } else if (a == "--opt") {
      std::string kv = value("--opt");
      // Splits at the first '=', so a value may itself contain one: "a=b=c" gives key "a" and
      // value "b=c". A repeated key keeps its last value.
      size_t eq = kv.find('=');
      if (eq == std::string::npos) {
        fprintf(stderr, "upssim: --opt takes KEY=VALUE\n");
        return 2;
      }
      options.params[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (a == "--baud") {
      baud = atol(value("--baud").c_str());
    } else if (a == "--pace") {
      pace = true;
    } else if (a == "--link") {
      link = value("--link");
    } else if (a == "--script") {
      script = value("--script");
    } else if (a == "--log") {
      logPath = value("--log");
    } else {
      fprintf(stderr, "upssim: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }

  std::string error;
  auto mode = upssim::MakeMode(modeName, options, &error);
  if (!mode) {
    fprintf(stderr, "upssim: %s\n", error.c_str());
    return 2;
  }
  upssim::Sim sim(std::move(mode));
  sim.SetRealBaud(static_cast<int32_t>(baud));
  sim.SetPace(pace);
  if (!logPath.empty() && !sim.OpenLog(logPath)) {
    fprintf(stderr, "upssim: cannot open log %s\n", logPath.c_str());
    return 1;
  }
  std::string scriptText;
  if (!script.empty() && !ReadFile(script, &scriptText)) {
    fprintf(stderr, "upssim: cannot read %s\n", script.c_str());
    return 1;
  }
  if (!sim.Start(&error)) {
    fprintf(stderr, "upssim: %s\n", error.c_str());
    return 1;
  }
  // An empty script is skipped here. Loading and linking both come before the PTY line is printed,
  // so a program that waits for that line finds the link in place.
  if (!scriptText.empty() && !sim.LoadScript(scriptText, &error)) {
    fprintf(stderr, "upssim: %s: %s\n", script.c_str(), error.c_str());
    return 1;
  }
  if (!link.empty() && !sim.Link(link)) {
    fprintf(stderr, "upssim: cannot link %s\n", link.c_str());
    return 1;
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Without this, a reader that closes our standard output would kill the process at the next
  // reply, before sim.Stop() runs.
  signal(SIGPIPE, SIG_IGN);

  printf("PTY %s\n", sim.SlavePath().c_str());
  fflush(stdout);

  bool stdinOpen = true;
  std::string pending;
  while (!g_stop) {
    struct pollfd p = {0, POLLIN, 0};
    // The 200 ms timeout bounds how long a stop request can go unnoticed. Once standard input has
    // ended, poll watches no descriptors and merely sleeps, which keeps the loop from spinning on
    // end-of-file.
    int r = poll(&p, stdinOpen ? 1 : 0, 200);
    if (r <= 0 || !stdinOpen) continue;
    char buf[512];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      stdinOpen = false;  // keep running for a script or until a signal
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // A read may bring several lines or part of one, so only text up to a newline is taken and the
    // rest waits in pending: "talk\nsi" runs talk and keeps "si".
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Blank lines get no answer at all. Skipping them also guarantees that the index used for
      // the '+' test below is valid.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (line.find("quit") == line.find_first_not_of(" \t")) {
        g_stop = 1;
        break;
      }
      bool ok;
      if (line[line.find_first_not_of(" \t")] == '+') {
        // The '+' found here is the line's first visible character. "+500 talk" gives ms 500 and
        // rest " talk", with its leading blank.
        std::istringstream in(line.substr(line.find('+') + 1));
        long ms = -1;
        in >> ms;
        std::string rest;
        std::getline(in, rest);
        ok = ms >= 0 && sim.Schedule(static_cast<uint32_t>(ms), rest, &error);
        if (ms < 0) error = "+MS needs a number";
      } else {
        ok = sim.Execute(line, &error);
      }
      // Flushed after each answer, because standard output to a pipe is block-buffered and a
      // controlling program would wait for a reply still held here.
      printf(ok ? "ok\n" : "error: %s\n", error.c_str());
      fflush(stdout);
    }
  }
  sim.Stop();
  return 0;
}
