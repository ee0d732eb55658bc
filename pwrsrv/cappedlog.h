// A dated text log that cannot fill the disk: once the file has reached its cap, it
// is renamed to NAME.1 (replacing the older one) and a new file begins. The request
// server's tcpipsrv.log and the monitor's pwrsrv.log use it, since any peer can make
// them grow; the lines themselves are those of TextLogClass. The monitor's log keeps the
// last run's lines as NAME.1 too (StartAnew).
#pragma once

#include <cstdint>
#include <string>

#include "logclass.h"

class CappedTextLog : public TextLogClass {
 public:
  static constexpr uint64_t kDefaultCap = 1024 * 1024;

  void SetFile(const char* file) override;
  bool WriteLine(int32_t time, const char* text) override;
  using TextLogClass::WriteLine;
  // Begins the log of a new run: a file that holds lines is renamed to NAME.1 (replacing
  // the older one), so the last run's lines stay beside the new ones; then the file is
  // made empty as ClearFile makes it.
  bool StartAnew();
  // Bytes the file may reach before it is rotated.
  void SetCap(uint64_t bytes) { cap_ = bytes; }

 private:
  void RotateIfFull();

  std::string path_;
  uint64_t cap_ = kDefaultCap;
};
