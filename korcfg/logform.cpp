#include "logform.h"

#include <cstring>

#include "upsdriver.h"

namespace korcfg {
namespace {

// The older record, as stored behind each date-time (little-endian).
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

constexpr size_t kEntry = kLogRecordSize + 4;
constexpr size_t kOldEntry = kOldLogRecordSize + 4;

}  // namespace

bool IsOlderLogForm(const uint8_t* data, size_t size) {
  if (size < 6) return false;  // not one whole record of either form: nothing to convert
  if (data[4] != LOG_STRUCT_MARKER) return true;
  if (data[5] != 0) return false;
  // Marker and version 0. A size that only the older form explains settles it;
  // otherwise the converted log shows the marker in every whole 72-byte entry,
  // which older records (event, then family) never do.
  if (size % kEntry != 0 && size % kOldEntry == 0) return true;
  for (size_t at = 0; at + kEntry <= size; at += kEntry) {
    if (data[at + 4] != LOG_STRUCT_MARKER) return true;
  }
  return false;
}

void ConvertOlderRecord(const void* older, log_struct* rec) {
  oldlog_struct old;
  std::memcpy(&old, older, sizeof old);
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

}  // namespace korcfg
