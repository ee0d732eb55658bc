// Processes and init-script services of this computer. ProcManager snapshots the process
// table through `ps` and starts user commands; SvcManager lists the init scripts, reads
// their description headers and starts, stops and restarts them. Used by the
// configuration library's service API, the shutdown agent (user command, stopping and
// restarting the local monitor service) and the in-process client library.
// None of these classes is thread-safe: use one manager per thread.
#pragma once

#include <string>
#include <vector>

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
class ProcManager {
 public:
  ProcManager() = default;
  virtual ~ProcManager() = default;

  // Replaces the snapshot; false (and an empty snapshot) when `ps` cannot be run.
  virtual bool Update();
  virtual void Clear();
  // Takes the snapshot first when it is empty; 0 when that fails.
  virtual unsigned long GetProcCount();
  // The pointers stay valid until the next Update or Clear.
  virtual ProcClass* GetProcByIndex(unsigned long i);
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

 private:
  std::vector<ProcClass> procs_;
};

// Where init scripts are looked for. The scripts of initDir alone are taken when it has
// any; otherwise those of rcDir, then those of localRcDir. Scripts of localRcDir that are
// executable start with the system. An empty directory text means "no such directory".
struct SvcScriptDirs {
  std::string initDir = "/etc/init.d/";
  std::string rcDir = "/etc/rc.d/";
  std::string localRcDir = "/usr/local/etc/rc.d/";

  // The system's directories, or those of the environment variable KOR_INIT_DIRS when it
  // is set: up to three paths separated by ':' replacing the three above in order (a
  // missing or empty field means no such directory). A test seam.
  static SvcScriptDirs FromEnvironment();
};

// One init-script service.
class SvcClass {
 public:
  // Runs the script with "start" (waiting for it) when it is executable; true when a
  // process of the service's name then exists, which also sets the running flag.
  bool Start(long ms);
  // Runs the script with "stop" when it is executable, then ends what is left of the
  // installation's own daemon of the service's name (StopOwnDaemon, ms of grace); false
  // when the script could not run or our daemon survived. A true result clears the
  // running flag. StopReport tells what StopOwnDaemon found.
  bool Stop(long ms);
  std::string StopReport();
  // Only for a service seen running: runs the script with "restart"; true when a process
  // of the service's name then exists.
  bool Restart(long ms, long ms2);
  std::string GetName();
  std::string GetDisplayName();
  std::string GetFileName();
  std::string GetDescription();
  bool IsRunning();
  // Overall flag; level 0 to 6 that level's flag (negative: overall; above 6: false).
  bool GetAutomatic();
  bool GetAutomatic(int level);
  // Records the flag in this object only; false for a service without a name.
  bool SetAutomatic(bool automatic);
  // Changes nothing; true for a level below 7.
  bool SetAutomatic(int level, bool automatic);

 private:
  friend class SvcManager;

  std::string name_;
  std::string displayName_;
  std::string fileName_;
  std::string description_;
  std::string stopReport_;
  bool running_ = false;
  bool automatic_ = false;
  bool automaticLevel_[7] = {};
};

// The list of init-script services, built at the first query and kept until Update or Clear.
class SvcManager {
 public:
  SvcManager() : SvcManager(SvcScriptDirs::FromEnvironment()) {}
  explicit SvcManager(SvcScriptDirs dirs) : dirs_(std::move(dirs)) {}

  // Appends the services of one directory (regular scripts, alphabetical order); true
  // when the list is then non-empty.
  virtual bool GetDaemonInfo(const std::string& directory);
  // The text of the script's "# Description:" header, with "\" continuation lines; empty
  // when there is none or the script cannot be read.
  virtual std::string GetDaemonDescr(const std::string& path);
  // Sets the automatic flags of service from where its script lies.
  virtual void GetDaemonAuto(SvcClass& service, const std::string& path);
  virtual ~SvcManager() = default;
  // Rebuilds the list; true when it is not empty.
  virtual bool Update();
  virtual void Clear();
  // Builds the list first when it is empty; 0 when that fails.
  virtual unsigned long GetSvcCount();
  // The pointers stay valid until the next Update or Clear.
  virtual SvcClass* GetSvcByIndex(unsigned long i);
  virtual SvcClass* GetSvcByName(const char* name);
  virtual bool IsRunning(const char* name);

 private:
  SvcScriptDirs dirs_;
  std::vector<SvcClass> svcs_;
};
