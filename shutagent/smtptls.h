// The mail client's byte stream over its connected socket: plain until STARTTLS, then
// TLS. Every wait is bounded twice: by the idle time-out of one read or write, and by an
// overall deadline for the whole mail, so that a server trickling its bytes cannot hold
// the caller (the shutdown agent, before the system shutdown) for longer than that. A
// line longer than any SMTP reply fails the read instead of growing the buffer.
//
// The server's certificate is checked against the system's store (OpenSSL's
// SSL_CERT_FILE and SSL_CERT_DIR name others) and an optional CA file, and against the
// configured host name or address. Whether an unverified certificate may carry the mail
// is the caller's decision: a client that logs in must not hand its credentials to
// whoever sits on the path, one without a login still gains privacy from encryption.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class SmtpTls {
 public:
  using Clock = std::chrono::steady_clock;

  SmtpTls();
  SmtpTls(const SmtpTls&) = delete;
  SmtpTls& operator=(const SmtpTls&) = delete;
  ~SmtpTls();

  // Takes the connected socket (owned by the caller) for plain reads and writes; ms is
  // the idle time-out of each wait. Drops an earlier session and any buffered bytes.
  void Attach(int fd, uint32_t ms);
  // No wait goes past this moment (the default: none).
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  // Runs the TLS handshake on the attached socket and checks the server as host (and
  // against caFile when not empty). True when the session is up; *verified tells
  // whether the certificate passed and *why (when not) the reason. False with the
  // reason in *why when the handshake itself failed.
  bool Start(const std::string& host, const std::string& caFile, bool* verified, std::string* why);
  bool Encrypted() const { return session_ != nullptr; }
  // Writes all bytes; false when the connection fails or a wait runs out.
  bool Write(const std::string& data);
  // Reads until terminator; line gets the text before it, later bytes stay for the next
  // read. False when the connection fails, a wait runs out or the line grows beyond
  // the cap.
  bool ReadLine(std::string& line, const std::string& terminator);
  // Ends the TLS session (close notification sent, not awaited) and forgets the socket.
  void Close();

  // The longest line a read accepts.
  static constexpr size_t kMaxLine = 65536;

 private:
  struct Session;
  // Waits for the socket to be readable (or writable) within the idle time-out and the
  // deadline; false when neither allows more.
  bool Await(bool forWrite);

  int fd_ = -1;
  uint32_t idleMs_ = 30000;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::unique_ptr<Session> session_;
  std::string pending_;
};
