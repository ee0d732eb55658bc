// Test tools of the client library: a scripted monitor server on loopback that
// speaks the 4096-byte masked frames (FrameServer with the FakeMonitor handler),
// polling waits, temporary directories and a staged installation directory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pwrsrvproto.h"
#include "testfiles.h"

// A TCP port nobody listens on just now (bound to 127.0.0.1:0 and released).

// Polls pred every 10 ms until it holds or ms pass; the last result.
bool WaitUntil(const std::function<bool()>& pred, int ms);

using korinst::ReadFile;
using korinst::ScopedEnv;
using korinst::TempDir;
using korinst::WriteFile;
// The gzip of content, made by the suite's own compressor.
std::string Gzip(const std::string& content);
// The content of a gzip, "" on failure.
std::string Gunzip(const std::string& gzip);

// An installation directory: korvalent.conf (named by KORVALENT_CONF while the
// object lives) with PATH and VERSION, the staged korcfg.so linked in, and a
// private temporary directory ($TMP) so tests can see leftover files.
class TestInstall {
 public:
  explicit TestInstall(const std::string& version = "6.3");
  const std::string& path() const { return dir_.dir(); }
  std::string File(const std::string& name) const { return dir_ / name; }
  // The private temporary directory.
  const TempDir& tmp() const { return tmp_; }

 private:
  TempDir dir_;
  TempDir tmp_;
  ScopedEnv conf_;
  ScopedEnv tmpdir_;  // $TMP, which the suite looks at first
};

// A loopback server of 4096-byte masked frames: one thread per client, each frame
// unmasked, handed to the handler (one at a time), masked and sent back.
class FrameServer {
 public:
  // Fills reply from request; reply starts as a zeroed frame. Return false to
  // send nothing (the client then waits until its time-out).
  using Handler = std::function<bool(const tcpipsrv_sendframe& request, tcpipsrv_sendframe& reply)>;

  explicit FrameServer(Handler handler);
  ~FrameServer();

  // Listens on 127.0.0.1 at port (0: any free port); false when that fails.
  bool Start(uint16_t port = 0);
  // Closes the listener and every connection and joins all threads.
  void Stop();
  uint16_t port() const { return port_; }
  // Every request so far, unmasked, in arrival order.
  std::vector<tcpipsrv_sendframe> Requests();
  int Count(int32_t command);
  int Connections() const { return accepted_; }

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  std::mutex handlerLock_;
  std::mutex lock_;
  std::vector<tcpipsrv_sendframe> requests_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
  std::atomic<bool> running_{false};
  std::atomic<int> accepted_{0};
  int listener_ = -1;
  uint16_t port_ = 0;
};

// A monitor as the client sees it: a version, a state in the layout its version
// and the client's allow, command results, files to download and received uploads.
class FakeMonitor {
 public:
  FakeMonitor();

  // The handler to give a FrameServer.
  FrameServer::Handler Handler();

  // Guarded settings; change them at any time.
  void SetVersion(const std::string& version);  // "" answers GetVersion with result 0
  void SetState(const PwrSrvState& state);
  PwrSrvState State();
  void SetResult(int32_t command, int32_t result);
  // Download source: the bytes served for a name (a gzip, or anything).
  void SetFile(const std::string& name, const std::string& gzipBytes);
  // Each reply to command code waits ms first.
  void SetDelay(int32_t command, int ms);
  // The layout used for the next GetState replies, overriding the version rule.
  void ForceLayout(PwrSrvLayout layout);

  // Uploads completed with command 19: destination name -> assembled bytes.
  std::map<std::string, std::string> Uploads();
  // Client version texts of the GetState requests.
  std::vector<std::string> ClientVersions();
  std::vector<std::string> ClientOS();

  // The state a fresh monitor reports: communicating, values set, no timer.
  static PwrSrvState SampleState();

 private:
  bool Reply(const tcpipsrv_sendframe& request, tcpipsrv_sendframe& reply);

  std::mutex lock_;
  std::string version_ = "6.3";
  PwrSrvState state_;
  std::map<int32_t, int32_t> results_;
  std::map<int32_t, int> delays_;
  std::map<std::string, std::string> files_;
  bool forced_ = false;
  PwrSrvLayout forcedLayout_ = PWRSRV_LAYOUT_V6;
  uint32_t nextHandle_ = 1;
  std::map<uint32_t, std::pair<std::string, size_t>> downloads_;  // handle -> bytes, offset
  std::map<uint32_t, std::string> uploads_;                       // handle -> bytes so far
  std::map<std::string, std::string> done_;
  std::vector<std::string> clientVersions_;
  std::vector<std::string> clientOS_;
};
