// LimTimer: the limit timers of one monitored UPS, one countdown per cause that
// leads to shutting the protected computers down (manual request, on battery,
// low battery, UPS failure, the UPS's own power-off countdown). SrvClass starts,
// resets and cancels them from its tick and from client requests and reports
// the soonest one to its clients.
//
// Countdowns run on the monotonic tick: each timer keeps its start and length,
// and its remaining time is brought up to date whenever the timers are read, so
// no thread has to count milliseconds. What callers see is that of a 1 ms
// countdown: the remaining time at any moment, expiry at the deadline, and a
// timer that reached 0 staying expired until it is reset. Every operation is
// safe from any thread (one mutex).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

// Limit-timer ids: indices of the timer set, also the id of the report.
enum LimitTimerId : int32_t {
  LIMTIMER_NONE = -1,
  LIMTIMER_MANUAL = 0,    // key MANUAL: a client's request or the remote-control signal
  LIMTIMER_OPBAT = 1,     // key OPBAT: on battery
  LIMTIMER_BATBAIXA = 2,  // key BATBAIXA: low battery
  LIMTIMER_FALHA = 3,     // key FALHA: a UPS failure
  LIMTIMER_CONTREG = 4,   // key CONTREG: the UPS's programmed power-off is near
  LIMTIMER_COUNT = 5
};

// The remaining time reported with id -1 (no countdown).
constexpr uint32_t kLimTimerNoneRemaining = 4294967295u;

// One countdown.
struct TSingleTimerType {
  bool active = false;     // started and not reset; expired and cancelled timers stay active
  uint32_t remaining = 0;  // milliseconds left at the last update; 0 = expired
  uint32_t start = 0;      // monotonic tick of the start
  uint32_t length = 0;     // milliseconds from start to expiry
  bool cancelled = false;  // cancelled by a user: frozen, not reported, not restartable
};

class LimTimer {
 public:
  LimTimer() = default;
  // Brings every running countdown up to date (also done by every operation).
  virtual void RunOnTimer();
  virtual ~LimTimer();
  LimTimer(const LimTimer&) = delete;
  LimTimer& operator=(const LimTimer&) = delete;

  // Replaces the set by count inactive timers; a negative count does nothing.
  virtual void SetTimerCount(int32_t count);
  // id >= 0: that timer, only when active; id < 0: every timer. The timer
  // becomes inactive, uncancelled, remaining 0. Ids beyond the set are ignored.
  virtual void ResetTimer(int32_t id);
  // Starts that timer (every timer for id < 0) with ms milliseconds unless it is
  // active already (running, expired or cancelled).
  virtual void StartTimer(int32_t id, uint32_t ms);
  // Marks that timer (every timer for id < 0) cancelled.
  virtual void CancelTimer(int32_t id);
  // The report: the active, uncancelled timer with the least time left, the
  // lowest id on ties; none gives id -1 and remaining 4294967295. Null outputs
  // are skipped.
  virtual void GetTimerActive(int32_t* id, uint32_t* remaining);

  int32_t GetTimerCount();

 private:
  // Updates the remaining times; the caller holds mutex_.
  void CountDown();
  bool InRange(int32_t id) const { return id >= 0 && static_cast<size_t>(id) < timers_.size(); }

  std::mutex mutex_;
  std::vector<TSingleTimerType> timers_;
};
