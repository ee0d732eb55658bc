#include "runcmd.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

bool RunDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  const std::string program = FindOnPath(argv[0]);
  if (program.empty()) return false;
  // Everything the children need is prepared before fork: between fork and exec
  // a child of a threaded process may only make async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  rlimit files{};
  const long maxFd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<long>(files.rlim_cur)
                         : 1024;

  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // The intermediate child leaves at once, so the program is adopted by init
    // and no zombie is left behind.
    setsid();
    const pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    if (close_range(3, ~0u, 0) != 0)
      for (long fd = 3; fd < maxFd; ++fd) close(static_cast<int>(fd));
    execv(program.c_str(), args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
