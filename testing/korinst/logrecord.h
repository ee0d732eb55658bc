// The monitor's log record built from inside, for the tests that write record logs
// through the configuration library or read them through a plug-in.
#pragma once

#include <cstdint>

#include "korcfgapi.h"

namespace korinst {

// A record of the current form (marker, version 2) with the given event: family 3,
// no shutdown countdown, every other field 0.
log_struct LogRecord(int16_t event);

}  // namespace korinst
