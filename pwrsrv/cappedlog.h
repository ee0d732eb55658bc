// A dated text log that cannot fill the disk: once the file has reached its cap, it
// is renamed to NAME.1 (the earlier ones move up to NAME.2 and on, as many as are kept;
// the oldest goes) and a new file begins. The request server's tcpipsrv.log and the
// monitor's pwrsrv.log use it, since any peer can make them grow; the lines themselves
// are those of TextLogClass. The monitor's log keeps its earlier runs' lines the same way
// (StartAnew), so that a shutdown road's lines stay across the starts within it.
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
  // Begins the log of a new run: a file that holds lines is rotated (to NAME.1), so the
  // earlier runs' lines stay beside the new ones; then the file is made empty as
  // ClearFile makes it.
  bool StartAnew();
  // Bytes the file may reach before it is rotated.
  void SetCap(uint64_t bytes) { cap_ = bytes; }
  // Earlier files kept (NAME.1 to NAME.n, at least 1): the disk holds at most n + 1 caps.
  void SetKept(int files) { kept_ = files < 1 ? 1 : files; }

 private:
  void RotateIfFull();
  void Rotate();

  std::string path_;
  uint64_t cap_ = kDefaultCap;
  int kept_ = 1;
};
