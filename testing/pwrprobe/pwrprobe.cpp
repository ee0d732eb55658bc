/*
 * Runs request and reply exchanges over one TCP connection and builds whole file transfers on
 * them. A request is laid out as a plain frame, masked in a copy and sent, then a frame of the
 * same size is received and unmasked. The socket is non-blocking, so waiting is done in poll
 * against a deadline derived from the configured limit. Connect has to succeed first, since
 * sending and receiving fail at once on a closed probe. Transfers pass the handle given by the
 * server from one frame to the next.
 */
#include "pwrprobe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fileutils.h"
#include "zlclass.h"

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as "wait forever". Less than a
// millisecond left is cut to 0, which makes poll check once and return.
int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// True means poll reported something, which can also be an error or hang-up; the caller's next
// socket call finds out which. The deadline is a fixed point in time, so restarting after a signal
// does not lengthen the wait.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, Remaining(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// The length field keeps the caller's value even when data is null or too long for the frame; only
// the copy is limited. MakeFrame(code, nullptr, 100) thus announces 100 bytes that are all zero.
tcpipsrv_sendframe MakeFrame(int32_t code, const void* data, int32_t length) {
  tcpipsrv_sendframe f;
  std::memset(&f, 0, sizeof f);
  f.command = code;
  f.length = length;
  if (data && length > 0) {
    std::memcpy(f.data, data, std::min<size_t>(static_cast<size_t>(length), sizeof f.data));
  }
  return f;
}

getstate_request MakeClientInfo(const std::string& version, const std::string& os) {
  getstate_request r;
  std::memset(&r, 0, sizeof r);
  // Seven characters fill the field; the reserved byte after it ends the text.
  std::memcpy(r.version, version.data(), std::min(version.size(), sizeof r.version));
  // Copies one byte less than the field, so the zero fill above always leaves a terminator after a
  // long text.
  std::strncpy(r.os, os.c_str(), sizeof r.os - 1);
  return r;
}

// Drops the earlier connection before trying the new one. The new socket is stored in fd_ only at
// the end and closed on each failure path, so after false the probe is closed.
bool PwrProbe::Connect(const std::string& host, uint16_t port, const std::string& source) {
  Close();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // Set before bind and connect so that both already run under the chosen device.
  if (!device_.empty() &&
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device_.c_str(), static_cast<socklen_t>(device_.size())) != 0) {
    ::close(fd);
    return false;
  }
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    const size_t colon = source.find(':');
    if (colon != std::string::npos) {
      // A chosen source port may be one a listener holds at another address.
      local.sin_port = htons(static_cast<uint16_t>(std::atoi(source.c_str() + colon + 1)));
      // Takes effect only when set before bind.
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::inet_pton(AF_INET, source.substr(0, colon).c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return false;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs_);
  // A non-blocking connect normally returns EINPROGRESS. The socket turning writable only says the
  // attempt has ended, so SO_ERROR is read to learn whether it succeeded.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || !WaitFd(fd, POLLOUT, deadline) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return false;
    }
  }
  // Without this, the tail of a frame could be held back until earlier data is acknowledged, which
  // would distort timings.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  return true;
}

void PwrProbe::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The linger option must be set before Close: on with zero seconds, it makes close drop unsent
// data and reset the connection.
void PwrProbe::CloseWithReset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

// One deadline covers the whole buffer, not each piece. After a partial send of 1000 out of 4096
// bytes, the next call offers the remaining 3096.
bool PwrProbe::SendRaw(const void* data, size_t length) {
  if (fd_ < 0) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs_);
  const char* p = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the process.
    ssize_t n = ::send(fd_, p + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFd(fd_, POLLOUT, deadline)) return false;
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

// The deadline covers all length bytes together. On false, bytes already taken are not counted for
// the caller and the stream may stand in the middle of a frame, so reconnect before the next
// exchange.
bool PwrProbe::RecvRaw(void* data, size_t length, uint32_t ms) {
  if (fd_ < 0) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < length) {
    if (!WaitFd(fd_, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd_, p + got, length - got, 0);
    if (n == 0) return false;
    if (n < 0) {
      // Readiness can prove empty by the time recv runs; waiting again still respects the
      // deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// Throws away whatever arrives while waiting. A reset counts as closed too, and so does a probe
// without a connection. The local descriptor stays open, so IsOpen is still true until Close.
bool PwrProbe::WaitClosed(uint32_t ms) {
  if (fd_ < 0) return true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  char scratch[4096];
  for (;;) {
    if (!WaitFd(fd_, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return true;
  }
}

// Masks a copy, so the caller's request stays readable and can be sent again. The same call masks
// and unmasks. The reply is written only after a complete frame has arrived.
bool PwrProbe::Exchange(const tcpipsrv_sendframe& request, tcpipsrv_sendframe* reply) {
  tcpipsrv_sendframe wire = request;
  PwrSrvMaskFrame(&wire, sizeof wire);
  if (!SendRaw(&wire, sizeof wire)) return false;
  if (!RecvRaw(&wire, sizeof wire, waitMs_)) return false;
  PwrSrvMaskFrame(&wire, sizeof wire);
  *reply = wire;
  return true;
}

// True only says that a reply frame arrived; the server's verdict is in reply->command, where
// callers look for 1.
bool PwrProbe::Command(int32_t code, tcpipsrv_sendframe* reply, const void* data, int32_t length) {
  return Exchange(MakeFrame(code, data, length), reply);
}

bool PwrProbe::GetState(const std::string& version, const std::string& os,
                        tcpipsrv_sendframe* reply) {
  const getstate_request info = MakeClientInfo(version, os);
  return Command(PWRSRV_CMD_GETSTATE, reply, &info, sizeof info);
}

bool PwrProbe::GetVersion(tcpipsrv_sendframe* reply) {
  return Command(PWRSRV_CMD_GETVERSION, reply);
}

// Opens the remote file, then repeats reads with the same handle until a chunk of length 0. After
// a failure gzip may hold the part received so far.
bool PwrProbe::DownloadGzip(const std::string& remote, std::string* gzip, std::string* error) {
  gzip->clear();
  if (remote.size() > FILESRV_DOWNLOAD_NAME) {
    SetError(error, "name too long");
    return false;
  }
  tcpipsrv_sendframe reply;
  if (!Command(PWRSRV_CMD_OPENDOWNLOAD, &reply, remote.data(), static_cast<int32_t>(remote.size()))) {
    SetError(error, "exchange failed (16)");
    return false;
  }
  // The data is taken as a handle only if it has exactly that size.
  if (reply.command != 1 || reply.length != static_cast<int32_t>(sizeof(filesrv_handle))) {
    SetError(error, "open refused");
    return false;
  }
  filesrv_handle h;
  std::memcpy(&h, reply.data, sizeof h);
  // Bounded: a server that never ends the file would otherwise keep the loop going.
  const size_t limit = static_cast<size_t>(h.size) + FILESRV_DOWNLOAD_CHUNK;
  for (;;) {
    if (!Command(PWRSRV_CMD_READDOWNLOAD, &reply, &h, sizeof h)) {
      SetError(error, "exchange failed (17)");
      return false;
    }
    if (reply.command != 1) {
      SetError(error, "read refused");
      return false;
    }
    if (reply.length == 0) break;
    if (reply.length < 0 || reply.length > static_cast<int32_t>(FILESRV_DOWNLOAD_CHUNK) ||
        gzip->size() > limit) {
      SetError(error, "bad chunk");
      return false;
    }
    gzip->append(reply.data, static_cast<size_t>(reply.length));
  }
  // The loop tolerates some excess; this exact comparison rejects both a short and an overlong
  // transfer.
  if (gzip->size() != static_cast<size_t>(h.size)) {
    SetError(error, "size differs from the announced one");
    return false;
  }
  return true;
}

// The local file is not touched until the whole packed file has arrived with the announced size.
bool PwrProbe::Download(const std::string& remote, const std::string& local, std::string* error) {
  std::string gzip;
  if (!DownloadGzip(remote, &gzip, error)) return false;
  const std::string tmp = GetTmpFileName();
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(gzip.data(), static_cast<std::streamsize>(gzip.size()));
  }
  // The block above has closed the stream by now, so all buffered bytes are in the file before it
  // is unpacked.
  const bool ok = DecompressFile(tmp.c_str(), local.c_str(), true) == 1;
  std::remove(tmp.c_str());
  if (!ok) SetError(error, "decompression failed");
  return ok;
}

// Packs into a temporary file, sends it in chunks and names the remote file only in the closing
// frame.
bool PwrProbe::Upload(const std::string& local, const std::string& remote, std::string* error) {
  if (remote.size() > FILESRV_UPLOAD_NAME) {
    SetError(error, "name too long");
    return false;
  }
  const std::string tmp = GetTmpFileName();
  if (CompressFile(local.c_str(), tmp.c_str(), true) != 1) {
    std::remove(tmp.c_str());
    SetError(error, "compression failed");
    return false;
  }
  const std::string gzip = ReadWhole(tmp);
  std::remove(tmp.c_str());
  // The first write carries 0 and the packed size; from then on h is whatever the last reply
  // returned, so the frames must go out one after another.
  filesrv_handle h{0, static_cast<int32_t>(gzip.size())};
  tcpipsrv_sendframe reply;
  for (size_t at = 0; at < gzip.size(); at += FILESRV_UPLOAD_CHUNK) {
    // Two full chunks plus 10 bytes make three writes, the last with n = 10.
    const size_t n = std::min<size_t>(FILESRV_UPLOAD_CHUNK, gzip.size() - at);
    tcpipsrv_sendframe f = MakeFrame(PWRSRV_CMD_WRITEUPLOAD, &h, sizeof h);
    std::memcpy(f.data + sizeof h, gzip.data() + at, n);
    // MakeFrame counted the handle only, so the length is raised to take in the bytes placed
    // behind it.
    f.length = static_cast<int32_t>(sizeof h + n);
    if (!Exchange(f, &reply)) {
      SetError(error, "exchange failed (18)");
      return false;
    }
    if (reply.command != 1 || reply.length == 0) {
      SetError(error, "write refused");
      return false;
    }
    std::memcpy(&h, reply.data, sizeof h);
  }
  tcpipsrv_sendframe f = MakeFrame(PWRSRV_CMD_CLOSEUPLOAD, &h, sizeof h);
  std::memcpy(f.data + sizeof h, remote.data(), remote.size());
  f.length = static_cast<int32_t>(sizeof h + remote.size());
  if (!Exchange(f, &reply)) {
    SetError(error, "exchange failed (19)");
    return false;
  }
  if (reply.command != 1) {
    SetError(error, "close refused");
    return false;
  }
  return true;
}
