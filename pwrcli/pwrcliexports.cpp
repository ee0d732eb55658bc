// The 32 exports of pwrcli.so: each finds the connection the caller names and
// forwards to it. No exception leaves the library: every export answers its
// failure value instead.
#include <cstring>
#include <new>

#include "pwrcli.h"
#include "pwrcliapi.h"
#include "statedigest.h"

namespace {

// Runs body, turning any exception into the export's failure value.
template <typename Result, typename Body>
Result Guarded(Result failure, Body body) {
  // Result is deduced from failure, and whatever body returns is converted to it. Body runs inside
  // the try block, so exceptions from the lookup and from the forwarded call both end here.
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// The cast is unchecked: the pointer must be one that NewHandle returned and that CliStop has not
// yet freed.
PwrCli* Handle(void* handle) { return static_cast<PwrCli*>(handle); }

// The connection i of a handle; nullptr for a NULL handle or an index out of range.
CliClass* Connection(void* handle, uint32_t i) {
  return handle != nullptr ? Handle(handle)->GetCliByIndex(i) : nullptr;
}

// Runs body on connection i, or answers failure.
template <typename Result, typename Body>
Result OnConnection(void* handle, uint32_t i, Result failure, Body body) {
  // The lookup is part of the guarded body, so a NULL handle, a bad index and an exception all
  // give the same failure value. The body gets a reference and needs no null check of its own.
  return Guarded(failure, [&]() -> Result {
    CliClass* cli = Connection(handle, i);
    return cli != nullptr ? body(*cli) : failure;
  });
}

// A new handle started by start; NULL (and nothing left running) when it fails.
template <typename Start>
void* NewHandle(Start start) {
  // The template argument is spelled out because a bare nullptr would make Result std::nullptr_t
  // instead of void*.
  return Guarded<void*>(nullptr, [&]() -> void* {
    auto* cli = new PwrCli();
    if (start(*cli)) return cli;
    // A failed start can leave its connection in the object, as a single address whose Start fails
    // does. The destructor calls CliStop, which stops it before NULL is returned.
    delete cli;
    return nullptr;
  });
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- start and stop

void* CliStart(void) { return CliStart1(nullptr, nullptr); }

void* CliStart1(const char* file, const char* section) {
  return NewHandle([&](PwrCli& cli) { return cli.CliStart(file, section); });
}

void* CliStart2(const char* ip, uint32_t port, const char* name) {
  // List id 0 is what GetServerIndexById sees for this connection, so asking it for id 0 on such a
  // handle gives index 0.
  return NewHandle([&](PwrCli& cli) { return cli.CliStart(ip, port, name, 0); });
}

int CliStop(void* handle) {
  if (handle == nullptr) return 0;
  return Guarded(0, [&] {
    PwrCli* cli = Handle(handle);
    // The stop runs first to get its result; the CliStop in the destructor then finds started_
    // false and returns at once. After the delete the handle, its connections and any text from
    // PWRSrvGetVersion must not be used.
    const int result = cli->CliStop() ? 1 : 0;
    delete cli;
    return result;
  });
}

// ---------------------------------------------------------------- server list

int GetServerCount(void* handle) {
  if (handle == nullptr) return 0;
  // A handle started from an empty list also gives 0, so the count does not tell it from a NULL
  // handle.
  return Guarded(0, [&] { return Handle(handle)->GetServerCount(); });
}

int GetServerInfoByIndex(void* handle, uint32_t i, char* ip, uint32_t* port, int16_t* connected,
                         char* name) {
  // The connection argument goes unused: OnConnection supplies the index check and the exception
  // guard, and PwrCli looks the connection up again by i.
  return OnConnection(handle, i, 0, [&](CliClass&) {
    return Handle(handle)->GetServerInfoByIndex(i, ip, port, connected, name) ? 1 : 0;
  });
}

int GetServerInfoByIndex2(void* handle, uint32_t i, kor_srv_struct* srv) {
  return OnConnection(handle, i, 0, [&](CliClass& cli) { return cli.GetServerInfo(srv) ? 1 : 0; });
}

int GetServerInfoByIndex3(void* handle, uint32_t i, kor_srv_struct* srv, int16_t* connected,
                          uint32_t* id) {
  return OnConnection(handle, i, 0, [&](CliClass& cli) {
    // This result stands only when neither connected nor id is wanted. Otherwise the second call
    // replaces it, so a caller that passes a NULL srv and asks only for the id still gets 1.
    int result = cli.GetServerInfo(srv) ? 1 : 0;
    if (connected != nullptr || id != nullptr) {
      result = Handle(handle)->GetServerInfoByIndex(i, nullptr, nullptr, connected, nullptr, id) ? 1 : 0;
    }
    return result;
  });
}

int GetServerIndexById(void* handle, int id) {
  if (handle == nullptr) return -1;
  return Guarded(-1, [&] {
    PwrCli* cli = Handle(handle);
    // -2 doubles as the "nothing found yet" mark, which no real index can equal. With list ids 5,
    // 7, 5, asking for 7 gives 1, asking for 9 gives -2, and asking for 5 gives -3 at the third
    // entry.
    int found = -2;
    for (size_t index = 0; index < cli->size(); ++index) {
      uint32_t listId = 0;
      (*cli)[index]->GetServerInfo(nullptr, &listId);
      // Ids are compared as unsigned, so a negative id matches the list id with the same 32 bits:
      // -1 matches 4294967295.
      if (listId != static_cast<uint32_t>(id)) continue;
      if (found != -2) return -3;
      found = static_cast<int>(index);
    }
    return found;
  });
}

// ---------------------------------------------------------------- state and commands

int PWRSrvRestart(void* handle, uint32_t i) {
  // As in the other command exports, 0 can mean a NULL handle, a bad index, an exception or a
  // command that did not succeed; the caller cannot tell which.
  return OnConnection(handle, i, 0, [](CliClass& cli) { return cli.PWRSrvRestart() ? 1 : 0; });
}

int PWRSrvGetState(void* handle, uint32_t i, nb_capabilities* caps, nb_variaveis* vars,
                   nb_estado_flags* state, nb_falha_flags* fail, int32_t* timerId,
                   uint32_t* timerMs, char* fullDischarge) {
  return OnConnection(handle, i, 0, [&](CliClass& cli) {
    return cli.PWRSrvGetState(caps, vars, state, fail, timerId, timerMs, fullDischarge) ? 1 : 0;
  });
}

int PWRSrvGetAnsweredState(void* handle, uint32_t i, nb_capabilities* caps, nb_variaveis* vars,
                           nb_estado_flags* state, nb_falha_flags* fail, int32_t* timerId,
                           uint32_t* timerMs, char* fullDischarge) {
  return OnConnection(handle, i, 0, [&](CliClass& cli) {
    return cli.PWRSrvGetAnsweredState(caps, vars, state, fail, timerId, timerMs, fullDischarge) ? 1 : 0;
  });
}

int PWRSrvGetReplyAge(void* handle, uint32_t i, uint32_t* ms) {
  return OnConnection(handle, i, 0, [&](CliClass& cli) { return cli.PWRSrvGetReplyAge(ms) ? 1 : 0; });
}

int PWRSrvGetSetFlags(void* handle, uint32_t i, nb_estado_flags* state, nb_falha_flags* fail) {
  return OnConnection(handle, i, 0,
                      [&](CliClass& cli) { return cli.PWRSrvGetSetFlags(state, fail) ? 1 : 0; });
}

int PWRSrvGetResetFlags(void* handle, uint32_t i, nb_estado_flags* state, nb_falha_flags* fail) {
  return OnConnection(handle, i, 0,
                      [&](CliClass& cli) { return cli.PWRSrvGetResetFlags(state, fail) ? 1 : 0; });
}

int PWRSrvUpdateFlags(void* handle, uint32_t i) {
  return OnConnection(handle, i, 0, [](CliClass& cli) {
    // The update's own result is dropped, so 1 only says that the connection exists.
    // PWRSrvParseStateFlags does test that result.
    cli.PWRSrvUpdateFlags();
    return 1;
  });
}

int PWRSrvSetUpsVar(void* handle, uint32_t i, int varadd, int varid) {
  return OnConnection(handle, i, 0,
                      [&](CliClass& cli) { return cli.PWRSrvSetUpsVar(varadd, varid) ? 1 : 0; });
}

int PWRSrvSetLimitTimerManual(void* handle, uint32_t i) {
  return OnConnection(handle, i, 0, [](CliClass& cli) { return cli.PWRSrvSetLimitTimerManual() ? 1 : 0; });
}

int PWRSrvCancelLimitTimer(void* handle, uint32_t i) {
  return OnConnection(handle, i, 0, [](CliClass& cli) { return cli.PWRSrvCancelLimitTimer() ? 1 : 0; });
}

int PWRSrvClearLog(void* handle, uint32_t i) {
  return OnConnection(handle, i, 0, [](CliClass& cli) { return cli.PWRSrvClearLog() ? 1 : 0; });
}

const char* PWRSrvGetVersion(void* handle, uint32_t i) {
  // The pointer is passed on without a copy, so the text lives no longer than the connection. The
  // explicit type keeps Result from being deduced from nullptr.
  return OnConnection<const char*>(handle, i, nullptr, [](CliClass& cli) { return cli.PWRSrvGetVersion(); });
}

int PWRSrvGetVersionInfo(void* handle, uint32_t i, korvalent_version_info* info) {
  return OnConnection(handle, i, 0, [&](CliClass& cli) { return cli.PWRSrvGetVersionInfo(info) ? 1 : 0; });
}

int PWRSrvParseStateFlags(void* handle, int i, char* events7, char* events35) {
  // The index is signed here, so negatives are refused before the cast turns them into large
  // unsigned values. A call without any output also ends here, before the change detectors move on
  // and use up a change nobody would see.
  if (i < 0 || (events7 == nullptr && events35 == nullptr)) return 0;
  return OnConnection(handle, static_cast<uint32_t>(i), 0, [&](CliClass& cli) {
    nb_estado_flags state;
    if (!cli.PWRSrvGetState(nullptr, nullptr, &state, nullptr, nullptr, nullptr, nullptr)) return 0;
    // A detector that does not update belongs to a connection that never started.
    if (!cli.PWRSrvUpdateFlags()) return 0;
    // The update above moved the detectors on, so these records hold the changes since the update
    // before it. A bit that went from 0 to 1 shows in set, one that went from 1 to 0 in cleared.
    // Calls to PWRSrvUpdateFlags on the same connection share these detectors and shift that
    // interval.
    nb_estado_flags set, cleared;
    nb_falha_flags failSet, failCleared;
    // The results are ignored because 0 here can simply mean that no bit changed, and the digests
    // are filled for a quiet interval too.
    cli.PWRSrvGetSetFlags(&set, &failSet);
    cli.PWRSrvGetResetFlags(&cleared, &failCleared);
    // StateChange receives no cleared failure bits; failCleared is fetched only because
    // PWRSrvGetResetFlags requires both outputs.
    StateChange change;
    // Each length is that of the destination array, so a flag record must be at least as large as
    // the array it fills.
    memcpy(change.current, &state, sizeof change.current);
    memcpy(change.set, &set, sizeof change.set);
    memcpy(change.cleared, &cleared, sizeof change.cleared);
    memcpy(change.failSet, &failSet, sizeof change.failSet);
    // Both digests come from the same change, so one call gives matching results. Two calls, one
    // per digest, would each advance the detectors and describe different intervals.
    if (events7 != nullptr) FillModeDigest(change, events7);
    if (events35 != nullptr) FillEventDigest(change, events35);
    return 1;
  });
}

int PWRSrvDischargeBattery(void* handle, uint32_t i) {
  return OnConnection(handle, i, 0, [](CliClass& cli) { return cli.PWRSrvDischargeBattery() ? 1 : 0; });
}

int PWRSrvChangeAutonomy(void* handle, uint32_t i, int value) {
  return OnConnection(handle, i, 0, [&](CliClass& cli) { return cli.PWRSrvChangeAutonomy(value) ? 1 : 0; });
}

// ---------------------------------------------------------------- file transfer

int FileDownload(void* handle, uint32_t i, const char* remote, const char* local, int32_t* id) {
  // The source comes first in both transfer calls: remote then local here, local then remote in
  // FileUpload. Both are plain strings, so the compiler would not notice a swap.
  return OnConnection(handle, i, 0, [&](CliClass& cli) { return cli.FileDownload(remote, local, id) ? 1 : 0; });
}

int FileUpload(void* handle, uint32_t i, const char* local, const char* remote, int32_t* id) {
  return OnConnection(handle, i, 0, [&](CliClass& cli) { return cli.FileUpload(local, remote, id) ? 1 : 0; });
}

int FileCancelDownload(void* handle, uint32_t i, int32_t id) {
  return OnConnection(handle, i, 0, [&](CliClass& cli) { return cli.FileCancelDownload(id) ? 1 : 0; });
}

int FileCancelUpload(void* handle, uint32_t i, int32_t id) {
  return OnConnection(handle, i, 0, [&](CliClass& cli) { return cli.FileCancelUpload(id) ? 1 : 0; });
}

int FileDownloadProgress(void* handle, uint32_t i, int32_t id, int32_t* done, int32_t* total,
                         int* percent, int* finished) {
  // The id is looked up within connection i only, so a caller has to keep the index together with
  // the id that FileDownload stored.
  return OnConnection(handle, i, 0, [&](CliClass& cli) {
    return cli.FileDownloadProgress(id, done, total, percent, finished) ? 1 : 0;
  });
}

int FileUploadProgress(void* handle, uint32_t i, int32_t id, int32_t* done, int32_t* total,
                       int* percent, int* finished) {
  return OnConnection(handle, i, 0, [&](CliClass& cli) {
    return cli.FileUploadProgress(id, done, total, percent, finished) ? 1 : 0;
  });
}

// ---------------------------------------------------------------- pure helper

int ParseUPSState(const uint8_t* state, const uint8_t* fail, int* mode, int* condition) {
  if (state == nullptr || fail == nullptr) return 0;
  // Mode and condition are worked out separately from the same bytes, so leaving one out does not
  // affect the other. No handle is involved.
  if (mode != nullptr) *mode = UpsMode(state, fail);
  if (condition != nullptr) *condition = UpsCondition(state, fail);
  return 1;
}

// ---------------------------------------------------------------- lines for the host's log

int TakeClientNotes(char* text, uint32_t size) {
  // The call takes no handle because the notes belong to the library as a whole. Lines from all
  // handles come out of one queue, and a line taken by one caller is gone for the others.
  return Guarded(0, [&] { return CliClass::TakeNotes(text, size); });
}

}  // extern "C"
