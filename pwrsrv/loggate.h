// LogGate: the write-in-progress and writing-enabled flags of one file the
// monitor writes (a record log, or pwrsrv.cfg), shared by the tick's thread
// (which writes it) and request threads (which pause it around a file
// transfer, or clear it).
// A record is never cut by a clear, a pause never begins in the middle of a
// write, and every wait ends once the monitor stops running.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

class LogGate {
 public:
  // What a writer does while writing is disabled.
  enum class Paused { Skip, Wait, Ignore };

  explicit LogGate(const std::atomic<bool>& running) : running_(running) {}

  // Begins a write once no other is under way. While writing is disabled:
  // Skip gives false (nothing begun), Wait waits for the pause to end (or for
  // the monitor to stop), Ignore writes all the same.
  bool Begin(Paused paused);
  void End();
  // Waits until no write is under way and, with untilEnabled, writing is
  // enabled; each wait ends once the monitor stops. With thenDisable, writing is
  // disabled in the same step, so no write can begin in between.
  void WaitIdle(bool untilEnabled, bool thenDisable = false);
  void SetEnabled(bool enabled);
  // Whether writing is enabled now (never waits).
  bool Enabled();
  // Wakes every wait (after the monitor stopped running).
  void Wake();
  // Forgets a write left under way (monitor start).
  void ClearInProgress();

 private:
  const std::atomic<bool>& running_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inProgress_ = false;
  bool enabled_ = true;
};
