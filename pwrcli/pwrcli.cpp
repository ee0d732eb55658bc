/*
 * Keeps one connection per server in a vector and starts and stops them as a group. A list start
 * opens the list through cfg_, starts a connection for each readable entry and closes the list
 * again. Every way of starting ends in the four-argument CliStart, which appends and sets
 * started_. CliStop moves each connection into a ThStopCli thread that deletes it, so pointers
 * from GetCliByIndex are dead afterwards.
 */
#include "pwrcli.h"

#include <cstring>

// ---------------------------------------------------------------- ThStopCli

ThStopCli::~ThStopCli() { EndThread(); }

// Deleting the connection ends its transfers and stops it.
void ThStopCli::Execute() { cli_.reset(); }

// ---------------------------------------------------------------- PwrCli

PwrCli::~PwrCli() { CliStop(); }

bool PwrCli::CliStart() { return CliStart(nullptr, nullptr); }

bool PwrCli::CliStart(const char* file, const char* section) {
  // Stopping first makes a restart replace the old connections. It also unloads cfg_, so the load
  // check has to come after it.
  if (started_) CliStop();
  if (!cfg_.IsLoaded() && !cfg_.Load(KorCfgDL::LibraryPath())) return false;
  void* list = cfg_.OpenServerList(file, section);
  if (list == nullptr) return false;
  // An entry that cannot be read (an empty value) or whose connection does not
  // start is left out, so one bad line does not take the other servers away.
  const unsigned count = cfg_.GetServerListCount(list);
  unsigned running = 0;
  for (unsigned i = 0; i < count; ++i) {
    kor_srv_struct srv;
    memset(&srv, 0, sizeof srv);
    int id = 0;
    if (cfg_.GetServerListItem2(list, static_cast<int>(i), &srv, &id) == 0) continue;
    // The last byte is forced to zero, so a text that fills its whole field loses one character
    // but stays a C string.
    srv.ip[sizeof srv.ip - 1] = '\0';
    srv.name[sizeof srv.name - 1] = '\0';
    if (CliStart(srv.ip, srv.port, srv.name, static_cast<uint32_t>(id))) {
      ++running;
    } else {
      // The four-argument CliStart appends even when Start fails, so the failed connection is the
      // last one. Removing it keeps indexes dense: if the second of three entries fails, the third
      // gets index 1.
      connections_.back()->Stop();
      connections_.pop_back();
    }
  }
  const bool closed = cfg_.CloseServerList(list) != 0;
  // An empty list gives a handle without connections; a list whose entries all
  // failed gives none.
  return closed && (count == 0 || running > 0);
}

bool PwrCli::CliStart(const char* ip, uint32_t port, const char* name, uint32_t id) {
  auto cli = std::make_unique<CliClass>();
  const bool result = cli->Start(ip, port, name, id);
  connections_.push_back(std::move(cli));
  started_ = true;
  return result;
}

bool PwrCli::CliStop() {
  if (!started_) return true;
  started_ = false;
  std::vector<std::unique_ptr<ThStopCli>> stoppers;
  for (auto& cli : connections_) {
    stoppers.push_back(std::make_unique<ThStopCli>(std::move(cli)));
    stoppers.back()->Resume();
  }
  connections_.clear();
  // Waiting in a second loop lets all the stops overlap; a wait inside the first loop would run
  // them one after another.
  for (auto& stopper : stoppers) stopper->WaitFor(0);
  stoppers.clear();
  cfg_.Unload();
  return true;
}

int PwrCli::GetServerCount() { return static_cast<int>(connections_.size()); }

CliClass* PwrCli::GetCliByIndex(uint32_t index) {
  return index < connections_.size() ? connections_[index].get() : nullptr;
}

size_t PwrCli::size() { return connections_.size(); }

CliClass* PwrCli::operator[](size_t index) {
  return index < connections_.size() ? connections_[index].get() : nullptr;
}

bool PwrCli::GetServerInfoByIndex(uint32_t index, char* ip, uint32_t* port, int16_t* connected,
                                  char* name) {
  return GetServerInfoByIndex(index, ip, port, connected, name, nullptr);
}

bool PwrCli::GetServerInfoByIndex(uint32_t index, char* ip, uint32_t* port, int16_t* connected,
                                  char* name, uint32_t* id) {
  CliClass* cli = GetCliByIndex(index);
  if (cli == nullptr) return false;
  if (connected != nullptr) *connected = cli->IsConnected() ? 1 : 0;
  kor_srv_struct srv;
  uint32_t listId = 0;
  cli->GetServerInfo(&srv, &listId);
  // The whole field is copied, however short the text, so the caller's buffer must hold sizeof
  // srv.ip bytes.
  if (ip != nullptr) memcpy(ip, srv.ip, sizeof srv.ip);
  if (port != nullptr) *port = srv.port;
  if (name != nullptr) memcpy(name, srv.name, sizeof srv.name);
  if (id != nullptr) *id = listId;
  return true;
}
