// The window's watchdog: a page's script runs on the window's thread, and a
// page that never gives it back (a busy loop, a synchronous request that is
// never answered) holds every window of the process, close requests
// included. A thread of its own watches the window's thread beat; when it has
// been held past the bound while a page of another site was in the window or
// on its way there, the process ends (its root child, if any, ends as its
// input closes, as when the window process goes). The shell's own pages are
// left to finish whatever they wait for.
#ifndef QUILLAREND_PAGEWATCHDOG_H
#define QUILLAREND_PAGEWATCHDOG_H

#include <QtCore/QObject>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class QTimer;

class PageWatchdog : public QObject {
 public:
  // anotherSite is asked on the window's thread at every beat; end runs on the
  // watchdog's thread when the bound has passed (it must not return).
  PageWatchdog(std::function<bool()> anotherSite, int boundMs, std::function<void()> end, QObject* parent);
  ~PageWatchdog() override;
  PageWatchdog(const PageWatchdog&) = delete;
  PageWatchdog& operator=(const PageWatchdog&) = delete;

 private:
  void beat();
  void watch();

  std::function<bool()> anotherSite_;
  const int boundMs_;
  std::function<void()> end_;
  QTimer* timer_ = nullptr;
  std::atomic<long long> lastBeatMs_;
  std::atomic<bool> anotherSiteAtBeat_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

namespace pagewatchdog {
// How long a page of another site may hold the window's thread.
constexpr int kBoundMs = 15000;
}  // namespace pagewatchdog

#endif  // QUILLAREND_PAGEWATCHDOG_H
