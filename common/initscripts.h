// The init-script services of this computer: SvcManager lists the init scripts, reads
// their description headers and starts, stops and restarts them. Not thread-safe: use
// one manager per thread.
#pragma once

#include <string>
#include <vector>

#include "snapshotlist.h"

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
  // Runs the script with "start" (waiting for it) when it is executable; true when the
  // service then runs (its lock file names the installation's daemon; for a service that
  // is none of the suite's daemons and has no lock file, a process of its name exists),
  // which also sets the running flag.
  bool Start(long ms);
  // Runs the script with "stop" when it is executable, then ends what is left of the
  // installation's own daemon of the service's name (StopOwnDaemon, ms of grace); false
  // when the script could not run, our daemon survived or the check was refused (a lock
  // file that cannot be trusted, a process that cannot be examined), and also when a
  // service that no lock file covers still has a live process of its name ms after the
  // script's stop (that process is not signalled). A true result clears the running flag. StopReport tells what StopOwnDaemon found, or, for a service seen
  // running that the script's stop (status 0) ended, that the script stopped it.
  bool Stop(long ms);
  std::string StopReport();
  // Only for a service seen running: runs the script with "restart"; true when the
  // service then runs (as for Start).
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
class SvcManager : public SnapshotList<SvcClass> {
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
  // Rebuilds the list; true when it is not empty.
  bool Update() override;
  // Builds the list first when it is empty; 0 when that fails.
  virtual unsigned long GetSvcCount() { return Count(); }
  virtual SvcClass* GetSvcByIndex(unsigned long i) { return ByIndex(i); }
  virtual SvcClass* GetSvcByName(const char* name);
  virtual bool IsRunning(const char* name);

 private:
  SvcScriptDirs dirs_;
};
