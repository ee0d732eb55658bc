// ShutdownRoad: where the monitor of one UPS directory stands on a shutdown road, from
// the end of a countdown (the computers are told to shut down) through the UPS's order,
// its countdown and its switch-off to the moment the road ends and the next failure
// counts down afresh. SrvClass owns one road, moves it on its tick and reads the report
// from it on request threads; the road itself does no I/O. The table of stages and
// transitions is in docs/decisions (monitor server: "The shutdown road").
//
// ReadLoggedRoad tells what the last run's event log says about a road that may still
// be under way, so that a restarted monitor carries it on instead of starting afresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "workqueue.h"

enum class RoadStage : uint8_t {
  kIdle,      // no road: the limit timers count down as the unit's state says
  kTelling,   // the unit counts down to off and the computers were not told: a countdown
              // of the cause runs for them, and its end changes nothing in the unit
  kOwed,      // the countdown ended; the UPS order waits until the unit has answered 5 s
  kOrdering,  // the order was given and is followed until the unit takes it
  kTaken,     // the unit took the order: its countdown runs, or the driver reported it
              // done for a unit that cannot show it, or the last run's log says so
  kOff,       // the unit's output is off: the road waits for it to come back on
  kTold,      // the countdown ended and nothing is owed to the unit (no order due, the
              // unit has no such command, or the order was given up)
};

// One record of the event log as the road reads it.
struct LoggedEvent {
  int16_t event;
  int32_t time;  // date-time of the record
};

// What the last run's event log says about its last road.
struct LoggedRoad {
  // The limit-timer id of a countdown that ended recently with nothing after it that
  // ends its road (the computers were told); -1 none.
  int32_t cause = -1;
  // The date-time of its UPS order (event 45), when nothing after it says the unit may
  // have left its countdown; 0 none.
  int32_t orderedAt = 0;
};

// Reads `events` (oldest first, at most the last 64 are looked at) for the last road.
// A countdown's end counts for max(delay, 60) s after it, an order for `delay` s; a
// record stamped after `now` counts for nothing (the clock was set back). Events 10,
// 11, 12, 13, 31 and 50 after an end or an order close that road (a new failure, the
// mains back, the output off or on, the unit heard again after a loss, a cancel); an
// event 32 (unit lost) after an order leaves the order unproven, since the unit may have
// switched off and on unseen.
LoggedRoad ReadLoggedRoad(const std::vector<LoggedEvent>& events, int32_t now, int32_t delaySeconds);

// The limit-timer id whose end event is `event`; -1 when it is none.
int32_t ExpiryCause(int16_t event);

class ShutdownRoad {
 public:
  // --- Any thread ------------------------------------------------------------
  RoadStage Stage() const { return stage_.load(); }
  // The limit-timer id of the road's countdown; -1 in kIdle.
  int32_t Cause() const { return cause_.load(); }
  // The computers were told: the road's countdown ended (every stage but kIdle and
  // kTelling). The report then holds the cause at 0 ms.
  bool Told() const { return IsTold(stage_.load()); }
  // The report holds an ended countdown at 1000 ms until the first order of the expiry
  // has been given (whatever its result) or the unit was found silent.
  bool Settled() const { return settled_.load(); }
  // Marks the first order of cycle `serial` settled (command thread).
  void SettleFirstOrder(uint32_t serial);
  // Settles the report: the unit was found silent while the first order waited.
  void Settle() { settled_ = true; }

  // --- Tick thread -----------------------------------------------------------
  // The limit timers count down (kIdle and kTelling).
  bool Counting() const { return !Told(); }
  // The road began with the unit on battery: the mains failed.
  bool BatteryRoad() const { return battery_; }

  // Back to kIdle: the order of the last cycle is forgotten.
  void End();
  // kIdle -> kTelling: the unit counts down to off; `cause` counts down for the computers.
  void Tell(int32_t cause);
  // The road's countdown `cause` ended (kIdle or kTelling) and the road moves to `to`.
  void Expire(int32_t cause, bool battery, RoadStage to);
  // A move between the stages after the expiry.
  void MoveTo(RoadStage to) { stage_ = to; }

  // The UPS order of the road, followed tick by tick: its flag, the attempt under way,
  // the attempts given, since when the last one failed or the unit was last silent,
  // whether the driver reported the last attempt done.
  struct Order {
    int flag = 0;
    WorkQueue::Ticket attempt;
    int given = 0;
    uint32_t since = 0;
    bool lastDone = false;
    // The power-on programming: under way, whether the unit took it, and since when the
    // last one failed (for its repetition while the unit counts down).
    WorkQueue::Ticket powerOn;
    bool powerOnTaken = false;
    bool powerOnFailed = false;
    uint32_t powerOnSince = 0;
    // When the last repetition was written in pwrsrv.log, and repetitions since then.
    uint32_t repeatLogged = 0;
    int repeatsUnlogged = 0;
  };
  Order order;
  // A counting-down taken from the last run's log: the monotonic tick after which a
  // unit still on battery with its output on is ordered again; `assumed` false otherwise.
  bool assumed = false;
  uint32_t assumedUntil = 0;

  // A new order cycle: its serial, the report held until the first order settles when
  // `holdReport`.
  uint32_t NewOrderCycle(bool holdReport);

 private:
  static bool IsTold(RoadStage s) { return s != RoadStage::kIdle && s != RoadStage::kTelling; }

  std::atomic<RoadStage> stage_{RoadStage::kIdle};
  std::atomic<int32_t> cause_{-1};
  std::atomic<bool> settled_{true};
  // Counts order cycles, so that an attempt of a forgotten cycle settles nothing.
  std::atomic<uint32_t> serial_{0};
  bool battery_ = false;
};
