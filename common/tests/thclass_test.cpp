// Time base, threads and timers. The machine running the suite is loaded: real time
// is only checked from below (a wait really waited); timers run on a clock that the
// test moves, so that when a call comes is told by the tick it carries.
#include "thclass.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono_literals::operator""s;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls pred every 5 ms for at most ms milliseconds.
template <class Pred>
bool WaitUntil(Pred pred, int ms) {
  auto start = Clock::now();
  while (!pred()) {
    if (MsSince(start) > ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Time that only moves when the test says so.
class ManualClock : public TickClock {
 public:
  std::atomic<uint64_t> wall{0};
  std::atomic<uint64_t> steady{0};
  uint64_t WallMicros() override { return wall; }
  uint64_t SteadyMicros() override { return steady; }
  void SetTick(uint32_t ms) { steady = uint64_t{ms} * 1000; }
  void Advance(uint32_t ms) { steady += uint64_t{ms} * 1000; }
};

// Installs a clock for one test and puts the previous one back.
class ClockScope {
 public:
  explicit ClockScope(TickClock* clock) : previous_(SetTickClock(clock)) {}
  ~ClockScope() { SetTickClock(previous_); }

 private:
  TickClock* previous_;
};

// ---------------------------------------------------------------------------
// Time base

TEST(Delay, SleepsAtLeastTheGivenMillisecondsAndZeroMeansOne) {
  struct Case {
    uint32_t ms;
    int64_t atLeastUs;
  } cases[] = {{0, 1000}, {1, 1000}, {20, 20000}};
  for (const auto& c : cases) {
    auto start = Clock::now();
    Delay(c.ms);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    EXPECT_GE(us, c.atLeastUs) << "Delay(" << c.ms << ")";
  }
  // Counted in seconds, Delay(100) would last 100 s.
  auto hundred = std::async(std::launch::async, [] { Delay(100); });
  EXPECT_EQ(hundred.wait_for(50s), std::future_status::ready) << "Delay slept seconds, not milliseconds";
  auto start = Clock::now();
  usDelay(0);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(), 1000);
}

TEST(SystemTick, IsWallClockMillisecondsCutTo32Bits) {
  ManualClock clock;
  ClockScope scope(&clock);
  struct Case {
    uint64_t wallUs;
    uint32_t ms;
    uint32_t us;
  } cases[] = {
      {0, 0, 0},
      {1999, 1, 1999},
      // 2024-02-29 12:00:00.123456 UTC: both ticks have wrapped many times.
      {1709208000123456ull, static_cast<uint32_t>(1709208000123ull), static_cast<uint32_t>(1709208000123456ull)},
  };
  for (const auto& c : cases) {
    clock.wall = c.wallUs;
    EXPECT_EQ(GetSystemTick(), c.ms) << c.wallUs;
    EXPECT_EQ(usGetSystemTick(), c.us) << c.wallUs;
  }
}

TEST(SystemTick, FollowsTheRealWallClock) {
  auto wallMs = [] {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  // Read between two readings of the wall clock (unless the clock is set meanwhile).
  uint32_t before = wallMs();
  uint32_t tick = GetSystemTick();
  uint32_t after = wallMs();
  EXPECT_LE(static_cast<uint32_t>(tick - before), static_cast<uint32_t>(after - before));
}

TEST(MonotonicTick, DoesNotFollowTheWallClock) {
  ManualClock clock;
  ClockScope scope(&clock);
  clock.SetTick(5000);
  clock.wall = 1700000000000000ull;
  uint32_t before = GetMonotonicTick();
  clock.wall = 1600000000000000ull;
  EXPECT_EQ(GetMonotonicTick(), before);
}

// ---------------------------------------------------------------------------
// TimeOutClass

TEST(TimeOut, ExpiresWhenTheIntervalHasPassedAlsoAcrossTheTickWrap) {
  ManualClock clock;
  ClockScope scope(&clock);
  struct Case {
    const char* what;
    uint32_t startTick;
    uint32_t interval;  // 1000 is the default; others are set with SetInterval
    uint32_t advance;
    bool expired;
  } cases[] = {
      {"default interval, just before", 100, 1000, 999, false},
      {"default interval, at the deadline", 100, 1000, 1000, true},
      {"zero interval expires at once", 100, 0, 0, true},
      {"start below the wrap, deadline after it: not early", 0xFFFFFF00u, 0x200, 0, false},
      {"start below the wrap, one short of the deadline", 0xFFFFFF00u, 0x200, 0x1FF, false},
      {"start below the wrap, at the deadline", 0xFFFFFF00u, 0x200, 0x200, true},
      {"last tick before the wrap", 0xFFFFFFFFu, 1, 0, false},
      {"first tick after the wrap", 0xFFFFFFFFu, 1, 1, true},
      {"well past the deadline across the wrap", 0xFFFFFFF0u, 0x20, 0x1000, true},
  };
  for (const auto& c : cases) {
    clock.SetTick(c.startTick);
    TimeOutClass timeOut;
    if (c.interval != 1000) timeOut.SetInterval(c.interval);
    EXPECT_EQ(timeOut.GetInterval(), c.interval) << c.what;
    clock.Advance(c.advance);
    EXPECT_EQ(timeOut.IsTimeOut(), c.expired) << c.what;
    EXPECT_EQ(timeOut.GetRemaining(), c.expired ? 0u : c.interval - c.advance) << c.what;
  }
}

TEST(TimeOut, StartRestartsTheIntervalFromNow) {
  ManualClock clock;
  ClockScope scope(&clock);
  clock.SetTick(10);
  TimeOutClass timeOut;
  clock.Advance(900);
  timeOut.Start();
  clock.Advance(900);
  EXPECT_FALSE(timeOut.IsTimeOut());
  timeOut.Start(50);
  EXPECT_EQ(timeOut.GetInterval(), 50u);
  clock.Advance(49);
  EXPECT_FALSE(timeOut.IsTimeOut());
  clock.Advance(1);
  EXPECT_TRUE(timeOut.IsTimeOut());
}

TEST(TimeOut, WallClockJumpsNeitherExpireNorDelayIt) {
  ManualClock clock;
  ClockScope scope(&clock);
  struct Case {
    const char* what;
    int64_t jumpUs;
  } cases[] = {{"an hour forward", 3600000000ll}, {"a day back", -86400000000ll}};
  for (const auto& c : cases) {
    clock.wall = 1700000000000000ull;
    clock.SetTick(123456);
    TimeOutClass timeOut;
    timeOut.Start(5000);
    clock.Advance(100);
    clock.wall += c.jumpUs;
    EXPECT_FALSE(timeOut.IsTimeOut()) << c.what;
    EXPECT_EQ(timeOut.GetRemaining(), 4900u) << c.what;
    clock.Advance(4900);
    EXPECT_TRUE(timeOut.IsTimeOut()) << c.what;
  }
}

// ---------------------------------------------------------------------------
// ThLockClass

TEST(ThLock, ExcludesOtherThreads) {
  ThLockClass lock;
  int64_t counter = 0;  // deliberately not atomic: the lock is what protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(lock.Lock(), 0);
        ++counter;
        ASSERT_EQ(lock.Unlock(), 0);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4 * 20000);
}

// ---------------------------------------------------------------------------
// ThClass

// A thread whose body the test gives; records where OnTerminate ran.
class FnThread : public ThClass {
 public:
  explicit FnThread(std::function<void(FnThread&)> body) : body_(std::move(body)) {}
  ~FnThread() override { EndThread(); }
  void Execute() override {
    ++executions;
    body_(*this);
  }
  void OnTerminate() override {
    std::lock_guard<std::mutex> guard(mutex);
    ++terminations;
    terminatedOn = std::this_thread::get_id();
  }

  std::atomic<int> executions{0};
  std::mutex mutex;
  int terminations = 0;
  std::thread::id terminatedOn;

 private:
  std::function<void(FnThread&)> body_;
};

TEST(ThClassTest, WaitForOnAnObjectNeverResumedReturnsZeroAtOnce) {
  FnThread thread([](FnThread&) {});
  // A wait that were kept would last ten minutes.
  for (uint32_t ms : {0u, 600000u}) {
    auto wait = std::async(std::launch::async, [&] { return thread.WaitFor(ms); });
    ASSERT_EQ(wait.wait_for(60s), std::future_status::ready) << ms;
    EXPECT_EQ(wait.get(), 0) << ms;
  }
  EXPECT_TRUE(thread.GetSuspended());
  EXPECT_EQ(thread.GetHandle(), -1);
  EXPECT_EQ(thread.executions, 0);
}

TEST(ThClassTest, ResumeRunsExecuteThenOnTerminateOnTheNewThread) {
  FnThread thread([](FnThread& self) { self.SetReturnValue(42); });
  thread.Resume();
  EXPECT_EQ(thread.GetHandle(), 0);
  EXPECT_EQ(thread.WaitFor(0), 42);
  EXPECT_TRUE(thread.GetSuspended());
  EXPECT_EQ(thread.executions, 1);
  std::lock_guard<std::mutex> guard(thread.mutex);
  EXPECT_EQ(thread.terminations, 1);
  EXPECT_NE(thread.terminatedOn, std::this_thread::get_id());
}

TEST(ThClassTest, ResumeAfterTheEndRunsExecuteAgainWithTerminatedCleared) {
  std::atomic<int> sawTerminated{0};
  FnThread thread([&](FnThread& self) {
    if (self.GetTerminated()) ++sawTerminated;
  });
  for (int round = 1; round <= 3; ++round) {
    thread.Terminate();
    thread.Resume();
    thread.WaitFor(0);
    EXPECT_EQ(thread.executions, round);
  }
  EXPECT_EQ(sawTerminated, 0);
}

TEST(ThClassTest, ResumeWhileRunningMakesNoSecondThread) {
  FnThread thread([](FnThread& self) {
    while (!self.GetTerminated()) self.SleepUnlessTerminated(10000);
  });
  thread.Resume();
  pthread_t first = thread.GetThreadID();
  thread.Resume();
  thread.Resume();
  EXPECT_TRUE(pthread_equal(first, thread.GetThreadID()));
  thread.Terminate();
  thread.WaitFor(5000);
  EXPECT_TRUE(thread.GetSuspended());
  EXPECT_EQ(thread.executions, 1);
}

TEST(ThClassTest, TerminateWakesASleepingBodyPromptly) {
  FnThread thread([](FnThread& self) {
    while (!self.SleepUnlessTerminated(600000)) {
    }
    self.SetReturnValue(7);
  });
  thread.Resume();
  ASSERT_TRUE(WaitUntil([&] { return thread.executions == 1; }, 60000));
  thread.Terminate();
  // The body ended well within its ten-minute sleep.
  EXPECT_EQ(thread.WaitFor(60000), 7);
  EXPECT_TRUE(thread.GetSuspended());
}

// A body that ignores Terminate and touches nothing of its object once started,
// so it may outlive the object's subclass part until it is cancelled.
class Stubborn : public ThClass {
 public:
  explicit Stubborn(std::atomic<int>* beats) : beats_(beats) {}
  void Execute() override {
    std::atomic<int>* beats = beats_;
    SetReturnValue(5);
    for (;;) {
      ++*beats;
      Delay(2);
    }
  }

 private:
  std::atomic<int>* beats_;
};

bool StaysStill(const std::atomic<int>& beats) {
  int before = beats;
  Delay(100);
  return beats == before;
}

TEST(ThClassTest, WaitForWithALimitReturnsAfterItWhileTheThreadIgnoresTerminate) {
  std::atomic<int> beats{0};
  Stubborn thread(&beats);
  thread.Resume();
  ASSERT_TRUE(WaitUntil([&] { return beats > 0; }, 60000));
  thread.Terminate();
  auto start = Clock::now();
  // The body never ends: a wait that ignored its limit would never return.
  auto wait = std::async(std::launch::async, [&] { return thread.WaitFor(500); });
  ASSERT_EQ(wait.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(wait.get(), 5);
  EXPECT_GE(MsSince(start), 490);
  // Still running: the wait neither cancelled the thread nor waited for its cancelling.
  EXPECT_FALSE(thread.GetSuspended());
  EXPECT_FALSE(StaysStill(beats));
  thread.Kill();
  EXPECT_TRUE(thread.GetSuspended());
  EXPECT_TRUE(StaysStill(beats));
}

TEST(ThClassTest, KillCancelsTheThreadAndRunsOnTerminateOnTheCaller) {
  std::atomic<int> beats{0};
  FnThread thread([&](FnThread&) {
    for (;;) {
      ++beats;
      Delay(2);
    }
  });
  thread.Resume();
  ASSERT_TRUE(WaitUntil([&] { return beats > 0; }, 60000));
  thread.Kill();
  EXPECT_TRUE(thread.GetSuspended());
  EXPECT_TRUE(thread.GetTerminated());
  EXPECT_TRUE(StaysStill(beats));
  std::lock_guard<std::mutex> guard(thread.mutex);
  EXPECT_EQ(thread.terminations, 1);
  EXPECT_EQ(thread.terminatedOn, std::this_thread::get_id());
}

TEST(ThClassTest, DestroyingAThreadThatIgnoresTerminateCancelsItAfterTenSeconds) {
  std::atomic<int> beats{0};
  auto thread = std::make_unique<Stubborn>(&beats);
  thread->Resume();
  ASSERT_TRUE(WaitUntil([&] { return beats > 0; }, 60000));
  auto start = Clock::now();
  auto destroy = std::async(std::launch::async, [&] { thread.reset(); });
  ASSERT_EQ(destroy.wait_for(120s), std::future_status::ready) << "destruction waited for ever";
  EXPECT_GE(MsSince(start), 9900);
  EXPECT_TRUE(StaysStill(beats));
}

TEST(ThClassTest, ResumeAfterKillStartsAFreshThread) {
  std::atomic<int> beats{0};
  Stubborn thread(&beats);
  thread.Resume();
  ASSERT_TRUE(WaitUntil([&] { return beats > 0; }, 60000));
  thread.Kill();
  ASSERT_TRUE(StaysStill(beats));
  thread.Resume();
  EXPECT_FALSE(thread.GetTerminated());
  EXPECT_TRUE(WaitUntil([&] { return !StaysStill(beats); }, 60000));
  thread.EndThread(100);
  EXPECT_TRUE(thread.GetSuspended());
  EXPECT_TRUE(StaysStill(beats));
}

TEST(ThClassTest, SetPriorityAppliesOnlyToARunningThread) {
  FnThread thread([](FnThread& self) {
    while (!self.SleepUnlessTerminated(10000)) {
    }
  });
  thread.SetPriority(tpHighest);
  EXPECT_EQ(thread.GetPriority(), tpNormal);

  thread.Resume();
  int low = sched_get_priority_min(SCHED_FIFO);
  int step = (sched_get_priority_max(SCHED_FIFO) - low) / 6;
  struct Case {
    int value;
    int policy;
    int priority;
  } cases[] = {
      {3, SCHED_OTHER, 0},
      {9, SCHED_OTHER, 0},
      {1, SCHED_FIFO, low + step},
      {5, SCHED_FIFO, low + 5 * step},
      {6, SCHED_FIFO, sched_get_priority_max(SCHED_FIFO)},
      {3, SCHED_OTHER, 0},
  };
  for (const auto& c : cases) {
    thread.SetPriority(static_cast<ThreadPriority>(c.value));
    EXPECT_EQ(thread.GetPriority(), c.value);
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(thread.GetThreadID(), &policy, &param), 0);
    // Without the privilege the system refuses real-time policies; whatever it
    // accepted must be the mapped value.
    if (policy == SCHED_FIFO) {
      EXPECT_EQ(c.policy, SCHED_FIFO) << c.value;
      EXPECT_EQ(param.sched_priority, c.priority) << c.value;
    } else if (c.policy == SCHED_OTHER) {
      EXPECT_EQ(policy, SCHED_OTHER) << c.value;
    }
  }
}

// ---------------------------------------------------------------------------
// TmrClass

// Records the ticks of its calls; the work of each call is the test's.
class Recorder : public TmrClass {
 public:
  explicit Recorder(std::function<void(Recorder&)> work = {}) : work_(std::move(work)) {}
  ~Recorder() override { EndThread(); }

  void OnTimer() override {
    if (++inside > 1) overlapped = true;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ticks_.push_back(GetMonotonicTick());
      threads_.push_back(pthread_self());
    }
    if (work_) work_(*this);
    --inside;
  }

  size_t Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ticks_.size();
  }
  // The monotonic tick of call i (the test's clock, when one is installed).
  uint32_t Tick(size_t i) {
    std::lock_guard<std::mutex> guard(mutex_);
    return ticks_.at(i);
  }
  pthread_t CallThread(size_t i) {
    std::lock_guard<std::mutex> guard(mutex_);
    return threads_.at(i);
  }
  bool WaitCalls(size_t n, int ms) {
    return WaitUntil([&] { return Count() >= n; }, ms);
  }
  // Waits until n calls have come and ended.
  bool WaitCallsEnded(size_t n, int ms) {
    return WaitUntil([&] { return Count() >= n && inside == 0; }, ms);
  }

  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

 private:
  std::function<void(Recorder&)> work_;
  std::mutex mutex_;
  std::vector<uint32_t> ticks_;
  std::vector<pthread_t> threads_;
};

// With a ManualClock the timer thread's deadline only passes when the test moves the
// clock: a call that would come later than it should never comes, and one that comes
// carries the tick the test set. Between moves the thread sleeps at most the interval it
// was given (the remaining time it saw); this lets it look at the clock once more.
void LetTheTimerLook(uint32_t interval) { Delay(interval + 200); }

// Moves the clock to one tick before `due`, checks that the timer has made only `calls`
// calls by then, moves it to `due` and waits for the next call, which must carry `due`.
void ExpectNextCallAt(ManualClock& clock, Recorder& timer, uint32_t due, uint32_t interval, size_t calls,
                      const std::string& what) {
  clock.SetTick(due - 1);
  LetTheTimerLook(interval);
  EXPECT_EQ(timer.Count(), calls) << what << ": early";
  clock.SetTick(due);
  ASSERT_TRUE(timer.WaitCallsEnded(calls + 1, 60000)) << what << ": not at its tick";
  EXPECT_EQ(timer.Tick(calls), due) << what;
}

TEST(Timer, IntervalCountsFromTheEndOfTheLongCall) {
  ManualClock clock;
  ClockScope scope(&clock);
  clock.SetTick(0);
  // Each call lasts 300 ms of the test's clock.
  Recorder timer([&](Recorder&) { clock.Advance(300); });
  timer.Start(1000);
  for (size_t i = 0; i < 3; ++i) ExpectNextCallAt(clock, timer, 1000 + 1300 * i, 1000, i, "call " + std::to_string(i));
  EXPECT_FALSE(timer.overlapped);
}

TEST(Timer, OnTimerRunsOnTheTimersOwnThread) {
  Recorder timer;
  timer.Start(20);
  ASSERT_TRUE(timer.WaitCalls(3, 10000));
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(pthread_equal(timer.CallThread(i), timer.GetThread()->GetThreadID()));
}

TEST(Timer, FirstCallComesOneIntervalAfterStart) {
  ManualClock clock;
  ClockScope scope(&clock);
  clock.SetTick(100);
  Recorder timer;
  EXPECT_FALSE(timer.IsStarted());
  timer.Start(300);
  EXPECT_TRUE(timer.IsStarted());
  ExpectNextCallAt(clock, timer, 400, 300, 0, "first call");
}

TEST(Timer, StartOnAStartedTimerChangesNothing) {
  ManualClock clock;
  ClockScope scope(&clock);
  clock.SetTick(5000);
  Recorder timer;
  timer.Start(1000);
  pthread_t thread = timer.GetThread()->GetThreadID();
  clock.SetTick(5500);
  timer.Start();
  EXPECT_TRUE(pthread_equal(thread, timer.GetThread()->GetThreadID()));
  // A restarted interval would end at 6500.
  ExpectNextCallAt(clock, timer, 6000, 1000, 0, "first call");
}

TEST(Timer, StopPausesAndStartGivesTheNextCallOneFullIntervalLater) {
  ManualClock clock;
  ClockScope scope(&clock);
  clock.SetTick(0);
  Recorder timer;
  timer.Start(1000);
  clock.SetTick(600);
  timer.Stop();
  EXPECT_FALSE(timer.IsStarted());
  clock.SetTick(1300);  // past the deadline of the first start
  LetTheTimerLook(1000);
  EXPECT_EQ(timer.Count(), 0u);
  timer.Start();
  ExpectNextCallAt(clock, timer, 2300, 1000, 0, "after the restart");
}

TEST(Timer, SetIntervalOnAStartedTimerFiresThatLongAfterTheCall) {
  ManualClock clock;
  ClockScope scope(&clock);
  clock.SetTick(0);
  Recorder timer;
  timer.Start(1000);
  clock.SetTick(700);
  timer.SetInterval(500);
  EXPECT_TRUE(timer.IsStarted());
  EXPECT_EQ(timer.GetInterval(), 500u);
  // The old deadline (1000) passes on the way.
  ExpectNextCallAt(clock, timer, 1200, 1000, 0, "first call");
  ExpectNextCallAt(clock, timer, 1700, 500, 1, "second call");
}

TEST(Timer, ZeroKeepsTheInterval) {
  Recorder timer;
  EXPECT_EQ(timer.GetInterval(), 1000u);
  timer.SetInterval(0);
  EXPECT_EQ(timer.GetInterval(), 1000u);
  timer.SetInterval(250);
  timer.Start(0);
  EXPECT_EQ(timer.GetInterval(), 250u);
  EXPECT_TRUE(timer.IsStarted());
  timer.Stop();
  timer.SetInterval(400);
  EXPECT_FALSE(timer.IsStarted());
  EXPECT_EQ(timer.GetInterval(), 400u);
}

TEST(Timer, WallClockJumpsNeitherFireItEarlyNorLate) {
  ManualClock clock;
  ClockScope scope(&clock);
  struct Case {
    const char* what;
    int64_t jumpUs;
  } cases[] = {{"an hour forward", 3600000000ll}, {"an hour back", -3600000000ll}};
  for (const auto& c : cases) {
    clock.wall = 1700000000000000ull;
    clock.SetTick(0);
    Recorder timer;
    timer.Start(1000);
    clock.SetTick(300);
    clock.wall += c.jumpUs;
    ExpectNextCallAt(clock, timer, 1000, 1000, 0, c.what);
  }
}

TEST(Timer, TheMonotonicTickWrapNeitherFiresItEarlyNorLate) {
  ManualClock clock;
  ClockScope scope(&clock);
  for (uint32_t below : {1u, 300u, 999u, 1000u}) {
    const uint32_t start = 0u - below;
    clock.SetTick(start);
    Recorder timer;
    timer.Start(1000);
    ExpectNextCallAt(clock, timer, start + 1000, 1000, 0, "first call, " + std::to_string(below) + " below the wrap");
    ExpectNextCallAt(clock, timer, start + 2000, 1000, 1, "second call, " + std::to_string(below) + " below the wrap");
    EXPECT_LT(GetMonotonicTick(), 0x80000000u) << "the tick has wrapped";
  }
}

TEST(Timer, DestroyingEndsTheThreadPromptly) {
  struct Case {
    const char* what;
    bool start;
    bool stopAgain;
  } cases[] = {{"never started", false, false},
               {"started, waiting for a long deadline", true, false},
               {"stopped, thread idle", true, true}};
  for (const auto& c : cases) {
    auto timer = std::make_unique<Recorder>();
    if (c.start) timer->Start(600000);
    if (c.stopAgain) timer->Stop();
    // Waiting for the deadline would take ten minutes.
    auto destroy = std::async(std::launch::async, [&] { timer.reset(); });
    ASSERT_EQ(destroy.wait_for(60s), std::future_status::ready) << c.what;
  }
}

TEST(Timer, ALongOnTimerSeesGetTerminatedAndDestructionWaitsForIt) {
  std::atomic<bool> sawTerminated{false};
  auto timer = std::make_unique<Recorder>([&](Recorder& self) {
    TimeOutClass limit;
    limit.Start(600000);
    while (!self.GetTerminated() && !limit.IsTimeOut()) Delay(5);
    sawTerminated = self.GetTerminated();
  });
  timer->Start(10);
  ASSERT_TRUE(WaitUntil([&] { return timer->inside == 1; }, 60000));
  // Without the terminate flag the call would run for ten minutes.
  auto destroy = std::async(std::launch::async, [&] { timer.reset(); });
  ASSERT_EQ(destroy.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(sawTerminated);
}

TEST(Timer, StopFromInsideOnTimerEndsTheCalls) {
  Recorder timer([](Recorder& self) {
    if (self.Count() == 2) self.Stop();
  });
  timer.Start(20);
  ASSERT_TRUE(timer.WaitCalls(2, 10000));
  Delay(200);
  EXPECT_EQ(timer.Count(), 2u);
  EXPECT_FALSE(timer.IsStarted());
  timer.Start();
  EXPECT_TRUE(timer.WaitCalls(3, 10000));
}

}  // namespace
