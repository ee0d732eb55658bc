// The daemons of an installation run as a computer runs them, with nothing that can
// reach the computer itself: korsrv and the shutdown agent's host shutsrv started
// through their ".host" links and stopped by SIGTERM, fake commands first on PATH
// (wall, notify-send, shutdown, ...), no init scripts, HOME inside the installation.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "korinst.h"
#include "upssimproc.h"

namespace korinst {

// SerialEnv plus PATH "<dir>bin:/usr/bin:/bin" (the fake commands first), HOME
// "<dir>home" and KOR_INIT_DIRS "<dir>init.d" (empty: no service to stop or start).
std::map<std::string, std::string> SafeEnv(const Installation& install);

// Makes `name` in <dir>bin/ a link to the executable `program`; whether it is there.
bool AddFakeCommand(const Installation& install, const std::string& name, const std::string& program);
// Makes `name` in <dir>bin/ a shell script with the given text (after "#!/bin/sh").
bool AddFakeScript(const Installation& install, const std::string& name, const std::string& script);

// pwrcli.cfg (mode 0644): section SHUTSRV following the monitor server on loopback
// port tcpPort, then shutsrvKeys ("POPUP=1\n..."), then further sections as given.
void WriteAgentSettings(const Installation& install, int tcpPort, const std::string& shutsrvKeys,
                        const std::string& sections = "");

// The established TCP connections whose local end is loopback port tcpPort (the
// clients a server on that port has accepted), from /proc/net/tcp.
int ServerConnections(int tcpPort);

// One daemon (korsrv, shutsrv) of the installation, run through its ".host" link.
// Stopped with the object: SIGTERM, a bounded wait, then SIGKILL.
class Daemon {
 public:
  Daemon(const Installation& install, const std::string& program) : install_(install), program_(program) {}
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Runs the program, which forks; true once the daemon reported its service
  // started and holds its lock file. err (when given) gets what it wrote on failure.
  // In a sanitizer build the daemon's reports go to <dir>sanitizer.<pid>.
  bool Start(const std::map<std::string, std::string>& env, std::string* err = nullptr);
  // SIGTERM and up to ms for the end; SIGKILL after that. The exit status; -1 when
  // killed, not running or when a process of the installation left a sanitizer report.
  // What went wrong (the threads of a daemon that did not end, the signal, the reports)
  // is written to stderr.
  int Stop(int ms = 60000);
  pid_t pid() const { return pid_; }

 private:
  const Installation& install_;
  std::string program_;
  pid_t pid_ = -1;
};

}  // namespace korinst
