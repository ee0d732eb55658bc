#include "logreader.h"


#include <cstring>

#include "fileutils.h"
#include "legacylog.h"
#include "strutils.h"

namespace korcfg {
namespace {

// First and last second of the local days of from and to. Date-times count
// local seconds, so a day starts at a multiple of 86400; 64 bits keep the
// end of the last representable day in range.
struct DayRange {
  int64_t first;
  int64_t last;
};

DayRange Days(int32_t from, int32_t to) {
  return {int64_t{from} - from % 86400, int64_t{to} - to % 86400 + 86399};
}

// Seconds from open to end; a clock set back between them counts nothing.
int64_t Span(int64_t open, int64_t end) { return end > open ? end - open : 0; }

}  // namespace

std::unique_ptr<LogClass> OpenLogReader(const char* path) {
  if (path == nullptr || *path == '\0' || !FilePermToRead(path)) return nullptr;
  auto log = std::make_unique<LogClass>();
  if (LowerCase(ExtractFileExt(path)) == "cry") {
    void* block = nullptr;
    int size = Load_Korvalent3x_Log(path, &block);
    if (size > 0) log->SetBuffer(block, static_cast<uint32_t>(size));
    Close_Korvalent3x_Log(&block);
    log->SetLogRegSize(kLogRecordSize);
    return log;
  }
  // LogClass tells the two forms apart (logform.h) and loads older records
  // converted, as the monitor does when it goes on writing such a log.
  log->SetFile(path);
  log->LoadFile(kLogRecordSize);
  log->SetLogRegSize(kLogRecordSize);
  return log;
}

int LogRecordCount(LogClass& log) { return log.GetRegCount(log.GetLogRegSize()); }

bool ReadLogRecord(LogClass& log, int index, int32_t* time, log_struct* rec) {
  if (time == nullptr || rec == nullptr || index < 0) return false;
  const uint32_t i = static_cast<uint32_t>(index);
  if (log.GetLogRegSize() == kLogRecordSize) return log.ReadReg(i, time, rec, kLogRecordSize);
  uint8_t old[kOldLogRecordSize];
  int32_t t = 0;
  if (!log.ReadReg(i, &t, old, kOldLogRecordSize)) return false;
  ConvertOlderRecord(old, rec);
  *time = t;
  return true;
}

int CountLogEvents(LogClass& log, int event, int32_t from, int32_t to) {
  // A negative bound names no day.
  if (from < 0 || to < 0) return 0;
  const DayRange range = Days(from, to);
  const int count = LogRecordCount(log);
  int found = 0;
  log_struct rec;
  int32_t t;
  for (int i = 0; i < count; ++i) {
    if (!ReadLogRecord(log, i, &t, &rec) || t < 0) continue;
    const int64_t dayStart = int64_t{t} - t % 86400;
    if (dayStart >= range.first && dayStart <= range.last && rec.event == event) {
      ++found;
    }
  }
  return found;
}

int32_t TimeLogEvents(LogClass& log, int16_t startEvent, const int16_t* endEvents, unsigned n,
                      int32_t from, int32_t to) {
  if (endEvents == nullptr || n == 0 || from < 0 || to < 0) return 0;
  const DayRange range = Days(from, to);
  int64_t open = -1;  // start of the interval in progress, -1 when none
  int64_t total = 0;
  int64_t lastRead = 0;
  bool entered = false;
  log_struct rec;
  int32_t time;
  for (int i = 0; ReadLogRecord(log, i, &time, &rec); ++i) {
    int64_t t = time;
    lastRead = t;
    const int16_t e = rec.event;
    bool isEnd = false;
    for (unsigned k = 0; k < n; ++k) isEnd = isEnd || (endEvents[k] >= 0 && endEvents[k] == e);
    // A start after the range opens nothing: it would close at the range's
    // end, before it began.
    if (e == startEvent && open == -1 && t <= range.last) open = t;
    // An interval that began before the range counts from the first record inside it.
    if (open != -1 && t >= range.first && t <= range.last && !entered) {
      entered = true;
      open = t;
    }
    if ((isEnd || t > range.last) && open != -1) {
      if (t > range.last) t = range.last;
      if (t >= range.first && t <= range.last) total += Span(open, t);
      open = -1;
    }
    if (t >= range.last) break;
  }
  if (open != -1 && entered) total += Span(open, lastRead);
  return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

}  // namespace korcfg
