// The client C interface of the network client library pwrcli.so: its record
// korvalent_version_info, the prototypes of its 32 exports and one function
// pointer type per export. Included by pwrcli itself, by the in-process client
// library localcli (which offers the same exports less PWRSrvDischargeBattery,
// PWRSrvChangeAutonomy and TakeClientNotes) and, through the binding PwrCliDL, by
// every program that follows monitor servers (shutdown agent, console monitor, web API
// plug-in, cloud connector).
//
// Conventions of every export that takes a handle and a connection index i:
// the handle is the opaque pointer a start call returned; a NULL handle, or in
// pwrcli an index not below GetServerCount, gives 0 (NULL for PWRSrvGetVersion,
// -1 for GetServerIndexById) and does nothing. Output records and buffers
// belong to the caller; optional output pointers may be NULL. Values that the
// protocol carries as 32-bit "long" are int32_t/uint32_t here.
#ifndef PWRCLIAPI_H
#define PWRCLIAPI_H

#include <stdint.h>

#include "korcfgapi.h"  // kor_srv_struct
#include "upsdriver.h"  // nb_capabilities, nb_variaveis, nb_estado_flags, nb_falha_flags

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#else
#include <stddef.h>
#endif

#if defined(__GNUC__)
#define PWRCLI_EXPORT __attribute__((visibility("default")))
#else
#define PWRCLI_EXPORT
#endif

// What PWRSrvGetVersionInfo fills: the layout of the server's GetVersion reply.
typedef struct korvalent_version_info {
  char version[7];  // server version text, NUL-terminated (byte 6 always 0)
  char os[256];     // operating-system text of the server's computer, NUL-terminated
} korvalent_version_info;

#ifdef __cplusplus
static_assert(sizeof(korvalent_version_info) == 263, "korvalent_version_info size");
static_assert(offsetof(korvalent_version_info, os) == 7, "korvalent_version_info os offset");
#else
_Static_assert(sizeof(korvalent_version_info) == 263, "korvalent_version_info size");
_Static_assert(offsetof(korvalent_version_info, os) == 7, "korvalent_version_info os offset");
#endif

// --- Start and stop -------------------------------------------------------------------------

// One connection per entry of section CLILIST of pwrcli.cfg in the installation
// directory, entries that cannot be read left out; NULL when korcfg does not load,
// the list does not open, or it has entries and none of them starts a connection.
// Unreachable servers do not fail the start.
PWRCLI_EXPORT void* CliStart(void);
// As CliStart with the given list file and section (NULL selects the defaults).
PWRCLI_EXPORT void* CliStart1(const char* file, const char* section);
// One connection (list id 0) to ip:port under the given name.
PWRCLI_EXPORT void* CliStart2(const char* ip, uint32_t port, const char* name);
// Stops every connection, waiting for each, and frees the handle; 1, 0 for NULL.
PWRCLI_EXPORT int CliStop(void* handle);

// --- Server list (cache) ---------------------------------------------------------------------

PWRCLI_EXPORT int GetServerCount(void* handle);
// ip: 16 bytes, name: 21 bytes; every output optional; 1.
PWRCLI_EXPORT int GetServerInfoByIndex(void* handle, uint32_t i, char* ip, uint32_t* port,
                                       int16_t* connected, char* name);
// Address, name and port in one record; 0 when srv is NULL.
PWRCLI_EXPORT int GetServerInfoByIndex2(void* handle, uint32_t i, kor_srv_struct* srv);
// The record, the connected flag and the list id, each optional.
PWRCLI_EXPORT int GetServerInfoByIndex3(void* handle, uint32_t i, kor_srv_struct* srv,
                                        int16_t* connected, uint32_t* id);
// Index of the connection with list id; -1 NULL handle, -2 none, -3 more than one.
PWRCLI_EXPORT int GetServerIndexById(void* handle, int id);

// --- State and commands ----------------------------------------------------------------------

// Command 1: restart the server's monitor; 1 when the server answered success.
PWRCLI_EXPORT int PWRSrvRestart(void* handle, uint32_t i);
// Copies the connection's cached snapshot (no network traffic); every output
// optional; timerId -1 when no countdown runs; 0 when the connection is not started.
PWRCLI_EXPORT int PWRSrvGetState(void* handle, uint32_t i, nb_capabilities* caps,
                                 nb_variaveis* vars, nb_estado_flags* state,
                                 nb_falha_flags* fail, int32_t* timerId, uint32_t* timerMs,
                                 char* fullDischarge);
// As PWRSrvGetState, in one copy; 1 only when the copy is the server's answer to the
// connection's latest state request, 0 when the outputs hold the disconnected defaults
// (not started, not connected, no answer yet, or the server answered without its state,
// as a server whose monitor is stopped does). Not in localcli.
PWRCLI_EXPORT int PWRSrvGetAnsweredState(void* handle, uint32_t i, nb_capabilities* caps,
                                         nb_variaveis* vars, nb_estado_flags* state,
                                         nb_falha_flags* fail, int32_t* timerId,
                                         uint32_t* timerMs, char* fullDischarge);
// The milliseconds since server i last answered a request (of this connection or an
// earlier one to it): a server that went silent keeps its connection until the reply
// time-out, which this counts too. 0 (and *ms untouched) while it never answered. Not in
// localcli.
PWRCLI_EXPORT int PWRSrvGetReplyAge(void* handle, uint32_t i, uint32_t* ms);
// Bits set (cleared) between the last two PWRSrvUpdateFlags; both outputs
// required; 1 when any bit changed that way.
PWRCLI_EXPORT int PWRSrvGetSetFlags(void* handle, uint32_t i, nb_estado_flags* state,
                                    nb_falha_flags* fail);
PWRCLI_EXPORT int PWRSrvGetResetFlags(void* handle, uint32_t i, nb_estado_flags* state,
                                      nb_falha_flags* fail);
// Feeds the cached state and failure bytes to the change detectors; 1.
PWRCLI_EXPORT int PWRSrvUpdateFlags(void* handle, uint32_t i);
// Command 2: varadd 1 adds, 0 removes the sample variable varid
// (0 input voltage, 1 output voltage, 2 output current).
PWRCLI_EXPORT int PWRSrvSetUpsVar(void* handle, uint32_t i, int varadd, int varid);
// Command 3: start the manual shutdown countdown.
PWRCLI_EXPORT int PWRSrvSetLimitTimerManual(void* handle, uint32_t i);
// Command 4: cancel the active countdown.
PWRCLI_EXPORT int PWRSrvCancelLimitTimer(void* handle, uint32_t i);
// Command 5: empty the UPS's event log.
PWRCLI_EXPORT int PWRSrvClearLog(void* handle, uint32_t i);
// Server version text learned by the poller ("" until known, "4.0" for servers
// without GetVersion); owned by the connection.
PWRCLI_EXPORT const char* PWRSrvGetVersion(void* handle, uint32_t i);
// Command 8: fills info (required); 1 when filled.
PWRCLI_EXPORT int PWRSrvGetVersionInfo(void* handle, uint32_t i, korvalent_version_info* info);
// Updates the change flags and fills the 7- and 35-element event digests (each
// optional, at least one given).
PWRCLI_EXPORT int PWRSrvParseStateFlags(void* handle, int i, char* events7, char* events35);
// Command 9: the driver starts a battery discharge test (not in localcli).
PWRCLI_EXPORT int PWRSrvDischargeBattery(void* handle, uint32_t i);
// Command 10: the driver's autonomy change (not in localcli).
PWRCLI_EXPORT int PWRSrvChangeAutonomy(void* handle, uint32_t i, int value);

// --- File transfer ---------------------------------------------------------------------------

// Starts a transfer thread (commands 16 and 17); *id receives the transfer id; 1 when started.
PWRCLI_EXPORT int FileDownload(void* handle, uint32_t i, const char* remote, const char* local,
                               int32_t* id);
// Starts a transfer thread (commands 18 and 19); *id receives the transfer id; 1 when started.
PWRCLI_EXPORT int FileUpload(void* handle, uint32_t i, const char* local, const char* remote,
                             int32_t* id);
// Stops the transfer thread (waiting up to 200 ms) and forgets it; 1 when it existed.
PWRCLI_EXPORT int FileCancelDownload(void* handle, uint32_t i, int32_t id);
PWRCLI_EXPORT int FileCancelUpload(void* handle, uint32_t i, int32_t id);
// Progress of a transfer: compressed bytes done and total (-1 until known),
// percent, finished 1 once the thread ended; outputs optional; 0 for an unknown id.
PWRCLI_EXPORT int FileDownloadProgress(void* handle, uint32_t i, int32_t id, int32_t* done,
                                       int32_t* total, int* percent, int* finished);
PWRCLI_EXPORT int FileUploadProgress(void* handle, uint32_t i, int32_t id, int32_t* done,
                                     int32_t* total, int* percent, int* finished);

// --- Pure helper -----------------------------------------------------------------------------

// Operating mode (0 no communication, 1 warning, 2 start-up, 3 stand-by,
// 4 battery, 5 mains) and condition (0 to 20) of 4 state bytes and 2 failure
// bytes; both outputs optional; 0 when state or fail is NULL.
PWRCLI_EXPORT int ParseUPSState(const uint8_t* state, const uint8_t* fail, int* mode,
                                int* condition);

// --- Lines for the host's log ---------------------------------------------------------------

// The lines that the library's connections have written on standard error (such as
// when name lookups are refused and when they resume), oldest first, that no call has
// taken yet (at most the latest 32 wait): as many whole lines, each ending in a line
// feed, as fit in size bytes with the terminating zero. 1 when it gave any, 0 when none
// waits and for a null text or a size of 0. For a daemon whose standard error goes
// nowhere, whose log is its own file.
PWRCLI_EXPORT int TakeClientNotes(char* text, uint32_t size);

// --- Function pointer types, one per export, as PwrCliDL binds them --------------------------

typedef void* (*CliStartFn)(void);
typedef void* (*CliStart1Fn)(const char* file, const char* section);
typedef void* (*CliStart2Fn)(const char* ip, uint32_t port, const char* name);
typedef int (*CliStopFn)(void* handle);
typedef int (*GetServerCountFn)(void* handle);
typedef int (*GetServerInfoByIndexFn)(void* handle, uint32_t i, char* ip, uint32_t* port,
                                      int16_t* connected, char* name);
typedef int (*GetServerInfoByIndex2Fn)(void* handle, uint32_t i, kor_srv_struct* srv);
typedef int (*GetServerInfoByIndex3Fn)(void* handle, uint32_t i, kor_srv_struct* srv,
                                       int16_t* connected, uint32_t* id);
typedef int (*GetServerIndexByIdFn)(void* handle, int id);
typedef int (*PWRSrvRestartFn)(void* handle, uint32_t i);
typedef int (*PWRSrvGetStateFn)(void* handle, uint32_t i, nb_capabilities* caps,
                                nb_variaveis* vars, nb_estado_flags* state, nb_falha_flags* fail,
                                int32_t* timerId, uint32_t* timerMs, char* fullDischarge);
typedef int (*PWRSrvGetSetFlagsFn)(void* handle, uint32_t i, nb_estado_flags* state,
                                   nb_falha_flags* fail);
typedef int (*PWRSrvGetResetFlagsFn)(void* handle, uint32_t i, nb_estado_flags* state,
                                     nb_falha_flags* fail);
typedef int (*PWRSrvUpdateFlagsFn)(void* handle, uint32_t i);
typedef int (*PWRSrvSetUpsVarFn)(void* handle, uint32_t i, int varadd, int varid);
typedef int (*PWRSrvSetLimitTimerManualFn)(void* handle, uint32_t i);
typedef int (*PWRSrvCancelLimitTimerFn)(void* handle, uint32_t i);
typedef int (*PWRSrvClearLogFn)(void* handle, uint32_t i);
typedef const char* (*PWRSrvGetVersionFn)(void* handle, uint32_t i);
typedef int (*PWRSrvGetVersionInfoFn)(void* handle, uint32_t i, korvalent_version_info* info);
typedef int (*PWRSrvParseStateFlagsFn)(void* handle, int i, char* events7, char* events35);
typedef int (*PWRSrvDischargeBatteryFn)(void* handle, uint32_t i);
typedef int (*PWRSrvChangeAutonomyFn)(void* handle, uint32_t i, int value);
typedef int (*FileDownloadFn)(void* handle, uint32_t i, const char* remote, const char* local,
                              int32_t* id);
typedef int (*FileUploadFn)(void* handle, uint32_t i, const char* local, const char* remote,
                            int32_t* id);
typedef int (*FileCancelDownloadFn)(void* handle, uint32_t i, int32_t id);
typedef int (*FileCancelUploadFn)(void* handle, uint32_t i, int32_t id);
typedef int (*FileDownloadProgressFn)(void* handle, uint32_t i, int32_t id, int32_t* done,
                                      int32_t* total, int* percent, int* finished);
typedef int (*FileUploadProgressFn)(void* handle, uint32_t i, int32_t id, int32_t* done,
                                    int32_t* total, int* percent, int* finished);
typedef int (*ParseUPSStateFn)(const uint8_t* state, const uint8_t* fail, int* mode,
                               int* condition);
typedef int (*TakeClientNotesFn)(char* text, uint32_t size);
typedef int (*PWRSrvGetReplyAgeFn)(void* handle, uint32_t i, uint32_t* ms);
typedef int (*PWRSrvGetAnsweredStateFn)(void* handle, uint32_t i, nb_capabilities* caps,
                                        nb_variaveis* vars, nb_estado_flags* state,
                                        nb_falha_flags* fail, int32_t* timerId, uint32_t* timerMs,
                                        char* fullDischarge);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PWRCLIAPI_H
