// Shared pieces of the shutdown agent's tests: polling waits, mail servers (the real
// aiosmtpd one and a scripted one for error replies), a throwaway certificate
// authority, fake commands first on PATH and a temporary installation directory.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testfiles.h"

namespace agenttest {

using korinst::ReadFile;
using korinst::ScopedEnv;
using korinst::TempDir;
// Writes through a temporary file and a rename, so readers never see half a file.
void WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode = 0644);

// Polls check every 20 ms until it holds or ms pass; whether it held.
bool WaitUntil(const std::function<bool()>& check, int ms);

// Ends a child of this process: SIGTERM, at most ms of waiting, then SIGKILL.
void EndChild(pid_t pid, int ms);

// Whether the process exists and has not ended (a zombie has).
bool Alive(pid_t pid);

// Lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// A CA and a server certificate for 127.0.0.1 signed by it, and a self-signed
// certificate no one trusts. Made once per test program.
struct Pki {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::string rogueCertFile;
  std::string rogueKeyFile;
};
const Pki& TestPki();

// tests/smtpserver.py (aiosmtpd) on an ephemeral loopback port, stopped with the object.
class SmtpServer {
 public:
  struct Options {
    std::string auth;                     // "user:password": AUTH LOGIN required
    bool tls = false;                     // offers STARTTLS with the trusted certificate
    bool rogueTls = false;                // ... with the untrusted one
    std::vector<std::string> refuseRcpt;  // refused addresses, "*" for all
  };
  SmtpServer() : SmtpServer(Options()) {}
  explicit SmtpServer(const Options& options);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  int port() const { return port_; }
  // The accepted mails in order, each as the server wrote it (see smtpserver.py).
  std::vector<std::string> Mails() const;
  bool WaitForMails(size_t count, int ms) const;
  std::string Events() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A scripted SMTP server for replies a real one does not give. Replies by key: "GREETING",
// the command's first word ("EHLO", "HELO", "MAIL", "DATA", "QUIT", "STARTTLS", "AUTH"),
// "RCPT <address>" before "RCPT", "USER" and "PASS" for the two AUTH LOGIN lines, "END" for
// the end of the data. A reply may hold several lines joined by "\r\n"; "CLOSE" closes the
// connection instead of answering (a client notices only at its time-out), "RESET" resets
// it (noticed at once), "SILENT" answers nothing, "TRICKLE" sends a positive reply one
// byte every 200 ms, "ENDLESS" sends one line that never ends. Unscripted keys get a
// positive reply. Serves connections one after another until destroyed.
class FakeSmtpServer {
 public:
  explicit FakeSmtpServer(std::map<std::string, std::string> replies = {});
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  int port() const { return port_; }
  // Every command line received, without the data lines.
  std::vector<std::string> Commands() const;
  // The data as received, dot-stuffing kept, end line included.
  std::string Data() const;
  int Connections() const { return connections_; }

 private:
  void Serve();
  void Session(int fd);

  std::map<std::string, std::string> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::string data_;
  std::thread thread_;
};

// One call of a fake command: its arguments and, for wall, what it read on its input.
struct Call {
  std::vector<std::string> args;
  std::string input;
  std::string locale;  // LC_ALL of the call
};

// A temporary installation directory for the agent: korvalent.conf found through
// KORVALENT_CONF, the staged korcfg.so and language file, fakepwrcli.so as pwrcli.so
// (script file FAKEPWRCLI_SCRIPT), HOME inside it, fake `wall`, `notify-send`,
// `shutdown` and `ps` first on a PATH that holds no real `shutdown`, an init-script
// directory (KOR_INIT_DIRS) for a fake "korsrv" service, a lock directory (KOR_LOCK_DIR)
// and the C locale (LANG=C, LC_ALL and LC_CTYPE unset).
class AgentInstall {
 public:
  AgentInstall();
  ~AgentInstall();
  AgentInstall(const AgentInstall&) = delete;
  AgentInstall& operator=(const AgentInstall&) = delete;

  // The directory, ending with "/".
  const std::string& Dir() const { return dir_.dir(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

  // Writes pwrcli.cfg (mode 0600) from INI text.
  void Settings(const std::string& ini);
  // Writes the fake client library's script (see fakepwrcli.so --help).
  void Script(const std::string& text);
  // The number of PWRSrvGetState calls so far: one per agent tick.
  int StateReads() const;

  // Every call of a fake command so far, in order.
  std::vector<Call> Calls(const std::string& command) const;
  // The texts that went to wall's input.
  std::vector<std::string> WallTexts() const;

  // A fake "korsrv" init script whose start leaves a process that the fake `ps` lists;
  // the service stopped, running (its lock held), or with its start under way (its
  // program running, its lock not taken yet). While "state/korsrv.holdstop" exists its
  // stop does not return once the daemon has ended (60 s at most).
  enum class MonitorAt { kStopped, kStarting, kRunning };
  void InstallMonitorService(MonitorAt at);
  bool MonitorRunning() const;
  // The script's calls ("start", "stop"), one per line.
  std::string MonitorCalls() const { return ReadFile(dir_ / "state/korsrv.calls"); }

  std::string Log() const { return ReadFile(dir_ / "shutagent.log"); }

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The real monitor daemon korsrv (through a link "korsrv.host", so that no test process
// is named like the daemon) with pwrsrv.so over UPS 000 driven by fakeups.so, in an
// agent installation; the real pwrcli.so replaces the fake one there. The test process
// becomes the reaper of the daemon. Stopped with SIGTERM by the destructor.
class MonitorDaemon {
 public:
  // Lays out the installation; OPBAT seconds and a free loopback port.
  MonitorDaemon(AgentInstall& install, int opbatSeconds);
  ~MonitorDaemon();
  MonitorDaemon(const MonitorDaemon&) = delete;
  MonitorDaemon& operator=(const MonitorDaemon&) = delete;

  // Runs korsrv; true once it reported its service started.
  bool Start();
  void Stop();
  int port() const { return port_; }
  // The daemon's process (-1 when not started): a test may stop it (SIGSTOP) to play a
  // monitor gone silent, and go on (SIGCONT).
  pid_t pid() const { return pid_; }
  // Replaces UPS 000's fakeups.state: "vInput=0" is a mains failure.
  void UpsState(const std::string& text);

 private:
  AgentInstall& install_;
  std::unique_ptr<ScopedEnv> lockDir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// shutagent.so as a host runs it: SrvStart at the start, SrvStop at the end (also when
// the test fails).
class AgentLibrary {
 public:
  AgentLibrary();
  ~AgentLibrary();
  AgentLibrary(const AgentLibrary&) = delete;
  AgentLibrary& operator=(const AgentLibrary&) = delete;

  bool Loaded() const { return start_ != nullptr && stop_ != nullptr; }
  int SrvStart(void** handle) { return start_(handle); }
  int SrvStop(void** handle) { return stop_(handle); }
  // SrvStart on the object's own handle.
  int Start() { return start_(&handle_); }
  int Stop() { return stop_(&handle_); }
  void* Handle() const { return handle_; }

 private:
  void* library_ = nullptr;
  int (*start_)(void**) = nullptr;
  int (*stop_)(void**) = nullptr;
  void* handle_ = nullptr;
};

}  // namespace agenttest
