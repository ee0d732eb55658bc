// ---------------------------------------------------------------------------
// Record logs, power schedules and the event-log reader.
//
// The event and history logs of a UPS directory (logevt.rgt, loghora.rgt,
// logdia.rgt, logmes.rgt) are RgtLogFile files: no header, 72-byte entries
// (newlog_struct: int32 local date-time + log_struct), oldest first, all fields
// little-endian. The monitor server writes them; readers use the log reader
// below. Schedules (poweron.rgt, poweroff.rgt) are plain arrays of int32 local
// date-times (reg_proglist).
#ifndef KORCFGLOGS_H
#define KORCFGLOGS_H

#include <stdint.h>

#include "upsdriver.h"

#ifdef __cplusplus
#include <cstddef>
#define KORCFGLOGS_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#include <stddef.h>
#define KORCFGLOGS_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(__GNUC__)
#define KORCFGLOGS_EXPORT __attribute__((visibility("default")))
#else
#define KORCFGLOGS_EXPORT
#endif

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

KORCFGLOGS_STATIC_ASSERT(sizeof(log_nb_variaveis) == 56, "log_nb_variaveis size");
KORCFGLOGS_STATIC_ASSERT(offsetof(log_nb_variaveis, icBattery) == 40, "log_nb_variaveis icBattery");
KORCFGLOGS_STATIC_ASSERT(offsetof(log_nb_variaveis, shutdownTimer) == 44, "log_nb_variaveis timers");
KORCFGLOGS_STATIC_ASSERT(sizeof(log_struct) == 68, "log_struct size");
KORCFGLOGS_STATIC_ASSERT(offsetof(log_struct, event) == 2, "log_struct event offset");
KORCFGLOGS_STATIC_ASSERT(offsetof(log_struct, variaveis) == 4, "log_struct values offset");
KORCFGLOGS_STATIC_ASSERT(offsetof(log_struct, falha) == 60, "log_struct failure bits offset");
KORCFGLOGS_STATIC_ASSERT(offsetof(log_struct, estado) == 62, "log_struct state bits offset");
KORCFGLOGS_STATIC_ASSERT(sizeof(newlog_struct) == 72, "newlog_struct size");
KORCFGLOGS_STATIC_ASSERT(offsetof(newlog_struct, log) == 4, "newlog_struct record offset");
KORCFGLOGS_STATIC_ASSERT(sizeof(reg_proglist) == 4, "reg_proglist size");

// Power schedules. A handle keeps its changes in memory until CloseProgList;
// every count or write drops the entries earlier than now and sorts the rest.
// A NULL file name gives NULL; a missing file an empty list.
KORCFGLOGS_EXPORT void* OpenProgList(const char* file);
// Writes the list (sorted, past entries dropped) and frees the handle; 1 when written.
KORCFGLOGS_EXPORT int CloseProgList(void* list);
KORCFGLOGS_EXPORT int GetProgListRegCount(void* list);
// Entry index of the present order (no refresh); 0 for an index out of range.
KORCFGLOGS_EXPORT int GetProgListRegByIndex(void* list, int index, reg_proglist* reg);
// Appends an entry (no sorting, no duplicate test).
KORCFGLOGS_EXPORT int AddProgListReg(void* list, reg_proglist* reg);
// Removes the first entry on the same local day as *reg.
KORCFGLOGS_EXPORT int RemProgListReg(void* list, const reg_proglist* reg);
KORCFGLOGS_EXPORT int ClearProgList(void* list);
// Splits a local date-time into its fields (each pointer may be NULL); 0 for t < 0.
KORCFGLOGS_EXPORT int DecodeProgDateTime(int32_t t, int* year, int* month, int* day, int* hour,
                                         int* minute, int* second);
// A local date-time from its fields; -1 for an invalid date.
KORCFGLOGS_EXPORT int32_t EncodeProgDateTime(int year, int month, int day, int hour, int minute,
                                             int second);

// Event-log reader: a snapshot of a whole log in memory. Files with the
// extension "cry" are read as legacy enciphered logs; others as RgtLogFile in
// the current or the older 64-byte record form, which reads back converted.
// NULL for a NULL, empty or unreadable path.
KORCFGLOGS_EXPORT void* LogReaderOpen(const char* path);
// Frees the handle (no file is touched); 1, 0 for NULL.
KORCFGLOGS_EXPORT int LogReaderClose(void* log);
KORCFGLOGS_EXPORT int LogReaderRegCount(void* log);
// Record index with its date-time; 0 for a NULL pointer or an index out of range.
KORCFGLOGS_EXPORT int LogReaderReadReg(void* log, int index, int32_t* time, log_struct* rec);
// Records of event whose local day lies from the day of from to the day of to.
KORCFGLOGS_EXPORT int LogReaderCountEvents(void* log, int event, int32_t from, int32_t to);
// Seconds spent between startEvent and either end event within the days from..to.
KORCFGLOGS_EXPORT int32_t LogReaderTimeEvents(void* log, int startEvent, int endEvent1,
                                              int endEvent2, int32_t from, int32_t to);
// As LogReaderTimeEvents with a list of n end events (negative codes never match).
KORCFGLOGS_EXPORT int32_t LogReaderTimeEvents2(void* log, int16_t startEvent,
                                               const int16_t* endEvents, unsigned int n,
                                               int32_t from, int32_t to);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // KORCFGLOGS_H
