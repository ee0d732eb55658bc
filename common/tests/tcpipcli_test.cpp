#include "tcpipcli.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "silentresolver.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The default limit is generous: a sanitizer build on two busy cores is many
// times slower than a plain one on an idle machine.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

long MsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// One peer connection of the scripted server, as its script sees it.
class Peer {
 public:
  Peer(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  // Receives exactly n bytes; false when the client closed or the server stops.
  bool Read(std::string& out, size_t n) {
    out.clear();
    char buf[4096];
    while (out.size() < n) {
      const ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return true;
  }
  // Receives up to and including the terminator.
  bool ReadLine(std::string& out, const std::string& terminator) {
    out.clear();
    char c;
    while (out.size() < terminator.size() || out.compare(out.size() - terminator.size(), terminator.size(), terminator) != 0) {
      if (recv(fd_, &c, 1, 0) != 1) return false;
      out += c;
    }
    return true;
  }
  bool Write(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Stays silent until the client closes or the server stops.
  void Idle() {
    char c;
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && recv(fd_, &c, 1, MSG_PEEK) <= 0) return;
    }
  }
  // Lets the sent bytes leave in their own TCP segment before the next ones.
  void Pause() { std::this_thread::sleep_for(150ms); }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

// A TCP server on 127.0.0.1 that runs a script for each connection on a thread of its own.
// Stop (and destruction) closes everything it holds, so a test never leaves it running.
class ScriptedServer {
 public:
  using Script = std::function<void(Peer&)>;

  explicit ScriptedServer(Script script, uint16_t port = 0) : script_(std::move(script)) { Listen(port); }
  ~ScriptedServer() { Stop(); }

  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_; }

  // Closes the listener and every connection and ends all threads.
  void Stop() {
    stopping_ = true;
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  // Listens again on the same port, as a restarted server would.
  void Restart() {
    Stop();
    stopping_ = false;
    Listen(port_);
  }

 private:
  void Listen(uint16_t port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on port " << port;
      return;
    }
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  void AcceptLoop() {
    while (!stopping_) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] {
        Peer peer(fd, stopping_);
        script_(peer);
        // The script's end closes the connection, as a server that hangs up would.
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
        close(fd);
      });
    }
  }

  Script script_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

// Counts the hooks; calls Stop in its destructor as subclasses must.
class RecordingClient : public TCPIPCli {
 public:
  ~RecordingClient() override { Stop(); }
  void OnConnect(const std::string& host, uint32_t port) override {
    ++connects;
    std::lock_guard<std::mutex> lock(mutex);
    lastHost = host;
    lastPort = port;
  }
  void OnDisconnect(const std::string& host, uint32_t port) override { ++disconnects; }

  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  std::mutex mutex;
  std::string lastHost;
  uint32_t lastPort = 0;
};

// A client aimed at server, connecting quickly.
void StartFast(TCPIPCli& client, const ScriptedServer& server, uint32_t timeOutMs = 30000) {
  client.SetConnectDelay(100);
  client.SetTimeOut(timeOutMs);
  client.Start("127.0.0.1", server.Port());
}

// Echoes 4096-byte frames, each byte flipped so that a reply is told from its request.
void FrameEcho(Peer& peer) {
  std::string frame;
  while (peer.Read(frame, 4096)) {
    for (char& c : frame) c = static_cast<char>(c ^ 0x5A);
    if (!peer.Write(frame)) return;
  }
}

std::string Frame(char seed) {
  std::string frame(4096, '\0');
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(seed + i * 7);
  return frame;
}

bool ExchangeFrame(TCPIPCli& client, char seed) {
  std::string buffer = Frame(seed);
  if (!client.SendRequest(buffer.data(), static_cast<uint32_t>(buffer.size()))) return false;
  for (char& c : buffer) c = static_cast<char>(c ^ 0x5A);
  return buffer == Frame(seed);
}

TEST(TCPIPCli, ConnectsAboutTwoSecondsAfterStart) {
  ScriptedServer server([](Peer& p) { p.Idle(); });
  RecordingClient client;
  EXPECT_EQ(client.GetConnectDelay(), 2000u);
  EXPECT_EQ(client.GetTimeOut(), 30000u);
  const auto start = Clock::now();
  ASSERT_TRUE(client.Start("127.0.0.1", server.Port()));
  EXPECT_FALSE(client.IsConnected());
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
  const long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 1900) << "the first attempt waits one connect delay";
  EXPECT_TRUE(WaitUntil([&] { return client.connects == 1; }));
  {
    std::lock_guard<std::mutex> lock(client.mutex);
    EXPECT_EQ(client.lastHost, "127.0.0.1");
    EXPECT_EQ(client.lastPort, server.Port());
  }
  EXPECT_TRUE(client.Stop());
  EXPECT_EQ(client.disconnects, 1);
}

TEST(TCPIPCli, AnEmptyHostMeansLocalhostAndNamesAreResolved) {
  ScriptedServer server(FrameEcho);
  for (const char* host : {"", "localhost", "127.0.0.1"}) {
    TCPIPCli client;
    client.SetConnectDelay(100);
    client.Start(host, server.Port());
    EXPECT_TRUE(WaitUntil([&] { return client.IsConnected(); })) << "host '" << host << "'";
    EXPECT_TRUE(ExchangeFrame(client, 'h')) << host;
  }
}

TEST(TCPIPCli, ManyClientsResolveNamesAtOnce) {
  ScriptedServer server(FrameEcho);
  std::vector<std::unique_ptr<TCPIPCli>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<TCPIPCli>());
    clients.back()->SetConnectDelay(50);
  }
  for (auto& c : clients) c->Start("localhost", server.Port());
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(WaitUntil([&] { return clients[i]->IsConnected(); })) << i;
    EXPECT_TRUE(ExchangeFrame(*clients[i], static_cast<char>(i))) << i;
  }
}

TEST(TCPIPCli, UnknownHostNamesAreNotReplacedByAnyAddress) {
  ScriptedServer server([](Peer& p) { p.Idle(); });
  TCPIPCli client;
  client.SetConnectDelay(50);
  client.Start("no-such-host.invalid", server.Port());
  std::this_thread::sleep_for(500ms);  // several attempts; none may reach this computer
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(server.Accepted(), 0);
}

TEST(TCPIPCli, Echoes4096ByteRequests) {
  ScriptedServer server(FrameEcho);
  TCPIPCli client;
  StartFast(client, server);
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
  for (char seed : {'a', 'b', 'c'}) EXPECT_TRUE(ExchangeFrame(client, seed)) << seed;
  EXPECT_TRUE(client.IsConnected());
}

TEST(TCPIPCli, ReadsLinesSplitOverChunksAndKeepsTheRest) {
  ScriptedServer server([](Peer& p) {
    p.Write("HEL");
    p.Pause();
    p.Write("LO\r");
    p.Pause();
    p.Write("\nWORLD\r\nTAIL");
    p.Pause();
    p.Write("\r\n");
    std::string line;
    if (p.ReadLine(line, "\r\n") && line == "EHLO me\r\n") p.Write("250 hello\r\n220 extra\r\n");
    p.Idle();
  });
  TCPIPCli client;
  StartFast(client, server);
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
  std::string line;
  EXPECT_TRUE(client.ReadLineFromServer(line, "\r\n"));
  EXPECT_EQ(line, "HELLO") << "a terminator split over two chunks is found";
  EXPECT_TRUE(client.ReadLineFromServer(line, "\r\n"));
  EXPECT_EQ(line, "WORLD") << "bytes after a terminator stay for the next read";
  EXPECT_TRUE(client.ReadLineFromServer(line, "\r\n"));
  EXPECT_EQ(line, "TAIL");
  line = "EHLO me";
  EXPECT_TRUE(client.SendLineRequest(line, "\r\n"));
  EXPECT_EQ(line, "250 hello") << "the reply replaces the request";
  EXPECT_TRUE(client.ReadLineFromServer(line, "\r\n"));
  EXPECT_EQ(line, "220 extra");
}

TEST(TCPIPCli, LineReadsUseNewLineByDefault) {
  ScriptedServer server([](Peer& p) {
    std::string line;
    while (p.ReadLine(line, "\n")) p.Write("got " + line);
  });
  TCPIPCli client;
  StartFast(client, server);
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
  std::string line = "ping";
  EXPECT_TRUE(client.SendLineRequest(line));
  EXPECT_EQ(line, "got ping");
  EXPECT_TRUE(client.WriteLineToServer("pong"));
  EXPECT_TRUE(client.ReadLineFromServer(line));
  EXPECT_EQ(line, "got pong");
}

TEST(TCPIPCli, FixedReadsTakeBytesLeftByALineReadFirst) {
  ScriptedServer server([](Peer& p) {
    p.Write("LINE\nAB");
    p.Pause();
    p.Write("CD");
    p.Idle();
  });
  TCPIPCli client;
  StartFast(client, server);
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
  std::string line;
  ASSERT_TRUE(client.ReadLineFromServer(line));
  char buffer[4];
  EXPECT_TRUE(client.ReadFromServer(buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer, 4), "ABCD");
}

TEST(TCPIPCli, TimesOutOnASilentServer) {
  ScriptedServer server([](Peer& p) { p.Idle(); });
  struct Case {
    const char* what;
    std::function<bool(TCPIPCli&)> exchange;
  };
  const Case cases[] = {
      {"request", [](TCPIPCli& c) { return ExchangeFrame(c, 's'); }},
      {"line read", [](TCPIPCli& c) {
         std::string line;
         return c.ReadLineFromServer(line, "\r\n");
       }},
      {"line request", [](TCPIPCli& c) {
         std::string line = "HELO";
         return c.SendLineRequest(line, "\r\n");
       }},
  };
  for (const auto& c : cases) {
    RecordingClient client;
    StartFast(client, server, 1000);
    ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); })) << c.what;
    auto exchange = std::async(std::launch::async, [&] { return c.exchange(client); });
    // Ends at the set time-out, not the default of 30 s.
    ASSERT_EQ(exchange.wait_for(std::chrono::seconds(25)), std::future_status::ready) << c.what;
    EXPECT_FALSE(exchange.get()) << c.what;
    // The time-out ended the connection (the client's thread may be connected again
    // already by now).
    EXPECT_EQ(client.disconnects, 1) << c.what;
  }
}

TEST(TCPIPCli, SurvivesAPeerThatCloses) {
  // Without MSG_NOSIGNAL the first send after the peer's reset would end this process.
  ScriptedServer server([](Peer&) {});
  RecordingClient client;
  StartFast(client, server, 1000);
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 1; }));
  std::this_thread::sleep_for(100ms);  // let the close arrive
  const std::string frame = Frame('x');
  int writes = 0;
  while (writes < 100 && client.WriteToServer(frame.data(), static_cast<uint32_t>(frame.size()))) {
    ++writes;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(writes, 100) << "a send towards a closed peer fails";
  EXPECT_FALSE(client.IsConnected());
  EXPECT_GE(client.disconnects, 1);
}

TEST(TCPIPCli, ReadsFromAPeerThatClosed) {
  ScriptedServer server([](Peer& p) { p.Write("partial"); });
  RecordingClient client;
  StartFast(client, server, 800);
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 1; }));
  std::this_thread::sleep_for(100ms);

  char buffer[16];
  uint32_t received = 0;
  EXPECT_TRUE(client.ReadFromServer(buffer, sizeof buffer, &received, false))
      << "a loose read ends without error at the peer's close";
  EXPECT_EQ(received, 7u);
  EXPECT_EQ(std::string(buffer, received), "partial");
  EXPECT_TRUE(client.IsConnected()) << "and leaves the flag alone";

  std::string line;
  const auto start = Clock::now();
  EXPECT_FALSE(client.ReadLineFromServer(line));
  EXPECT_GE(MsSince(start), 750) << "a line read fails once the time-out has passed without data";
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.ReadFromServer(buffer, sizeof buffer, &received, false)) << "nothing on a lost connection";
}

TEST(TCPIPCli, ShortExactReadDropsTheConnection) {
  ScriptedServer server([](Peer& p) { p.Write("short"); });
  RecordingClient client;
  StartFast(client, server);
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
  char buffer[4096];
  uint32_t received = 0;
  EXPECT_FALSE(client.ReadFromServer(buffer, sizeof buffer, &received, true));
  EXPECT_EQ(received, 5u);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.disconnects, 1);
}

TEST(TCPIPCli, ReconnectsAfterTheServerRestarts) {
  ScriptedServer server(FrameEcho);
  RecordingClient client;
  StartFast(client, server, 2000);
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
  ASSERT_TRUE(ExchangeFrame(client, '1'));

  server.Stop();
  EXPECT_FALSE(ExchangeFrame(client, '2'));
  EXPECT_FALSE(client.IsConnected());
  server.Restart();
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); })) << "the reconnect timer finds the server again";
  EXPECT_TRUE(ExchangeFrame(client, '3'));
  EXPECT_EQ(client.connects, 2);
}

TEST(TCPIPCli, AttemptsResumeWithinOneConnectDelayOfALoss) {
  // Every connection gets five bytes where a whole frame is due: each exact read loses it.
  ScriptedServer server([](Peer& p) {
    p.Write("short");
    p.Idle();
  });
  RecordingClient client;
  client.SetConnectDelay(700);
  client.SetTimeOut(300);
  ASSERT_TRUE(client.Start("127.0.0.1", server.Port()));
  for (int loss = 1; loss <= 3; ++loss) {
    ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); })) << "loss " << loss;
    // Connected for a while, longer than a connect delay, before the loss.
    std::this_thread::sleep_for(std::chrono::milliseconds(loss * 400));
    char buffer[4096];
    EXPECT_FALSE(client.ReadFromServer(buffer, sizeof buffer, nullptr, true));
    ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); })) << "the timer resumes after loss " << loss;
    EXPECT_EQ(client.connects, loss + 1);
  }
  EXPECT_TRUE(client.Stop());
}

TEST(TCPIPCli, ExchangesFailAtOnceWhileDisconnected) {
  RecordingClient client;
  char buffer[8] = {};
  std::string line;
  EXPECT_FALSE(client.SendRequest(buffer, sizeof buffer));
  EXPECT_FALSE(client.WriteToServer(buffer, sizeof buffer));
  EXPECT_FALSE(client.ReadFromServer(buffer, sizeof buffer));
  EXPECT_FALSE(client.ReadLineFromServer(line));
  EXPECT_FALSE(client.SendLineRequest(line));
  EXPECT_EQ(client.disconnects, 0);
}

TEST(TCPIPCli, SettingsRestartAStartedClient) {
  ScriptedServer server([](Peer& p) { p.Idle(); });
  RecordingClient client;
  EXPECT_TRUE(client.Stop()) << "a stopped client stops at once";
  EXPECT_EQ(client.disconnects, 0);

  std::string host;
  uint32_t port = 0;
  client.GetIPPort(host, &port);
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, 80u);

  client.Start("127.0.0.1", server.Port());
  EXPECT_FALSE(client.Stop()) << "no attempt has made a socket yet";
  EXPECT_EQ(client.disconnects, 1);

  client.SetConnectDelay(100);
  client.Start();
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
  client.SetIPPort("127.0.0.1", 70000);
  client.SetTimeOut(0);
  client.SetTimeOut(client.GetTimeOut());
  client.SetConnectDelay(0);
  client.SetConnectDelay(100);
  EXPECT_TRUE(client.IsConnected()) << "ignored settings do not restart";
  EXPECT_EQ(client.disconnects, 1);
  client.GetIPPort(host, &port);
  EXPECT_EQ(port, server.Port());

  client.SetTimeOut(5000);
  EXPECT_EQ(client.disconnects, 2) << "a new value restarts the client";
  EXPECT_FALSE(client.IsConnected());
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
  client.SetIPPort(std::string("127.0.0.1"), server.Port());
  EXPECT_EQ(client.disconnects, 3) << "SetIPPort restarts even with the same values";
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
  EXPECT_TRUE(client.Stop());
  EXPECT_EQ(client.disconnects, 4);
}

// A loopback port whose accept queue is full: the kernel drops further SYNs, so a
// connect there hangs for its whole retry schedule (minutes), as towards a host
// that does not answer.
class SilentPort {
 public:
  SilentPort() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // A backlog of 0 holds one connection; a second one makes sure it is full.
    for (int i = 0; i < 2; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&a), len);
      fillers_.push_back(fd);
    }
  }
  ~SilentPort() {
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  uint16_t Port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(TCPIPCli, StopEndsAnAttemptTowardsAHostThatDoesNotAnswer) {
  // Stop must not wait for the attempt's own time-out.
  SilentPort silent;
  ASSERT_NE(silent.Port(), 0);
  TCPIPCli client;
  client.SetConnectDelay(20);
  client.SetTimeOut(600000);  // the attempt's own bound: ten minutes
  client.Start("127.0.0.1", silent.Port());
  std::this_thread::sleep_for(200ms);
  // A minute: far below the ten minutes a Stop that waited for the attempt would last.
  auto stop = std::async(std::launch::async, [&] { client.Stop(); });
  ASSERT_EQ(stop.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(client.IsConnected());
}

// The cases behind the silent name server must end within a minute.
void BehindASilentNameServer(const std::function<void()>& theCase) {
  silentresolver::BehindASilentNameServer(theCase, 60000);
}

TEST(TCPIPCli, ANameServerThatNeverAnswersHoldsNeitherAttemptsNorStop) {
  BehindASilentNameServer([] {
    RecordingClient client;
    client.SetConnectDelay(20);
    client.SetTimeOut(500);
    client.Start("smtp.korvalent.example", 25);
    // Each attempt gives its lookup up at the time-out; the next one asks anew (the
    // resolver itself would ask again only after 30 s).
    EXPECT_TRUE(WaitUntil([] { return silentresolver::QueriesReceived() >= 3; }, 20s))
        << silentresolver::QueriesReceived() << " queries";
    // A new time-out restarts the client in the middle of a lookup: Stop gives it up.
    client.SetTimeOut(120000);
    const size_t before = silentresolver::QueriesReceived();
    EXPECT_TRUE(WaitUntil([&] { return silentresolver::QueriesReceived() > before; }, 20s));
    client.Stop();
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.connects, 0);
  });
}

TEST(TCPIPCli, ALibraryWhoseLookupWasGivenUpStaysLoaded) {
  // The given-up lookup's thread returns into the library's code once the resolver gives
  // up, perhaps long after its user has unloaded the library: the library stays.
  // A client that gave nothing up leaves its library free to go.
  BehindASilentNameServer([] {
    struct Case {
      const char* host;
      bool staysLoaded;
    } cases[] = {{"192.0.2.1", false}, {"smtp.korvalent.example", true}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host);
      void* library = dlopen(KOR_TCPIP_FIXTURE, RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(library, nullptr) << dlerror();
      auto start = reinterpret_cast<void* (*)(const char*)>(dlsym(library, "FixtureStart"));
      auto stop = reinterpret_cast<void (*)(void*)>(dlsym(library, "FixtureStop"));
      ASSERT_TRUE(start && stop);
      const size_t before = silentresolver::QueriesReceived();
      void* client = start(c.host);
      if (c.staysLoaded) {
        EXPECT_TRUE(WaitUntil([&] { return silentresolver::QueriesReceived() > before; }, 20s));
      } else {
        std::this_thread::sleep_for(200ms);  // an attempt under way, no lookup
      }
      stop(client);
      dlclose(library);
      void* again = dlopen(KOR_TCPIP_FIXTURE, RTLD_NOW | RTLD_NOLOAD);
      EXPECT_EQ(again != nullptr, c.staysLoaded);
      if (again != nullptr) dlclose(again);
    }
  });
}

TEST(TCPIPCli, ConvertsDottedAddresses) {
  struct Case {
    const char* text;
    const char* address;
  };
  const Case cases[] = {
      {"192.168.0.1", "192.168.0.1"}, {"300.1.1.1", "44.1.1.1"}, {"1.2.3", "0.1.2.3"},
      {"", "0.0.0.0"},                {"...", "0.0.0.0"},        {"abc", "0.0.0.0"},
      {"9.8.7.6.5", "8.7.6.5"},       {"010.0.0.5", "10.0.0.5"}, {"4294967296.1.1.1", "0.1.1.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TCPIPCli::IPLongToIPStr(TCPIPCli::IPStrToIPLong(c.text)), c.address) << c.text;
  }
  EXPECT_EQ(TCPIPCli::IPStrToIPLong("10.0.0.5"), inet_addr("10.0.0.5")) << "network byte order";
  EXPECT_EQ(TCPIPCli::IPStrToIPLong(std::string("127.0.0.1")), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(TCPIPCli::IPStrToIPLong(static_cast<const char*>(nullptr)), 0u);
}

// With lookups given up up to the cap (a name server that never answers), names that
// need no name server still connect: dotted addresses and names of the hosts file. The
// client's log says once that the cap refuses, not at every attempt.
TEST(TCPIPCli, NamesOfTheHostsFileAndDottedAddressesDoNotWaitOnLookupsGivenUp) {
  if (silentresolver::Inside()) {
    korinst::TempDir dir;
    korinst::WriteFile(dir / "hosts", "# test\n127.0.0.1\tmonitor.korvalent.test monitor # the monitor\n");
    ASSERT_EQ(mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    struct LoggingClient : RecordingClient {
      ~LoggingClient() override { Stop(); }
      void OnLog(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(text);
      }
      size_t Lines() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines.size();
      }
      std::vector<std::string> lines;
    };
    ScriptedServer server(FrameEcho);
    // Each attempt gives its lookup up after 200 ms; the resolver itself would wait minutes.
    LoggingClient stalled;
    stalled.SetConnectDelay(20);
    stalled.SetTimeOut(200);
    stalled.Start("stalled.korvalent.example", server.Port());
    EXPECT_TRUE(WaitUntil([&] { return stalled.Lines() >= 1; }, 30s)) << silentresolver::QueriesReceived() << " queries";
    // Every lookup given up has asked the name server; its thread may send the query
    // only after the attempt has given it up.
    EXPECT_TRUE(WaitUntil([] { return silentresolver::QueriesReceived() >= 16; }, 20s))
        << silentresolver::QueriesReceived() << " queries";
    const size_t queries = silentresolver::QueriesReceived();
    for (const char* host : {"monitor.korvalent.test", "MONITOR", "127.0.0.1"}) {
      LoggingClient client;
      client.SetConnectDelay(20);
      client.Start(host, server.Port());
      EXPECT_TRUE(WaitUntil([&] { return client.IsConnected(); }, 20s)) << host;
      EXPECT_EQ(client.Lines(), 0u) << host;
    }
    // Many more refused attempts, one line, and no query more.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(silentresolver::QueriesReceived(), queries);
    std::lock_guard<std::mutex> lock(stalled.mutex);
    ASSERT_EQ(stalled.lines.size(), 1u);
    EXPECT_NE(stalled.lines[0].find("16 name lookups given up"), std::string::npos) << stalled.lines[0];
    EXPECT_NE(stalled.lines[0].find("stalled.korvalent.example"), std::string::npos) << stalled.lines[0];
    return;
  }
  const silentresolver::Run run = silentresolver::RunInside(90000);
  if (run.skipped) GTEST_SKIP() << run.why;
  EXPECT_TRUE(run.ended) << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
