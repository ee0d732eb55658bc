/*
 * WriteLine and StartAnew share Rotate, which works by renaming alone and uses the path that
 * SetFile keeps beside the base class's own.
 */
#include "cappedlog.h"

#include <sys/stat.h>

#include <cstdio>

void CappedTextLog::SetFile(const char* file) {
  path_ = file ? file : "";
  TextLogClass::SetFile(file);
}

void CappedTextLog::RotateIfFull() {
  struct stat st;
  if (path_.empty() || ::stat(path_.c_str(), &st) != 0) return;
  if (static_cast<uint64_t>(st.st_size) < cap_) return;
  Rotate();
}

void CappedTextLog::Rotate() {
  // Goes from the highest number down, so no file is renamed over one not yet moved: with kept_ 3,
  // .2 becomes .3, then .1 becomes .2.
  for (int i = kept_ - 1; i >= 1; --i)
    std::rename((path_ + "." + std::to_string(i)).c_str(), (path_ + "." + std::to_string(i + 1)).c_str());
  std::rename(path_.c_str(), (path_ + ".1").c_str());
}

bool CappedTextLog::WriteLine(int32_t time, const char* text) {
  RotateIfFull();
  return TextLogClass::WriteLine(time, text);
}

bool CappedTextLog::StartAnew() {
  struct stat st;
  if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    Rotate();
  }
  return ClearFile();
}
