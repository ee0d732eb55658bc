// fakepwrcli.so: a stand-in for pwrcli.so with the 31 exports of the client C
// interface and no network. A test links it into a temporary installation
// directory as "pwrcli.so", so the shutdown agent, the cloud connector or the
// web API plug-in load it as they would load the real library. What the fake
// servers report comes from the environment and from a script file that a test
// rewrites while the caller runs (see the help text below).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pwrcliapi.h"
#include "runnable.h"

// Keeps a client's servers in memory and answers the exported calls from them. A start call
// allocates a FakeClient whose address becomes the handle, and CliStop deletes it, so no other
// call may be running on the handle then or use it later. Calls that look at a server go through
// ServerAccess, which takes the client's mutex, applies a changed script and picks the server by
// index. Commands and downloads then change that Server, and later state and progress calls report
// the result. Exports without a simulation return a constant and leave their out parameters alone.
KOR_RUNNABLE_LIBRARY(FakePwrCliMain,
  "fakepwrcli.so: a client library for tests (the 32 pwrcli exports, no network).\n"
  "Link it as <installation>/pwrcli.so. Servers: CliStart makes one per letter of\n"
  "FAKEPWRCLI_SERVERS (c connected, d disconnected, e.g. \"cdc\"); CliStart2(ip, port, name)\n"
  "makes one connected server with that address, port and name.\n"
  "Environment, read at the start call:\n"
  "  FAKEPWRCLI_START=fail   the start calls return NULL\n"
  "  FAKEPWRCLI_DELAY_MS=N   each PWRSrvGetState takes N ms\n"
  "  FAKEPWRCLI_JOURNAL=FILE every start, stop and state call appends one line\n"
  "                          (\"CliStart\", \"CliStart2 127.0.0.1 4375 srv1\", \"CliStop\",\n"
  "                          \"PWRSrvGetState 0 begin\", \"PWRSrvGetState 0 end 1 25000\")\n"
  "  FAKEPWRCLI_SCRIPT=FILE  lines KEY=VALUE ('#' comments), read again whenever the\n"
  "                          file changes (write a temporary file, rename it into place):\n"
  "    connected.N=1|0       connection state of server N\n"
  "    battery.N=1|0         its unit on battery (the default) or on mains\n"
  "    timer.N=none          no countdown (id -1, remaining 4294967295)\n"
  "    timer.N=ID MS         countdown ID (0 MANUAL .. 4 CONTREG) with MS ms left\n"
  "    timer.N=ID MS clock   ... counting down in real time from when it is read\n"
  "    timer.N=ID MS step S  ... S ms less at each PWRSrvGetState (the first reports MS)\n"
  "                          a timer counts down to 0 and stays there; a changed line\n"
  "                          starts its countdown again\n"
  "    fail.EXPORT=1         PWRSrvGetState, GetServerInfoByIndex (and 2, 3), FileDownload and\n"
  "                          the commands below return 0\n"
  "    download.N=FILE       FileDownload on server N copies FILE to the local path at once\n"
  "                          (a connected server and a readable FILE; otherwise the transfer\n"
  "                          ends without the file); download.N=hang: it never ends;\n"
  "                          download.N=hang K: it ends, without the file, at the Kth\n"
  "                          FileDownloadProgress\n"
  "    note=TEXT             a line that TakeClientNotes hands over, once per distinct TEXT\n"
  "Commands (PWRSrvSetLimitTimerManual, PWRSrvCancelLimitTimer, PWRSrvClearLog,\n"
  "PWRSrvDischargeBattery, PWRSrvChangeAutonomy) give 1 on a connected server and append\n"
  "\"EXPORT N [value]\" to the journal; the manual countdown becomes countdown 0 with\n"
  "20000 ms counting in real time, the cancel clears it, PWRSrvClearLog empties download.N.\n"
  "FileDownload journals \"FileDownload N REMOTE\", FileCancelDownload \"FileCancelDownload N ID\".\n"
  "A connected server reports a fixed snapshot: family 3, model 9, \"Fake UPS\", on battery\n"
  "(unless battery.N=0),\n"
  "countdown 1 with 300000 ms unless the script gives one. A disconnected server reports\n"
  "what pwrcli reports without a connection: every capability, timer -1, model \"AUTO\".\n"
  "PWRSrvGetAnsweredState is PWRSrvGetState, 1 only for a connected server.\n")

namespace {

using Clock = std::chrono::steady_clock;

// A countdown as the script describes it.
struct Countdown {
  // kFixed reports ms unchanged at each read, kClock subtracts the time since start, and kStep
  // subtracts step for each earlier read.
  enum class Mode { kFixed, kClock, kStep };
  bool scripted = false;  // false: the fixed snapshot's countdown
  int32_t id = -1;
  uint32_t ms = 0xFFFFFFFFu;
  Mode mode = Mode::kFixed;
  uint32_t step = 0;
  // Compared with the value in a rewritten script: an equal value leaves the running countdown
  // alone, a different one replaces it.
  std::string line;  // the script value it came from
  Clock::time_point start;
  // Counts the reads in kStep mode only; the other modes leave it at 0.
  uint32_t reads = 0;

  // Gives the time left and, in step mode, uses up one read, so call it once per reported state.
  // With ms 2500 and step 1000 successive calls give 2500, 1500, 500 and then 0.
  uint32_t Remaining() {
    // A negative id means no countdown, so ms goes out as it stands; for "none" that is
    // 4294967295.
    if (id < 0) return ms;
    uint64_t gone = 0;
    if (mode == Mode::kClock) {
      gone = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    } else if (mode == Mode::kStep) {
      // The postfix increment makes the first read subtract nothing. The product is taken in 64
      // bits so that many reads with a large step do not wrap back to a small value.
      gone = static_cast<uint64_t>(step) * reads++;
    }
    // The comparison comes before the subtraction because both sides are unsigned: going below
    // zero would wrap to a huge remaining time.
    return gone >= ms ? 0 : static_cast<uint32_t>(ms - gone);
  }
};

// One simulated server, changed only under its client's mutex once the start call has returned.
// Its position in FakeClient::servers is the index that callers and script keys use.
struct Server {
  std::string ip;
  uint32_t port = 0;
  std::string name;
  bool connected = false;
  // Kept apart from connected: the value survives a disconnection and shows again once the server
  // is connected.
  bool onBattery = true;  // the unit's state reported while connected
  Countdown timer;
  std::string download;              // what FileDownload brings: a file, "hang" or "hang K"
  std::map<int32_t, int> transfers;  // transfer id -> progress calls left until it ends
                                     // (0: ended, -1: never)
  int32_t nextTransfer = 1;
};

// What a handle points to. The servers are added by the start call and their number stays the same
// afterwards, so a Server pointer taken under the mutex stays valid until CliStop.
struct FakeClient {
  std::mutex mutex;
  std::vector<Server> servers;
  std::string scriptPath;
  // The text applied last. It starts empty, so an empty script file counts as unchanged.
  std::string scriptText;
  // Export name to the value of its fail line, rebuilt from nothing at each script change.
  std::map<std::string, std::string> failures;
};

// Opens, appends and closes for each line, so a test that reads the journal while the caller runs
// finds the line once the call has returned. Without the variable, or when the file cannot be
// opened, the line is dropped silently.
void Journal(const std::string& line) {
  const char* path = std::getenv("FAKEPWRCLI_JOURNAL");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Builds the countdown in a local copy and assigns it only when the whole value was understood, so
// a malformed value returns false and leaves the old countdown with its old line. "0 20000 clock"
// gives id 0, ms 20000 and mode kClock; "1 2500 step" without a number is refused.
bool ParseCountdown(const std::string& value, Countdown* timer) {
  Countdown parsed;
  parsed.scripted = true;
  parsed.line = value;
  std::istringstream in(value);
  std::string first;
  in >> first;
  // Here id and ms keep their defaults, but scripted is true: that is what separates "no
  // countdown" from the fixed snapshot.
  if (first == "none") {
    *timer = parsed;
    return true;
  }
  long long id = 0;
  unsigned long long ms = 0;
  // stoll throws on text that is not a number, on an empty value and on overflow. The exception
  // must not leave here, because the callers are C exports.
  try {
    id = std::stoll(first);
  } catch (...) {
    return false;
  }
  if (!(in >> ms)) return false;
  parsed.id = static_cast<int32_t>(id);
  parsed.ms = static_cast<uint32_t>(ms);
  std::string mode;
  // Without a third word the mode stays kFixed and the time does not move.
  if (in >> mode) {
    if (mode == "clock") {
      parsed.mode = Countdown::Mode::kClock;
    } else if (mode == "step" && (in >> parsed.step)) {
      parsed.mode = Countdown::Mode::kStep;
    } else {
      return false;
    }
  }
  // The clock starts when the value is parsed, not when the script was written or when the state
  // is first asked for.
  parsed.start = Clock::now();
  *timer = parsed;
  return true;
}

// Applies the script file when its text changed since the last call. The caller
// holds the client's mutex.
void ReadScript(FakeClient& client) {
  // Without a script the servers stay as the start call made them, apart from what the commands
  // change.
  if (client.scriptPath.empty()) return;
  std::ifstream in(client.scriptPath, std::ios::binary);
  // A file that is missing or unreadable changes nothing: the settings applied last stay in force,
  // and a test may start the client before it writes the script.
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compares the whole text rather than a file time, so two rewrites in quick succession are still
  // told apart.
  if (text == client.scriptText) return;
  client.scriptText = text;
  // Failures last only as long as their line is in the script. The server settings differ: leaving
  // out connected.N or timer.N keeps the last value, so undoing one takes an explicit line.
  client.failures.clear();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    // Splits the key at its first dot: "timer.0" gives word "timer" and rest "0". Without a dot
    // substr takes the whole key as the word and rest is empty.
    const size_t dot = key.find('.');
    const std::string word = key.substr(0, dot);
    const std::string rest = dot == std::string::npos ? "" : key.substr(dot + 1);
    // Handled before the index is parsed, because here rest is an export name and not a number.
    if (word == "fail") {
      client.failures[rest] = value;
      continue;
    }
    // strtoul gives 0 for an empty or non-numeric rest, so a key without an index, such as
    // "connected", applies to server 0. An index past the last server is skipped.
    const size_t index = static_cast<size_t>(std::strtoul(rest.c_str(), nullptr, 10));
    if (index >= client.servers.size()) continue;
    Server& server = client.servers[index];
    if (word == "connected") {
      server.connected = value == "1";
    } else if (word == "battery") {
      // Only "0" means mains; any other value keeps the unit on battery. For connected it is the
      // reverse: only "1" connects.
      server.onBattery = value != "0";
    } else if (word == "timer" && value != server.timer.line) {
      // Reached only when the value differs from the line of the current countdown, which a
      // command may have replaced. After a manual countdown the line is "0 20000 clock", so a
      // rewritten script that still says "none" ends it.
      ParseCountdown(value, &server.timer);
    } else if (word == "download") {
      server.download = value;
    }
  }
}

// Needs the client's mutex, since ReadScript rebuilds the map. A value other than "1" does not
// fail the export.
bool Fails(FakeClient& client, const char* exportName) {
  auto it = client.failures.find(exportName);
  return it != client.failures.end() && it->second == "1";
}

// Only the path of the script is taken here. The file is first read at the first call that goes
// through ServerAccess, when the servers already exist and can receive their settings.
FakeClient* NewClient() {
  const char* start = std::getenv("FAKEPWRCLI_START");
  if (start && std::strcmp(start, "fail") == 0) return nullptr;
  auto* client = new FakeClient;
  if (const char* script = std::getenv("FAKEPWRCLI_SCRIPT")) client->scriptPath = script;
  return client;
}

// The client and server i with the script applied, under the client's lock.
class ServerAccess {
 public:
  // A null handle leaves the object without lock and server. An index out of range still locks and
  // applies the script, but server() is then null, so callers must test it before anything else.
  ServerAccess(void* handle, uint32_t i) : client_(static_cast<FakeClient*>(handle)) {
    if (!client_) return;
    lock_ = std::unique_lock<std::mutex>(client_->mutex);
    ReadScript(*client_);
    if (i < client_->servers.size()) server_ = &client_->servers[i];
  }
  Server* server() const { return server_; }
  // Dereferences the client, so call it only after server() returned a server. The leading ::
  // reaches the free function, which this member's name hides.
  bool Fails(const char* exportName) const { return ::Fails(*client_, exportName); }

 private:
  FakeClient* client_;
  // Held until the object goes out of scope. The mutex is not recursive: a second ServerAccess on
  // the same client in the same scope would block its own thread.
  std::unique_lock<std::mutex> lock_;
  Server* server_ = nullptr;
};

// Numbers the bits from the lowest bit of the first byte: bit 17 is mask 2 in byte 2. The record
// must be at least bit / 8 + 1 bytes long.
void SetBit(void* record, int bit) { static_cast<uint8_t*>(record)[bit / 8] |= 1u << (bit % 8); }

// A command to server i: journaled; 1 on a connected server that the script
// does not fail, after effect has acted on it.
template <typename Effect>
int Command(void* handle, uint32_t i, const char* exportName, const std::string& value, Effect effect) {
  ServerAccess access(handle, i);
  Server* server = access.server();
  if (!server) return 0;
  // Written before the connection and failure checks, so the journal also shows commands that were
  // refused with 0. Only a bad handle or index leaves no line.
  Journal(std::string(exportName) + " " + std::to_string(i) + (value.empty() ? "" : " " + value));
  if (!server->connected || access.Fails(exportName)) return 0;
  // Runs with the client's mutex held, so effect must not open another ServerAccess on this
  // client.
  effect(*server);
  return 1;
}

// For commands that are only journaled and answered, without a change to the server.
int Command(void* handle, uint32_t i, const char* exportName, const std::string& value = "") {
  return Command(handle, i, exportName, value, [](Server&) {});
}

// Copies from to to through a file beside it; false when from cannot be read.
bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string aside = to + ".part";
  {
    // The enclosing block closes and flushes the stream before the rename.
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  }
  return std::rename(aside.c_str(), to.c_str()) == 0;
}

// Cuts text to size - 1 characters and always terminates it; a null out is skipped, so callers can
// pass on optional buffers.
void CopyText(char* out, size_t size, const std::string& text) {
  if (!out) return;
  std::snprintf(out, size, "%s", text.c_str());
}

}  // namespace

extern "C" {

void* CliStart(void) {
  // Journaled before NewClient, so a start that is made to fail still leaves its line.
  Journal("CliStart");
  FakeClient* client = NewClient();
  if (!client) return nullptr;
  const char* servers = std::getenv("FAKEPWRCLI_SERVERS");
  uint32_t port = 4375;
  // "cdc" gives fake0 on port 4375, connected, fake1 on 4376, disconnected, and fake2 on 4377,
  // connected. Any letter other than c makes a disconnected server, and an unset variable makes a
  // client without servers.
  for (const char* p = servers ? servers : ""; *p; ++p) {
    Server server;
    server.ip = "127.0.0.1";
    server.port = port++;
    server.name = "fake" + std::to_string(client->servers.size());
    server.connected = *p == 'c';
    client->servers.push_back(server);
  }
  return client;
}

// Ignores both arguments and is journaled as CliStart.
void* CliStart1(const char*, const char*) { return CliStart(); }

void* CliStart2(const char* ip, uint32_t port, const char* name) {
  Journal(std::string("CliStart2 ") + (ip ? ip : "") + " " + std::to_string(port) + " " +
          (name ? name : ""));
  FakeClient* client = NewClient();
  if (!client) return nullptr;
  Server server;
  server.ip = ip ? ip : "";
  server.port = port;
  server.name = name ? name : "";
  server.connected = true;
  client->servers.push_back(server);
  return client;
}

int CliStop(void* handle) {
  Journal("CliStop");
  if (!handle) return 0;
  delete static_cast<FakeClient*>(handle);
  return 1;
}

int GetServerCount(void* handle) {
  // Taken for the lock and the script check; index 0 need not exist. A null handle is caught by
  // the next line.
  ServerAccess access(handle, 0);
  return handle ? static_cast<int>(static_cast<FakeClient*>(handle)->servers.size()) : 0;
}

int GetServerInfoByIndex(void* handle, uint32_t i, char* ip, uint32_t* port, int16_t* connected,
                         char* name) {
  ServerAccess access(handle, i);
  Server* server = access.server();
  if (!server || access.Fails("GetServerInfoByIndex")) return 0;
  // The buffers come without sizes, so the limits are fixed here: callers provide 16 bytes for the
  // address and 21 for the name, terminators included.
  CopyText(ip, 16, server->ip);
  CopyText(name, 21, server->name);
  if (port) *port = server->port;
  if (connected) *connected = server->connected ? 1 : 0;
  return 1;
}

int GetServerInfoByIndex2(void* handle, uint32_t i, kor_srv_struct* srv) {
  ServerAccess access(handle, i);
  Server* server = access.server();
  if (!server || !srv || access.Fails("GetServerInfoByIndex2")) return 0;
  std::memset(srv, 0, sizeof *srv);
  CopyText(srv->ip, sizeof srv->ip, server->ip);
  CopyText(srv->name, sizeof srv->name, server->name);
  srv->port = server->port;
  return 1;
}

int GetServerInfoByIndex3(void* handle, uint32_t i, kor_srv_struct* srv, int16_t* connected,
                          uint32_t* id) {
  ServerAccess access(handle, i);
  Server* server = access.server();
  if (!server || access.Fails("GetServerInfoByIndex3")) return 0;
  // Unlike GetServerInfoByIndex2, a null srv is accepted here, so a caller can ask for the
  // connection state alone.
  if (srv) {
    std::memset(srv, 0, sizeof *srv);
    CopyText(srv->ip, sizeof srv->ip, server->ip);
    CopyText(srv->name, sizeof srv->name, server->name);
    srv->port = server->port;
  }
  if (connected) *connected = server->connected ? 1 : 0;
  if (id) *id = i;
  return 1;
}

int GetServerIndexById(void*, int) { return -2; }
int PWRSrvRestart(void*, uint32_t) { return 0; }

int PWRSrvGetState(void* handle, uint32_t i, nb_capabilities* caps, nb_variaveis* vars,
                   nb_estado_flags* state, nb_falha_flags* fail, int32_t* timerId,
                   uint32_t* timerMs, char* fullDischarge) {
  {
    // This access ends with its block, before the delay. That frees the mutex for other calls
    // while this one sleeps, and lets the second access below lock it again on the same thread. A
    // call refused here returns 0 without delay or journal line.
    ServerAccess access(handle, i);
    if (!access.server() || access.Fails("PWRSrvGetState")) return 0;
  }
  Journal("PWRSrvGetState " + std::to_string(i) + " begin");
  if (const char* delay = std::getenv("FAKEPWRCLI_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  // The script is read again after the delay, so the answer shows the state at the end of the
  // call: a server disconnected during the sleep is reported as disconnected.
  ServerAccess access(handle, i);
  Server* server = access.server();
  if (!server) return 0;
  nb_capabilities c{};
  nb_variaveis v{};
  nb_estado_flags s{};
  nb_falha_flags f{};
  // These defaults mean no countdown and are what a disconnected server reports, even when the
  // script gives it one.
  int32_t id = -1;
  uint32_t ms = 0xFFFFFFFFu;
  char full = 0;
  if (server->connected) {
    // Sets bits 0, 2 up to 24, which makes the bytes 0x55, 0x55, 0x55, 0x01. The alternating
    // pattern shows up a caller that shifts or swaps bits.
    for (int bit = 0; bit < 26; bit += 2) SetBit(&c, bit);  // every other capability
    v.family = 3;
    v.model = 9;
    v.vInput = 127.3f;
    v.vOutput = 120.0f;
    v.pOutput = 1234567.0f;
    v.fOutput = 60.0f;
    v.cBattery = 100.0f;
    v.version = 2.0f;
    v.shutdownTimer = -1;
    v.powerOnTimer = -1;
    v.powerOffTimer = 30;
    std::strcpy(v.name, "Fake UPS");
    v.sampVInput.count = 3;
    v.sampVInput.samples[0] = 1;
    v.sampVInput.samples[1] = 128;
    v.sampVInput.samples[2] = 255;
    SetBit(&s, 0);   // communicating
    if (server->onBattery) SetBit(&s, 1);  // on battery
    SetBit(&s, 17);  // calibrated
    SetBit(&f, 3);   // overload
    if (server->timer.scripted) {
      id = server->timer.id;
      // The only place where a countdown is read, so a step countdown does not advance while the
      // server is disconnected or the call fails. A clock countdown runs on meanwhile.
      ms = server->timer.Remaining();
    } else {
      id = 1;
      ms = 300000;
    }
    full = 1;
  } else {
    // Fields not set in this branch stay zero from the initialisation above, among them the
    // failure flags and the measured values.
    std::memset(&c, 0xFF, sizeof c);
    v.model = -1;
    v.shutdownTimer = v.powerOnTimer = v.powerOffTimer = -1;
    std::strcpy(v.name, "AUTO");
    SetBit(&s, 17);
  }
  // The results are built in locals and handed out only here, so a call that returns 0 leaves the
  // caller's records untouched. Each pointer may be null.
  if (caps) *caps = c;
  if (vars) *vars = v;
  if (state) *state = s;
  if (fail) *fail = f;
  if (timerId) *timerId = id;
  if (timerMs) *timerMs = ms;
  if (fullDischarge) *fullDischarge = full;
  // Written while the mutex is still held, so the end lines of concurrent calls stand in the order
  // in which their countdowns were read.
  Journal("PWRSrvGetState " + std::to_string(i) + " end " + std::to_string(id) + " " +
          std::to_string(ms));
  return 1;
}

int PWRSrvGetAnsweredState(void* handle, uint32_t i, nb_capabilities* caps, nb_variaveis* vars,
                           nb_estado_flags* state, nb_falha_flags* fail, int32_t* timerId,
                           uint32_t* timerMs, char* fullDischarge) {
  // Runs the whole state call, with its delay, journal lines and one countdown step, and a
  // scripted failure of PWRSrvGetState fails this export too. The records are filled even when the
  // answer below is 0 for a disconnected server.
  if (PWRSrvGetState(handle, i, caps, vars, state, fail, timerId, timerMs, fullDischarge) != 1) return 0;
  ServerAccess access(handle, i);
  return access.server() && access.server()->connected ? 1 : 0;
}

// This and the next three exports are constant: they neither look at the handle nor write to the
// journal.
int PWRSrvGetSetFlags(void*, uint32_t, nb_estado_flags*, nb_falha_flags*) { return 0; }
int PWRSrvGetResetFlags(void*, uint32_t, nb_estado_flags*, nb_falha_flags*) { return 0; }
int PWRSrvUpdateFlags(void*, uint32_t) { return 0; }
int PWRSrvSetUpsVar(void*, uint32_t, int, int) { return 0; }
// Replaces the server's countdown and its line. It then lasts until the cancel command or a
// rewritten script with a different timer value; a rewrite without a timer line leaves it running.
int PWRSrvSetLimitTimerManual(void* handle, uint32_t i) {
  return Command(handle, i, "PWRSrvSetLimitTimerManual", "",
                 [](Server& server) { ParseCountdown("0 20000 clock", &server.timer); });
}

int PWRSrvCancelLimitTimer(void* handle, uint32_t i) {
  return Command(handle, i, "PWRSrvCancelLimitTimer", "",
                 [](Server& server) { ParseCountdown("none", &server.timer); });
}

int PWRSrvClearLog(void* handle, uint32_t i) {
  return Command(handle, i, "PWRSrvClearLog", "", [](Server& server) {
    // With nothing to empty the command still gives 1, since Command has already accepted it.
    if (server.download.empty() || server.download.rfind("hang", 0) == 0) return;
    // Opening with trunc is the whole effect: the file that later downloads copy becomes empty.
    std::ofstream emptied(server.download, std::ios::binary | std::ios::trunc);
  });
}

// Returns a string literal, so the pointer stays valid after the lock is released and after
// CliStop. A disconnected server answers as well, while PWRSrvGetVersionInfo needs a connection.
const char* PWRSrvGetVersion(void* handle, uint32_t i) {
  ServerAccess access(handle, i);
  return access.server() ? "6.3" : nullptr;
}

int PWRSrvGetVersionInfo(void* handle, uint32_t i, korvalent_version_info* info) {
  ServerAccess access(handle, i);
  Server* server = access.server();
  if (!server || !info || !server->connected) return 0;
  std::memset(info, 0, sizeof *info);
  std::strcpy(info->version, "6.3");
  std::strcpy(info->os, "Linux fake 6.1");
  return 1;
}

int PWRSrvParseStateFlags(void*, int, char*, char*) { return 0; }
// Leaves the reported battery state as the script set it; a test that wants a reaction rewrites
// the script.
int PWRSrvDischargeBattery(void* handle, uint32_t i) { return Command(handle, i, "PWRSrvDischargeBattery"); }

int PWRSrvChangeAutonomy(void* handle, uint32_t i, int value) {
  return Command(handle, i, "PWRSrvChangeAutonomy", std::to_string(value));
}

int FileDownload(void* handle, uint32_t i, const char* remote, const char* local, int32_t* id) {
  ServerAccess access(handle, i);
  Server* server = access.server();
  if (!server || !remote || !local || !id || access.Fails("FileDownload")) return 0;
  Journal("FileDownload " + std::to_string(i) + " " + remote);
  // Ended transfers are removed only when the next download starts, so their progress can still be
  // asked for until then. The loop goes on from the iterator erase returns, because the erased one
  // is no longer valid.
  for (auto it = server->transfers.begin(); it != server->transfers.end();) {
    it = it->second == 0 ? server->transfers.erase(it) : std::next(it);
  }
  // Ids count up from 1 for each server and are not given out again after a purge or cancel, so an
  // old id does not hit a newer transfer.
  const int32_t transfer = server->nextTransfer++;
  if (server->download.rfind("hang", 0) == 0) {
    // The text after "hang" is the number of progress calls: "hang 3" gives 3, while plain "hang"
    // gives 0 and is stored as -1, which never ends.
    const int calls = std::atoi(server->download.c_str() + 4);
    server->transfers[transfer] = calls > 0 ? calls : -1;
  } else {
    // The copy is finished before the call returns. Its result is not passed on: the transfer
    // counts as ended either way, and the caller has to look for the local file.
    if (server->connected && !server->download.empty()) CopyFile(server->download, local);
    server->transfers[transfer] = 0;
  }
  *id = transfer;
  return 1;
}
int FileUpload(void*, uint32_t, const char*, const char*, int32_t*) { return 0; }
int FileCancelDownload(void* handle, uint32_t i, int32_t id) {
  ServerAccess access(handle, i);
  Server* server = access.server();
  if (!server) return 0;
  Journal("FileCancelDownload " + std::to_string(i) + " " + std::to_string(id));
  // An ended transfer that is not yet purged can be cancelled too and gives 1; an unknown id gives
  // 0.
  return server->transfers.erase(id) ? 1 : 0;
}
int FileCancelUpload(void*, uint32_t, int32_t) { return 0; }
int FileDownloadProgress(void* handle, uint32_t i, int32_t id, int32_t* done, int32_t* total, int* percent,
                         int* finished) {
  ServerAccess access(handle, i);
  Server* server = access.server();
  if (!server) return 0;
  auto it = server->transfers.find(id);
  if (it == server->transfers.end()) return 0;
  // Each call uses up one count, so "hang 3" goes 3, 2, 1, 0 and ends at the third call. -1 is not
  // touched and so never reaches 0.
  if (it->second > 0) --it->second;
  const bool ended = it->second == 0;
  if (done) *done = ended ? 1 : 0;
  if (total) *total = ended ? 1 : -1;
  if (percent) *percent = ended ? 100 : 0;
  if (finished) *finished = ended ? 1 : 0;
  return 1;
}
int FileUploadProgress(void*, uint32_t, int32_t, int32_t*, int32_t*, int*, int*) { return 0; }
int ParseUPSState(const uint8_t*, const uint8_t*, int*, int*) { return 0; }

// Takes no handle, so it reads the script file itself, without a client's mutex or stored text.
int TakeClientNotes(char* text, uint32_t size) {
  if (!text || size == 0) return 0;
  text[0] = '\0';
  const char* path = std::getenv("FAKEPWRCLI_SCRIPT");
  if (!path || !*path) return 0;
  static std::mutex lock;
  // Lives as long as the loaded library and is shared by its clients: a note handed over once does
  // not come again after a restart of the client.
  static std::set<std::string> given;
  std::lock_guard<std::mutex> guard(lock);
  std::ifstream in(path, std::ios::binary);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.compare(0, 5, "note=") != 0) continue;
    // The line without "note=" but with its newline takes line.size() - 4 bytes, and one byte must
    // stay for the terminator. "note=abc" needs 4 and so a size of at least 5. A note that does
    // not fit is not marked as given, so a later call can still hand it over.
    if (out.size() + line.size() - 4 >= size) break;
    if (given.insert(line).second) out += line.substr(5) + "\n";
  }
  // The extra byte is the terminator, for which the check above left room.
  std::memcpy(text, out.c_str(), out.size() + 1);
  return out.empty() ? 0 : 1;
}

}  // extern "C"
