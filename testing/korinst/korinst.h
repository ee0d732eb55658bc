// Shared pieces of the tests and benchmarks that run the daemons: a temporary
// installation directory found through KORVALENT_CONF with a lock directory of its
// own, and programs run with a time limit; the file helpers (TempDir, ReadFile,
// WriteFile) come with it from testfiles.h. The test process becomes the reaper of the
// daemons it starts (PR_SET_CHILD_SUBREAPER), so it can wait for them and read their
// exit status after the parent of their fork has gone.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testfiles.h"

namespace korinst {

// Writes beside the target and renames it into place, so that a reader sees the old
// text or the new one, never a part.
void ReplaceFile(const std::string& path, const std::string& text);
// Polls check every 10 ms until it holds or ms pass; whether it held.
bool WaitUntil(const std::function<bool()>& check, int ms);

// A directory under $TMPDIR (or /tmp) laid out as an installation: its own
// korvalent.conf naming it, and "lock/" for the lock files. Removed with
// everything in it; every daemon still named in a lock file is killed first.
class Installation {
 public:
  Installation();
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // The directory, ending with "/".
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + name; }
  std::string lockDir() const { return path_ + "lock/"; }
  // The USB library's search lock directory (hidlink.lock), root's and every other
  // user's: the lock directory, so that the installation holds no other entry for it.
  std::string usbLockDir() const { return lockDir(); }
  // A link "<program>.host" in the directory to the staged program. Tests run the
  // daemons through it, so that no process of theirs is named like the real
  // daemon, which other tests look for by name.
  std::string host(const std::string& program) const;
  // KORVALENT_CONF, KOR_LOCK_DIR and the USB lock directories for the programs run
  // against it.
  std::map<std::string, std::string> env() const;

 private:
  std::string path_;
};

struct Outcome {
  int status = -1;      // exit status; -1 when it did not end in time or ended by a signal
  int signal = 0;       // the signal that ended it
  std::string err;      // standard error
};

// Runs program with env added to this process's environment, standard input
// from /dev/null and standard error to a file; waits up to ms for its end.
// A program still running then is killed (by default after a daemon's starter
// gave up waiting for its daemon's report, so that its own message is seen).
Outcome Run(const std::string& program, const std::map<std::string, std::string>& env,
            int ms = 150000);

// Starts program like Run but returns at once with its process id.
pid_t Spawn(const std::string& program, const std::map<std::string, std::string>& env,
            const std::string& errFile = "/dev/null");
// The same with arguments: argv[0] is the program.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& errFile = "/dev/null");

// Waits up to ms for the end of pid (a child or an orphan this process reaps).
Outcome Reap(pid_t pid, int ms);

// The process id written at the start of a lock file, 0 when there is none.
pid_t LockPid(const std::string& lockFile);

// Whether pid is a live process (not a zombie).
bool Alive(pid_t pid);

// A loopback port for a server that a test starts; 0 when none was found. The kernel
// picks a free one, and a socket of this process keeps it bound (SO_REUSEADDR, never
// listening) until the process ends, so that no other socket (a connection's own port,
// another test's FreePort) takes it before the server listens or between two of its
// starts. The server must bind with SO_REUSEADDR, as the monitor server, Qt's
// QTcpServer and the test servers do; nothing listens there until it does. With `keep`
// false the port is closed again at once, for a server of another suite whose binding
// options are not known.
int FreePort(bool keep = true);

// A loopback port held by a listening socket, as another program would hold it,
// for as long as the object lives.
class PortHolder {
 public:
  PortHolder();
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  // The port; 0 when no socket could be bound.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace korinst
