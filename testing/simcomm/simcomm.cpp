// simcomm.so: simulated comm ports for tests (see simcomm.h).
#include "simcomm.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "commport.h"
#include "runnable.h"

KOR_COMMPORT_DECLARE_EXPORTS

KOR_RUNNABLE_LIBRARY(SimCommMain,
  "simcomm.so: a comm-port library for tests, loaded by drivers in place of rs232.so.\n"
  "Exports the fourteen comm-port functions (OpenPort ... SetPortRTS) over simulated\n"
  "ports kept in memory, and control calls for the test in the same process:\n"
  "  SimCommReset, SimCommSetLine(port, \"CTS\"|\"DSR\"|\"RI\"|\"RLSD\", on),\n"
  "  SimCommGetLine(port, \"DTR\"|\"RTS\"|...), SimCommFail(op, count),\n"
  "  SimCommKeepHandleOnFailure(on), SimCommFeed(port, bytes, n),\n"
  "  SimCommTake(port, buf, max), SimCommJournal(buf, size), SimCommOpenCount().\n"
  "A test dlopens the same path as the driver and binds them (SimCommControl in\n"
  "testing/simcomm/simcomm.h). Any port number opens; one handle per port at a time.\n")

namespace {

// One simulated line seen from both ends: the driver reaches it through a handle, the test through
// the port number.
struct Line {
  // Inputs of the driver, 0 or 1, set by the test through SimCommSetLine.
  int cts = 0, dsr = 0, ri = 0, rlsd = 0;
  // Outputs of the driver; -1 means not set since the line was created or reset, which a test can
  // tell from switched off.
  int dtr = -1, rts = -1;
  // Bytes from SimCommFeed waiting for ReadPort.
  std::deque<char> toHost;
  // Bytes from WritePort waiting for SimCommTake.
  std::string fromHost;
};

// Everything here is guarded by mutex. Live and dead handles draw on the same counter, so a number
// is never in both maps and is not given out twice.
struct State {
  std::mutex mutex;
  // Signalled when bytes are fed and when a handle is closed; ReadPort waits on it.
  std::condition_variable fed;
  std::map<int, Line> lines;       // by logical port number; survives close
  std::map<int, int> handles;      // handle -> logical port
  std::map<int, int> deadHandles;  // left by failed opens (handle -> port); only ClosePort takes them
  int nextHandle = 1;
  // Calls still to fail, by function name: above 0 counts down, below 0 fails without end, 0 does
  // nothing.
  std::map<std::string, int> failures;
  bool keepHandleOnFailure = false;
  std::string journal;
};

// Created on first use and shared by the driver's calls and the test's control calls, which works
// because both load the same library.
State& S() {
  static State s;
  return s;
}

// Records the call; true when an injected failure applies to it. Caller holds the mutex.
bool Called(State& s, const std::string& op, const std::string& args = "") {
  // Written before the failure check, so failed calls are journalled too. After
  // SimCommFail("WritePort", 2) the next two writes fail and the third goes through; with -1 they
  // fail until the count is replaced or reset.
  s.journal += op + (args.empty() ? "" : " " + args) + "\n";
  auto it = s.failures.find(op);
  if (it == s.failures.end() || it->second == 0) return false;
  if (it->second > 0) --it->second;
  return true;
}

// Null for closed, unknown and dead handles. The pointer stays good while other ports are added,
// because map elements do not move and lines are never erased.
Line* Lookup(State& s, int handle) {
  auto it = s.handles.find(handle);
  return it == s.handles.end() ? nullptr : &s.lines[it->second];
}

// Names are matched exactly, capitals included; others give null.
int* LineField(Line& l, const std::string& name) {
  if (name == "CTS") return &l.cts;
  if (name == "DSR") return &l.dsr;
  if (name == "RI") return &l.ri;
  if (name == "RLSD") return &l.rlsd;
  if (name == "DTR") return &l.dtr;
  if (name == "RTS") return &l.rts;
  return nullptr;
}

// The member pointer picks the input, so the four exported getters share this body. Called stands
// first in the condition so that a call on a bad handle is still journalled and uses up an
// injected failure. A failure looks the same as a line that is off.
int GetInput(int handle, const char* op, int Line::*field) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  Line* l = Lookup(s, handle);
  if (Called(s, op, std::to_string(handle)) || !l) return 0;
  return l->*field ? 1 : 0;
}

void SetOutput(int handle, const char* op, int on, int Line::*field) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  Line* l = Lookup(s, handle);
  // The journal gets the level only, not the handle; any nonzero value counts as 1.
  if (Called(s, op, std::to_string(on ? 1 : 0)) || !l) return;
  l->*field = on ? 1 : 0;
}

// The text in what chooses the journalled function and, for an open by name, is also its argument:
// "OpenPort 3" or "OpenPortByName /dev/ttyS0". An injected failure and a port already in use take
// the same path.
int Open(int* handle, int port, const std::string& what) {
  if (!handle) return 0;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  bool fail = Called(s, what == "OpenPort" ? "OpenPort" : "OpenPortByName",
                     what == "OpenPort" ? std::to_string(port) : what);
  for (const auto& [h, p] : s.handles)
    if (p == port) fail = true;  // one user per port, as a real serial line
  if (fail) {
    // Two ways to fail: the caller gets -1, or a handle that looks real but that Lookup does not
    // find. The second kind has to be passed to ClosePort, or SimCommOpenCount keeps counting it.
    if (s.keepHandleOnFailure) {
      *handle = s.nextHandle;
      s.deadHandles[s.nextHandle++] = port;
    } else {
      *handle = -1;
    }
    return 0;
  }
  *handle = s.nextHandle;
  s.handles[s.nextHandle++] = port;
  // Creates the line if it is new. An existing one keeps its levels and queued bytes, so a test
  // can prepare a port before the driver opens it.
  s.lines[port];
  return 1;
}

}  // namespace

int OpenPort(int* handle, int port) { return Open(handle, port, "OpenPort"); }

int OpenPortByName(int* handle, const char* device) {
  // Names map to port numbers by hash so that the same name reaches the same line.
  std::string name = device ? device : "";
  // Refused before Open, so an empty or null name leaves no journal entry and uses up no injected
  // failure.
  if (name.empty()) {
    if (handle) *handle = -1;
    return 0;
  }
  // Gives ports 100000 to 199999, away from ordinary small numbers: a hash of 1234567 becomes
  // 134567. Names with the same remainder share a line.
  return Open(handle, 100000 + static_cast<int>(std::hash<std::string>()(name) % 100000), name);
}

// The settings are only journalled, as in "ConfigPort 9600 8 1 N 1000"; they change nothing about
// how the line behaves.
int ConfigPort(int handle, long baud, int dataBits, int stopBits, char parity, long timeout) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  Line* l = Lookup(s, handle);
  std::string args = std::to_string(baud) + " " + std::to_string(dataBits) + " " +
                     std::to_string(stopBits) + " " + std::string(1, parity) + " " +
                     std::to_string(timeout);
  if (Called(s, "ConfigPort", args) || !l) return 0;
  return 1;
}

// The journal holds the count, not the bytes; those are read with SimCommTake. Writing 0 bytes
// from a non-null buffer succeeds.
int WritePort(int handle, const char* buffer, long count) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  Line* l = Lookup(s, handle);
  if (Called(s, "WritePort", std::to_string(count)) || !l || !buffer || count < 0) return 0;
  l->fromHost.append(buffer, static_cast<size_t>(count));
  return 1;
}

// Waits until count bytes are queued or the time is up, then hands over what there is. With 3
// bytes queued, count 10 and a timeout of 50, it returns 3 after about 50 ms.
int ReadPort(int handle, char* buffer, long count, long timeout) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  Line* l = Lookup(s, handle);
  if (Called(s, "ReadPort", std::to_string(count) + " " + std::to_string(timeout)) || !l ||
      !buffer || count <= 0)
    return 0;
  // Kept aside because the handle may be erased during the wait.
  const int port = s.handles[handle];
  // A closed handle also ends the wait, so a reader does not sit out its timeout on a port that is
  // gone.
  auto enough = [&] {
    auto it = s.handles.find(handle);
    return it == s.handles.end() || s.lines[port].toHost.size() >= static_cast<size_t>(count);
  };
  // The mutex is released while waiting, which lets other threads feed or close the port; the
  // handle is therefore looked up again afterwards.
  s.fed.wait_for(lock, std::chrono::milliseconds(commport::Clamp32(timeout)), enough);
  if (s.handles.find(handle) == s.handles.end()) return 0;
  Line& line = s.lines[port];
  const int32_t n = std::min<int32_t>(commport::Clamp32(count), static_cast<int32_t>(line.toHost.size()));
  std::copy(line.toHost.begin(), line.toHost.begin() + n, buffer);
  line.toHost.erase(line.toHost.begin(), line.toHost.begin() + n);
  return n;
}

// Takes live and dead handles. An unknown one is journalled as "?", returns 0 and leaves the
// caller's variable alone. An injected failure changes only the return value: the handle is
// released and set to -1 all the same.
int ClosePort(int* handle) {
  if (!handle) return 0;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto live = s.handles.find(*handle);
  auto dead = s.deadHandles.find(*handle);
  if (live == s.handles.end() && dead == s.deadHandles.end()) {
    Called(s, "ClosePort", "?");
    return 0;
  }
  // Journalled by port number, so that tests do not depend on handle values.
  bool fail = Called(s, "ClosePort", std::to_string(live != s.handles.end() ? live->second : dead->second));
  if (live != s.handles.end()) s.handles.erase(live);
  else s.deadHandles.erase(dead);
  // Wakes readers still waiting on this handle; they find it missing and return 0.
  s.fed.notify_all();
  *handle = -1;
  return fail ? 0 : 1;
}

// Nothing to push out, since WritePort hands its bytes over at once; only the journal entry and
// the result matter.
int FlushPort(int handle) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  Line* l = Lookup(s, handle);
  return (Called(s, "FlushPort") || !l) ? 0 : 1;
}

int PurgePort(int handle) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  Line* l = Lookup(s, handle);
  if (Called(s, "PurgePort") || !l) return 0;
  // Drops input only; bytes already written by the driver stay for SimCommTake.
  l->toHost.clear();
  return 1;
}

int GetPortCTS(int handle) { return GetInput(handle, "GetPortCTS", &Line::cts); }
int GetPortDSR(int handle) { return GetInput(handle, "GetPortDSR", &Line::dsr); }
int GetPortRI(int handle) { return GetInput(handle, "GetPortRI", &Line::ri); }
int GetPortRLSD(int handle) { return GetInput(handle, "GetPortRLSD", &Line::rlsd); }
void SetPortDTR(int handle, int on) { SetOutput(handle, "SetPortDTR", on, &Line::dtr); }
void SetPortRTS(int handle, int on) { SetOutput(handle, "SetPortRTS", on, &Line::rts); }

// Open and dead handles and the handle counter are kept, so a driver with an open port goes on
// with a blank line and SimCommOpenCount does not change.
void SimCommReset(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Overwritten in place rather than erased, so the ports stay in the map.
  for (auto& [port, line] : s.lines) line = Line();
  s.failures.clear();
  s.keepHandleOnFailure = false;
  s.journal.clear();
}

// The port need not be open. DTR and RTS are accepted as well; an unknown name is ignored.
void SimCommSetLine(int port, const char* line, int on) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  int* f = line ? LineField(s.lines[port], line) : nullptr;
  if (f) *f = on ? 1 : 0;
}

// -1 stands for an unknown name as well as for an output the driver has not set yet.
int SimCommGetLine(int port, const char* line) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  int* f = line ? LineField(s.lines[port], line) : nullptr;
  return f ? *f : -1;
}

// Replaces an earlier count for the same function. The name must equal the journalled one, such as
// "GetPortCTS"; any other is stored without effect.
void SimCommFail(const char* op, int count) {
  if (!op) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failures[op] = count;
}

void SimCommKeepHandleOnFailure(int on) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.keepHandleOnFailure = on != 0;
}

void SimCommFeed(int port, const char* data, int32_t count) {
  if (!data || count <= 0) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto& q = s.lines[port].toHost;
  q.insert(q.end(), data, data + count);
  // One condition serves all ports, so every reader is woken and checks its own queue again.
  s.fed.notify_all();
}

// Removes what it returns: with 10 bytes written and max 4, it gives 4 and leaves 6 for the next
// call.
int32_t SimCommTake(int port, char* buffer, int32_t max) {
  if (!buffer || max <= 0) return 0;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string& out = s.lines[port].fromHost;
  int32_t n = std::min<int32_t>(max, static_cast<int32_t>(out.size()));
  memcpy(buffer, out.data(), static_cast<size_t>(n));
  out.erase(0, static_cast<size_t>(n));
  return n;
}

// Returns the full journal length, not the part copied. A journal of 100 bytes and a size of 40
// give 39 bytes, a terminator and the result 100, so a caller can see the cut or ask for the
// length first with size 0.
int32_t SimCommJournal(char* buffer, int32_t size) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (buffer && size > 0) {
    size_t n = std::min(s.journal.size(), static_cast<size_t>(size - 1));
    memcpy(buffer, s.journal.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int32_t>(s.journal.size());
}

// Dead handles count too, so a driver that forgets to close the handle of a failed open shows up
// as a count above 0.
int SimCommOpenCount(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int>(s.handles.size() + s.deadHandles.size());
}
