// Road records as a monitor of this boot writes them, for the tests that start a monitor
// in the middle of a road.
#pragma once

#include <cstring>
#include <fstream>
#include <string>

#include "shutroad.h"

namespace srvtest {

inline std::string ThisBoot() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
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
  road.Expire(r.cause, true, RoadStage::kOrdering);
  road.order.given = 1;
  road.NoteOrder(r.savedAt, 0, 120);
  road.Take(0, r.deadlineAt);
  RoadRecord record = road.Record();
  record.stage = static_cast<uint8_t>(r.stage);
  record.savedAt = r.savedAt;
  std::strncpy(record.bootId, r.boot.c_str(), sizeof record.bootId - 1);
  return WriteRoadRecord(upsDir + kRoadRecordFile, record);
}

}  // namespace srvtest
