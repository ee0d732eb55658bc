// The checked stop of this installation's own programs: a process is signalled only
// when it is shown to run the installation's program file, never because of its name.
#pragma once

#include <string>

// What StopOwnDaemon found and did.
enum class OwnDaemonStop {
  kStopped,       // our daemon was running and has ended
  kNotRunning,    // no lock file, a lock that no process holds, or a process that has ended
  kRefused,       // the lock file cannot be read or names a process that is not our daemon
  kStillRunning,  // our daemon survived SIGTERM and SIGKILL
};

// Stops this installation's own daemon program ("korsrv", "shutsrv", "korcloud") and no
// other process: the pid comes from the lock file of that name in the lock directory
// (GetLockDir), must be the process holding the file's lock, and /proc/<pid>/exe must be
// the program file of the installation directory (GetKorvalentPath). Only then it gets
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
