// Processes of an ordinary user (uid 65534; the caller runs as root) that connect to a
// loopback port as fast as they can, for the tests and benchmarks of a server's
// admission under a connect flood. Each process connects non-blocking from addresses
// 127.<n+10>.x.y; even ones close each socket at once, odd ones hold up to 100 open
// before closing them. They stop when the object goes or after floodMs, whichever
// comes first (and are killed by an alarm 30 s after that at the latest). The second
// form connects to server instead, process n from address firstSource + n % sources
// (dotted texts; made on a thread in another network namespace, the processes stand for
// other computers).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korinst {

class ConnectFlood {
 public:
  ConnectFlood(uint16_t port, int processes, int floodMs);
  ConnectFlood(uint16_t port, int processes, int floodMs, const char* server, const char* firstSource, int sources);
  // Stops the processes and waits for them.
  ~ConnectFlood();
  ConnectFlood(const ConnectFlood&) = delete;
  ConnectFlood& operator=(const ConnectFlood&) = delete;
  size_t Started() const { return pids_.size(); }
  // Whether every process still floods (none has ended).
  bool Lasts();

 private:
  int stop_[2] = {-1, -1};
  std::vector<pid_t> pids_;
};

}  // namespace korinst
