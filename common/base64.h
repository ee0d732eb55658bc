// Base64 converters (RFC 4648 alphabet, '=' padding) between memory, strings and files.
// The configuration library keeps the mail password Base64-encoded in pwrcli.pwd and the
// mail client encodes its login and attachments with them. Three habits set them apart
// from a plain codec: the encoder breaks its output into lines of 72 characters (CR LF
// between lines, none at the end), the string entry points convert the terminating NUL
// byte too (so a decoded string ends where it did), and the decoder skips every byte
// outside the alphabet. A converter object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Progress of a long conversion, reported by the Base64 converters and by the monitor
// server's file compression. Implemented by whoever shows or relays the progress.
class ProgressClass {
 public:
  virtual ~ProgressClass() = default;
  // sender: the converter reporting; done and total in input bytes; percent 0 to 100;
  // finished is true on the last report only. Called on the converting thread.
  virtual void Progress(const void* sender, unsigned long done, unsigned long total,
                        uint16_t percent, bool finished) = 0;
};

// Holds at most one result: from the last successful load until Unload, the next load or
// destruction. Every load that reaches the conversion frees the previous result first.
class ClassBase64 {
 public:
  ClassBase64() = default;
  ClassBase64(const ClassBase64&) = delete;
  ClassBase64& operator=(const ClassBase64&) = delete;

  // Converts length bytes into a new result; false when the result cannot be allocated.
  virtual bool EncodeDecodeFunction(const uint8_t* data, unsigned long length) = 0;
  virtual ~ClassBase64();

  // False for null data or length 0; otherwise converts (see EncodeDecodeFunction).
  virtual bool LoadFromBuf(const void* data, unsigned long length);
  // Converts the text and its terminating NUL byte.
  virtual bool LoadFromStr(const std::string& text);
  virtual bool LoadFromStr(const char* text);
  // Converts the whole file; false for a missing path, an unreadable or empty file.
  virtual bool LoadFromFile(const std::string& path);
  virtual bool LoadFromFile(const char* path);
  // Creates or truncates the file and writes the result bytes as they are; false when
  // there is no result or the write fails.
  virtual bool SaveToFile(const std::string& path);
  virtual bool SaveToFile(const char* path);
  // The result taken as text up to its first NUL byte; false (and out emptied) when there
  // is no result.
  virtual bool SaveToStr(std::string& out);
  // SaveToBuf, then the buffer's last byte set to NUL; true when SaveToBuf gave non-zero.
  virtual bool SaveToStr(char* buffer, unsigned long length);
  // Null buffer: the result size. Length 0 or no result: 0. Otherwise copies at most
  // length bytes (a shorter result is zero-padded) and returns the count copied.
  virtual unsigned long SaveToBuf(void* buffer, unsigned long length);
  // Not owned; null switches the reports off.
  virtual void SetProgress(ProgressClass* progress);
  virtual void Unload();

 protected:
  // Replaces the result with a copy of the bytes; false when allocation fails.
  bool SetResult(const uint8_t* bytes, size_t size);
  // Reports that consumed of total input bytes are done, when the percentage has grown
  // past lastPercent (which it updates); pauses briefly so a waiting GUI can repaint.
  void ReportStep(unsigned long consumed, unsigned long total, int& lastPercent);
  // The closing report (total, total, 100, finished).
  void ReportDone(unsigned long total);
  // The string and file entry points of both directions: load, save, and leave empty.
  bool ConvertStr(const std::string& in, std::string& out);
  bool ConvertStr(const char* in, char* out, unsigned long length);
  bool ConvertFile(const char* source, const char* destination);

 private:
  bool HasResult() const { return result_ != nullptr && size_ > 0; }

  std::unique_ptr<uint8_t[]> result_;
  size_t size_ = 0;
  ProgressClass* progress_ = nullptr;
};

class EncodeBase64 : public ClassBase64 {
 public:
  bool EncodeDecodeFunction(const uint8_t* data, unsigned long length) override;
  // Encodes the text with its NUL byte; false when loading fails.
  virtual bool EncodeStr(const std::string& in, std::string& out);
  // The encoded text, "" on failure.
  virtual std::string EncodeStr(const std::string& in);
  // Encodes into a NUL-terminated buffer (cut to length - 1 characters); false for null
  // arguments, length 0 or no result.
  virtual bool EncodeStr(const char* in, char* out, unsigned long length);
  // Encodes a readable source file into the destination file.
  virtual bool EncodeFile(const std::string& source, const std::string& destination);
  virtual bool EncodeFile(const char* source, const char* destination);
};

class DecodeBase64 : public ClassBase64 {
 public:
  bool EncodeDecodeFunction(const uint8_t* data, unsigned long length) override;
  // Decodes the text; out receives the decoded bytes up to their first NUL byte.
  virtual bool DecodeStr(const std::string& in, std::string& out);
  virtual std::string DecodeStr(const std::string& in);
  virtual bool DecodeStr(const char* in, char* out, unsigned long length);
  virtual bool DecodeFile(const std::string& source, const std::string& destination);
  virtual bool DecodeFile(const char* source, const char* destination);
};

// The Base64 text of the string and its NUL byte (mail password form).
std::string EncodeBase64FromStr(const std::string& text);
// The decoded bytes up to their first NUL byte; "" on failure.
std::string DecodeBase64ToStr(const std::string& text);
