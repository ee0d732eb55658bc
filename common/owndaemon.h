// The checked stop of this installation's own programs: a process is signalled only
// when it is shown to run the installation's program file, never because of its name.
#pragma once

#include <sys/types.h>

#include <string>

// What StopOwnDaemon found and did.
enum class OwnDaemonStop {
  kStopped,       // our daemon was running and has ended
  kNotRunning,    // no lock file, a lock that no process holds, or a process that has ended
  kRefused,       // the lock file cannot be read or names a process that is not our daemon
  kStillRunning,  // our daemon survived SIGTERM and SIGKILL
  kNotPermitted,  // root's daemon runs and this user (the installation's owner) may not
                  // signal it
};

// What CheckOwnDaemon found.
enum class OwnDaemonState {
  kRunning,     // the installation's daemon holds its lock file
  kNotRunning,  // no lock file, a lock that no process holds, or a process that has ended
  kRefused,     // the lock file cannot be read or trusted, or names a process that is not
                // our daemon (or one this user may not examine)
};

// Whether this installation's own daemon program ("korsrv", "shutsrv", "korcloud") runs:
// its lock file (lockfile.h: the one rule of where it is and when it counts) names the
// process holding its lock, and /proc/<pid>/exe is the program file of the installation
// directory (GetKorvalentPath). *pid gets that process (0 unless kRunning; also 0 for
// root's daemon seen by the installation's owner, who may not read root's lock file);
// *report (when given) one line saying what was found.
OwnDaemonState CheckOwnDaemon(const std::string& program, pid_t* pid, std::string* report);

// Stops this installation's own daemon program and no other process: the process that
// CheckOwnDaemon finds running, checked through a handle on it (a recycled pid is never
// signalled). Only then it gets
// SIGTERM, graceMs to end and, as a last resort, SIGKILL. A process that merely carries
// the name (another installation's daemon, another user's program) is never signalled.
// *report (when given) gets one line saying what was found and done, for the caller's log.
OwnDaemonStop StopOwnDaemon(const std::string& program, long graceMs, std::string* report);

// As StopOwnDaemon for a program that has a lock file. A program without one (the GUI
// programs) is found by its program file instead: every process whose /proc/<pid>/exe is
// the installation's file of that name gets SIGTERM, graceMs and SIGKILL, each through a
// handle on the process taken after the check. kStopped when at least one ended,
// kNotRunning when none runs it, kStillRunning when one survived.
OwnDaemonStop StopOwnProgram(const std::string& program, long graceMs, std::string* report);

// Whether a process runs the installation's program file of that name, whatever its lock
// file says: a daemon whose start is under way runs it before it holds its lock.
bool OwnProgramRuns(const std::string& program);
