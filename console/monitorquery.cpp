#include "monitorquery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "logvars.h"
#include "osinfo.h"
#include "peerowner.h"
#include "pwrsrvproto.h"

namespace monitorquery {
namespace {

using Clock = std::chrono::steady_clock;

// One connection with a deadline for the whole exchange.
class Exchange {
 public:
  Exchange(uint32_t port, int timeoutMs)
      : deadline_(Clock::now() + std::chrono::milliseconds(timeoutMs)) {
    if (port == 0 || port > 65535) return;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    peer_.sin_family = AF_INET;
    peer_.sin_port = htons(static_cast<uint16_t>(port));
    peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_) == 0) {
      connected_ = true;
    } else if (errno == EINPROGRESS && Wait(POLLOUT)) {
      int error = 0;
      socklen_t len = sizeof error;
      connected_ = getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ~Exchange() {
    if (fd_ >= 0) close(fd_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sends the frame and replaces it by the reply; false on any failure.
  bool Request(tcpipsrv_sendframe* frame) {
    if (!connected_) return false;
    auto* bytes = reinterpret_cast<char*>(frame);
    PwrSrvMaskFrame(bytes, sizeof *frame);
    for (size_t done = 0; done < sizeof *frame;) {
      const ssize_t n = send(fd_, bytes + done, sizeof *frame - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR) || !Wait(POLLOUT)) {
        return connected_ = false;
      }
    }
    for (size_t done = 0; done < sizeof *frame;) {
      const ssize_t n = recv(fd_, bytes + done, sizeof *frame - done, 0);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR) || !Wait(POLLIN)) {
        return connected_ = false;
      }
    }
    PwrSrvMaskFrame(bytes, sizeof *frame);
    return true;
  }

  // Whether the end that answered belongs to the administrator or to the caller:
  // while no monitor runs, any user could listen on its port and tell tales.
  bool PeerTrusted() const {
    return connected_ && IsRootOrOwnUser(FindPeerOwner(fd_, peer_));
  }

 private:
  bool Wait(short events) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      const int n = poll(&p, 1, static_cast<int>(left));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  Clock::time_point deadline_;
  sockaddr_in peer_{};
  int fd_ = -1;
  bool connected_ = false;
};

// A GetVersion exchange: true when a frame came back from a monitor we trust.
bool AskVersion(Exchange& exchange, tcpipsrv_sendframe* frame) {
  std::memset(frame, 0, sizeof *frame);
  frame->command = PWRSRV_CMD_GETVERSION;
  return exchange.Request(frame) && exchange.PeerTrusted();
}

}  // namespace

bool Answers(uint32_t port, int timeoutMs) {
  Exchange exchange(port, timeoutMs);
  tcpipsrv_sendframe frame;
  return AskVersion(exchange, &frame);
}

bool ReadLiveRecord(uint32_t port, int timeoutMs, log_struct* record) {
  Exchange exchange(port, timeoutMs);
  tcpipsrv_sendframe frame;
  if (!AskVersion(exchange, &frame)) return false;
  // A server without GetVersion is a 4.0 server; a newer one writes its own layout
  // to a client that announces this version.
  std::string version = "4.0";
  if (frame.command == 1) version.assign(frame.data, strnlen(frame.data, 6));
  const PwrSrvLayout layout = PwrSrvLayoutForServer(version);

  std::memset(&frame, 0, sizeof frame);
  frame.command = PWRSRV_CMD_GETSTATE;
  frame.length = sizeof(getstate_request);
  getstate_request request{};
  std::strncpy(request.version, PWRSRV_VERSION, sizeof request.version - 1);
  std::strncpy(request.os, GetOSVersion().c_str(), sizeof request.os - 1);
  std::memcpy(frame.data, &request, sizeof request);
  if (!exchange.Request(&frame) || frame.command != 1 ||
      static_cast<uint32_t>(frame.length) != PwrSrvLayoutSize(layout)) {
    return false;
  }
  PwrSrvState state;
  std::memset(&state, 0, sizeof state);
  PwrSrvDecodeState(layout, frame.data, &state);

  log_struct live{};
  live.marker = LOG_STRUCT_MARKER;
  live.version = LOG_STRUCT_VERSION;
  NBVarToLogVar(&state.vars, &live.variaveis);
  live.falha = state.fail;
  std::memcpy(&live.estado, &state.state, sizeof state.state);
  *record = live;
  return true;
}

}  // namespace monitorquery
