/*
 * Passes jobs from the posting threads to one worker thread through a deque; a single mutex guards
 * the queue, the closing flag and each job's outcome. Worker and waiters share one condition
 * variable, so every change wakes them all and each rechecks its own condition.
 */
#include "workqueue.h"

// thread_ is declared last, so the mutex, queue and flag exist before Run touches them.
WorkQueue::WorkQueue() : thread_([this] { Run(); }) {}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

WorkQueue::Ticket WorkQueue::Post(std::function<int()> run) {
  auto ticket = std::make_shared<Job>();
  ticket->run = std::move(run);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(ticket);
  }
  changed_.notify_all();
  return ticket;
}

bool WorkQueue::Finished(const Ticket& ticket, int* result) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ticket->done && result) *result = ticket->result;
  return ticket->done;
}

int WorkQueue::Wait(const Ticket& ticket) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return ticket->done; });
  return ticket->result;
}

void WorkQueue::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, and everything handed over has run
    Ticket job = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while the job runs, so other threads can post or poll meanwhile.
    lock.unlock();
    const int result = job->run ? job->run() : 0;
    lock.lock();
    job->done = true;
    job->result = result;
    job->run = nullptr;  // what the job captured goes now, not with the last ticket
    changed_.notify_all();
  }
}
