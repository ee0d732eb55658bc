// Test kit of the console programs: a temporary installation directory with
// the staged korcfg.so, its data and the programs, a private HOME and TMPDIR;
// a program run with its output captured; and a real terminal (a tmux pane on a
// private server) in which a program runs while the test types keys and reads
// the screen, polling with a time limit.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "korcfgapi.h"
#include "korinst.h"

namespace contest {

using korinst::ReadFile;
using korinst::ReplaceFile;
using korinst::WriteFile;
bool Exists(const std::string& path);
// File names in a directory, sorted.
std::vector<std::string> List(const std::string& dir);
// Polls pred every 20 ms until it holds or ms pass; the last result.
bool WaitUntil(const std::function<bool()>& pred, int ms);

// A finished program run.
struct RunResult {
  int status = -1;  // exit status; 128 + signal when a signal ended it
  std::string out;
  std::string err;
};

// Runs argv (argv[0] a path) with the environment env and nothing else but the
// sanitizer settings of the test run, standard input from /dev/null, and waits for it (killed after timeoutMs).
RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              int timeoutMs = 30000);

// Runs a program that leaves a daemon behind: standard output and error go to
// outFile (the daemon may keep them open), and only argv[0] itself is waited for.
// Its exit status, -1 when it did not end in timeoutMs.
int RunStarter(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& outFile, int timeoutMs = 30000);

// A temporary installation directory: korcfg.so linked from the stage, the
// installation data copied (upstype.cfg, korlang.cfg, default/), links to the
// three programs, korvalent.conf naming it, a HOME and a TMPDIR of its own.
class Install {
 public:
  Install();
  ~Install();
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  // The installation directory, ending with "/".
  const std::string& Dir() const { return dir_; }
  const std::string& Root() const { return root_; }
  std::string Home() const { return root_ + "home/"; }
  std::string Tmp() const { return root_ + "tmp/"; }
  // The serial device of port n as the programs see it (KOR_RS232_DEVICE): a file for
  // each of /dev/ttyS0 to /dev/ttyS99.
  std::string SerialDevice(int n) const { return root_ + "dev/ttyS" + std::to_string(n); }
  // The installed program of that name.
  std::string Program(const std::string& name) const { return dir_ + name; }
  // Links or copies a file of the build into the installation under name.
  void Link(const std::string& target, const std::string& name) const;
  // Fills UPS directory id from the installation's default directory.
  std::string AddUps(const std::string& id) const;
  // The environment the programs run with (KORVALENT_CONF, HOME, TMPDIR, PATH,
  // LANG=C.UTF-8, KOR_RS232_DEVICE) plus extra.
  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra = {}) const;
  // Opens the whole tree to every user (for a run as another user).
  void OpenToAll() const;

 private:
  std::string root_;
  std::string dir_;
};

// A program running in an 80-column terminal of its own.
class Terminal {
 public:
  // Starts argv with the environment env (and the sanitizer settings) in a tmux pane of cols x rows.
  // With keepOnHangUp the program (and the shell that records its exit status) ignores
  // SIGHUP, as under nohup: it outlives HangUp and meets a terminal that is gone.
  Terminal(const std::string& workDir, const std::vector<std::string>& argv,
           const std::map<std::string, std::string>& env, int cols = 80, int rows = 24, bool keepOnHangUp = false);
  // Ends the terminal server and everything in it.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The screen, one string per row, trailing blanks removed.
  std::vector<std::string> Screen() const;
  // Row n of the screen ("" when there is none).
  std::string Row(int n) const;
  // Polls the screen until pred holds (up to ms); false when it never did.
  bool WaitScreen(const std::function<bool(const std::vector<std::string>&)>& pred, int ms = 20000) const;
  // Waits until row n reads text exactly.
  bool WaitRow(int n, const std::string& text, int ms = 20000) const;
  // Waits until some row contains text.
  bool WaitText(const std::string& text, int ms = 20000) const;
  // Key names as tmux knows them: "F1", "Escape", "Enter".
  void Key(const std::string& key) const;
  // Types text literally.
  void Type(const std::string& text) const;
  // Types text and Enter.
  void Answer(const std::string& text) const;
  // Resizes the terminal (the program gets SIGWINCH).
  void Resize(int cols, int rows) const;
  // Ends the terminal server: the program's terminal hangs up.
  void HangUp() const;
  // Waits for the program to end; its exit status, -1 when it did not end in ms.
  int WaitExit(int ms = 30000) const;
  // What the program wrote on standard error.
  std::string Err() const;
  // The program's process id (the child of the pane's shell); -1 while there is none.
  pid_t ProgramPid() const;
  // The screen as one text, for failure messages.
  std::string Dump() const;

 private:
  std::string Tmux(const std::vector<std::string>& args) const;

  std::string dir_;
  std::string socket_;
};

// Rows of an INI section read with the suite's own INI class: key -> value.
std::string IniValue(const std::string& path, const std::string& section, const std::string& key);

}  // namespace contest
