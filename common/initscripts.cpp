#include "initscripts.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>

#include "fileutils.h"
#include "lockfile.h"
#include "owndaemon.h"
#include "processes.h"
#include "strutils.h"

namespace {

bool HasExecutePermission(const struct stat& st) { return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0; }

// The service name of a script file name: without a leading "rc." and without the part
// from its last ".".
std::string ServiceNameOf(std::string name) {
  if (name.compare(0, 3, "rc.") == 0) name.erase(0, 3);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

bool EndsWithBackslash(const std::string& text) { return !text.empty() && text.back() == '\\'; }

// Whether the lock file decides if the service runs (for its state and for its stop):
// always for one of the suite's daemons, for which no lock file is no daemon, whatever
// process carries the name; for any other service only while a process holds the lock
// of a file of its name in the lock directory (or that file cannot be trusted, which
// leaves unknown what runs). A plain file that nobody locks tells nothing about such a
// service: the process-name rule decides.
bool LockDecides(const std::string& name) {
  if (IsLockedDaemon(name)) return true;
  const LockReading::State state = ReadDaemonLock(name).state;
  return state == LockReading::State::kHeld || state == LockReading::State::kRefused;
}

// Whether the service runs: by its lock where that decides, otherwise when a process of
// its name is in a fresh snapshot.
bool ServiceRunning(ProcManager& procs, const std::string& name) {
  if (LockDecides(name)) return CheckOwnDaemon(name, nullptr, nullptr) == OwnDaemonState::kRunning;
  procs.Clear();
  return procs.GetProcByName(name.c_str()) != nullptr;
}

// Whether a process of /proc has ended (gone, or a zombie left for its parent to reap).
bool ProcessEnded(unsigned long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t name = stat.rfind(')');
  return name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] == 'Z';
}

// A live process that the process-name rule takes for the service (0 when none): the
// service that no rule of a lock file covers, as ServiceRunning sees it.
unsigned long LiveProcessOfName(ProcManager& procs, const std::string& name) {
  procs.Clear();
  const unsigned long count = procs.GetProcCount();
  for (unsigned long i = 0; i < count; ++i) {
    ProcClass* process = procs.GetProcByIndex(i);
    if (process != nullptr && process->GetName() == name && !ProcessEnded(process->GetPID())) {
      return process->GetPID();
    }
  }
  return 0;
}

// The script's state for the service operations: false when it cannot be examined.
bool ExamineScript(const std::string& path, bool* executable) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *executable = HasExecutePermission(st);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- SvcScriptDirs

SvcScriptDirs SvcScriptDirs::FromEnvironment() {
  SvcScriptDirs dirs;
  const char* value = getenv("KOR_INIT_DIRS");
  if (value == nullptr) return dirs;
  std::vector<std::string> fields;
  Tokenize(fields, value, ':', 3);
  fields.resize(3);
  std::string* targets[3] = {&dirs.initDir, &dirs.rcDir, &dirs.localRcDir};
  for (size_t i = 0; i < 3; ++i) *targets[i] = fields[i].empty() ? "" : IncludePathDelimiter(fields[i]);
  return dirs;
}

// ---------------------------------------------------------------- SvcClass

bool SvcClass::Start(long ms) {
  bool executable = false;
  if (name_.empty() || !ExamineScript(fileName_, &executable) || !executable) return false;
  if (RunProgram({fileName_, "start"}) < 0) return false;
  ProcManager procs;
  if (!ServiceRunning(procs, name_)) return false;
  running_ = true;
  return true;
}

bool SvcClass::Stop(long ms) {
  bool executable = false;
  if (name_.empty() || !ExamineScript(fileName_, &executable)) return false;
  // Which rule tells whether the service still runs is settled before the stop: the stop
  // lets a daemon's lock go, after which its file is no longer held.
  const bool hasLock = LockDecides(name_);
  const int scriptStatus = executable ? RunProgram({fileName_, "stop"}) : -1;
  bool result = !executable || scriptStatus >= 0;
  // What the script left running is ended only when it is this installation's own
  // daemon: a process that merely has the service's name may be anyone's.
  // A check that was refused (a lock file that cannot be trusted, a process that cannot
  // be examined) leaves unknown what runs: that is no success either.
  const OwnDaemonStop stopped = StopOwnDaemon(name_, ms, &stopReport_);
  if (stopped == OwnDaemonStop::kStillRunning || stopped == OwnDaemonStop::kRefused ||
      stopped == OwnDaemonStop::kNotPermitted) {
    result = false;
  }
  // The check after a script that did the stop finds the daemon's lock file let go: the
  // report says who stopped the service, not that it was not running.
  struct stat lockInfo {};
  const bool lockFile = lstat(LockFilePath(name_).c_str(), &lockInfo) == 0;
  if (stopped == OwnDaemonStop::kNotRunning && running_ && scriptStatus == 0 && lockFile) {
    stopReport_ = name_ + ": stopped by its init script " + fileName_ + ".";
  }
  // A service that no lock file covers runs by its process's name: a stop after which
  // such a process still lives (ms given to end) stopped nothing, whatever the script said.
  // That process is not signalled: its name alone does not make it this service's.
  if (result && !hasLock) {
    ProcManager procs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0L));
    unsigned long alive = LiveProcessOfName(procs, name_);
    while (alive != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      alive = LiveProcessOfName(procs, name_);
    }
    if (alive != 0) {
      result = false;
      stopReport_ = name_ + ": still running after the stop (process " + std::to_string(alive) +
                    "); it holds no lock file of this installation: nothing signalled.";
    }
  }
  if (result) running_ = false;
  return result;
}

std::string SvcClass::StopReport() { return stopReport_; }

bool SvcClass::Restart(long ms, long ms2) {
  bool executable = false;
  if (!running_ || !ExamineScript(fileName_, &executable)) return false;
  if (executable && RunProgram({fileName_, "restart"}) < 0) return false;
  ProcManager procs;
  return ServiceRunning(procs, name_);
}

std::string SvcClass::GetName() { return name_; }
std::string SvcClass::GetDisplayName() { return displayName_; }
std::string SvcClass::GetFileName() { return fileName_; }
std::string SvcClass::GetDescription() { return description_; }
bool SvcClass::IsRunning() { return running_; }
bool SvcClass::GetAutomatic() { return automatic_; }

bool SvcClass::GetAutomatic(int level) {
  if (level > 6) return false;
  if (level < 0) return automatic_;
  return automaticLevel_[level];
}

bool SvcClass::SetAutomatic(bool automatic) {
  if (name_.empty()) return false;
  automatic_ = automatic;
  return true;
}

bool SvcClass::SetAutomatic(int level, bool automatic) { return level < 7; }

// ---------------------------------------------------------------- SvcManager

bool SvcManager::GetDaemonInfo(const std::string& directory) {
  if (directory.empty() || !DirExists(directory)) return false;
  struct dirent** entries = nullptr;
  const int count = scandir(directory.c_str(), &entries, nullptr, alphasort);
  if (count <= 0) {
    free(entries);
    return false;
  }
  std::unique_ptr<struct dirent*, decltype(&free)> list(entries, &free);
  const std::string dir = IncludePathDelimiter(directory);
  ProcManager procs;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<struct dirent, decltype(&free)> entry(entries[i], &free);
    const std::string path = dir + entry->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    SvcClass svc;
    svc.name_ = ServiceNameOf(entry->d_name);
    svc.displayName_ = svc.name_;
    svc.fileName_ = path;
    svc.description_ = GetDaemonDescr(path);
    svc.running_ = ServiceRunning(procs, svc.name_);
    GetDaemonAuto(svc, path);
    entries_.push_back(std::move(svc));
  }
  return !entries_.empty();
}

std::string SvcManager::GetDaemonDescr(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string line;
  std::string description;
  // The text of a comment line ("#" dropped, trimmed), or false for any other line.
  auto commentText = [](const std::string& raw, std::string* text) {
    const std::string trimmed = Trim(raw);
    if (trimmed.empty() || trimmed[0] != '#') return false;
    *text = Trim(trimmed.substr(1));
    return true;
  };
  while (std::getline(in, line)) {
    std::string text;
    if (!commentText(line, &text) || !StartsWith(LowerCase(text), "description")) continue;
    const size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    text = Trim(text.substr(colon + 1));
    if (!EndsWithBackslash(text) && !text.empty()) return text;
    if (EndsWithBackslash(text)) text.pop_back();
    description = text;
    while (std::getline(in, line)) {
      if (!commentText(line, &text)) continue;
      if (!EndsWithBackslash(text)) return description + text;
      text.pop_back();
      description += text;
    }
    return description;
  }
  return description;
}

void SvcManager::GetDaemonAuto(SvcClass& service, const std::string& path) {
  service.automatic_ = false;
  for (bool& level : service.automaticLevel_) level = false;
  if (dirs_.localRcDir.empty() || ExtractFilePath(path) != dirs_.localRcDir) return;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !HasExecutePermission(st)) return;
  service.automatic_ = true;
  for (bool& level : service.automaticLevel_) level = true;
}

bool SvcManager::Update() {
  entries_.clear();
  if (!GetDaemonInfo(dirs_.initDir)) {
    GetDaemonInfo(dirs_.rcDir);
    GetDaemonInfo(dirs_.localRcDir);
  }
  return !entries_.empty();
}

SvcClass* SvcManager::GetSvcByName(const char* name) {
  if (name == nullptr) return nullptr;
  return Find([&](SvcClass& s) { return s.name_ == name; });
}

bool SvcManager::IsRunning(const char* name) {
  SvcClass* svc = GetSvcByName(name);
  return svc != nullptr && svc->running_;
}
