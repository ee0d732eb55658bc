// Shared pieces of the shell's tests: the Qt application object, a blocking
// HTTP client that runs beside the Qt event loop, a started shell process that
// is always stopped, and small file helpers.
#ifndef QUILLAREND_TESTS_SHELL_HELPER_H
#define QUILLAREND_TESTS_SHELL_HELPER_H

#include <sys/types.h>

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qltest {

// How long the helpers wait, by default, for what must happen: the shell starts
// and answers many times slower in a sanitizer build on two busy cores.
constexpr int kReadyMs = 120000;

// Creates the process's QCoreApplication on first use.
void ensureApp();

// Runs fn on a thread of its own while this thread keeps the Qt event loop
// turning; gives up after timeoutMs (the thread is still joined).
bool runBeside(const std::function<void()>& fn, int timeoutMs = kReadyMs);

struct HttpReply {
  bool ok = false;          // a whole reply arrived
  QByteArray raw;           // status line and headers as received, blank line included
  int status = 0;
  QMap<QString, QString> headers;  // lower-case names
  QList<QPair<QString, QString>> headerLines;  // as sent, in order
  QByteArray body;
  QString header(const QString& name) const { return headers.value(name.toLower()); }
};

// A connection to 127.0.0.1:port; every receive waits at most 10 s.
class HttpClient {
 public:
  explicit HttpClient(int port);
  ~HttpClient();
  bool connected() const { return fd_ >= 0; }
  bool send(const QByteArray& bytes);
  // Reads one reply (Content-Length, chunked, or up to the end of the connection).
  HttpReply read(bool headRequest = false);
  // True when something (data or the end) waits to be read.
  bool readable(int timeoutMs = 0);
  // True when the peer has closed the connection (read returns 0 within timeoutMs).
  bool closedByPeer(int timeoutMs = 5000);

 private:
  bool fill();
  int fd_ = -1;
  QByteArray buffer_;
};

// One request on a fresh connection, run beside the event loop.
HttpReply request(int port, const QByteArray& rawRequest);
// A GET with Host 127.0.0.1 and, unless key is empty, the window's key.
HttpReply get(int port, const QString& path, const QByteArray& key = QByteArray());

// The header line that carries the shell's window key (empty for an empty key).
QByteArray keyLine(const QByteArray& key);
// The window key of a shell's "[BROW]" relay line in its output; empty when none.
QByteArray windowKeyIn(const QString& output);

// A loopback port kept for the shell's server until the test ends (korinst::FreePort).
int freePort();

// A started shell: the copied program runs in its own folder with its output
// in a file; it is killed when the object goes away. With a user id it runs
// as that user (the test must run as root for that). With a hosts or a
// resolver file it runs in a mount namespace of its own where that file is
// /etc/hosts or /etc/resolv.conf (root only; the computer's own files are never
// touched).
class ShellProcess {
 public:
  ShellProcess(const QString& program, const QStringList& args, const QString& workDir,
               const std::map<std::string, std::string>& env = {}, uid_t user = static_cast<uid_t>(-1),
               gid_t group = static_cast<gid_t>(-1), const QString& hostsFile = QString(),
               const QString& resolverFile = QString());
  ~ShellProcess();
  // The diagnostic output so far.
  QString output() const;
  // The key the shell hands its window, from its "[BROW]" line; empty before that line.
  QByteArray windowKey() const { return windowKeyIn(output()); }
  // Polls the output until it holds text; false after timeoutMs.
  bool waitForOutput(const QString& text, int timeoutMs = kReadyMs) const;
  // Polls until the process ends; its exit status, or -1 on time-out.
  int waitExit(int timeoutMs = kReadyMs);
  bool running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  QString outputFile_;
  int status_ = -1;
  bool ended_ = false;
};

// Writes bytes to path (folders created); false on failure.
bool writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);
// Copies the staged shell into dir under the given name; its path.
QString installShell(const QString& dir, const QString& name = QStringLiteral("quillarend"));
// Copies a test plug-in ("testalpha", "testbeta", "notahandler") into dir under fileName.
bool installPlugin(const QString& plugin, const QString& dir, const QString& fileName);
// Runs the staged narpack with args; true on exit status 0.
bool narpack(const QStringList& args);

}  // namespace qltest

#endif  // QUILLAREND_TESTS_SHELL_HELPER_H
