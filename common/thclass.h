// The suite's time base, sleep, time-outs, mutex and its two active objects:
// the worker thread `ThClass` and the periodic timer `TmrClass`. Every worker
// thread of the system derives from ThClass, every periodic activity from TmrClass.
//
// Time-outs and timer intervals run on a monotonic millisecond tick, so moving the
// system clock neither fires them early nor holds them back; `GetSystemTick` keeps
// its wall-clock meaning for time stamps. Ticks are 32 bits wide and wrap: compare
// them as `(now - start) >= interval`. Timer threads and `WaitFor` sleep on a
// condition variable until their deadline or until something changes, so an idle
// timer costs no CPU.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

// Where the base library reads the time. Abstract so that tests can move the wall
// clock or start the monotonic tick just below its 32-bit wrap.
class TickClock {
 public:
  virtual ~TickClock() = default;
  // Microseconds since 1970-01-01 UTC on the system clock; follows every clock change.
  virtual uint64_t WallMicros() = 0;
  // Microseconds on a clock that never jumps (arbitrary origin).
  virtual uint64_t SteadyMicros() = 0;
};

// The system's clocks (CLOCK_REALTIME and CLOCK_MONOTONIC).
TickClock& RealTickClock();
// Makes every later tick reading use `clock` (nullptr: the real clock again) and
// returns the clock used before. The clock must outlive every reading through it.
TickClock* SetTickClock(TickClock* clock);

// Sleeps ms milliseconds (0 sleeps 1 ms; at most 4294967 ms).
void Delay(uint32_t ms);
// Sleeps us microseconds (0 sleeps 1 us).
void usDelay(uint32_t us);
// Wall-clock milliseconds since 1970 cut to 32 bits: for time stamps, not for time-outs.
uint32_t GetSystemTick();
// Wall-clock microseconds since 1970 cut to 32 bits (wraps about every 71.6 minutes).
uint32_t usGetSystemTick();
// Monotonic milliseconds cut to 32 bits: the tick of every time-out and interval.
uint32_t GetMonotonicTick();

// A time-out on the monotonic tick; construction starts it with 1000 ms.
class TimeOutClass {
 public:
  TimeOutClass();
  virtual ~TimeOutClass() = default;
  TimeOutClass(const TimeOutClass&) = delete;
  TimeOutClass& operator=(const TimeOutClass&) = delete;

  // Every value is accepted; 0 makes a time-out that has expired at once.
  virtual void SetInterval(uint32_t ms);
  virtual uint32_t GetInterval();
  // SetInterval(ms), then Start().
  virtual void Start(uint32_t ms);
  // Restarts the time-out from now.
  virtual void Start();
  // True once at least the interval has passed since the start (wrap-safe).
  virtual bool IsTimeOut();

  // Milliseconds left until IsTimeOut becomes true, 0 when it already is.
  uint32_t GetRemaining();

 private:
  // Read by timer threads without a lock, hence atomic.
  std::atomic<uint32_t> interval_{1000};
  std::atomic<uint32_t> start_{0};
};

// One plain (non-recursive) mutex. Lock and Unlock return 0 or the error code.
class ThLockClass {
 public:
  ThLockClass();
  virtual ~ThLockClass();
  ThLockClass(const ThLockClass&) = delete;
  ThLockClass& operator=(const ThLockClass&) = delete;

  virtual int Lock();
  virtual int Unlock();
  // A copy of the underlying mutex object.
  virtual pthread_mutex_t GetMutexID();

  // So that std::lock_guard and std::unique_lock can own the lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  friend class ThClass;
  pthread_mutex_t mutex_;
};

// 3 is the normal priority; the others map to real-time levels (see SetPriority).
enum ThreadPriority : int {
  tpIdle = 0,
  tpLowest = 1,
  tpLower = 2,
  tpNormal = 3,
  tpHigher = 4,
  tpHighest = 5,
  tpTimeCritical = 6,
};

// A worker thread. Subclasses put the body in Execute, which loops until
// GetTerminated() is true. The owner stops it with Terminate, a bounded WaitFor
// and, only when it still runs, Kill (EndThread does the three). A subclass whose
// Execute uses its own members calls EndThread() in its destructor, because
// ~ThClass runs after the subclass part is gone.
class ThClass {
 public:
  ThClass();
  ThClass(const ThClass&) = delete;
  ThClass& operator=(const ThClass&) = delete;

  // The thread body, run on the new thread.
  virtual void Execute() = 0;
  // Runs on the thread after Execute returns, or on the caller's thread in Kill.
  virtual void OnTerminate();
  // The cooperative stop request; safe from any thread.
  virtual bool GetTerminated();
  virtual void SetReturnValue(int32_t value);
  // When the thread still runs: Terminate, wait up to 10000 ms, then Kill.
  virtual ~ThClass();
  // Starts a new thread when the object is suspended (no thread runs).
  virtual void Resume();
  // Raises the stop request and wakes the body if it waits in SleepUnlessTerminated.
  virtual void Terminate();
  // Waits until the thread has ended: for good with ms = 0, else at most ms.
  // Returns the return value at that moment; GetSuspended tells whether it ended.
  virtual int32_t WaitFor(uint32_t ms);
  // Last resort: cancels a running thread, then calls OnTerminate on this thread.
  virtual void Kill();
  // Only while running; the system may refuse real-time policies (ignored).
  virtual void SetPriority(ThreadPriority priority);
  virtual ThreadPriority GetPriority();
  virtual int Lock();
  virtual int Unlock();
  virtual int32_t GetReturnValue();
  // True whenever no thread runs for this object.
  virtual bool GetSuspended();
  // -1 before the first thread, then the result of thread creation (0 = created).
  virtual int GetHandle();
  virtual pthread_t GetThreadID();
  virtual pthread_mutex_t GetMutexID();

  // Terminate, WaitFor(ms) and, when the thread still runs, Kill.
  void EndThread(uint32_t ms = 10000);
  // For the body: waits up to ms, or less when Terminate is called; returns GetTerminated().
  bool SleepUnlessTerminated(uint32_t ms);

 protected:
  // Creates the thread; the caller holds the control mutex.
  void ThCreate();
  static void* ThreadProc(void* arg);

 private:
  struct Control;
  struct Run;
  friend class ThTimer;
  friend class TmrClass;

  // Joins a thread that has ended and was not joined yet.
  void Reap();
  // Wakes the body's waits (timer thread, SleepUnlessTerminated).
  void Wake();
  // Waits until the wake count moves past `seen`, the stop request is raised, or ms
  // pass; UINT32_MAX waits without a time limit.
  void WaitWake(uint32_t seen, uint32_t ms);
  uint32_t WakeCount();

  std::atomic<bool> terminated_{false};
  std::atomic<bool> suspended_{true};
  std::atomic<bool> running_{false};
  std::atomic<int32_t> returnValue_{0};
  std::atomic<int> priority_{tpNormal};
  ThLockClass lock_;
  pthread_t threadId_{};
  int creation_ = -1;
  // Shared with the threads, so that a thread that outlives a Kill never touches
  // a destroyed object.
  std::shared_ptr<Control> control_;
  std::shared_ptr<Run> run_;
};

class TmrClass;

// The thread of one TmrClass: waits for the owner's deadline and calls OnTimer.
class ThTimer : public ThClass {
 public:
  explicit ThTimer(TmrClass* owner);
  void Execute() override;

 private:
  TmrClass* owner_;
};

// A periodic timer. OnTimer runs on the timer's own thread; the next interval
// counts from the end of the previous call; calls never overlap and are never
// caught up. Start, Stop and the restart of the interval run under the lock of
// GetThread(), which subclasses also use to guard what OnTimer shares. A subclass
// calls EndThread() in its destructor so that no OnTimer runs on a half-destroyed
// object.
class TmrClass {
 public:
  TmrClass();
  TmrClass(const TmrClass&) = delete;
  TmrClass& operator=(const TmrClass&) = delete;

  virtual void OnTimer() = 0;
  // The timer thread's stop request, which a long OnTimer may poll.
  virtual bool GetTerminated();
  // Ends the timer thread (terminate, wait up to 10000 ms, cancel).
  virtual ~TmrClass();
  // 0 is ignored. A started timer restarts: its next OnTimer comes ms after this call.
  virtual void SetInterval(uint32_t ms);
  virtual uint32_t GetInterval();
  // SetInterval(ms) (0 keeps the interval), then Start().
  virtual void Start(uint32_t ms);
  // Nothing when started; otherwise the first OnTimer comes one interval from now.
  virtual void Start();
  // Pauses the calls; does not wait for an OnTimer under way.
  virtual void Stop();
  virtual bool IsStarted();
  virtual ThTimer* GetThread();

  // Ends the timer thread as the destructor does; a later Start makes a new one.
  void EndThread(uint32_t ms = 10000);

 private:
  friend class ThTimer;
  std::atomic<bool> started_{false};
  TimeOutClass timeOut_;
  ThTimer thread_;
};
