// Road records as a monitor of this boot writes them, for the tests that start a monitor
// in the middle of a road.
#pragma once

#include <cstring>
#include <fstream>
#include <string>

#include "dateutils.h"
#include "shutroad.h"

namespace srvtest {

inline std::string ThisBoot() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// An order given on `road` at the date-time `at`, the monotonic tick `tick`, for a
// countdown of `delaySeconds`: noted and recorded by the road as the monitor's carry-out has
// it applied.
inline void GiveOrder(ShutdownRoad& road, int32_t at, uint32_t tick, uint32_t delaySeconds) {
  RoadStep step;
  step.cause = road.Cause();
  RoadContext context;
  context.dateTime = at;
  context.tick = tick;
  context.delaySeconds = delaySeconds;
  road.Apply(step, RoadAction::kOrder, context);
}

// A road record as a run of this boot writes it: `stage` on the road of `cause`, begun on
// battery, its unit's countdown ending at `deadlineAt`, written at `savedAt`.
struct Recorded {
  RoadStage stage;
  int32_t cause;
  int32_t deadlineAt;
  int32_t savedAt;
  std::string boot = ThisBoot();
};
inline bool WriteRecord(const std::string& upsDir, const Recorded& r) {
  ShutdownRoad road;
  const int32_t now = GetDateTime();
  road.Expire(r.cause, true, RoadStage::kOrdering, false, now);
  GiveOrder(road, r.savedAt, 0, 120);
  road.Take(0, r.deadlineAt, now);
  RoadRecord record = road.Record();
  record.stage = static_cast<uint8_t>(r.stage);
  record.savedAt = r.savedAt;
  std::strncpy(record.bootId, r.boot.c_str(), sizeof record.bootId - 1);
  return WriteRoadRecord(upsDir + kRoadRecordFile, record);
}

}  // namespace srvtest
