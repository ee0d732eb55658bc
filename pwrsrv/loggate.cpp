/*
 * Keeps writers and pauses of one file apart with two flags under one mutex. A Begin that gave
 * true must be paired with End, or later writers stay blocked. Waits recheck every 20 ms, so they
 * notice a change of running_ that no notification announced.
 */
#include "loggate.h"

#include <chrono>

namespace {
// How often a wait looks at the running flag again (also woken by Wake).
constexpr auto kRecheck = std::chrono::milliseconds(20);
}  // namespace

bool LogGate::Begin(Paused paused) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (paused == Paused::Skip && !enabled_) return false;
  auto blocked = [&] { return inProgress_ || (paused == Paused::Wait && !enabled_ && running_); };
  while (blocked()) changed_.wait_for(lock, kRecheck);
  inProgress_ = true;
  return true;
}

void LogGate::End() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inProgress_ = false;
  }
  changed_.notify_all();
}

void LogGate::WaitIdle(bool untilEnabled, bool thenDisable) {
  std::unique_lock<std::mutex> lock(mutex_);
  while ((inProgress_ || (untilEnabled && !enabled_)) && running_) changed_.wait_for(lock, kRecheck);
  // Still under the lock that saw the gate idle. This also runs when the wait ended because the
  // monitor stopped.
  if (thenDisable) enabled_ = false;
}

void LogGate::SetEnabled(bool enabled) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = enabled;
  }
  changed_.notify_all();
}

bool LogGate::Enabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

void LogGate::Wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

void LogGate::ClearInProgress() {
  std::lock_guard<std::mutex> lock(mutex_);
  inProgress_ = false;
}
