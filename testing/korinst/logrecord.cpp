#include "logrecord.h"

#include <cstring>

namespace korinst {

log_struct LogRecord(int16_t event) {
  log_struct r;
  std::memset(&r, 0, sizeof r);
  r.marker = LOG_STRUCT_MARKER;
  r.version = LOG_STRUCT_VERSION;
  r.event = event;
  r.variaveis.family = 3;
  r.variaveis.shutdownTimer = -1;
  return r;
}

}  // namespace korinst
