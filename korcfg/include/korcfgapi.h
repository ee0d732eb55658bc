// The C interface of the configuration library korcfg.so: the records that
// cross the library boundary and the prototypes of its exports. Included by
// the library itself and by every caller that binds it at run time.
//
// Conventions of every export: pointer arguments are checked first (a NULL
// handle, record or required text gives 0 or NULL and touches no file);
// results are 1 for success and 0 for failure, counts, or opaque handles;
// records belong to the caller and are filled field by field; a text field of
// N bytes holds at most N-1 bytes followed by NUL padding. A NULL or empty
// file argument selects the call's default file in the installation directory;
// a UPS-directory argument without '/' names a directory inside it.
//
// Records use fixed-width types and the natural layout of a 32-bit x86 build,
// which equals the x86_64 layout for these field types; the static_asserts
// below pin the sizes and the offsets that peers depend on.
#ifndef KORCFGAPI_H
#define KORCFGAPI_H

#include <stdint.h>

#include "upsdriver.h"

#ifdef __cplusplus
#include <cstddef>
#define KORCFG_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#include <stddef.h>
#define KORCFG_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(__GNUC__)
#define KORCFG_EXPORT __attribute__((visibility("default")))
#else
#define KORCFG_EXPORT
#endif

// ---------------------------------------------------------------------------
// Per-UPS server settings (pwrsrv.cfg of a UPS directory).

// Kinds of comm library in korvalent_pwrsrv_config::commtype.
enum { KOR_COMM_RS232 = 0, KOR_COMM_HIDLINK = 1, KOR_COMM_OTHER = 2 };

typedef struct korvalent_pwrsrv_config {
  int32_t upstype;          // UPSTYPE: key of upstype.cfg
  int16_t family;           // family of that type, -1 none (derived)
  char name[41];            // type name (derived)
  char upsdl[21];           // UPSDL: driver stem the monitor server loads
  char cfgprog[21];         // configurator program of the type (derived)
  char cliprog[21];         // client program of the type (derived)
  uint8_t nbshutdown;       // NBSHUTDOWN 0/1
  uint8_t nbstandby;        // NBSTANDBY 0/1
  uint8_t histlog;          // HISTLOG 0/1
  int32_t nbshutdowndelay;  // NBSHUTDOWNDELAY, seconds
  uint32_t port;            // PORT of TCPIP
  int32_t upsfulldisch;     // UPSFULLDISCH: local date-time, 0 now, -1 none
  int32_t upsdischdelay;    // UPSDISCHDELAY, days
  uint32_t manual;          // limit timers, milliseconds (file: seconds)
  uint32_t opbat;
  uint32_t batbaixa;
  uint32_t falha;
  uint32_t contreg;
  uint32_t batlevel;        // BATLEVEL, percent
  uint32_t commtype;        // KOR_COMM_* derived from COMMDL
  int32_t commport;         // COMMPORT
  char commdl[21];          // COMMDL as found in the file
  uint32_t usbid;           // UPS identifier bound in hidlink.cfg (commtype 1)
  uint32_t icargabat;       // INIT ICARGABAT of the description file: 0 low, 1 high
  int32_t envoltrede;       // INIT ENVOLTREDE: 0..4 (SENSVLOW..SENSVHI)
  uint8_t lowpowertimer;    // LOWPOWERTIMER
  uint8_t lowpowertimerwr;  // LOWPOWERTIMERWR 0/1
} korvalent_pwrsrv_config;

KORCFG_STATIC_ASSERT(sizeof(korvalent_pwrsrv_config) == 204, "korvalent_pwrsrv_config size");
KORCFG_STATIC_ASSERT(offsetof(korvalent_pwrsrv_config, name) == 6, "pwrsrv name offset");
KORCFG_STATIC_ASSERT(offsetof(korvalent_pwrsrv_config, nbshutdown) == 110, "pwrsrv nbshutdown offset");
KORCFG_STATIC_ASSERT(offsetof(korvalent_pwrsrv_config, nbshutdowndelay) == 116, "pwrsrv nbshutdowndelay offset");
KORCFG_STATIC_ASSERT(offsetof(korvalent_pwrsrv_config, manual) == 132, "pwrsrv manual offset");
KORCFG_STATIC_ASSERT(offsetof(korvalent_pwrsrv_config, commdl) == 164, "pwrsrv commdl offset");
KORCFG_STATIC_ASSERT(offsetof(korvalent_pwrsrv_config, usbid) == 188, "pwrsrv usbid offset");
KORCFG_STATIC_ASSERT(offsetof(korvalent_pwrsrv_config, lowpowertimer) == 200, "pwrsrv lowpowertimer offset");

// Fills cfg from the UPS directory dir; creates a default pwrsrv.cfg when there
// is none. localFiles: take upstype.cfg and hidlink.cfg from dir itself.
KORCFG_EXPORT int GetPwrSrvConfig(const char* dir, korvalent_pwrsrv_config* cfg, int localFiles);
// Fills cfg with the built-in defaults.
KORCFG_EXPORT int GetPwrSrvDefConfig(korvalent_pwrsrv_config* cfg);
// Stores cfg into the UPS directory dir (pwrsrv.cfg, family description files; when
// its USB port changed, the bindings of its former and new port in hidlink.cfg that no
// other UPS directory uses); 1 only when every write succeeded. 0 with errno telling
// the system's reason of the write that failed (EINVAL: the record was refused), and a
// line on it kept for TakeSettingsNotes.
KORCFG_EXPORT int SetPwrSrvConfig(const char* dir, const korvalent_pwrsrv_config* cfg, int localFiles);

// ---------------------------------------------------------------------------
// UPS list (srvlist.cfg) and server lists (default: CLILIST of pwrcli.cfg).

typedef struct kor_srv_struct {
  char ip[16];     // address text
  char name[21];   // server name
  uint32_t port;   // TCP port
} kor_srv_struct;

KORCFG_STATIC_ASSERT(sizeof(kor_srv_struct) == 44, "kor_srv_struct size");
KORCFG_STATIC_ASSERT(offsetof(kor_srv_struct, name) == 16, "kor_srv_struct name offset");
KORCFG_STATIC_ASSERT(offsetof(kor_srv_struct, port) == 40, "kor_srv_struct port offset");

// Number of UPS directories listed in srvlist.cfg.
KORCFG_EXPORT unsigned int GetUpsListCount(void);
// Writes the three-digit id of entry index and a NUL into id (4 bytes at least).
KORCFG_EXPORT int GetUpsListItem(unsigned int index, char* id);
// Lists the UPS id (0 to 99), creating its directory from "default" when missing.
KORCFG_EXPORT int AddUpsListItem(const char* id);
// Removes the UPS id from the list; its directory stays.
KORCFG_EXPORT int RemUpsListItem(const char* id);

// Server-list handles write every change through to their file at once.
KORCFG_EXPORT void* OpenServerList(const char* file, const char* section);
KORCFG_EXPORT unsigned int GetServerListCount(void* list);
KORCFG_EXPORT int GetServerListItem(void* list, int index, kor_srv_struct* srv);
KORCFG_EXPORT int GetServerListItem2(void* list, int index, kor_srv_struct* srv, int* id);
KORCFG_EXPORT int AddServerListItem(void* list, const kor_srv_struct* srv);
KORCFG_EXPORT int AddServerListItem2(void* list, const kor_srv_struct* srv, int id);
KORCFG_EXPORT int RemServerListItem(void* list, const kor_srv_struct* srv);
KORCFG_EXPORT int RemServerListItem2(void* list, int id);
KORCFG_EXPORT int ClearServerList(void* list);
KORCFG_EXPORT int CloseServerList(void* list);

// ---------------------------------------------------------------------------
// UPS types (upstype.cfg), model names and capability masks.

typedef struct upstype_struct {
  int32_t upstype;  // type number (the row's key)
  int16_t family;   // family code, -1 none
  char name[41];    // display name
  char upsdl[21];   // driver file stem
  char cfgprog[21]; // configurator program
  char cliprog[21]; // client program
} upstype_struct;

KORCFG_STATIC_ASSERT(sizeof(upstype_struct) == 112, "upstype_struct size");
KORCFG_STATIC_ASSERT(offsetof(upstype_struct, name) == 6, "upstype_struct name offset");
KORCFG_STATIC_ASSERT(offsetof(upstype_struct, cliprog) == 89, "upstype_struct cliprog offset");

KORCFG_EXPORT void* OpenUPSTypeList(const char* file);
KORCFG_EXPORT unsigned int GetUPSTypeListCount(void* list);
KORCFG_EXPORT int GetUPSTypeListItem(void* list, unsigned int index, upstype_struct* type);
KORCFG_EXPORT int GetUPSTypeListItemByType(void* list, int type, upstype_struct* rec);
KORCFG_EXPORT int CloseUPSTypeList(void* list);
// Display name of a model from the template description files, else from the
// type list; "AUTO" (result 0) when neither knows it.
KORCFG_EXPORT int GetUPSModelName(int family, int model, char* name, unsigned int len);
// Default nb_capabilities mask of a family.
KORCFG_EXPORT int GetUPSCapabilities(int family, uint32_t* caps);

// ---------------------------------------------------------------------------
// Shutdown-agent settings (pwrcli.cfg) and client settings (pwrcli.cfg and the
// per-user ~/.korvalent).

// Bits of korvalent_shutsrv_config::flags.
enum {
  KOR_SHUT_SYSTEMSHUTDOWN = 0x01,
  KOR_SHUT_CLOSEANDSAVEAPP = 0x02,
  KOR_SHUT_POPUP = 0x04,
  KOR_SHUT_MAILSEND = 0x08,
  KOR_SHUT_RUNCOMMAND = 0x10,
  KOR_SHUT_SYSTEMHIBERNATE = 0x20
};

typedef struct korvalent_shutsrv_config {
  int32_t langid;              // LANGID of the user's .korvalent
  char ip[16];                 // monitor server to follow
  char name[21];
  uint32_t port;
  uint8_t flags;               // KOR_SHUT_* bits
  char path[256];              // CLOSEANDSAVEAPP PATH
  uint32_t timelimit;          // CLOSEANDSAVEAPP TIMELIMIT
  uint32_t popup_interval;     // seconds between broadcast messages
  char shutmessage[101];
  char cancelmessage[101];
  uint32_t delay;              // seconds waited after the user command
  char cmdline[256];
  uint32_t mail_interval;      // seconds between mails
  char server[41];             // SMTP server
  uint32_t mail_port;
  char username[21];
  char password[21];           // in clear here; Base64 in pwrcli.pwd
  char from[41];
  char subject[71];
  char to[256];
  char message[256];
  char cancelsubject[71];
  char mail_cancelmessage[256];
} korvalent_shutsrv_config;

KORCFG_STATIC_ASSERT(sizeof(korvalent_shutsrv_config) == 1828, "korvalent_shutsrv_config size");
KORCFG_STATIC_ASSERT(offsetof(korvalent_shutsrv_config, port) == 44, "shutsrv port offset");
KORCFG_STATIC_ASSERT(offsetof(korvalent_shutsrv_config, flags) == 48, "shutsrv flags offset");
KORCFG_STATIC_ASSERT(offsetof(korvalent_shutsrv_config, timelimit) == 308, "shutsrv timelimit offset");
KORCFG_STATIC_ASSERT(offsetof(korvalent_shutsrv_config, delay) == 520, "shutsrv delay offset");
KORCFG_STATIC_ASSERT(offsetof(korvalent_shutsrv_config, mail_port) == 828, "shutsrv mail_port offset");
KORCFG_STATIC_ASSERT(offsetof(korvalent_shutsrv_config, password) == 853, "shutsrv password offset");
KORCFG_STATIC_ASSERT(offsetof(korvalent_shutsrv_config, mail_cancelmessage) == 1569, "shutsrv cancel text offset");

typedef struct korvalent_client_config {
  char ip[16];       // first entry of CLILIST
  char name[21];
  uint32_t port;
  int32_t langid;    // LANGID of the user's .korvalent
  int32_t colorsch;  // COLORSCH of the user's .korvalent
  char libname[21];  // LIBNAME of PWRCLI, lower-cased: client library stem
} korvalent_client_config;

KORCFG_STATIC_ASSERT(sizeof(korvalent_client_config) == 76, "korvalent_client_config size");
KORCFG_STATIC_ASSERT(offsetof(korvalent_client_config, port) == 40, "client port offset");
KORCFG_STATIC_ASSERT(offsetof(korvalent_client_config, libname) == 52, "client libname offset");

// dir: directory of pwrcli.cfg (NULL or empty: the installation directory).
// The mail password comes from pwrcli.pwd in dir (a regular file of root or of
// the caller's user, mode 0600; any other is refused with a line on standard
// error), or, while that file is missing, from PASSWORD of an older pwrcli.cfg.
KORCFG_EXPORT int GetShutSrvConfig(const char* dir, korvalent_shutsrv_config* cfg);
KORCFG_EXPORT int GetShutSrvDefConfig(korvalent_shutsrv_config* cfg);
// Writes the password into pwrcli.pwd (mode 0600, the caller's) and the rest into
// pwrcli.cfg (mode 0644: every user reads its server list), dropping its PASSWORD.
KORCFG_EXPORT int SetShutSrvConfig(const char* dir, const korvalent_shutsrv_config* cfg);
// The agent's [MAILSEND] CAFILE: a file of CA certificates trusted besides the
// system's store for the mail server (empty when not set). Kept out of the record,
// whose layout callers rely on. 0 for a null or too small buffer (size counts the
// terminating zero) or a value that does not fit.
KORCFG_EXPORT int GetShutSrvMailCaFile(const char* dir, char* path, uint32_t size);
// The lines that korcfg.so has written on standard error about values of the settings
// files that it cut or did not use (each distinct value once per process: a program
// that reads its settings on every tick gets each line once), and one line for each
// store that failed (the file and the system's reason; not written on standard error),
// oldest first, that no call has taken yet: as many whole lines, each ending in a line feed, as fit in size
// bytes with the terminating zero. 1 when it gave any, 0 when none waits and for a
// null text or a size of 0. For a daemon whose standard error goes nowhere, whose log
// is its own file.
KORCFG_EXPORT int TakeSettingsNotes(char* text, uint32_t size);
KORCFG_EXPORT int GetClientConfig(korvalent_client_config* cfg);
KORCFG_EXPORT int GetClientDefConfig(korvalent_client_config* cfg);
KORCFG_EXPORT int SetClientConfig(const korvalent_client_config* cfg);

// ---------------------------------------------------------------------------
// Record logs, power schedules and the event-log reader.
//
// The event and history logs of a UPS directory (logevt.rgt, loghora.rgt,
// logdia.rgt, logmes.rgt) are RgtLogFile files: no header, 72-byte entries
// (newlog_struct: int32 local date-time + log_struct), oldest first, all fields
// little-endian. The monitor server writes them through LogClass; readers use
// the log reader below. Schedules (poweron.rgt, poweroff.rgt) are plain arrays
// of int32 local date-times (reg_proglist).

// The first 56 bytes of nb_variaveis, as stored in a log record.
typedef struct log_nb_variaveis {
  int16_t family;
  int16_t model;
  float vInput;
  float vOutput;
  float iOutput;
  float pOutput;
  float fOutput;
  float vBattery;
  float temperature;
  float cBattery;
  float version;
  int16_t icBattery;
  int16_t reserved;       // padding, written as 0
  int32_t shutdownTimer;  // -1 none
  int32_t powerOnTimer;   // -1 none
  int32_t powerOffTimer;  // -1 none
} log_nb_variaveis;

// Marker byte of every log record and the record version the monitor server writes.
enum { LOG_STRUCT_MARKER = 0x55, LOG_STRUCT_VERSION = 2 };

// One record of the event and history logs (68 bytes). The state bits sit at
// offset 62, off their natural alignment: copy the member into a local
// nb_estado_flags before taking a reference to it.
typedef struct log_struct {
  uint8_t marker;   // LOG_STRUCT_MARKER
  uint8_t version;  // 2 from the monitor server; 0 converted from the older 64-byte form
  int16_t event;    // event code; history samples carry the last event logged
  log_nb_variaveis variaveis;
  nb_falha_flags falha;
  nb_estado_flags estado __attribute__((packed));
  uint8_t reserved[2];  // written as 0
} log_struct;

// One stored entry of an RgtLogFile of log_struct records.
typedef struct newlog_struct {
  int32_t time;  // local date-time
  log_struct log;
} newlog_struct;

// One schedule entry: a local date-time.
typedef int32_t reg_proglist;

KORCFG_STATIC_ASSERT(sizeof(log_nb_variaveis) == 56, "log_nb_variaveis size");
KORCFG_STATIC_ASSERT(offsetof(log_nb_variaveis, icBattery) == 40, "log_nb_variaveis icBattery");
KORCFG_STATIC_ASSERT(offsetof(log_nb_variaveis, shutdownTimer) == 44, "log_nb_variaveis timers");
KORCFG_STATIC_ASSERT(sizeof(log_struct) == 68, "log_struct size");
KORCFG_STATIC_ASSERT(offsetof(log_struct, event) == 2, "log_struct event offset");
KORCFG_STATIC_ASSERT(offsetof(log_struct, variaveis) == 4, "log_struct values offset");
KORCFG_STATIC_ASSERT(offsetof(log_struct, falha) == 60, "log_struct failure bits offset");
KORCFG_STATIC_ASSERT(offsetof(log_struct, estado) == 62, "log_struct state bits offset");
KORCFG_STATIC_ASSERT(sizeof(newlog_struct) == 72, "newlog_struct size");
KORCFG_STATIC_ASSERT(offsetof(newlog_struct, log) == 4, "newlog_struct record offset");
KORCFG_STATIC_ASSERT(sizeof(reg_proglist) == 4, "reg_proglist size");

// Power schedules. A handle keeps its changes in memory until CloseProgList;
// every count or write drops the entries earlier than now and sorts the rest.
// A NULL file name gives NULL; a missing file an empty list.
KORCFG_EXPORT void* OpenProgList(const char* file);
// Writes the list (sorted, past entries dropped) and frees the handle; 1 when written.
KORCFG_EXPORT int CloseProgList(void* list);
KORCFG_EXPORT int GetProgListRegCount(void* list);
// Entry index of the present order (no refresh); 0 for an index out of range.
KORCFG_EXPORT int GetProgListRegByIndex(void* list, int index, reg_proglist* reg);
// Appends an entry (no sorting, no duplicate test).
KORCFG_EXPORT int AddProgListReg(void* list, reg_proglist* reg);
// Removes the first entry on the same local day as *reg.
KORCFG_EXPORT int RemProgListReg(void* list, const reg_proglist* reg);
KORCFG_EXPORT int ClearProgList(void* list);
// Splits a local date-time into its fields (each pointer may be NULL); 0 for t < 0.
KORCFG_EXPORT int DecodeProgDateTime(int32_t t, int* year, int* month, int* day, int* hour,
                                     int* minute, int* second);
// A local date-time from its fields; -1 for an invalid date.
KORCFG_EXPORT int32_t EncodeProgDateTime(int year, int month, int day, int hour, int minute,
                                         int second);

// Event-log reader: a snapshot of a whole log in memory. Files with the
// extension "cry" are read as legacy enciphered logs; others as RgtLogFile in
// the current or the older 64-byte record form, which reads back converted.
// NULL for a NULL, empty or unreadable path.
KORCFG_EXPORT void* LogReaderOpen(const char* path);
// Frees the handle (no file is touched); 1, 0 for NULL.
KORCFG_EXPORT int LogReaderClose(void* log);
KORCFG_EXPORT int LogReaderRegCount(void* log);
// Record index with its date-time; 0 for a NULL pointer or an index out of range.
KORCFG_EXPORT int LogReaderReadReg(void* log, int index, int32_t* time, log_struct* rec);
// Records of event whose local day lies from the day of from to the day of to.
KORCFG_EXPORT int LogReaderCountEvents(void* log, int event, int32_t from, int32_t to);
// Seconds spent between startEvent and either end event within the days from..to;
// never negative (a start after the range opens nothing).
KORCFG_EXPORT int32_t LogReaderTimeEvents(void* log, int startEvent, int endEvent1,
                                          int endEvent2, int32_t from, int32_t to);
// As LogReaderTimeEvents with a list of n end events (negative codes never match).
KORCFG_EXPORT int32_t LogReaderTimeEvents2(void* log, int16_t startEvent,
                                           const int16_t* endEvents, unsigned int n,
                                           int32_t from, int32_t to);

// ---------------------------------------------------------------------------
// Language strings: korlang.cfg in the installation directory and the user's own
// texts in ~/.korlang.cfg, read when it names korlang.cfg's version (stored in ISO-8859-1; delivered in UTF-8 when the
// process's locale is a UTF-8 one).

// A language handle with the texts of langId (section "0" when the language
// has none); never NULL, also when no file can be read.
KORCFG_EXPORT void* OpenLang(int32_t langId);
// Frees the handle; the text pointers it returned become invalid.
KORCFG_EXPORT void CloseLang(void* lang);
// The per-user text of id when not empty, else the installation text ("" when
// neither has one); NULL for a NULL handle. Owned by the handle.
KORCFG_EXPORT const char* GetLangStr(void* lang, int id);
// The installation text of id ("" when absent); NULL for a NULL handle.
KORCFG_EXPORT const char* GetSystemLangStr(void* lang, int id);
// Number of languages listed in section LANG of the installation file.
KORCFG_EXPORT uint32_t GetLangCount(void* lang);
// Name of language langId from the installation file, at most len-1 bytes and a NUL.
KORCFG_EXPORT int GetLangDesc(void* lang, int langId, char* buf, int len);
// Stores text as string id of the handle's language, in the per-user file or,
// failing that, in the installation file.
KORCFG_EXPORT int SetLangStr(void* lang, int id, const char* text);

// ---------------------------------------------------------------------------
// Browse lists (korbrws.cfg): groups, the computers in them and the UPS units
// on those computers. A list handle keeps changes in memory; a non-zero flush
// argument writes the file before the call returns, and CloseBrwsList writes
// what is pending. Owner ids are -1 for none.

typedef struct brws_group_struct {
  int32_t id;
  char name[256];
  int32_t parent;  // owning group
} brws_group_struct;

typedef struct brws_computer_struct {
  int32_t id;
  char name[256];
  char ip[16];     // dotted address
  int32_t group;   // owning group
} brws_computer_struct;

typedef struct brws_nobreak_struct {
  int32_t id;
  char name[256];
  int32_t port;      // TCP port of its monitor server
  int32_t computer;  // owning computer
} brws_nobreak_struct;

KORCFG_STATIC_ASSERT(sizeof(brws_group_struct) == 264, "brws_group_struct size");
KORCFG_STATIC_ASSERT(offsetof(brws_group_struct, parent) == 260, "brws_group_struct parent offset");
KORCFG_STATIC_ASSERT(sizeof(brws_computer_struct) == 280, "brws_computer_struct size");
KORCFG_STATIC_ASSERT(offsetof(brws_computer_struct, ip) == 260, "brws_computer_struct ip offset");
KORCFG_STATIC_ASSERT(offsetof(brws_computer_struct, group) == 276, "brws_computer_struct group offset");
KORCFG_STATIC_ASSERT(sizeof(brws_nobreak_struct) == 268, "brws_nobreak_struct size");
KORCFG_STATIC_ASSERT(offsetof(brws_nobreak_struct, port) == 260, "brws_nobreak_struct port offset");
KORCFG_STATIC_ASSERT(offsetof(brws_nobreak_struct, computer) == 264, "brws_nobreak_struct computer offset");

// A handle on file (NULL or empty: korbrws.cfg of the installation directory);
// returned also when the file cannot be read.
KORCFG_EXPORT void* OpenBrwsList(const char* file);
// Writes what is pending and frees the handle; 0 when that write failed.
KORCFG_EXPORT int CloseBrwsList(void* list);
KORCFG_EXPORT uint32_t GetBrwsGroupsCount(void* list);
KORCFG_EXPORT int GetBrwsGroupByIndex(void* list, int index, brws_group_struct* group);
KORCFG_EXPORT int ClearBrwsGroupsList(void* list, int flush);
// Removes the groups whose parent is parent, with everything below them.
KORCFG_EXPORT int RemoveBrwsGroupByGroup(void* list, int parent, int flush);
// Removes a group, its sub-groups at every depth, their computers and UPS units.
KORCFG_EXPORT int RemoveBrwsGroup(void* list, int id, int flush);
// maxMode non-zero: the new id is one above the highest; zero: the lowest free id.
KORCFG_EXPORT int AddBrwsGroup(void* list, const brws_group_struct* group, int maxMode,
                               int* newId, int flush);
KORCFG_EXPORT int EditBrwsGroup(void* list, const brws_group_struct* group, int flush);
KORCFG_EXPORT uint32_t GetBrwsComputersCount(void* list);
KORCFG_EXPORT int GetBrwsComputerByIndex(void* list, int index, brws_computer_struct* computer);
KORCFG_EXPORT int ClearBrwsComputersList(void* list, int flush);
KORCFG_EXPORT int RemoveBrwsComputerByGroup(void* list, int group, int flush);
KORCFG_EXPORT int RemoveBrwsComputer(void* list, int id, int flush);
KORCFG_EXPORT int AddBrwsComputer(void* list, const brws_computer_struct* computer, int maxMode,
                                  int* newId, int flush);
// Also gives the computer's UPS entries its new address.
KORCFG_EXPORT int EditBrwsComputer(void* list, const brws_computer_struct* computer, int flush);
KORCFG_EXPORT uint32_t GetBrwsNobreaksCount(void* list);
KORCFG_EXPORT int GetBrwsNobreakByIndex(void* list, int index, brws_nobreak_struct* nobreak);
KORCFG_EXPORT int ClearBrwsNobreaksList(void* list, int flush);
KORCFG_EXPORT int RemoveBrwsNobreakByComputer(void* list, int computer, int flush);
KORCFG_EXPORT int RemoveBrwsNobreak(void* list, int id, int flush);
KORCFG_EXPORT int AddBrwsNobreak(void* list, const brws_nobreak_struct* nobreak, int maxMode,
                                 int* newId, int flush);
KORCFG_EXPORT int EditBrwsNobreak(void* list, const brws_nobreak_struct* nobreak, int flush);
// Stores now as the list's change date.
KORCFG_EXPORT int UpdateBrwsFileDate(void* list, int flush);
// The change date (local date-time); 0 when none is stored.
KORCFG_EXPORT int32_t GetBrwsFileDate(void* list);

// ---------------------------------------------------------------------------
// Cloud settings: five texts of korcloud.json in the installation directory,
// the file that the cloud connector keeps its own settings and tokens in. A
// write keeps the connector's keys, replaces the file atomically and leaves it
// readable by its owner only.

typedef struct korvalent_cloud_config {
  char log[256];           // "log": log level name of the connector
  char userId[256];        // "userId"
  char computerId[256];    // "computerId"
  char computerName[256];  // "computerName"
  char broker[256];        // "broker"
} korvalent_cloud_config;

KORCFG_STATIC_ASSERT(sizeof(korvalent_cloud_config) == 1280, "korvalent_cloud_config size");
KORCFG_STATIC_ASSERT(offsetof(korvalent_cloud_config, broker) == 1024, "cloud broker offset");

// 1 when the file could be opened (the record then holds what it had), else 0
// with an all-zero record.
KORCFG_EXPORT int GetKorCloudConfig(korvalent_cloud_config* cfg);
// An all-zero record.
KORCFG_EXPORT int GetKorCloudDefConfig(korvalent_cloud_config* cfg);
// Stores cfg; with both texts given and not empty the user id stored is the
// SHA-256 hex digest of Trim(first) + ";" + Trim(second).
KORCFG_EXPORT int SetKorCloudConfig(const korvalent_cloud_config* cfg, const char* first,
                                    const char* second);

// ---------------------------------------------------------------------------
// System and installation information ("/etc/korvalent.conf", overridden by
// $KORVALENT_CONF).

// Bits of korvalent_install_info::modules.
enum {
  KOR_MODULE_KORSRV = 0x01,    // monitor server
  KOR_MODULE_SHUTSRV = 0x02,   // shutdown agent
  KOR_MODULE_KORCLI = 0x04,    // GUI client
  KOR_MODULE_KORCFG = 0x08,    // GUI configurator
  KOR_MODULE_KORBRWS = 0x10,   // network browser
  KOR_MODULE_KORCLOUD = 0x20   // cloud connector
};

typedef struct korvalent_install_info {
  uint16_t modules;   // KOR_MODULE_* bits 0 to 5; higher bits are the caller's
  char path[260];     // installation directory, ending with '/'
  char version[10];   // version text
  char product[256];  // product text
} korvalent_install_info;

KORCFG_STATIC_ASSERT(sizeof(korvalent_install_info) == 528, "korvalent_install_info size");
KORCFG_STATIC_ASSERT(offsetof(korvalent_install_info, path) == 2, "install path offset");
KORCFG_STATIC_ASSERT(offsetof(korvalent_install_info, version) == 262, "install version offset");
KORCFG_STATIC_ASSERT(offsetof(korvalent_install_info, product) == 272, "install product offset");

// 1 when the real or effective user id is 0.
KORCFG_EXPORT int CurrentUserIsAdmin(void);
// The operating-system text, at most len-1 bytes and a NUL.
KORCFG_EXPORT int GetOSVersionInfo(char* buf, int len);
// Probes the serial ports 1 to 16 (/dev/ttyS0 to /dev/ttyS15) and stores a new
// list in *handle; the number of ports that answer the modem-status request.
KORCFG_EXPORT int OpenEnumSerialPorts(void** handle);
// Entry index: its port number and device name (12 bytes hold every name).
KORCFG_EXPORT int GetEnumSerialPorts(void* handle, uint8_t index, uint8_t* number, char* device);
KORCFG_EXPORT void CloseEnumSerialPorts(void* handle);
// Sets bits 0 to 5 of *bits to the installed modules; bits 6 and 7 stay.
KORCFG_EXPORT int GetKorvalentInstalledModules(uint8_t* bits);
// Fills info from the installation file; 0, info untouched, when no
// installation directory is known.
KORCFG_EXPORT int GetKorvalentVersionInfo(korvalent_install_info* info);

// ---------------------------------------------------------------------------
// Services (init scripts) and processes.

// A list of the init-script services; NULL when no script directory has one.
KORCFG_EXPORT void* OpenSvcManager(void);
KORCFG_EXPORT int CloseSvcManager(void* svc);
// Rebuilds the list, then reports whether name runs and starts with the system.
KORCFG_EXPORT int GetSvcStatus(void* svc, const char* name, int* running, int* automatic);
// Run the service's script with "start", "stop" or "restart" and wait for it.
KORCFG_EXPORT int SvcStart(void* svc, const char* name);
KORCFG_EXPORT int SvcStop(void* svc, const char* name);
KORCFG_EXPORT int SvcRestart(void* svc, const char* name);
// Records the automatic-start flag in the handle's list only; nothing on disk changes.
KORCFG_EXPORT int SetSvcAuto(void* svc, const char* name, int automatic);
// *running: 1 when a process of that command name exists.
KORCFG_EXPORT int GetProcStatus(const char* name, int* running);
// Ends this installation's own daemon of that name (the last part of a path), found
// through its lock file and checked to run the installation's program (SIGTERM, 200 ms,
// then SIGKILL); 1 when it was running and has ended. No other process is signalled.
KORCFG_EXPORT int KillProc(const char* name);
// Starts a command line through "/bin/sh -c" in a new session; ms is not used.
KORCFG_EXPORT int CreateNewProc(const char* command, int32_t ms);
// Processes have no automatic-start flag: both always give 0.
KORCFG_EXPORT int GetProcAuto(const char* name, int* automatic);
KORCFG_EXPORT int SetProcAuto(const char* name, int automatic);
// 1 when another process runs the same program as the caller.
KORCFG_EXPORT int AlreadyRunning(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // KORCFGAPI_H
