// MonitorLog: one record log that the monitor writes (logevt.rgt, or a history
// log), with the two things the monitor adds to LogClass:
// - the file must be the monitor's own: missing (it is created) or a regular
//   file that opens for reading and writing. A symbolic link, a directory or a
//   file that cannot be opened is left untouched; the refusal is reported once
//   (again only after the file was usable in between) and the write skipped.
// - history samples are gathered in memory and written out together, in one
//   replacement of the file, instead of rewriting a full log (3600 records,
//   259,200 bytes) for every sample: storage wear on the small computers the
//   monitor runs on. The monitor writes them out at least once a minute, before
//   a transfer or local copy of the file, and when it stops.
// One thread at a time (the monitor's write-in-progress flags see to it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "korcfgapi.h"
#include "logclass.h"

class MonitorLog : public LogClass {
 public:
  using Report = std::function<void(const std::string&)>;

  MonitorLog(const std::string& path, uint32_t maxLines, Report report);

  // Whether the file may be written now (see above).
  bool Usable();
  // Keeps one sample for the next WriteOut (at most the log's lines wait: the oldest
  // goes first).
  void Gather(int32_t time, const log_struct& record);
  bool Pending() const { return !pending_.times.empty(); }
  // Samples gathered and not yet written out.
  struct Batch {
    std::vector<int32_t> times;
    std::vector<log_struct> records;
  };
  // Hands the gathered samples over (and forgets them here).
  Batch TakePending();
  // Appends the samples and trims the log in one replacement of the file, when
  // it is usable; the samples are forgotten either way.
  void WriteBatch(const Batch& batch);
  // WriteBatch(TakePending()).
  void WriteOut();
  // Appends one record (the event log); false when it could not be written.
  // A failing write is reported once, until a write succeeds again.
  bool WriteEvent(int32_t time, const log_struct& record);

  // The text reported for a refused log file; "" when it may be written.
  static std::string Refusal(const std::string& path);

 private:
  std::string path_;
  Report report_;
  bool refused_ = false;
  bool writeFailed_ = false;
  void Reported(bool written, bool* failing, const char* text);
  Batch pending_;
};
