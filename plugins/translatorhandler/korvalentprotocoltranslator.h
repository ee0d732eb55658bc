// The translator functions of the web API: the JSON and tab-separated texts
// that the REST routes answer with, built from the client library's state
// block, the monitor server's version record and the records of the event and
// history logs. Pure functions; the routes turn their results (one byte per
// character, Latin-1) into UTF-8.
//
// Every text value (model name, version and system texts) is written as a
// JSON string with its quotes, backslashes and control characters escaped, so
// that what a UPS or a remote server reports can never break a document or
// add members to it.
#ifndef TRANSLATORHANDLER_KORVALENTPROTOCOLTRANSLATOR_H
#define TRANSLATORHANDLER_KORVALENTPROTOCOLTRANSLATOR_H

#include <cstdint>
#include <string>

#include "korcfgapi.h"  // log_struct
#include "pwrcliapi.h"  // korvalent_version_info
#include "upsdriver.h"  // the four UPS state records

// The state block that PWRSrvGetState fills, field by field.
struct DeviceStateBlock {
  nb_capabilities caps;
  nb_variaveis vars;
  nb_estado_flags state;
  nb_falha_flags fail;
  int32_t timerId;   // active limit timer, negative when none
  uint32_t timerMs;  // its remaining milliseconds
  char fullDischarge;  // 1: a full battery discharge is required
};

// Default capability masks of families 0 to 15 (bit n = capability bit n),
// the masks the monitor server reports for a UPS that does not communicate.
extern const uint32_t CapabilityDefaults[16];

// The mask of CapabilityDefaults for a family; all 26 capability bits for a
// family outside 0..15.
uint32_t DefaultCapabilities(int family);

// DeviceStatusJson of the block.
std::string translateDeviceGetStatus(const DeviceStateBlock* block);

// MonitorVersionJson of the record: monVersion, osVersion, apiVersion "1.0".
std::string translateGetVersion(const korvalent_version_info* info);

// The members text of one log record: "vars":{...},"status":{...},"failures":{...}
// without enclosing braces, for the caller's object.
std::string translateLog(const log_struct* record);

// One line of tab-separated values (no line end): the 30 columns of
// HistoryLogTsv when brief, else the 51 columns of the full form.
std::string translateLogPlain(const log_struct* record, bool brief);

// Number text of a float as the documents write it: six significant digits,
// general notation, "." as decimal point; 0 for a value that is not finite
// (JSON has no text for it).
std::string NumberText(double value);

// JSON string literal of a text taken one byte per character (quotes included).
std::string JsonString(const std::string& text);

// Members of one JSON object, written with their final quotes and commas
// into a text the caller owns; every document of the API is built with it.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) {}

  void raw(const char* key, const std::string& value) {
    name(key);
    out_ += value;
  }
  void bit(const char* key, bool on) { raw(key, on ? "1" : "0"); }
  void integer(const char* key, long long value) { raw(key, std::to_string(value)); }
  void number(const char* key, double value) { raw(key, NumberText(value)); }
  void text(const char* key, const std::string& value) { raw(key, JsonString(value)); }
  // Opens an object member; the caller closes it with close() on the result.
  Members object(const char* key) {
    name(key);
    out_ += '{';
    return Members(out_);
  }
  void close() { out_ += '}'; }

 private:
  void name(const char* key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }

  std::string& out_;
  bool first_ = true;
};

// LogLinesJson: {"lines": [item,item,...]} with one item per added record.
class LogLinesJson {
 public:
  // Appends {"datetime":<time*1000>, "event":<code>, <translateLog members>}.
  void add(int32_t time, const log_struct& record);
  std::string text() const;

 private:
  std::string items_;
};

// HistoryLogTsv: the header line, then one row per added record.
class HistoryLogTsv {
 public:
  HistoryLogTsv();
  // Appends <time*1000> TAB <event> TAB <brief plain line> LF.
  void add(int32_t time, const log_struct& record);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

#endif  // TRANSLATORHANDLER_KORVALENTPROTOCOLTRANSLATOR_H
