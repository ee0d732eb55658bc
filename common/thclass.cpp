#include "thclass.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>

namespace {

class SystemTickClock : public TickClock {
 public:
  uint64_t WallMicros() override { return Read(CLOCK_REALTIME); }
  uint64_t SteadyMicros() override { return Read(CLOCK_MONOTONIC); }

 private:
  static uint64_t Read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  }
};

std::atomic<TickClock*> g_clock{nullptr};

TickClock& CurrentClock() {
  TickClock* clock = g_clock.load(std::memory_order_acquire);
  return clock ? *clock : RealTickClock();
}

// Largest Delay: ms * 1000 microseconds must stay a 32-bit value.
constexpr uint32_t kMaxDelayMs = 4294967;
// Timer waits with nothing pending have no deadline.
constexpr uint32_t kForever = UINT32_MAX;
// How long Kill waits for a cancelled thread to be gone before letting it go.
constexpr uint32_t kKillWaitMs = 1000;

// The body's own waits (timer deadlines, SleepUnlessTerminated) sleep on a futex word
// that every wake-up bumps: one system call per wait. A condition variable costs two
// (glibc takes its mutex back as contended after every wait, so the unlock calls in
// the kernel too), and these waits run several times a second in every daemon.
void FutexWait(std::atomic<uint32_t>& word, uint32_t seen, uint32_t ms) {
  timespec rel{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  // A relative time-out runs on the monotonic clock. EINTR, EAGAIN and ETIMEDOUT all
  // return to the caller, which looks at its deadline and its flags again.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen,
          ms == kForever ? nullptr : &rel, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
          nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit value");

void SleepFor(uint64_t ns) {
  timespec req{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  timespec rem{};
  // The clock is monotonic so that a change of the system clock does not stretch a sleep.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

// Our own critical sections must never be cut by an asynchronous cancel (Kill):
// a cancelled thread would leave the control mutex locked for good. The state is
// restored outside any lock, so a pending cancel is acted upon at a clean point.
template <class F>
auto WithoutCancel(F&& f) {
  int old = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    pthread_setcancelstate(old, nullptr);
  } else {
    auto result = f();
    pthread_setcancelstate(old, nullptr);
    return result;
  }
}

}  // namespace

TickClock& RealTickClock() {
  static SystemTickClock clock;
  return clock;
}

TickClock* SetTickClock(TickClock* clock) {
  TickClock* previous = g_clock.exchange(clock, std::memory_order_acq_rel);
  return previous ? previous : &RealTickClock();
}

void Delay(uint32_t ms) {
  if (ms == 0) ms = 1;
  if (ms > kMaxDelayMs) ms = kMaxDelayMs;
  SleepFor(static_cast<uint64_t>(ms) * 1000000u);
}

void usDelay(uint32_t us) {
  if (us == 0) us = 1;
  SleepFor(static_cast<uint64_t>(us) * 1000u);
}

uint32_t GetSystemTick() { return static_cast<uint32_t>(CurrentClock().WallMicros() / 1000u); }

uint32_t usGetSystemTick() { return static_cast<uint32_t>(CurrentClock().WallMicros()); }

uint32_t GetMonotonicTick() { return static_cast<uint32_t>(CurrentClock().SteadyMicros() / 1000u); }

// ---------------------------------------------------------------------------
// TimeOutClass

TimeOutClass::TimeOutClass() { start_ = GetMonotonicTick(); }

void TimeOutClass::SetInterval(uint32_t ms) { interval_ = ms; }

uint32_t TimeOutClass::GetInterval() { return interval_; }

void TimeOutClass::Start(uint32_t ms) {
  SetInterval(ms);
  Start();
}

void TimeOutClass::Start() { start_ = GetMonotonicTick(); }

bool TimeOutClass::IsTimeOut() { return GetRemaining() == 0; }

uint32_t TimeOutClass::GetRemaining() {
  // Unsigned difference: correct across the 32-bit wrap of the tick.
  uint32_t elapsed = GetMonotonicTick() - start_;
  uint32_t interval = interval_;
  return elapsed >= interval ? 0 : interval - elapsed;
}

// ---------------------------------------------------------------------------
// ThLockClass

ThLockClass::ThLockClass() { pthread_mutex_init(&mutex_, nullptr); }

ThLockClass::~ThLockClass() { pthread_mutex_destroy(&mutex_); }

int ThLockClass::Lock() { return pthread_mutex_lock(&mutex_); }

int ThLockClass::Unlock() { return pthread_mutex_unlock(&mutex_); }

pthread_mutex_t ThLockClass::GetMutexID() { return mutex_; }

// ---------------------------------------------------------------------------
// ThClass

// Guards the flags' transitions and carries every wake-up of the object.
struct ThClass::Control {
  std::mutex mutex;
  std::condition_variable changed;
  // Moves on every Terminate and every timer change, so that a waiter that read it
  // before deciding to sleep cannot miss the change. It is also the futex word of the
  // body's waits (WaitWake, SleepUnlessTerminated).
  std::atomic<uint32_t> wakes{0};
  // Bodies inside such a wait; a wake-up with nobody asleep stays in user space.
  std::atomic<int> sleepers{0};

  // Bumps the word and wakes the sleepers; called after the flag change it announces.
  void Bump() {
    ++wakes;
    if (sleepers.load() > 0) FutexWakeAll(wakes);
  }
  // Sleeps until the word leaves `seen` or ms pass (kForever: no limit), unless
  // `done` already holds. Either order of Bump and this check is safe: the sleeper is
  // counted before it looks, and the kernel compares the word before it sleeps.
  template <class Done>
  void Sleep(uint32_t seen, uint32_t ms, Done done) {
    ++sleepers;
    if (wakes.load() == seen && !done()) FutexWait(wakes, seen, ms);
    --sleepers;
  }
};

// One created thread; the thread holds it as long as it lives.
struct ThClass::Run {
  std::shared_ptr<Control> control;
  ThClass* object = nullptr;
  pthread_t id{};
  bool killed = false;    // Kill took over: the thread must not touch the object again
  bool ending = false;    // Execute returned; the thread finishes on its own
  bool exited = false;    // the thread procedure is gone
  bool joinable = false;  // neither joined nor detached yet
};

ThClass::ThClass() : control_(std::make_shared<Control>()) {}

ThClass::~ThClass() {
  EndThread(10000);
  Reap();
}

void ThClass::OnTerminate() {}

bool ThClass::GetTerminated() { return terminated_; }

void ThClass::SetReturnValue(int32_t value) { returnValue_ = value; }

int32_t ThClass::GetReturnValue() { return returnValue_; }

bool ThClass::GetSuspended() { return suspended_; }

ThreadPriority ThClass::GetPriority() { return static_cast<ThreadPriority>(priority_.load()); }

int ThClass::Lock() { return lock_.Lock(); }

int ThClass::Unlock() { return lock_.Unlock(); }

pthread_mutex_t ThClass::GetMutexID() { return lock_.GetMutexID(); }

int ThClass::GetHandle() {
  return WithoutCancel([&] {
    std::lock_guard<std::mutex> guard(control_->mutex);
    return creation_;
  });
}

pthread_t ThClass::GetThreadID() {
  return WithoutCancel([&] {
    std::lock_guard<std::mutex> guard(control_->mutex);
    return threadId_;
  });
}

void ThClass::Resume() {
  Reap();
  WithoutCancel([&] {
    std::lock_guard<std::mutex> guard(control_->mutex);
    if (!suspended_) return;
    if (!running_) ThCreate();
    if (running_) suspended_ = false;
  });
}

void ThClass::ThCreate() {
  terminated_ = false;
  // Set before the thread exists, so that a very short body cannot end first.
  running_ = true;
  auto run = std::make_shared<Run>();
  run->control = control_;
  run->object = this;
  auto arg = std::make_unique<std::shared_ptr<Run>>(run);
  pthread_t id{};
  creation_ = pthread_create(&id, nullptr, &ThClass::ThreadProc, arg.get());
  if (creation_ != 0) {
    // No thread: nothing may later wait for, join or cancel one.
    running_ = false;
    return;
  }
  arg.release();  // the thread owns it now
  run->id = id;
  run->joinable = true;
  run_ = run;
  threadId_ = id;
}

namespace {
// Marks the run as gone when the thread procedure leaves, also by cancellation.
struct ExitMark {
  std::mutex* mutex;
  std::condition_variable* changed;
  bool* exited;
  ~ExitMark() {
    {
      std::lock_guard<std::mutex> guard(*mutex);
      *exited = true;
    }
    changed->notify_all();
  }
};
}  // namespace

// A cancelled thread unwinds from wherever Kill caught it, without the stack
// unpoisoning that AddressSanitizer does for ordinary exceptions; left instrumented,
// the clean-ups here trip the sanitizer itself.
#if defined(__SANITIZE_ADDRESS__)
__attribute__((no_sanitize_address))
#endif
void* ThClass::ThreadProc(void* arg) {
  std::shared_ptr<Run> run;
  {
    std::unique_ptr<std::shared_ptr<Run>> owned(static_cast<std::shared_ptr<Run>*>(arg));
    run = std::move(*owned);
  }
  Control& control = *run->control;
  ExitMark mark{&control.mutex, &control.changed, &run->exited};
  ThClass* self = run->object;

  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  self->Execute();
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);

  {
    std::lock_guard<std::mutex> guard(control.mutex);
    // After a Kill the object may already be destroyed.
    if (run->killed) return nullptr;
    run->ending = true;
  }
  self->OnTerminate();
  int32_t result = self->GetReturnValue();
  {
    std::lock_guard<std::mutex> guard(control.mutex);
    self->running_ = false;
    self->suspended_ = true;
  }
  // From here on the object belongs to its owner again.
  control.changed.notify_all();
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

void ThClass::Reap() {
  pthread_t id{};
  bool join = WithoutCancel([&] {
    std::lock_guard<std::mutex> guard(control_->mutex);
    if (!run_ || !run_->joinable || running_) return false;
    run_->joinable = false;
    id = run_->id;
    return true;
  });
  // The thread has passed its last touch of the object; this only reclaims it.
  if (join && !pthread_equal(id, pthread_self())) pthread_join(id, nullptr);
}

void ThClass::Terminate() {
  WithoutCancel([&] {
    {
      std::lock_guard<std::mutex> guard(control_->mutex);
      terminated_ = true;
    }
    control_->Bump();
    control_->changed.notify_all();
  });
}

// Only the body waits on the word; nothing else waits for a timer change.
void ThClass::Wake() { control_->Bump(); }

uint32_t ThClass::WakeCount() { return control_->wakes; }

void ThClass::WaitWake(uint32_t seen, uint32_t ms) {
  WithoutCancel([&] { control_->Sleep(seen, ms, [&] { return terminated_.load(); }); });
}

bool ThClass::SleepUnlessTerminated(uint32_t ms) {
  TimeOutClass timeOut;
  timeOut.Start(ms);
  WithoutCancel([&] {
    for (;;) {
      const uint32_t seen = control_->wakes;
      if (terminated_ || timeOut.IsTimeOut()) break;
      control_->Sleep(seen, timeOut.GetRemaining(), [&] { return terminated_.load(); });
    }
  });
  return terminated_;
}

int32_t ThClass::WaitFor(uint32_t ms) {
  if (!running_ || suspended_) {
    Reap();
    return returnValue_;
  }
  if (ms == 0) {
    pthread_t id{};
    bool join = WithoutCancel([&] {
      std::lock_guard<std::mutex> guard(control_->mutex);
      if (!running_ || !run_->joinable || pthread_equal(run_->id, pthread_self())) return false;
      run_->joinable = false;
      id = run_->id;
      return true;
    });
    if (join) {
      pthread_join(id, nullptr);
    } else {
      // Someone else joins or cancels it; wait for the flags instead.
      WithoutCancel([&] {
        std::unique_lock<std::mutex> lock(control_->mutex);
        control_->changed.wait(lock, [&] { return !running_ || suspended_; });
      });
    }
    return returnValue_;
  }
  TimeOutClass timeOut;
  timeOut.Start(ms);
  WithoutCancel([&] {
    std::unique_lock<std::mutex> lock(control_->mutex);
    while (running_ && !suspended_ && !timeOut.IsTimeOut())
      control_->changed.wait_for(lock, std::chrono::milliseconds(timeOut.GetRemaining()));
  });
  if (!running_) Reap();
  return returnValue_;
}

void ThClass::Kill() {
  std::shared_ptr<Run> run;
  bool own = false;
  bool proceed = WithoutCancel([&] {
    std::unique_lock<std::mutex> lock(control_->mutex);
    if (!running_) return false;
    if (run_->ending) {
      // Execute has returned: the thread finishes by itself in a moment.
      control_->changed.wait(lock, [&] { return !running_; });
      return false;
    }
    run = run_;
    run->killed = true;
    terminated_ = true;
    running_ = false;
    suspended_ = true;
    own = run->joinable;
    run->joinable = false;
    return true;
  });
  if (!proceed) return;
  control_->Bump();
  control_->changed.notify_all();

  if (pthread_equal(run->id, pthread_self())) {
    if (own) pthread_detach(run->id);
    pthread_cancel(run->id);  // asynchronous: does not come back
    return;
  }
  pthread_cancel(run->id);
  // Waiting briefly for the cancelled thread to be gone means that, as a rule, no
  // thread is left that could call into a library its owner unloads next.
  bool exited = WithoutCancel([&] {
    std::unique_lock<std::mutex> lock(control_->mutex);
    return control_->changed.wait_for(lock, std::chrono::milliseconds(kKillWaitMs),
                                      [&] { return run->exited; });
  });
  if (own) {
    if (exited)
      pthread_join(run->id, nullptr);
    else
      pthread_detach(run->id);
  }
  OnTerminate();
}

void ThClass::EndThread(uint32_t ms) {
  if (!running_) return;
  Terminate();
  WaitFor(ms);
  if (running_) Kill();
}

void ThClass::SetPriority(ThreadPriority priority) {
  WithoutCancel([&] {
    std::lock_guard<std::mutex> guard(control_->mutex);
    if (!running_) return;
    int low = sched_get_priority_min(SCHED_FIFO);
    int high = sched_get_priority_max(SCHED_FIFO);
    int step = (high - low) / 6;
    int policy = SCHED_FIFO;
    sched_param param{};
    switch (priority) {
      case tpIdle: param.sched_priority = low; break;
      case tpLowest: param.sched_priority = low + step; break;
      case tpLower: param.sched_priority = low + 2 * step; break;
      case tpHigher: param.sched_priority = low + 4 * step; break;
      case tpHighest: param.sched_priority = low + 5 * step; break;
      case tpTimeCritical: param.sched_priority = high; break;
      default: policy = SCHED_OTHER; param.sched_priority = 0; break;
    }
    // Unprivileged processes may not use SCHED_FIFO; the value is recorded anyway.
    pthread_setschedparam(run_->id, policy, &param);
    priority_ = priority;
  });
}

// ---------------------------------------------------------------------------
// ThTimer and TmrClass

ThTimer::ThTimer(TmrClass* owner) : owner_(owner) {}

void ThTimer::Execute() {
  while (!GetTerminated()) {
    // Read before deciding, so that a Start or SetInterval in between wakes us.
    uint32_t seen = WakeCount();
    // Decided under the lock that Start and Stop take: a timer stopped before its deadline
    // passed makes no call, however late this thread looks at the clock.
    bool due = false;
    WithoutCancel([&] {
      std::lock_guard<ThLockClass> guard(lock_);
      due = owner_->started_ && owner_->timeOut_.IsTimeOut();
    });
    if (due) {
      owner_->OnTimer();
      // The next interval counts from the end of this call.
      WithoutCancel([&] {
        std::lock_guard<ThLockClass> guard(lock_);
        owner_->timeOut_.Start();
      });
      continue;
    }
    WaitWake(seen, owner_->started_ ? owner_->timeOut_.GetRemaining() : kForever);
  }
}

TmrClass::TmrClass() : thread_(this) {}

TmrClass::~TmrClass() { EndThread(); }

void TmrClass::EndThread(uint32_t ms) { thread_.EndThread(ms); }

bool TmrClass::GetTerminated() { return thread_.GetTerminated(); }

void TmrClass::SetInterval(uint32_t ms) {
  if (ms == 0) return;
  if (started_) {
    Stop();
    timeOut_.SetInterval(ms);
    Start();
  } else {
    timeOut_.SetInterval(ms);
  }
}

uint32_t TmrClass::GetInterval() { return timeOut_.GetInterval(); }

void TmrClass::Start(uint32_t ms) {
  SetInterval(ms);
  Start();
}

void TmrClass::Start() {
  if (started_) return;
  thread_.Resume();
  WithoutCancel([&] {
    std::lock_guard<ThLockClass> guard(thread_.lock_);
    timeOut_.Start();
    started_ = true;
  });
  thread_.Wake();
}

void TmrClass::Stop() {
  if (!started_) return;
  WithoutCancel([&] {
    std::lock_guard<ThLockClass> guard(thread_.lock_);
    started_ = false;
  });
}

bool TmrClass::IsStarted() { return started_; }

ThTimer* TmrClass::GetThread() { return &thread_; }
