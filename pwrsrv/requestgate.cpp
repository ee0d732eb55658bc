#include "requestgate.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>

namespace {

// Whether arrival a came before arrival b in the wrapping 22-bit arrival count (fewer
// slow requests wait at once than half its range).
bool ArrivedBefore(uint64_t a, uint64_t b) { return ((b - a) & ((uint64_t{1} << 22) - 1)) - 1 < (uint64_t{1} << 21); }

// A moment of a busy wait, easy on the core's sibling.
void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void RequestGate::QueueLock::lock() {
  for (int round = 0; held_.exchange(true, std::memory_order_acquire); ++round) {
    while (held_.load(std::memory_order_relaxed)) {
      if (round < 16) {
        Pause();
      } else {
        sched_yield();
      }
      ++round;
    }
  }
}

bool RequestGate::ArrivalMayTake(uint64_t s, bool quick) {
  if (s & (kBusy | kReclaim)) return false;
  if (s & kLent) return quick;
  if (SlowWaiting(s) != 0 && Passes(s) >= kMostPasses) return false;
  return quick || QuickWaiting(s) == 0;
}

bool RequestGate::WaiterMayTake(uint64_t s, bool quick) {
  if (s & (kBusy | kReclaim)) return false;
  if (s & kLent) return quick;
  // The slow request woken is the first that came: passed often enough, it goes next.
  if (!quick) return Passes(s) >= kMostPasses || QuickWaiting(s) == 0;
  return SlowWaiting(s) == 0 || Passes(s) < kMostPasses;
}

uint64_t RequestGate::Taken(uint64_t s, bool quick, bool waiter) {
  uint64_t next = s | kBusy;
  if (waiter) next -= quick ? kQuickOne : kSlowOne;
  // Polls let in while the lock is lent do not count.
  if (s & kLent) return next;
  uint64_t passes = std::min<uint64_t>(Passes(s) + 1, kMostPasses);
  if (SlowWaiting(next) == 0 || (waiter && !quick)) passes = 0;
  return (next & ~(7 * kPassOne)) | passes * kPassOne;
}

uint64_t RequestGate::Uncounted(uint64_t s, bool quick, bool firstSlow) {
  uint64_t next = s - (quick ? kQuickOne : kSlowOne);
  if (firstSlow || SlowWaiting(next) == 0) next &= ~(7 * kPassOne);
  return next;
}

void RequestGate::Enter(bool quick) {
  // A free lock is taken at once, as a plain mutex is: handing it to a sleeping waiter
  // would leave it idle until that thread runs, and a loaded machine then serves far
  // fewer requests. One read-modify-write, as a plain mutex's, that sets the held bit
  // and gives back only that bit (a bit test-and-set: a read-modify-write that gave back
  // the whole word is a load and a compare-and-swap, which fetches the contended word
  // twice). The word is then this core's, and a load of it costs nothing; with nobody
  // waiting that takes the lock. Requests that came after the set and saw the lock held
  // count as waiting in it already: this one treats them as waiting before it.
  if (!(state_.fetch_or(kBusy, std::memory_order_acquire) & kBusy)) {
    const uint64_t now = state_.load(std::memory_order_relaxed);
    if ((now & kLowMask) == kBusy) {
      holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
      return;
    }
    if (Settle(now & ~kBusy, quick)) return;
  }
  EnterQueued(quick, state_.load(std::memory_order_relaxed));
}

bool RequestGate::Settle(uint64_t prior, bool quick) {
  // The lock was free but others wait for it (or it is lent, or the lender takes it
  // back): this request set it held, and keeps it when the rules let an arrival have
  // it, counted as an arrival's take; otherwise it lets it go again, wakes whoever a
  // leaving request would have woken, and waits as any arrival.
  if (!(prior & kReclaim) && ArrivalMayTake(prior, quick)) {
    uint64_t s = state_.load();
    while (!state_.compare_exchange_weak(s, Taken(s & ~kBusy, quick, false))) {
    }
    holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  LeaveQueued();
  return false;
}

void RequestGate::EnterQueued(bool quick, uint64_t seen) {
  // Arrival: the lock taken when the rules let this request have it, otherwise the
  // request counted as waiting, in one atomic step. From then on every request that
  // takes the lock counts as a pass of it until it has joined the queue.
  uint64_t s = seen;
  for (;;) {
    if (ArrivalMayTake(s, quick)) {
      if (state_.compare_exchange_weak(s, Taken(s, quick, false))) {
        holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return;
      }
    } else if (state_.compare_exchange_weak(s, s + (quick ? kQuickOne : kSlowOne + kArrivalOne))) {
      break;
    }
  }
  // A connection thread cancelled before it joins the queue (a stop) is no longer
  // counted; the guard's destructor runs under the re-taken lock.
  struct Arrived {
    RequestGate& gate;
    bool quick;
    bool armed = true;
    ~Arrived() {
      if (!armed) return;
      std::lock_guard<QueueLock> lock(gate.mutex_);
      if (!quick) ++gate.joined_;
      uint64_t state = gate.state_.load();
      while (!gate.state_.compare_exchange_weak(state, Uncounted(state, quick, false))) {
      }
      gate.WakeNext();
    }
  } arrived{*this, quick};
  if (hooked_.load(std::memory_order_relaxed)) {
    std::function<void(bool)> hook;
    {
      std::lock_guard<QueueLock> lock(mutex_);
      hook = arriveHook_;
    }
    if (hook) hook(quick);
  }
  // A poll, counted as waiting (so no slow request passes it meanwhile), looks at a lock
  // held by someone it may follow for a moment before it sleeps: a request holds the
  // lock for microseconds, and the wake-up of a sleeping thread takes far longer on a
  // busy machine, while the lock is taken again and again by the threads that run.
  if (quick && TakeAsWaiter(true, kLooks)) {
    arrived.armed = false;
    holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return;
  }
  std::unique_lock<QueueLock> lock(mutex_);
  DropTaken();
  Waiter& me = TakeWaiter();
  me.quick = quick;
  if (quick) {
    quick_.push_back(&me);
  } else {
    // In the order of arrival, which is the order of joining but for a few that came
    // at once.
    me.arrival = Arrivals(s);
    auto at = others_.end();
    while (at != others_.begin() && ArrivedBefore(me.arrival, (*(at - 1))->arrival)) --at;
    others_.insert(at, &me);
    ++joined_;
  }
  arrived.armed = false;
  WakeNext();
  lock.unlock();
  // Woken when it is first in turn and the lock is free; a request that came meanwhile
  // may have taken it, and then this one waits for the next wake-up.
  struct Cancelled {
    RequestGate& gate;
    Waiter& me;
    bool armed = true;
    ~Cancelled() {
      if (!armed) return;
      std::lock_guard<QueueLock> held(gate.mutex_);
      gate.Withdraw(me);
    }
  } cancelled{*this, me};
  WaitWoken(me);
  for (;;) {
    // Woken, it looks for a moment while the lock is held by someone it may follow,
    // still woken, so that a Leave meanwhile does not post it again; then it is no
    // longer woken, looks once more (a Leave after that look wakes it again) and sleeps.
    if (TakeAsWaiter(quick, kLooks)) break;
    me.woken.store(false);
    if (TakeAsWaiter(quick, 0)) break;
    WaitWoken(me);
  }
  cancelled.armed = false;
  holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  me.done.store(true, std::memory_order_release);
}

bool RequestGate::TakeAsWaiter(bool quick, int looks) {
  uint64_t s = state_.load();
  for (int look = 0;; ++look) {
    while (WaiterMayTake(s, quick)) {
      if (state_.compare_exchange_weak(s, Taken(s, quick, true))) return true;
    }
    if (look >= looks || !WaiterMayTake(s & ~kBusy, quick)) return false;
    // A few pauses between looks: every look fetches the word the holder must write
    // to leave.
    for (int i = 0; i < kPausesPerLook; ++i) Pause();
    s = state_.load(std::memory_order_relaxed);
  }
}

void RequestGate::WaitWoken(Waiter& me) {
  while (sem_wait(&me.turn) != 0 && errno == EINTR) {
  }
  if (hooked_.load(std::memory_order_relaxed)) {
    std::function<void()> hook;
    {
      std::lock_guard<QueueLock> lock(mutex_);
      hook = wakeHook_;
    }
    if (hook) hook();
  }
}

void RequestGate::Leave() {
  // One read-modify-write that gives back the whole word (an exchange-and-add: the held
  // bit is set, so taking one off clears just that bit); the one whose turn it is is
  // woken when anyone waits.
  const uint64_t prior = state_.fetch_sub(kBusy, std::memory_order_release);
  if ((prior & kLowMask) == kBusy) return;
  std::lock_guard<QueueLock> lock(mutex_);
  WakeNext();
}

void RequestGate::LeaveQueued() {
  // Free at once for a request that comes; then the one whose turn it is is woken.
  state_.fetch_and(~kBusy);
  std::lock_guard<QueueLock> lock(mutex_);
  WakeNext();
}

void RequestGate::DropTaken() {
  for (std::deque<Waiter*>* queue : {&quick_, &others_}) {
    while (!queue->empty() && queue->front()->done.load(std::memory_order_acquire)) {
      free_.push_back(queue->front());
      queue->pop_front();
    }
  }
}

RequestGate::Waiter& RequestGate::TakeWaiter() {
  if (free_.empty()) {
    waiters_.push_back(std::make_unique<Waiter>());
    free_.push_back(waiters_.back().get());
  }
  Waiter* w = free_.back();
  free_.pop_back();
  // A wake-up that came after its last user had taken the lock is not this one's.
  while (sem_trywait(&w->turn) == 0) {
  }
  w->woken.store(false);
  w->done.store(false);
  return *w;
}

void RequestGate::WakeNext() {
  DropTaken();
  const uint64_t s = state_.load();
  if (s & kBusy) return;
  Waiter* next = nullptr;
  if (reclaimer_) {
    next = reclaimer_;
  } else if (s & kLent) {
    next = FirstQuickInTurn();
  } else {
    // A slow request is woken only once every one that came before it has joined the
    // queue, so the one woken is the first that came.
    const bool slowDue = SlowWaiting(s) != 0 && Passes(s) >= kMostPasses;
    const bool allJoined = ((Arrivals(s) - joined_) & kArrivalMask) == 0;
    if (!others_.empty() && allJoined && (slowDue || QuickWaiting(s) == 0)) {
      next = others_.front();
    } else if (!slowDue) {
      next = FirstQuickInTurn();
    }
  }
  // Posted under mutex_, so that the record is not in use by another request by then;
  // the woken thread does not need the mutex. Looked at before it is written: a waiter
  // woken already is usually about to take the lock, and a write here would take its
  // record's cache line from it just before it marks itself done.
  if (next && !next->woken.load() && !next->woken.exchange(true)) sem_post(&next->turn);
}

RequestGate::Waiter* RequestGate::FirstQuickInTurn() {
  // The one woken before may be taking the lock in this moment (a woken waiter looks at
  // it until it is free): then the next one is woken already, so that it is up and
  // looking by the time the lock is free again.
  for (Waiter* w : quick_) {
    if (!w->done.load(std::memory_order_acquire)) return w;
  }
  return nullptr;
}

void RequestGate::Withdraw(Waiter& me) {
  DropTaken();
  std::deque<Waiter*>& queue = me.quick ? quick_ : others_;
  const bool firstSlow = !me.quick && !others_.empty() && others_.front() == &me;
  queue.erase(std::find(queue.begin(), queue.end(), &me));
  free_.push_back(&me);
  uint64_t s = state_.load();
  while (!state_.compare_exchange_weak(s, Uncounted(s, me.quick, firstSlow))) {
  }
  WakeNext();
}

int RequestGate::Lend(const std::function<int()>& wait) {
  std::unique_lock<QueueLock> lock(mutex_);
  uint64_t s = state_.load();
  if (!(s & kBusy) || (s & kLent) || holder_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    lock.unlock();
    return wait();
  }
  // Lent: arrivals and woken waiters look at kLent, so that only quick ones take it.
  while (!state_.compare_exchange_weak(s, (s | kLent) & ~kBusy)) {
  }
  WakeNext();
  lock.unlock();
  // A holder cancelled in its wait (a stop) gives the lent lock up for good.
  struct GiveUp {
    RequestGate& gate;
    bool armed = true;
    ~GiveUp() {
      if (!armed) return;
      std::lock_guard<QueueLock> held(gate.mutex_);
      gate.state_.fetch_and(~kLent);
      gate.WakeNext();
    }
  } giveUp{*this};
  const int result = wait();
  giveUp.armed = false;
  lock.lock();
  Reclaim(lock);
  return result;
}

void RequestGate::Reclaim(std::unique_lock<QueueLock>& lock) {
  uint64_t s = state_.load();
  for (;;) {
    if (!(s & kBusy)) {
      if (state_.compare_exchange_weak(s, (s | kBusy) & ~kLent)) break;
    } else if (state_.compare_exchange_weak(s, s | kReclaim)) {
      // A quick request holds it: nobody else takes it once it leaves, and its Leave
      // wakes this lender first.
      Waiter& me = TakeWaiter();
      reclaimer_ = &me;
      struct Cancelled {
        RequestGate& gate;
        bool armed = true;
        ~Cancelled() {
          if (!armed) return;
          std::lock_guard<QueueLock> held(gate.mutex_);
          gate.free_.push_back(gate.reclaimer_);
          gate.reclaimer_ = nullptr;
          gate.state_.fetch_and(~(kLent | kReclaim));
          gate.WakeNext();
        }
      } cancelled{*this};
      lock.unlock();
      bool taken = false;
      while (!taken) {
        WaitWoken(me);
        // Cleared before the lender looks at the lock: a Leave after this look wakes it again.
        me.woken.store(false);
        s = state_.load();
        while (!taken && !(s & kBusy)) taken = state_.compare_exchange_weak(s, (s | kBusy) & ~(kLent | kReclaim));
      }
      cancelled.armed = false;
      lock.lock();
      reclaimer_ = nullptr;
      free_.push_back(&me);
      break;
    }
  }
  holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void RequestGate::SetWakeHook(std::function<void()> hook) {
  std::lock_guard<QueueLock> lock(mutex_);
  wakeHook_ = std::move(hook);
  hooked_ = wakeHook_ || arriveHook_;
}

void RequestGate::SetArriveHook(std::function<void(bool quick)> hook) {
  std::lock_guard<QueueLock> lock(mutex_);
  arriveHook_ = std::move(hook);
  hooked_ = wakeHook_ || arriveHook_;
}

size_t RequestGate::GetWaiting() {
  std::lock_guard<QueueLock> lock(mutex_);
  DropTaken();
  return quick_.size() + others_.size() + (reclaimer_ ? 1 : 0);
}
