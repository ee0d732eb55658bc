/*
 * Runs a loopback server that plays the monitor for client tests, and lays out the files of a test
 * installation. An accept thread gives each connection its own thread, which gathers a whole
 * frame, unmasks and records it, has the handler fill a reply, masks that and sends it.
 * FakeMonitor supplies the handler: it answers by command code from settings the test thread may
 * change meanwhile, so each class guards its shared data with a lock of its own. The handler
 * points back at its monitor, which therefore has to outlive the running server.
 */
#include "framesrv_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cliclass.h"
#include "zlclass.h"

bool WaitUntil(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    // The condition gets one last look after the deadline, so a change during the final sleep
    // still counts; with ms 0 it is tested twice and nothing sleeps.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// ---------------------------------------------------------------- files

std::string Gzip(const std::string& content) {
  TempDir dir;
  WriteFile(dir / "plain", content);
  // The compressor works from file to file, hence the detour through a directory; a result other
  // than 1 becomes "".
  if (CompressFile((dir / "plain").c_str(), (dir / "packed").c_str(), true) != 1) return "";
  return ReadFile(dir / "packed");
}

std::string Gunzip(const std::string& gzip) {
  TempDir dir;
  WriteFile(dir / "packed", gzip);
  // A failure returns "", which a caller cannot tell from a gzip of empty content.
  if (DecompressFile((dir / "packed").c_str(), (dir / "plain").c_str(), true) != 1) return "";
  return ReadFile(dir / "plain");
}

namespace {

// Returns the path of the file it wrote, so that the constructor below can pass it straight to the
// environment variable. An empty version leaves the VERSION line out.
std::string WriteConf(const TempDir& dir, const std::string& version) {
  std::string conf = "[KORVALENT]\nPATH=" + dir.dir() + "\n";
  if (!version.empty()) conf += "VERSION=" + version + "\n";
  WriteFile(dir / "korvalent.conf", conf);
  const std::string link = dir / "korcfg.so";
  if (symlink(KOR_STAGE_DIR "/korcfg.so", link.c_str()) != 0) {
    // The test that needs the library will notice.
  }
  return dir / "korvalent.conf";
}

}  // namespace

// The directories are declared before the two environment guards, so they exist when the
// initializers use them and are destroyed after the guards.
TestInstall::TestInstall(const std::string& version)
    : conf_("KORVALENT_CONF", WriteConf(dir_, version).c_str()), tmpdir_("TMP", tmp_.dir().c_str()) {}

// ---------------------------------------------------------------- FrameServer

FrameServer::FrameServer(Handler handler) : handler_(std::move(handler)) {}

// Destroying a std::thread that is still joinable ends the process, so the threads are joined here
// at the latest.
FrameServer::~FrameServer() { Stop(); }

// May be called again after a Stop, also with the same port; the recorded requests and the
// connection count carry over from the earlier run.
bool FrameServer::Start(uint16_t port) {
  Stop();
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  const int on = 1;
  // Lets a restart bind the same port while connections of the earlier run linger in TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 8) != 0) {
    close(listener_);
    listener_ = -1;
    return false;
  }
  socklen_t size = sizeof address;
  // With port 0 the kernel chooses at bind, so the real number is read back for port().
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  // Set before the thread exists, because AcceptLoop leaves as soon as it sees false.
  running_ = true;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void FrameServer::Stop() {
  // The exchange makes a second Stop, or one without a Start, return at once.
  if (!running_.exchange(false)) return;
  // Once the acceptor has ended nothing adds to clients_ or threads_, and nobody polls the
  // listener that is closed next.
  acceptThread_.join();
  close(listener_);
  listener_ = -1;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A shutdown wakes the serving threads but keeps the descriptor numbers taken; closing here
    // could let a number be reused while a thread still reads from it.
    for (int fd : clients_) shutdown(fd, SHUT_RDWR);
  }
  // Joined without lock_, since Serve takes that lock to record a request and would otherwise
  // block for good.
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::lock_guard<std::mutex> guard(lock_);
  for (int fd : clients_) close(fd);
  clients_.clear();
}

void FrameServer::AcceptLoop() {
  while (running_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit bounds how long Stop waits for this loop to notice running_.
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard<std::mutex> guard(lock_);
    // The descriptor stays listed until Stop closes it; Serve just returns when its client is
    // gone.
    clients_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FrameServer::Serve(int fd) {
  tcpipsrv_sendframe frame;
  char* buffer = reinterpret_cast<char*>(&frame);
  while (running_) {
    size_t count = 0;
    // TCP delivers a stream, so a frame may come in pieces: after 1460 of 4096 bytes the next recv
    // asks for the other 2636.
    while (count < sizeof frame && running_) {
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, 50);
      if (ready == 0) continue;
      // A poll error is turned into -1 and so takes the same way out as a closed or failed
      // connection.
      const ssize_t got = ready > 0 ? recv(fd, buffer + count, sizeof frame - count, 0) : -1;
      if (got <= 0) return;
      count += static_cast<size_t>(got);
    }
    // Stop was called in the middle of a frame; the partial one is dropped.
    if (count < sizeof frame) return;
    PwrSrvMaskFrame(&frame, sizeof frame);
    {
      // Recorded before the handler runs, so a request that gets no answer is counted too.
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(frame);
    }
    tcpipsrv_sendframe reply;
    memset(&reply, 0, sizeof reply);
    bool answer;
    {
      // A lock separate from lock_ lets Requests and Count work while a slow handler runs; other
      // clients wait for their turn.
      std::lock_guard<std::mutex> guard(handlerLock_);
      answer = handler_(frame, reply);
    }
    if (!answer) continue;
    PwrSrvMaskFrame(&reply, sizeof reply);
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
    // end the test process.
    if (send(fd, &reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) return;
  }
}

std::vector<tcpipsrv_sendframe> FrameServer::Requests() {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

int FrameServer::Count(int32_t command) {
  std::lock_guard<std::mutex> guard(lock_);
  int count = 0;
  for (const auto& r : requests_) count += r.command == command;
  return count;
}

// ---------------------------------------------------------------- FakeMonitor

PwrSrvState FakeMonitor::SampleState() {
  PwrSrvState s;
  // Fields not set below read 0, as does samples[1] between the 10 and the 250.
  memset(&s, 0, sizeof s);
  NBSetBits(s.caps, NB_CAPABILITIES_ALL);
  s.vars.family = 1;
  s.vars.model = 7;
  s.vars.vInput = 221.5f;
  s.vars.vOutput = 119.25f;
  s.vars.iOutput = 1.5f;
  s.vars.pOutput = 42.0f;
  s.vars.fOutput = 60.0f;
  s.vars.vBattery = 13.5f;
  s.vars.temperature = 31.0f;
  s.vars.cBattery = 87.0f;
  s.vars.version = 2.5f;
  s.vars.icBattery = 1;
  s.vars.shutdownTimer = -1;
  s.vars.powerOnTimer = 3600;
  s.vars.powerOffTimer = -1;
  s.vars.nominalVBattery = 12.0f;
  s.vars.nominalVInput = 220.0f;
  s.vars.nominalPOutput = 1200.0f;
  s.vars.nominalVOutput = 120.0f;
  strcpy(s.vars.name, "SIMULADO 1200");
  s.vars.sampVInput.count = 3;
  s.vars.sampVInput.samples[0] = 10;
  s.vars.sampVInput.samples[2] = 250;
  s.state.connected = 1;
  s.state.calibrated = 1;
  s.timerId = -1;
  s.remaining = 4294967295u;
  return s;
}

FakeMonitor::FakeMonitor() : state_(SampleState()) {}

FrameServer::Handler FakeMonitor::Handler() {
  return [this](const tcpipsrv_sendframe& request, tcpipsrv_sendframe& reply) {
    return Reply(request, reply);
  };
}

void FakeMonitor::SetVersion(const std::string& version) {
  std::lock_guard<std::mutex> guard(lock_);
  version_ = version;
}

void FakeMonitor::SetState(const PwrSrvState& state) {
  std::lock_guard<std::mutex> guard(lock_);
  state_ = state;
}

PwrSrvState FakeMonitor::State() {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

// Opening and reading a download ignore this setting, as does GetVersion while the version is
// empty.
void FakeMonitor::SetResult(int32_t command, int32_t result) {
  std::lock_guard<std::mutex> guard(lock_);
  results_[command] = result;
}

void FakeMonitor::SetFile(const std::string& name, const std::string& gzipBytes) {
  std::lock_guard<std::mutex> guard(lock_);
  files_[name] = gzipBytes;
}

void FakeMonitor::SetDelay(int32_t command, int ms) {
  std::lock_guard<std::mutex> guard(lock_);
  delays_[command] = ms;
}

void FakeMonitor::ForceLayout(PwrSrvLayout layout) {
  std::lock_guard<std::mutex> guard(lock_);
  forced_ = true;
  forcedLayout_ = layout;
}

std::map<std::string, std::string> FakeMonitor::Uploads() {
  std::lock_guard<std::mutex> guard(lock_);
  return done_;
}

std::vector<std::string> FakeMonitor::ClientVersions() {
  std::lock_guard<std::mutex> guard(lock_);
  return clientVersions_;
}

std::vector<std::string> FakeMonitor::ClientOS() {
  std::lock_guard<std::mutex> guard(lock_);
  return clientOS_;
}

bool FakeMonitor::Reply(const tcpipsrv_sendframe& request, tcpipsrv_sendframe& reply) {
  int delay = 0;
  {
    // The delay is looked up in a block of its own so that the sleep holds no lock_; settings
    // changed during the sleep apply to the delayed reply.
    std::lock_guard<std::mutex> guard(lock_);
    auto found = delays_.find(request.command);
    if (found != delays_.end()) delay = found->second;
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

  std::lock_guard<std::mutex> guard(lock_);
  auto result = [&](int32_t fallback) {
    auto found = results_.find(request.command);
    return found != results_.end() ? found->second : fallback;
  };
  // The refusal is the starting point: a case that breaks early leaves command 0 and length 0.
  reply.command = 0;
  reply.length = 0;
  switch (request.command) {
    case PWRSRV_CMD_GETVERSION: {
      if (version_.empty()) break;  // a server of version 4.0 does not know the command
      getversion_v4_response v;
      memset(&v, 0, sizeof v);
      strncpy(v.version, version_.c_str(), sizeof v.version - 1);
      strcpy(v.os, "Linux teste 6.1");
      memcpy(reply.data, &v, sizeof v);
      reply.command = result(1);
      reply.length = sizeof v;
      break;
    }
    case PWRSRV_CMD_GETSTATE: {
      getstate_request info;
      memset(&info, 0, sizeof info);
      // A request of another size leaves info zeroed, and empty texts are recorded for it.
      if (request.length == sizeof info) memcpy(&info, request.data, sizeof info);
      const std::string client(info.version, strnlen(info.version, sizeof info.version));
      clientVersions_.push_back(client);
      clientOS_.push_back(std::string(info.os, strnlen(info.os, sizeof info.os)));
      // A server writes the newest layout that it and its client both know.
      PwrSrvLayout layout = PWRSRV_LAYOUT_V4;
      if (!version_.empty() && version_ != "4.0") {
        const PwrSrvLayout mine = PwrSrvLayoutForServer(version_);
        const PwrSrvLayout theirs = PwrSrvLayoutForClient(client);
        layout = CliClass::OlderLayout(mine, theirs);
      }
      // Stays in force for later replies too, since nothing resets forced_.
      if (forced_) layout = forcedLayout_;
      reply.command = result(1);
      if (reply.command == 1) reply.length = static_cast<int32_t>(PwrSrvEncodeState(layout, state_, reply.data));
      break;
    }
    case PWRSRV_CMD_OPENDOWNLOAD: {
      const std::string name(request.data, static_cast<size_t>(request.length));
      auto found = files_.find(name);
      if (found == files_.end()) break;
      const uint32_t handle = nextHandle_++;
      // The bytes are copied at opening, so a later SetFile does not disturb a download under way.
      downloads_[handle] = {found->second, 0};
      filesrv_handle h{handle, static_cast<int32_t>(found->second.size())};
      memcpy(reply.data, &h, sizeof h);
      reply.command = 1;
      reply.length = sizeof h;
      break;
    }
    case PWRSRV_CMD_READDOWNLOAD: {
      filesrv_handle h;
      memcpy(&h, request.data, sizeof h);
      auto found = downloads_.find(h.handle);
      if (found == downloads_.end()) break;
      auto& [bytes, offset] = found->second;
      // A file of one chunk and 10 bytes is read as a full chunk, then 10 bytes, then 0; the empty
      // successful reply marks the end and drops the handle.
      const size_t count = std::min<size_t>(FILESRV_DOWNLOAD_CHUNK, bytes.size() - offset);
      memcpy(reply.data, bytes.data() + offset, count);
      offset += count;
      if (count == 0) downloads_.erase(found);
      reply.command = 1;
      reply.length = static_cast<int32_t>(count);
      break;
    }
    case PWRSRV_CMD_WRITEUPLOAD: {
      filesrv_handle h;
      memcpy(&h, request.data, sizeof h);
      // Handles count from 1, which leaves 0 free to ask for a new upload. Downloads draw from the
      // same counter.
      if (h.handle == 0) {
        h.handle = nextHandle_++;
        uploads_[h.handle];
      }
      auto found = uploads_.find(h.handle);
      if (found == uploads_.end() || request.length < 8) break;
      // The handle takes the first 8 bytes, so a request of length 20 adds 12 bytes to the upload.
      found->second.append(request.data + 8, static_cast<size_t>(request.length - 8));
      memcpy(reply.data, &h, sizeof h);
      reply.command = result(1);
      reply.length = sizeof h;
      break;
    }
    case PWRSRV_CMD_CLOSEUPLOAD: {
      filesrv_handle h;
      memcpy(&h, request.data, sizeof h);
      auto found = uploads_.find(h.handle);
      if (found == uploads_.end()) break;
      const std::string name(request.data + 8, static_cast<size_t>(request.length - 8));
      // Stored before the scripted result is applied, so Uploads shows the file even when the
      // client is told of a failure. A second upload to the same name replaces the first.
      done_[name] = found->second;
      uploads_.erase(found);
      reply.command = result(1);
      break;
    }
    case PWRSRV_CMD_RESTART:
    case PWRSRV_CMD_SETUPSVAR:
    case PWRSRV_CMD_SETLIMITTIMERMANUAL:
    case PWRSRV_CMD_CANCELLIMITTIMER:
    case PWRSRV_CMD_CLEARLOG:
    case PWRSRV_CMD_DISCHARGEBAT:
    case PWRSRV_CMD_CHANGEAUT:
      // These commands change nothing in the monitor; a test checks them through the requests the
      // server recorded.
      reply.command = result(1);
      break;
    default:
      break;
  }
  // Unknown commands are answered as well, with the refusal set above, so the client does not run
  // into its time-out.
  return true;
}
