// The number of threads of the calling process, for tests that show a part ends every
// thread it started. Header-only, like testfiles.h, for tests that do not link korinst.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace korinst {

// Threads of this process now. A thread started and joined first makes a sanitizer start
// its own helper thread, which would otherwise appear between two counts.
inline int OwnThreadCount() {
  pid_t helper = 0;
  std::thread([&helper] { helper = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
  // A joined thread stays listed for a moment while the kernel releases it.
  const std::string helperTask = "/proc/self/task/" + std::to_string(helper);
  for (int i = 0; i < 1000 && access(helperTask.c_str(), F_OK) == 0; ++i) usleep(1000);
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

}  // namespace korinst
