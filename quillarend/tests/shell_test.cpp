// The shell as a program: the staged quillarend copied into a temporary
// program directory with a package built by narpack, started headless, asked
// over real HTTP on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "shell_helper.h"

using namespace qltest;

namespace {

// The listening sockets on a TCP port, as "address:port" texts from /proc.
QStringList listeners(int port) {
  // Reads the kernel's IPv4 and IPv6 tables one after the other and collects the rows whose state
  // is listening and whose local port matches. An empty list means nothing listens on that port,
  // which the plug-in failure test relies on.
  QStringList found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const QList<QByteArray> lines = readFile(QString::fromLatin1(table)).split('\n');
    // Row 0 holds the column titles, so the scan begins at 1.
    for (int i = 1; i < lines.size(); ++i) {
      // The columns are padded with runs of spaces; simplified() shrinks each run to one, so that
      // split gives fixed places: f[1] is the local address and port, f[3] the state. The empty
      // piece after the last newline has too few fields and is skipped below.
      const QList<QByteArray> f = lines[i].simplified().split(' ');
      if (f.size() < 4 || f[3] != "0A") continue;  // 0A: LISTEN
      const QList<QByteArray> local = f[1].split(':');
      // The table writes ports in hexadecimal: 8080 stands there as 1F90, hence base 16.
      if (local.value(1).toInt(nullptr, 16) != port) continue;
      // Just the address half is kept, in the table's own hexadecimal form, since the caller
      // already knows the port.
      found << QString::fromLatin1(local.value(0));
    }
  }
  return found;
}

// Another program on the port: answers every connection with a fixed reply
// (or with nothing at all) until stopped.
class ForeignListener {
 public:
  // Binds and listens in the constructor, so bound() is final as soon as the object exists and a
  // shell started afterwards finds the port taken. The thread comes last because serve() uses fd_
  // and reply_.
  ForeignListener(int port, QByteArray reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~ForeignListener() {
    // The order matters: the flag ends the loop, join waits for the thread, and after that held_
    // and fd_ belong to this thread alone. Closing them earlier would pull descriptors away from a
    // running serve().
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The wait is cut into 50 ms slices so that the loop looks at stop_ again even when nobody
      // connects; a blocking accept would leave the destructor stuck in join.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (reply_.isEmpty()) {
        held_.push_back(c);  // silent: keeps the connection open and says nothing
        continue;
      }
      char buf[4096];
      pollfd pc{c, POLLIN, 0};
      // Takes in the request, waiting at most 2 s for it, and ignores its content. Closing a TCP
      // socket with unread data resets the connection, and the peer could then lose the reply.
      if (::poll(&pc, 1, 2000) > 0) ::recv(c, buf, sizeof buf, 0);
      ::send(c, reply_.constData(), static_cast<size_t>(reply_.size()), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  QByteArray reply_;
  int fd_ = -1;
  bool bound_ = false;
  // Written by the destructor's thread and read by serve(), hence atomic.
  std::atomic<bool> stop_{false};
  // Filled by the serving thread without a lock; the destructor reads it after join.
  std::vector<int> held_;
  std::thread thread_;
};

// The fixture gives each test its own temporary directory and port. A test writes the package and
// the settings first and calls start() afterwards, because the shell is launched inside start().
// The returned process is a local of the test body, so it is stopped before the fixture removes
// the directory it runs in.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    port = freePort();
    // Files of the program directory are served only where others could read them.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                          QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    // The program directory is a subfolder, which leaves room beside it for package sources, logs
    // and a second program directory that the shell should not take for its own files.
    app = dir.filePath(QStringLiteral("app"));
    QDir().mkpath(app);
  }

  // A package with a start page at the root and one under "painel".
  void pack(const QByteArray& packageSettings = QByteArray()) {
    const QString src = dir.filePath(QStringLiteral("src"));
    writeFile(src + "/index.html", "<html>inicio</html>");
    // The folder is packed with a capital P while the settings say "painel", so the tests that
    // open /painel/ also depend on the lookup ignoring case.
    writeFile(src + "/Painel/index.html", "<html>painel</html>");
    // Null and empty differ here: the default argument is null and packs no settings file, while
    // an empty literal would pack an empty one.
    if (!packageSettings.isNull()) writeFile(src + "/quillarend.cfg", packageSettings);
    ASSERT_TRUE(narpack({app + "/korvalent.nar", src}));
  }

  void settings(const QString& file, const QByteArray& text) { writeFile(app + "/" + file, text); }
  // Ends in a newline and has no section name, so callers place it after an "[HTTP]" line. Package
  // settings, in contrast, are written without a section.
  QByteArray portLine() const { return "PORT=" + QByteArray::number(port) + "\n"; }

  std::unique_ptr<ShellProcess> start(const QString& name = QStringLiteral("quillarend"),
                                      const std::map<std::string, std::string>& env = {},
                                      const QString& programDir = QString()) {
    // The program is copied into the chosen folder and also started in it, so program directory
    // and starting directory are the same here. A test that needs them apart builds a ShellProcess
    // itself. The name matters too: tests that pass another one name the settings file after it.
    const QString where = programDir.isEmpty() ? app : programDir;
    return std::make_unique<ShellProcess>(installShell(where, name), QStringList{QStringLiteral("rsu")},
                                          where, env);
  }

  QTemporaryDir dir;
  QString app;
  int port = 0;
};

}  // namespace

TEST_F(Shell, ServesThePackageOnLoopbackOnly) {
  pack("FOLDER=painel\n");
  settings(QStringLiteral("quillarend.cfg"), "[HTTP]\n" + portLine());
  auto shell = start();
  // The "[BROW]" line carries the window key, so no keyed request can be made before it appears.
  ASSERT_TRUE(shell->waitForOutput(QStringLiteral("[BROW]"))) << shell->output().toStdString();
  const QString out = shell->output();
  const QByteArray key = shell->windowKey();
  // The key must be exactly 64 lower-case hexadecimal digits; the anchors rule out anything longer
  // or shorter.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(QString::fromLatin1(key)).hasMatch())
      << out.toStdString();
  // One text spans three output lines, so their order and spacing are checked along with the port
  // and key. The folder set in the package shows up both on its own line and at the end of the
  // address.
  EXPECT_TRUE(out.contains(QStringLiteral("[STARTED] \n\"painel\" \n[BROW]  \"http://127.0.0.1:%1/painel/\" \"%2\" \n")
                               .arg(port)
                               .arg(QString::fromLatin1(key))))
      << out.toStdString();

  // FOLDER changes the address the window opens, not the root: "/" still gives the package's own
  // start page.
  for (const char* path : {"/", "/index.html"}) {
    const HttpReply reply = get(port, QString::fromLatin1(path), key);
    EXPECT_EQ(reply.body, QByteArray("<html>inicio</html>")) << path;
    EXPECT_EQ(reply.header(QStringLiteral("Content-Type")), QStringLiteral("text/html")) << path;
  }
  for (const char* path : {"/painel/", "/Painel/"}) {
    const HttpReply reply = get(port, QString::fromLatin1(path), key);
    EXPECT_EQ(reply.body, QByteArray("<html>painel</html>")) << path;
    EXPECT_EQ(reply.header(QStringLiteral("Content-Type")), QStringLiteral("text/html")) << path;
  }

  const HttpReply missing = get(port, QStringLiteral("/painel/nada.html"), key);
  EXPECT_TRUE(missing.raw.startsWith("HTTP/1.1 404 Not Found\r\n")) << missing.raw.toStdString();
  QStringList names;
  // The value of Date changes with the clock, so its name alone is kept. The list is sorted
  // because the test fixes which headers are sent but not their order; Content-Length=14 is the
  // length of "File not found".
  for (const auto& h : missing.headerLines) names << h.first + QLatin1Char('=') + (h.first == QLatin1String("Date") ? QString() : h.second);
  names.sort();
  EXPECT_EQ(names, QStringList({QStringLiteral("Connection=keep-alive"), QStringLiteral("Content-Length=14"),
                                QStringLiteral("Content-Type=text/plain"), QStringLiteral("Date="),
                                QStringLiteral("Keep-Alive=timeout=5, max=99")}));
  EXPECT_EQ(missing.body, QByteArray("File not found"));

  // Written as a raw request so that the dots reach the shell as they are. It carries no key, and
  // the expected answer is still 404.
  const HttpReply escape = request(port, "GET /../../etc/passwd HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(escape.status, 404);
  EXPECT_FALSE(escape.body.contains("root:"));

  EXPECT_EQ(listeners(port), QStringList{QStringLiteral("0100007F")});
}

TEST_F(Shell, EveryRouteWantsALoopbackHost) {
  // A page of another site whose name resolves to 127.0.0.1 sends its own name.
  pack("FOLDER=painel\n");
  settings(QStringLiteral("quillarend.cfg"), "[HTTP]\n" + portLine());
  writeFile(app + "/srvlist.cfg", "[SRV]\n");
  // Read permission for others is set explicitly, since a file of the program directory is served
  // on that condition and the umask could have removed it. The allowed hosts further down expect
  // this file with status 200.
  QFile::setPermissions(app + "/srvlist.cfg", QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther |
                                                   QFile::WriteOwner);
  auto shell = start();
  ASSERT_TRUE(shell->waitForOutput(QStringLiteral("[BROW]"))) << shell->output().toStdString();
  // The paths cover a program directory file, package pages, the probe, the instance information
  // and a plug-in address, with no plug-in installed. The probe path answers without a key in
  // other tests, so there the 403 comes from the Host.
  for (const char* path : {"/srvlist.cfg", "/painel/", "/", "/painel/show", "/inst.inf", "/alpha/echo"}) {
    // "127.0.0.1.evil.example" would pass a check that compares just the beginning of the name.
    // The empty entry sends no Host header at all.
    for (const char* host : {"evil.example", "evil.example:80", "127.0.0.1.evil.example", ""}) {
      QByteArray head = "GET " + QByteArray(path) + " HTTP/1.1\r\n";
      if (*host) head += "Host: " + QByteArray(host) + "\r\n";
      const HttpReply reply = request(port, head + "\r\n");
      EXPECT_EQ(reply.status, 403) << path << " " << host;
      EXPECT_EQ(reply.body, QByteArray("Forbidden")) << path << " " << host;
    }
  }
  // A port in the Host need not be the shell's own: "localhost:8080" is accepted whatever port the
  // test was given. These requests carry the key, so the Host is what is being tried.
  for (const char* host : {"localhost", "127.0.0.1", "localhost:8080"}) {
    const HttpReply reply = request(port, "GET /srvlist.cfg HTTP/1.1\r\nHost: " + QByteArray(host) + "\r\n" +
                                              keyLine(shell->windowKey()) + "\r\n");
    EXPECT_EQ(reply.status, 200) << host;
    EXPECT_EQ(reply.body, QByteArray("[SRV]\n")) << host;
  }
}

// The status line of one request sent from a child process running as uid and gid
// 65534 (an ordinary local account); "" when nothing came back.
std::string statusLineAsNobody(int port) {
  // The request is sent from a forked child because giving up root cannot be undone, and the test
  // process must stay root for what follows. The status line comes back through a pipe.
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    // If the shell never answers, the alarm's default action ends the child after 20 s. That
    // closes its end of the pipe and lets the parent's read loop finish.
    alarm(20);
    close(pipeFds[0]);
    // Groups go first and the user id last: once the user id is no longer root, the process may
    // not change its groups any more. Real, effective and saved ids are all set, so none is left
    // to switch back to.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(2);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    const char request[] = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) _exit(4);
    char reply[64] = {};
    const ssize_t n = read(fd, reply, sizeof reply - 1);
    // Cuts the reply at the first carriage return, so "HTTP/1.1 403 Forbidden" arrives without its
    // line end. The 64-byte buffer is ample for such a line; with no carriage return in it nothing
    // is written and the caller gets "".
    const char* end = n > 0 ? static_cast<const char*>(memchr(reply, '\r', static_cast<size_t>(n))) : nullptr;
    if (end && write(pipeFds[1], reply, static_cast<size_t>(end - reply)) < 0) _exit(5);
    // _exit leaves at once, without running the exit handlers or flushing the buffers that the
    // child copied from the test process.
    _exit(0);
  }
  // The parent must drop its own write end, or read would never report the end of the pipe after
  // the child has gone.
  close(pipeFds[1]);
  std::string line;
  char buffer[64];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  // Reaps the child so that no zombie stays behind. Its exit code is not used, as a failed step
  // already shows as an empty line.
  waitpid(pid, &status, 0);
  return line;
}

TEST_F(Shell, OtherLocalUsersAreTurnedAway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  pack("FOLDER=painel\n");
  settings(QStringLiteral("quillarend.cfg"), "[HTTP]\n" + portLine());
  auto shell = start();
  ASSERT_TRUE(shell->waitForOutput(QStringLiteral("[BROW]"))) << shell->output().toStdString();
  // A shell of root answers root (and the user who started it through sudo) only.
  EXPECT_EQ(statusLineAsNobody(port), "HTTP/1.1 403 Forbidden");
  // The same running shell must still serve the test's own user, so a shell that refuses everybody
  // fails here.
  EXPECT_EQ(get(port, QStringLiteral("/"), shell->windowKey()).status, 200);
}

// The shell's resident memory (kB), -1 when it cannot be read.
long residentKb(pid_t pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    // The line looks like "VmRSS:   12345 kB": six characters of label are dropped, the padding is
    // trimmed, and the part before the space is the number.
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
  }
  return -1;
}

TEST_F(Shell, OverlongBodiesAndHeadersAreRefusedUnread) {
  pack("FOLDER=painel\n");
  settings(QStringLiteral("quillarend.cfg"), "[HTTP]\n" + portLine());
  ASSERT_TRUE(installPlugin(QStringLiteral("testalpha"), app, QStringLiteral("alpha.plugin")));
  auto shell = start();
  ASSERT_TRUE(shell->waitForOutput(QStringLiteral("[BROW]"))) << shell->output().toStdString();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory raises the resident baseline: bound the growth there.
  const long boundKb = residentKb(shell->pid()) + 50 * 1024;
#else
  const long boundKb = 50 * 1024;
#endif
  // 600 MB announced, then sent on for as long as the shell reads; and the same
  // as chunks, which announce nothing.
  const QByteArray heads[] = {
      "POST /alpha/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 629145600\r\n\r\n",
      "POST /alpha/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"};
  for (const QByteArray& head : heads) {
    HttpReply reply;
    ASSERT_TRUE(runBeside([&] {
      HttpClient client(port);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send(head));
      const bool chunked = head.contains("chunked");
      // Pieces of 1 MiB make 600 of them equal to the 629145600 bytes announced. As a chunk, the
      // piece is preceded by its size in hexadecimal, 100000. The closing zero chunk is never
      // sent, so in the chunked case the reply has to come before the body ends.
      const QByteArray block(1024 * 1024, 'x');
      const QByteArray piece = chunked ? QByteArray::number(block.size(), 16) + "\r\n" + block + "\r\n" : block;
      // At most the 600 MB; a send fails once the shell has closed.
      for (int sent = 0; sent < 600 && !client.readable() && client.send(piece); ++sent) {
      }
      // The reply is read after sending has stopped, whether because an answer was waiting, a send
      // failed or the 600 pieces were out.
      reply = client.read();
    }, 120000));
    // Neither head carries the window key, yet 413 is expected and not 403: the size is judged
    // first.
    EXPECT_EQ(reply.status, 413) << head.constData();
    const long rss = residentKb(shell->pid());
    // Needed beside the upper bound, because the -1 of an unreadable status would pass that one.
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, boundKb) << "kB resident after " << head.constData();
  }
  // 100000 characters of path count as an overlong header, status 431. The small keyed request
  // after it shows that the same shell still works once it has refused the others.
  const HttpReply huge = request(port, "GET /" + QByteArray(100000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(huge.status, 431);
  const HttpReply fine = request(port, "POST /alpha/echo HTTP/1.1\r\nHost: localhost\r\n" + keyLine(shell->windowKey()) +
                                           "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(fine.status, 200);
}

TEST_F(Shell, AnswersTheProbeAndTheInstanceInformation) {
  pack("FOLDER=painel\n");
  // The program runs under another name here, and its settings, its command file and the EXE line
  // follow that name, while MODE stays "quillarend".
  settings(QStringLiteral("korbat.cfg"), "[HTTP]\n" + portLine());
  auto shell = start(QStringLiteral("korbat"));
  ASSERT_TRUE(shell->waitForOutput(QStringLiteral("[BROW]"))) << shell->output().toStdString();

  // Taken before the probe, as the lower limit for the time written into the command file.
  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  const HttpReply show = get(port, QStringLiteral("/painel/show"));
  EXPECT_EQ(show.body, QByteArray("MODE=quillarend"));
  EXPECT_EQ(show.header(QStringLiteral("Content-Length")), QStringLiteral("15"));
  const QByteArray command = readFile(app + "/gui_korbat.exec");
  ASSERT_TRUE(command.startsWith("[SHOW][/SHOW]")) << command.toStdString();
  // "[SHOW][/SHOW]" is 13 characters long and the rest is a time in milliseconds since the epoch.
  // One second of slack allows for rounding.
  EXPECT_GE(command.mid(13).toLongLong(), before - 1000);
  EXPECT_TRUE(shell->waitForOutput(QStringLiteral("\n[SHOW] \n")));

  EXPECT_EQ(get(port, QStringLiteral("/inst.inf"), shell->windowKey()).body, QByteArray("MODE=quillarend\nEXE=korbat"));
}

TEST_F(Shell, PackageSettingsWinOverTheSettingsFile) {
  // TITLE is written with spaces around the equals sign and expected without them. The port stands
  // in the settings file alone, so both sources have to be read and merged.
  pack("TITLE = Título do pacote\nFOLDER=painel\n");
  settings(QStringLiteral("quillarend.cfg"), "[HTTP]\nTITLE=Do arquivo\nFOLDER=outra\n" + portLine());
  auto shell = start();
  ASSERT_TRUE(shell->waitForOutput(QStringLiteral("[BROW]"))) << shell->output().toStdString();
  const QString out = shell->output();
  EXPECT_TRUE(out.contains(QString::fromUtf8("[TITLE]  \"Título do pacote\" \n"))) << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("[BROW]  \"http://127.0.0.1:%1/painel/\"").arg(port)));
}

// Without an installed package the shell takes "wapp.nar" from the directory
// it was started in, which sudo keeps from the user's shell: a package another
// user planted there (in /tmp, say) must not run its pages and settings as root.
TEST_F(Shell, PackageOfTheStartingDirectoryCountsOnlyWhereOnlyRootWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "a planted package of another user needs a test run as root";
  // pack() is left out on purpose: an installed package would be used and the starting directory
  // never looked at.
  settings(QStringLiteral("quillarend.cfg"), "[HTTP]\n" + portLine());
  const QString src = dir.filePath(QStringLiteral("planted"));
  writeFile(src + "/index.html", "<html>plantado</html>");
  writeFile(src + "/quillarend.cfg", "FOLDER=plantado\n");
  struct Case {
    const char* what;
    mode_t dirMode;
    uid_t owner;
    // Whether this package is expected to be used. The three cases show that root's ownership of
    // the package is not enough; the directory must also be closed to others.
    bool loaded;
  } cases[] = {
      {"another user's package in a world-writable sticky directory", 01777, 65534, false},
      {"root's package in a world-writable directory", 0777, 0, false},
      {"root's package in root's own directory", 0755, 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString start = dir.filePath(QStringLiteral("start%1").arg(++n));
    QDir().mkpath(start);
    ASSERT_TRUE(narpack({start + "/wapp.nar", src}));
    ASSERT_EQ(::chown(QFile::encodeName(start + "/wapp.nar").constData(), c.owner, c.owner), 0);
    // The mode is set after the folder exists, because mkpath is subject to the umask and would
    // not give 0777 or the sticky bit. The directory stays root's; just the package changes owner.
    ASSERT_EQ(::chmod(QFile::encodeName(start).constData(), c.dirMode), 0);
    // Program directory and starting directory differ here, so the fixture's start() does not fit.
    // The object ends with each pass and frees the port for the next case.
    ShellProcess shell(installShell(app), {QStringLiteral("rsu")}, start);
    ASSERT_TRUE(shell.waitForOutput(QStringLiteral("[BROW]"))) << shell.output().toStdString();
    const QString out = shell.output();
    // Comparing with c.loaded checks both directions: the planted folder must appear when the
    // package counts and be absent when it does not. A refused package is reported, but the shell
    // starts all the same.
    EXPECT_EQ(out.contains(QStringLiteral("[BROW]  \"http://127.0.0.1:%1/plantado/\"").arg(port)), c.loaded)
        << out.toStdString();
    EXPECT_EQ(out.contains(QStringLiteral("package refused: ")), !c.loaded) << out.toStdString();
    EXPECT_EQ(get(port, QStringLiteral("/"), shell.windowKey()).body == "<html>plantado</html>", c.loaded);
  }
}

TEST_F(Shell, OwnSettingsFileBeatsTheOthers) {
  pack();
  settings(QStringLiteral("korcli.cfg"), "[HTTP]\n" + portLine());
  // Both values would show in the address if this file won: port 1 and the folder "errada". The
  // expected address has the real port and no folder.
  settings(QStringLiteral("zz.cfg"), "[HTTP]\nPORT=1\nFOLDER=errada\n");
  auto shell = start(QStringLiteral("korcli"));
  ASSERT_TRUE(shell->waitForOutput(QStringLiteral("[BROW]"))) << shell->output().toStdString();
  EXPECT_TRUE(shell->output().contains(QStringLiteral("[BROW]  \"http://127.0.0.1:%1/\" \"").arg(port)));
}

TEST_F(Shell, MissingPortIsAClearErrorNotABrokenUrl) {
  pack();
  settings(QStringLiteral("quillarend.cfg"), "[HTTP]\nFOLDER=painel\n");
  auto shell = start();
  // The shell ends with status 0 even after this error, so the output is what tells failure from
  // success.
  EXPECT_EQ(shell->waitExit(), 0);
  const QString out = shell->output();
  EXPECT_TRUE(out.contains(QStringLiteral("[ERR]  \"No PORT in section HTTP"))) << out.toStdString();
  EXPECT_FALSE(out.contains(QStringLiteral("[STARTED]")));
  EXPECT_FALSE(out.contains(QStringLiteral("[BROW]")));
}

TEST_F(Shell, AsksPluginsInFileNameOrderWhicheverWayRound) {
  pack();
  settings(QStringLiteral("quillarend.cfg"), "[HTTP]\n" + portLine());
  struct Case {
    const char* first;
    const char* second;
    QByteArray claimedBy;
  } cases[] = {{"testalpha", "testbeta", "alpha"}, {"testbeta", "testalpha", "beta"}};
  // The second pass writes the two libraries over the same file names in swapped order, so the
  // answer has to follow the file name and not the plug-in. "A" sorts before "b" with or without
  // regard to case, and the two files use different endings that must both be accepted.
  for (const Case& c : cases) {
    ASSERT_TRUE(installPlugin(QString::fromLatin1(c.first), app, QStringLiteral("A.plugin")));
    ASSERT_TRUE(installPlugin(QString::fromLatin1(c.second), app, QStringLiteral("b.handler")));
    auto shell = start();
    ASSERT_TRUE(shell->waitForOutput(QStringLiteral("[BROW]"))) << shell->output().toStdString();
    EXPECT_EQ(get(port, QStringLiteral("/claim"), shell->windowKey()).body, c.claimedBy);
  }
}

TEST_F(Shell, PluginsGetWholeBodiesAndMethodTexts) {
  pack();
  settings(QStringLiteral("quillarend.cfg"), "[HTTP]\n" + portLine());
  ASSERT_TRUE(installPlugin(QStringLiteral("testalpha"), app, QStringLiteral("alpha.plugin")));
  auto shell = start();
  ASSERT_TRUE(shell->waitForOutput(QStringLiteral("[BROW]"))) << shell->output().toStdString();

  const QByteArray key = keyLine(shell->windowKey());
  QByteArray body(6 * 1024 * 1024 + 3, '\0');  // several reads' worth, inside the body limit
  // With i * 7 alone the bytes would repeat every 256 positions, and a lost or swapped block could
  // go unnoticed in the MD5. The second term shifts the pattern: position 0 gives 0, while
  // position 256 gives 1792 + 1, which is 1 as a byte.
  for (int i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  const HttpReply post = request(port, "POST /alpha/echo HTTP/1.1\r\nHost: localhost\r\n" + key + "Content-Length: " +
                                           QByteArray::number(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(post.body.contains("size=" + QByteArray::number(body.size()) + "\n")) << post.body.toStdString();
  EXPECT_TRUE(post.body.contains("md5=" + QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex()));

  const HttpReply patch =
      request(port, "PATCH /alpha/echo HTTP/1.1\r\nHost: localhost\r\n" + key + "Content-Length: 2\r\n\r\n{}");
  EXPECT_TRUE(patch.body.contains("method=HTTP_PATCH\n")) << patch.body.toStdString();

  const HttpReply bare = get(port, QStringLiteral("/alpha/status/202"), shell->windowKey());
  EXPECT_EQ(bare.status, 202);
  EXPECT_EQ(bare.body, QByteArray("[QL]"));
}

TEST_F(Shell, PluginFailureWithBangStopsTheStartUp) {
  pack();
  settings(QStringLiteral("quillarend.cfg"), "[HTTP]\n" + portLine());
  ASSERT_TRUE(installPlugin(QStringLiteral("testalpha"), app, QStringLiteral("a.plugin")));
  ASSERT_TRUE(installPlugin(QStringLiteral("testbeta"), app, QStringLiteral("b.plugin")));
  // Both plug-ins fail, but just the second message starts with "!". The error line must be that
  // one, without the mark; the first failure alone is not what stops the shell.
  auto shell = start(QStringLiteral("quillarend"), {{"TESTHANDLER_ALPHA_INIT", "sem exclamação"},
                                                    {"TESTHANDLER_BETA_INIT", "!A biblioteca não carregou"}});
  EXPECT_EQ(shell->waitExit(), 0);
  const QString out = shell->output();
  EXPECT_TRUE(out.contains(QString::fromUtf8("[ERR]  \"A biblioteca não carregou\" \n"))) << out.toStdString();
  EXPECT_FALSE(out.contains(QStringLiteral("[STARTED]")));
  EXPECT_TRUE(listeners(port).isEmpty());
}

TEST_F(Shell, SecondInstanceOnTheSamePortGivesWayQuietly) {
  pack("FOLDER=painel\n");
  settings(QStringLiteral("quillarend.cfg"), "[HTTP]\n" + portLine());
  auto first = start();
  ASSERT_TRUE(first->waitForOutput(QStringLiteral("[BROW]"))) << first->output().toStdString();

  const QString other = dir.filePath(QStringLiteral("other"));
  QDir().mkpath(other);
  // This folder has no package, so FOLDER has to stand in the settings file to match that of the
  // first shell.
  writeFile(other + "/quillarend.cfg", "[HTTP]\nFOLDER=painel\n" + portLine());
  auto second = start(QStringLiteral("quillarend"), {}, other);
  EXPECT_EQ(second->waitExit(), 0);
  EXPECT_FALSE(second->output().contains(QStringLiteral("[ERR]"))) << second->output().toStdString();
  EXPECT_TRUE(second->output().contains(QStringLiteral("Result:  \"MODE=quillarend\"")));
  // The second shell's probe has to reach the first one, which prints this line, writes the
  // command file into its own directory and keeps running.
  EXPECT_TRUE(first->waitForOutput(QStringLiteral("\n[SHOW] \n")));
  EXPECT_TRUE(readFile(app + "/gui_quillarend.exec").startsWith("[SHOW][/SHOW]"));
  EXPECT_TRUE(first->running());
}

TEST_F(Shell, ForeignProgramOnThePortGivesTheErrorLineWithThePort) {
  pack();
  // The settings file receives two backslashes and an "n" here, and the error line must show a
  // real line break in their place. [PORT] is replaced by the port number.
  settings(QStringLiteral("quillarend.cfg"),
           "[HTTP]\nMESSAGE_ERR=Porta [PORT] em uso.\\\\nFeche o outro programa.\n" + portLine());
  struct Case {
    const char* what;
    QByteArray reply;
  } cases[] = {{"answers something else", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
               {"never answers", QByteArray()}};
  for (const Case& c : cases) {
    // Created before the shell so that the port is already taken, and gone at the end of the pass
    // so that the next case can bind it again.
    ForeignListener foreign(port, c.reply);
    ASSERT_TRUE(foreign.bound()) << c.what;
    auto shell = start();
    // The silent listener never closes the connection, so the shell must give up on its own; 30 s
    // is the limit for that.
    EXPECT_EQ(shell->waitExit(30000), 0) << c.what;
    EXPECT_TRUE(shell->output().contains(
        QStringLiteral("[ERR]  \"Porta %1 em uso.\nFeche o outro programa.\" \n").arg(port)))
        << c.what << shell->output().toStdString();
  }
}

TEST_F(Shell, DefaultErrorTextWhenNothingIsConfigured) {
  pack();
  settings(QStringLiteral("quillarend.cfg"), "[HTTP]\n" + portLine());
  // No MESSAGE_ERR is set, so the built-in text is expected. This listener answers with an error
  // status and an empty body, which also counts as a foreign program.
  ForeignListener foreign(port, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(foreign.bound());
  auto shell = start();
  EXPECT_EQ(shell->waitExit(), 0);
  EXPECT_TRUE(shell->output().contains(QStringLiteral(
      "[ERR]  \"Error starting web server.\nIs the port used by another application?\" \n")))
      << shell->output().toStdString();
}

// A page that once lived at the shell's address (any program may have listened
// there before the shell started) still runs in some browser of the desktop user
// and sends the shell's own Host and Origin. Only the shell's window carries the
// key the running shell made: everything else is refused, read or write, with a
// line in the trace, and reaches no plug-in.
TEST_F(Shell, OnlyTheWindowsKeyOpensTheShell) {
  pack("FOLDER=painel\n");
  settings(QStringLiteral("quillarend.cfg"), "[HTTP]\n" + portLine());
  ASSERT_TRUE(installPlugin(QStringLiteral("testalpha"), app, QStringLiteral("alpha.plugin")));
  const QString log = dir.filePath(QStringLiteral("plugin.log"));
  auto shell = start(QStringLiteral("quillarend"), {{"TESTHANDLER_LOG", log.toStdString()}});
  ASSERT_TRUE(shell->waitForOutput(QStringLiteral("[BROW]"))) << shell->output().toStdString();
  const QByteArray key = shell->windowKey();
  // An assertion and not an expectation, because the next lines change the first character of the
  // key.
  ASSERT_EQ(key.size(), 64) << shell->output().toStdString();
  QByteArray otherKey = key;
  // Changes one digit and keeps length and alphabet, so the refusal has to come from comparing the
  // value and not from its form.
  otherKey[0] = otherKey[0] == '0' ? '1' : '0';
  const QByteArray origin = "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\nOrigin: http://127.0.0.1:" +
                            QByteArray::number(port) + "\r\n";

  struct Case {
    const char* what;
    QByteArray head;  // method and target
    QByteArray body;
    QByteArray answer;  // with the key
  } cases[] = {
      {"plug-in read", "GET /alpha/echo", "", "name=alpha\n"},
      {"plug-in write", "POST /alpha/note?gravado", "x", "ok"},
      {"instance information", "GET /inst.inf", "", "MODE=quillarend\nEXE=quillarend"},
      {"package page", "GET /painel/", "", "<html>painel</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Three ways to lack the key: no header, a wrong key and an empty value. The last is written
    // by hand because keyLine gives nothing for an empty key.
    for (const QByteArray& sent : {QByteArray(), keyLine(otherKey), QByteArray("X-Quillarend-Key: \r\n")}) {
      const HttpReply refused = request(port, c.head + " HTTP/1.1\r\n" + origin + sent + "Content-Length: " +
                                                  QByteArray::number(c.body.size()) + "\r\n\r\n" + c.body);
      EXPECT_EQ(refused.status, 403) << sent.toStdString();
      EXPECT_EQ(refused.body, QByteArray("Forbidden"));
    }
    // The same request with nothing changed but the key, so the difference in the answer is due to
    // the key.
    const HttpReply served = request(port, c.head + " HTTP/1.1\r\n" + origin + keyLine(key) + "Content-Length: " +
                                               QByteArray::number(c.body.size()) + "\r\n\r\n" + c.body);
    EXPECT_EQ(served.status, 200);
    EXPECT_TRUE(served.body.startsWith(c.answer)) << served.body.toStdString();
  }
  // The refused write reached no plug-in; the one with the key did, once.
  EXPECT_EQ(readFile(log).count("alpha note gravado"), 1) << readFile(log).toStdString();
  EXPECT_TRUE(shell->output().contains(QStringLiteral("refused, not from the window:  \"POST\" \"/alpha/note\"")))
      << shell->output().toStdString();
  // The pattern runs on to the opening quote of a further field, so it matches if the trace line
  // of a refused read has another quoted text after the target.
  EXPECT_FALSE(shell->output().contains(QStringLiteral("refused, not from the window:  \"GET\" \"/alpha/echo\" \"")));
  // The probe of a second start carries no key and still finds the shell.
  EXPECT_EQ(get(port, QStringLiteral("/painel/show")).body, QByteArray("MODE=quillarend"));
}

// Whoever holds the port answers the probe of a starting shell, which may run as
// root: it reads the first few kilobytes at most, waits a few seconds in all, and
// then says that the port is taken.
TEST_F(Shell, ProbeReadsAFewBytesOfTheAnswerAndGivesUpInTime) {
  pack();
  settings(QStringLiteral("quillarend.cfg"), "[HTTP]\n" + portLine());
  struct Case {
    const char* what;
    int chunk;     // bytes a send
    int pauseMs;   // between sends
    int chunks;    // sends at most (the listener's own bound)
  } cases[] = {{"an endless body", 64 * 1024, 0, 512}, {"a byte at a time", 1, 100, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    // Sends until everything is out or the probe hangs up.
    std::atomic<bool> hungUp{false};
    std::thread sender([&] {
      pollfd p{fd, POLLIN, 0};
      // Bounded, so that the thread ends and join returns even if the shell never connects; hungUp
      // then stays false and the test fails.
      if (::poll(&p, 1, kReadyMs) <= 0) return;
      const int conn = ::accept(fd, nullptr, nullptr);
      // No Content-Length is given, so the body lasts until the connection closes and the probe
      // must set its own limit.
      const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
      const QByteArray piece(c.chunk, 'x');
      bool ok = ::send(conn, head.constData(), static_cast<size_t>(head.size()), MSG_NOSIGNAL) == head.size();
      for (int i = 0; ok && i < c.chunks; ++i) {
        // MSG_NOSIGNAL turns a hung-up peer into an error return; otherwise SIGPIPE would end the
        // test program. A failed or partial send ends the loop.
        ok = ::send(conn, piece.constData(), static_cast<size_t>(piece.size()), MSG_NOSIGNAL) == piece.size();
        if (c.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
      }
      hungUp = !ok;
      ::close(conn);
    });
    auto shell = start();
    // Expectations and not assertions until the join: an early return would destroy a thread that
    // is still joinable, which terminates the program.
    EXPECT_EQ(shell->waitExit(), 0) << shell->output().left(2000).toStdString();
    EXPECT_TRUE(shell->output().contains(QStringLiteral("[ERR]  \"Error starting web server.")))
        << shell->output().left(2000).toStdString();
    // Less than the head and the few kilobytes read end up in the trace.
    EXPECT_LT(shell->output().size(), 64 * 1024);
    // The join comes before hungUp is judged and fd is closed, because the thread uses both.
    sender.join();
    EXPECT_TRUE(hungUp) << "the probe read everything the listener had";
    ::close(fd);
  }
}
