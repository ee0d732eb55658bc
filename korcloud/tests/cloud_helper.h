// Shared pieces of the cloud connector's tests: temporary directories, a
// throwaway PKI made with openssl, the local HTTPS server cloudserver.py that
// plays the token endpoint and the cloud API, and a temporary installation
// directory found through KORVALENT_CONF.
#pragma once

#include <sys/types.h>

#include <QJsonObject>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "korinst.h"

namespace cloudtest {

// A directory under $TMPDIR (or /tmp), removed with everything in it.
using korinst::TempDir;

// Runs argv[0] (searched on PATH) with its output discarded; its exit status, -1 when it did not run.
int RunProgram(const std::vector<std::string>& argv);

using korinst::ReadFile;
// Writes beside the file and renames it into place.
void WriteFile(const std::string& path, const std::string& text);

// Polls check every 10 ms until it holds or ms pass; whether it held.
using korinst::WaitUntil;

// How long a test waits for a helper process to become ready (a sanitizer build
// on two busy cores is many times slower than a plain one on an idle machine).
constexpr int kServerStartMs = 120000;

// A CA with a server certificate for 127.0.0.1/localhost, and a second,
// unrelated CA with a server certificate of its own. Made once per test program.
struct Pki {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::string rogueCertFile;  // signed by a CA that caFile does not hold
  std::string rogueKeyFile;
};
const Pki& TestPki();

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const;
};

// cloudserver.py on an ephemeral loopback port.
class CloudServer {
 public:
  // rogue: present the certificate of the unrelated CA.
  explicit CloudServer(const std::string& scriptJson, bool rogue = false);
  ~CloudServer();
  CloudServer(const CloudServer&) = delete;
  CloudServer& operator=(const CloudServer&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  // "https://127.0.0.1:<port>" + path.
  std::string url(const std::string& path = "") const;
  // Replaces the response script; the server takes it at its next request.
  void setScript(const std::string& scriptJson);
  std::vector<Request> requests() const;
  // Waits until at least n requests were logged; whether they were.
  bool waitForRequests(size_t n, int ms) const;
  void stop();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A temporary installation directory that GetKorvalentPath returns while the
// object lives (through KORVALENT_CONF).
class Installation {
 public:
  Installation();
  ~Installation();
  // The directory, ending with "/".
  std::string path() const { return dir_.path() + "/"; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  void writeSettings(const QJsonObject& settings) const;

 private:
  TempDir dir_;
  std::string oldConf_;
  bool hadConf_ = false;
};

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Sends the "KorCloud" messages to path at level while it lives.
class LogCapture {
 public:
  LogCapture(const std::string& path, int level);
  ~LogCapture();
  std::string text() const { return ReadFile(path_); }

 private:
  std::string path_;
};

// Settings that point the connector at server: "home", "tokenurl", "cainfo" (the
// test CA), "cpid" "C", "cid" "client one", "csec" "s&cr=t", "log" "INFO";
// extra members are added or replace these.
QJsonObject ServerSettings(const CloudServer& server, const QJsonObject& extra = {});

// A script answering the token endpoint with one response and every cloud
// request with 200 and "{}".
std::string TokenScript(const std::string& tokenResponseJson);

}  // namespace cloudtest
