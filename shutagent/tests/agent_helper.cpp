/*
 * Gives the shutdown agent's tests what they run against: mail servers, a throwaway installation,
 * a monitor daemon and the loaded agent library. Processes and threads started by these objects
 * are ended by their destructors. Much of the traffic between a test and its helpers goes through
 * files: fake commands and scripts leave records, and WaitUntil polls until an expected one
 * appears. Settings and states that change during a test are replaced by rename. MonitorDaemon
 * works on an existing AgentInstall, which must outlive it, and runs nothing until Start.
 */
#include "agent_helper.h"

#include "korinst.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "svcmanager.h"

namespace agenttest {

// The rename swaps the whole text in at once, so a reader finds the old content or the new, not a
// half-written file. The temporary file lies beside the target because rename cannot cross file
// systems.
void WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode) {
  const std::string temporary = path + ".tmp";
  korinst::WriteFile(temporary, text, mode);
  rename(temporary.c_str(), path.c_str());
}

// Tests the check before the clock, so it runs at least once, even with ms 0, and once more after
// the last sleep. The return can therefore come a little later than ms.
bool WaitUntil(const std::function<bool()>& check, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Splits at line feeds and drops one carriage return before them: "a\r\n\r\nb" gives "a", "" and
// "b". A line feed at the very end adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Ends a child of this process: SIGTERM, a bounded wait, then SIGKILL.
void EndChild(pid_t pid, int ms) {
  kill(pid, SIGTERM);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, which also
  // reaps it. The wait after SIGKILL has no limit, as that signal cannot be caught or ignored.
  if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

// ---------------------------------------------------------------- certificates

namespace {

bool Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  return RunProgram(args, "") == 0;
}

}  // namespace

// Makes the keys and certificates on the first call and hands out the same paths afterwards. dir
// is declared before pki because the lambda writes into it. The server certificate is signed by
// the test CA; the rogue one names the same address but signs itself, so the name matches while
// the chain does not lead to the CA. If an openssl run fails, the paths stay unset.
const Pki& TestPki() {
  static TempDir dir;
  static Pki pki = [] {
    Pki p;
    const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
      head.insert(head.end(), newKey.begin(), newKey.end());
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    const std::string ext = dir / "server.ext";
    korinst::WriteFile(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    // The order counts: signing needs the CA's files and the server's request, and && stops at the
    // first command that fails.
    const bool made =
        Openssl(with({"req", "-x509"}, {"-keyout", dir / "ca.key", "-out", dir / "ca.pem", "-days", "2",
                                         "-subj", "/CN=shutagent test CA"})) &&
        Openssl(with({"req"}, {"-keyout", dir / "server.key", "-out", dir / "server.csr", "-subj", "/CN=127.0.0.1"})) &&
        Openssl({"x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
                 "-CAcreateserial", "-out", dir / "server.pem", "-days", "2", "-extfile", ext}) &&
        Openssl(with({"req", "-x509"}, {"-keyout", dir / "rogue.key", "-out", dir / "rogue.pem", "-days", "2",
                                         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}));
    if (made) {
      p.caFile = dir / "ca.pem";
      p.certFile = dir / "server.pem";
      p.keyFile = dir / "server.key";
      p.rogueCertFile = dir / "rogue.pem";
      p.rogueKeyFile = dir / "rogue.key";
    }
    return p;
  }();
  return pki;
}

// ---------------------------------------------------------------- aiosmtpd

SmtpServer::SmtpServer(const Options& options) {
  // Debian's interpreter, which has python3-aiosmtpd, whatever else PATH offers.
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(KOR_SOURCE_DIR) + "/shutagent/tests/smtpserver.py",
                                   "--dir", dir_.dir(), "--port-file", dir_ / "port"};
  if (!options.auth.empty()) argv.insert(argv.end(), {"--auth", options.auth});
  if (options.tls || options.rogueTls) {
    const Pki& pki = TestPki();
    argv.insert(argv.end(), {"--cert", options.rogueTls ? pki.rogueCertFile : pki.certFile, "--key",
                             options.rogueTls ? pki.rogueKeyFile : pki.keyFile});
  }
  for (const std::string& address : options.refuseRcpt) argv.insert(argv.end(), {"--refuse-rcpt", address});
  // The pointers refer to the strings in argv, so argv must be complete before this and stay
  // unchanged until the exec.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The child goes straight to execv. If that fails, _exit ends it without running the
    // destructors and exit handlers copied from the parent.
    execv(args[0], args.data());
    _exit(127);
  }
  WaitUntil([&] { return access((dir_ / "port").c_str(), R_OK) == 0; }, 15000);
  port_ = std::atoi(ReadFile(dir_ / "port").c_str());
}

SmtpServer::~SmtpServer() {
  if (pid_ > 0) EndChild(pid_, 5000);
}

std::vector<std::string> SmtpServer::Mails() const {
  std::vector<std::string> mails;
  // The first missing number ends the list, so the files have to be numbered from 1 without gaps.
  for (int i = 1;; ++i) {
    const std::string path = dir_ / ("mail-" + std::to_string(i) + ".txt");
    if (access(path.c_str(), R_OK) != 0) break;
    mails.push_back(ReadFile(path));
  }
  return mails;
}

bool SmtpServer::WaitForMails(size_t count, int ms) const {
  return WaitUntil([&] { return Mails().size() >= count; }, ms);
}

std::string SmtpServer::Events() const { return ReadFile(dir_ / "events"); }

// ---------------------------------------------------------------- scripted server

FakeSmtpServer::FakeSmtpServer(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in address is 0, which lets the system choose a free one, and getsockname tells
  // which. On failure no thread starts, which the destructor's joinable test allows for.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

FakeSmtpServer::~FakeSmtpServer() {
  stop_ = true;
  // The thread still polls the listener until it has seen stop_, so the join comes before the
  // close.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
}

std::vector<std::string> FakeSmtpServer::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::string FakeSmtpServer::Data() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

// Serves one connection at a time: a second client waits in the listen queue until Session
// returns. The 50 ms poll bounds how long an idle server overlooks stop_.
void FakeSmtpServer::Serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    Session(fd);
    close(fd);
  }
}

// Plays the server's side of one connection. Replies come from replies_ under the command's verb
// or a step name (GREETING, USER, PASS, END), with a built-in success as the fallback. authStep is
// 1 while the next line answers the AUTH reply, 2 while it answers the USER reply and 0 when lines
// are commands. Login lines are recorded in commands_ too, while mail text goes to data_.
void FakeSmtpServer::Session(int fd) {
  std::string pending;
  // One line from the client, or false when it closed or the server stops.
  auto readLine = [&](std::string& line) {
    for (;;) {
      const size_t end = pending.find("\r\n");
      if (end != std::string::npos) {
        line = pending.substr(0, end);
        pending.erase(0, end + 2);
        return true;
      }
      if (stop_) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      pending.append(chunk, static_cast<size_t>(n));
    }
  };
  // Sends the scripted reply of key (else fallback); false when the session ends here.
  auto reply = [&](const std::string& key, const std::string& fallback, const std::string& alternative = "") {
    // A reply for one recipient wins over the general one: with "RCPT a@b" scripted, a@b gets that
    // text and other addresses get the "RCPT" entry or 250 ok.
    auto it = replies_.find(alternative);
    if (alternative.empty() || it == replies_.end()) it = replies_.find(key);
    const std::string text = it != replies_.end() ? it->second : fallback;
    if (text == "CLOSE") return false;
    if (text == "RESET") {
      // Closing with a zero linger time sends a reset, which the client sees at once.
      linger abort{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      return false;
    }
    // Reports success without sending, so the session stays open and the client is left waiting.
    if (text == "SILENT") return true;
    if (text == "TRICKLE" || text == "ENDLESS") {
      // A hostile server, until the client gives up: a multi-line reply that never
      // ends, one byte every 100 ms, or one line that never ends, as fast as the client
      // takes it.
      const bool slow = text == "TRICKLE";
      const std::string trickle = "220-still greeting\r\n";
      const std::string flood(65536, 'x');
      for (size_t sent = 0; !stop_; ++sent) {
        // The slow mode uses the poll as its clock: 100 ms without input is the cue for the next
        // byte. The flood waits for room to send, 50 ms at a time so that stop_ is noticed.
        pollfd p{fd, static_cast<short>(slow ? POLLIN : POLLOUT), 0};
        const int ready = poll(&p, 1, slow ? 100 : 50);
        if (ready < 0 || (slow && ready > 0)) return false;  // the client sent or closed
        // The modulo repeats the 20 bytes of trickle, so one line takes about 2 seconds, and the
        // dash after 220 announces a further line.
        const std::string piece = slow ? trickle.substr(sent % trickle.size(), 1) : flood;
        if ((slow || (p.revents & POLLOUT) != 0) &&
            send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
          return false;
        }
      }
      return false;
    }
    const std::string out = text + "\r\n";
    return send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  };
  if (!reply("GREETING", "220 fake ESMTP")) return;
  int authStep = 0;
  std::string line;
  while (readLine(line)) {
    if (authStep > 0) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(line);
      }
      const bool user = authStep == 1;
      authStep = user ? 2 : 0;
      if (!reply(user ? "USER" : "PASS", user ? "334 UGFzc3dvcmQ6" : "235 ok")) return;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(line);
    }
    std::string verb = line.substr(0, line.find_first_of(" :"));
    std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
    if (verb == "AUTH") {
      authStep = 1;
      if (!reply("AUTH", "334 VXNlcm5hbWU6")) return;
      const auto it = replies_.find("AUTH");
      // A scripted reply that does not start with 3 asks for no login line, so the next line is a
      // command again: "535 no" resets authStep, "334 x" keeps it at 1.
      if (it != replies_.end() && !it->second.empty() && it->second[0] != '3') authStep = 0;
    } else if (verb == "RCPT") {
      const size_t open = line.find('<');
      // For "RCPT TO:<a@b>" open is 8 and '>' is at 12, so 3 characters from 9 give a@b. Without
      // '>' the length is huge and substr stops at the end of the line.
      const std::string address = open == std::string::npos ? "" : line.substr(open + 1, line.find('>') - open - 1);
      if (!reply("RCPT", "250 ok", "RCPT " + address)) return;
    } else if (verb == "DATA") {
      if (!reply("DATA", "354 go ahead")) return;
      const auto it = replies_.find("DATA");
      // After a scripted reply other than 3xx no mail text is expected, and the next line is read
      // as a command.
      if (it != replies_.end() && !it->second.empty() && it->second[0] != '3') continue;
      std::string data;
      while (readLine(line)) {
        data += line + "\r\n";
        // The closing dot is kept in data, and lines stay as sent, so a doubled leading dot is
        // still doubled. A later mail on this server replaces the text of an earlier one.
        if (line == ".") break;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        data_ = data;
      }
      if (!reply("END", "250 queued")) return;
    } else if (verb == "QUIT") {
      reply("QUIT", "221 bye");
      return;
    } else {
      const char* fallback = verb == "EHLO" ? "250-fake\r\n250 8BITMIME" : "250 ok";
      if (!reply(verb, fallback)) return;
    }
  }
}

// ---------------------------------------------------------------- installation

namespace {

// A fake command that records each call as <calls>/<name>/<n>.args (one argument per
// line, written last so that a complete file marks a complete call), the LC_ALL it ran
// under as <n>.locale and, when it reads its input, <n>.in.
std::string RecorderScript(const std::string& callsDir, bool readsInput) {
  std::string s = "#!/bin/sh\n";
  s += "d='" + callsDir + "'\n";
  s += "mkdir -p \"$d\"\n";
  s += "i=1\n";
  // Takes the first number without an .args file, so calls made one after another count up from 1,
  // as Calls expects.
  s += "while [ -e \"$d/$i.args\" ]; do i=$((i+1)); done\n";
  if (readsInput) s += "cat > \"$d/$i.in\"\n";
  s += "printf '%s' \"${LC_ALL-}\" > \"$d/$i.locale\"\n";
  // A call without arguments still prints one empty line, which Calls returns as one empty
  // argument. An argument holding a line feed comes back as two.
  s += "printf '%s\\n' \"$@\" > \"$d/$i.tmp\"\n";
  s += "mv \"$d/$i.tmp\" \"$d/$i.args\"\n";
  return s;
}

void WriteExecutable(const std::string& path, const std::string& text) { WriteFileAtomic(path, text, 0755); }

}  // namespace

AgentInstall::AgentInstall() {
  const std::string dir = dir_.dir();
  for (const char* sub : {"bin", "home", "calls", "init.d", "state", "lock"}) mkdir((dir + sub).c_str(), 0700);
  korinst::WriteFile(dir + "korvalent.conf", "[KORVALENT]\nPATH=" + dir + "\n");
  symlink(KOR_STAGE_DIR "/korcfg.so", (dir + "korcfg.so").c_str());
  symlink(KOR_FAKE_PWRCLI, (dir + "pwrcli.so").c_str());
  korinst::WriteFile(dir + "korlang.cfg", ReadFile(KOR_STAGE_DIR "/korlang.cfg"));
  for (const char* command : {"wall", "notify-send", "shutdown"}) {
    WriteExecutable(dir + "bin/" + command, RecorderScript(dir + "calls/" + command, std::string(command) == "wall"));
  }
  // The process table as the fake service leaves it: the korsrv process when its pid
  // file names a live process (a zombie does not count).
  const std::string pidFile = dir + "state/korsrv.pid";
  // Prints the header alone when there is no pid file, no such process or one in state Z, the
  // third field of its stat file. The pid file's path is fixed in the script, while the pid is
  // read at each run.
  WriteExecutable(dir + "bin/ps",
                  "#!/bin/sh\n"
                  "echo '  PID  PPID  NI COMMAND         COMMAND'\n"
                  "f='" + pidFile + "'\n"
                  "[ -f \"$f\" ] || exit 0\n"
                  "p=$(cat \"$f\")\n"
                  "[ -r /proc/$p/stat ] || exit 0\n"
                  "[ \"$(cut -d' ' -f3 /proc/$p/stat)\" = Z ] && exit 0\n"
                  "echo \"$p 1 0 korsrv /usr/sbin/korsrv\"\n");
  // The fakes come first and hide the system's commands of the same name; the system directories
  // stay for what the scripts call, such as cat, cut and mv.
  const std::string path = dir + "bin:/usr/bin:/bin";
  env_.push_back(std::make_unique<ScopedEnv>("KORVALENT_CONF", (dir + "korvalent.conf").c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("HOME", (dir + "home").c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("PATH", path.c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("KOR_INIT_DIRS", (dir + "init.d").c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("KOR_LOCK_DIR", (dir + "lock").c_str()));
  // Texts reach the fake commands as stored unless a test chooses a UTF-8 locale.
  env_.push_back(std::make_unique<ScopedEnv>("LC_ALL", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("LC_CTYPE", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("LANG", "C"));
  env_.push_back(std::make_unique<ScopedEnv>("FAKEPWRCLI_SCRIPT", (dir + "script").c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("FAKEPWRCLI_JOURNAL", (dir + "journal").c_str()));
}

AgentInstall::~AgentInstall() {
  const int pid = std::atoi(ReadFile(dir_ / "state/korsrv.pid").c_str());
  // The test keeps 0 away from kill, which would signal this whole process group; atoi gives 0 for
  // text without a number.
  if (pid > 0) kill(pid, SIGKILL);
}

void AgentInstall::Settings(const std::string& ini) { WriteFileAtomic(dir_ / "pwrcli.cfg", ini, 0600); }

void AgentInstall::Script(const std::string& text) { WriteFileAtomic(dir_ / "script", text); }

int AgentInstall::StateReads() const {
  const std::string journal = ReadFile(dir_ / "journal");
  int count = 0;
  // The literal has 20 characters, so a line that begins with it adds 1, whatever follows, and
  // another line adds 0.
  for (const std::string& line : Lines(journal)) count += line.compare(0, 20, "PWRSrvGetState 0 end") == 0;
  return count;
}

std::vector<Call> AgentInstall::Calls(const std::string& command) const {
  std::vector<Call> calls;
  const std::string dir = dir_ / ("calls/" + command + "/");
  for (int i = 1;; ++i) {
    const std::string args = dir + std::to_string(i) + ".args";
    // A call still running has no .args file yet, so the list ends before it.
    if (access(args.c_str(), R_OK) != 0) break;
    Call call;
    call.args = Lines(ReadFile(args));
    call.input = ReadFile(dir + std::to_string(i) + ".in");
    call.locale = ReadFile(dir + std::to_string(i) + ".locale");
    calls.push_back(call);
  }
  return calls;
}

std::vector<std::string> AgentInstall::WallTexts() const {
  std::vector<std::string> texts;
  for (const Call& call : Calls("wall")) texts.push_back(call.input);
  return texts;
}

// Installs the service script and brings the service to the state that at asks for: nothing
// started, a daemon that holds its lock, or one that runs without the lock. For the running state
// it waits for the lock file's content and the process, for the starting state for the process
// alone.
void AgentInstall::InstallMonitorService(MonitorAt at) {
  const std::string state = dir_ / "state/";
  // Named "korsrv.sh" (the service is still "korsrv"), so that while the script runs no
  // process on the computer is named "korsrv", which other tests look for. Its daemon
  // holds the lock file as the real one does (the lock decides whether it runs) and runs
  // the installation's "korsrv", here a copy of sleep (kept when the test installed the
  // real one): a program file of this installation alone, as the real one is.
  const std::string program = dir_ / "korsrv";
  if (access(program.c_str(), F_OK) != 0) WriteExecutable(program, ReadFile("/bin/sleep"));
  const std::string script = dir_ / "init.d/korsrv.sh";
  // Both loops of stop are bounded: 200 turns of 0.05 s give the daemon about 10 seconds to end,
  // and 1200 turns let a test hold the stop for about 60. A zombie counts as ended, since its stat
  // file stays readable until it is reaped. The pid file is removed last, so it is still there
  // while a stop is held.
  WriteExecutable(script,
                  "#!/bin/sh\n"
                  "echo \"$1\" >> '" + state + "korsrv.calls'\n"
                  "case \"$1\" in\n"
                  "  start) '" KOR_HOLDLOCK "' '" + (dir_ / "lock/korsrv") + "' '" + program +
                      "' 100000 </dev/null >/dev/null 2>&1 &\n"
                  "         echo $! > '" + state + "korsrv.pid' ;;\n"
                  // A start under way: the daemon runs its program and has not taken its lock.
                  "  starting) '" + program + "' 100000 </dev/null >/dev/null 2>&1 &\n"
                  "         echo $! > '" + state + "korsrv.pid' ;;\n"
                  "  stop) if [ -f '" + state + "korsrv.pid' ]; then\n"
                  "          p=$(cat '" + state + "korsrv.pid'); kill $p; n=0\n"
                  "          # returns once the daemon has ended, as the real script does\n"
                  "          while [ $n -lt 200 ] && [ -r /proc/$p/stat ] &&\n"
                  "                [ \"$(cut -d' ' -f3 /proc/$p/stat)\" != Z ]; do sleep 0.05; n=$((n+1)); done\n"
                  "        fi\n"
                  // A stop that a test holds (korsrv.holdstop) once the daemon has ended.
                  "        n=0; while [ -f '" + state + "korsrv.holdstop' ] && [ $n -lt 1200 ]; do\n"
                  "          sleep 0.05; n=$((n+1)); done\n"
                  "        rm -f '" + state + "korsrv.pid' ;;\n"
                  "esac\n");
  if (at == MonitorAt::kStopped) return;
  RunProgram({script, at == MonitorAt::kRunning ? "start" : "starting"});
  if (at == MonitorAt::kRunning) {
    // Running once its lock names it.
    WaitUntil([&] { return !ReadFile(dir_ / "lock/korsrv").empty() && MonitorRunning(); }, 10000);
  } else {
    WaitUntil([&] { return MonitorRunning(); }, 10000);
  }
  // Drops the record of the start made here, so that a test finds the calls made after it.
  unlink((state + "korsrv.calls").c_str());
}

// A zombie counts as not alive. The state letter is looked for after the last ')', because the
// program name in parentheses may itself hold blanks or ')': in "12 (a) b) S 1" the last ')' is
// followed by a blank and S.
bool Alive(pid_t pid) {
  if (pid <= 0) return false;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

bool AgentInstall::MonitorRunning() const { return Alive(std::atoi(ReadFile(dir_ / "state/korsrv.pid").c_str())); }

// ---------------------------------------------------------------- monitor daemon

MonitorDaemon::MonitorDaemon(AgentInstall& install, int opbatSeconds) : install_(install) {
  // Start learns the daemon's pid from the lock file, not from a fork. As subreaper this process
  // becomes the parent of a descendant whose own parent has ended, and EndChild needs that, since
  // waitpid works for children alone.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  mkdir((install / "lock").c_str(), 0700);
  mkdir((install / "000").c_str(), 0755);
  lockDir_ = std::make_unique<ScopedEnv>("KOR_LOCK_DIR", (install / "lock").c_str());
  // symlink fails on an existing name, so the link that AgentInstall made has to go before the
  // staged library takes its place.
  unlink((install / "pwrcli.so").c_str());
  for (const char* file : {"pwrcli.so", "pwrsrv.so", "fakeups.so"}) {
    symlink((std::string(KOR_STAGE_DIR "/") + file).c_str(), (install / file).c_str());
  }
  symlink(KOR_STAGE_DIR "/korsrv", (install / "korsrv.host").c_str());
  // The installation's program, which a stop by lock file checks the daemon against.
  symlink(KOR_STAGE_DIR "/korsrv", (install / "korsrv").c_str());
  korinst::WriteFile(install / "upstype.cfg", ReadFile(KOR_STAGE_DIR "/upstype.cfg"));
  korinst::WriteFile(install / "srvlist.cfg", "[SRVLIST]\n0 = 000\n");
  port_ = korinst::FreePort();
  korinst::WriteFile(install / "000/pwrsrv.cfg",
                       "[UPS]\nUPSTYPE = 3\nUPSDL = fakeups\nCOMMDL = rs232\nCOMMPORT = 1\nHISTLOG = 0\n"
                       "NBSHUTDOWN = 0\nUPSFULLDISCH = -1\n"
                       "[TIMERS]\nMANUAL = 60\nOPBAT = " + std::to_string(opbatSeconds) +
                           "\nBATBAIXA = 60\nFALHA = 60\nCONTREG = 60\n"
                           "[TCPIP]\nPORT = " + std::to_string(port_) + "\nALLOW = 127.0.0.1\n");
  // Gives the state file its first content before Start can run the daemon.
  UpsState("vInput=220\nvOutput=220\ncBattery=100\n");
}

MonitorDaemon::~MonitorDaemon() { Stop(); }

// The program must return with status 0 while the daemon goes on. A lock file without a positive
// number makes Start fail.
bool MonitorDaemon::Start() {
  if (RunProgram({install_ / "korsrv.host"}, "") != 0) return false;
  pid_ = std::atoi(ReadFile(install_ / "lock/korsrv").c_str());
  return pid_ > 0;
}

void MonitorDaemon::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);  // one a test left stopped takes its SIGTERM
  EndChild(pid_, 15000);
  // Makes a second Stop, such as the destructor's, do nothing; the reaped pid may by then belong
  // to another process.
  pid_ = -1;
}

void MonitorDaemon::UpsState(const std::string& text) { WriteFileAtomic(install_ / "000/fakeups.state", text); }

// ---------------------------------------------------------------- the library

AgentLibrary::AgentLibrary() {
  // RTLD_NOW resolves functions at load, so a missing one makes dlopen return null here instead of
  // failing in a later call.
  library_ = dlopen(KOR_STAGE_DIR "/shutagent.so", RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) return;
  start_ = reinterpret_cast<int (*)(void**)>(dlsym(library_, "SrvStart"));
  stop_ = reinterpret_cast<int (*)(void**)>(dlsym(library_, "SrvStop"));
}

AgentLibrary::~AgentLibrary() {
  // Stopping comes before dlclose, which may unmap code that the agent is still running.
  if (stop_ != nullptr && handle_ != nullptr) stop_(&handle_);
  if (library_ != nullptr) dlclose(library_);
}

}  // namespace agenttest
