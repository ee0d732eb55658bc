#include "refusallog.h"

#include "logtext.h"
#include "thclass.h"

bool RefusalLog::Write(const std::string& line, const LogFn& log) {
  const uint32_t now = GetMonotonicTick();
  if (!started_ || now - windowStart_ >= kWindowMs) {
    started_ = true;
    windowStart_ = now;
    count_ = 0;
  }
  if (count_ >= kLines) {
    ++skipped_;
    return false;
  }
  ++count_;
  if (log && skipped_ > 0) log(LogPrintf("Pedidos recusados sem registro: %u", skipped_));
  skipped_ = 0;
  if (log) log(line);
  return true;
}

void RefusalLog::Reset() {
  started_ = false;
  count_ = 0;
  skipped_ = 0;
}
