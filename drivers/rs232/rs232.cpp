// The serial comm-port library "rs232": the fourteen comm-port functions over Linux serial
// devices. The drivers load it through CommDL; hidlink loads it for USB serial units.
//
// Port p (1..100) is /dev/ttyS(p-1). The environment variable KOR_RS232_DEVICE replaces that
// pattern so that tests can point the library at a pseudo-terminal: its first "%d" becomes
// p-1, and a pattern without "%d" names the device for every port.
//
// GetPortOpenError, an export beyond the comm-port interface, tells why the last open of a
// port failed (see commport.h).
//
// Handles are 1-based indexes into a table of open ports, never pointers, so that 0 and -1
// are never valid. Line speeds are set through the kernel's arbitrary-rate interface
// (termios2 with BOTHER), because the drivers ask for rates like 2560 and 2048 that have no
// B-constant. A read waits `timeout` ms for the first byte and then the same gap between
// bytes, within an overall cap, so a frame that trickles in at 2400 baud is read whole.

#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "commport.h"
#include "handletable.h"
#include "serialdevice.h"

KOR_COMMPORT_DECLARE_EXPORTS
extern "C" int GetPortOpenError(int port, char* text, int length);

namespace {

constexpr int kMaxPorts = 128;
constexpr int kFirstPort = 1;
constexpr int kLastPort = 100;

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

struct Port {
  int fd = -1;
  int32_t baud = 9600;
  int bitsPerChar = 10;  // start + data + parity + stop bits, for timing bounds

  ~Port() {
    if (fd >= 0) {
      flock(fd, LOCK_UN);
      close(fd);
    }
  }
  // Microseconds one character takes on the line at the configured rate.
  int64_t CharMicros() const { return baud > 0 ? (int64_t{bitsPerChar} * 1000000) / baud + 1 : 1000; }
};

HandleTable<Port, kMaxPorts> g_ports;

bool SetLine(Port& port, int32_t baud, int dataBits, int stopBits, char parity) {
  struct termios2 t;
  if (ioctl(port.fd, TCGETS2, &t) != 0) return false;
  tcflag_t size;
  switch (dataBits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
  }
  // Stop-bit codes as the drivers pass them: 0 (or 1) one stop bit, 2 two stop bits.
  if (stopBits < 0 || stopBits > 2 || baud <= 0) return false;
  tcflag_t par;
  switch (parity) {
    case 'N': case 'n': par = 0; break;
    case 'E': case 'e': par = PARENB; break;
    case 'O': case 'o': par = PARENB | PARODD; break;
    case 'M': case 'm': par = PARENB | PARODD | CMSPAR; break;
    case 'S': case 's': par = PARENB | CMSPAR; break;
    default: return false;
  }
  // Raw line: no echo, no line editing, no character translation, no flow control.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT) | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT) | CREAD | CLOCAL | size | par | (stopBits == 2 ? CSTOPB : 0);
  t.c_ispeed = static_cast<speed_t>(baud);
  t.c_ospeed = static_cast<speed_t>(baud);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (ioctl(port.fd, TCSETS2, &t) != 0) return false;
  port.baud = baud;
  port.bitsPerChar = 1 + dataBits + (par ? 1 : 0) + (stopBits == 2 ? 2 : 1);
  return true;
}

// Opens a serial device for exclusive use: an advisory lock keeps a second user (another
// UPS directory configured on the same port, or another process) from sharing the line.
// 0 on success, else the system's error number of the step that failed (a device held by
// another user is EBUSY, whether the kernel or the lock refused it).
int OpenDevice(int* handle, const std::string& path) {
  *handle = -1;
  auto port = std::make_shared<Port>();
  port->fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port->fd < 0) return errno;
  if (!isatty(port->fd)) return ENOTTY;
  if (flock(port->fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? EBUSY : errno;
  errno = 0;
  if (!SetLine(*port, 9600, 8, 0, 'N')) return errno != 0 ? errno : EIO;
  ioctl(port->fd, TCFLSH, TCIOFLUSH);
  int h = g_ports.Insert(std::move(port));
  if (h < 0) return EMFILE;
  *handle = h;
  return 0;
}

// The outcome of the last open of each logical port, so that the monitor can tell a port
// that does not open (a wrong setting, a missing adapter, rights, another user) from a
// unit that does not answer.
struct OpenOutcome {
  std::string path;
  int error = 0;  // 0: opened, or never tried
};

std::mutex g_outcomeMutex;
std::array<OpenOutcome, kLastPort + 1> g_outcomes;

void NoteOutcome(int port, const std::string& path, int error) {
  std::lock_guard<std::mutex> lock(g_outcomeMutex);
  g_outcomes[static_cast<size_t>(port)] = OpenOutcome{path, error};
}

int GetModemBit(int handle, int bit) {
  auto port = g_ports.Find(handle);
  if (!port) return 0;
  int lines = 0;
  if (ioctl(port->fd, TIOCMGET, &lines) != 0) return 0;
  return (lines & bit) ? 1 : 0;
}

void SetModemBit(int handle, int bit, int on) {
  auto port = g_ports.Find(handle);
  if (!port) return;
  ioctl(port->fd, on ? TIOCMBIS : TIOCMBIC, &bit);
}

}  // namespace

int OpenPort(int* handle, int port) {
  if (!handle) return 0;
  *handle = -1;
  if (port < kFirstPort || port > kLastPort) return 0;
  const std::string path = SerialDevicePath(port);
  const int error = OpenDevice(handle, path);
  NoteOutcome(port, path, error);
  return error == 0 ? 1 : 0;
}

int OpenPortByName(int* handle, const char* device) {
  if (!handle) return 0;
  *handle = -1;
  if (!device || !*device) return 0;
  return OpenDevice(handle, device) == 0 ? 1 : 0;
}

int GetPortOpenError(int port, char* text, int length) {
  if (!text || length <= 0 || port < kFirstPort || port > kLastPort) return 0;
  OpenOutcome outcome;
  {
    std::lock_guard<std::mutex> lock(g_outcomeMutex);
    outcome = g_outcomes[static_cast<size_t>(port)];
  }
  if (outcome.error == 0) return 0;
  char reason[256];
  const std::string line = outcome.path + ": " + strerror_r(outcome.error, reason, sizeof reason);
  const size_t n = std::min(line.size(), static_cast<size_t>(length) - 1);
  line.copy(text, n);
  text[n] = '\0';
  return 1;
}

int ConfigPort(int handle, long baud, int dataBits, int stopBits, char parity, long timeout) {
  auto port = g_ports.Find(handle);
  if (!port || timeout < 0 || !commport::Fits32(baud)) return 0;
  return SetLine(*port, static_cast<int32_t>(baud), dataBits, stopBits, parity) ? 1 : 0;
}

int WritePort(int handle, const char* buffer, long count) {
  auto port = g_ports.Find(handle);
  if (!port || !buffer || count < 0 || !commport::Fits32(count)) return 0;
  // Bound: twice the line time of the whole buffer plus a second of slack.
  const int64_t limitMs = (int64_t{count} * 2 * port->CharMicros()) / 1000 + 1000;
  const auto start = Clock::now();
  int32_t done = 0;
  while (done < count) {
    ssize_t n = write(port->fd, buffer + done, static_cast<size_t>(count - done));
    if (n > 0) {
      done += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return 0;
    int64_t left = limitMs - MsSince(start);
    if (left <= 0) return 0;
    struct pollfd p = {port->fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
  }
  return 1;
}

int ReadPort(int handle, char* buffer, long count, long timeout) {
  auto port = g_ports.Find(handle);
  if (!port || !buffer || count <= 0) return 0;
  count = commport::Clamp32(count);
  timeout = commport::Clamp32(timeout);
  const int64_t charMs = port->CharMicros() / 1000 + 1;
  // Between bytes wait the caller's time-out, but never less than two character times.
  const int64_t gapMs = std::max<int64_t>(timeout, 2 * charMs);
  // Overall cap: the first wait plus twice the line time of the whole request.
  const int64_t capMs = timeout + (int64_t{count} * 2 * port->CharMicros()) / 1000 + 10;
  const auto start = Clock::now();
  int64_t waitUntil = timeout;  // ms after start
  int32_t got = 0;
  // Drivers as a rule read after their reply delay, when the whole reply is in: try
  // the read first, so that waiting (poll) costs a system call only when it waits.
  ssize_t first = read(port->fd, buffer, static_cast<size_t>(count));
  if (first > 0) {
    got = static_cast<int32_t>(first);
    waitUntil = MsSince(start) + gapMs;
  } else if (first < 0 && errno != EAGAIN && errno != EINTR) {
    return 0;  // the line is gone
  }
  while (got < count) {
    int64_t now = MsSince(start);
    int64_t left = std::min(waitUntil, capMs) - now;
    struct pollfd p = {port->fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (!(p.revents & POLLIN)) break;  // hang-up or error: the line is gone
    ssize_t n = read(port->fd, buffer + got, static_cast<size_t>(count - got));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    got += static_cast<int32_t>(n);
    waitUntil = MsSince(start) + gapMs;
  }
  return got;
}

int ClosePort(int* handle) {
  if (!handle) return 0;
  std::shared_ptr<Port> port = g_ports.Remove(*handle);
  if (!port) return 0;
  *handle = -1;
  return 1;
}

int FlushPort(int handle) {
  auto port = g_ports.Find(handle);
  if (!port) return 0;
  const auto start = Clock::now();
  int queued = 0;
  if (ioctl(port->fd, TIOCOUTQ, &queued) != 0) return 1;  // nothing we can wait on
  const int64_t limitMs = (int64_t{queued} * 2 * port->CharMicros()) / 1000 + 500;
  while (queued > 0) {
    if (MsSince(start) > limitMs) return 0;
    // Sleep for the line time of what is still queued (at least 1 ms) instead of
    // looking every millisecond: a request at 2400 baud takes 25 ms to leave.
    const int64_t lineUs = int64_t{queued} * port->CharMicros();
    usleep(static_cast<useconds_t>(std::clamp<int64_t>(lineUs, 1000, 100000)));
    if (ioctl(port->fd, TIOCOUTQ, &queued) != 0) break;
  }
  return 1;
}

int PurgePort(int handle) {
  auto port = g_ports.Find(handle);
  if (!port) return 0;
  return ioctl(port->fd, TCFLSH, TCIFLUSH) == 0 ? 1 : 0;
}

int GetPortCTS(int handle) { return GetModemBit(handle, TIOCM_CTS); }
int GetPortDSR(int handle) { return GetModemBit(handle, TIOCM_DSR); }
int GetPortRI(int handle) { return GetModemBit(handle, TIOCM_RI); }
int GetPortRLSD(int handle) { return GetModemBit(handle, TIOCM_CD); }
void SetPortDTR(int handle, int on) { SetModemBit(handle, TIOCM_DTR, on); }
void SetPortRTS(int handle, int on) { SetModemBit(handle, TIOCM_RTS, on); }
