#include "shutroad.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "dateutils.h"
#include "fileutils.h"

namespace {

constexpr char kMagic[4] = {'K', 'R', 'D', '1'};

}  // namespace

bool ReadRoadRecord(const std::string& path, RoadRecord* record) {
  std::ifstream in(path, std::ios::binary);
  RoadRecord read{};
  if (!in.read(reinterpret_cast<char*>(&read), sizeof read) || in.peek() != std::ifstream::traits_type::eof())
    return false;
  if (std::memcmp(read.magic, kMagic, sizeof kMagic) != 0 || read.stage > static_cast<uint8_t>(RoadStage::kTold))
    return false;
  *record = read;
  return true;
}

bool WriteRoadRecord(const std::string& path, const RoadRecord& record) {
  AtomicFile file;
  return file.Open(path) && file.Write(&record, sizeof record) && file.Commit();
}

void ShutdownRoad::SettleFirstOrder(uint32_t serial) {
  if (serial_ == serial) settled_ = true;
}

uint32_t ShutdownRoad::NewOrderCycle(bool holdReport) {
  const uint32_t serial = ++serial_;
  if (holdReport) settled_ = false;
  return serial;
}

void ShutdownRoad::Save() const {
  if (saver_) saver_(Record());
}

RoadRecord ShutdownRoad::Record() const {
  RoadRecord r{};
  std::memcpy(r.magic, kMagic, sizeof kMagic);
  r.stage = static_cast<uint8_t>(stage_.load());
  r.battery = battery_;
  r.cycled = cycled_;
  r.cause = cause_;
  r.toldAt = toldAt_;
  r.orderedAt = orderedAt_;
  r.ordersGiven = order.given;
  r.takenAt = takenAt_;
  r.deadlineAt = deadlineAt_;
  r.powerOnAt = powerOnAt_;
  return r;
}

void ShutdownRoad::End() {
  ++serial_;
  order = Order{};
  assumed = false;
  hasDeadline = false;
  deadline = 0;
  battery_ = false;
  cycled_ = false;
  toldAt_ = orderedAt_ = takenAt_ = deadlineAt_ = powerOnAt_ = 0;
  settled_ = true;
  cause_ = -1;
  stage_ = RoadStage::kIdle;
  Save();
}

void ShutdownRoad::Tell(int32_t cause) {
  End();
  cause_ = cause;
  stage_ = RoadStage::kTelling;
  Save();
}

void ShutdownRoad::Expire(int32_t cause, bool battery, RoadStage to, bool holdReport) {
  // A countdown told from the unit's own keeps what was known of the unit's countdown.
  const bool keep = stage_ == RoadStage::kTelling;
  const bool wasAssumed = assumed, hadDeadline = hasDeadline;
  const uint32_t until = deadline;
  const int32_t untilAt = deadlineAt_;
  const auto saver = std::move(saver_);
  saver_ = nullptr;
  End();
  saver_ = saver;
  if (keep) {
    assumed = wasAssumed;
    hasDeadline = hadDeadline;
    deadline = until;
    deadlineAt_ = untilAt;
  }
  // Held before the stage says "told": a reader never sees the ended countdown at 0 ms
  // before the order it waits for has been given.
  if (holdReport) settled_ = false;
  battery_ = battery;
  cause_ = cause;
  toldAt_ = GetDateTime();
  stage_ = to;
  Save();
}

void ShutdownRoad::MoveTo(RoadStage to) {
  if (to == RoadStage::kOff) cycled_ = true;
  if (stage_ == to) return;
  stage_ = to;
  Save();
}

void ShutdownRoad::Take(uint32_t until, int32_t untilAt) {
  hasDeadline = true;
  deadline = until;
  deadlineAt_ = untilAt;
  if (takenAt_ == 0) takenAt_ = GetDateTime();
  order.goneSince = 0;
  stage_ = RoadStage::kTaken;
  Save();
}

void ShutdownRoad::MarkCycled() {
  cycled_ = true;
  Save();
}

void ShutdownRoad::NoteOrder(int32_t at) {
  orderedAt_ = at;
  takenAt_ = 0;
  Save();
}

void ShutdownRoad::NotePowerOn(int32_t dueAt) {
  powerOnAt_ = dueAt;
  Save();
}

bool ShutdownRoad::Restore(const RoadRecord& r, int32_t now, uint32_t tick, bool sameBoot) {
  const RoadStage stage = static_cast<RoadStage>(r.stage);
  const int64_t age = int64_t{now} - r.savedAt;
  // A countdown that was telling the computers told nobody yet: the unit is read afresh.
  if (!IsTold(stage) || r.cause < 0 || age > kRoadRecordMaxAgeSeconds || age < -kRoadRecordMaxAgeSeconds)
    return false;
  const auto saver = std::move(saver_);
  saver_ = nullptr;
  End();
  saver_ = saver;
  battery_ = r.battery != 0;
  // A computer that was down since: its power, or its owner, brought it back.
  cycled_ = r.cycled != 0 || !sameBoot;
  cause_ = r.cause;
  toldAt_ = r.toldAt;
  orderedAt_ = r.orderedAt;
  takenAt_ = r.takenAt;
  deadlineAt_ = r.deadlineAt;
  powerOnAt_ = r.powerOnAt;
  order.given = std::max(r.ordersGiven, 0);
  order.powerOnTaken = r.powerOnAt != 0;
  order.since = tick;
  if (r.deadlineAt != 0) {
    hasDeadline = true;
    const int64_t left = std::clamp<int64_t>(int64_t{r.deadlineAt} - now, 0, kRoadRecordMaxAgeSeconds);
    deadline = tick + static_cast<uint32_t>(left * 1000);
  }
  // A taken order this run did not see taken is watched until its deadline.
  assumed = stage == RoadStage::kTaken;
  settled_ = true;
  stage_ = stage;
  Save();
  return true;
}
