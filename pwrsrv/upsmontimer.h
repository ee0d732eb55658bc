// UPSMonTimer: the 200 ms monitor tick of one monitored UPS. Its thread calls
// SrvClass::OnMonTimer; the next tick counts from the end of the previous one,
// so ticks never overlap. The tick counter paces the history samples.
#pragma once

#include <atomic>
#include <cstdint>

#include "thclass.h"

class SrvClass;

class UPSMonTimer : public TmrClass {
 public:
  // The owner must outlive the timer; the interval is 200 ms.
  explicit UPSMonTimer(SrvClass* owner);
  // Ends the thread before the members OnTimer uses are gone.
  ~UPSMonTimer() override;

  void OnTimer() override;

  // Ticks since the last history sample (written and read on the timer's thread).
  uint32_t tickCount = 0;

  static constexpr uint32_t kIntervalMs = 200;

 private:
  SrvClass* owner_;
};
