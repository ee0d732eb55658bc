#include "shutroad.h"

#include <algorithm>

#include "limtimer.h"

namespace {

// How far back in the event log a start looks for the last run's road.
constexpr size_t kLookBack = 64;
// A countdown's end counts at least this long after it: the order it owes may wait for a
// restart of the monitor (the agents' hibernate road stops and starts it around the
// computer's own shutdown).
constexpr int64_t kMinToldSeconds = 60;

// Event numbers as the event log holds them (see SrvEvent).
constexpr int16_t kOnBattery = 10, kOffBattery = 11, kStandby = 12, kStandbyEnd = 13;
constexpr int16_t kConnected = 31, kDisconnected = 32, kUpsShutdown = 45, kCancelled = 50;

}  // namespace

int32_t ExpiryCause(int16_t event) {
  switch (event) {
    case 36: return LIMTIMER_OPBAT;
    case 37: return LIMTIMER_MANUAL;
    case 38: return LIMTIMER_BATBAIXA;
    case 39: return LIMTIMER_FALHA;
    case 40: return LIMTIMER_CONTREG;
    default: return LIMTIMER_NONE;
  }
}

LoggedRoad ReadLoggedRoad(const std::vector<LoggedEvent>& events, int32_t now, int32_t delaySeconds) {
  LoggedRoad road;
  const int64_t delay = std::max<int32_t>(delaySeconds, 0);
  const size_t first = events.size() > kLookBack ? events.size() - kLookBack : 0;
  bool lost = false;
  int32_t orderedAt = 0;
  for (size_t i = events.size(); i-- > first;) {
    const LoggedEvent& e = events[i];
    if (e.event == kOnBattery || e.event == kOffBattery || e.event == kStandby || e.event == kStandbyEnd ||
        e.event == kConnected || e.event == kCancelled)
      return road;
    if (e.event == kDisconnected) lost = true;
    if (e.event == kUpsShutdown && orderedAt == 0 && !lost) orderedAt = e.time;
    const int32_t cause = ExpiryCause(e.event);
    if (cause == LIMTIMER_NONE) continue;
    if (e.time > now || int64_t{now} - e.time >= std::max(delay, kMinToldSeconds)) return road;
    road.cause = cause;
    if (orderedAt != 0 && orderedAt <= now && int64_t{now} - orderedAt < delay) road.orderedAt = orderedAt;
    return road;
  }
  return road;
}

void ShutdownRoad::SettleFirstOrder(uint32_t serial) {
  if (serial_ == serial) settled_ = true;
}

uint32_t ShutdownRoad::NewOrderCycle(bool holdReport) {
  const uint32_t serial = ++serial_;
  if (holdReport) settled_ = false;
  return serial;
}

void ShutdownRoad::End() {
  ++serial_;
  order = Order{};
  assumed = false;
  assumedUntil = 0;
  battery_ = false;
  settled_ = true;
  cause_ = -1;
  stage_ = RoadStage::kIdle;
}

void ShutdownRoad::Tell(int32_t cause) {
  End();
  cause_ = cause;
  stage_ = RoadStage::kTelling;
}

void ShutdownRoad::Expire(int32_t cause, bool battery, RoadStage to) {
  // A countdown told from the unit's own keeps what was known of the unit's order.
  const bool keep = stage_ == RoadStage::kTelling;
  const bool wasAssumed = assumed;
  const uint32_t until = assumedUntil;
  End();
  if (keep) {
    assumed = wasAssumed;
    assumedUntil = until;
  }
  battery_ = battery;
  cause_ = cause;
  stage_ = to;
}
