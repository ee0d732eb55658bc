// The exports of localcli.so: the client C interface of pwrcli.so, less
// PWRSrvDischargeBattery and PWRSrvChangeAutonomy, served in the calling process
// by the monitor of UPS directory 000 and an embedded shutdown agent instead of
// connections to monitor servers. Every server index names that one monitor: index
// 0, "127.0.0.1", "localhost", port 4375, always connected, list id 0.
//
// No exception leaves the library: each export catches at its edge and gives its
// failure value.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config.h"
#include "fileutils.h"
#include "localsrvclass.h"
#include "osinfo.h"
#include "pwrcliapi.h"
#include "pwrclidl.h"
#include "statedigest.h"
#include "writepause.h"

namespace {

constexpr const char* kUpsDir = "000";
constexpr const char* kAddress = "127.0.0.1";
constexpr const char* kName = "localhost";
constexpr uint32_t kPort = 4375;
constexpr const char* kVersion = "6.3";

LocalSrvClass* Local(void* handle) { return static_cast<LocalSrvClass*>(handle); }

template <class R, class F>
R Guarded(R failure, F&& f) {
  try {
    return f();
  } catch (...) {
    return failure;
  }
}

void CopyText(char* out, size_t size, const char* text) {
  std::strncpy(out, text, size - 1);
  out[size - 1] = '\0';
}

// Fills the client table handed to the embedded agent with this library's own
// exports; the three that localcli lacks stay empty, as PwrCliDL expects of it.
void FillOwnExports(PwrCliDL* table);


// A whole-file copy inside this process. A source that cannot be read copies
// nothing and still gives 1, as a transfer of a log not yet written does.
int CopyFile(void* handle, const char* remote, const char* from, const char* to, int32_t* id) {
  if (!handle || !remote || !from || !to) return 0;
  const bool download = from == remote;
  const std::string expanded = ParseMacroFileName(remote, kUpsDir);
  if (id) *id = 0;
  const std::string source = download ? expanded : from;
  const std::string destination = download ? to : expanded;
  // The monitor's tick writes the history logs, the event log and pwrsrv.cfg meanwhile.
  WritePause<SrvClass> pause(Local(handle), expanded);
  if (!FilePermToRead(source)) return 1;
  return CpFile(source, destination, 0, true) ? 1 : 0;
}

void FillProgress(int32_t* done, int32_t* total, int* percent, int* finished) {
  if (done) *done = 100;
  if (total) *total = 100;
  if (percent) *percent = 100;
  if (finished) *finished = 1;
}

}  // namespace

#define LOCALCLI_EXPORT __attribute__((visibility("default")))

extern "C" {

// --- Start and stop ---------------------------------------------------------------------------

LOCALCLI_EXPORT void* CliStart(void) {
  return Guarded<void*>(nullptr, [] () -> void* {
    auto local = std::make_unique<LocalSrvClass>();
    // The directory as the monitor's start finds it: nothing of it is written before the
    // hold is taken.
    const std::string dir = IncludePathDelimiter(GetKorvalentPath() + kUpsDir);
    if (!DirExists(dir)) return nullptr;
    std::string error;
    std::string note;
    if (!local->HoldUpsDir(dir, &error, &note)) {
      std::fprintf(stderr, "localcli: %s.\n", error.c_str());
      return nullptr;
    }
    if (!note.empty()) std::fprintf(stderr, "localcli: %s.\n", note.c_str());
    if (!local->Start(kUpsDir)) return nullptr;
    nb_capabilities caps{};
    nb_variaveis vars{};
    nb_estado_flags state{};
    nb_falha_flags fail{};
    if (!local->GetNBState(&caps, &vars, &state, &fail)) {
      state = nb_estado_flags{};
      fail = nb_falha_flags{};
    }
    local->InitializeFlags(&state, &fail);
    // The agent keeps its own copy of the table; its start result is not needed:
    // the monitor runs either way.
    PwrCliDL table;
    FillOwnExports(&table);
    local->GetShutClass()->CustomSrvStart(&table, local.get());
    return local.release();
  });
}

LOCALCLI_EXPORT void* CliStart1(const char*, const char*) { return CliStart(); }

LOCALCLI_EXPORT void* CliStart2(const char*, uint32_t, const char*) { return CliStart(); }

LOCALCLI_EXPORT int CliStop(void* handle) {
  if (!handle) return 0;
  return Guarded(0, [&] {
    std::unique_ptr<LocalSrvClass> local(Local(handle));
    const bool agentStopped = local->GetShutClass()->CustomSrvStop();
    const int monitorStopped = local->Stop();
    return agentStopped && monitorStopped ? 1 : 0;
  });
}

// --- The one server ---------------------------------------------------------------------------

LOCALCLI_EXPORT int GetServerCount(void* handle) { return handle ? 1 : 0; }

LOCALCLI_EXPORT int GetServerInfoByIndex(void* handle, uint32_t, char* ip, uint32_t* port,
                                         int16_t* connected, char* name) {
  if (!handle) return 0;
  if (ip) CopyText(ip, sizeof(kor_srv_struct::ip), kAddress);
  if (port) *port = kPort;
  if (connected) *connected = 1;
  if (name) CopyText(name, sizeof(kor_srv_struct::name), kName);
  return 1;
}

LOCALCLI_EXPORT int GetServerInfoByIndex2(void* handle, uint32_t, kor_srv_struct* srv) {
  if (!handle || !srv) return 0;
  CopyText(srv->ip, sizeof srv->ip, kAddress);
  CopyText(srv->name, sizeof srv->name, kName);
  srv->port = kPort;
  return 1;
}

LOCALCLI_EXPORT int GetServerInfoByIndex3(void* handle, uint32_t i, kor_srv_struct* srv,
                                          int16_t* connected, uint32_t* id) {
  if (!handle) return 0;
  int result = srv ? GetServerInfoByIndex2(handle, i, srv) : 0;
  if (connected) {
    *connected = 1;
    result = 1;
  }
  if (id) *id = 0;
  return result;
}

LOCALCLI_EXPORT int GetServerIndexById(void* handle, int) { return handle ? 0 : -1; }

// --- State and commands -----------------------------------------------------------------------

LOCALCLI_EXPORT int PWRSrvRestart(void* handle, uint32_t) {
  if (!handle) return 0;
  return Guarded(0, [&] {
    LocalSrvClass* local = Local(handle);
    if (!local->Stop()) return 0;
    return local->Start(kUpsDir) ? 1 : 0;
  });
}

LOCALCLI_EXPORT int PWRSrvGetState(void* handle, uint32_t, nb_capabilities* caps,
                                   nb_variaveis* vars, nb_estado_flags* state,
                                   nb_falha_flags* fail, int32_t* timerId, uint32_t* timerMs,
                                   char* fullDischarge) {
  if (!handle) return 0;
  if (!caps && !vars && !state && !fail && !timerId && !timerMs && !fullDischarge) return 0;
  return Guarded(0, [&] {
    LocalSrvClass* local = Local(handle);
    // Each part only when all its outputs are given, and only while the parts
    // before it succeeded.
    if (caps && vars && state && fail && !local->GetNBState(caps, vars, state, fail)) return 0;
    if (timerId && timerMs && !local->GetLimitTimer(timerId, timerMs)) return 0;
    if (fullDischarge && !local->GetFullDischargeStatus(fullDischarge)) return 0;
    return 1;
  });
}

LOCALCLI_EXPORT int PWRSrvGetSetFlags(void* handle, uint32_t, nb_estado_flags* state,
                                      nb_falha_flags* fail) {
  if (!handle || !state || !fail) return 0;
  return Local(handle)->GetSetFlags(state, fail) ? 1 : 0;
}

LOCALCLI_EXPORT int PWRSrvGetResetFlags(void* handle, uint32_t, nb_estado_flags* state,
                                        nb_falha_flags* fail) {
  if (!handle || !state || !fail) return 0;
  return Local(handle)->GetResetFlags(state, fail) ? 1 : 0;
}

LOCALCLI_EXPORT int PWRSrvUpdateFlags(void* handle, uint32_t) {
  if (!handle) return 0;
  return Guarded(0, [&] {
    LocalSrvClass* local = Local(handle);
    nb_capabilities caps;
    nb_variaveis vars;
    nb_estado_flags state;
    nb_falha_flags fail;
    if (!local->GetNBState(&caps, &vars, &state, &fail)) return 0;
    local->UpdateFlags(&state, &fail);
    return 1;
  });
}

LOCALCLI_EXPORT int PWRSrvSetUpsVar(void* handle, uint32_t, int varadd, int varid) {
  if (!handle) return 0;
  return Guarded(0, [&] {
    Local(handle)->SetUpsVar(varadd, varid);
    return 1;
  });
}

LOCALCLI_EXPORT int PWRSrvSetLimitTimerManual(void* handle, uint32_t) {
  if (!handle) return 0;
  return Guarded(0, [&] {
    Local(handle)->SetLimitTimerManual();
    return 1;
  });
}

LOCALCLI_EXPORT int PWRSrvCancelLimitTimer(void* handle, uint32_t) {
  if (!handle) return 0;
  return Guarded(0, [&] {
    Local(handle)->CancelLimitTimer();
    return 1;
  });
}

LOCALCLI_EXPORT int PWRSrvClearLog(void* handle, uint32_t) {
  if (!handle) return 0;
  return Guarded(0, [&] {
    Local(handle)->ClearLog();
    return 1;
  });
}

LOCALCLI_EXPORT const char* PWRSrvGetVersion(void*, uint32_t) { return kVersion; }

LOCALCLI_EXPORT int PWRSrvGetVersionInfo(void*, uint32_t, korvalent_version_info* info) {
  if (!info) return 0;
  return Guarded(0, [&] {
    std::memset(info, 0, sizeof *info);
    CopyText(info->version, sizeof info->version, kVersion);
    CopyText(info->os, sizeof info->os, GetOSVersion().c_str());
    return 1;
  });
}

LOCALCLI_EXPORT int PWRSrvParseStateFlags(void* handle, int i, char* events7, char* events35) {
  if (!handle || (!events7 && !events35)) return 0;
  return Guarded(0, [&] {
    nb_capabilities caps;
    nb_variaveis vars;
    nb_estado_flags state;
    nb_falha_flags fail;
    if (!PWRSrvGetState(handle, i, &caps, &vars, &state, &fail, nullptr, nullptr, nullptr)) return 0;
    if (!PWRSrvUpdateFlags(handle, i)) return 0;
    nb_estado_flags set, cleared;
    nb_falha_flags failSet, failCleared;
    PWRSrvGetSetFlags(handle, i, &set, &failSet);
    PWRSrvGetResetFlags(handle, i, &cleared, &failCleared);
    StateChange change;
    std::memcpy(change.current, &state, sizeof change.current);
    std::memcpy(change.set, &set, sizeof change.set);
    std::memcpy(change.cleared, &cleared, sizeof change.cleared);
    std::memcpy(change.failSet, &failSet, sizeof change.failSet);
    // The in-process digest does not look at the second failure byte.
    change.failSet[1] = 0;
    if (events7) FillModeDigest(change, events7);
    if (events35) FillEventDigest(change, events35);
    return 1;
  });
}

// --- File transfer: local copies --------------------------------------------------------------

LOCALCLI_EXPORT int FileDownload(void* handle, uint32_t, const char* remote, const char* local,
                                 int32_t* id) {
  return Guarded(0, [&] { return CopyFile(handle, remote, remote, local, id); });
}

LOCALCLI_EXPORT int FileUpload(void* handle, uint32_t, const char* local, const char* remote,
                               int32_t* id) {
  return Guarded(0, [&] { return CopyFile(handle, remote, local, remote, id); });
}

LOCALCLI_EXPORT int FileCancelDownload(void*, uint32_t, int32_t) { return 1; }

LOCALCLI_EXPORT int FileCancelUpload(void*, uint32_t, int32_t) { return 1; }

LOCALCLI_EXPORT int FileDownloadProgress(void*, uint32_t, int32_t, int32_t* done, int32_t* total,
                                         int* percent, int* finished) {
  FillProgress(done, total, percent, finished);
  return 1;
}

LOCALCLI_EXPORT int FileUploadProgress(void*, uint32_t, int32_t, int32_t* done, int32_t* total,
                                       int* percent, int* finished) {
  FillProgress(done, total, percent, finished);
  return 1;
}

// --- Pure helper ------------------------------------------------------------------------------

LOCALCLI_EXPORT int ParseUPSState(const uint8_t* state, const uint8_t* fail, int* mode,
                                  int* condition) {
  if (!state || !fail) return 0;
  // The in-process reading does not look at the second failure byte: after the
  // conditions of the first one come those of the state bits.
  const uint8_t firstFailureOnly[2] = {fail[0], 0};
  if (mode) *mode = UpsMode(state, firstFailureOnly);
  if (condition) *condition = UpsCondition(state, firstFailureOnly);
  return 1;
}

}  // extern "C"

namespace {

void FillOwnExports(PwrCliDL* table) {
#define LOCALCLI_OWN(name) table->name = &::name;
  LOCALCLI_OWN(CliStart)
  LOCALCLI_OWN(CliStart1)
  LOCALCLI_OWN(CliStart2)
  LOCALCLI_OWN(CliStop)
  LOCALCLI_OWN(GetServerCount)
  LOCALCLI_OWN(GetServerInfoByIndex)
  LOCALCLI_OWN(GetServerInfoByIndex2)
  LOCALCLI_OWN(GetServerInfoByIndex3)
  LOCALCLI_OWN(GetServerIndexById)
  LOCALCLI_OWN(PWRSrvRestart)
  LOCALCLI_OWN(PWRSrvGetState)
  LOCALCLI_OWN(PWRSrvGetSetFlags)
  LOCALCLI_OWN(PWRSrvGetResetFlags)
  LOCALCLI_OWN(PWRSrvUpdateFlags)
  LOCALCLI_OWN(PWRSrvSetUpsVar)
  LOCALCLI_OWN(PWRSrvSetLimitTimerManual)
  LOCALCLI_OWN(PWRSrvCancelLimitTimer)
  LOCALCLI_OWN(PWRSrvClearLog)
  LOCALCLI_OWN(PWRSrvGetVersion)
  LOCALCLI_OWN(PWRSrvGetVersionInfo)
  LOCALCLI_OWN(PWRSrvParseStateFlags)
  LOCALCLI_OWN(FileDownload)
  LOCALCLI_OWN(FileUpload)
  LOCALCLI_OWN(FileCancelDownload)
  LOCALCLI_OWN(FileCancelUpload)
  LOCALCLI_OWN(FileDownloadProgress)
  LOCALCLI_OWN(FileUploadProgress)
  LOCALCLI_OWN(ParseUPSState)
#undef LOCALCLI_OWN
}

}  // namespace
