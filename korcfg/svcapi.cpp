// The service and process exports of korcfg.so, over SvcManager and
// ProcManager of the base library. A service handle is a SvcManager whose list
// was built when it was opened; every process call takes a fresh snapshot of
// its own.
#include <unistd.h>

#include <memory>
#include <string>

#include "apiframe.h"
#include "fileutils.h"
#include "korcfgapi.h"
#include "svcmanager.h"
#include "thclass.h"

namespace {

using korcfg::Guarded;

// The service calls wait for the script anyway; start and restart do not use their times.
constexpr long kScriptWait = 0;
// What a stop gives the installation's daemon that its script left running to end on
// SIGTERM (SvcStop), or the program that KillProc ends, before SIGKILL.
constexpr long kStopGraceMs = 5000;
constexpr uint32_t kKillSettle = 200;

SvcManager* AsSvc(void* svc) { return static_cast<SvcManager*>(svc); }

// Runs body on the named service of the list; 0 for a NULL handle or name or
// a name the list does not hold.
template <class F>
int OnService(void* svc, const char* name, F&& body) {
  if (svc == nullptr || name == nullptr) return 0;
  return Guarded(0, [&] {
    SvcClass* service = AsSvc(svc)->GetSvcByName(name);
    return service != nullptr && body(*service) ? 1 : 0;
  });
}

}  // namespace

extern "C" {

void* OpenSvcManager(void) {
  return Guarded<void*>(nullptr, []() -> void* {
    auto manager = std::make_unique<SvcManager>();
    return manager->Update() ? manager.release() : nullptr;
  });
}

int CloseSvcManager(void* svc) {
  if (svc == nullptr) return 0;
  delete AsSvc(svc);
  return 1;
}

int GetSvcStatus(void* svc, const char* name, int* running, int* automatic) {
  if (svc == nullptr) return 0;
  return Guarded(0, [&] {
    AsSvc(svc)->Update();
    if (name == nullptr) return 0;
    SvcClass* service = AsSvc(svc)->GetSvcByName(name);
    if (service == nullptr) return 0;
    if (running != nullptr) *running = service->IsRunning() ? 1 : 0;
    if (automatic != nullptr) *automatic = service->GetAutomatic() ? 1 : 0;
    return 1;
  });
}

int SvcStart(void* svc, const char* name) {
  return OnService(svc, name, [](SvcClass& s) { return s.Start(kScriptWait); });
}

int SvcStop(void* svc, const char* name) {
  return OnService(svc, name, [](SvcClass& s) { return s.Stop(kStopGraceMs); });
}

int SvcRestart(void* svc, const char* name) {
  return OnService(svc, name, [](SvcClass& s) { return s.Restart(kScriptWait, kScriptWait); });
}

int SetSvcAuto(void* svc, const char* name, int automatic) {
  return OnService(svc, name, [&](SvcClass& s) { return s.SetAutomatic(automatic != 0); });
}

int GetProcStatus(const char* name, int* running) {
  if (name == nullptr) return 0;
  return Guarded(0, [&] {
    ProcManager procs;
    bool found = procs.IsRunning(name);
    if (running != nullptr) *running = found ? 1 : 0;
    return 1;
  });
}

int KillProc(const char* name) {
  if (name == nullptr) return 0;
  return Guarded(0, [&] {
    // Only this installation's own program of that name (its lock file, or its program
    // file): the first process of the name in the table may be anyone's.
    return StopOwnProgram(ExtractFileName(name), kKillSettle, nullptr) == OwnDaemonStop::kStopped ? 1 : 0;
  });
}

int CreateNewProc(const char* command, int32_t ms) {
  if (command == nullptr) return 0;
  return Guarded(0, [&] {
    ProcManager procs;
    return procs.CreateNewAndWait(command, ms) ? 1 : 0;
  });
}

int GetProcAuto(const char* name, int* automatic) { return 0; }

int SetProcAuto(const char* name, int automatic) { return 0; }

int AlreadyRunning(void) {
  return Guarded(0, [] {
    ProcManager procs;
    const unsigned long self = static_cast<unsigned long>(::getpid());
    ProcClass* me = procs.GetProcByPID(self);
    if (me == nullptr) return 0;
    const std::string name = me->GetName();
    const std::string file = me->GetFileName();
    if (name.empty()) return 0;
    const unsigned long count = procs.GetProcCount();
    for (unsigned long i = 0; i < count; ++i) {
      ProcClass* p = procs.GetProcByIndex(i);
      if (p == nullptr || p->GetPID() == self) continue;
      if (p->GetFileName() == file || p->GetName() == name) return 1;
    }
    return 0;
  });
}

}  // extern "C"
