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

namespace nettest {

namespace {
// Every listener of the monitor server's tests, the real pwrsrv.so's too, binds
// loopback only.
const bool kLoopbackOnly = setenv("KOR_TCPIPSRV_BIND", "127.0.0.1", 1) == 0;
}  // namespace

size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir);
       it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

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
  while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
  }
  if (stateDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(stateDelayMs.load()));
  --inside;
  std::lock_guard<std::mutex> lock(mutex);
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
  if (onEventPause) onEventPause();
}

void ScriptedMonitor::EnableWriteEventLog() { Record("EnableWriteEventLog"); }

void ScriptedMonitor::DisableWriteSettings() { Record("DisableWriteSettings"); }

void ScriptedMonitor::EnableWriteSettings() { Record("EnableWriteSettings"); }

// --- ProtoServer ---------------------------------------------------------------------

ProtoServer::ProtoServer(const std::string& dir, SrvMonitor* monitor) : dir_(dir) {
  log_.SetFile(LogPath().c_str());
  log_.ClearFile();
  protocol_.Open(dir_ + "/", monitor, [this](const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex_);
    log_.WriteLine(line);
  });
  SetBindAddress(Loopback());
  if (!Start(0)) ADD_FAILURE() << "loopback listener did not start";
}

ProtoServer::~ProtoServer() {
  Stop();
  protocol_.Close();
}

void ProtoServer::OnRequest(const std::string& ip, char* buf, uint32_t len) {
  protocol_.OnRequest(ip.c_str(), buf, len);
}

void ProtoServer::OnConnRequest(ThConn& conn, char* buf, uint32_t len) {
  protocol_.OnRequest(conn.GetIPStr().c_str(), buf, len, &conn.GetPeerOwner());
}

}  // namespace nettest
