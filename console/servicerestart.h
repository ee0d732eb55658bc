// The configurator's restart of the monitoring service after new settings were
// stored: korsrv.sh restart is run and waited for with its words kept, and then
// the monitor is asked on its request port until it answers, so that a monitor
// that did not come back is reported with korsrv's reason instead of as restarted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace servicerestart {

// Runs argv (no shell) with standard input from /dev/null and standard output
// and error into an unnamed temporary file, waits for it and gives its exit
// status (-1 when it could not run, 128 + signal when one ended it) and the
// non-empty lines it wrote. A daemon started by it may keep the file: no pipe of
// ours is held open, so nothing waits for the daemon's end.
int RunCaptured(const std::vector<std::string>& argv, std::vector<std::string>* lines);

struct Outcome {
  bool restarted = false;          // the script succeeded and the monitor answers
  std::vector<std::string> lines;  // what tells why not (the script's and korsrv's lines)
};

// The reason as it fits a screen: each line wrapped into rows of at most width
// characters (at the last blank that falls within a row, else at the width), of the
// lines the last ones whose rows all fit in maxRows (a single line longer than that
// keeps its first maxRows rows). *firstLine: the index of the first line shown.
std::vector<std::string> ReasonRows(const std::vector<std::string>& lines, size_t width, size_t maxRows,
                                    size_t* firstLine);

// Runs script with the argument "restart"; when it succeeds, asks the monitor
// on 127.0.0.1:port until it answers or waitMs pass.
Outcome Restart(const std::string& script, uint32_t port, int waitMs);

}  // namespace servicerestart
