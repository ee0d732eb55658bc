// Binding of a client library (pwrcli.so, or the console monitor's choice of
// localcli.so): one function pointer per export of the client C interface,
// named like the export. The shutdown agent, the web API plug-in and the cloud
// connector load "pwrcli.so" from the installation directory; localcli fills a
// table with its own exports and hands copies to its embedded shutdown agent.
//
// PWRSrvDischargeBattery, PWRSrvChangeAutonomy, TakeClientNotes, PWRSrvGetAnsweredState and
// PWRSrvGetReplyAge may be missing (localcli has none of them; it looks up no names,
// has no lines of its own to hand over and no state request that could fail unseen):
// their entries then stay empty and callers test them before use.
// Every other export is required: a library that lacks one is refused, so no
// caller ever calls through an empty entry it has no reason to test.
#pragma once

#include "dlclass.h"
#include "pwrcliapi.h"

// The 32 exports in binding order: X(name, required).
#define PWRCLI_EXPORTS(X)               \
  X(CliStart, true)                     \
  X(CliStart1, true)                    \
  X(CliStart2, true)                    \
  X(CliStop, true)                      \
  X(GetServerCount, true)               \
  X(GetServerInfoByIndex, true)         \
  X(GetServerInfoByIndex2, true)        \
  X(GetServerInfoByIndex3, true)        \
  X(GetServerIndexById, true)           \
  X(PWRSrvRestart, true)                \
  X(PWRSrvGetState, true)               \
  X(PWRSrvGetSetFlags, true)            \
  X(PWRSrvGetResetFlags, true)          \
  X(PWRSrvUpdateFlags, true)            \
  X(PWRSrvSetUpsVar, true)              \
  X(PWRSrvSetLimitTimerManual, true)    \
  X(PWRSrvCancelLimitTimer, true)       \
  X(PWRSrvClearLog, true)               \
  X(PWRSrvGetVersion, true)             \
  X(PWRSrvGetVersionInfo, true)         \
  X(PWRSrvParseStateFlags, true)        \
  X(PWRSrvDischargeBattery, false)      \
  X(PWRSrvChangeAutonomy, false)        \
  X(FileDownload, true)                 \
  X(FileUpload, true)                   \
  X(FileCancelDownload, true)           \
  X(FileCancelUpload, true)             \
  X(FileDownloadProgress, true)         \
  X(FileUploadProgress, true)           \
  X(ParseUPSState, true)                \
  X(TakeClientNotes, false)             \
  X(PWRSrvGetAnsweredState, false)      \
  X(PWRSrvGetReplyAge, false)

class PwrCliDL : public DLClass {
 public:
#define PWRCLIDL_ENTRY(name, required) name##Fn name = nullptr;
  PWRCLI_EXPORTS(PWRCLIDL_ENTRY)
#undef PWRCLIDL_ENTRY

  PwrCliDL() = default;
  // Unloads the library it holds (a copy holds none).
  ~PwrCliDL() override;

  // Binds every export by name in binding order. False, with the table emptied,
  // when a required export is missing (the library stays open until the next
  // Load, Unload or destruction, as with every binding).
  bool GetAllSymbols() override;
  // Empties all 32 entries.
  void ClearAllSymbols() override;
  // Copies the 32 entries from another PwrCliDL, never the handle: the copy
  // calls into the library the source holds, which must stay loaded meanwhile.
  PwrCliDL& operator=(const DLClass& other) override;
  PwrCliDL& operator=(const PwrCliDL& other);

  // Number of the 32 entries that are bound.
  int BoundCount() const;
};
