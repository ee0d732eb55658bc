#include "logreader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fileutils.h"
#include "legacylog.h"
#include "strutils.h"

namespace korcfg {
namespace {

// The older record form, as stored behind each date-time in logs written
// before the marker and version bytes existed (64 bytes, little-endian).
struct oldlog_struct {
  int16_t event;
  int16_t unused;
  log_nb_variaveis variaveis;  // the same 56 bytes as in log_struct
  uint8_t falha;               // failure bits 0..7
  uint8_t estado[3];           // state bits 0..7, 8..15, and 16..19 in the low nibble
};
static_assert(sizeof(oldlog_struct) == kOldLogRecordSize, "older log record size");
static_assert(offsetof(oldlog_struct, variaveis) == 4, "older log record values offset");
static_assert(offsetof(oldlog_struct, falha) == 60, "older log record failure byte offset");

void Convert(const oldlog_struct& old, log_struct* rec) {
  std::memset(rec, 0, sizeof *rec);
  rec->marker = LOG_STRUCT_MARKER;
  rec->version = 0;
  rec->event = old.event;
  rec->variaveis = old.variaveis;
  rec->variaveis.reserved = 0;
  nb_falha_flags falha;
  NBSetBits(falha, old.falha);  // failure bits 8..10 stay clear
  nb_estado_flags estado;
  NBSetBits(estado, uint32_t{old.estado[0]} | uint32_t{old.estado[1]} << 8 |
                        uint32_t{old.estado[2] & 0x0Fu} << 16);  // bits 20..24 stay clear
  rec->falha = falha;
  rec->estado = estado;
}

// Reads up to length bytes from the start of the file; missing bytes stay 0.
void ReadHead(const char* path, uint8_t* head, size_t length) {
  std::memset(head, 0, length);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  size_t have = 0;
  while (have < length) {
    ssize_t n = ::read(fd, head + have, length - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::memset(head, 0, length);  // a hard read error counts as zero bytes
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
}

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
  uint8_t head[4 + kLogRecordSize];
  ReadHead(path, head, sizeof head);
  const bool current = head[4] == LOG_STRUCT_MARKER && head[5] != 0;
  const uint32_t size = current ? kLogRecordSize : kOldLogRecordSize;
  log->SetFile(path);
  log->LoadFile(size);
  log->SetLogRegSize(size);
  return log;
}

int LogRecordCount(LogClass& log) { return log.GetRegCount(log.GetLogRegSize()); }

bool ReadLogRecord(LogClass& log, int index, int32_t* time, log_struct* rec) {
  if (time == nullptr || rec == nullptr || index < 0) return false;
  const uint32_t i = static_cast<uint32_t>(index);
  if (log.GetLogRegSize() == kLogRecordSize) return log.ReadReg(i, time, rec, kLogRecordSize);
  oldlog_struct old;
  int32_t t = 0;
  if (!log.ReadReg(i, &t, &old, kOldLogRecordSize)) return false;
  Convert(old, rec);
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
    if (e == startEvent && open == -1) open = t;
    // An interval that began before the range counts from the first record inside it.
    if (open != -1 && t >= range.first && t <= range.last && !entered) {
      entered = true;
      open = t;
    }
    if ((isEnd || t > range.last) && open != -1) {
      if (t > range.last) t = range.last;
      if (t >= range.first && t <= range.last) total += t - open;
      open = -1;
    }
    if (t >= range.last) break;
  }
  if (open != -1 && entered) total += lastRead - open;
  return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

}  // namespace korcfg
