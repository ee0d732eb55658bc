/*
 * Supports the tests with a small HTTP client, a started shell process and helpers for files,
 * packages and plug-ins. A server under test lives in the calling thread, so request() puts its
 * blocking client on a second thread through runBeside(), while the calling thread handles events.
 * get() and keyLine() build the raw text that request() sends. ShellProcess instead starts the
 * real program and sends its output to a file, which output() and the waiting methods read again
 * and again. Failures come back as values, such as a reply whose ok is false, and the test decides
 * what they mean.
 */
#include "shell_helper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>

#include <atomic>
#include <chrono>
#include <thread>

#include "korinst.h"

namespace qltest {

namespace {
// Limits one wait for more bytes, not a whole reply: it starts anew with each fill().
constexpr int kReceiveTimeoutMs = 10000;
}

// QCoreApplication keeps references to argc and argv for as long as it lives, so they are static.
// The object is left to live until the process ends, and further calls do nothing.
void ensureApp() {
  static int argc = 1;
  static char name[] = "quillarend_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// fn runs on a second thread and must not touch objects that belong to the calling one. It has to
// end by itself, since this call does not return before it does.
bool runBeside(const std::function<void()>& fn, int timeoutMs) {
  ensureApp();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    fn();
    done = true;
  });
  QElapsedTimer clock;
  clock.start();
  while (!done && clock.elapsed() < timeoutMs)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // A worker that overran still ends by its own receive time-outs.
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  worker.join();
  // Leaves one second of slack: with a limit of 5000 ms, a run of 5900 ms still counts as in time
  // and one of 6000 ms does not.
  return clock.elapsed() < timeoutMs + 1000;
}

// A failed connection leaves fd_ at -1, which makes send() and read() fail instead of the
// constructor.
HttpClient::HttpClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpClient::send(const QByteArray& bytes) {
  qint64 sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // send() may take just a part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error; SIGPIPE would end the test program.
    const ssize_t n = ::send(fd_, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent),
                             MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += n;
  }
  return fd_ >= 0;
}

// Bytes left in the buffer count first, as the socket may have nothing more to say. A connection
// closed by the peer counts as readable too.
bool HttpClient::readable(int timeoutMs) {
  if (!buffer_.isEmpty()) return true;
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

// Adds at least one byte to the buffer or returns false. A time-out, an error and the end of the
// connection look the same to the caller.
bool HttpClient::fill() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, kReceiveTimeoutMs) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<int>(n));
  return true;
}

bool HttpClient::closedByPeer(int timeoutMs) {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  // Peeking leaves the byte in the socket for a later read. Waiting data gives 1 and so false; 0
  // means that the peer has closed.
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

// Takes exactly one reply off the buffer where its length is known, so that a second one on the
// same connection can be read after it. An early return leaves ok false, with what had been parsed
// until then.
HttpReply HttpClient::read(bool headRequest) {
  HttpReply reply;
  int end;
  while ((end = buffer_.indexOf("\r\n\r\n")) < 0)
    if (!fill()) return reply;
  reply.raw = buffer_.left(end + 4);
  buffer_.remove(0, end + 4);
  const QList<QByteArray> lines = reply.raw.split('\n');
  // "HTTP/1.1 404 Not Found" splits into parts with 404 at index 1; a malformed line gives status
  // 0 through value().
  const QList<QByteArray> statusParts = lines.value(0).trimmed().split(' ');
  reply.status = statusParts.value(1).toInt();
  for (int i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const int colon = line.indexOf(':');
    if (colon <= 0) continue;
    const QString name = QString::fromLatin1(line.left(colon));
    const QString value = QString::fromLatin1(line.mid(colon + 1).trimmed());
    // The map is keyed in lower case for look-up, while headerLines keeps the spelling and order
    // of the reply.
    reply.headers.insert(name.toLower(), value);
    reply.headerLines.append(qMakePair(name, value));
  }
  // A reply to HEAD may announce a length, but no body follows; waiting for it would run into the
  // time-out.
  if (headRequest) {
    reply.ok = true;
    return reply;
  }
  if (reply.headers.contains(QStringLiteral("content-length"))) {
    const int length = reply.header(QStringLiteral("Content-Length")).toInt();
    while (buffer_.size() < length)
      if (!fill()) return reply;
    reply.body = buffer_.left(length);
    buffer_.remove(0, length);
  } else if (reply.header(QStringLiteral("Transfer-Encoding")) == QLatin1String("chunked")) {
    for (;;) {
      int lineEnd;
      while ((lineEnd = buffer_.indexOf("\r\n")) < 0)
        if (!fill()) return reply;
      const int size = buffer_.left(lineEnd).toInt(nullptr, 16);
      // The chunk needs its size line, its data and a line break after both. For "5\r\nhello\r\n"
      // lineEnd is 1 and size 5, so 1 + 2 + 5 + 2 = 10 bytes must be there.
      while (buffer_.size() < lineEnd + 2 + size + 2)
        if (!fill()) return reply;
      reply.body += buffer_.mid(lineEnd + 2, size);
      buffer_.remove(0, lineEnd + 2 + size + 2);
      if (size == 0) break;
    }
  } else {
    // With neither a length nor chunks the body goes on until the connection closes, so nothing
    // can follow it.
    while (fill()) {
    }
    reply.body = buffer_;
    buffer_.clear();
  }
  reply.ok = true;
  return reply;
}

// The worker writes reply and is joined before it is returned, so no lock is needed. If connecting
// or sending fails, the reply stays empty with ok false.
HttpReply request(int port, const QByteArray& rawRequest) {
  HttpReply reply;
  runBeside([&] {
    HttpClient client(port);
    if (client.send(rawRequest)) reply = client.read(rawRequest.startsWith("HEAD "));
  });
  return reply;
}

// The path goes out as it is, without encoding or tidying, so a test can send dot segments and
// percent signs of its own.
HttpReply get(int port, const QString& path, const QByteArray& key) {
  return request(port, "GET " + path.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + keyLine(key) + "\r\n");
}

QByteArray keyLine(const QByteArray& key) {
  // Without a key the whole line is left out, which is not the same as sending an empty one.
  return key.isEmpty() ? QByteArray() : "X-Quillarend-Key: " + key + "\r\n";
}

QByteArray windowKeyIn(const QString& output) {
  // [BROW]  "address" "key"
  const int marker = output.indexOf(QStringLiteral("[BROW]"));
  if (marker < 0) return QByteArray();
  const QString line = output.mid(marker, output.indexOf(QLatin1Char('\n'), marker) - marker);
  const QStringList parts = line.split(QLatin1Char('"'));
  // Splitting at the quotes gives the address at index 1 and the key at 3. Five parts are asked
  // for because the fifth proves that the key's closing quote has arrived.
  return parts.size() >= 5 ? parts[3].toLatin1() : QByteArray();
}

int freePort() { return korinst::FreePort(); }

ShellProcess::ShellProcess(const QString& program, const QStringList& args, const QString& workDir,
                           const std::map<std::string, std::string>& env, uid_t user, gid_t group,
                           const QString& hostsFile, const QString& resolverFile) {
  const QByteArray hosts = QFile::encodeName(hostsFile);
  const QByteArray resolver = QFile::encodeName(resolverFile);
  // The object's address keeps the files of two processes in the same directory apart.
  outputFile_ = workDir + QStringLiteral("/.shell-output-%1.txt").arg(reinterpret_cast<quintptr>(this));
  const QByteArray out = QFile::encodeName(outputFile_);
  const QByteArray dir = QFile::encodeName(workDir);
  std::vector<std::string> argv{QFile::encodeName(program).toStdString()};
  for (const QString& a : args) argv.push_back(a.toStdString());
  // Everything the child needs is built before fork: only async-signal-safe
  // calls happen between fork and exec.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Set between the inherited variables and the test's own, so a test can still override both. A
  // message pattern from outside would change the lines that the tests look for.
  vars["QT_QPA_PLATFORM"] = "offscreen";
  vars.erase("QT_MESSAGE_PATTERN");
  for (const auto& [key, value] : env) vars[key] = value;
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : vars) envStrings.push_back(key + "=" + value);
  // These point into argv and envStrings, which must not change from here on.
  std::vector<char*> rawArgs, rawEnv;
  for (auto& a : argv) rawArgs.push_back(a.data());
  rawArgs.push_back(nullptr);
  for (auto& e : envStrings) rawEnv.push_back(e.data());
  rawEnv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    // Opened before the change of user, so the file can be created where that user may not write.
    const int fd = ::open(out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // No input: a root child would end at the end of a piped input.
    const int null = ::open("/dev/null", O_RDONLY);
    if (fd < 0 || null < 0 || ::chdir(dir.constData()) != 0) ::_exit(127);
    ::dup2(null, 0);
    // Bind mounts in a mount namespace of its own, so the machine's files stay as they are;
    // MS_PRIVATE keeps the mounts from spreading back. This needs privileges and so comes before
    // they are dropped.
    if ((!hosts.isEmpty() || !resolver.isEmpty()) &&
        (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         (!hosts.isEmpty() && ::mount(hosts.constData(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) ||
         (!resolver.isEmpty() && ::mount(resolver.constData(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)))
      ::_exit(125);
    if (user != static_cast<uid_t>(-1) && user != ::geteuid()) {
      // Groups go first and the user last: after setresuid the process would no longer be allowed
      // to change its groups. The exit status tells the failed step, 125 for the mounts, 126 for
      // the ids and 127 for the rest.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
          ::setresuid(user, user, user) != 0)
        ::_exit(126);
    }
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(rawArgs[0], rawArgs.data(), rawEnv.data());
    ::_exit(127);
  }
}

ShellProcess::~ShellProcess() {
  // Once running() has collected the process its number may belong to another one, so it must not
  // be signalled any more.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A sanitizer's report ends the shell (or only shows in its output): it is the
  // test's failure whatever the test looked at, and its text is what tells why.
  const QString text = output();
  if (text.contains(QStringLiteral("Sanitizer")) || text.contains(QStringLiteral("runtime error:")))
    ADD_FAILURE() << "the shell's output holds a sanitizer report:\n" << text.toStdString();
}

QString ShellProcess::output() const { return QString::fromUtf8(readFile(outputFile_)); }

bool ShellProcess::waitForOutput(const QString& text, int timeoutMs) const {
  QElapsedTimer clock;
  clock.start();
  do {
    // The whole file is searched on every round, so text written before the call is found too. The
    // check after the loop catches what came during the last sleep.
    if (output().contains(text)) return true;
    QThread::msleep(20);
  } while (clock.elapsed() < timeoutMs);
  return output().contains(text);
}

bool ShellProcess::running() {
  if (ended_ || pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    ended_ = true;
    // A process ended by a signal gets 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
    // The status is kept because waitpid() hands it out once.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int ShellProcess::waitExit(int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (running() && clock.elapsed() < timeoutMs) QThread::msleep(20);
  // -1 means that the process is still running, or never started; it is not killed here.
  return ended_ ? status_ : -1;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
  // Creates missing directories as well, so callers can write straight into a new tree.
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path) {
  QFile file(path);
  // A file that cannot be opened gives the same empty result as an empty one.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString installShell(const QString& dir, const QString& name) {
  const QString target = dir + QLatin1Char('/') + name;
  // QFile::copy refuses to overwrite, so an older copy has to go first.
  QFile::remove(target);
  QFile::copy(QStringLiteral(KOR_STAGE_DIR "/quillarend"), target);
  return target;
}

bool installPlugin(const QString& plugin, const QString& dir, const QString& fileName) {
  const QString target = dir + QLatin1Char('/') + fileName;
  QFile::remove(target);
  return QFile::copy(QStringLiteral(QL_TEST_PLUGIN_DIR "/") + plugin + QStringLiteral(".so"), target);
}

bool narpack(const QStringList& args) {
  std::vector<std::string> argv{KOR_STAGE_DIR "/narpack"};
  for (const QString& a : args) argv.push_back(QFile::encodeName(a).toStdString());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A tool that could not be started exits with 127 and is reported as false, like a failed run.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qltest
