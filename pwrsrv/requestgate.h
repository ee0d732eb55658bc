// The one-request-at-a-time lock of the request server (TCPIPSrv).
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The one-request-at-a-time lock of a server. Waiting requests are woken in turn, quick
// ones before the others and each kind in the order it came: a request that leaves
// wakes only the one whose turn it is. A free lock is taken at once, by a request that
// arrives as well as by the one woken, except that no slow request passes waiting quick
// ones, and a waiting slow request is passed by at most kMostPasses requests (quick
// ones, or slow ones that came later), counted from its arrival, after which it goes
// next. The holder may lend the lock to quick requests while it waits for something
// slow (Lend): they enter and leave meanwhile, the others keep waiting, and once its
// wait is over the holder has the lock back before any further request.
//
// Everything a request needs to decide whether it may take the lock is one atomic word
// (held, lent, taken back, passes, the requests waiting of each kind): a request arrives
// (takes the lock or counts as waiting) in one atomic step, and a woken request takes
// it in one more, without the inner mutex. The mutex keeps only the queues, whose front
// is woken through a semaphore of its own. A lock nobody waits for is taken and left
// with one atomic operation each. A poll that finds the lock held, and a waiter woken
// that finds it taken again, look at it for a moment (kLooks), counted as waiting,
// before they sleep.
class RequestGate {
  // The lock of the queues: held for a few instructions at a time and never while
  // anyone sleeps, so a thread that finds it held spins, then yields, rather than
  // sleeping in the kernel.
  class QueueLock {
   public:
    void lock();
    void unlock() { held_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> held_{false};
  };

 public:
  static constexpr uint32_t kMostPasses = 4;
  // How many times a waiter looks again at a held lock before it sleeps, each after
  // kPausesPerLook pauses of the processor: about 15 us in all on the machine measured.
  static constexpr int kLooks = 150, kPausesPerLook = 4;
  RequestGate() = default;
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;
  void Enter(bool quick);
  void Leave();
  // Runs wait with the lock lent as above and returns its result. Only a holder that
  // entered on this thread lends; from any other thread wait simply runs.
  int Lend(const std::function<int()>& wait);
  // Threads waiting for the lock (a lender taking it back included).
  size_t GetWaiting();
  // Test seams, run without the gate's inner mutex held: the wake hook on a waiting
  // thread each time it is woken, before it looks at the lock; the arrive hook on a
  // request that found the lock not free for it, right after it counts as waiting and
  // before it joins the queue (a poll: before it looks at the lock for a moment).
  void SetWakeHook(std::function<void()> hook);
  void SetArriveHook(std::function<void(bool quick)> hook);

 private:
  struct Waiter {
    Waiter() { sem_init(&turn, 0, 0); }
    ~Waiter() { sem_destroy(&turn); }
    sem_t turn;
    // Set (and turn posted) when it is its turn; cleared by the waiter when it looks.
    std::atomic<bool> woken{false};
    // It took the lock: its place in the queue is dropped by the next one under mutex_.
    std::atomic<bool> done{false};
    bool quick = false;
    uint64_t arrival = 0;  // a slow request's place in the arrival count
  };
  // The state word: the lock is held; lent to quick requests; the lender waits to take
  // it back (nobody else takes it); passes of the first slow request waiting (0 while
  // none waits); quick requests waiting; slow requests waiting; and the slow requests'
  // arrival count, whose value at its arrival orders a slow request among the others.
  static constexpr uint64_t kBusy = 1, kLent = 2, kReclaim = 4, kFlags = 7;
  static constexpr int kPassShift = 3, kQuickShift = 6, kSlowShift = 24, kArrivalShift = 42;
  static constexpr uint64_t kPassOne = uint64_t{1} << kPassShift, kQuickOne = uint64_t{1} << kQuickShift,
                            kSlowOne = uint64_t{1} << kSlowShift, kArrivalOne = uint64_t{1} << kArrivalShift;
  static constexpr uint64_t kCountMask = (uint64_t{1} << 18) - 1, kArrivalMask = (uint64_t{1} << 22) - 1;
  // Everything but the arrival count: the lock is free for anyone when it is 0.
  static constexpr uint64_t kLowMask = kArrivalOne - 1;
  static uint64_t Passes(uint64_t s) { return (s >> kPassShift) & 7; }
  static uint64_t QuickWaiting(uint64_t s) { return (s >> kQuickShift) & kCountMask; }
  static uint64_t SlowWaiting(uint64_t s) { return (s >> kSlowShift) & kCountMask; }
  static uint64_t Arrivals(uint64_t s) { return s >> kArrivalShift; }
  // Whether a request that just came may take the lock in state s.
  static bool ArrivalMayTake(uint64_t s, bool quick);
  // Whether the waiter woken (first in turn of its kind) may take it in state s.
  static bool WaiterMayTake(uint64_t s, bool quick);
  // s with the lock taken by a request that came (waiter false) or by the waiter woken,
  // counting a pass of the first slow request waiting.
  static uint64_t Taken(uint64_t s, bool quick, bool waiter);
  // s without one waiter of that kind; the first slow one's passes start again when it
  // was the first slow one or the last.
  static uint64_t Uncounted(uint64_t s, bool quick, bool firstSlow);

  // The slow ways of Enter and Leave. Settle: Enter set the lock held in state prior,
  // in which it was free but not for anyone; true when this request keeps it.
  bool Settle(uint64_t prior, bool quick);
  void EnterQueued(bool quick, uint64_t seen);
  void LeaveQueued();
  // Waits until me is woken, then runs the wake hook (a cancellation point).
  void WaitWoken(Waiter& me);
  // The take of a request counted as waiting (a woken waiter, a poll that just came):
  // true once it holds the lock, looking up to looks more times while the lock is held
  // by someone it may follow.
  bool TakeAsWaiter(bool quick, int looks);
  // Under mutex_: drops the places of waiters that took the lock from the queues' fronts.
  void DropTaken();
  // Under mutex_: a waiter record to wait on (given back to free_ once its place is dropped).
  Waiter& TakeWaiter();
  // Under mutex_: wakes the waiter whose turn it is when the lock is free (its turn
  // posted unless it was woken already and has not looked yet).
  void WakeNext();
  // Under mutex_: the first quick waiter that has not taken the lock, if any.
  Waiter* FirstQuickInTurn();
  // Under mutex_: leaves the queue without the lock (a cancelled wait) and wakes the next.
  void Withdraw(Waiter& me);
  // Under mutex_: takes the lent lock back for the lender, waiting when a quick request
  // holds it.
  void Reclaim(std::unique_lock<QueueLock>& lock);

  std::atomic<uint64_t> state_{0};
  // The thread that took the lock last.
  std::atomic<std::thread::id> holder_{};
  QueueLock mutex_;
  // Slow arrivals that have joined others_ (or given up before): those after it in the
  // arrival count have yet to join.
  uint64_t joined_ = 0;
  Waiter* reclaimer_ = nullptr;
  std::deque<Waiter*> quick_, others_;
  // Every waiter record the gate made, and those not in use: a record outlives the wait
  // it served, so that a notification that comes late never reaches freed memory.
  std::vector<std::unique_ptr<Waiter>> waiters_;
  std::vector<Waiter*> free_;
  std::atomic<bool> hooked_{false};
  std::function<void()> wakeHook_;
  std::function<void(bool)> arriveHook_;
};
