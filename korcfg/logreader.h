// The event-log reader behind the configuration library's LogReader exports:
// a LogClass holding a whole log in memory, records read back as the current
// log_struct (records of the older 64-byte form converted), and two statistics
// over a range of local days. A reader never writes or deletes a file.
#pragma once

#include <cstdint>
#include <memory>

#include "korcfgapi.h"
#include "logclass.h"
#include "logform.h"

namespace korcfg {

// Loads the log at path (see LogReaderOpen); NULL for a NULL, empty or unreadable path.
std::unique_ptr<LogClass> OpenLogReader(const char* path);
int LogRecordCount(LogClass& log);
// Record index with its date-time, converted to log_struct when needed; false
// for a NULL pointer or an index out of range.
bool ReadLogRecord(LogClass& log, int index, int32_t* time, log_struct* rec);
// Records of event whose local day lies between the days of from and to.
int CountLogEvents(LogClass& log, int event, int32_t from, int32_t to);
// Seconds spent from startEvent to one of the end events within the days of from..to.
int32_t TimeLogEvents(LogClass& log, int16_t startEvent, const int16_t* endEvents, unsigned n,
                      int32_t from, int32_t to);

}  // namespace korcfg
