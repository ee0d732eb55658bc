// The skeleton of the daemon hosts korsrv, shutsrv and korcloud: change to the
// installation directory, become a daemon holding a lock file with the process
// id, load the service library, SrvStart, wait for SIGTERM, SrvStop, unload.
// The programs differ only in their DaemonProfile.
//
// The caller learns how the start went: the parent of the fork waits until the
// daemon has started its service (exit status 0) or has given up (the daemon's
// own exit status, with one line on standard error saying why).
#pragma once

#include <atomic>
#include <csignal>
#include <string>

#include "lockfile.h"  // where the lock file lives

struct DaemonProfile {
  const char* program;   // prefix of every message: "korsrv"
  const char* library;   // service library in the installation directory: "pwrsrv.so"
  const char* lockName;  // lock file in the lock directory: "korsrv"
  const char* what;      // the daemon's job, for the usage: "the UPS monitor"
};

// Set when the wait loop begins, cleared by OnTermSignal. The handler may run on any
// thread of the process (the service's own threads do not block SIGTERM), so the flag is
// a lock-free atomic rather than a volatile one: only that orders its write with the read
// of the main thread.
extern std::atomic<std::sig_atomic_t> ServerRunning;

// Forks unless the parent is init (the parent waits for the start report and
// exits), takes the lock file (TakeDaemonLock), writes the process id into it and
// sets the signal dispositions. Ends the process on failure: 1 for a failed fork,
// for a lock file that cannot be taken, and when another instance holds the lock
// (naming the holder's process id, and its program file when that is not this one). Once the start has been reported, the
// forked daemon's standard streams are /dev/null.
void Daemonize(const DaemonProfile& profile);
// Loads the service library by path and calls SrvStart; 1 when the service runs.
// Writes the load-error line on standard error when the library does not load.
int StartServer(const DaemonProfile& profile);
// SrvStop, then unloads the library.
void StopServer();
// SIGTERM handler: ends the wait loop (also when it has not begun yet).
void OnTermSignal(int signo);

// The whole program: the steps above in order; the exit status. A user who is
// neither root nor the installation's owner is refused at once (status 4). The
// daemon takes no arguments but --help (the usage on standard output) and --version
// (the suite's version), each answered with status 0; anything else gets the usage on
// standard error and status 2. In none of these cases does anything start.
int RunDaemon(const DaemonProfile& profile, int argc, char** argv);
