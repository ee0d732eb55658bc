// The schedule, schedule date and log-reader exports of korcfg.so: thin C
// edges over ProgList, the date-time helpers and the log reader. Every export
// checks its pointers first and lets no exception out.
#include <memory>

#include "apiframe.h"
#include "dateutils.h"
#include "korcfgapi.h"
#include "logreader.h"
#include "proglist.h"

namespace {

using korcfg::Guarded;

// Both casts are unchecked, and the two kinds of handle are plain void pointers to the compiler. A
// schedule handle passed to a log-reader call, or the reverse, compiles and is then used as the
// wrong class.
ProgList* AsList(void* list) { return static_cast<ProgList*>(list); }
LogClass* AsLog(void* log) { return static_cast<LogClass*>(log); }

}  // namespace

extern "C" {

void* OpenProgList(const char* file) {
  if (file == nullptr) return nullptr;
  return Guarded<void*>(nullptr, [&]() -> void* {
    auto list = std::make_unique<ProgList>();
    // The promise that changes stay in memory until CloseProgList rests on this mode; the
    // FlushCache call there is what writes them out.
    list->SetCached(true);
    list->SetFile(file);
    return list.release();
  });
}

int CloseProgList(void* list) {
  if (list == nullptr) return 0;
  return Guarded(0, [&] {
    // The list is freed on every way out of the lambda, also when FlushCache returns 0 or throws,
    // so the handle must not be used again after a failed close. The return value is computed
    // before the destructor runs.
    std::unique_ptr<ProgList> owned(AsList(list));
    return owned->FlushCache();
  });
}

// Counting refreshes the list, so indexes taken before a call may name other entries after it.
// Count once, then read indexes 0 to count - 1 without counting again in between.
int GetProgListRegCount(void* list) {
  if (list == nullptr) return 0;
  return Guarded(0, [&] { return AsList(list)->GetRegCount(); });
}

int GetProgListRegByIndex(void* list, int index, reg_proglist* reg) {
  if (list == nullptr || reg == nullptr) return 0;
  return Guarded(0, [&] { return AsList(list)->GetRegByIndex(index, reg); });
}

int AddProgListReg(void* list, reg_proglist* reg) {
  if (list == nullptr || reg == nullptr) return 0;
  return Guarded(0, [&] { return AsList(list)->AddReg(reg); });
}

int RemProgListReg(void* list, const reg_proglist* reg) {
  if (list == nullptr || reg == nullptr) return 0;
  return Guarded(0, [&] { return AsList(list)->RemReg(reg); });
}

int ClearProgList(void* list) {
  if (list == nullptr) return 0;
  return Guarded(0, [&] { return AsList(list)->ClearList(); });
}

int DecodeProgDateTime(int32_t t, int* year, int* month, int* day, int* hour, int* minute,
                       int* second) {
  // This also catches the -1 that EncodeProgDateTime gives for an invalid date: decoding it
  // returns 0 and leaves the caller's fields untouched.
  if (t < 0) return 0;
  return Guarded(0, [&] {
    return DecodeDateTime(t, year, month, day, hour, minute, second) ? 1 : 0;
  });
}

int32_t EncodeProgDateTime(int year, int month, int day, int hour, int minute, int second) {
  // The fallback is -1 rather than 0, so an exception reads like an invalid date and not like a
  // date-time of 0.
  return Guarded<int32_t>(-1, [&] { return EncodeDateTime(year, month, day, hour, minute, second); });
}

void* LogReaderOpen(const char* path) {
  // The path is not tested here. An empty pointer from OpenLogReader releases as NULL, so a
  // refused path and an exception look alike to the caller.
  return Guarded<void*>(nullptr, [&]() -> void* { return korcfg::OpenLogReader(path).release(); });
}

int LogReaderClose(void* log) {
  if (log == nullptr) return 0;
  // Unlike CloseProgList there is nothing to flush that could fail, so a non-NULL handle always
  // gives 1.
  delete AsLog(log);
  return 1;
}

int LogReaderRegCount(void* log) {
  if (log == nullptr) return 0;
  return Guarded(0, [&] { return korcfg::LogRecordCount(*AsLog(log)); });
}

int LogReaderReadReg(void* log, int index, int32_t* time, log_struct* rec) {
  if (log == nullptr || time == nullptr || rec == nullptr) return 0;
  return Guarded(0, [&] { return korcfg::ReadLogRecord(*AsLog(log), index, time, rec) ? 1 : 0; });
}

int LogReaderCountEvents(void* log, int event, int32_t from, int32_t to) {
  if (log == nullptr) return 0;
  return Guarded(0, [&] { return korcfg::CountLogEvents(*AsLog(log), event, from, to); });
}

int32_t LogReaderTimeEvents(void* log, int startEvent, int endEvent1, int endEvent2, int32_t from,
                            int32_t to) {
  // Event codes are 16 bits wide in the log records, so wider ints are narrowed: 70000 becomes
  // 4464. A caller with a single end event can pass -1 as the other, since negative codes never
  // match.
  const int16_t ends[2] = {static_cast<int16_t>(endEvent1), static_cast<int16_t>(endEvent2)};
  return LogReaderTimeEvents2(log, static_cast<int16_t>(startEvent), ends, 2, from, to);
}

int32_t LogReaderTimeEvents2(void* log, int16_t startEvent, const int16_t* endEvents,
                             unsigned int n, int32_t from, int32_t to) {
  // The NULL test for LogReaderTimeEvents happens here too, as that function only packs its
  // arguments and calls this one.
  if (log == nullptr || endEvents == nullptr || n == 0) return 0;
  return Guarded<int32_t>(0, [&] {
    return korcfg::TimeLogEvents(*AsLog(log), startEvent, endEvents, n, from, to);
  });
}

}  // extern "C"
