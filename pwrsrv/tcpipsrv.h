// A small TCP server of fixed-size binary frames, the transport of the monitor's
// request server (PWRSrv). TCPIPSrv listens on one IPv4 port; its accept threads
// take the clients and its admission thread makes one connection thread (ThConn) per
// client it lets in; each connection collects exactly
// one frame of the buffer size, hands it to the owner's OnRequest (one request at a
// time per server) and sends the same buffer back as the reply. A reaper timer
// removes connections whose thread has ended. The framework knows nothing of the
// frames' contents and writes no log.
//
// Requests that the owner calls quick (IsQuickRequest: the state polls of every
// client) go before the others waiting for the request lock, so that a client's once-
// a-second poll never queues behind a crowd of file transfers; a request that waits
// for something slow may lend the lock to them meanwhile (LendRequestLock).
//
// Every wait on a peer is bounded: a connection waits at most the request time-out
// (30 s) for the first byte of a frame, then at most the time-out (20 s) for the whole
// rest of it, and at most the time-out for the whole reply to be taken, so a peer
// that trickles a byte now and then cannot hold a connection longer. Stop and
// KillClient wake blocked accepts and receives with shutdown(). Sends never raise
// SIGPIPE.
//
// Connection places: the accept loops accept: a client that went before it sent a
// whole request, or that no peer's rank could place (no descriptor left), is closed at
// once, and so is one at another computer's address that its address ranks ordinary
// while that address has its share of clients waiting already (no lookup needed: an
// unlisted host's flood costs an accept and a close); for the others the accept loop
// that took it looks the owner of the socket up
// (peerowner.h, outside the request lock) and the owner (RankPeer) ranks the peer, so
// the lookups are spread over the loops. The ranked clients wait for the admission
// thread in three lines, the server's own peers' first, then the authorised ones',
// then the ordinary ones', each in the order they came; an ordinary client finds a
// place in its line only within its peer's share of the places, and is closed at once
// otherwise. So a flood of connects by an ordinary user neither fills the
// listener's queue nor stands in front of root's clients.
// Authorised peers are let in while places remain: a share of the places is
// reserved for them, and when every place is taken the connection of an unauthorised
// peer that has been idle longest (and is not inside a request) is closed to make
// room. Of the reserved places, some are kept for the server's own peers, root and
// this process's user on this computer, whatever the other authorised peers hold.
// Unauthorised peers share the rest, each local user (whatever addresses it connects
// from) and each other address holding at most its own share, so no ordinary user or
// unlisted host can keep an authorised one (a shutdown agent) out. A connection stops
// counting as soon as its thread has ended.
//
// Threads: the accept threads, the admission thread, one thread per connection (taken
// from the parked ones, which wait a while for the next connection before they end),
// the reaper's thread and the caller of Start/Stop/SetPort/KillClient (one caller at a time).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "peerowner.h"
#include "requestgate.h"
#include "thclass.h"

class TCPIPSrv;

// What a peer may claim of a server's connection places.
enum class PeerRank : uint8_t {
  kOrdinary,    // a share of the unreserved places
  kAuthorised,  // the reserved places too, but those kept for the server's own peers
  kOwn,         // root or this process's user on this computer (IsRootOrOwnUser)
};

// One of the accept loops of a server: it accepts, looks the owner up, ranks the peer
// and hands the client to the admission thread's lines (TCPIPSrv::Queue) without ever
// waiting for that thread, so that the loops drain the listener's queue while the
// admission works.
class ThAcceptCli : public ThClass {
 public:
  explicit ThAcceptCli(TCPIPSrv* server) : server_(server) {}
  ~ThAcceptCli() override;
  void Execute() override;
  // A new connection thread of the matching kind for an accepted socket and its
  // peer (owned by the caller).
  virtual class ThConn* CreateConn(int socket, const sockaddr_in& peer) = 0;

 protected:
  TCPIPSrv* server_;
};

// The admission of one server: the place of each client the accept loops ranked and
// queued, one at a time, the own peers' first, then the authorised ones', then the
// ordinary ones', each line in the order they came.
class ThAdmitCli : public ThClass {
 public:
  ThAdmitCli(TCPIPSrv* server, ThAcceptCli* acceptor) : server_(server), acceptor_(acceptor) {}
  ~ThAdmitCli() override;
  void Execute() override;
  void Terminate() override;

 private:
  TCPIPSrv* server_;
  ThAcceptCli* acceptor_;
};

// One accepted client. Its body runs on a thread of the server's (ThConnWorker), a
// parked one when there is one: Resume hands it over, WaitFor and GetSuspended follow
// that run, Kill cancels the thread that runs it (which is then not parked again).
class ThConn : public ThClass {
 public:
  ThConn(TCPIPSrv* server, int socket, const sockaddr_in& peer);
  // Ends the run (as EndClient does) and closes the socket when the thread has not.
  ~ThConn() override;
  void Execute() override;
  void Resume() override;
  int32_t WaitFor(uint32_t ms) override;
  bool GetSuspended() override;
  void Kill() override;

  // Allocates the frame buffer (nothing for size 0) and records its length.
  virtual void InitializeBuffer(uint32_t size);
  virtual void FinalizeBuffer();
  // Receives one request into the buffer; false when the connection must end.
  virtual bool GetClientData() = 0;
  // Produces the reply in the buffer (under the server's request lock).
  virtual void GetResponse() = 0;
  // Sends the reply; false when the connection must end.
  virtual bool SendResponse() = 0;

  // The two ends of the connection (the local one as accepted).
  const sockaddr_in& GetPeer() const { return peer_; }
  const sockaddr_in& GetLocal() const { return local_; }
  // Who owns the peer's socket, as looked up when the connection was accepted.
  const PeerOwner& GetPeerOwner() const { return owner_; }
  // How the server's owner ranked the peer (connection places).
  PeerRank GetRank() const { return rank_; }
  // A number no other connection of this process had or will have (never 0).
  uint64_t GetId() const { return id_; }
  // Set by the admission thread before the connection's thread starts.
  void SetPeerOwner(const PeerOwner& owner, PeerRank rank) {
    owner_ = owner;
    rank_ = rank;
  }
  // Monotonic tick of the connection's start or its last reply.
  uint32_t GetLastActive() const { return lastActive_; }
  // Closed to make room for an authorised peer; no longer counts.
  bool IsEvicted() const { return evicted_; }
  // Ends the connection from another thread (its own thread ends at once).
  void Evict();

  // The running flag: set before the thread starts, cleared when it has ended its loop.
  bool IsRunning() const { return runningFlag_; }
  void SetRunning(bool running) { runningFlag_ = running; }
  // True while the owner's OnRequest runs for this connection.
  bool InRequest() const { return inRequest_; }
  const std::string& GetIPStr() const { return ipStr_; }
  // Wakes a receive or send that waits on the peer (shutdown of the socket).
  void WakeUp();
  // Closes the socket once; later calls do nothing.
  void CloseSocket();

 protected:
  // Receives until length bytes arrived. The first byte may take firstWaitMs, the
  // rest waitMs in all. False when the peer closed, an error occurred, a wait ran out
  // or the thread was asked to terminate.
  bool ReceiveAll(char* buffer, uint32_t length, uint32_t firstWaitMs, uint32_t waitMs);
  // Sends length bytes, all taken within waitMs; false otherwise.
  bool SendAll(const char* buffer, uint32_t length, uint32_t waitMs);
  // Terminate, WaitFor(ms) and, when the body still runs, Kill; for the destructors of
  // the subclasses, whose parts the body uses.
  void EndRun(uint32_t ms);

  TCPIPSrv* server_;
  std::vector<char> buffer_;
  uint32_t length_ = 0;
  std::atomic<bool> inRequest_{false};

 private:
  // Waits for events on the socket; 1 ready, 0 time-out, -1 error or closed socket.
  int WaitSocket(short events, uint32_t ms);

  std::atomic<bool> runningFlag_{false};
  // Only the connection's own thread closes the socket while that thread runs;
  // the mutex keeps a WakeUp from another thread off a descriptor being closed.
  std::mutex socketMutex_;
  std::atomic<int> socket_;
  const uint64_t id_;
  sockaddr_in peer_;
  sockaddr_in local_{};
  std::string ipStr_;
  PeerOwner owner_;
  PeerRank rank_ = PeerRank::kOrdinary;
  std::atomic<uint32_t> lastActive_{0};
  std::atomic<bool> evicted_{false};
  friend class TCPIPSrv;
  friend class ThConnWorker;
  // A thread of the server runs the body (under the server's poolLock_).
  bool active_ = false;
};

// A thread of a server's pool: it runs the body of one connection after another and
// waits, parked, in between; a parked thread that gets no connection for
// TCPIPSrv::kParkMs ends, and one ends at once when kMostParked others are parked.
class ThConnWorker : public ThClass {
 public:
  explicit ThConnWorker(TCPIPSrv* server) : server_(server) {}
  ~ThConnWorker() override;
  void Execute() override;

 private:
  friend class TCPIPSrv;
  TCPIPSrv* server_;
  // Under the server's poolLock_: the connection it runs; that it is being cancelled
  // with it (it then touches the connection no more); that its loop has ended.
  ThConn* job_ = nullptr;
  bool cancelled_ = false;
  bool ended_ = false;
  std::condition_variable turn_;
};

// Fixed-length binary frames: exactly the buffer size each way.
class ThBinaryConn : public ThConn {
 public:
  using ThConn::ThConn;
  ~ThBinaryConn() override;
  bool GetClientData() override;
  void GetResponse() override;
  bool SendResponse() override;
};

class ThBinaryAcceptCli : public ThAcceptCli {
 public:
  using ThAcceptCli::ThAcceptCli;
  ~ThBinaryAcceptCli() override;
  ThConn* CreateConn(int socket, const sockaddr_in& peer) override;
};

// Removes connections whose thread has ended, every 2000 ms.
class TmrCloseCli : public TmrClass {
 public:
  explicit TmrCloseCli(TCPIPSrv* server) : server_(server) {}
  ~TmrCloseCli() override;
  void OnTimer() override;

 private:
  TCPIPSrv* server_;
};

class TCPIPSrv {
 public:
  TCPIPSrv();
  TCPIPSrv(const TCPIPSrv&) = delete;
  TCPIPSrv& operator=(const TCPIPSrv&) = delete;

  // Hooks, called with the peer's address text and the connection's index.
  virtual void OnClientConnect(const std::string& ip, uint32_t index);
  virtual void OnClientDisconnect(const std::string& ip, uint32_t index);
  // A new accept thread of the matching kind (owned by the caller).
  virtual ThAcceptCli* CreateAccept() = 0;
  // Stops the server. Subclasses call Stop in their own destructor, so that no
  // request reaches a half-destroyed owner.
  virtual ~TCPIPSrv();
  // A port above 65535 is refused (false, nothing changes). A started server is
  // restarted on the new port; the result is then that of the new start.
  virtual bool SetPort(uint32_t port);
  // SetPort, then Start().
  virtual bool Start(uint32_t port);
  // Opens the listener and the threads; true at once when started; false when the
  // socket cannot be created, bound or put into listening state.
  virtual bool Start();
  // Ends every connection and closes the listener; true at once when not started,
  // otherwise whether the listening socket closed without error.
  virtual bool Stop();
  // Ends connection number index at once; false when not started or no such index.
  virtual bool KillClient(uint32_t index);
  // The owner's request handler, on a connection thread, one call at a time per
  // server: buf holds the len-byte request and must hold the reply afterwards.
  virtual void OnRequest(const std::string& ip, char* buf, uint32_t len) = 0;
  // The same with the connection it came on (for owners that need more than the
  // peer's address); calls OnRequest with the address by default.
  virtual void OnConnRequest(ThConn& conn, char* buf, uint32_t len);
  // Whether the request frame in buf (len bytes) is a quick one; false by default.
  virtual bool IsQuickRequest(const char* buf, uint32_t len);
  // Called on a connection's thread once it serves no more requests (its socket
  // closed); nothing by default.
  virtual void OnConnEnd(ThConn& conn);
  // Runs wait (a request that waits for something slow) with the request lock lent
  // to quick requests, which are served meanwhile while every other request keeps
  // waiting; its result. Called within OnRequest or OnConnRequest; elsewhere wait
  // just runs.
  int LendRequestLock(const std::function<int()>& wait) { return requestGate_.Lend(wait); }
  // The peer's rank for the connection places; called on the admission thread. By
  // default the administrator and this process's user on this computer are the own
  // peers and every other peer is ordinary.
  virtual PeerRank RankPeer(const sockaddr_in& peer, const PeerOwner& owner);

  // Whose share of the places and of the admission's lines a peer takes: its user on
  // this computer (every local peer of an unknown owner together), otherwise its address.
  static uint64_t ShareKey(const sockaddr_in& peer, const PeerOwner& owner);

  // An address in network byte order as dotted decimal text.
  static std::string IPLongToIPStr(uint32_t address);

  uint32_t GetPort() const { return port_; }
  // The port the listener is bound to (the system's choice for port 0); 0 when stopped.
  uint32_t GetBoundPort() const { return boundPort_; }
  bool IsStarted() const { return started_; }
  uint32_t GetBufferSize() const { return bufferSize_; }
  // Connections whose thread still runs.
  uint32_t GetClientCount();

  // Local address the listener binds to, in network byte order; INADDR_ANY unless
  // $KOR_TCPIPSRV_BIND names another (tests keep their servers on loopback).
  // Takes effect at the next Start.
  void SetBindAddress(uint32_t address) { bindAddress_ = address; }
  // Longest silence inside a begun frame, and before a reply is taken (ms).
  void SetTimeOut(uint32_t ms) { timeOut_ = ms; }
  uint32_t GetTimeOut() const { return timeOut_; }
  // Longest wait for the first byte of the next request (ms).
  void SetRequestTimeOut(uint32_t ms) { requestTimeOut_ = ms; }
  uint32_t GetRequestTimeOut() const { return requestTimeOut_; }
  // Most connections held at once (default 1024); further clients are closed as soon
  // as accepted, unless an authorised one finds an unauthorised one to replace. A
  // client is also closed when accepting it leaves fewer than kReservedDescriptors
  // descriptors below the process's limit (for an unauthorised peer: that many, the
  // held descriptors and the reserved places; for another authorised one: that many,
  // the held descriptors and the own places): the monitor's log, settings and transfer
  // files must still open, and the own places stay real whatever the others open.
  void SetMaxClients(uint32_t count) { maxClients_ = count; }
  static constexpr int kReservedDescriptors = 64;
  // Most descriptors the owner's requests leave open between requests (its open
  // transfers; default 0): opened after the connections that asked for them were
  // let in, they would otherwise take the descriptors of the own places.
  void SetHeldDescriptors(uint32_t count) { heldDescriptors_ = count; }
  // Places only authorised and own peers take (default 64).
  void SetReservedPlaces(uint32_t count) { reservedPlaces_ = count; }
  static constexpr uint32_t kReservedPlaces = 64;
  // Places only own peers take (default 16): other authorised peers hold at most the
  // rest, so that root's restarted agent still finds a place however many
  // connections a listed host holds.
  void SetOwnPlaces(uint32_t count) { ownPlaces_ = count; }
  static constexpr uint32_t kOwnPlaces = 16;
  // Most connections of unauthorised peers from one address not of this computer
  // (default 256), and of one unauthorised local user whatever its addresses
  // (default 64; the local peers whose owner is unknown share one such share); further
  // clients are closed as soon as accepted. Neither holds more
  // than a kDescriptorShares-th part of the descriptors the process's limit leaves to
  // unauthorised peers (the limit less the reserve, the held descriptors and the
  // reserved places): under a low limit one address would otherwise take them all.
  void SetMaxClientsPerAddress(uint32_t count) { maxPerAddress_ = count; }
  static constexpr uint32_t kMaxClientsPerAddress = 256;
  void SetMaxClientsPerUser(uint32_t count) { maxPerUser_ = count; }
  static constexpr uint32_t kMaxClientsPerUser = 64;
  static constexpr uint32_t kDescriptorShares = 3;
  // How often the reaper removes ended connections (ms, default 2000); takes effect
  // at the next Start. A test seam: connections stop counting when they end anyway.
  void SetReapInterval(uint32_t ms) { reapIntervalMs_ = ms; }
  // Parked connection threads: at most this many wait for the next connection, each at
  // most kParkMs before it ends.
  static constexpr size_t kMostParked = 64;
  static constexpr uint32_t kParkMs = 2000;
  // Accept loops on the one listener (idle, each waits in accept): a flood of connects
  // has the processor time of every process that makes it, and the loops drain the
  // listener's queue faster than it is filled only with about as much (against eight
  // processes of one user, four loops did not).
  static constexpr uint32_t kAcceptThreads = 8;
  // The listen backlog asked for: the kernel gives the most it allows
  // (net.core.somaxconn), so that a burst of connects waits in its queue rather than
  // having its SYNs dropped and sent again a second or more later.
  static constexpr int kListenBacklog = 65535;

 protected:
  // Removes connections whose thread has ended (the reaper's work).
  void ReapClients();

 private:
  friend class ThAcceptCli;
  friend class ThAdmitCli;
  friend class ThConn;
  friend class ThBinaryConn;
  friend class ThConnWorker;
  friend class TmrCloseCli;

  // Ends one connection that is already out of the list.
  void EndClient(std::unique_ptr<ThConn> conn, uint32_t index);
  // Whether a client from peer with that owner and rank gets a place (ended
  // connections removed first); may evict an unauthorised connection for an
  // authorised or own peer.
  bool TakePlace(const sockaddr_in& peer, const PeerOwner& owner, PeerRank rank);
  // What one unauthorised address or local user may hold at most under the process's
  // descriptor limit (see SetMaxClientsPerAddress).
  uint32_t DescriptorShare() const;
  // Accepted sockets waiting for the admission thread, with their owner and rank.
  struct Queued {
    int socket;
    sockaddr_in peer;
    PeerOwner owner;
    PeerRank rank;
    uint64_t share;  // ShareKey
  };
  // An accept loop's work for one accepted socket: closed at once when no peer could
  // have a place or anything served (no descriptor left even for an own peer; the peer
  // gone before it sent a whole request); otherwise the owner is looked up and the
  // peer ranked, and the socket joins its rank's line for the admission thread, or is
  // closed at once when it finds no room there (an ordinary peer beyond its share, a
  // peer of any rank but the own one without the descriptors of the ranks above).
  void Queue(int socket, const sockaddr_in& peer);
  // The admission thread's work for one queued socket: the place and the thread.
  void AddClient(ThAcceptCli& acceptor, const Queued& queued);
  // The admission thread's wait for the next queued socket; false once the thread is
  // to end.
  bool NextQueued(ThAdmitCli& admit, Queued* next);
  // Wakes both threads' waits on the queue.
  void WakeQueue();
  // Closes the sockets still queued (the server stops).
  void DropQueued();
  // Runs conn's body on a parked thread, or on a new one when none is parked.
  void RunConn(ThConn& conn);
  // Cancels the thread that runs conn's body (ThConn::Kill).
  void CancelConnRun(ThConn& conn);
  // Ends every thread of the pool (the server stops).
  void EndWorkers();
  // Under poolLock_: moves the workers whose loop has ended into *ended.
  void TakeEndedWorkers(std::vector<std::unique_ptr<ThConnWorker>>* ended);
  // Joins and deletes the workers whose loop has ended.
  void ReapWorkers();
  int GetListenSocket() const { return listenSocket_; }

  std::atomic<int> listenSocket_{-1};
  uint32_t bufferSize_ = 4096;
  std::atomic<uint32_t> timeOut_{20000};
  std::atomic<uint32_t> requestTimeOut_{30000};
  std::atomic<uint32_t> maxClients_{1024};
  std::atomic<uint32_t> maxPerAddress_{kMaxClientsPerAddress};
  std::atomic<uint32_t> maxPerUser_{kMaxClientsPerUser};
  std::atomic<uint32_t> reservedPlaces_{kReservedPlaces};
  std::atomic<uint32_t> ownPlaces_{kOwnPlaces};
  std::atomic<uint32_t> heldDescriptors_{0};
  uint32_t reapIntervalMs_ = 2000;
  std::vector<std::unique_ptr<ThAcceptCli>> acceptThreads_;
  std::unique_ptr<ThAdmitCli> admitThread_;
  // The admission thread's lines, by rank (own, authorised, ordinary), and the sockets
  // each share (ShareKey) has queued. An ordinary peer queues at most as many as its
  // share of the places (SetMaxClientsPerUser, SetMaxClientsPerAddress); every queued
  // socket leaves the descriptors of the ranks above its own, as a place does.
  std::deque<Queued> lines_[3];
  std::unordered_map<uint64_t, uint32_t> queuedByShare_;
  std::mutex queueLock_;
  std::condition_variable queueChanged_;
  std::unique_ptr<TmrCloseCli> reaper_;
  uint32_t port_ = 0;
  std::atomic<uint32_t> boundPort_{0};
  uint32_t bindAddress_;
  std::atomic<bool> started_{false};
  std::vector<std::unique_ptr<ThConn>> connections_;
  RequestGate requestGate_;
  std::mutex listLock_;
  // The threads of the connections (ThConnWorker): every one made and not yet reaped,
  // the parked ones among them, and the signal that a connection's run has ended.
  std::mutex poolLock_;
  std::condition_variable runEnded_;
  std::vector<std::unique_ptr<ThConnWorker>> workers_;
  std::vector<ThConnWorker*> parked_;
  bool poolStopping_ = false;
};

// The concrete frame server: binary frames of the buffer size.
class TCPIPBinarySrv : public TCPIPSrv {
 public:
  ThAcceptCli* CreateAccept() override;
};
