/*
 * Drives the request protocol over real loopback sockets and answers it from a monitor the test
 * controls. ProtoServer passes each frame it receives to its protocol object, which is opened with
 * the monitor given to the constructor; a ScriptedMonitor there answers from its public fields and
 * notes commands in a call list, both under one mutex. The transfer helpers are the client side:
 * each sends one frame through a PwrProbe and reports refusal and a failed exchange alike as 0 or
 * false. HalfDoneTransfers chains them, Begin first and then Finish on the same object.
 */
#include "net_helper.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "zlclass.h"

namespace nettest {

namespace {
// Every listener of the monitor server's tests, the real pwrsrv.so's too, binds
// loopback only.
const bool kLoopbackOnly = setenv("KOR_TCPIPSRV_BIND", "127.0.0.1", 1) == 0;
}  // namespace

// Subdirectories count as one entry and are not entered. A directory that does not exist throws
// filesystem_error, so it is not reported as 0.
size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir);
       it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// The order is whatever the file system gives; sort the names before comparing them with a fixed
// list.
std::vector<std::string> ListEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::vector<std::string> LogTexts(const std::string& path) {
  std::vector<std::string> texts;
  for (const std::string& line : srvtest::Lines(path)) {
    // "dd/mm/yyyy hh:nn:ss tick text"
    size_t at = 0;
    // Steps past three spaces, so "a b c two words" yields "two words" with its inner space kept.
    // A line with fewer than three spaces is returned whole.
    for (int field = 0; field < 3 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    texts.push_back(at == std::string::npos ? line : line.substr(at));
  }
  return texts;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // One draw per byte, low eight bits kept; the standard fixes the mt19937 sequence, so a seed
  // gives the same bytes on every platform.
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// --- ScriptedMonitor ---------------------------------------------------------------

ScriptedMonitor::ScriptedMonitor() {
  std::memset(&state, 0, sizeof state);
  state.vars.family = 2;
  state.vars.model = 5;
  state.vars.vInput = 220.0f;
  std::strcpy(state.vars.name, "SCRIPTED");
  NBSetBits(state.caps, 0x03FFFFFF);
  state.state.connected = 1;
  state.timerId = -1;
  state.remaining = 0xFFFFFFFFu;
}

// The mutex is not recursive: a test that holds it to change the answers must release it before
// calling a method that records.
void ScriptedMonitor::Record(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex);
  calls_.push_back(call);
}

std::vector<std::string> ScriptedMonitor::Calls() {
  std::lock_guard<std::mutex> lock(mutex);
  return calls_;
}

void ScriptedMonitor::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex);
  calls_.clear();
}

int ScriptedMonitor::Start(const char* directory) {
  Record(std::string("Start ") + (directory ? directory : "(null)"));
  return startResult;
}

int ScriptedMonitor::Stop() {
  Record("Stop");
  return stopResult;
}

int ScriptedMonitor::GetNBState(nb_capabilities* caps, nb_variaveis* vars, nb_estado_flags* st,
                                nb_falha_flags* fail) {
  const int now = ++inside;
  int seen = maxInside;
  // Raises maxInside to now unless another thread already got higher. A failed exchange reloads
  // seen: with now 2 and seen 1, if another call has just stored 3, seen becomes 3 and the loop
  // ends.
  while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
  }
  // Sleeps before taking the mutex; under it, slow calls would run one after another and the other
  // methods would wait too.
  if (stateDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(stateDelayMs.load()));
  --inside;
  std::lock_guard<std::mutex> lock(mutex);
  // On failure the caller's buffers stay untouched, unlike GetLimitTimer and
  // GetFullDischargeStatus, which fill theirs even when they return 0.
  if (!stateOk) return 0;
  *caps = state.caps;
  *vars = state.vars;
  *st = state.state;
  *fail = state.fail;
  return 1;
}

int ScriptedMonitor::GetLimitTimer(int32_t* id, uint32_t* remaining) {
  std::lock_guard<std::mutex> lock(mutex);
  *id = state.timerId;
  *remaining = state.remaining;
  return timerOk ? 1 : 0;
}

int ScriptedMonitor::GetFullDischargeStatus(char* status) {
  std::lock_guard<std::mutex> lock(mutex);
  *status = static_cast<char>(state.fullDischarge);
  return dischargeOk ? 1 : 0;
}

void ScriptedMonitor::SetUpsVar(int varadd, int vaid) {
  Record("SetUpsVar " + std::to_string(varadd) + " " + std::to_string(vaid));
}

void ScriptedMonitor::SetLimitTimerManual() { Record("SetLimitTimerManual"); }
void ScriptedMonitor::CancelLimitTimer() { Record("CancelLimitTimer"); }

int ScriptedMonitor::ClearLog() {
  Record("ClearLog");
  return 1;
}

int ScriptedMonitor::DischargeBattery() {
  Record("DischargeBattery");
  return commandResult;
}

int ScriptedMonitor::ChangeAutonomy(int mode) {
  Record("ChangeAutonomy " + std::to_string(mode));
  return commandResult;
}

void ScriptedMonitor::DisableWriteHistLog() { Record("DisableWriteHistLog"); }
void ScriptedMonitor::EnableWriteHistLog() { Record("EnableWriteHistLog"); }

void ScriptedMonitor::DisableWriteEventLog() {
  Record("DisableWriteEventLog");
  // Record has released the mutex by now, so the hook may itself call Calls() or change the
  // answers.
  if (onEventPause) onEventPause();
}

void ScriptedMonitor::EnableWriteEventLog() { Record("EnableWriteEventLog"); }

void ScriptedMonitor::DisableWriteSettings() { Record("DisableWriteSettings"); }

void ScriptedMonitor::EnableWriteSettings() { Record("EnableWriteSettings"); }

// --- Transfers frame by frame ---------------------------------------------------------

uint32_t OpenDownload(PwrProbe& client, const std::string& name) {
  tcpipsrv_sendframe r;
  if (!client.Command(PWRSRV_CMD_OPENDOWNLOAD, &r, name.data(), static_cast<int32_t>(name.size())) ||
      r.command != 1 || r.length != static_cast<int32_t>(sizeof(filesrv_handle))) {
    return 0;
  }
  return At<filesrv_handle>(r, 0).handle;
}

bool ReadPiece(PwrProbe& client, uint32_t handle, std::string* gzip) {
  const filesrv_handle h{handle, 0};
  tcpipsrv_sendframe r;
  // An empty piece is the normal end of a download, but a refusal looks the same to the caller.
  if (!client.Command(PWRSRV_CMD_READDOWNLOAD, &r, &h, sizeof h) || r.command != 1 || r.length <= 0) return false;
  gzip->append(r.data, static_cast<size_t>(r.length));
  return true;
}

bool WritePiece(PwrProbe& client, uint32_t* handle, const std::string& bytes) {
  // The piece travels as the handle and byte count followed directly by the bytes. Handle 0 asks
  // for a new upload, and the reply's handle replaces the caller's.
  const filesrv_handle h{*handle, static_cast<int32_t>(bytes.size())};
  std::string data(reinterpret_cast<const char*>(&h), sizeof h);
  data += bytes;
  tcpipsrv_sendframe r;
  if (!client.Command(PWRSRV_CMD_WRITEUPLOAD, &r, data.data(), static_cast<int32_t>(data.size())) ||
      r.command != 1) {
    return false;
  }
  *handle = At<filesrv_handle>(r, 0).handle;
  return true;
}

bool CloseUpload(PwrProbe& client, uint32_t handle, const std::string& name) {
  const filesrv_handle h{handle, 0};
  std::string data(reinterpret_cast<const char*>(&h), sizeof h);
  data += name;
  // The terminating zero is part of the length sent, whereas OpenDownload sends the name without
  // one.
  data += '\0';
  tcpipsrv_sendframe r;
  return client.Command(PWRSRV_CMD_CLOSEUPLOAD, &r, data.data(), static_cast<int32_t>(data.size())) &&
         r.command == 1;
}

// Needs a fresh object: gzip is appended to and the upload handle is not reset, so a second Begin
// would mix two transfers.
bool HalfDoneTransfers::Begin(PwrProbe& client, const std::string& name, const std::string& uploadBytes) {
  uploadGzip = uploadBytes;
  download = OpenDownload(client, name);
  return download != 0 && ReadPiece(client, download, &gzip) &&
         WritePiece(client, &upload, uploadGzip.substr(0, FILESRV_UPLOAD_CHUNK));
}

bool HalfDoneTransfers::Finish(PwrProbe& client, const std::string& uploadName, std::string* downloaded) {
  while (ReadPiece(client, download, &gzip)) {
  }
  TempDir dir;
  WriteFile(dir.file("copy.gz"), gzip);
  if (DecompressFile(dir.file("copy.gz").c_str(), dir.file("copy").c_str(), true) != 1) return false;
  *downloaded = ReadFile(dir.file("copy"));
  // Begin has sent the first chunk, so this starts at the second. Data of 2.5 chunks goes out here
  // as one full and one half piece; data of one chunk or less sends nothing more.
  for (size_t at = FILESRV_UPLOAD_CHUNK; at < uploadGzip.size(); at += FILESRV_UPLOAD_CHUNK) {
    if (!WritePiece(client, &upload, uploadGzip.substr(at, FILESRV_UPLOAD_CHUNK))) return false;
  }
  return CloseUpload(client, upload, uploadName);
}

bool RefusedOthersHandle(PwrProbe& client, uint32_t handle) {
  const filesrv_handle h{handle, 0};
  tcpipsrv_sendframe read;
  const bool readRefused =
      client.Command(PWRSRV_CMD_READDOWNLOAD, &read, &h, sizeof h) && read.command == 0 && read.length == 0;
  uint32_t written = handle;
  tcpipsrv_sendframe probe;
  // WritePiece also returns false when the connection breaks, so a version request must still
  // succeed for this to count as a refusal.
  const bool writeRefused = !WritePiece(client, &written, "spoilt") && client.GetVersion(&probe);
  const bool closeRefused = !CloseUpload(client, handle, "stolen.txt") && client.GetVersion(&probe);
  return readRefused && writeRefused && closeRefused;
}

// --- ProtoServer ---------------------------------------------------------------------

ProtoServer::ProtoServer(const std::string& dir, SrvMonitor* monitor) : dir_(dir) {
  protocol_.SetUnitWait([this](const std::function<int()>& wait) { return LendRequestLock(wait); });
  log_.SetFile(LogPath().c_str());
  log_.ClearFile();
  protocol_.Open(dir_ + "/", monitor, [this](const std::string& line) {
    // Keeps lines whole when the protocol logs from more than one thread.
    std::lock_guard<std::mutex> lock(logMutex_);
    log_.WriteLine(line);
  });
  SetBindAddress(Loopback());
  // A constructor cannot use the fatal ASSERT macros, so the failure is recorded and the object
  // still exists, without a listener.
  if (!Start(0)) ADD_FAILURE() << "loopback listener did not start";
}

ProtoServer::~ProtoServer() {
  // Stops the server while the overrides and protocol_ still exist; left to the base destructor, a
  // late request could reach destroyed members.
  Stop();
  protocol_.Close();
}

void ProtoServer::OnRequest(const std::string& ip, char* buf, uint32_t len) {
  protocol_.OnRequest(ip.c_str(), buf, len);
}

void ProtoServer::OnConnRequest(ThConn& conn, char* buf, uint32_t len) {
  // The connection id passed here is the one OnConnEnd reports later, which lets the protocol
  // match a request to the connection that ended.
  protocol_.OnRequest(conn.GetIPStr().c_str(), buf, len, &conn.GetPeerOwner(), conn.GetId());
}

void ProtoServer::OnConnEnd(ThConn& conn) { protocol_.ConnectionEnded(conn.GetId()); }

}  // namespace nettest
