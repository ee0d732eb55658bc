#include "tcpipsrv.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "tcpipcli.h"

namespace {

// Connection numbers; 0 stays free for "no connection".
std::atomic<uint64_t> lastConnId{0};

// How long KillClient and Stop wait for a connection thread before cancelling it.
constexpr uint32_t kEndWaitMs = 1000;
// A thread inside the owner's request handler (a monitor restart takes seconds) is
// given this much longer, so that it is not cancelled half-way through the request.
constexpr uint32_t kEndRequestWaitMs = 30000;

// Whether a new descriptor still leaves the reserve and extra more free below the
// soft limit. The number accept returns is the lowest free one, so it counts the
// descriptors in use.
bool LeavesReserve(int fd, uint32_t extra) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return static_cast<rlim_t>(fd) + TCPIPSrv::kReservedDescriptors + extra < limit.rlim_cur;
}

// Whether the peer went (reset, or its FIN in) before a whole request of frame bytes
// came: nothing can ever be served on such a connection.
bool GoneBeforeARequest(int fd, uint32_t frame) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  if (info.tcpi_state != TCP_CLOSE && info.tcpi_state != TCP_CLOSE_WAIT) return false;
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= 0 && static_cast<uint32_t>(waiting) < frame;
}

uint32_t DefaultBindAddress() {
  const char* env = std::getenv("KOR_TCPIPSRV_BIND");
  in_addr a{};
  if (env && *env && ::inet_pton(AF_INET, env, &a) == 1) return a.s_addr;
  return htonl(INADDR_ANY);
}

}  // namespace

// --- ThAcceptCli -------------------------------------------------------------------

ThAcceptCli::~ThAcceptCli() { EndThread(kEndWaitMs); }

void ThAcceptCli::Execute() {
  while (!GetTerminated() && server_->IsStarted()) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(server_->GetListenSocket(), reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_CLOEXEC);
    if (GetTerminated() || !server_->IsStarted()) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      // Out of descriptors or memory: pause briefly instead of spinning on the error.
      if (errno != EINTR && errno != ECONNABORTED) SleepUnlessTerminated(10);
      continue;
    }
    server_->Queue(fd, peer);
  }
}

// --- ThAdmitCli ------------------------------------------------------------------

ThAdmitCli::~ThAdmitCli() { EndThread(); }

void ThAdmitCli::Execute() {
  TCPIPSrv::Queued next{};
  while (server_->NextQueued(*this, &next)) server_->AddClient(*acceptor_, next);
}

void ThAdmitCli::Terminate() {
  ThClass::Terminate();
  server_->WakeQueue();
}

ThBinaryAcceptCli::~ThBinaryAcceptCli() { EndThread(kEndWaitMs); }

ThConn* ThBinaryAcceptCli::CreateConn(int socket, const sockaddr_in& peer) {
  return new ThBinaryConn(server_, socket, peer);
}

// --- ThConn --------------------------------------------------------------------------

ThConn::ThConn(TCPIPSrv* server, int socket, const sockaddr_in& peer)
    : server_(server),
      socket_(socket),
      id_(++lastConnId),
      peer_(peer),
      ipStr_(TCPIPSrv::IPLongToIPStr(peer.sin_addr.s_addr)),
      lastActive_(GetMonotonicTick()) {
  socklen_t len = sizeof local_;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local_), &len) != 0) local_ = sockaddr_in{};
}

ThConn::~ThConn() {
  EndRun(kEndWaitMs);
  CloseSocket();
}

void ThConn::EndRun(uint32_t ms) {
  if (GetSuspended()) return;
  Terminate();
  WakeUp();
  WaitFor(ms);
  if (!GetSuspended()) Kill();
}

void ThConn::Resume() { server_->RunConn(*this); }

int32_t ThConn::WaitFor(uint32_t ms) {
  std::unique_lock<std::mutex> lock(server_->poolLock_);
  if (ms == 0) {
    server_->runEnded_.wait(lock, [&] { return !active_; });
  } else {
    server_->runEnded_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !active_; });
  }
  return GetReturnValue();
}

bool ThConn::GetSuspended() {
  std::lock_guard<std::mutex> lock(server_->poolLock_);
  return !active_;
}

void ThConn::Kill() { server_->CancelConnRun(*this); }

// --- ThConnWorker -----------------------------------------------------------------------

ThConnWorker::~ThConnWorker() { EndThread(kEndWaitMs); }

void ThConnWorker::Execute() {
  // Cancellation (Kill of the connection) may only catch the thread inside a
  // connection's body, never while it holds the pool's lock.
  int state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  std::unique_lock<std::mutex> lock(server_->poolLock_);
  for (;;) {
    if (!job_) {
      if (server_->poolStopping_ || GetTerminated() || server_->parked_.size() >= TCPIPSrv::kMostParked) break;
      server_->parked_.push_back(this);
      turn_.wait_for(lock, std::chrono::milliseconds(TCPIPSrv::kParkMs),
                     [&] { return job_ || server_->poolStopping_ || GetTerminated(); });
      if (!job_) {
        auto& parked = server_->parked_;
        parked.erase(std::remove(parked.begin(), parked.end(), this), parked.end());
        break;
      }
    }
    ThConn* conn = job_;
    lock.unlock();
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    conn->Execute();
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    lock.lock();
    // Being cancelled with it: the connection is the canceller's now.
    if (cancelled_) break;
    job_ = nullptr;
    conn->active_ = false;
    server_->runEnded_.notify_all();
  }
  ended_ = true;
}

void ThConn::InitializeBuffer(uint32_t size) {
  if (size == 0) return;
  buffer_.assign(size, 0);
  length_ = size;
}

void ThConn::FinalizeBuffer() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  length_ = 0;
}

void ThConn::Execute() {
  while (!GetTerminated() && server_->IsStarted()) {
    if (!GetClientData()) break;
    server_->requestGate_.Enter(server_->IsQuickRequest(buffer_.data(), length_));
    inRequest_ = true;
    GetResponse();
    // Idle from the moment its reply is ready: set before the reply goes out, so that a
    // client served before another never looks as if it had been active after it.
    lastActive_ = GetMonotonicTick();
    inRequest_ = false;
    server_->requestGate_.Leave();
    if (!SendResponse()) break;
  }
  CloseSocket();
  server_->OnConnEnd(*this);
  runningFlag_ = false;
}

void ThConn::Evict() {
  evicted_ = true;
  Terminate();
  WakeUp();
}

void ThConn::WakeUp() {
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void ThConn::CloseSocket() {
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

int ThConn::WaitSocket(short events, uint32_t ms) {
  const uint32_t start = GetMonotonicTick();
  for (;;) {
    int fd = socket_;
    if (fd < 0) return -1;
    const uint32_t spent = GetMonotonicTick() - start;
    if (spent >= ms) return 0;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(ms - spent));
    if (rc > 0) return 1;  // ready, or hung up / failed: the next call tells which
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool ThConn::ReceiveAll(char* buffer, uint32_t length, uint32_t firstWaitMs, uint32_t waitMs) {
  uint32_t got = 0;
  // Once the first byte is in, the rest of the frame has waitMs in all: a peer that
  // sends a byte now and then must not keep the connection for ever.
  uint32_t begun = 0;
  while (got < length) {
    if (GetTerminated()) return false;
    uint32_t wait = firstWaitMs;
    if (got > 0) {
      const uint32_t spent = GetMonotonicTick() - begun;
      if (spent >= waitMs) return false;
      wait = waitMs - spent;
    }
    if (WaitSocket(POLLIN, wait) <= 0) return false;
    ssize_t n = ::recv(socket_, buffer + got, length - got, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    if (got == 0) begun = GetMonotonicTick();
    got += static_cast<uint32_t>(n);
  }
  return true;
}

bool ThConn::SendAll(const char* buffer, uint32_t length, uint32_t waitMs) {
  uint32_t sent = 0;
  const uint32_t start = GetMonotonicTick();
  while (sent < length) {
    ssize_t n = ::send(socket_, buffer + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const uint32_t spent = GetMonotonicTick() - start;
    if (GetTerminated() || spent >= waitMs || WaitSocket(POLLOUT, waitMs - spent) <= 0) return false;
  }
  return true;
}

ThBinaryConn::~ThBinaryConn() { EndRun(kEndWaitMs); }

bool ThBinaryConn::GetClientData() {
  if (length_ == 0) return false;
  return ReceiveAll(buffer_.data(), length_, server_->GetRequestTimeOut(), server_->GetTimeOut());
}

void ThBinaryConn::GetResponse() { server_->OnConnRequest(*this, buffer_.data(), length_); }

bool ThBinaryConn::SendResponse() { return SendAll(buffer_.data(), length_, server_->GetTimeOut()); }

// --- TmrCloseCli ---------------------------------------------------------------------

TmrCloseCli::~TmrCloseCli() { EndThread(); }

void TmrCloseCli::OnTimer() { server_->ReapClients(); }

// --- TCPIPSrv --------------------------------------------------------------------------

TCPIPSrv::TCPIPSrv() : bindAddress_(DefaultBindAddress()) {}

TCPIPSrv::~TCPIPSrv() { Stop(); }

void TCPIPSrv::OnClientConnect(const std::string&, uint32_t) {}

void TCPIPSrv::OnClientDisconnect(const std::string&, uint32_t) {}

void TCPIPSrv::OnConnRequest(ThConn& conn, char* buf, uint32_t len) {
  OnRequest(conn.GetIPStr(), buf, len);
}

bool TCPIPSrv::IsQuickRequest(const char*, uint32_t) { return false; }

void TCPIPSrv::OnConnEnd(ThConn&) {}

PeerRank TCPIPSrv::RankPeer(const sockaddr_in&, const PeerOwner& owner) {
  return IsRootOrOwnUser(owner) ? PeerRank::kOwn : PeerRank::kOrdinary;
}

std::string TCPIPSrv::IPLongToIPStr(uint32_t address) { return TCPIPCli::IPLongToIPStr(address); }

bool TCPIPSrv::SetPort(uint32_t port) {
  if (port > 65535) return false;
  if (!started_) {
    port_ = port;
    return true;
  }
  Stop();
  port_ = port;
  return Start();
}

bool TCPIPSrv::Start(uint32_t port) {
  if (!SetPort(port)) return false;
  return Start();
}

bool TCPIPSrv::Start() {
  if (started_) return true;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = bindAddress_;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    ::close(fd);
    return false;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    boundPort_ = ntohs(bound.sin_port);
  }
  listenSocket_ = fd;
  {
    std::lock_guard<std::mutex> lock(poolLock_);
    poolStopping_ = false;
  }

  reaper_ = std::make_unique<TmrCloseCli>(this);
  reaper_->Start(reapIntervalMs_);
  acceptThreads_.clear();
  for (uint32_t i = 0; i < kAcceptThreads; ++i) acceptThreads_.emplace_back(CreateAccept());
  admitThread_ = std::make_unique<ThAdmitCli>(this, acceptThreads_.front().get());
  started_ = true;
  admitThread_->Resume();
  for (const auto& accept : acceptThreads_) accept->Resume();
  return true;
}

bool TCPIPSrv::Stop() {
  if (!started_) return true;
  started_ = false;
  WakeQueue();
  const int fd = listenSocket_;
  // Wakes the accept threads out of accept(); the descriptor is closed only once those
  // threads are gone, so that none accepts on a number reused by someone else.
  ::shutdown(fd, SHUT_RDWR);
  for (const auto& accept : acceptThreads_) accept->EndThread(kEndWaitMs);
  // The admission thread uses an accept thread's CreateConn: it ends first. A client
  // it admits meanwhile is in the list, which is emptied below.
  admitThread_.reset();
  acceptThreads_.clear();
  DropQueued();
  listenSocket_ = -1;
  const bool closed = ::close(fd) == 0;
  for (;;) {
    std::unique_ptr<ThConn> conn;
    {
      std::lock_guard<std::mutex> lock(listLock_);
      if (connections_.empty()) break;
      conn = std::move(connections_.front());
      connections_.erase(connections_.begin());
    }
    EndClient(std::move(conn), 0);
  }
  reaper_.reset();
  EndWorkers();
  boundPort_ = 0;
  return closed;
}

bool TCPIPSrv::KillClient(uint32_t index) {
  if (!started_) return false;
  std::unique_ptr<ThConn> conn;
  {
    std::lock_guard<std::mutex> lock(listLock_);
    if (index >= connections_.size()) return false;
    conn = std::move(connections_[index]);
    connections_.erase(connections_.begin() + index);
  }
  EndClient(std::move(conn), index);
  return true;
}

uint32_t TCPIPSrv::GetClientCount() {
  std::lock_guard<std::mutex> lock(listLock_);
  uint32_t running = 0;
  for (const auto& conn : connections_) running += conn->IsRunning() ? 1 : 0;
  return running;
}

void TCPIPSrv::EndClient(std::unique_ptr<ThConn> conn, uint32_t index) {
  conn->Terminate();
  conn->WakeUp();
  conn->WaitFor(kEndWaitMs);
  if (!conn->GetSuspended() && conn->InRequest()) conn->WaitFor(kEndRequestWaitMs);
  if (!conn->GetSuspended()) conn->Kill();
  conn->CloseSocket();
  OnClientDisconnect(conn->GetIPStr(), index);
  conn->FinalizeBuffer();
}

bool TCPIPSrv::TakePlace(const sockaddr_in& peer, const PeerOwner& owner, PeerRank rank) {
  // Ended connections leave the list first: they must not count until the reaper's
  // next round, or a connect-and-reset flood would fill the list with the dead.
  ReapClients();
  std::lock_guard<std::mutex> lock(listLock_);
  // A local peer is counted with its user's connections, whatever addresses it uses; one
  // whose owner is unknown with every other local peer of unknown owner (one share for
  // them all), so that no socket the lookup cannot name holds more than a user's share.
  const bool byUser = owner.local;
  const uint64_t key = ShareKey(peer, owner);
  uint32_t total = 0, ordinary = 0, authorised = 0, same = 0;
  ThConn* oldestIdle = nullptr;
  for (const auto& conn : connections_) {
    if (!conn->IsRunning() || conn->IsEvicted()) continue;
    ++total;
    if (conn->GetRank() != PeerRank::kOrdinary) {
      authorised += conn->GetRank() == PeerRank::kAuthorised ? 1 : 0;
      continue;
    }
    ++ordinary;
    if (ShareKey(conn->GetPeer(), conn->GetPeerOwner()) == key) ++same;
    if (!conn->InRequest() &&
        (!oldestIdle || static_cast<int32_t>(conn->GetLastActive() - oldestIdle->GetLastActive()) < 0)) {
      oldestIdle = conn.get();
    }
  }
  const uint32_t max = maxClients_;
  if (rank == PeerRank::kOrdinary) {
    const uint32_t reserved = reservedPlaces_;
    const uint32_t share = std::min<uint32_t>(byUser ? maxPerUser_ : maxPerAddress_, DescriptorShare());
    return total < max && ordinary + reserved < max && same < share;
  }
  // The own places stay free of other authorised peers: a newcomer of root or this
  // process's user is refused only when such connections already hold them, or while
  // every unauthorised one is inside a request (never cut: a restart takes seconds).
  if (rank == PeerRank::kAuthorised && authorised + ownPlaces_ >= max) return false;
  if (total < max) return true;
  if (!oldestIdle) return false;
  oldestIdle->Evict();
  return true;
}

void TCPIPSrv::Queue(int socket, const sockaddr_in& peer) {
  // Before any lookup: with no descriptor left even for an own peer, or nothing to
  // serve, the socket goes at once.
  if (!LeavesReserve(socket, 0) || GoneBeforeARequest(socket, bufferSize_)) {
    ::close(socket);
    return;
  }
  // A peer at another computer's address that its address alone ranks ordinary, and
  // whose address has as many sockets waiting as its share, goes before the lookup: an
  // unlisted host's flood costs the loops an accept and a close a connection.
  if (!IsLocalAddress(peer.sin_addr.s_addr)) {
    const PeerOwner remote;
    if (RankPeer(peer, remote) == PeerRank::kOrdinary) {
      const uint32_t share = std::min<uint32_t>(maxPerAddress_, DescriptorShare());
      std::lock_guard<std::mutex> lock(queueLock_);
      const auto queued = queuedByShare_.find(ShareKey(peer, remote));
      if (queued != queuedByShare_.end() && queued->second >= share) {
        ::close(socket);
        return;
      }
    }
  }
  // The owner once per connection, here on the accept loop: neither a request nor the
  // admission waits for it, and the loops look up side by side.
  Queued q{socket, peer, FindPeerOwner(socket, peer), PeerRank::kOrdinary, 0};
  q.rank = RankPeer(peer, q.owner);
  q.share = ShareKey(peer, q.owner);
  const size_t line = q.rank == PeerRank::kOwn ? 0 : q.rank == PeerRank::kAuthorised ? 1 : 2;
  // Queued sockets hold descriptors as admitted ones do: the ranks above keep theirs.
  const uint32_t keep = q.rank == PeerRank::kOwn
                            ? 0
                            : heldDescriptors_ + (q.rank == PeerRank::kAuthorised ? ownPlaces_ : reservedPlaces_);
  // An ordinary peer waits with at most as many sockets as it may hold places.
  const uint32_t share = std::min<uint32_t>(q.owner.local ? maxPerUser_ : maxPerAddress_, DescriptorShare());
  if (LeavesReserve(socket, keep)) {
    std::lock_guard<std::mutex> lock(queueLock_);
    uint32_t& mine = queuedByShare_[q.share];
    if (started_ && (line != 2 || mine < share)) {
      ++mine;
      lines_[line].push_back(q);
      socket = -1;
    } else if (mine == 0) {
      queuedByShare_.erase(q.share);
    }
  }
  if (socket >= 0) {
    ::close(socket);
    return;
  }
  queueChanged_.notify_all();
}

uint64_t TCPIPSrv::ShareKey(const sockaddr_in& peer, const PeerOwner& owner) {
  if (owner.local && owner.known) return (uint64_t{1} << 32) | owner.uid;
  if (owner.local) return uint64_t{2} << 32;
  return (uint64_t{3} << 32) | peer.sin_addr.s_addr;
}

bool TCPIPSrv::NextQueued(ThAdmitCli& admit, Queued* next) {
  std::unique_lock<std::mutex> lock(queueLock_);
  auto waiting = [&] { return !lines_[0].empty() || !lines_[1].empty() || !lines_[2].empty(); };
  queueChanged_.wait(lock, [&] { return waiting() || admit.GetTerminated() || !started_; });
  if (admit.GetTerminated() || !started_) return false;
  for (auto& line : lines_) {
    if (line.empty()) continue;
    *next = line.front();
    line.pop_front();
    break;
  }
  auto mine = queuedByShare_.find(next->share);
  if (mine != queuedByShare_.end() && --mine->second == 0) queuedByShare_.erase(mine);
  return true;
}

void TCPIPSrv::WakeQueue() {
  // Taken and let go, so that a thread between its look at the flags and its wait
  // cannot miss the notification.
  { std::lock_guard<std::mutex> lock(queueLock_); }
  queueChanged_.notify_all();
}

void TCPIPSrv::DropQueued() {
  std::lock_guard<std::mutex> lock(queueLock_);
  for (auto& line : lines_) {
    for (const Queued& q : line) ::close(q.socket);
    line.clear();
  }
  queuedByShare_.clear();
}

void TCPIPSrv::RunConn(ThConn& conn) {
  std::vector<std::unique_ptr<ThConnWorker>> ended;
  {
    std::lock_guard<std::mutex> lock(poolLock_);
    TakeEndedWorkers(&ended);
    if (conn.active_) return;
    if (!parked_.empty()) {
      ThConnWorker* worker = parked_.back();
      parked_.pop_back();
      worker->job_ = &conn;
      conn.active_ = true;
      worker->turn_.notify_one();
    } else {
      workers_.push_back(std::make_unique<ThConnWorker>(this));
      ThConnWorker* worker = workers_.back().get();
      worker->job_ = &conn;
      conn.active_ = true;
      worker->Resume();
      if (worker->GetSuspended()) {
        // No thread could be made: the connection ends as if its peer had gone.
        conn.active_ = false;
        conn.SetRunning(false);
        workers_.pop_back();
      }
    }
  }
  // Joined outside the lock: each has left its loop and ends in a moment.
  ended.clear();
}

void TCPIPSrv::CancelConnRun(ThConn& conn) {
  std::unique_ptr<ThConnWorker> worker;
  {
    std::lock_guard<std::mutex> lock(poolLock_);
    if (!conn.active_) return;
    for (auto it = workers_.begin(); it != workers_.end(); ++it) {
      if ((*it)->job_ != &conn) continue;
      (*it)->cancelled_ = true;
      worker = std::move(*it);
      workers_.erase(it);
      break;
    }
    conn.active_ = false;
  }
  runEnded_.notify_all();
  // Its thread is cancelled inside the body (or has just left it and sees that it is
  // cancelled); it is never parked again.
  if (worker) worker->Kill();
}

void TCPIPSrv::TakeEndedWorkers(std::vector<std::unique_ptr<ThConnWorker>>* ended) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->ended_) {
      ended->push_back(std::move(*it));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TCPIPSrv::ReapWorkers() {
  std::vector<std::unique_ptr<ThConnWorker>> ended;
  {
    std::lock_guard<std::mutex> lock(poolLock_);
    TakeEndedWorkers(&ended);
  }
}

void TCPIPSrv::EndWorkers() {
  std::vector<std::unique_ptr<ThConnWorker>> all;
  {
    std::lock_guard<std::mutex> lock(poolLock_);
    poolStopping_ = true;
    for (ThConnWorker* worker : parked_) worker->turn_.notify_one();
    all = std::move(workers_);
    workers_.clear();
  }
  // Every connection has ended: the parked threads leave their wait at once.
  for (auto& worker : all) worker->EndThread(kEndWaitMs);
}

uint32_t TCPIPSrv::DescriptorShare() const {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT32_MAX;
  const rlim_t kept = static_cast<rlim_t>(kReservedDescriptors) + heldDescriptors_ + reservedPlaces_;
  if (limit.rlim_cur <= kept) return 0;
  return static_cast<uint32_t>(std::min<rlim_t>((limit.rlim_cur - kept) / kDescriptorShares, UINT32_MAX));
}

void TCPIPSrv::AddClient(ThAcceptCli& acceptor, const Queued& queued) {
  const int socket = queued.socket;
  const sockaddr_in& peer = queued.peer;
  const PeerOwner& owner = queued.owner;
  const PeerRank rank = queued.rank;
  const uint32_t keep = rank == PeerRank::kOwn ? 0
                        : heldDescriptors_ + (rank == PeerRank::kAuthorised ? ownPlaces_ : reservedPlaces_);
  if (!LeavesReserve(socket, keep) || !TakePlace(peer, owner, rank)) {
    ::close(socket);
    return;
  }
  std::unique_ptr<ThConn> conn(acceptor.CreateConn(socket, peer));
  if (!conn) {
    ::close(socket);
    return;
  }
  conn->SetPeerOwner(owner, rank);
  const std::string ip = conn->GetIPStr();
  conn->SetRunning(true);
  conn->InitializeBuffer(bufferSize_);
  ThConn* raw = conn.get();
  uint32_t index;
  {
    std::lock_guard<std::mutex> lock(listLock_);
    connections_.push_back(std::move(conn));
    index = static_cast<uint32_t>(connections_.size() - 1);
    // Started under the list lock, so that no KillClient can delete the object
    // between the append and the start.
    raw->Resume();
  }
  OnClientConnect(ip, index);
}

void TCPIPSrv::ReapClients() {
  ReapWorkers();
  std::lock_guard<std::mutex> lock(listLock_);
  for (size_t i = 0; i < connections_.size();) {
    ThConn& conn = *connections_[i];
    if (conn.IsRunning()) {
      ++i;
      continue;
    }
    OnClientDisconnect(conn.GetIPStr(), static_cast<uint32_t>(i));
    conn.FinalizeBuffer();
    connections_.erase(connections_.begin() + static_cast<long>(i));
  }
}

ThAcceptCli* TCPIPBinarySrv::CreateAccept() { return new ThBinaryAcceptCli(this); }
