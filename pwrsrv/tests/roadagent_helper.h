// An agent that follows the monitor's report as shutagent does (its rule, AgentRoadRule): it
// shuts down at the first report below 1000 ms of a road it has not acted on, whether it saw
// that countdown at 1000 ms or more or joined the road at its end; it remembers the road it
// acted on until the monitor, hearing its unit, reports no countdown once the unit was heard
// on mains since, or until a countdown with more than 1000 ms left begins after that.
#pragma once

#include <cstdint>

#include "../../shutagent/roadrule.h"

namespace srvtest {

struct RoadAgent {
  bool acted = false;
  // Since it acted, every reading heard the unit on battery: a countdown with time left is
  // the road acted on told again (ShutClass::NoteSameRoad; a poll that does not say
  // `onBattery` counts as one on mains, the rule before it).
  bool sameRoad = false;
  int shutdowns = 0;
  // One poll; true when the agent shuts down on it.
  bool See(int32_t cause, uint32_t ms, bool heard, bool onBattery = false) {
    if (acted && heard && !onBattery) sameRoad = false;
    switch (AgentRoadRule(acted, cause, ms, heard, sameRoad)) {
      case AgentMove::kForget:
      case AgentMove::kFollow:
        acted = false;
        sameRoad = false;
        return false;
      case AgentMove::kAct:
        acted = true;
        sameRoad = heard && onBattery;
        ++shutdowns;
        return true;
      default:
        return false;
    }
  }
};

}  // namespace srvtest
