// PwrProbe: a plain client of PWRSrvProtocol for tests, benchmarks and use by hand
// (the pwrprobe program). It speaks the masked 4096-byte frames over one blocking
// IPv4 connection and can also misbehave on purpose: raw unmasked bytes, partial
// frames, a chosen local source address. Every wait is bounded.
#pragma once

#include <cstdint>
#include <string>

#include "pwrsrvproto.h"

// A request frame: zero-filled, with code, data length and length bytes of data.
tcpipsrv_sendframe MakeFrame(int32_t code, const void* data = nullptr, int32_t length = 0);
// The client-information block of a GetState request.
getstate_request MakeClientInfo(const std::string& version, const std::string& os);

class PwrProbe {
 public:
  PwrProbe() = default;
  ~PwrProbe() { Close(); }
  PwrProbe(const PwrProbe&) = delete;
  PwrProbe& operator=(const PwrProbe&) = delete;

  // Connects to host:port (dotted IPv4), from the local address source when given
  // (for instance "127.0.0.2" to appear as another computer on loopback), and from
  // a chosen port too as "address:port" (bound with SO_REUSEADDR).
  bool Connect(const std::string& host, uint16_t port, const std::string& source = "");
  void Close();
  // Closes with a reset (SO_LINGER 0): the peer's next send fails at once.
  void CloseWithReset();
  bool IsOpen() const { return fd_ >= 0; }
  // Binds the sockets of later connects to a network device (SO_BINDTODEVICE, as "lo":
  // an ordinary user may; a VRF's device under `ip vrf exec`); "" binds none.
  void SetDevice(const std::string& device) { device_ = device; }
  // Limit of every later wait (connect, send, each received piece), default 10000 ms.
  void SetWait(uint32_t ms) { waitMs_ = ms; }

  // Sends bytes exactly as given (no mask).
  bool SendRaw(const void* data, size_t length);
  // Receives exactly length bytes within ms; false on time-out, close or error.
  bool RecvRaw(void* data, size_t length, uint32_t ms);
  // True when the server closes the connection within ms (no data counts as open).
  bool WaitClosed(uint32_t ms);

  // One exchange: masks and sends request, reads and unmasks the 4096-byte reply.
  bool Exchange(const tcpipsrv_sendframe& request, tcpipsrv_sendframe* reply);
  bool Command(int32_t code, tcpipsrv_sendframe* reply, const void* data = nullptr,
               int32_t length = 0);
  // GetState with the client-information block of version and os.
  bool GetState(const std::string& version, const std::string& os, tcpipsrv_sendframe* reply);
  bool GetVersion(tcpipsrv_sendframe* reply);

  // Whole transfers as the client library runs them. Download fetches the gzip of
  // remote and unpacks it into local; Upload packs local and stores it as remote.
  // False with a reason in error on any failure.
  bool Download(const std::string& remote, const std::string& local, std::string* error = nullptr);
  bool Upload(const std::string& local, const std::string& remote, std::string* error = nullptr);
  // The compressed bytes of a download, as received.
  bool DownloadGzip(const std::string& remote, std::string* gzip, std::string* error = nullptr);

 private:
  int fd_ = -1;
  uint32_t waitMs_ = 10000;
  std::string device_;
};
