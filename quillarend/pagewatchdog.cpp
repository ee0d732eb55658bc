/*
 * A timer on the owner's thread stamps the time at each beat, and a second thread compares the
 * stamp with the clock; one that is too old, with another site noted at the last beat, leads to
 * end_.
 */
#include "pagewatchdog.h"

#include <QtCore/QTimer>

#include <chrono>

namespace {
constexpr int kBeatMs = 200;

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

PageWatchdog::PageWatchdog(std::function<bool()> anotherSite, int boundMs, std::function<void()> end,
                           QObject* parent)
    : QObject(parent), anotherSite_(std::move(anotherSite)), boundMs_(boundMs), end_(std::move(end)),
      lastBeatMs_(nowMs()) {
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] { beat(); });
  timer_->start(kBeatMs);
  // Started last, since watch reads the members set before it.
  thread_ = std::thread([this] { watch(); });
}

PageWatchdog::~PageWatchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so that watch cannot miss the wake-up between testing stop_ and
    // sleeping.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void PageWatchdog::beat() {
  anotherSiteAtBeat_ = anotherSite_();
  lastBeatMs_ = nowMs();
}

void PageWatchdog::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::milliseconds(kBeatMs), [this] { return stop_; })) {
    if (anotherSiteAtBeat_ && nowMs() - lastBeatMs_ > boundMs_) {
      lock.unlock();
      end_();
      return;
    }
  }
}
