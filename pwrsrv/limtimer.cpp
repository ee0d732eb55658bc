/*
 * Keeps a set of countdowns under one mutex and derives each remaining time from the monotonic
 * tick instead of counting down. StartTimer stores the start tick and length, and CountDown
 * recomputes what is left just before a report or a cancellation needs it. A negative id widens
 * start, reset and cancel to the whole set.
 */
#include "limtimer.h"

#include "thclass.h"

LimTimer::~LimTimer() {
  std::lock_guard<std::mutex> lock(mutex_);
  timers_.clear();
}

void LimTimer::CountDown() {
  const uint32_t now = GetMonotonicTick();
  for (TSingleTimerType& t : timers_) {
    // Skipping cancelled timers is what freezes their remaining time.
    if (!t.active || t.cancelled || t.remaining == 0) continue;
    // Unsigned elapsed time: right across the 32-bit wrap of the tick and for
    // every length a uint32 can hold. A timer stays expired once it reached 0.
    const uint32_t elapsed = now - t.start;
    // With start 4294967290, now 10 and length 1000, elapsed is 16 and remaining becomes 984.
    t.remaining = elapsed >= t.length ? 0 : t.length - elapsed;
  }
}

void LimTimer::RunOnTimer() {
  std::lock_guard<std::mutex> lock(mutex_);
  CountDown();
}

void LimTimer::SetTimerCount(int32_t count) {
  if (count < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Running, expired and cancelled countdowns are all discarded, even when the count stays the
  // same.
  timers_.assign(static_cast<size_t>(count), TSingleTimerType{});
}

int32_t LimTimer::GetTimerCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(timers_.size());
}

void LimTimer::ResetTimer(int32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= 0 && (!InRange(id) || !timers_[id].active)) return;
  for (size_t i = 0; i < timers_.size(); ++i) {
    if (id >= 0 && static_cast<size_t>(id) != i) continue;
    timers_[i] = TSingleTimerType{};
  }
}

void LimTimer::StartTimer(int32_t id, uint32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= 0 && !InRange(id)) return;
  const uint32_t now = GetMonotonicTick();
  for (size_t i = 0; i < timers_.size(); ++i) {
    if (id >= 0 && static_cast<size_t>(id) != i) continue;
    TSingleTimerType& t = timers_[i];
    // Starting an active timer again neither extends nor restarts it; ResetTimer has to come
    // first.
    if (t.active) continue;
    t.active = true;
    t.remaining = ms;
    t.start = now;
    t.length = ms;
  }
}

void LimTimer::CancelTimer(int32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= 0 && (!InRange(id) || timers_[id].cancelled)) return;
  // A cancelled timer keeps the time it had left when it was cancelled.
  CountDown();
  for (size_t i = 0; i < timers_.size(); ++i) {
    if (id >= 0 && static_cast<size_t>(id) != i) continue;
    timers_[i].cancelled = true;
  }
}

void LimTimer::GetTimerActive(int32_t* id, uint32_t* remaining) {
  int32_t bestId = LIMTIMER_NONE;
  uint32_t best = kLimTimerNoneRemaining;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CountDown();
    for (size_t i = 0; i < timers_.size(); ++i) {
      const TSingleTimerType& t = timers_[i];
      if (!t.active || t.cancelled) continue;
      // The test for LIMTIMER_NONE lets a timer with 4294967295 ms left still be chosen. With
      // 5000, 3000 and 3000 left on ids 1, 2 and 3, the strict comparison reports id 2.
      if (bestId == LIMTIMER_NONE || t.remaining < best) {
        bestId = static_cast<int32_t>(i);
        best = t.remaining;
      }
    }
  }
  if (id) *id = bestId;
  if (remaining) *remaining = best;
}
