// Shared pieces of the shutdown agent's tests: polling waits, mail servers (the real
// aiosmtpd one and a scripted one for error replies), a throwaway certificate
// authority, fake commands first on PATH and a temporary installation directory.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testfiles.h"

namespace agenttest {

using testfiles::ScopedEnv;
using testfiles::TempDir;

std::string ReadFile(const std::string& path);
// Writes through a temporary file and a rename, so readers never see half a file.
void WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode = 0644);

// Polls check every 20 ms until it holds or ms pass; whether it held.
bool WaitUntil(const std::function<bool()>& check, int ms);

// Lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// A CA and a server certificate for 127.0.0.1 signed by it, and a self-signed
// certificate no one trusts. Made once per test program.
struct Pki {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::string rogueCertFile;
  std::string rogueKeyFile;
};
const Pki& TestPki();

// tests/smtpserver.py (aiosmtpd) on an ephemeral loopback port, stopped with the object.
class SmtpServer {
 public:
  struct Options {
    std::string auth;                     // "user:password": AUTH LOGIN required
    bool tls = false;                     // offers STARTTLS with the trusted certificate
    bool rogueTls = false;                // ... with the untrusted one
    std::vector<std::string> refuseRcpt;  // refused addresses, "*" for all
  };
  SmtpServer() : SmtpServer(Options()) {}
  explicit SmtpServer(const Options& options);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  int port() const { return port_; }
  // The accepted mails in order, each as the server wrote it (see smtpserver.py).
  std::vector<std::string> Mails() const;
  bool WaitForMails(size_t count, int ms) const;
  std::string Events() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A scripted SMTP server for replies a real one does not give. Replies by key: "GREETING",
// the command's first word ("EHLO", "HELO", "MAIL", "DATA", "QUIT", "STARTTLS", "AUTH"),
// "RCPT <address>" before "RCPT", "USER" and "PASS" for the two AUTH LOGIN lines, "END" for
// the end of the data. A reply may hold several lines joined by "\r\n"; "CLOSE" closes the
// connection instead of answering (a client notices only at its time-out), "RESET" resets
// it (noticed at once), "SILENT" answers nothing. Unscripted keys get a
// positive reply. Serves connections one after another until destroyed.
class FakeSmtpServer {
 public:
  explicit FakeSmtpServer(std::map<std::string, std::string> replies = {});
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  int port() const { return port_; }
  // Every command line received, without the data lines.
  std::vector<std::string> Commands() const;
  // The data as received, dot-stuffing kept, end line included.
  std::string Data() const;
  int Connections() const { return connections_; }

 private:
  void Serve();
  void Session(int fd);

  std::map<std::string, std::string> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::string data_;
  std::thread thread_;
};

}  // namespace agenttest
