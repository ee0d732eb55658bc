// Record logs and dated text logs. LogClass writes, counts, reads, loads and
// trims an RgtLogFile: no header, records of a 32-bit local date-time followed
// by N payload bytes (N given by the caller of every operation), oldest first,
// at most max-lines records. TextLogClass appends one dated line per call. The
// monitor server and the in-process client library write their event, history
// and text logs with them; the configuration library's log reader loads logs
// through LogClass. Neither class locks: one thread uses an object at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class LogClass {
 public:
  LogClass();
  virtual ~LogClass();
  // Binds the object to a log file (nothing is opened) and unloads any data.
  virtual void SetFile(const char* file);
  // Replaces the loaded data with a copy of length bytes; false for NULL or 0
  // (the loaded data is then unchanged).
  virtual bool SetBuffer(const void* data, uint32_t length);
  // Takes effect at the next write or LimitFile.
  virtual void SetMaxLines(uint32_t lines);
  // Appends a record stamped with the current local date-time.
  virtual bool WriteReg(const void* data, uint32_t size);
  // Appends a record and trims the file to max lines; false without a file
  // name or on an I/O failure. A torn last record (file size not a whole
  // number of records) is cut off first; the whole records before it stay.
  // A log of the older form (see logform.h) is converted as it is rewritten.
  virtual bool WriteReg(int32_t time, const void* data, uint32_t size);
  // Appends count records (times[i], record i of data) and trims to max lines
  // in one replacement of the file (temporary file, flushed, renamed over the
  // log): a crash leaves the old log or the new one. Older records are
  // converted, a torn tail is dropped. False without a file name, when the
  // log exists but cannot be read, or on an I/O failure (the log then stays).
  bool WriteRegs(const int32_t* times, const void* data, uint32_t count, uint32_t size);
  // Whole records in the file (a torn last record does not count); 0 without a
  // file name or when the file cannot be read. With 68-byte records, logs of
  // the older form are read here and below as converted records.
  virtual int GetFileRegCount(uint32_t size);
  // Whole records in the loaded data.
  virtual int GetRegCount(uint32_t size);
  // Reads record index of the file; false when it has no such record or on an
  // I/O failure. Both pointers must be valid.
  virtual bool ReadFileReg(uint32_t index, int32_t* time, void* data, uint32_t size);
  // Copies record index of the loaded data; time and data may each be NULL.
  virtual bool ReadReg(uint32_t index, int32_t* time, void* data, uint32_t size);
  // Loads the file's whole records; returns their number, 0 on failure (then
  // nothing is loaded) or for an empty log.
  virtual int LoadFile(uint32_t size);
  virtual void UnloadFile();
  // Empties the log file, creating it when missing.
  virtual bool ClearFile();

  // Keeps the newest max-lines records. The kept records are written to a
  // temporary file beside the log and renamed over it, so that a reader or a
  // crash sees the old log or the trimmed one, never a half-written file.
  // Failures are not reported; the log then stays as it was.
  void LimitFile(uint32_t size);
  // Payload size of the loaded data (of the last successful LoadFile or as set).
  uint32_t GetLogRegSize() const { return regSize_; }
  void SetLogRegSize(uint32_t size) { regSize_ = size; }

 protected:
  // Writes the newest max-lines of the 72-byte entries over the log (atomic).
  bool Replace(std::vector<uint8_t>& entries, uint32_t size);

  uint32_t maxLines_ = 1024;
  std::string file_;
  std::vector<uint8_t> loaded_;
  uint32_t regSize_ = 0;
};

class TextLogClass : public LogClass {
 public:
  TextLogClass();
  explicit TextLogClass(const char* file);
  ~TextLogClass() override;
  // Binds the text log file (nothing is opened). The record operations
  // inherited from LogClass see no file.
  void SetFile(const char* file) override;
  // Empties the text file, creating it when missing.
  bool ClearFile() override;
  // Appends "dd/mm/yyyy hh:nn:ss <tick> <text>\n" for the current local
  // date-time; the file is opened for appending for each line.
  virtual bool WriteLine(const char* text);
  virtual bool WriteLine(int32_t time, const char* text);
  bool WriteLine(const std::string& text) { return WriteLine(text.c_str()); }
  bool WriteLine(int32_t time, const std::string& text) { return WriteLine(time, text.c_str()); }

 private:
  std::string textFile_;
};
