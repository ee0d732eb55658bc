/*
 * Sets up the loopback surroundings of the cloud tests: certificates made with the openssl
 * program, a Python HTTPS server as a child process, and a temporary installation directory. Test
 * and server talk through files: the script goes in, and the port and the request log come out.
 * Environment changes and log destinations are tied to objects whose destructors undo them, so
 * nested ones must end in reverse order.
 */
#include "cloud_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "qlogger.h"

namespace cloudtest {

// Runs a program with its output discarded and waits for it. Gives its exit code, 127 when it
// could not be executed, and -1 when fork or wait failed or a signal ended it.
int RunProgram(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Plain exit would run the parent's exit handlers and flush its copied buffers a second time
    // in the child.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target because rename is atomic only within one file
  // system; a reader sees the old text or the new, never half. The inner block closes the stream,
  // and so flushes it, before the rename.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

namespace {

// A CA key and self-signed certificate, and a server certificate it signs.
bool MakeCaAndServer(const TempDir& dir, const std::string& name, std::string* caFile,
                     std::string* certFile, std::string* keyFile) {
  const std::string ca = dir.file(name + "_ca.pem"), caKey = dir.file(name + "_ca.key");
  const std::string cert = dir.file(name + ".pem"), key = dir.file(name + ".key");
  const std::string csr = dir.file(name + ".csr"), ext = dir.file(name + ".ext");
  WriteFile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  // The option -nodes leaves the keys unencrypted, so that neither openssl nor the server asks for
  // a passphrase.
  const std::vector<std::string> curve = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                          "-nodes"};
  std::vector<std::string> makeCa = {"openssl", "req", "-x509"};
  makeCa.insert(makeCa.end(), curve.begin(), curve.end());
  makeCa.insert(makeCa.end(), {"-keyout", caKey, "-out", ca, "-days", "2", "-subj",
                               "/CN=korcloud test CA " + name});
  std::vector<std::string> makeCsr = {"openssl", "req"};
  makeCsr.insert(makeCsr.end(), curve.begin(), curve.end());
  makeCsr.insert(makeCsr.end(), {"-keyout", key, "-out", csr, "-subj", "/CN=localhost"});
  const std::vector<std::string> sign = {"openssl", "x509", "-req", "-in", csr, "-CA", ca,
                                         "-CAkey", caKey, "-CAcreateserial", "-out", cert,
                                         "-days", "2", "-extfile", ext};
  // Signing comes last, as it reads the CA's key and certificate and the server's request.
  if (RunProgram(makeCa) != 0 || RunProgram(makeCsr) != 0 || RunProgram(sign) != 0) return false;
  if (caFile) *caFile = ca;
  *certFile = cert;
  *keyFile = key;
  return true;
}

}  // namespace

const Pki& TestPki() {
  // Lives until the test program ends; its files are removed then.
  static TempDir dir;
  // Runs once, at the first call; later servers reuse the same keys and certificates.
  static Pki pki = [] {
    Pki p;
    // The two sets have separate CAs and only the first CA's file is kept, so a client given
    // caFile rejects the rogue certificate. If either set fails, all paths are emptied, which the
    // server's constructor detects by caFile.
    if (!MakeCaAndServer(dir, "trusted", &p.caFile, &p.certFile, &p.keyFile) ||
        !MakeCaAndServer(dir, "rogue", nullptr, &p.rogueCertFile, &p.rogueKeyFile))
      p = Pki();
    return p;
  }();
  return pki;
}

// Header names match without regard to case. An absent header and an empty one both give an empty
// string.
std::string Request::header(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return std::string();
}

CloudServer::CloudServer(const std::string& scriptJson, bool rogue) {
  const Pki& pki = TestPki();
  if (pki.caFile.empty()) return;
  // Script and empty log are written before the fork, so both exist when the server starts.
  setScript(scriptJson);
  const std::string server = std::string(KOR_SOURCE_DIR) + "/korcloud/tests/cloudserver.py";
  const std::vector<std::string> argv = {
      "python3", server, "--cert", rogue ? pki.rogueCertFile : pki.certFile,
      "--key", rogue ? pki.rogueKeyFile : pki.keyFile, "--script", dir_.file("script.json"),
      "--log", dir_.file("requests.log"), "--port-file", dir_.file("port")};
  WriteFile(dir_.file("requests.log"), "");
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Python's start-up and imports alone may take many seconds on a busy machine:
  // the server says when it listens by its port file, or fails by ending.
  int status = 0;
  bool ended = false;
  WaitUntil(
      [&] {
        // With WNOHANG waitpid gives 0 while the child runs, so a failed exec (exit 127) ends the
        // wait at once instead of using up the time limit.
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        return ended || access(dir_.file("port").c_str(), R_OK) == 0;
      },
      kServerStartMs);
  if (ended) {
    // The child is already reaped and its pid may be reused, so stop() must not signal it.
    pid_ = -1;
    return;
  }
  port_ = std::atoi(ReadFile(dir_.file("port")).c_str());
}

CloudServer::~CloudServer() { stop(); }

void CloudServer::stop() {
  // Makes a second call harmless, and keeps kill from getting 0 or -1, which would signal a whole
  // process group or every process it may reach.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5000)) {
    kill(pid_, SIGKILL);
    // SIGKILL cannot be ignored, so this blocking wait ends and leaves no zombie.
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string CloudServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void CloudServer::setScript(const std::string& scriptJson) {
  WriteFile(dir_.file("script.json"), scriptJson);
}

// Parses the whole log anew at each call, one JSON object per line, in the order logged.
std::vector<Request> CloudServer::requests() const {
  std::vector<Request> out;
  std::istringstream lines(ReadFile(dir_.file("requests.log")));
  std::string line;
  while (std::getline(lines, line)) {
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    // A line still being written does not parse and yields an empty object; the next call picks it
    // up complete.
    if (o.isEmpty()) continue;
    Request r;
    r.method = o.value("method").toString().toStdString();
    r.path = o.value("path").toString().toStdString();
    r.body = o.value("body").toString().toStdString();
    const QJsonObject h = o.value("headers").toObject();
    for (auto it = h.begin(); it != h.end(); ++it)
      r.headers[it.key().toStdString()] = it.value().toString().toStdString();
    out.push_back(r);
  }
  return out;
}

bool CloudServer::waitForRequests(size_t n, int ms) const {
  return WaitUntil([&] { return requests().size() >= n; }, ms);
}

Installation::Installation() {
  const char* old = std::getenv("KORVALENT_CONF");
  // Kept apart from the value, so that a variable that was set but empty is restored as empty and
  // not removed.
  hadConf_ = old != nullptr;
  if (old) oldConf_ = old;
  WriteFile(dir_.file("korvalent.conf"), "[KORVALENT]\nPATH=" + path() + "\n");
  // Set after the file exists; child processes started from now on inherit it.
  setenv("KORVALENT_CONF", dir_.file("korvalent.conf").c_str(), 1);
}

Installation::~Installation() {
  if (hadConf_)
    setenv("KORVALENT_CONF", oldConf_.c_str(), 1);
  else
    unsetenv("KORVALENT_CONF");
}

void Installation::writeSettings(const QJsonObject& settings) const {
  WriteFile(file("korcloud.json"), QJsonDocument(settings).toJson().toStdString());
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // Copied before setenv, which may invalidate the pointer from getenv.
  if (old) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

LogCapture::LogCapture(const std::string& path, int level) : path_(path) {
  // A module keeps its first destination, so a capture receives lines only if KorCloud has none
  // yet. The level is the enum's number, 0 for Trace to 5 for Fatal.
  QLogger::QLoggerManager::getInstance()->addDestination(
      QString::fromStdString(path), {"KorCloud"}, static_cast<QLogger::LogLevel>(level));
}

// Drops the destinations of all modules, not just this one, which frees KorCloud for the next
// capture.
LogCapture::~LogCapture() { QLogger::QLoggerManager::getInstance()->closeLogger(); }

QJsonObject ServerSettings(const CloudServer& server, const QJsonObject& extra) {
  // The secret holds & and =, the separators of a form body, so a token request must escape it to
  // arrive intact.
  QJsonObject s{{"home", QString::fromStdString(server.url())},
                {"tokenurl", QString::fromStdString(server.url("/oauth2/v4/token"))},
                {"cainfo", QString::fromStdString(TestPki().caFile)},
                {"cpid", "C"},
                {"cid", "client one"},
                {"csec", "s&cr=t"},
                {"log", "INFO"}};
  // Inserting replaces an existing key: an extra log of DEBUG overrides INFO, while rtk is added.
  for (auto it = extra.begin(); it != extra.end(); ++it) s.insert(it.key(), it.value());
  return s;
}

// The text is spliced in unquoted, so it must be valid JSON; several objects separated by commas
// become several entries of the responses array.
std::string TokenScript(const std::string& tokenResponseJson) {
  return R"({"routes": [{"method": "POST", "path": "/oauth2/v4/token", "responses": [)" +
         tokenResponseJson + R"(]}], "default": {"status": 200, "json": {}}})";
}

}  // namespace cloudtest
