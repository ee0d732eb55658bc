// The ranges in which the configuration library reads the numbers of its
// settings files back (a value outside reads as the key's default). Programs
// that take settings from elsewhere and store them through the library (the
// web API's settings routes) accept exactly these ranges, so that every value
// the library reads can be written back unchanged and nothing is stored that
// would read back as something else.
#pragma once

#include <cstdint>

namespace korcfglimits {

// Counts and durations in seconds: NBSHUTDOWNDELAY, UPSFULLDISCH (a date-time,
// or -1 for none) and the shutdown agent's intervals, command delay and time limit.
constexpr int64_t kMaxCount = INT32_MAX;
// Limit-timer seconds (MANUAL, OPBAT, BATBAIXA, FALHA, CONTREG): their
// milliseconds fit 32 bits.
constexpr int64_t kMaxTimerSeconds = 4294967;
// Days of UPSDISCHDELAY that still give a 32-bit date-time offset.
constexpr int64_t kMaxDischargeDays = INT32_MAX / 86400;
// TCP ports: the monitor server's, the agent's server and mail server.
constexpr int64_t kMinPort = 1;
constexpr int64_t kMaxPort = 65535;
// BATLEVEL, a battery charge in percent.
constexpr int64_t kMaxBatLevel = 100;

}  // namespace korcfglimits
