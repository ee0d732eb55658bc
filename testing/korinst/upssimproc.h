// Running the real monitor on simulated hardware: upssim processes on
// pseudo-terminals, reached by the serial library through the installation's
// device pattern, and UPS directories that point the monitor at them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "korinst.h"

namespace korinst {

// One upssim process playing a UPS on a pseudo-terminal linked as `link`.
// Commands go to its standard input (see `upssim --help`); its answers and the
// frame log go to files beside the link. Stopped with the object.
class UpsSim {
 public:
  // mode and family as upssim's --mode/--family; extra are more arguments
  // (for instance {"--opt", "clock=0"}).
  UpsSim(const std::string& link, const std::string& mode = "lumora", int family = 1,
         const std::vector<std::string>& extra = {});
  ~UpsSim();
  UpsSim(const UpsSim&) = delete;
  UpsSim& operator=(const UpsSim&) = delete;

  // Whether the process runs and its terminal link is in place (waits up to ms).
  bool Ready(int ms = 30000) const;
  // Sends one command line ("event mains-off", "silent 3000", "+500 talk", ...).
  bool Send(const std::string& command);
  pid_t pid() const { return pid_; }
  const std::string& link() const { return link_; }
  // What upssim printed (its "PTY" line and the "ok"/"error" answers).
  std::string Output() const;
  // Ends the simulator: "quit", then SIGTERM and SIGKILL if it lingers.
  void Stop();

 private:
  std::string link_;
  pid_t pid_ = -1;
  int control_ = -1;  // write end of the simulator's standard input
};

// Every deliverable of the staged build, linked into the installation directory
// (programs, libraries, upstype.cfg), as an installation lays them out; the
// template directory default/ is copied, since configuration programs rename
// its files.
bool LinkStaged(const Installation& install);

// The serial device pattern of an installation: port p is <dir>dev/ttyS(p-1).
std::string SerialDevice(const Installation& install, int serialPort);

// A UPS directory <dir>NNN/ made from the installation's defaults for a Lumora
// unit of family 1 (UPS type 3, lumoradrv over rs232) on serial port serialPort,
// its request server on loopback port tcpPort, and srvlist.cfg naming every UPS
// directory given so far. Returns the directory, ending with "/".
std::string AddSerialUps(const Installation& install, int index, int serialPort, int tcpPort);

// Sets KEY = value (the first line of that key, in whatever section) in the
// pwrsrv.cfg of a UPS directory made by AddSerialUps; false when the key is not there.
bool SetUpsKey(const std::string& upsDir, const std::string& key, const std::string& value);

// The environment for programs run against the installation: KORVALENT_CONF,
// KOR_LOCK_DIR and KOR_RS232_DEVICE.
std::map<std::string, std::string> SerialEnv(const Installation& install);

}  // namespace korinst
