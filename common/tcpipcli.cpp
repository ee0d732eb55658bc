#include "tcpipcli.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "convutils.h"

namespace {

// A line read receives in pieces of at most this size.
constexpr uint32_t kLineChunk = 4096;
// How often a connection attempt (name lookup or connect) looks whether its timer is
// being ended, so that Stop never waits long for a name server or a host that does not
// answer.
constexpr uint32_t kConnectSliceMs = 50;

bool OnlyDigitsAndDots(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Lookups given up while still under way run on for as long as the resolver's own
// time-outs take (minutes at most); beyond this many, an attempt starts no new one.
constexpr int kMaxAbandonedLookups = 16;
std::atomic<int> g_abandonedLookups{0};
// Whether the cap has refused a lookup since lookups last started, so that a client's log
// tells each change once, not every attempt.
std::atomic<bool> g_capRefusing{false};
constexpr char kHostsFile[] = "/etc/hosts";

// The IPv4 address that the hosts file gives host; false when it names none. It needs
// no name server, so a name found there never waits on lookups given up.
bool FindInHostsFile(const std::string& host, in_addr_t* address) {
  std::ifstream file(kHostsFile);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string first, name;
    in_addr parsed{};
    if (!(fields >> first) || inet_pton(AF_INET, first.c_str(), &parsed) != 1) continue;
    while (fields >> name) {
      if (strcasecmp(name.c_str(), host.c_str()) == 0) {
        *address = parsed.s_addr;
        return true;
      }
    }
  }
  return false;
}

// One name lookup on a thread of its own, so that the attempt can give it up. What the
// thread writes lives here, shared by the thread and the attempt, so that either may go
// first.
struct Lookup {
  explicit Lookup(std::string name) : host(std::move(name)) {}
  const std::string host;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  bool resolved = false;
  in_addr_t address = 0;
};

void RunLookup(const std::shared_ptr<Lookup>& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const bool resolved = getaddrinfo(lookup->host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr;
  std::lock_guard<std::mutex> lock(lookup->mutex);
  if (resolved) lookup->address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  if (found != nullptr) freeaddrinfo(found);
  lookup->resolved = resolved;
  lookup->done = true;
  if (lookup->abandoned) --g_abandonedLookups;
  lookup->finished.notify_all();
}

// A lookup given up on goes on in this library's code after its client (and perhaps the
// library's last user) is gone: the library stays loaded for the rest of the process, so
// that the thread never returns into unmapped code.
void KeepThisLibraryLoaded() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&KeepThisLibraryLoaded), &info) == 0 || info.dli_fname == nullptr) return;
  // A program's own code is never unloaded; then this finds nothing, which is fine. The
  // handle is kept on purpose.
  dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

// The IPv4 address of host in network byte order; false when there is none, when the
// name is not resolved within limitMs, or when the timer is being ended meanwhile. A
// name server that never answers must hold neither the attempt nor the client's Stop
// for the resolver's own time-outs (which may add up to minutes): the lookup is then
// left to finish on its own.
bool ResolveHost(const std::string& host, in_addr_t* address, uint32_t limitMs, TmrConn& timer, TCPIPCli& client) {
  if (host.empty()) {
    *address = htonl(INADDR_LOOPBACK);
    return true;
  }
  if (OnlyDigitsAndDots(host)) {
    *address = TCPIPCli::IPStrToIPLong(host);
    if (*address != 0) return true;
  }
  if (g_abandonedLookups >= kMaxAbandonedLookups) {
    if (FindInHostsFile(host, address)) return true;
    if (!g_capRefusing.exchange(true)) {
      client.OnLog("TCPIPCli: " + IntToStr(kMaxAbandonedLookups) +
                   " name lookups given up still wait for a name server that does not answer; no other name is "
                   "looked up until one of them ends (\"" + host +
                   "\" is not; dotted addresses and names of " + kHostsFile + " still are).");
    }
    return false;
  }
  if (g_capRefusing.exchange(false)) client.OnLog("TCPIPCli: a name lookup given up has ended; names are looked up again.");
  auto lookup = std::make_shared<Lookup>(host);
  std::thread thread;
  try {
    thread = std::thread(RunLookup, lookup);
  } catch (const std::system_error&) {
    return false;
  }
  TimeOutClass limit;
  limit.Start(limitMs);
  std::unique_lock<std::mutex> lock(lookup->mutex);
  while (!lookup->done) {
    const uint32_t remaining = limit.GetRemaining();
    if (remaining == 0 || timer.GetTerminated()) {
      lookup->abandoned = true;
      ++g_abandonedLookups;
      lock.unlock();
      KeepThisLibraryLoaded();
      thread.detach();
      return false;
    }
    lookup->finished.wait_for(lock, std::chrono::milliseconds(std::min(remaining, kConnectSliceMs)));
  }
  lock.unlock();
  thread.join();  // it has finished: nothing left but its return
  if (lookup->resolved) *address = lookup->address;
  return lookup->resolved;
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// A blocking connect bounded by timeOutMs and by the timer being ended.
bool ConnectBounded(int fd, const sockaddr_in& address, uint32_t timeOutMs, TmrConn& timer) {
  if (!SetBlocking(fd, false)) return false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return false;
    TimeOutClass limit;
    limit.Start(timeOutMs);
    for (;;) {
      if (timer.GetTerminated()) return false;
      const uint32_t remaining = limit.GetRemaining();
      if (remaining == 0) return false;
      pollfd p{fd, POLLOUT, 0};
      const int ready = poll(&p, 1, static_cast<int>(std::min(remaining, kConnectSliceMs)));
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0) break;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  if (!SetBlocking(fd, true)) return false;
  // A peer that stops reading must not hold a send for ever either.
  timeval sendLimit{static_cast<time_t>(timeOutMs / 1000), static_cast<suseconds_t>(timeOutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- TmrConn

TmrConn::TmrConn(TCPIPCli* owner) : owner_(owner) {}

TmrConn::~TmrConn() { EndThread(); }

void TmrConn::OnTimer() {
  // The first attempt after a loss may have come early to keep the schedule's phase.
  if (GetInterval() != owner_->connectDelay_) SetInterval(owner_->connectDelay_);
  owner_->Connect(*this);
}

// ---------------------------------------------------------------- TCPIPCli

TCPIPCli::TCPIPCli() = default;

TCPIPCli::~TCPIPCli() { Stop(); }

void TCPIPCli::OnConnect(const std::string& host, uint32_t port) {}

void TCPIPCli::OnDisconnect(const std::string& host, uint32_t port) {}

void TCPIPCli::OnLog(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

void TCPIPCli::ChangeSetting(std::atomic<uint32_t>& setting, uint32_t ms) {
  if (ms == 0 || ms == setting) return;
  const bool restart = started_;
  if (restart) Stop();
  setting = ms;
  if (restart) Start();
}

void TCPIPCli::SetTimeOut(uint32_t ms) { ChangeSetting(timeOut_, ms); }

uint32_t TCPIPCli::GetTimeOut() { return timeOut_; }

void TCPIPCli::SetConnectDelay(uint32_t ms) { ChangeSetting(connectDelay_, ms); }

uint32_t TCPIPCli::GetConnectDelay() { return connectDelay_; }

void TCPIPCli::SetIPPort(const std::string& host, uint32_t port) { SetIPPort(host.c_str(), port); }

void TCPIPCli::SetIPPort(const char* host, uint32_t port) {
  if (port > 65535) return;
  const bool restart = started_;
  if (restart) Stop();
  host_ = host != nullptr ? host : "";
  port_ = port;
  if (restart) Start();
}

void TCPIPCli::GetIPPort(std::string& host, uint32_t* port) {
  host = host_;
  if (port != nullptr) *port = port_;
}

bool TCPIPCli::Start(const std::string& host, uint32_t port) { return Start(host.c_str(), port); }

bool TCPIPCli::Start(const char* host, uint32_t port) {
  SetIPPort(host, port);
  return Start();
}

bool TCPIPCli::Start() {
  if (started_) return true;
  connected_ = false;
  started_ = true;
  timer_ = std::make_unique<TmrConn>(this);
  timer_->Start(connectDelay_);
  return true;
}

bool TCPIPCli::Stop() {
  if (!started_) return true;
  timer_.reset();  // ends the timer thread, and with it any attempt under way
  connected_ = false;
  const bool closed = socket_ >= 0 && close(socket_) == 0;
  socket_ = -1;
  pending_.clear();
  started_ = false;
  OnDisconnect(host_, port_);
  return closed;
}

bool TCPIPCli::IsConnected() { return connected_; }

void TCPIPCli::Connect(TmrConn& timer) {
  if (connected_) return;
  if (socket_ >= 0) close(socket_);
  socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  // An unknown name has no address; 0.0.0.0 would quietly reach this computer instead.
  if (!ResolveHost(host_, &address.sin_addr.s_addr, timeOut_, timer, *this)) return;
  if (!ConnectBounded(socket_, address, timeOut_, timer)) return;
  pending_.clear();
  // A connected client's timer would only wake to find nothing to do: it pauses until the
  // connection is lost. Paused before the flag goes up, so that a loss right after it
  // always finds a paused timer to resume.
  timer.Stop();
  connectedAt_ = GetMonotonicTick();
  connected_ = true;
  OnConnect(host_, port_);
}

void TCPIPCli::ResumeAttempts() {
  if (!timer_) return;
  // The next attempt comes when the timer, had it gone on ticking idle, would have
  // ticked next: at most one connect delay after the loss, as before.
  const uint32_t delay = connectDelay_;
  const uint32_t elapsed = GetMonotonicTick() - connectedAt_;
  timer_->SetInterval(delay - elapsed % delay);
  timer_->Start();
}

void TCPIPCli::Disconnected() {
  connected_ = false;
  ResumeAttempts();
  OnDisconnect(host_, port_);
}

long TCPIPCli::Receive(char* buffer, uint32_t length, uint32_t ms) {
  pollfd p{socket_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, static_cast<int>(std::min<uint32_t>(ms, INT32_MAX)));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  if (ready == 0) return -2;
  ssize_t got;
  do {
    got = recv(socket_, buffer, length, 0);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : static_cast<long>(got);
}

bool TCPIPCli::SendRequest(char* buffer, uint32_t length) {
  return connected_ && WriteToServer(buffer, length) && ReadFromServer(buffer, length, nullptr, true);
}

bool TCPIPCli::WriteToServer(const char* data, uint32_t length) {
  if (!connected_) return false;
  ssize_t sent;
  do {
    // MSG_NOSIGNAL: a peer that has gone away must not end the process with SIGPIPE.
    sent = send(socket_, data, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(length)) Disconnected();
  return connected_;
}

bool TCPIPCli::WriteLineToServer(const std::string& line, const std::string& terminator) {
  const std::string text = line + terminator;
  return WriteToServer(text.data(), static_cast<uint32_t>(text.size()));
}

bool TCPIPCli::WriteLineToServer(const std::string& line) { return WriteLineToServer(line, "\n"); }

bool TCPIPCli::ReadFromServer(char* buffer, uint32_t length) { return ReadFromServer(buffer, length, nullptr, true); }

bool TCPIPCli::ReadFromServer(char* buffer, uint32_t length, uint32_t* received, bool exact) {
  if (received != nullptr) *received = 0;
  if (!connected_) return false;
  // Bytes left over from a line read come first.
  uint32_t count = static_cast<uint32_t>(std::min<size_t>(pending_.size(), length));
  memcpy(buffer, pending_.data(), count);
  pending_.erase(0, count);
  bool failed = false;
  TimeOutClass limit;
  limit.Start(timeOut_);
  while (count < length) {
    const uint32_t remaining = limit.GetRemaining();
    if (remaining == 0) {
      failed = true;
      break;
    }
    const long got = Receive(buffer + count, length - count, remaining);
    if (got == 0) break;  // the peer closed
    if (got < 0) {
      failed = true;
      break;
    }
    count += static_cast<uint32_t>(got);
  }
  if (received != nullptr) *received = count;
  bool result = !failed;
  if (exact) {
    connected_ = count == length;
    result = connected_;
    if (!connected_) ResumeAttempts();
  }
  if (!connected_) OnDisconnect(host_, port_);
  return result;
}

bool TCPIPCli::ReadLineFromServer(std::string& line, const std::string& terminator) {
  line.clear();
  if (!connected_) return false;
  line.swap(pending_);
  size_t searchFrom = 0;
  TimeOutClass idle;
  idle.Start(timeOut_);
  char chunk[kLineChunk];
  for (;;) {
    const size_t found = line.find(terminator, searchFrom);
    if (found != std::string::npos) {
      pending_ = line.substr(found + terminator.size());
      line.erase(found);
      return true;
    }
    // The terminator may straddle two pieces: search again from its possible start.
    searchFrom = line.size() >= terminator.size() ? line.size() - terminator.size() + 1 : 0;
    const uint32_t remaining = idle.GetRemaining();
    if (remaining == 0) break;
    const long got = Receive(chunk, sizeof chunk, remaining);
    if (got == -1) break;
    if (got == 0) {
      // The peer closed: nothing more can come, so the read fails once the idle
      // time has passed, as it would for a silent peer.
      Delay(remaining);
      break;
    }
    if (got > 0) {
      idle.Start();
      line.append(chunk, strnlen(chunk, static_cast<size_t>(got)));
    }
  }
  line.clear();
  Disconnected();
  return false;
}

bool TCPIPCli::ReadLineFromServer(std::string& line) { return ReadLineFromServer(line, "\n"); }

bool TCPIPCli::SendLineRequest(std::string& line, const std::string& terminator) {
  return WriteLineToServer(line, terminator) && ReadLineFromServer(line, terminator);
}

bool TCPIPCli::SendLineRequest(std::string& line) { return SendLineRequest(line, "\n"); }

uint32_t TCPIPCli::IPStrToIPLong(const std::string& text) { return IPStrToIPLong(text.c_str()); }

uint32_t TCPIPCli::IPStrToIPLong(const char* text) {
  if (text == nullptr) return 0;
  uint8_t bytes[4] = {0, 0, 0, 0};
  int group = 3;
  // Only the weight modulo 256 matters for a byte, which keeps long texts from overflowing.
  unsigned weight = 1;
  for (size_t i = strlen(text); i-- > 0;) {
    const char c = text[i];
    if (c == '.') {
      --group;
      weight = 1;
      continue;
    }
    if (c >= '0' && c <= '9' && group >= 0) {
      bytes[group] = static_cast<uint8_t>(bytes[group] + static_cast<unsigned>(c - '0') * weight);
    }
    weight = (weight * 10) % 256;
  }
  uint32_t address;
  memcpy(&address, bytes, sizeof address);
  return address;
}

std::string TCPIPCli::IPLongToIPStr(uint32_t address) {
  uint8_t bytes[4];
  memcpy(bytes, &address, sizeof bytes);
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
         std::to_string(bytes[3]);
}
