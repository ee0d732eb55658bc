// Processes of this computer: running a program by its argument vector, finding one on
// PATH, a snapshot of the process table through `ps` (ProcManager) and the start of a
// user's command line. Not thread-safe: use one ProcManager per thread.
#pragma once

#include <string>
#include <vector>

#include "snapshotlist.h"

// Runs the program at argv[0] (a path) with the arguments exactly as given, without a
// shell line in between, and waits for it to end. A script without a "#!" line is run by
// /bin/sh, as a shell would. Returns the exit status (128 + signal number when a signal
// ended it), -1 when the program could not be started.
int RunProgram(const std::vector<std::string>& argv);
// As above, with stdinText written to the program's standard input, which then ends
// (the broadcast command `wall` takes its message so). A program that ends without
// reading all of it does not end the caller through SIGPIPE.
int RunProgram(const std::vector<std::string>& argv, const std::string& stdinText);

// The full path of an executable regular file: name itself when it holds a '/', else
// the first match in the directories of PATH (the system's usual directories when PATH
// is not set), looked up as a shell would; "" when none is found.
std::string FindOnPath(const std::string& name);

// Runs a user's command line through "/bin/sh -c" in a new session with standard input,
// output and error on /dev/null, so that no caller's terminal or pipe is held or can end
// it, and returns at once; the command is not left as a zombie of the caller. With endFd
// given, *endFd gets the read end of a pipe (close-on-exec, the caller closes it) on which
// the command's exit status arrives as an int (as RunProgram gives it) when it ends; end
// of file without it means the command could not be started. False when nothing started.
bool StartUserCommand(const char* command, int* endFd);

// One entry of a process snapshot.
class ProcClass {
 public:
  ProcClass() = default;
  ProcClass(unsigned long pid, unsigned long ppid, std::string name, std::string fileName, int priority);
  virtual ~ProcClass() = default;

  // SIGTERM and, when it was delivered, SIGKILL at once (no wait); true when SIGTERM was
  // delivered. False without any signal for pids that name no single process (0, or
  // above the pid range).
  virtual bool Kill();
  // 0 low, 1 normal, 2 high, 3 highest.
  virtual int GetPriority();
  // Sets the nice value for the level (0: 20, 1: 0, 2: -10, 3: -20; others count as 1);
  // records the level on success.
  virtual bool SetPriority(int level);
  // The command name as the system reports it (cut to 15 characters on Linux).
  virtual std::string GetName();
  // The first word of the command line.
  virtual std::string GetFileName();
  virtual unsigned long GetPID();
  virtual unsigned long GetPPID();

 private:
  unsigned long pid_ = 0;
  unsigned long ppid_ = 0;
  std::string name_;
  std::string fileName_;
  int priority_ = 1;
};

// A snapshot of the process table, taken at the first query and kept until Update or Clear.
class ProcManager : public SnapshotList<ProcClass> {
 public:
  // Replaces the snapshot; false (and an empty snapshot) when `ps` cannot be run.
  bool Update() override;
  // Takes the snapshot first when it is empty; 0 when that fails.
  virtual unsigned long GetProcCount() { return Count(); }
  virtual ProcClass* GetProcByIndex(unsigned long i) { return ByIndex(i); }
  // The first process whose command name equals the last part of name (a path may be
  // given), compared exactly.
  virtual ProcClass* GetProcByName(const char* name);
  virtual ProcClass* GetProcByPID(unsigned long pid);
  virtual bool IsRunning(const char* name);
  virtual bool IsRunning(unsigned long pid);
  // Runs the command line through "/bin/sh -c" (it is the user's own command line) in a
  // new session and returns without waiting; true when the process was created. The
  // started process is not left behind as a zombie of the caller.
  virtual bool CreateNew(const char* command);
  // As above; the new session only when detach is 1.
  virtual bool CreateNew(const char* command, unsigned long detach);
  // Same as CreateNew(command): nothing is waited for, ms and extra have no effect.
  virtual bool CreateNewAndWait(const char* command, long ms);
  virtual bool CreateNewAndWait(const char* command, long ms, unsigned long extra);
};
