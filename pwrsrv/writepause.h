// WritePause: the monitor's writes to one of its files held back while the file is
// copied or replaced from outside the tick (a transfer, a local copy). The history
// logs, the event log and pwrsrv.cfg have pauses; any other file needs none.
// Monitor is SrvClass or the request protocol's SrvMonitor; a null one pauses nothing.
#pragma once

#include <string>

#include "fileutils.h"

template <class Monitor>
class WritePause {
 public:
  WritePause(Monitor* monitor, const std::string& path) : monitor_(monitor) {
    const std::string name = ExtractFileName(path);
    if (name == "loghora.rgt" || name == "logdia.rgt" || name == "logmes.rgt") {
      kind_ = kHistory;
    } else if (name == "logevt.rgt") {
      kind_ = kEvents;
    } else if (name == "pwrsrv.cfg") {
      kind_ = kSettings;
    }
    if (!monitor_) kind_ = kNone;
    if (kind_ == kHistory) monitor_->DisableWriteHistLog();
    if (kind_ == kEvents) monitor_->DisableWriteEventLog();
    if (kind_ == kSettings) monitor_->DisableWriteSettings();
  }
  ~WritePause() {
    if (kind_ == kHistory) monitor_->EnableWriteHistLog();
    if (kind_ == kEvents) monitor_->EnableWriteEventLog();
    if (kind_ == kSettings) monitor_->EnableWriteSettings();
  }
  WritePause(const WritePause&) = delete;
  WritePause& operator=(const WritePause&) = delete;

 private:
  enum Kind { kNone, kHistory, kEvents, kSettings };
  Monitor* monitor_;
  Kind kind_ = kNone;
};
