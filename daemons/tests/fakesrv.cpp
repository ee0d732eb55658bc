// A service library for the daemon host tests. Every call appends a line to
// $FAKESRV_JOURNAL, or to "fakesrv.journal" in the working directory (which
// shows where the host runs): "SrvStart cwd=<dir>" and "SrvStop held=<0|1>".
// FAKESRV_START_RESULT=0 makes SrvStart fail (it still stores its object, as
// pwrsrv does); FAKESRV_START_DELAY_MS holds SrvStart back that long.
// FAKESRV_THREAD=1 gives the service a thread of its own, named "fakesrv.wait",
// that waits until SrvStop (as the real services' timer threads do), so a signal
// can be sent to it.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

void Journal(const std::string& line) {
  const char* path = std::getenv("FAKESRV_JOURNAL");
  const int fd = open(path && *path ? path : "fakesrv.journal",
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) < 0) {
  }
  close(fd);
}

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

struct Service {
  int marker = 42;
  std::mutex mutex;
  std::condition_variable stopAsked;
  bool stop = false;
  std::thread waiter;
};

// Waits on a condition variable, as the real services' timer threads do between ticks.
void StartWaiter(Service& service) {
  service.waiter = std::thread([&service] {
    pthread_setname_np(pthread_self(), "fakesrv.wait");
    std::unique_lock<std::mutex> lock(service.mutex);
    service.stopAsked.wait(lock, [&service] { return service.stop; });
  });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int SrvStart(void** handle) {
  if (!handle) return 0;
  if (const int delay = EnvInt("FAKESRV_START_DELAY_MS", 0)) usleep(static_cast<useconds_t>(delay) * 1000);
  char cwd[4096] = "";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  Journal(std::string("SrvStart cwd=") + cwd);
  if (!*handle) {
    auto* service = new Service;
    if (EnvInt("FAKESRV_THREAD", 0)) StartWaiter(*service);
    *handle = service;
  }
  return EnvInt("FAKESRV_START_RESULT", 1);
}

#ifndef FAKESRV_NO_STOP
extern "C" __attribute__((visibility("default"))) int SrvStop(void** handle) {
  if (!handle) return 0;
  auto* service = static_cast<Service*>(*handle);
  Journal(std::string("SrvStop held=") + (service && service->marker == 42 ? "1" : "0"));
  if (service && service->waiter.joinable()) {
    {
      std::lock_guard<std::mutex> lock(service->mutex);
      service->stop = true;
    }
    service->stopAsked.notify_one();
    service->waiter.join();
  }
  delete service;
  *handle = nullptr;
  return 1;
}
#endif
