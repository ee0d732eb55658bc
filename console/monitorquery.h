// Questions the console programs put to the monitor server of this computer on
// loopback, each a short exchange of the request protocol with a deadline: does
// it answer (the configurator after a restart), and what does it know now (the
// sensors report: the monitor gathers its history samples in memory and writes
// them to loghora.rgt about once a minute, so the log's newest record may be a
// minute old while the monitor runs; its live state is not).
#pragma once

#include <cstdint>

#include "korcfgapi.h"

namespace monitorquery {

// Only a server whose socket belongs to the administrator (root) or to the
// caller counts as the monitor: while none runs, another user could listen on
// its port.

// Asks the monitor listening on 127.0.0.1:port for its version and state; true
// with *record filled as the monitor's history record of this moment, false when
// nothing answers there within timeoutMs (no monitor runs) or the reply is not a
// monitor's.
bool ReadLiveRecord(uint32_t port, int timeoutMs, log_struct* record);

// Whether a monitor server on 127.0.0.1:port answers a GetVersion request
// within timeoutMs.
bool Answers(uint32_t port, int timeoutMs);

}  // namespace monitorquery
