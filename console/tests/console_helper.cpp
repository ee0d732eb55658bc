/*
 * Sets up throwaway Korvalent installations and runs programs in them, either with their output
 * captured or inside a tmux terminal that a test can type into and read. Install builds the
 * directory tree and the environment that points a program at it, and removes the tree when
 * destroyed, so it has to outlive what runs there. Run and RunStarter both start their child
 * through Launch. Terminal has a private tmux server run a generated script; keys and screens pass
 * through tmux commands, each one a Run, while exit status and error output come back through
 * files. The waiting methods poll by way of WaitUntil.
 */
#include "console_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cfgclass.h"

namespace fs = std::filesystem;

namespace contest {
namespace {

// mkdtemp replaces the six X in place and creates the directory for its owner alone. The result
// ends in "/", so callers append names directly.
std::string MakeTempDir(const char* stem) {
  std::string pattern = fs::temp_directory_path().string() + "/" + stem + "XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern + "/";
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Blank lines are kept, so an index into the result is the screen's row number. Trailing blanks
// are cut, and expected texts must be written without them.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t end = line.find_last_not_of(' ');
    lines.push_back(end == std::string::npos ? "" : line.substr(0, end + 1));
  }
  return lines;
}

// The environment of the tools this kit runs (tmux): the test's own search path only.
std::map<std::string, std::string> ToolEnv() {
  const char* path = std::getenv("PATH");
  return {{"PATH", path ? path : "/usr/bin:/bin"}};
}

// env plus the sanitizer settings of this test run (suppressions, leak checks),
// so that a program started with an environment of its own is checked as the
// test itself is.
std::map<std::string, std::string> WithSanitizerOptions(std::map<std::string, std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    // A value that the caller has set itself wins over the one of the test run.
    if (value != nullptr && env.count(name) == 0) env[name] = value;
  }
  return env;
}

// Starts argv with env (and the sanitizer settings), standard input from /dev/null and standard
// output and error on the given descriptors; the child's id, -1 on failure.
pid_t Launch(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int outFd,
             int errFd) {
  // The list is completed before pointers into its strings are taken, as a growing vector may move
  // them. All of this happens before the fork, leaving the child only simple system calls.
  std::vector<std::string> envText;
  for (const auto& [key, value] : WithSanitizerOptions(env)) envText.push_back(key + "=" + value);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    // The copies made by dup2 stay open across execve, while the originals opened with O_CLOEXEC
    // are closed by it.
    dup2(outFd, 1);
    dup2(errFd, 2);
    // execve does not search PATH, so argv[0] has to be a path.
    execve(args[0], args.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and buffered output inherited
    // from the test process; Run reports this as status 127.
    _exit(127);
  }
  return pid;
}

}  // namespace

bool Exists(const std::string& path) {
  std::error_code ec;
  // Looks at the link itself, so a symbolic link whose target is missing still exists. An error
  // counts as not existing.
  return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened gives an empty list, not an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

bool WaitUntil(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a condition that came true during the final sleep; it also means pred runs
  // at least once when ms is 0. The wait can exceed ms by the time pred itself takes.
  return pred();
}

// Collects both outputs until the child and whatever inherited its descriptors have closed them. A
// program that leaves a daemon behind therefore belongs in RunStarter.
RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              int timeoutMs) {
  RunResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  const pid_t pid = Launch(argv, env, out[1], err[1]);
  // While the parent held a write end open, read would never report the end of the output.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return result;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Both pipes are watched together: reading one to its end first could block a child that has
  // filled the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The killed child is still reaped below and yields status 128 + 9 = 137, with the output
      // read so far.
      kill(pid, SIGKILL);
      break;
    }
    // An interrupted poll is simply repeated, with the time left worked out anew.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may be reported as POLLHUP without POLLIN, and must be read all the same to
      // reach its end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe drops out and the closing loop
        // below skips it.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit code is passed on as it is; death by a signal becomes 128 plus its number, as in a
  // shell.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

int RunStarter(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& outFile, int timeoutMs) {
  // A file and not a pipe: the daemon that the starter leaves behind may keep it open without
  // holding up the caller.
  const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  const pid_t pid = Launch(argv, env, out, out);
  close(out);
  if (pid < 0) return -1;
  int status = 0;
  // Only the starter's own end is awaited. WaitUntil stops at the first success, so waitpid is not
  // repeated for a child already reaped.
  const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  // Here death by a signal gives -1, just as a timeout or a failed start does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// dir_ is built from root_, so root_ has to be declared first in the class.
Install::Install() : root_(MakeTempDir("korcons")), dir_(root_ + "inst/") {
  const std::string stage = KOR_STAGE_DIR "/";
  fs::create_directories(dir_);
  fs::create_directories(Home());
  fs::create_directories(Tmp());
  fs::create_directories(root_ + "dev");
  // Plain empty files take the place of serial ports 0 to 99, so no port of the machine is opened.
  for (int n = 0; n < 100; ++n) WriteFile(SerialDevice(n), "");
  fs::create_symlink(stage + "korcfg.so", dir_ + "korcfg.so");
  // Configuration is copied, since tests may change it; libraries and programs are only linked to
  // the stage directory.
  for (const char* data : {"upstype.cfg", "korlang.cfg"}) fs::copy_file(stage + data, dir_ + data);
  fs::copy(stage + "default", dir_ + "default", fs::copy_options::recursive);
  for (const char* program : {"ckorcli", "ckorcfg", "korsensors"})
    fs::create_symlink(stage + program, dir_ + program);
  // Programs find the tree through this file, which Env names in KORVALENT_CONF.
  WriteFile(root_ + "korvalent.conf",
            "[KORVALENT]\nPATH = " + dir_ + "\nVERSION = 6.3.1\nPRODUCT = Korvalent Console Teste\n");
}

Install::~Install() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void Install::Link(const std::string& target, const std::string& name) const {
  std::error_code ec;
  // create_symlink fails on a name that exists, so an earlier link is removed first; a missing one
  // is no error.
  fs::remove(dir_ + name, ec);
  fs::create_symlink(target, dir_ + name);
}

std::string Install::AddUps(const std::string& id) const {
  // Calling it again for the same id restores the files that default contains and leaves others in
  // place.
  fs::copy(dir_ + "default", dir_ + id, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return dir_ + id + "/";
}

std::map<std::string, std::string> Install::Env(const std::map<std::string, std::string>& extra) const {
  // The USB library's search locks (a monitor on "Auto" tries USB), never the machine's
  // /run/hidlink.lock; root's directory is one only its owner writes.
  for (const char* dir : {"usblock", "usbrootlock"}) {
    ::mkdir((root_ + dir).c_str(), 0755);
    ::chmod((root_ + dir).c_str(), 0755);
  }
  // This is the complete environment: apart from the sanitizer settings added at the start of a
  // program, nothing is inherited from the test process.
  std::map<std::string, std::string> env = {
      {"KORVALENT_CONF", root_ + "korvalent.conf"},
      {"HOME", Home()},
      {"TMPDIR", Tmp()},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"KOR_RS232_DEVICE", root_ + "dev/ttyS%d"},
      {"KOR_HIDLINK_LOCKDIR", root_ + "usblock/"},
      {"KOR_HIDLINK_ROOTLOCKDIR", root_ + "usbrootlock/"},
  };
  // Extra values replace the defaults whole: a PATH given here is not joined to the one above.
  for (const auto& [key, value] : extra) env[key] = value;
  return env;
}

void Install::OpenToAll() const {
  std::error_code ec;
  // mkdtemp made the root accessible to its owner only, which would keep other users out of
  // everything below it.
  fs::permissions(root_, fs::perms::all, ec);
  for (const auto& entry : fs::recursive_directory_iterator(root_, ec))
    fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add | fs::perm_options::nofollow, ec);
}

Terminal::Terminal(const std::string& workDir, const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, int cols, int rows, bool keepOnHangUp)
    : dir_(MakeTempDir("korterm")), socket_(dir_ + "tmux.sock") {
  // env -i drops all that tmux and the shell would pass on; TERM alone is kept, expanded when the
  // script runs.
  std::string command = "env -i TERM=\"$TERM\"";
  for (const auto& [key, value] : WithSanitizerOptions(env)) command += " " + ShellQuote(key + "=" + value);
  for (const std::string& a : argv) command += " " + ShellQuote(a);
  // Once the terminal hung up, nothing is left to show: no pane to keep, no sleep to leave behind.
  const std::string script = "#!/bin/sh\n" + std::string(keepOnHangUp ? "trap '' HUP\n" : "") + "cd " +
                             ShellQuote(workDir) + "\n" + command + " 2> " + ShellQuote(dir_ + "err") +
                             "\necho $? > " + ShellQuote(dir_ + "status.new") + " && mv " +
                             ShellQuote(dir_ + "status.new") + " " + ShellQuote(dir_ + "status") +
                             (keepOnHangUp ? "\n" : "\nexec sleep 3600\n");
  // The script writes the exit code to status.new and then renames it, so a status file that
  // exists is complete. The sleep afterwards keeps the pane, and with it the last screen,
  // readable.
  WriteFile(dir_ + "run.sh", script);
  fs::permissions(dir_ + "run.sh", fs::perms::owner_all);
  // The session is detached and has a fixed size, so the layout does not depend on where the tests
  // run.
  Tmux({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), "-s", "k",
        dir_ + "run.sh"});
}

Terminal::~Terminal() {
  Tmux({"kill-server"});
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Terminal::Tmux(const std::vector<std::string>& args) const {
  // A socket of its own and an empty configuration keep this server apart from a user's tmux
  // sessions and settings.
  std::vector<std::string> argv = {"/usr/bin/tmux", "-S", socket_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  // A tmux client killed half-way on a busy machine could lose the keys it carried:
  // generous, and a failure is the test's failure, with what tmux said.
  const RunResult result = Run(argv, ToolEnv(), 60000);
  // kill-server may fail, as the destructor calls it again after HangUp has already ended the
  // server.
  if (result.status != 0 && args.front() != "kill-server")
    ADD_FAILURE() << "tmux " << args.front() << " failed (" << result.status << "): " << result.err;
  return result.out;
}

std::vector<std::string> Terminal::Screen() const { return SplitLines(Tmux({"capture-pane", "-p", "-t", "k"})); }

std::string Terminal::Row(int n) const {
  const std::vector<std::string> screen = Screen();
  // A row outside the screen reads as "", the same as a blank one.
  return n >= 0 && n < static_cast<int>(screen.size()) ? screen[static_cast<size_t>(n)] : "";
}

bool Terminal::WaitScreen(const std::function<bool(const std::vector<std::string>&)>& pred, int ms) const {
  // Each attempt captures the screen anew, and pred sees one capture, not rows from different
  // moments.
  return WaitUntil([&] { return pred(Screen()); }, ms);
}

// Rows count from 0 and n must not be negative; the whole row has to equal the text.
bool Terminal::WaitRow(int n, const std::string& text, int ms) const {
  return WaitScreen(
      [&](const std::vector<std::string>& s) { return n < static_cast<int>(s.size()) && s[static_cast<size_t>(n)] == text; },
      ms);
}

bool Terminal::WaitText(const std::string& text, int ms) const {
  return WaitScreen(
      [&](const std::vector<std::string>& s) {
        for (const std::string& row : s)
          if (row.find(text) != std::string::npos) return true;
        return false;
      },
      ms);
}

// "--": a key or text that begins with "-" is no option of tmux.
void Terminal::Key(const std::string& key) const { Tmux({"send-keys", "-t", "k", "--", key}); }

// With -l the text is typed letter by letter, so "Enter" is five characters here but a key name in
// Key.
void Terminal::Type(const std::string& text) const { Tmux({"send-keys", "-t", "k", "-l", "--", text}); }

void Terminal::Answer(const std::string& text) const {
  // An empty answer is just the Enter key.
  if (!text.empty()) Type(text);
  Key("Enter");
}

int Terminal::WaitExit(int ms) const {
  // The status file appears only after the program has ended; -1 means that it did not in time.
  if (!WaitUntil([&] { return Exists(dir_ + "status"); }, ms)) return -1;
  return std::atoi(ReadFile(dir_ + "status").c_str());
}

std::string Terminal::Err() const { return ReadFile(dir_ + "err"); }

void Terminal::Resize(int cols, int rows) const {
  Tmux({"resize-window", "-t", "k", "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

// Ending the server closes the terminal under the program. Screen and key calls made after this
// fail the test, while WaitExit and Err still work.
void Terminal::HangUp() const { Tmux({"kill-server"}); }

pid_t Terminal::ProgramPid() const {
  const std::string pane = Tmux({"display-message", "-p", "-t", "k", "#{pane_pid}"});
  const int shell = std::atoi(pane.c_str());
  if (shell <= 0) return -1;
  // The shell of run.sh has one child while the program runs (env execs it).
  std::istringstream children(
      ReadFile("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children"));
  pid_t pid = -1;
  // Once the program has ended, the shell has turned into the sleep and has no child, so the
  // result is -1.
  return children >> pid ? pid : -1;
}

std::string Terminal::Dump() const {
  std::string text;
  int n = 0;
  // Rows are numbered from 0, as WaitRow counts them.
  for (const std::string& row : Screen()) text += std::to_string(n++) + "|" + row + "\n";
  return text;
}

std::string IniValue(const std::string& path, const std::string& section, const std::string& key) {
  CfgClass cfg;
  // Two different markers let a failed comparison tell an unreadable file from a missing key.
  if (!cfg.OpenReadOnly(path)) return "<no file>";
  return cfg.ReadStr(section.c_str(), key.c_str(), "<none>");
}

}  // namespace contest
