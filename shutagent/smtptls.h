// TLS over the connected socket of the mail client after STARTTLS. The server's
// certificate must chain to a trusted CA (the system's store; OpenSSL's SSL_CERT_FILE
// and SSL_CERT_DIR name others) and match the configured host name or address: a mail
// client that logs in must not hand its credentials to whoever sits on the path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class SmtpTls {
 public:
  SmtpTls();
  SmtpTls(const SmtpTls&) = delete;
  SmtpTls& operator=(const SmtpTls&) = delete;
  ~SmtpTls();

  // Runs the handshake on fd (owned by the caller, blocking) and verifies the server as
  // host. Every wait is bounded by ms. False with a reason in *error.
  bool Start(int fd, const std::string& host, uint32_t ms, std::string* error);
  // Writes all bytes; false when the connection fails.
  bool Write(const std::string& data);
  // Reads until terminator; line gets the text before it, later bytes stay for the next
  // read. False when the connection fails or nothing arrives for the time-out.
  bool ReadLine(std::string& line, const std::string& terminator);
  // Sends the close notification (without waiting for the peer's) and frees the session.
  void Close();

 private:
  struct Session;
  std::unique_ptr<Session> session_;
  std::string pending_;
};
