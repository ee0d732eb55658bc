// WorkQueue: a thread of its own that runs the jobs handed to it, one at a time
// and in the order they came. The monitor keeps two: one gives the UPS commands
// (a command waits for the unit, seconds when its replies are slow or lost) and
// one writes the history logs out (a file replacement with its syncs), so that
// neither holds the 200 ms tick. The tick hands a job over and looks at its
// result at a later tick; a request thread may wait for its job.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class WorkQueue {
 public:
  // One job handed over; its result once it ran.
  struct Job {
    std::function<int()> run;
    bool done = false;
    int result = 0;
  };
  using Ticket = std::shared_ptr<Job>;

  // Starts the thread (std::system_error when it cannot be created).
  WorkQueue();
  // Runs every job already handed over, then ends the thread.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues run behind the jobs already there; any thread.
  Ticket Post(std::function<int()> run);
  // Whether the job ran, and then its result; never waits.
  bool Finished(const Ticket& ticket, int* result = nullptr);
  // Waits until the job ran; its result.
  int Wait(const Ticket& ticket);

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Ticket> queue_;
  bool closing_ = false;
  std::thread thread_;
};
