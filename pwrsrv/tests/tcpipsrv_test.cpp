// The frame server over real loopback sockets: framing by length, one request at a
// time, bounded waits on slow and silent peers, the reaper, KillClient and Stop.
#include "tcpipsrv.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <functional>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "connectflood.h"
#include "net_helper.h"
#include "pwrprobe.h"

namespace {

using nettest::WaitUntil;
using Clock = std::chrono::steady_clock;

// How long a test waits for what must happen: a sanitizer build on two busy cores
// is many times slower than a plain one on an idle machine.
constexpr int kGenerousMs = 60000;

// Replies with the request's first word plus one; records hooks and overlap.
class EchoServer : public TCPIPBinarySrv {
 public:
  // Most tests open many clients of one user from 127.0.0.1, all unauthorised; the
  // shares and the reserved places have tests of their own.
  EchoServer() {
    // Idle connections stay open for longer than any test waits (the tests of the
    // request time-out set their own), so that a connection closed within a test was
    // closed for the reason the test gives.
    SetRequestTimeOut(600000);
    SetBindAddress(nettest::Loopback());
    SetMaxClientsPerAddress(100000);
    SetMaxClientsPerUser(100000);
    SetReservedPlaces(0);
    SetOwnPlaces(0);
  }
  // The peers the test calls authorised, and its own ones (none by default).
  std::function<bool(const sockaddr_in&)> authorise, own;
  PeerRank RankPeer(const sockaddr_in& peer, const PeerOwner&) override {
    if (own && own(peer)) return PeerRank::kOwn;
    return authorise && authorise(peer) ? PeerRank::kAuthorised : PeerRank::kOrdinary;
  }
  ~EchoServer() override { Stop(); }

  void OnRequest(const std::string& ip, char* buf, uint32_t len) override {
    const int now = ++inside;
    if (now > maxInside) maxInside = now;
    if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
    int32_t word;
    std::memcpy(&word, buf, 4);
    ++word;
    std::memcpy(buf, &word, 4);
    lastLength = len;
    ++requests;
    --inside;
  }
  void OnClientConnect(const std::string& ip, uint32_t index) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("connect " + ip + " " + std::to_string(index));
  }
  void OnClientDisconnect(const std::string& ip, uint32_t index) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("disconnect " + ip + " " + std::to_string(index));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  uint16_t Port() const { return static_cast<uint16_t>(GetBoundPort()); }

  std::atomic<int> inside{0}, maxInside{0}, requests{0};
  std::atomic<uint32_t> delayMs{0}, lastLength{0};
  std::mutex mutex;
  std::vector<std::string> events;
};

std::vector<char> Frame(int32_t word) {
  std::vector<char> f(4096, 'x');
  std::memcpy(f.data(), &word, 4);
  return f;
}

int32_t WordOf(const std::vector<char>& f) {
  int32_t w;
  std::memcpy(&w, f.data(), 4);
  return w;
}

// A peer from one of the given loopback addresses.
std::function<bool(const sockaddr_in&)> From(std::vector<std::string> ips) {
  return [ips](const sockaddr_in& peer) {
    const std::string ip = TCPIPSrv::IPLongToIPStr(peer.sin_addr.s_addr);
    return std::find(ips.begin(), ips.end(), ip) != ips.end();
  };
}

// A started server.
struct Started {
  EchoServer server;
  Started() { EXPECT_TRUE(server.Start(0)); }
};

TEST(TCPIPSrv, FrameSentInPiecesGetsExactlyOneReply) {
  Started s;
  PwrProbe c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.server.Port()));
  std::vector<char> f = Frame(41);
  const size_t pieces[] = {1, 7, 1000, 2000, 1088};
  size_t at = 0;
  for (size_t n : pieces) {
    ASSERT_TRUE(c.SendRaw(f.data() + at, n));
    at += n;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_EQ(at, 4096u);
  std::vector<char> reply(4096);
  ASSERT_TRUE(c.RecvRaw(reply.data(), reply.size(), kGenerousMs));
  EXPECT_EQ(WordOf(reply), 42);
  EXPECT_EQ(s.server.lastLength, 4096u);
  char extra;
  EXPECT_FALSE(c.RecvRaw(&extra, 1, 300)) << "one reply per frame";
}

TEST(TCPIPSrv, BackToBackFramesGetTheirRepliesInOrder) {
  Started s;
  PwrProbe c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.server.Port()));
  std::vector<char> both = Frame(10);
  std::vector<char> second = Frame(20);
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(c.SendRaw(both.data(), both.size()));
  std::vector<char> reply(4096);
  ASSERT_TRUE(c.RecvRaw(reply.data(), reply.size(), kGenerousMs));
  EXPECT_EQ(WordOf(reply), 11);
  ASSERT_TRUE(c.RecvRaw(reply.data(), reply.size(), kGenerousMs));
  EXPECT_EQ(WordOf(reply), 21);
}

TEST(TCPIPSrv, PeerSilentMidFrameLosesOnlyItsConnection) {
  Started s;
  s.server.SetTimeOut(300);
  PwrProbe silent, other;
  ASSERT_TRUE(silent.Connect("127.0.0.1", s.server.Port()));
  ASSERT_TRUE(other.Connect("127.0.0.1", s.server.Port()));
  std::vector<char> f = Frame(1);
  ASSERT_TRUE(silent.SendRaw(f.data(), 100));
  // The other client is served while the first one is stuck mid-frame.
  std::vector<char> reply = Frame(5);
  ASSERT_TRUE(other.SendRaw(reply.data(), reply.size()));
  ASSERT_TRUE(other.RecvRaw(reply.data(), reply.size(), kGenerousMs));
  EXPECT_EQ(WordOf(reply), 6);
  EXPECT_TRUE(silent.WaitClosed(kGenerousMs)) << "closed without a reply";
  EXPECT_EQ(s.server.requests, 1);
}

TEST(TCPIPSrv, HundredBytesThenSilenceIsClosedAfterTwentySeconds) {
  Started s;
  PwrProbe silent;
  ASSERT_TRUE(silent.Connect("127.0.0.1", s.server.Port()));
  std::vector<char> f = Frame(1);
  const auto begin = Clock::now();
  ASSERT_TRUE(silent.SendRaw(f.data(), 100));
  EXPECT_FALSE(silent.WaitClosed(15000)) << "still open well before 20 s";
  EXPECT_TRUE(silent.WaitClosed(kGenerousMs));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin).count();
  EXPECT_GE(secs, 19);
  EXPECT_EQ(s.server.requests, 0);
}

TEST(TCPIPSrv, IdleConnectionIsClosedAfterTheRequestTimeOut) {
  Started s;
  s.server.SetRequestTimeOut(300);
  PwrProbe idle;
  ASSERT_TRUE(idle.Connect("127.0.0.1", s.server.Port()));
  EXPECT_TRUE(idle.WaitClosed(kGenerousMs));
}

TEST(TCPIPSrv, ClosedClientIsReapedAndReportedWithItsAddress) {
  Started s;
  {
    PwrProbe c;
    ASSERT_TRUE(c.Connect("127.0.0.1", s.server.Port()));
    ASSERT_TRUE(WaitUntil([&] { return s.server.GetClientCount() == 1; }, kGenerousMs));
  }
  ASSERT_TRUE(WaitUntil([&] { return s.server.GetClientCount() == 0; }, kGenerousMs));
  // Reported when the reaper (or the next accepted client) removes it.
  ASSERT_TRUE(WaitUntil([&] { return s.server.Events().size() == 2; }, kGenerousMs));
  const auto events = s.server.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "connect 127.0.0.1 0");
  EXPECT_EQ(events[1], "disconnect 127.0.0.1 0");
}

TEST(TCPIPSrv, ConcurrentClientsAreServedOneRequestAtATime) {
  Started s;
  s.server.delayMs = 2;
  constexpr int kClients = 8, kRequests = 15;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int id = 0; id < kClients; ++id) {
    threads.emplace_back([&, id] {
      PwrProbe c;
      if (!c.Connect("127.0.0.1", s.server.Port())) {
        ++wrong;
        return;
      }
      for (int i = 0; i < kRequests; ++i) {
        std::vector<char> f = Frame(id * 1000 + i);
        if (!c.SendRaw(f.data(), f.size()) || !c.RecvRaw(f.data(), f.size(), kGenerousMs) ||
            WordOf(f) != id * 1000 + i + 1) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(s.server.requests, kClients * kRequests);
  EXPECT_EQ(s.server.maxInside, 1);
}

TEST(TCPIPSrv, PortRulesAndRestartOnNewPort) {
  EchoServer server;
  EXPECT_FALSE(server.SetPort(70000));
  EXPECT_EQ(server.GetPort(), 0u);
  ASSERT_TRUE(server.Start());
  const uint32_t first = server.GetBoundPort();
  EXPECT_NE(first, 0u) << "port 0: the system's choice";
  EXPECT_FALSE(server.SetPort(70000));
  EXPECT_EQ(server.GetBoundPort(), first) << "a refused port changes nothing";
  // Moving a started server to another free port restarts it there.
  EchoServer probe;
  ASSERT_TRUE(probe.Start(0));
  const uint32_t other = probe.GetBoundPort();
  probe.Stop();
  ASSERT_TRUE(server.SetPort(other));
  EXPECT_TRUE(server.IsStarted());
  EXPECT_EQ(server.GetBoundPort(), other);
  PwrProbe c;
  EXPECT_TRUE(c.Connect("127.0.0.1", static_cast<uint16_t>(other)));
}

TEST(TCPIPSrv, StartFailsOnAPortInUse) {
  Started s;
  EchoServer second;
  EXPECT_FALSE(second.Start(s.server.GetBoundPort()));
  EXPECT_FALSE(second.IsStarted());
  EXPECT_TRUE(second.Stop());
}

TEST(TCPIPSrv, StopEndsEveryConnectionAtOnce) {
  Started s;
  // A frame time-out far beyond the test's own wait: only the stop can end the connections.
  s.server.SetTimeOut(600000);
  std::vector<std::unique_ptr<PwrProbe>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<PwrProbe>());
    ASSERT_TRUE(clients.back()->Connect("127.0.0.1", s.server.Port()));
  }
  // One of them stuck mid-frame, blocked in a receive.
  std::vector<char> f = Frame(1);
  ASSERT_TRUE(clients[0]->SendRaw(f.data(), 10));
  ASSERT_TRUE(WaitUntil([&] { return s.server.GetClientCount() == 5; }, kGenerousMs));
  auto stop = std::async(std::launch::async, [&] { return s.server.Stop(); });
  ASSERT_EQ(stop.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready)
      << "shutdown wakes blocked threads";
  EXPECT_TRUE(stop.get());
  EXPECT_EQ(s.server.GetClientCount(), 0u);
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed(kGenerousMs));
  EXPECT_TRUE(s.server.Stop()) << "a second Stop returns at once";
  PwrProbe late;
  EXPECT_FALSE(late.Connect("127.0.0.1", s.server.Port()));
}

TEST(TCPIPSrv, KillClientEndsOneConnection) {
  Started s;
  PwrProbe a, b;
  ASSERT_TRUE(a.Connect("127.0.0.1", s.server.Port()));
  ASSERT_TRUE(WaitUntil([&] { return s.server.GetClientCount() == 1; }, kGenerousMs));
  ASSERT_TRUE(b.Connect("127.0.0.1", s.server.Port()));
  ASSERT_TRUE(WaitUntil([&] { return s.server.GetClientCount() == 2; }, kGenerousMs));
  EXPECT_FALSE(s.server.KillClient(2));
  EXPECT_TRUE(s.server.KillClient(0));
  EXPECT_TRUE(a.WaitClosed(kGenerousMs));
  EXPECT_EQ(s.server.GetClientCount(), 1u);
  std::vector<char> f = Frame(7);
  ASSERT_TRUE(b.SendRaw(f.data(), f.size()));
  ASSERT_TRUE(b.RecvRaw(f.data(), f.size(), kGenerousMs));
  EXPECT_EQ(WordOf(f), 8);
  s.server.Stop();
  EXPECT_FALSE(s.server.KillClient(0)) << "not started";
}

TEST(TCPIPSrv, ClientThatVanishesBeforeItsReplyLeavesTheServerRunning) {
  Started s;
  s.server.delayMs = 300;
  for (int i = 0; i < 3; ++i) {
    PwrProbe c;
    ASSERT_TRUE(c.Connect("127.0.0.1", s.server.Port()));
    std::vector<char> f = Frame(i);
    ASSERT_TRUE(c.SendRaw(f.data(), f.size()));
    // Gone with a reset, or simply closed: either way the reply goes nowhere.
    if (i % 2 == 0) c.CloseWithReset(); else c.Close();
  }
  ASSERT_TRUE(WaitUntil([&] { return s.server.requests == 3; }, kGenerousMs));
  s.server.delayMs = 0;
  PwrProbe c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.server.Port()));
  std::vector<char> f = Frame(100);
  ASSERT_TRUE(c.SendRaw(f.data(), f.size()));
  ASSERT_TRUE(c.RecvRaw(f.data(), f.size(), kGenerousMs));
  EXPECT_EQ(WordOf(f), 101);
  EXPECT_TRUE(WaitUntil([&] { return s.server.GetClientCount() == 1; }, kGenerousMs));
}

TEST(TCPIPSrv, ConnectionsBeyondTheLimitAreClosedAndTheRestServed) {
  Started s;
  s.server.SetMaxClients(20);
  std::vector<std::unique_ptr<PwrProbe>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<PwrProbe>());
    ASSERT_TRUE(clients.back()->Connect("127.0.0.1", s.server.Port()));
  }
  ASSERT_TRUE(WaitUntil([&] { return s.server.GetClientCount() == 20; }, kGenerousMs));
  PwrProbe extra;
  ASSERT_TRUE(extra.Connect("127.0.0.1", s.server.Port()));
  EXPECT_TRUE(extra.WaitClosed(kGenerousMs));
  for (size_t i = 0; i < clients.size(); ++i) {
    std::vector<char> f = Frame(static_cast<int32_t>(i));
    ASSERT_TRUE(clients[i]->SendRaw(f.data(), f.size()));
    ASSERT_TRUE(clients[i]->RecvRaw(f.data(), f.size(), kGenerousMs));
    EXPECT_EQ(WordOf(f), static_cast<int32_t>(i) + 1);
  }
}

// The descriptor limit of this process, lowered or raised for one test.
class FileLimit {
 public:
  FileLimit() { getrlimit(RLIMIT_NOFILE, &old_); }
  ~FileLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
  bool Set(rlim_t soft) {
    rlimit limit = old_;
    limit.rlim_cur = soft;
    return soft <= old_.rlim_max && setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  rlim_t Hard() const { return old_.rlim_max; }

 private:
  rlimit old_{};
};

// Whether a client connects (from source, when given) and gets its reply within ms
// (false when the server closed it).
bool Served(EchoServer& server, PwrProbe& client, int32_t word, const std::string& source = "",
            uint32_t ms = kGenerousMs) {
  std::vector<char> f = Frame(word);
  return client.Connect("127.0.0.1", server.Port(), source) && client.SendRaw(f.data(), f.size()) &&
         client.RecvRaw(f.data(), f.size(), ms) && WordOf(f) == word + 1;
}

TEST(TCPIPSrv, ServesHundredsOfClientsAtOnce) {
  // A site may have hundreds of shutdown agents following one UPS; each must get in,
  // or it would never learn of a mains failure.
  constexpr int kClients = 600;
  FileLimit limit;
  if (!limit.Set(std::min<rlim_t>(limit.Hard(), 4096)) || limit.Hard() < 2 * kClients + 200)
    GTEST_SKIP() << "needs about " << 2 * kClients + 200 << " descriptors";
  // Each client goes idle once served: the idle time-out (tested on its own, and
  // long in Started) must not end the first ones while a slow machine is still
  // connecting the last.
  Started s;
  std::vector<std::unique_ptr<PwrProbe>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<PwrProbe>());
    ASSERT_TRUE(Served(s.server, *clients.back(), i)) << "client " << i;
  }
  EXPECT_EQ(s.server.GetClientCount(), static_cast<uint32_t>(kClients));
}

TEST(TCPIPSrv, ClientsLeaveTheMonitorDescriptorsInReserve) {
  FileLimit limit;
  const int lowestFree = dup(0);
  close(lowestFree);
  // Room for about 50 client pairs (both ends live in this process) above the reserve.
  ASSERT_TRUE(limit.Set(static_cast<rlim_t>(lowestFree) + 100 + TCPIPSrv::kReservedDescriptors));
  Started s;
  // Listed, so that the limit bites, not what one ordinary user may hold under it.
  s.server.authorise = From({"127.0.0.1"});
  std::vector<std::unique_ptr<PwrProbe>> clients;
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    auto client = std::make_unique<PwrProbe>();
    refused = !Served(s.server, *client, i);
    if (!refused) clients.push_back(std::move(client));
  }
  EXPECT_TRUE(refused) << "every client was taken";
  EXPECT_GE(clients.size(), 40u);
  // What the monitor would open next (a log, a settings file) still opens.
  std::vector<int> files;
  for (int i = 0; i < TCPIPSrv::kReservedDescriptors / 2; ++i)
    files.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(std::all_of(files.begin(), files.end(), [](int fd) { return fd >= 0; }));
  for (int fd : files)
    if (fd >= 0) close(fd);
  // The clients already in are served on.
  ASSERT_FALSE(clients.empty());
  std::vector<char> f = Frame(7);
  ASSERT_TRUE(clients.front()->SendRaw(f.data(), f.size()));
  ASSERT_TRUE(clients.front()->RecvRaw(f.data(), f.size(), kGenerousMs));
  EXPECT_EQ(WordOf(f), 8);
}

TEST(TCPIPSrv, ManyClientsAtOnceAreAllServed) {
  Started s;
  constexpr int kClients = 100;
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int id = 0; id < kClients; ++id) {
    threads.emplace_back([&, id] {
      PwrProbe c;
      if (!c.Connect("127.0.0.1", s.server.Port())) return;
      std::vector<char> f = Frame(id);
      if (c.SendRaw(f.data(), f.size()) && c.RecvRaw(f.data(), f.size(), kGenerousMs) &&
          WordOf(f) == id + 1) {
        ++served;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, kClients);
  EXPECT_TRUE(WaitUntil([&] { return s.server.GetClientCount() == 0; }, kGenerousMs));
}

TEST(TCPIPSrv, TricklingPeerIsDroppedByTheFrameDeadline) {
  // One byte now and then restarted a per-piece wait for ever; the frame as a whole
  // has the time-out.
  Started s;
  s.server.SetTimeOut(400);
  PwrProbe slow;
  ASSERT_TRUE(slow.Connect("127.0.0.1", s.server.Port()));
  const char byte = 'x';
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {  // 4 s at most, ten times the deadline
    closed = !slow.SendRaw(&byte, 1) || slow.WaitClosed(100);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(s.server.requests, 0);
}

TEST(TCPIPSrv, EndedConnectionsStopCountingAtOnce) {
  // The reaper never comes round during the test: the dead must not hold the places.
  EchoServer server;
  server.SetReapInterval(600000);
  server.SetMaxClients(5);
  ASSERT_TRUE(server.Start(0));
  for (int round = 0; round < 3; ++round) {
    // The last round's client has gone too.
    ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 0; }, kGenerousMs));
    {
      std::vector<std::unique_ptr<PwrProbe>> gone;
      for (int i = 0; i < 5; ++i) {
        gone.push_back(std::make_unique<PwrProbe>());
        ASSERT_TRUE(gone.back()->Connect("127.0.0.1", server.Port()));
      }
      ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 5; }, kGenerousMs));
    }
    ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 0; }, kGenerousMs));
    PwrProbe next;
    EXPECT_TRUE(Served(server, next, round)) << "round " << round;
  }
}

// Keeps a descriptor open for each request of word -1, as a transfer keeps its file
// open from one request to the next.
class TransferServer : public EchoServer {
 public:
  void OnRequest(const std::string& ip, char* buf, uint32_t len) override {
    int32_t word;
    std::memcpy(&word, buf, 4);
    if (word == -1) held_.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    EchoServer::OnRequest(ip, buf, len);
  }

 private:
  std::vector<int> held_;
};

TEST(TCPIPSrv, TheOwnPlacesStayFreeWhateverAListedHostHoldsOpen) {
  // The server runs in a child under a low descriptor limit (the clients' ends stay
  // here). A listed host takes every place it may and opens as many transfers as the
  // server holds at most; root's agent then still finds the own places.
  constexpr uint32_t kTransfers = 16;
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(300);
    close(toChild[1]);
    close(fromChild[0]);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 256;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    TransferServer server;
    server.SetOwnPlaces(TCPIPSrv::kOwnPlaces);
    server.SetHeldDescriptors(kTransfers);
    server.authorise = From({"127.0.0.2"});
    server.own = From({"127.0.0.3"});
    if (!server.Start(0)) _exit(3);
    const uint16_t port = server.Port();
    if (write(fromChild[1], &port, sizeof port) != sizeof port) _exit(4);
    char byte;
    // Until the test closes its end.
    _exit(read(toChild[0], &byte, 1) == 0 ? 0 : 5);
  }
  ASSERT_GT(pid, 0);
  close(toChild[0]);
  close(fromChild[1]);
  uint16_t port = 0;
  ASSERT_EQ(read(fromChild[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  const auto ask = [&](PwrProbe& client, int32_t word) {
    std::vector<char> f = Frame(word);
    return client.SendRaw(f.data(), f.size()) && client.RecvRaw(f.data(), f.size(), kGenerousMs) &&
           WordOf(f) == word + 1;
  };
  const auto served = [&](PwrProbe& client, int32_t word, const std::string& source) {
    return client.Connect("127.0.0.1", port, source) && ask(client, word);
  };
  std::vector<std::unique_ptr<PwrProbe>> listed;
  for (int i = 0; i < 400; ++i) {
    auto client = std::make_unique<PwrProbe>();
    if (!served(*client, i, "127.0.0.2")) break;
    listed.push_back(std::move(client));
  }
  EXPECT_LT(listed.size(), 400u) << "the limit never bit";
  ASSERT_FALSE(listed.empty());
  for (uint32_t i = 0; i < kTransfers; ++i) ASSERT_TRUE(ask(*listed[i % listed.size()], -1)) << "transfer " << i;
  // Root's agent connects again when it is refused, and near the limit a refusal of
  // an own peer does happen now and then: each accept loop blocked in accept holds the
  // descriptor number it will return from the start of its wait, and one that begins
  // its wait while the owner lookup of the previous peer holds a socket takes a number
  // above that socket's. The places themselves stay: the next connection gets them.
  std::vector<std::unique_ptr<PwrProbe>> own;
  uint32_t ownServed = 0;
  const int kOwnTries = 10 * TCPIPSrv::kOwnPlaces;
  for (int i = 0; i < kOwnTries && ownServed < TCPIPSrv::kOwnPlaces; ++i) {
    own.push_back(std::make_unique<PwrProbe>());
    ownServed += served(*own.back(), i, "127.0.0.3") ? 1 : 0;
  }
  EXPECT_GE(ownServed, TCPIPSrv::kOwnPlaces)
      << "of " << own.size() << " tries, with " << listed.size() << " listed connections";
  close(toChild[1]);
  close(fromChild[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(TCPIPSrv, OneLocalUserGetsOnlyItsShareWhateverAddressItUses) {
  Started s;
  s.server.SetMaxClientsPerUser(3);
  s.server.authorise = From({"127.0.0.3"});
  std::vector<std::unique_ptr<PwrProbe>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<PwrProbe>());
    ASSERT_TRUE(Served(s.server, *clients.back(), i));
  }
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    PwrProbe more;
    ASSERT_TRUE(more.Connect("127.0.0.1", s.server.Port(), source));
    EXPECT_TRUE(more.WaitClosed(kGenerousMs)) << source;
  }
  // An authorised peer of the same user is not counted in the share.
  PwrProbe authorised;
  ASSERT_TRUE(authorised.Connect("127.0.0.1", s.server.Port(), "127.0.0.3"));
  std::vector<char> f = Frame(9);
  ASSERT_TRUE(authorised.SendRaw(f.data(), f.size()));
  ASSERT_TRUE(authorised.RecvRaw(f.data(), f.size(), kGenerousMs));
  EXPECT_EQ(WordOf(f), 10);
}

TEST(TCPIPSrv, WhenFullAnAuthorisedPeerReplacesTheLongestIdleUnauthorisedOne) {
  Started s;
  s.server.SetMaxClients(6);
  s.server.SetReservedPlaces(2);
  s.server.authorise = From({"127.0.0.2"});
  // Four unauthorised clients take every place they may; the first stays idle longest.
  std::vector<std::unique_ptr<PwrProbe>> ordinary;
  for (int i = 0; i < 4; ++i) {
    ordinary.push_back(std::make_unique<PwrProbe>());
    ASSERT_TRUE(Served(s.server, *ordinary.back(), i)) << i;
  }
  PwrProbe fifth;
  ASSERT_TRUE(fifth.Connect("127.0.0.1", s.server.Port()));
  EXPECT_TRUE(fifth.WaitClosed(5000)) << "the reserved places are not for it";
  // Two authorised ones take the reserved places, a third replaces the first client.
  std::vector<std::unique_ptr<PwrProbe>> agents;
  for (int i = 0; i < 3; ++i) {
    agents.push_back(std::make_unique<PwrProbe>());
    std::vector<char> f = Frame(50 + i);
    ASSERT_TRUE(agents.back()->Connect("127.0.0.1", s.server.Port(), "127.0.0.2"));
    ASSERT_TRUE(agents.back()->SendRaw(f.data(), f.size()));
    ASSERT_TRUE(agents.back()->RecvRaw(f.data(), f.size(), 5000)) << "agent " << i;
  }
  EXPECT_TRUE(ordinary.front()->WaitClosed(5000));
  for (size_t i = 1; i < ordinary.size(); ++i) {
    std::vector<char> f = Frame(static_cast<int32_t>(i));
    ASSERT_TRUE(ordinary[i]->SendRaw(f.data(), f.size()));
    EXPECT_TRUE(ordinary[i]->RecvRaw(f.data(), f.size(), 5000)) << "client " << i << " served on";
  }
  for (auto& agent : agents) {
    std::vector<char> f = Frame(7);
    ASSERT_TRUE(agent->SendRaw(f.data(), f.size()));
    EXPECT_TRUE(agent->RecvRaw(f.data(), f.size(), 5000)) << "agents are never replaced";
  }
}

TEST(TCPIPSrv, AnEvictionPassesOverAConnectionInsideARequest) {
  Started s;
  s.server.SetMaxClients(2);
  s.server.authorise = From({"127.0.0.2"});
  // Two unauthorised clients fill the places; the first has been idle longest, but it
  // is the one inside a (slow) request when the authorised peer comes.
  PwrProbe inRequest, idle;
  ASSERT_TRUE(Served(s.server, inRequest, 1));
  ASSERT_TRUE(Served(s.server, idle, 2));
  s.server.delayMs = 5000;
  std::vector<char> f = Frame(10);
  ASSERT_TRUE(inRequest.SendRaw(f.data(), f.size()));
  ASSERT_TRUE(WaitUntil([&] { return s.server.inside.load() == 1; }, kGenerousMs));
  std::future<bool> agent = std::async(std::launch::async, [&] {
    PwrProbe probe;
    return Served(s.server, probe, 20, "127.0.0.2");
  });
  EXPECT_TRUE(idle.WaitClosed(kGenerousMs)) << "the idle one makes room";
  ASSERT_TRUE(inRequest.RecvRaw(f.data(), f.size(), kGenerousMs)) << "a request under way is never cut";
  EXPECT_EQ(WordOf(f), 11);
  s.server.delayMs = 0;
  EXPECT_TRUE(agent.get());
}

TEST(TCPIPSrv, TheOwnPlacesStayForRootAndTheServersUserWhateverListedPeersHold) {
  Started s;
  s.server.SetMaxClients(8);
  s.server.SetReservedPlaces(4);
  s.server.SetOwnPlaces(2);
  s.server.authorise = From({"127.0.0.2"});
  s.server.own = From({"127.0.0.4"});
  // One listed host opens all it can: every place but the two kept for the own peers.
  std::vector<std::unique_ptr<PwrProbe>> listed;
  int held = 0;
  for (int i = 0; i < 8; ++i) {
    listed.push_back(std::make_unique<PwrProbe>());
    held += Served(s.server, *listed.back(), i, "127.0.0.2", i < 6 ? kGenerousMs : 5000) ? 1 : 0;
  }
  EXPECT_EQ(held, 6);
  // Root's restarted agent and the server's own user still get theirs.
  PwrProbe own[2];
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Served(s.server, own[i], 40 + i, "127.0.0.4")) << "own peer " << i;
}

TEST(TCPIPSrv, FloodFromOneAddressLeavesOthersServed) {
  // An unauthorised user opens slow connections (a byte now and then) and connects and
  // resets in a loop; an agent already in and new authorised clients are served.
  EchoServer server;
  // Fewer places in all than the flood opens: it would fill them all but the reserved.
  server.SetMaxClients(300);
  server.SetReservedPlaces(TCPIPSrv::kReservedPlaces);
  server.authorise = From({"127.0.0.2", "127.0.0.3"});
  ASSERT_TRUE(server.Start(0));
  PwrProbe established;
  ASSERT_TRUE(established.Connect("127.0.0.1", server.Port(), "127.0.0.3"));
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    std::vector<std::unique_ptr<PwrProbe>> open;
    const char byte = 'x';
    for (int i = 0; i < 300 && !stop; ++i) {
      auto c = std::make_unique<PwrProbe>();
      if (c->Connect("127.0.0.1", server.Port())) c->SendRaw(&byte, 1);
      open.push_back(std::move(c));
    }
    for (int round = 0; round < 100 && !stop; ++round) {
      for (auto& c : open) c->SendRaw(&byte, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // The churn stays below the listener's accept queue (SOMAXCONN, 4096): a full
  // queue drops every address's new connections in the kernel, before the server
  // sees them, however fast it accepts on a slow machine.
  std::thread churn([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(server.Port());
      a.sin_addr.s_addr = nettest::Loopback();
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      close(fd);
    }
  });
  // Both end (and are joined) however the test ends.
  struct StopAtEnd {
    std::atomic<bool>& stop;
    std::thread& slow;
    std::thread& churn;
    ~StopAtEnd() {
      stop = true;
      if (slow.joinable()) slow.join();
      if (churn.joinable()) churn.join();
    }
  } stopAtEnd{stop, slow, churn};
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the flood under way
  // A new client waits in the accept queue behind what the churn has queued, up to its
  // 2000 connections, each accepted, looked up and closed in turn: on a busy machine
  // under a sanitizer that takes longer than one generous wait.
  constexpr uint32_t kBehindTheFloodMs = 3 * kGenerousMs;
  int served = 0;
  for (int i = 0; i < 5; ++i) {
    PwrProbe fresh;
    std::vector<char> f = Frame(100 + i);
    if (fresh.Connect("127.0.0.1", server.Port(), "127.0.0.2") && fresh.SendRaw(f.data(), f.size()) &&
        fresh.RecvRaw(f.data(), f.size(), kBehindTheFloodMs) && WordOf(f) == 101 + i) {
      ++served;
    }
    std::vector<char> g = Frame(i);
    ASSERT_TRUE(established.SendRaw(g.data(), g.size()));
    ASSERT_TRUE(established.RecvRaw(g.data(), g.size(), kGenerousMs)) << "established agent, round " << i;
    EXPECT_EQ(WordOf(g), i + 1);
  }
  stop = true;
  slow.join();
  churn.join();
  EXPECT_EQ(served, 5);
}

// The places as a daemon has them, peers ranked by their owners (root is an own peer).
class RankedServer : public EchoServer {
 public:
  RankedServer() {
    SetMaxClientsPerAddress(kMaxClientsPerAddress);
    SetMaxClientsPerUser(kMaxClientsPerUser);
    SetReservedPlaces(kReservedPlaces);
    SetOwnPlaces(kOwnPlaces);
  }
  // Stopped before this class goes: the admission thread calls RankPeer until then.
  ~RankedServer() override { Stop(); }
  PeerRank RankPeer(const sockaddr_in& peer, const PeerOwner& owner) override {
    return TCPIPSrv::RankPeer(peer, owner);
  }
};

using korinst::ConnectFlood;

TEST(TCPIPSrv, RootsNewClientIsAnsweredWhileAnOrdinaryUserFloodsTheListener) {
  // Eight processes of an ordinary user connect as fast as they can; they would keep
  // the listener's queue full if one thread looked up and ranked every peer (or the
  // accept loops waited for one that does), and the kernel would drop root's SYNs for
  // as long as the flood lasts. Root's client must be answered before the flood ends
  // (after a minute).
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // In a network namespace of its own: the flood's hundreds of thousands of sockets
  // leave the machine's loopback, its ports and its connection tables to other tests.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  RankedServer server;
  ASSERT_TRUE(server.Start(0));
  ConnectFlood flood(server.Port(), 8, 60000);
  ASSERT_EQ(flood.Started(), 8u);
  // Under way: the listener's queue has been full for a while.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(flood.Lasts());
  PwrProbe root;
  root.SetWait(120000);
  std::vector<char> f = Frame(41);
  const bool answered = root.Connect("127.0.0.1", server.Port()) && root.SendRaw(f.data(), f.size()) &&
                        root.RecvRaw(f.data(), f.size(), 120000) && WordOf(f) == 42;
  const bool duringTheFlood = flood.Lasts();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(duringTheFlood) << "root was answered only after the flood had ended";
}

// Root's client is admitted ahead of the clients of an ordinary user that wait for the
// admission: the owners are looked up and ranked on the accept loops, and the
// admission takes the server's own peers first. The first ordinary client's admission
// is held (its connect hook waits) until root's client has been ranked; the ordinary
// user's other clients wait behind it by then. Before, the one admission thread looked
// every owner up itself, in the order the clients came: root's client was ranked only
// once the held admission went on, and admitted after every ordinary client.
class HeldAdmissionServer : public RankedServer {
 public:
  ~HeldAdmissionServer() override { Stop(); }
  PeerRank RankPeer(const sockaddr_in& peer, const PeerOwner& owner) override {
    if (owner.local && owner.known && owner.uid == 0) rootRanked = true;
    return RankedServer::RankPeer(peer, owner);
  }
  void OnClientConnect(const std::string& ip, uint32_t index) override {
    {
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back(ip);
    }
    if (!held.exchange(true)) {
      heldNow = true;
      WaitUntil([&] { return release.load(); }, kGenerousMs);
    }
    EchoServer::OnClientConnect(ip, index);
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(orderMutex);
    return order;
  }
  std::atomic<bool> rootRanked{false}, release{false}, heldNow{false};

 private:
  std::atomic<bool> held{false};
  std::mutex orderMutex;
  std::vector<std::string> order;
};

TEST(TCPIPSrv, RootsClientIsAdmittedAheadOfAnOrdinaryUsersWaitingClients) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  HeldAdmissionServer server;
  ASSERT_TRUE(server.Start(0));
  constexpr int kOrdinary = 6;
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(kGenerousMs / 1000 * 3);
    close(ready[0]);
    close(done[1]);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(2);
    std::vector<std::unique_ptr<PwrProbe>> held;
    for (int i = 0; i < kOrdinary; ++i) {
      held.push_back(std::make_unique<PwrProbe>());
      if (!held.back()->Connect("127.0.0.1", server.Port(), "127.0.0.2")) _exit(3);
      // The first one's admission is held before the others come.
      if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(4);
    char end;
    (void)!read(done[0], &end, 1);  // until the test closes its end
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  struct EndChild {
    int done, ready;
    pid_t pid;
    ~EndChild() {
      close(done);
      close(ready);
      waitpid(pid, nullptr, 0);
    }
  } endChild{done[1], ready[0], child};
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the ordinary user's clients did not connect";
  ASSERT_TRUE(WaitUntil([&] { return server.heldNow.load(); }, kGenerousMs));
  // The ordinary clients are in the listener's queue or past it by now; a moment for
  // the accept loops to take them all.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  PwrProbe root;
  root.SetWait(kGenerousMs);
  std::vector<char> f = Frame(41);
  ASSERT_TRUE(root.Connect("127.0.0.1", server.Port()));
  ASSERT_TRUE(root.SendRaw(f.data(), f.size()));
  // Bounded: the old admission never ranks root's client while it is held.
  const bool rankedWhileHeld = WaitUntil([&] { return server.rootRanked.load(); }, 20000);
  server.release = true;
  EXPECT_TRUE(rankedWhileHeld) << "root's client was not looked up while an admission was held";
  ASSERT_TRUE(root.RecvRaw(f.data(), f.size(), kGenerousMs));
  EXPECT_EQ(WordOf(f), 42);
  ASSERT_TRUE(WaitUntil([&] { return server.Order().size() >= kOrdinary + 1u; }, kGenerousMs));
  const std::vector<std::string> order = server.Order();
  const auto rootAt = std::find(order.begin(), order.end(), "127.0.0.1") - order.begin();
  // Admitted right after the held one, ahead of the five ordinary clients waiting.
  EXPECT_EQ(rootAt, 1) << "root's client was admitted after " << rootAt << " of the ordinary user's";
}

// Each connection's body runs on a thread of the server's that waits, parked, for the
// next connection: one client after another is served by the same thread, not by a
// thread made and ended for each; parked threads end once no connection comes.
TEST(TCPIPSrv, ConnectionsOneAfterAnotherAreServedByAParkedThread) {
  auto threadCount = [] {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
      while (dirent* e = readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
      closedir(dir);
    }
    return n;
  };
  class TidServer : public EchoServer {
   public:
    ~TidServer() override { Stop(); }
    void OnRequest(const std::string& ip, char* buf, uint32_t len) override {
      {
        std::lock_guard<std::mutex> lock(tidMutex);
        tids.insert(static_cast<pid_t>(syscall(SYS_gettid)));
      }
      EchoServer::OnRequest(ip, buf, len);
    }
    std::mutex tidMutex;
    std::set<pid_t> tids;
  } server;
  ASSERT_TRUE(server.Start(0));
  const int idle = threadCount();
  constexpr int kClients = 20;
  for (int i = 0; i < kClients; ++i) {
    PwrProbe c;
    std::vector<char> f = Frame(i);
    ASSERT_TRUE(c.Connect("127.0.0.1", server.Port()));
    ASSERT_TRUE(c.SendRaw(f.data(), f.size()));
    ASSERT_TRUE(c.RecvRaw(f.data(), f.size(), kGenerousMs));
    EXPECT_EQ(WordOf(f), i + 1);
    c.Close();
    ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 0; }, kGenerousMs)) << "client " << i;
  }
  size_t distinct = 0;
  {
    std::lock_guard<std::mutex> lock(server.tidMutex);
    distinct = server.tids.size();
  }
  // One thread in turn; a slow machine may let a parked thread's wait run out now and then.
  EXPECT_LE(distinct, 5u) << kClients << " connections one after another ran on " << distinct << " threads";
  // Nobody connects any more: the parked thread ends and the server is back to its
  // idle threads.
  ASSERT_TRUE(WaitUntil([&] { return threadCount() <= idle; }, kGenerousMs)) << threadCount() << " threads, " << idle
                                                                             << " when idle";
  // A thread whose wait ran out is no longer among the parked ones: the next client,
  // after the idle while, is served (handed to an ended thread, it never would be).
  PwrProbe late;
  std::vector<char> f = Frame(77);
  ASSERT_TRUE(late.Connect("127.0.0.1", server.Port()));
  ASSERT_TRUE(late.SendRaw(f.data(), f.size()));
  ASSERT_TRUE(late.RecvRaw(f.data(), f.size(), kGenerousMs)) << "the client after the idle while was not served";
  EXPECT_EQ(WordOf(f), 78);
}

// Quick requests (the server's owner says which) enter the request lock before the
// others that wait for it: a poll never queues behind a crowd of slow requests.
class QuickFirstServer : public EchoServer {
 public:
  // Stopped before this class goes: no thread may call its hooks after that.
  ~QuickFirstServer() override { Stop(); }
  bool IsQuickRequest(const char* buf, uint32_t) override {
    ++classified;
    return WordAt(buf) >= 1000;
  }
  // The first request holds the lock until the test lets it go; the words in the
  // order the requests entered.
  void OnRequest(const std::string& ip, char* buf, uint32_t len) override {
    if (!held.exchange(true)) WaitUntil([&] { return release.load(); }, kGenerousMs);
    {
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back(WordAt(buf));
    }
    EchoServer::OnRequest(ip, buf, len);
  }
  std::vector<int32_t> Order() {
    std::lock_guard<std::mutex> lock(orderMutex);
    return order;
  }
  std::atomic<int> classified{0};
  std::atomic<bool> release{false};

 private:
  static int32_t WordAt(const char* buf) {
    int32_t word;
    std::memcpy(&word, buf, 4);
    return word;
  }
  std::atomic<bool> held{false};
  std::mutex orderMutex;
  std::vector<int32_t> order;
};

TEST(TCPIPSrv, QuickRequestsGoBeforeTheOthersWaitingForTheLock) {
  QuickFirstServer server;
  ASSERT_TRUE(server.Start(0));
  // Six slow requests: one holds the lock, five wait for it; then a quick one comes.
  std::vector<std::unique_ptr<PwrProbe>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<PwrProbe>());
    ASSERT_TRUE(slow.back()->Connect("127.0.0.1", server.Port()));
    std::vector<char> f = Frame(i);
    ASSERT_TRUE(slow.back()->SendRaw(f.data(), f.size()));
  }
  ASSERT_TRUE(WaitUntil([&] { return server.classified >= 6; }, kGenerousMs)) << "the slow ones wait";
  PwrProbe quick;
  ASSERT_TRUE(quick.Connect("127.0.0.1", server.Port()));
  std::vector<char> q = Frame(1000);
  ASSERT_TRUE(quick.SendRaw(q.data(), q.size()));
  ASSERT_TRUE(WaitUntil([&] { return server.classified >= 7; }, kGenerousMs)) << "the quick one waits";
  server.release = true;
  ASSERT_TRUE(quick.RecvRaw(q.data(), q.size(), kGenerousMs));
  EXPECT_EQ(WordOf(q), 1001);
  for (auto& c : slow) {
    std::vector<char> f(4096);
    EXPECT_TRUE(c->RecvRaw(f.data(), f.size(), kGenerousMs));
  }
  // Right after the one that held the lock; one slow one may pass it only in the
  // moment between its being read and its queueing for the lock.
  const std::vector<int32_t> order = server.Order();
  ASSERT_EQ(order.size(), 7u);
  const auto at = std::find(order.begin(), order.end(), 1000) - order.begin();
  EXPECT_GE(at, 1);
  EXPECT_LE(at, 2) << "served after slow ones that waited before it";
}

// Threads that take a RequestGate in a scripted order and write down who held it when.
class GateScript {
 public:
  ~GateScript() {
    for (auto& t : threads_) t.join();
  }
  // Starts a thread that enters (quick or not), notes name, runs inside and leaves;
  // returns once the thread holds the lock or waits for it (waiting more than before).
  void Start(const std::string& name, bool quick, std::function<void()> inside = {}) {
    const size_t before = gate.GetWaiting();
    auto entered = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back([this, name, quick, inside, entered] {
      gate.Enter(quick);
      Note(name);
      *entered = true;
      if (inside) inside();
      gate.Leave();
    });
    ASSERT_TRUE(WaitUntil([&] { return *entered || gate.GetWaiting() > before; }, kGenerousMs)) << name;
  }
  void Note(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.push_back(name);
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }
  bool Noted(const std::string& name) {
    const std::vector<std::string> order = Order();
    return std::find(order.begin(), order.end(), name) != order.end();
  }
  RequestGate gate;

 private:
  std::mutex mutex_;
  std::vector<std::string> order_;
  std::vector<std::thread> threads_;
};

TEST(RequestGate, WaitersEnterInTurnQuickOnesFirstEachKindInTheOrderItCame) {
  GateScript script;
  script.gate.Enter(false);
  for (const auto& w : std::vector<std::pair<std::string, bool>>{
           {"slow 1", false}, {"slow 2", false}, {"quick 1", true}, {"slow 3", false}, {"quick 2", true}, {"slow 4", false},
           {"quick 3", true}}) {
    script.Start(w.first, w.second);
  }
  EXPECT_EQ(script.gate.GetWaiting(), 7u);
  script.gate.Leave();
  ASSERT_TRUE(WaitUntil([&] { return script.Order().size() == 7; }, kGenerousMs));
  EXPECT_EQ(script.Order(), (std::vector<std::string>{"quick 1", "quick 2", "quick 3", "slow 1", "slow 2", "slow 3",
                                                      "slow 4"}));
}

TEST(RequestGate, AHolderWaitingForSomethingSlowLetsQuickOnesInAndTakesTheLockBackFirst) {
  GateScript script;
  std::atomic<bool> lent{false}, waitOver{false}, quickMayLeave{false};
  std::thread holder([&] {
    script.gate.Enter(false);
    script.Note("holder");
    const int result = script.gate.Lend([&] {
      lent = true;
      WaitUntil([&] { return waitOver.load(); }, kGenerousMs);
      return 7;
    });
    script.Note("holder again " + std::to_string(result));
    script.gate.Leave();
  });
  ASSERT_TRUE(WaitUntil([&] { return script.Noted("holder"); }, kGenerousMs));
  script.Start("slow", false);
  ASSERT_TRUE(WaitUntil([&] { return lent.load(); }, kGenerousMs));
  // Lent: a quick one enters at once and holds it; the slow one keeps waiting.
  script.Start("quick 1", true, [&] { WaitUntil([&] { return quickMayLeave.load(); }, kGenerousMs); });
  ASSERT_TRUE(script.Noted("quick 1")) << "entered while the holder waits";
  script.Start("quick 2", true);
  // The holder's wait is over while quick 1 holds the lock: it comes back before quick 2.
  waitOver = true;
  ASSERT_TRUE(WaitUntil([&] { return script.gate.GetWaiting() == 3; }, kGenerousMs)) << "the holder waits to return";
  quickMayLeave = true;
  holder.join();
  ASSERT_TRUE(WaitUntil([&] { return script.Order().size() == 5; }, kGenerousMs));
  EXPECT_EQ(script.Order(),
            (std::vector<std::string>{"holder", "quick 1", "holder again 7", "quick 2", "slow"}));
  // Outside a held lock the wait simply runs.
  EXPECT_EQ(script.gate.Lend([] { return 3; }), 3);
  script.gate.Enter(false);
  script.gate.Leave();
}

TEST(RequestGate, AWaitingSlowRequestIsPassedByAtMostFourOthersCountedFromItsArrival) {
  // Polls come from anyone: a crowd of them must not hold the others' commands back,
  // however long the slow request takes to settle into the queue once it has arrived.
  // Every wait is bounded: a gate that breaks the rule fails the test, it never hangs.
  constexpr int kPollers = 8;
  struct Case {
    const char* name;
    bool heldOnArrival;  // the slow request stops right after it arrived, while polls go
  };
  for (const Case& c : {Case{"queued before the polls come", false}, Case{"held on arrival while polls go", true}}) {
    SCOPED_TRACE(c.name);
    // Shared with the threads, so that a thread left behind by a broken gate never
    // reaches freed memory.
    struct Shared {
      RequestGate gate;
      std::atomic<int> polls{0}, pollsBeforeSlow{-1}, finished{0};
      std::atomic<bool> arrived{false}, mayGoOn{false};
    };
    auto s = std::make_shared<Shared>();
    if (c.heldOnArrival) {
      // The hook lives in the gate, inside what it points to.
      s->gate.SetArriveHook([shared = s.get()](bool quick) {
        if (quick) return;
        shared->arrived = true;
        WaitUntil([&] { return shared->mayGoOn.load(); }, kGenerousMs);
      });
    }
    std::vector<std::thread> threads;
    // A case that stops early leaves its threads behind instead of ending the program.
    struct LeaveBehind {
      std::vector<std::thread>& threads;
      Shared& shared;
      ~LeaveBehind() {
        shared.mayGoOn = true;
        for (auto& t : threads) {
          if (t.joinable()) t.detach();
        }
      }
    } leaveBehind{threads, *s};
    s->gate.Enter(false);
    threads.emplace_back([s] {
      s->gate.Enter(false);
      s->pollsBeforeSlow = s->polls.load();
      s->gate.Leave();
      ++s->finished;
    });
    if (c.heldOnArrival) {
      ASSERT_TRUE(WaitUntil([&] { return s->arrived.load(); }, kGenerousMs));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return s->gate.GetWaiting() == 1; }, kGenerousMs));
    }
    for (int i = 0; i < kPollers; ++i) {
      threads.emplace_back([s] {
        for (int round = 0; round < 200 && s->pollsBeforeSlow < 0; ++round) {
          s->gate.Enter(true);
          ++s->polls;
          s->gate.Leave();
        }
        ++s->finished;
      });
    }
    // The pollers wait behind the holder, then poll on as fast as they can until the
    // rule stops them (all of them wait for the slow request, which joins the queue
    // only once it goes on); a broken gate lets them run out of rounds instead.
    EXPECT_TRUE(WaitUntil([&] { return s->gate.GetWaiting() >= kPollers; }, kGenerousMs));
    s->gate.Leave();
    EXPECT_TRUE(WaitUntil(
        [&] {
          return s->pollsBeforeSlow >= 0 || s->finished >= kPollers ||
                 (s->polls >= 4 && s->gate.GetWaiting() >= kPollers);
        },
        kGenerousMs));
    s->mayGoOn = true;
    const bool ended = WaitUntil([&] { return s->finished == 1 + kPollers; }, kGenerousMs);
    if (ended) {
      for (auto& t : threads) t.join();
    }
    ASSERT_TRUE(ended) << "a request never got the lock";
    EXPECT_GE(s->pollsBeforeSlow, 0);
    EXPECT_LE(s->pollsBeforeSlow, 4);
  }
}

// Stops the next waiter woken (once armed) until released: a request can then arrive
// between a Leave and the woken waiter's run.
struct HeldWakeUp {
  explicit HeldWakeUp(RequestGate& g) : gate(g) {
    gate.SetWakeHook([this] {
      if (!armed.exchange(false)) return;
      held = true;
      WaitUntil([&] { return released.load(); }, kGenerousMs);
    });
  }
  ~HeldWakeUp() { gate.SetWakeHook({}); }
  RequestGate& gate;
  std::atomic<bool> armed{false}, held{false}, released{false};
};

TEST(RequestGate, ASlowRequestArrivingBeforeTheWokenPollRunsWaitsBehindIt) {
  GateScript script;
  HeldWakeUp wake(script.gate);
  script.gate.Enter(false);
  script.Start("quick", true);
  wake.armed = true;
  script.gate.Leave();
  ASSERT_TRUE(WaitUntil([&] { return wake.held.load(); }, kGenerousMs));
  // The lock is free, the poll woken but not yet running.
  script.Start("slow", false);
  EXPECT_FALSE(script.Noted("slow")) << "passed the waiting poll";
  wake.released = true;
  ASSERT_TRUE(WaitUntil([&] { return script.Order().size() == 2; }, kGenerousMs));
  EXPECT_EQ(script.Order(), (std::vector<std::string>{"quick", "slow"}));
}

TEST(RequestGate, APollArrivingBeforeTheWokenLenderRunsWaitsBehindIt) {
  GateScript script;
  HeldWakeUp wake(script.gate);
  std::atomic<bool> lent{false}, waitOver{false}, quickMayLeave{false};
  std::thread holder([&] {
    script.gate.Enter(false);
    script.Note("holder");
    script.gate.Lend([&] {
      lent = true;
      WaitUntil([&] { return waitOver.load(); }, kGenerousMs);
      return 0;
    });
    script.Note("holder again");
    script.gate.Leave();
  });
  ASSERT_TRUE(WaitUntil([&] { return lent.load(); }, kGenerousMs));
  script.Start("quick 1", true, [&] { WaitUntil([&] { return quickMayLeave.load(); }, kGenerousMs); });
  ASSERT_TRUE(script.Noted("quick 1"));
  waitOver = true;
  ASSERT_TRUE(WaitUntil([&] { return script.gate.GetWaiting() == 1; }, kGenerousMs)) << "the holder waits to return";
  wake.armed = true;
  quickMayLeave = true;
  ASSERT_TRUE(WaitUntil([&] { return wake.held.load(); }, kGenerousMs));
  // The lock is free, the lender woken but not yet running.
  script.Start("quick 2", true);
  EXPECT_FALSE(script.Noted("quick 2")) << "took the lock back from the lender";
  wake.released = true;
  holder.join();
  ASSERT_TRUE(WaitUntil([&] { return script.Order().size() == 4; }, kGenerousMs));
  EXPECT_EQ(script.Order(), (std::vector<std::string>{"holder", "quick 1", "holder again", "quick 2"}));
}

TEST(RequestGate, APollThatFoundTheLockHeldGoesBeforeASlowRequestThatCameWhileItLooked) {
  // A poll that finds the lock held looks at it for a moment before it joins the queue;
  // it counts as waiting from its arrival, so a slow request that comes meanwhile waits
  // behind it, whether the poll then takes the lock in its look or sleeps in the queue.
  struct Case {
    const char* name;
    bool holderLeavesFirst;  // the lock is free before the poll looks
  };
  for (const Case& c : {Case{"the lock is free when the poll looks", true},
                        Case{"the lock is held while the poll looks", false}}) {
    SCOPED_TRACE(c.name);
    GateScript script;
    std::atomic<bool> arrived{false}, mayLook{false};
    script.gate.SetArriveHook([&](bool quick) {
      if (!quick) return;
      arrived = true;
      WaitUntil([&] { return mayLook.load(); }, kGenerousMs);
    });
    script.gate.Enter(false);
    std::thread poll([&] {
      script.gate.Enter(true);
      script.Note("poll");
      script.gate.Leave();
    });
    EXPECT_TRUE(WaitUntil([&] { return arrived.load(); }, kGenerousMs));
    script.Start("slow", false);
    if (c.holderLeavesFirst) {
      script.gate.Leave();
      // A gate that let the slow request pass the poll shows it here.
      EXPECT_FALSE(WaitUntil([&] { return script.Noted("slow"); }, 200)) << "passed the poll";
      mayLook = true;
    } else {
      mayLook = true;
      EXPECT_TRUE(WaitUntil([&] { return script.gate.GetWaiting() == 2; }, kGenerousMs)) << "the poll queues";
      script.gate.Leave();
    }
    poll.join();
    ASSERT_TRUE(WaitUntil([&] { return script.Order().size() == 2; }, kGenerousMs));
    EXPECT_EQ(script.Order(), (std::vector<std::string>{"poll", "slow"}));
    script.gate.SetArriveHook({});
  }
}

TEST(TCPIPSrv, EachLocalUserAndEachRemoteAddressHasAShareAndUnknownLocalOwnersOneTogether) {
  // Whose share of the places and the admission's lines a peer takes: a local user's
  // whatever address it connects from, every local peer whose owner is unknown
  // together, and each address of another computer apart.
  const auto at = [](const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  };
  const auto user = [](uid_t uid) { return PeerOwner{true, true, uid}; };
  const PeerOwner unknown{true, false, PeerOwner::kUnknownUid};
  const PeerOwner remote{};
  struct Side {
    const char* ip;
    uint16_t port;
    PeerOwner owner;
  };
  struct Case {
    const char* what;
    Side a, b;
    bool same;
  } cases[] = {
      {"one user from two addresses", {"127.0.0.1", 1000, user(65534)}, {"127.0.0.9", 2000, user(65534)}, true},
      {"two users from one address", {"127.0.0.1", 1000, user(65534)}, {"127.0.0.1", 1001, user(4242)}, false},
      {"root and another user", {"127.0.0.1", 1000, user(0)}, {"127.0.0.1", 1001, user(65534)}, false},
      {"unknown owners from two addresses", {"127.0.0.1", 1000, unknown}, {"127.0.0.2", 1000, unknown}, true},
      {"an unknown owner and a user", {"127.0.0.1", 1000, unknown}, {"127.0.0.1", 1001, user(65534)}, false},
      {"one remote address from two ports", {"192.0.2.7", 1000, remote}, {"192.0.2.7", 2000, remote}, true},
      {"two remote addresses", {"192.0.2.7", 1000, remote}, {"192.0.2.8", 1000, remote}, false},
      {"a remote address and an unknown local owner", {"192.0.2.7", 1000, remote}, {"127.0.0.1", 1000, unknown}, false},
      {"a remote address and a user whose uid is its number",
       {"0.0.0.5", 1000, remote}, {"127.0.0.1", 1000, user(htonl(5))}, false},
  };
  for (const Case& c : cases) {
    const uint64_t a = TCPIPSrv::ShareKey(at(c.a.ip, c.a.port), c.a.owner);
    const uint64_t b = TCPIPSrv::ShareKey(at(c.b.ip, c.b.port), c.b.owner);
    EXPECT_EQ(a == b, c.same) << c.what;
  }
}

TEST(TCPIPSrv, IPLongToIPStrWritesDottedDecimal) {
  EXPECT_EQ(TCPIPSrv::IPLongToIPStr(htonl(0x7F000001)), "127.0.0.1");
  EXPECT_EQ(TCPIPSrv::IPLongToIPStr(htonl(0xC0A8000A)), "192.168.0.10");
  EXPECT_EQ(TCPIPSrv::IPLongToIPStr(0), "0.0.0.0");
}

}  // namespace
