// RefusalLog: the one rate rule of every refusal line in a request server's text log
// (refused commands, unknown commands, refused file names and transfers): at most
// kLines lines in every kWindowMs; the number left out is written with the next line
// that is. Any peer can provoke refusals, so without the rule a flood would rotate
// the record of earlier refusals out of the capped log.
//
// Used under the request server's one-request-at-a-time rule; no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class RefusalLog {
 public:
  static constexpr uint32_t kLines = 20;
  static constexpr uint32_t kWindowMs = 60000;

  using LogFn = std::function<void(const std::string&)>;

  // Writes line through log when the rate allows it; whether it did.
  bool Write(const std::string& line, const LogFn& log);
  // Starts a fresh window (the server starts).
  void Reset();

 private:
  uint32_t count_ = 0;
  uint32_t windowStart_ = 0;
  bool started_ = false;
  uint32_t skipped_ = 0;
};
