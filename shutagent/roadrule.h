// The agent's rule of a shutdown road: what one answered reading of the monitor's report
// (the countdown's cause, its milliseconds left, whether the monitor hears its unit) means
// for an agent that has or has not acted on the road it follows. ShutClass::WatchCountdown
// carries the move out; the monitor's road explorer follows the report by the same rule.
#pragma once

#include <cstdint>

enum class AgentMove : uint8_t {
  kNone,     // no countdown reported, nothing acted on: a countdown followed was cancelled
  kForget,   // the road acted on is over: the monitor, hearing its unit, reports no countdown
             // (and the mains came back since, or a silence in which they may have)
  kWait,     // no countdown from a monitor that does not hear its unit, or that has heard it
             // on battery at every reading since (its output off: nobody is told any more):
             // the road acted on stays
  kActed,    // the road acted on is still reported at its end
  kAct,      // the countdown ended (seen at 1000 ms or more, or joined at its end): act once
  kHeld,     // acted on, reported at 1000 ms (held until the UPS order), or told again with
             // time left while the unit stayed on battery: nothing new
  kFollow,   // a countdown with time left; after acting, one of more than 1000 ms is a new road
};

// `sameRoad`: since the agent acted, the monitor has heard its unit on battery at every
// reading, with no silence as long as a link loss between two of them: the mains never
// came back, so no road ended and none began. A countdown with time left is then the road
// acted on told again (a monitor started again without its record finds the unit counting
// down to off, or an Orvo unit still on battery, and counts afresh), not a new road.
inline AgentMove AgentRoadRule(bool acted, int32_t id, uint32_t ms, bool heard, bool sameRoad = false) {
  if (id < 0) return acted ? (heard && !sameRoad ? AgentMove::kForget : AgentMove::kWait) : AgentMove::kNone;
  if (ms < 1000) return acted ? AgentMove::kActed : AgentMove::kAct;
  if (acted && (ms == 1000 || sameRoad)) return AgentMove::kHeld;
  return AgentMove::kFollow;
}
