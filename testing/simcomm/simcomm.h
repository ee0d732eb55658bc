// simcomm: a comm-port library for tests. It exports the fourteen comm-port functions over
// simulated ports that live in memory, plus control calls with which a test drives the modem
// inputs, feeds and takes line bytes, injects failures and reads a journal of every call.
// Pseudo-terminals have no modem lines; the contact-closure family needs them.
//
// A test loads simcomm.so by the same path as the driver under test (dlopen then hands both
// the same instance) and resolves the control calls with dlsym; SimCommControl does that.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Forgets every line state, failure, journal entry and pending byte; open handles stay open.
void SimCommReset(void);
// Sets a modem input of logical port `port`: "CTS", "DSR", "RI" or "RLSD".
void SimCommSetLine(int port, const char* line, int on);
// Reads a line of logical port `port`: an output ("DTR", "RTS") as last set, -1 if never;
// or an input as last set by SimCommSetLine.
int SimCommGetLine(int port, const char* line);
// The next `count` calls of export `op` (e.g. "OpenPort", "ReadPort") fail; -1: every call
// until cleared with 0.
void SimCommFail(const char* op, int count);
// When on, a failing OpenPort still stores a handle, as the USB library does.
void SimCommKeepHandleOnFailure(int on);
// Bytes that the host will read from logical port `port`.
void SimCommFeed(int port, const char* data, int32_t count);
// Takes up to `max` bytes that the host wrote to logical port `port`; the number taken.
int32_t SimCommTake(int port, char* buffer, int32_t max);
// Copies the journal (one call per line, e.g. "OpenPort 3", "ConfigPort 2400 8 0 N 50",
// "ClosePort 3" with the port number, "ClosePort ?" for a handle that is not open) into
// buffer (NUL-terminated, cut to size); returns the full length.
int32_t SimCommJournal(char* buffer, int32_t size);
// Number of handles currently open.
int SimCommOpenCount(void);

#ifdef __cplusplus
}  // extern "C"

#include <string>

#include "simlibcontrol.h"

// Binds the control calls of an already loaded (or loadable) simcomm.so for a test.
struct SimCommControl : SimLibControl {
  void (*Reset)() = nullptr;
  void (*SetLine)(int, const char*, int) = nullptr;
  int (*GetLine)(int, const char*) = nullptr;
  void (*Fail)(const char*, int) = nullptr;
  void (*KeepHandleOnFailure)(int) = nullptr;
  void (*Feed)(int, const char*, int32_t) = nullptr;
  int32_t (*Take)(int, char*, int32_t) = nullptr;
  int32_t (*JournalCopy)(char*, int32_t) = nullptr;
  int (*OpenCount)() = nullptr;

  explicit SimCommControl(const std::string& path) : SimLibControl(path) {
    Bind(Reset, "SimCommReset");
    Bind(SetLine, "SimCommSetLine");
    Bind(GetLine, "SimCommGetLine");
    Bind(Fail, "SimCommFail");
    Bind(KeepHandleOnFailure, "SimCommKeepHandleOnFailure");
    Bind(Feed, "SimCommFeed");
    Bind(Take, "SimCommTake");
    Bind(JournalCopy, "SimCommJournal");
    Bind(OpenCount, "SimCommOpenCount");
  }
  bool ok() const { return lib && Reset && OpenCount; }
  std::string Journal() const { return CopiedText(JournalCopy); }
};
#endif
