// The shell on a desktop: a virtual display with a window manager and a tray
// host, the test web application (testwapp.nar) and the test plug-in that
// notes what the page reports. The shell runs as the desktop user; the
// elevated modes go through a fake sudo that really runs the root child as
// root. Screens are checked by pixel colour and window geometry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <errno.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtGui/QColor>

#include <memory>
#include <ostream>
#include <string>

#include "desktop_helper.h"
#include "procstat.h"
#include "shell_helper.h"

using namespace qltest;

namespace {

const QColor kPageColour(0x20, 0x80, 0xc0);
const QColor kPopupColour(0xe0, 0xa0, 0x20);
const QString kPageTitle = QStringLiteral("Korvalent Teste");
const QString kCaption = QStringLiteral("Configurador Korvalent");
const QString kPassword = QStringLiteral("segredo");

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    ASSERT_TRUE(dir.isValid());
    x = std::make_unique<XSession>();
    ASSERT_TRUE(x->error().isEmpty()) << x->error().toStdString();
    root = dir.path();
    openForDesktopUser(root);
    app = root + QStringLiteral("/app");
    home = root + QStringLiteral("/home");
    bin = root + QStringLiteral("/bin");
    for (const QString& d : {app, home, bin, app + QStringLiteral("/ctl")}) QDir().mkpath(d);
    giveToDesktopUser(home);
    ::chmod(QFile::encodeName(home).constData(), 0700);
    log = root + QStringLiteral("/plugin.log");
    writeFile(log, QByteArray());
    ::chmod(QFile::encodeName(log).constData(), 0666);
    ASSERT_TRUE(QFile::copy(QStringLiteral(QL_TEST_WAPP), app + QStringLiteral("/testwapp.nar")));
    ASSERT_TRUE(installPlugin(QStringLiteral("testalpha"), app, QStringLiteral("alpha.plugin")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KOR_SOURCE_DIR "/testing/testwapp/wapp/painel/icone.png"),
                            app + QStringLiteral("/icone.png")));
    port = freePort();
  }

  void settings(const QString& baseName) {
    writeFile(app + QLatin1Char('/') + baseName + QStringLiteral(".cfg"),
              "[HTTP]\nPORT=" + QByteArray::number(port) + "\n");
  }

  // The shell started under name from the program directory, as the desktop
  // user unless asRoot.
  std::unique_ptr<ShellProcess> start(const QString& name, const QString& path = QStringLiteral("/usr/bin:/bin"),
                                      bool asRoot = false, const QStringList& args = {}) {
    const QString program = installShell(app, name);
    std::map<std::string, std::string> env{
        {"DISPLAY", x->display().toStdString()},
        {"QT_QPA_PLATFORM", "xcb"},
        {"HOME", home.toStdString()},
        {"XDG_RUNTIME_DIR", home.toStdString()},
        {"XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toStdString()},
        {"PATH", path.toStdString()},
        {"TESTHANDLER_LOG", log.toStdString()},
        {"NO_AT_BRIDGE", "1"}};
    for (const auto& [name, value] : extraEnv) env[name] = value;
    return std::make_unique<ShellProcess>(program, args, workDir.isEmpty() ? app : workDir, env,
                                          asRoot ? static_cast<uid_t>(-1) : desktopUid(), desktopGid(), hostsFile,
                                          resolverFile);
  }

  // The shell started under name over settings of its own, once its page is up: the
  // page's window, 0 when it did not come (the failure already recorded); *shell the
  // shell, also then.
  unsigned long startShown(std::unique_ptr<ShellProcess>* shell, const QString& name = QStringLiteral("quillarend"),
                           const QString& path = QStringLiteral("/usr/bin:/bin")) {
    settings(name);
    *shell = start(name, path);
    return waitForPage(**shell);
  }

  // Hands the page a script to run (its command file, polled every 200 ms).
  void command(const QString& script) {
    const QString temporary = root + QStringLiteral("/cmd.tmp");
    writeFile(temporary, QByteArray::number(++sequence) + "\n" + script.toUtf8());
    ::chmod(QFile::encodeName(temporary).constData(), 0644);
    QFile::remove(app + QStringLiteral("/ctl/cmd.txt"));
    QFile::rename(temporary, app + QStringLiteral("/ctl/cmd.txt"));
  }

  void scenario(const QByteArray& script) { writeFile(app + QStringLiteral("/ctl/cenario.js"), script); }

  QString notes() { return QString::fromUtf8(readFile(log)); }
  bool waitNote(const QString& text, int timeoutMs = kReadyMs) {
    return waitFor([&] { return notes().contains(QStringLiteral("alpha note ") + text); }, timeoutMs);
  }

  // The page is up: its window is there and its script has reported in.
  unsigned long waitForPage(ShellProcess& shell) {
    const unsigned long window = x->waitForWindow(kPageTitle);
    EXPECT_NE(window, 0u) << shell.output().toStdString() << "the shell's threads:\n"
                          << korinst::DescribeThreads(shell.pid());
    EXPECT_TRUE(waitNote(QStringLiteral("carregada ") + kPageTitle))
        << notes().toStdString() << "the shell's output:\n" << shell.output().toStdString();
    EXPECT_TRUE(waitWatching()) << notes().toStdString();
    return window;
  }
  // The page's first look at its command file is done: a command given before that would
  // be taken for one left over from an earlier page and skipped.
  bool waitWatching() { return waitNote(QStringLiteral("vigiando")); }

  // The tray icon: a small window of the shell's class inside the tray host.
  QRect trayIcon(const QString& name) {
    QRect found;
    waitFor([&] {
      for (unsigned long w : x->windowsOfClass(name)) {
        const QRect r = x->geometry(w);
        if (r.top() >= x->height() - 24 && r.width() <= 32) found = r;
      }
      return !found.isNull();
    });
    return found;
  }

  // The colour of the screen is the page's across the window's client area.
  bool showsColour(const QRect& area, const QColor& colour) {
    return waitFor([&] {
      const QImage shot = x->screenshot();
      for (int y = area.top() + area.height() / 3; y < area.bottom() - 4; y += 37)
        for (int xx = area.left() + 4; xx < area.right() - 4; xx += 41)
          if (shot.pixelColor(xx, y) != colour) return false;
      return true;
    });
  }

  // A fake sudo that really reaches root: a set-user-id copy owned by root.
  void installFakeSudo(const QByteArray& password) {
    const QString sudo = bin + QStringLiteral("/sudo");
    ASSERT_TRUE(QFile::copy(QStringLiteral(QL_FAKESUDO), sudo));
    ASSERT_EQ(::chmod(QFile::encodeName(sudo).constData(), 04755), 0);
    writeFile(bin + QStringLiteral("/fakesudo.conf"), "user=nobody\npassword=" + password + "\n");
    ::chmod(QFile::encodeName(bin + QStringLiteral("/fakesudo.conf")).constData(), 0600);
  }

  // A desktop whose default handler (xdg-open) notes every address it gets.
  QString recordDesktopHandler() {
    const QString opened = root + QStringLiteral("/opened.txt");
    writeFile(opened, QByteArray());
    ::chmod(QFile::encodeName(opened).constData(), 0666);
    QFile::copy(QStringLiteral(KOR_SOURCE_DIR "/testing/fakecmds/record"), bin + QStringLiteral("/record"));
    const QString handler = bin + QStringLiteral("/xdg-open");
    writeFile(handler, "#!/bin/sh\nexec " + QFile::encodeName(bin) + "/record " + QFile::encodeName(opened) +
                           " \"$@\"\n");
    ::chmod(QFile::encodeName(handler).constData(), 0755);
    return opened;
  }

  // Elevated start without a password question (sudo's credentials still valid).
  std::unique_ptr<ShellProcess> startElevated(const QString& name) {
    installFakeSudo(QByteArray());
    settings(name);
    installShell(app, name);
    // The GUI process removes the command files: the directory is the user's.
    // The root child takes no package from there, so the package is root's
    // "wapp.nar" in the directory the shell is started in.
    workDir = root + QStringLiteral("/start");
    QDir().mkpath(workDir);
    EXPECT_TRUE(QFile::rename(app + QStringLiteral("/testwapp.nar"), workDir + QStringLiteral("/wapp.nar")));
    giveToDesktopUser(app);
    return start(name, bin + QStringLiteral(":/usr/bin:/bin"));
  }

  // The configurator's root child with the REST plug-in over an installation of
  // its own where the test may start one (run as root), else the plain shell:
  // *agentSettings names the agent settings (pwrcli.cfg) that a request of the
  // window's key could store (a file that is not there in the plain shell), *mode
  // the shell's name.
  std::unique_ptr<ShellProcess> startWithAgentSettings(QString* agentSettings, QString* mode) {
    const QString installation = root + QStringLiteral("/inst/");
    *agentSettings = installation + QStringLiteral("pwrcli.cfg");
    if (::geteuid() != 0) {
      *mode = QStringLiteral("quillarend");
      settings(*mode);
      return start(*mode);
    }
    *mode = QStringLiteral("korcfg");
    EXPECT_TRUE(QDir().mkpath(installation + QStringLiteral("000")));
    EXPECT_TRUE(QFile::link(QStringLiteral(KOR_STAGE_DIR "/korcfg.so"), installation + QStringLiteral("korcfg.so")));
    EXPECT_TRUE(QFile::link(QStringLiteral(QL_FAKE_PWRCLI), installation + QStringLiteral("pwrcli.so")));
    writeFile(root + QStringLiteral("/korvalent.conf"), "[KORVALENT]\nPATH=" + QFile::encodeName(installation) + "\n");
    extraEnv["KORVALENT_CONF"] = (root + QStringLiteral("/korvalent.conf")).toStdString();
    EXPECT_TRUE(QFile::copy(QStringLiteral(KOR_STAGE_DIR "/translatorhandler.plugin"),
                            app + QStringLiteral("/translatorhandler.plugin")));
    return startElevated(*mode);
  }

  // Right-clicks the tray icon of the shell named name until its menu shows (a
  // click right after a menu closed can be taken for the closing one); the
  // menu's geometry, null when none showed.
  QRect openTrayMenu(const QString& name, int attempts = 10, int minHeight = 40) {
    const QRect icon = trayIcon(name);
    if (icon.isNull()) return QRect();
    const QList<unsigned long> before = x->windowsOfClass(name);
    QRect menu;
    for (int attempt = 0; attempt < attempts && menu.isNull(); ++attempt) {
      x->xdotool({QStringLiteral("mousemove"), QString::number(icon.center().x()),
                  QString::number(icon.center().y()), QStringLiteral("click"), QStringLiteral("3")});
      waitFor([&] {
        for (unsigned long w : x->windowsOfClass(name))
          if (!before.contains(w) && x->geometry(w).height() > minHeight) menu = x->geometry(w);
        return !menu.isNull();
      }, 1500);
    }
    return menu;
  }

  // Adds a frame of the address to the shell's page.
  void frameInPage(const QByteArray& address) {
    command(QStringLiteral("var f = document.createElement('iframe'); f.id = 'outro'; f.src = '%1';"
                           " document.body.appendChild(f);").arg(QString::fromLatin1(address)));
  }

  // A left click at a point of the screen (the centre of a window's page, a way back).
  void clickAt(const QPoint& point) {
    x->xdotool({QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()),
                QStringLiteral("click"), QStringLiteral("1")});
  }

  void typeInto(unsigned long window, const QString& text) {
    x->xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window)});
    if (!text.isEmpty()) x->xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text});
    x->xdotool({QStringLiteral("key"), QStringLiteral("Return")});
  }

  QTemporaryDir dir;
  std::unique_ptr<XSession> x;
  QString root, app, home, bin, log;
  // Where the shell starts; empty: its program directory.
  QString workDir;
  // The /etc/hosts and /etc/resolv.conf the shell sees, in a mount namespace of its own;
  // empty: the computer's.
  QString hostsFile;
  QString resolverFile;
  // More environment for the shell (and through sudo for its root child).
  std::map<std::string, std::string> extraEnv;
  int port = 0;
  int sequence = 0;
};

int countOf(const QString& text, const QString& part) { return text.count(part); }

// A whole HTTP answer carrying an HTML page.
QByteArray htmlReply(const QByteArray& page) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
         QByteArray::number(page.size()) + "\r\n\r\n" + page;
}

// A name server that answers nothing: a UDP socket at port 53 of a loopback
// address of its own that counts the queries it gets (root only).
class SilentNameServer {
 public:
  SilentNameServer() {
    for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
      address_ = QStringLiteral("127.53.%1.%2").arg((::getpid() + attempt) % 250 + 1).arg(attempt + 2);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(53);
      addr.sin_addr.s_addr = ::inet_addr(address_.toLatin1().constData());
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fd_ = fd;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  const QString& address() const { return address_; }
  // The queries received so far.
  int queries() {
    char datagram[1500];
    while (fd_ >= 0 && ::recv(fd_, datagram, sizeof datagram, 0) >= 0) ++count_;
    return count_;
  }

 private:
  int fd_ = -1;
  QString address_;
  int count_ = 0;
};

// Another user's listener at a port of [::1] or 127.0.0.1: it notes every
// connection it gets, answers it with reply (when there is one: after the request
// has come) and closes it, and ends when the object goes away (its control pipe
// closes).
class Squatter {
 public:
  Squatter(int port, uid_t user, gid_t group, bool ipv6 = true, const QByteArray& reply = QByteArray()) {
    int control[2], report[2];
    if (::pipe2(control, O_CLOEXEC) != 0) return;
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(report[0]);
      if (user != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
                                  ::setresuid(user, user, user) != 0))
        ::_exit(126);
      const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      sockaddr_in6 addr6{};
      addr6.sin6_family = AF_INET6;
      addr6.sin6_addr = in6addr_loopback;
      addr6.sin6_port = htons(static_cast<uint16_t>(port));
      sockaddr_in addr4{};
      addr4.sin_family = AF_INET;
      addr4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr4.sin_port = htons(static_cast<uint16_t>(port));
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      const bool bound = ipv6 ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0
                              : ::bind(fd, reinterpret_cast<sockaddr*>(&addr4), sizeof addr4) == 0;
      if (fd < 0 || !bound || ::listen(fd, 16) != 0) ::_exit(125);
      const char ready = 'R';
      if (::write(report[1], &ready, 1) != 1) ::_exit(124);
      // Bounded: the test ends long before, and the pipe's end stops the loop anyway.
      for (int round = 0; round < 6000; ++round) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {control[0], POLLIN, 0}};
        if (::poll(fds, 2, 100) < 0) continue;
        if (fds[1].revents) break;
        if (fds[0].revents & POLLIN) {
          const int conn = ::accept(fd, nullptr, nullptr);
          if (conn >= 0) {
            const char got = 'C';
            if (::write(report[1], &got, 1) != 1) ::_exit(123);
            if (!reply.isEmpty()) {
              char request[4096];
              pollfd in{conn, POLLIN, 0};
              if (::poll(&in, 1, 2000) > 0 && ::recv(conn, request, sizeof request, 0) > 0)
                ::send(conn, reply.constData(), static_cast<size_t>(reply.size()), MSG_NOSIGNAL);
            }
            ::close(conn);
          }
        }
      }
      ::_exit(0);
    }
    ::close(control[0]);
    ::close(report[1]);
    control_ = control[1];
    report_ = report[0];
    char first = 0;
    listening_ = pid_ > 0 && ::read(report_, &first, 1) == 1 && first == 'R';
  }
  ~Squatter() {
    if (control_ >= 0) ::close(control_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (report_ >= 0) ::close(report_);
  }
  bool listening() const { return listening_; }
  // The connections taken so far.
  int connections() {
    for (;;) {
      pollfd pfd{report_, POLLIN, 0};
      char c = 0;
      if (::poll(&pfd, 1, 0) <= 0 || ::read(report_, &c, 1) != 1) return count_;
      ++count_;
    }
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
  int count_ = 0;
  bool listening_ = false;
};

// A whole HTTP answer with the given type and extra header lines.
QByteArray typedReply(const QByteArray& type, const QByteArray& body, const QByteArray& extraHeaders = QByteArray()) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nConnection: close\r\n" + extraHeaders +
         "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Another site at 127.0.0.1:port, served by another user (nobody when the tests run
// as root): it answers each request with the reply filed under its path (query
// left out; 404 when none) and notes every request target it gets. It ends when
// the object goes away (its control pipe closes).
class OtherSite {
 public:
  OtherSite(int port, const std::map<QByteArray, QByteArray>& replies) {
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
    int control[2], report[2];
    if (::pipe2(control, O_CLOEXEC) != 0) return;
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(report[0]);
      if (user != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
                                  ::setresuid(user, user, user) != 0))
        ::_exit(126);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        ::_exit(125);
      if (::write(report[1], "R\n", 2) != 2) ::_exit(124);
      // Bounded: the test ends long before, and the pipe's end stops the loop anyway.
      for (int round = 0; round < 6000; ++round) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {control[0], POLLIN, 0}};
        if (::poll(fds, 2, 100) < 0) continue;
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        const int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) continue;
        QByteArray head;
        char buffer[4096];
        while (!head.contains("\r\n\r\n") && head.size() < 65536) {
          pollfd in{conn, POLLIN, 0};
          if (::poll(&in, 1, 2000) <= 0) break;
          const ssize_t got = ::recv(conn, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          head.append(buffer, static_cast<int>(got));
        }
        const QByteArray target = head.left(head.indexOf("\r\n")).split(' ').value(1);
        const QByteArray line = target + "\n";
        if (::write(report[1], line.constData(), static_cast<size_t>(line.size())) != line.size()) ::_exit(123);
        const auto found = replies.find(target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')));
        const QByteArray reply = found != replies.end()
                                     ? found->second
                                     : QByteArray("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        ::send(conn, reply.constData(), static_cast<size_t>(reply.size()), MSG_NOSIGNAL);
        ::close(conn);
      }
      ::_exit(0);
    }
    ::close(control[0]);
    ::close(report[1]);
    control_ = control[1];
    report_ = report[0];
    listening_ = pid_ > 0 && readLine() == "R";
  }
  ~OtherSite() {
    if (control_ >= 0) ::close(control_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (report_ >= 0) ::close(report_);
  }
  bool listening() const { return listening_; }
  // Every request target asked so far, in order.
  const QList<QByteArray>& asked() {
    for (;;) {
      pollfd pfd{report_, POLLIN, 0};
      if (::poll(&pfd, 1, 0) <= 0) return asked_;
      const QByteArray line = readLine();
      if (line.isNull()) return asked_;
      asked_ << line;
    }
  }
  bool wasAsked(const QByteArray& path) {
    for (const QByteArray& target : asked())
      if (target == path || target.startsWith(path + "?")) return true;
    return false;
  }

 private:
  QByteArray readLine() {
    QByteArray line;
    char c = 0;
    while (::read(report_, &c, 1) == 1) {
      if (c == '\n') return line.isNull() ? QByteArray("") : line;
      line.append(c);
    }
    return QByteArray();
  }
  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
  bool listening_ = false;
  QList<QByteArray> asked_;
};

}  // namespace

TEST_F(Desktop, PlainModeShowsThePageCentredAtItsFixedSize) {
  std::unique_ptr<ShellProcess> shell;
  const unsigned long window = startShown(&shell);
  ASSERT_NE(window, 0u);
  // 760 x 500 centred on the 1280 x 800 screen.
  const QRect expected(260, 150, 760, 500);
  EXPECT_EQ(x->geometry(window), expected);
  EXPECT_TRUE(x->fixedSize(window, expected.size()));
  EXPECT_TRUE(showsColour(expected, kPageColour));
  const QImage shot = x->saveScreenshot(root, QStringLiteral("plain-mode"));
  for (const QPoint& outside : {QPoint(258, 400), QPoint(1022, 400), QPoint(640, 652)})
    EXPECT_NE(shot.pixelColor(outside), kPageColour) << outside.x() << "," << outside.y();

  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
  EXPECT_TRUE(notes().contains(QStringLiteral("alpha finish"))) << notes().toStdString();
}

// With the usual Debian hosts file "localhost" names [::1] too, where any user
// may listen at the shell's port: the window must go to the address the server
// listens on and send that listener nothing.
TEST_F(Desktop, WindowGoesToTheServersOwnAddressNotToAListenerOnIpv6Loopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "a hosts file of the shell's own needs a test run as root";
  hostsFile = root + QStringLiteral("/hosts");
  writeFile(hostsFile, "::1\tlocalhost ip6-localhost ip6-loopback\n127.0.0.1\tlocalhost\n");
  ::chmod(QFile::encodeName(hostsFile).constData(), 0644);
  Squatter squatter(port, 65534, 65534);
  ASSERT_TRUE(squatter.listening());
  for (const char* name : {"quillarend", "korcli"}) {
    SCOPED_TRACE(name);
    settings(QString::fromLatin1(name));
    auto shell = start(QString::fromLatin1(name));
    // Whichever comes first: the page reports in from the real server, or the
    // listener gets the window's connection.
    waitFor([&] { return squatter.connections() > 0 || notes().contains(QStringLiteral("alpha note carregada")); });
    ASSERT_EQ(squatter.connections(), 0);
    ASSERT_NE(waitForPage(*shell), 0u) << shell->output().toStdString();
    command(QStringLiteral("estado('quillarend:_QUIT')"));
    EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
    EXPECT_EQ(squatter.connections(), 0);
    writeFile(log, QByteArray());
  }
}

TEST_F(Desktop, TrayMenuIsBuiltFromThePageListsAndItsQuitEntryExitsZero) {
  std::unique_ptr<ShellProcess> shell;
  ASSERT_NE(startShown(&shell), 0u);
  EXPECT_TRUE(waitNote(QStringLiteral("setVar BROWSER=quillarend")));
  const QRect icon = trayIcon(QStringLiteral("quillarend"));
  ASSERT_FALSE(icon.isNull()) << shell->output().toStdString();

  auto openMenu = [&] { return openTrayMenu(QStringLiteral("quillarend")); };
  const QRect menu = openMenu();
  ASSERT_FALSE(menu.isNull()) << shell->output().toStdString();
  const QImage shot = x->saveScreenshot(root, QStringLiteral("tray-menu"));
  // Three entries and a separator; the icon (red) only on the first entry.
  const int rowHeight = menu.height() / 3;
  auto redIn = [&](int top, int bottom) {
    for (int y = top; y < bottom; ++y)
      for (int xx = menu.left(); xx < menu.left() + 40; ++xx)
        if (shot.pixelColor(xx, y) == QColor(200, 40, 40)) return true;
    return false;
  };
  EXPECT_TRUE(redIn(menu.top(), menu.top() + rowHeight));
  EXPECT_FALSE(redIn(menu.top() + rowHeight, menu.bottom()));

  // The second entry runs its id as script in the page.
  x->xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Return")});
  EXPECT_TRUE(waitNote(QStringLiteral("entrada"))) << notes().toStdString();
  EXPECT_TRUE(shell->running());

  // The last entry is "_QUIT".
  ASSERT_FALSE(openMenu().isNull());
  x->xdotool({QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return")});
  EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
}

// One test a case: each starts a shell of its own, and five in one test outlast the
// test's time limit on two busy cores under ThreadSanitizer.
struct CloseCase {
  const char* name;
  const char* answer;  // what the page's terminar setting holds
  bool hides;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << "terminar = " << c.answer << (c.hides ? ": hides" : ": quits");
}

class DesktopClose : public Desktop, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(DesktopClose, ClosingHidesOrQuitsAsThePageDecides) {
  const CloseCase& c = GetParam();
  scenario(QByteArray("cenario.terminar = ") + c.answer + ";\n");
  std::unique_ptr<ShellProcess> shell;
  const unsigned long window = startShown(&shell);
  ASSERT_NE(window, 0u);
  x->requestClose(window);
  if (!c.hides) {
    EXPECT_EQ(shell->waitExit(), 0);
    return;
  }
  // The shell asked the page (its note can be lost when the shell quits at once).
  ASSERT_TRUE(waitNote(QStringLiteral("terminateOnClose")));
  EXPECT_TRUE(waitFor([&] { return x->windowsNamed(kPageTitle).isEmpty(); }));
  EXPECT_TRUE(shell->running());
  // The page brings the window back through a status command.
  command(QStringLiteral("estado('quillarend:_SHOW')"));
  EXPECT_NE(x->waitForWindow(kPageTitle), 0u);
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, DesktopClose,
                         ::testing::Values(CloseCase{"False", "false", true}, CloseCase{"FalseText", "'false'", true},
                                           CloseCase{"CapitalFalseText", "'False'", false},
                                           CloseCase{"Zero", "0", false}, CloseCase{"Undefined", "undefined", false}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

TEST_F(Desktop, StatusTextsOpenOneNoticeAndStatusCommandsRunInThePage) {
  std::unique_ptr<ShellProcess> shell;
  ASSERT_NE(startShown(&shell), 0u);
  ASSERT_FALSE(trayIcon(QStringLiteral("quillarend")).isNull());

  // The notice windows open now (a notice closes by itself after a few seconds).
  auto notices = [&] {
    QSet<unsigned long> open;
    for (unsigned long w : x->windowsOfClass(QStringLiteral("quillarend")))
      if (x->geometry(w).size() == QSize(220, 100)) open << w;
    return open;
  };
  command(QStringLiteral("estado('Aviso um')"));
  QSet<unsigned long> seen;
  ASSERT_TRUE(waitFor([&] { return (seen = notices()).size() == 1; })) << shell->output().toStdString();
  x->saveScreenshot(root, QStringLiteral("status-notice"));
  // The same text again opens no second notice; a command opens none. Every notice
  // window seen until the command has run is counted.
  command(QStringLiteral("estado('Aviso um'); estado('quillarend:nota(\"comando\")')"));
  EXPECT_TRUE(waitFor([&] {
    seen += notices();
    return notes().contains(QStringLiteral("alpha note comando"));
  }, kReadyMs));
  EXPECT_EQ(seen.size(), 1);
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0);
}

TEST_F(Desktop, PopupWithStayOnTopAndFadeMarkersFadesInAndOut) {
  std::unique_ptr<ShellProcess> shell;
  ASSERT_NE(startShown(&shell), 0u);
  const QString popupTitle = QStringLiteral("Popup de teste");

  // Fade value 1: one percent every 100 ms in and out, ten seconds each way; slow
  // enough that a test starved by a busy machine still sees the steps between. The
  // window found is asked alone (one request a sample); a window replaced meanwhile
  // (new flags make a new native window) is looked up again.
  command(QStringLiteral("abrirPopup('_STAYONTOP__FADE:1_')"));
  QList<quint32> rising;
  unsigned long popup = 0;
  ASSERT_TRUE(waitFor([&] {
    if (popup == 0 || !x->viewable(popup)) {
      const QList<unsigned long> found = x->windowsNamed(popupTitle);
      if (found.isEmpty()) return false;
      popup = found.first();
    }
    const quint32 value = x->opacity(popup);
    if (!x->viewable(popup)) return false;
    rising << value;
    return value == 0xffffffffu;
  }, 60000)) << shell->output().toStdString();
  int between = 0;
  for (int i = 1; i < rising.size(); ++i) {
    EXPECT_GE(rising[i], rising[i - 1]);
    if (rising[i] > 0 && rising[i] < 0xffffffffu) ++between;
  }
  EXPECT_GE(between, 2);
  EXPECT_TRUE(x->hasAtom(popup, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"));
  const QRect area = x->geometry(popup);
  // The size the page asked for (WebKit's float geometry may round it down
  // by a pixel), fixed.
  EXPECT_NEAR(area.width(), 320, 1);
  EXPECT_NEAR(area.height(), 200, 1);
  EXPECT_TRUE(x->fixedSize(popup, area.size()));
  EXPECT_TRUE(showsColour(area, kPopupColour));
  x->saveScreenshot(root, QStringLiteral("popup"));

  command(QStringLiteral("fecharPopup()"));
  QList<quint32> falling;
  ASSERT_TRUE(waitFor([&] {
    const quint32 value = x->opacity(popup);
    // A window closed before the read has no property left to read (which reads as
    // opaque): the fade is over.
    if (!x->viewable(popup)) return true;
    falling << value;
    return false;
  }, 60000));
  int fading = 0;
  for (int i = 1; i < falling.size(); ++i) {
    EXPECT_LE(falling[i], falling[i - 1]);
    if (falling[i] < 0xffffffffu) ++fading;
  }
  EXPECT_GE(fading, 2);
  EXPECT_TRUE(shell->running());
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0);
}

TEST_F(Desktop, ElevationAsksThePasswordAgainAfterAWrongOneAndServesAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root child needs a test run as root";
  installFakeSudo(kPassword.toUtf8());
  settings(QStringLiteral("korcfg"));
  auto shell = start(QStringLiteral("korcfg"), bin + QStringLiteral(":/usr/bin:/bin"));

  unsigned long dialog = x->waitForWindow(kCaption);
  ASSERT_NE(dialog, 0u) << shell->output().toStdString();
  x->saveScreenshot(root, QStringLiteral("password-dialog"));
  typeInto(dialog, QStringLiteral("errada"));
  ASSERT_TRUE(shell->waitForOutput(QStringLiteral("warning:  \"Nao foi possivel entrar, verifique")))
      << shell->output().toStdString();
  const unsigned long box = x->waitForWindow(kCaption);
  ASSERT_NE(box, 0u);
  typeInto(box, QString());
  ASSERT_TRUE(waitFor([&] { return countOf(shell->output(), QStringLiteral("password question")) == 2; }));
  dialog = x->waitForWindow(kCaption);
  ASSERT_NE(dialog, 0u);
  typeInto(dialog, kPassword);

  const unsigned long window = waitForPage(*shell);
  ASSERT_NE(window, 0u);
  EXPECT_EQ(countOf(shell->output(), QStringLiteral("warning: ")), 1);
  EXPECT_FALSE(shell->output().contains(kPassword));
  EXPECT_EQ(x->geometry(window), QRect(260, 150, 760, 500));
  EXPECT_TRUE(showsColour(QRect(260, 150, 760, 500), kPageColour));
  x->saveScreenshot(root, QStringLiteral("elevated"));

  const QStringList childCommand{app + QStringLiteral("/korcfg"), QStringLiteral("rsu")};
  const QList<ProcessInfo> children = processesRunning(childCommand);
  ASSERT_EQ(children.size(), 1);
  EXPECT_EQ(children.first().uid, 0u);
  // The GUI process itself runs as the desktop user.
  EXPECT_EQ(processesRunning({app + QStringLiteral("/korcfg")}).size(), 2);

  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
  EXPECT_TRUE(processesRunning(childCommand).isEmpty());
  EXPECT_TRUE(shell->output().contains(QStringLiteral("root child ended:  0"))) << shell->output().toStdString();
}

TEST_F(Desktop, WithoutSudoOnThePathTheConfiguratorExitsOne) {
  settings(QStringLiteral("korcfg"));
  auto shell = start(QStringLiteral("korcfg"), bin);
  const unsigned long box = x->waitForWindow(kCaption);
  ASSERT_NE(box, 0u) << shell->output().toStdString();
  EXPECT_TRUE(shell->output().contains(QStringLiteral("o sudo precisa estar instalado")));
  typeInto(box, QString());
  EXPECT_EQ(shell->waitExit(), 1);
}

TEST_F(Desktop, ConfiguratorStartedByRootExitsOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a test run as root";
  settings(QStringLiteral("korcfg"));
  auto shell = start(QStringLiteral("korcfg"), QStringLiteral("/usr/bin:/bin"), true);
  const unsigned long box = x->waitForWindow(kCaption);
  ASSERT_NE(box, 0u) << shell->output().toStdString();
  EXPECT_TRUE(shell->output().contains(QStringLiteral("Este programa nao pode ser executado como root")));
  typeInto(box, QString());
  EXPECT_EQ(shell->waitExit(), 1);
  EXPECT_FALSE(shell->output().contains(QStringLiteral("[STARTED]")));
}

TEST_F(Desktop, FreshGuiExecRunsOnceAsTheDesktopUserAndAnOldOneIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root child needs a test run as root";
  ASSERT_TRUE(QFile::copy(QStringLiteral(KOR_SOURCE_DIR "/testing/fakecmds/record"), bin + QStringLiteral("/record")));
  const QString record = root + QStringLiteral("/record.txt");
  writeFile(record, QByteArray());
  ::chmod(QFile::encodeName(record).constData(), 0666);
  const QString execFile = app + QStringLiteral("/gui.exec");
  auto execLine = [&](const char* word, qint64 stamp) {
    return "[EXEC]" + QFile::encodeName(bin) + "/record " + QFile::encodeName(record) + " " + word + "[/EXEC]" +
           QByteArray::number(stamp);
  };
  writeFile(execFile, execLine("antigo", QDateTime::currentMSecsSinceEpoch() - 60000));
  auto shell = startElevated(QStringLiteral("korcfg"));
  ASSERT_NE(waitForPage(*shell), 0u);
  EXPECT_FALSE(shell->output().contains(QStringLiteral("password question")));
  ASSERT_TRUE(waitFor([&] { return !QFile::exists(execFile); }));

  writeFile(execFile, execLine("novo", QDateTime::currentMSecsSinceEpoch()));
  ASSERT_TRUE(waitFor([&] { return !readFile(record).isEmpty(); })) << shell->output().toStdString();
  EXPECT_TRUE(waitFor([&] { return !QFile::exists(execFile); }));
  // Later passes run nothing more.
  waitFor([] { return false; }, 2500);
  EXPECT_EQ(readFile(record), "uid=" + QByteArray::number(desktopUid()) + " novo\n");

  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0);
}

TEST_F(Desktop, MinimizeArgumentStartsHiddenUntilThePageShowsTheWindow) {
  settings(QStringLiteral("quillarend"));
  auto shell = start(QStringLiteral("quillarend"), QStringLiteral("/usr/bin:/bin"), false,
                     {QStringLiteral("--start-minimized")});
  ASSERT_TRUE(waitNote(QStringLiteral("carregada ") + kPageTitle)) << shell->output().toStdString();
  ASSERT_TRUE(waitWatching()) << notes().toStdString();
  EXPECT_FALSE(trayIcon(QStringLiteral("quillarend")).isNull());
  EXPECT_TRUE(x->windowsNamed(kPageTitle).isEmpty());
  command(QStringLiteral("estado('quillarend:_SHOW')"));
  const unsigned long window = x->waitForWindow(kPageTitle);
  ASSERT_NE(window, 0u);
  EXPECT_EQ(x->geometry(window), QRect(260, 150, 760, 500));
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0);
}

TEST_F(Desktop, MinimisingHidesTheClientWindowOnly) {
  struct Case {
    const char* mode;
    bool hidden;  // withdrawn (hidden into the tray) rather than iconic
  } cases[] = {{"korcli", true}, {"quillarend", false}};
  for (const Case& c : cases) {
    const QString mode = QString::fromLatin1(c.mode);
    port = freePort();
    writeFile(log, QByteArray());
    std::unique_ptr<ShellProcess> shell;
    const unsigned long window = startShown(&shell, mode);
    ASSERT_NE(window, 0u) << c.mode;
    ASSERT_FALSE(trayIcon(mode).isNull()) << c.mode;
    x->xdotool({QStringLiteral("windowminimize"), QString::number(window)});
    // A hidden window is withdrawn: WM_STATE 0 or none at all.
    EXPECT_TRUE(waitFor([&] { return c.hidden ? x->wmState(window) <= 0 : x->wmState(window) == 3; }))
        << c.mode << " " << x->wmState(window);
    EXPECT_FALSE(x->viewable(window)) << c.mode;
    command(QStringLiteral("estado('quillarend:_SHOW')"));
    EXPECT_TRUE(waitFor([&] { return x->wmState(window) == 1 && x->viewable(window); })) << c.mode;
    command(QStringLiteral("estado('quillarend:_QUIT')"));
    EXPECT_EQ(shell->waitExit(), 0) << c.mode;
  }
}

TEST_F(Desktop, SecondShellOnThePortBringsTheFirstForwardAndEndsQuietly) {
  std::unique_ptr<ShellProcess> first;
  const unsigned long window = startShown(&first);
  ASSERT_NE(window, 0u);
  x->xdotool({QStringLiteral("windowminimize"), QString::number(window)});
  ASSERT_TRUE(waitFor([&] { return x->wmState(window) == 3; }));
  auto second = start(QStringLiteral("quillarend"));
  EXPECT_EQ(second->waitExit(), 0) << second->output().toStdString();
  EXPECT_TRUE(waitFor([&] { return x->wmState(window) == 1 && x->viewable(window); }));
  EXPECT_EQ(x->windowsNamed(kPageTitle).size(), 1);
  EXPECT_TRUE(first->running());
}

TEST_F(Desktop, PdfIsOpenedFromTheUsersFolderAndLinksGoToTheDesktop) {
  const QString opened = recordDesktopHandler();
  std::unique_ptr<ShellProcess> shell;
  const unsigned long window =
      startShown(&shell, QStringLiteral("quillarend"), bin + QStringLiteral(":/usr/bin:/bin"));
  ASSERT_NE(window, 0u);
  const QByteArray uid = "uid=" + QByteArray::number(desktopUid()) + " ";

  command(QStringLiteral("location.href = '/alpha/pdf'"));
  ASSERT_TRUE(waitFor([&] { return !readFile(opened).isEmpty(); })) << shell->output().toStdString();
  EXPECT_EQ(readFile(opened), uid + "file://" + QFile::encodeName(home) + "/print.pdf\n");
  EXPECT_EQ(readFile(home + QStringLiteral("/print.pdf")), QByteArray("%PDF-1.4 alpha\n%%EOF\n"));

  struct Case {
    const char* link;
    const char* handed;
  } cases[] = {{"mailto:suporte@example.invalid", "mailto:suporte@example.invalid"},
               {"http://example.invalid/ajuda#_EXTERNAL_", "http://example.invalid/ajuda"}};
  for (const Case& c : cases) {
    writeFile(opened, QByteArray());
    command(QStringLiteral("location.href = '%1'; setTimeout(function () { nota('ficou %2'); }, 300)")
                .arg(QString::fromLatin1(c.link))
                .arg(sequence + 1));
    ASSERT_TRUE(waitFor([&] { return !readFile(opened).isEmpty(); })) << c.link;
    EXPECT_EQ(readFile(opened), uid + c.handed + "\n") << c.link;
    // The view stays on the page.
    EXPECT_TRUE(waitNote(QStringLiteral("ficou %1").arg(sequence))) << c.link;
  }

  // A download that fails gives the failure box (titled like the window) and saves nothing.
  command(QStringLiteral("location.href = '/alpha/missing'"));
  EXPECT_TRUE(waitFor([&] { return x->windowsNamed(kPageTitle).size() == 2; })) << shell->output().toStdString();
  x->saveScreenshot(root, QStringLiteral("download-failed"));
  x->xdotool({QStringLiteral("key"), QStringLiteral("Return")});
  EXPECT_TRUE(waitFor([&] { return x->windowsNamed(kPageTitle).size() == 1; }));
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0);
}

TEST_F(Desktop, ShowRequestToTheRootChildBringsTheWindowForward) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root child needs a test run as root";
  auto shell = startElevated(QStringLiteral("korcfg"));
  const unsigned long window = waitForPage(*shell);
  ASSERT_NE(window, 0u);
  x->xdotool({QStringLiteral("windowminimize"), QString::number(window)});
  ASSERT_TRUE(waitFor([&] { return x->wmState(window) == 3; }));
  EXPECT_EQ(get(port, QStringLiteral("/painel/show")).body, QByteArray("MODE=quillarend"));
  EXPECT_TRUE(waitFor([&] { return x->wmState(window) == 1 && x->viewable(window); }))
      << "WM_STATE " << x->wmState(window) << ", viewable " << x->viewable(window) << "\n"
      << shell->output().toStdString();
  EXPECT_TRUE(waitFor([&] { return !QFile::exists(app + QStringLiteral("/gui_korcfg.exec")); }));
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0);
}

TEST_F(Desktop, BatteryManagerWindowIsSevenHundredByFourHundred) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root child needs a test run as root";
  auto shell = startElevated(QStringLiteral("korbat"));
  const unsigned long window = waitForPage(*shell);
  ASSERT_NE(window, 0u);
  EXPECT_EQ(x->geometry(window), QRect(290, 200, 700, 400));
  EXPECT_TRUE(x->fixedSize(window, QSize(700, 400)));
  EXPECT_TRUE(showsColour(QRect(290, 200, 700, 400), kPageColour));
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0);
  EXPECT_TRUE(processesRunning({app + QStringLiteral("/korbat"), QStringLiteral("rsu")}).isEmpty());
}

TEST_F(Desktop, SplashScreenPopupWithoutFadeShowsAndClosesAtOnce) {
  std::unique_ptr<ShellProcess> shell;
  ASSERT_NE(startShown(&shell), 0u);
  command(QStringLiteral("abrirPopup('_SPLASHSCREEN_')"));
  const unsigned long popup = x->waitForWindow(QStringLiteral("Popup de teste"));
  ASSERT_NE(popup, 0u) << shell->output().toStdString();
  EXPECT_TRUE(x->hasAtom(popup, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_SPLASH"));
  EXPECT_FALSE(x->hasAtom(popup, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"));
  EXPECT_EQ(x->opacity(popup), 0xffffffffu);
  command(QStringLiteral("fecharPopup()"));
  EXPECT_TRUE(waitFor([&] { return x->windowsNamed(QStringLiteral("Popup de teste")).isEmpty(); }, 3000));
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0);
}

TEST_F(Desktop, ConfirmBoxUsesThePageTranslationsAndItsFirstButtonMeansYes) {
  scenario("trans = function (texto) { return texto == 'Sim' ? 'Confirmar' : texto == 'N\xc3\xa3o' ? 'Desistir' : texto; };\n");
  std::unique_ptr<ShellProcess> shell;
  ASSERT_NE(startShown(&shell), 0u);
  command(QStringLiteral("nota('confirmou ' + confirm('Apagar o registro?'))"));
  ASSERT_TRUE(waitFor([&] { return x->windowsNamed(kPageTitle).size() == 2; })) << shell->output().toStdString();
  x->saveScreenshot(root, QStringLiteral("confirm-box"));
  x->xdotool({QStringLiteral("key"), QStringLiteral("Return")});
  EXPECT_TRUE(waitNote(QStringLiteral("confirmou true"))) << notes().toStdString();
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0);
}

// Another user holds the configurator's port before it starts: the root child
// cannot serve, and its reason reaches the user instead of a silent exit.
TEST_F(Desktop, ConfiguratorSaysWhyItEndsWhenAnotherUserHoldsThePort) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root child and another user's listener need a test run as root";
  Squatter squatter(port, 4242, 4242, false);
  ASSERT_TRUE(squatter.listening());
  auto shell = startElevated(QStringLiteral("korcfg"));
  const unsigned long box = x->waitForWindow(kCaption);
  ASSERT_NE(box, 0u) << shell->output().toStdString();
  EXPECT_TRUE(shell->output().contains(
      QStringLiteral("warning:  \"Error starting web server.\nIs the port used by another application?\"")))
      << shell->output().toStdString();
  x->saveScreenshot(root, QStringLiteral("port-taken"));
  typeInto(box, QString());
  EXPECT_EQ(shell->waitExit(), 1) << shell->output().toStdString();
}

// A page that another user served at the configurator's address before it
// started goes on running in the desktop user's browser (the window's engine, as
// the desktop user) and keeps asking the address. Once the root child serves
// there, the page's requests come as the desktop user's own connections with the
// shell's Host: they get nothing and store nothing. The window's own pages keep
// working, after a reload too.
TEST_F(Desktop, AStalePageAtTheShellsAddressGetsNothingAndTheWindowKeepsWorking) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root child and another user's page need a test run as root";
  const QByteArray page =
      "<html><body><script>\n"
      "function ask() {\n"
      "  var w = new XMLHttpRequest(); w.open('POST', '/alpha/note?roubado', true); w.send('x');\n"
      "  var r = new XMLHttpRequest(); r.open('GET', '/alpha/echo', true); r.send();\n"
      "  setTimeout(ask, 300);\n"
      "}\n"
      "ask();\n"
      "</script></body></html>\n";
  auto squatter = std::make_unique<Squatter>(
      port, 4242, 4242, false,
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
          QByteArray::number(page.size()) + "\r\n\r\n" + page);
  ASSERT_TRUE(squatter->listening());
  const QString loaderLog = root + QStringLiteral("/loader.log");
  writeFile(loaderLog, QByteArray());
  ::chmod(QFile::encodeName(loaderLog).constData(), 0666);
  const QString loader = bin + QStringLiteral("/pageloader");
  ASSERT_TRUE(QFile::copy(QStringLiteral(QL_PAGELOADER), loader));
  ::chmod(QFile::encodeName(loader).constData(), 0755);
  ShellProcess browser(loader, {QStringLiteral("http://127.0.0.1:%1/painel/").arg(port), QStringLiteral("600"), loaderLog},
                       root, {{"HOME", home.toStdString()}, {"XDG_RUNTIME_DIR", home.toStdString()}}, desktopUid(),
                       desktopGid());
  ASSERT_TRUE(waitFor([&] { return readFile(loaderLog).contains("200 GET /painel/"); }))
      << browser.output().toStdString();
  // The listener goes; the page's next requests find no one, and what it got from
  // the listener is left behind.
  squatter.reset();
  ASSERT_TRUE(waitFor([&] { return ("\n" + readFile(loaderLog)).contains("\n0 POST /alpha/note"); }));
  writeFile(loaderLog, QByteArray());

  auto shell = startElevated(QStringLiteral("korcfg"));
  ASSERT_NE(waitForPage(*shell), 0u);
  // The page's requests now reach the root child, read and write alike, and are refused.
  EXPECT_TRUE(waitFor([&] {
    const QByteArray replies = readFile(loaderLog);
    return replies.contains("403 POST /alpha/note") && replies.contains("403 GET /alpha/echo");
  })) << readFile(loaderLog).right(2000).toStdString() << shell->output().toStdString();

  EXPECT_FALSE(notes().contains(QStringLiteral("roubado"))) << notes().toStdString();

  // The window reloads and its page reports in again with its key.
  writeFile(log, QByteArray());
  command(QStringLiteral("location.reload()"));
  EXPECT_TRUE(waitNote(QStringLiteral("carregada ") + kPageTitle)) << notes().toStdString();
  EXPECT_TRUE(waitWatching()) << notes().toStdString();
  command(QStringLiteral("nota('depois')"));
  EXPECT_TRUE(waitNote(QStringLiteral("depois"))) << notes().toStdString();
  EXPECT_FALSE(readFile(loaderLog).contains("200 POST /alpha/note")) << readFile(loaderLog).toStdString();
  EXPECT_FALSE(notes().contains(QStringLiteral("roubado"))) << notes().toStdString();

  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
}

// The window led to a page of another site (a link without "#_EXTERNAL_"): that
// page's requests to the shell carry no key, though they go through the window,
// nor do those of the popups it opens, to the shell or written by it.
TEST_F(Desktop, APageOfAnotherSiteInTheWindowGetsNoKey) {
  std::unique_ptr<ShellProcess> shell;
  const unsigned long window = startShown(&shell);
  ASSERT_NE(window, 0u);
  const int otherPort = freePort();
  const QByteArray shellAt = "http://127.0.0.1:" + QByteArray::number(port) + "/alpha/note?";
  const QByteArray page = "<html><body><img src=\"" + shellAt + "desviada\"><script>\n"
                          "window.open('" + shellAt + "desviada-popup', 'aberta');\n"
                          "var w = window.open('about:blank', 'escrita');\n"
                          "w.document.write('<img src=\"" + shellAt + "desviada-escrita\">'); w.document.close();\n"
                          "</script></body></html>\n";
  Squatter site(otherPort, ::geteuid(), ::getegid(), false, htmlReply(page));
  ASSERT_TRUE(site.listening());
  command(QStringLiteral("location.href = 'http://127.0.0.1:%1/'").arg(otherPort));
  // The picture of the page and of the popup it wrote reach the server without the
  // key; the popup's own navigation to the shell gets the window's refusal page.
  EXPECT_TRUE(waitFor([&] {
    return countOf(shell->output(), QStringLiteral("refused, not from the window:  \"GET\" \"/alpha/note\"")) >= 2 &&
           countOf(shell->output(), QStringLiteral("navigation refused, not from the window:  \"/alpha/note\"")) >= 1;
  })) << shell->output().toStdString();
  EXPECT_FALSE(notes().contains(QStringLiteral("desviada"))) << notes().toStdString();
  x->requestClose(window);
  EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
}

// A window closed while its page still waits for a document (another site
// that takes the connection and never answers) ends the shell with 0: the load
// that the page's teardown stops reaches nothing of the window, which is going
// (the window neither reads its page nor builds its tray menu again then).
TEST_F(Desktop, AWindowClosedWhileItsPageStillLoadsExitsCleanly) {
  std::unique_ptr<ShellProcess> shell;
  const unsigned long window = startShown(&shell);
  ASSERT_NE(window, 0u);
  const int silentPort = freePort();
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(silentPort));
  const int one = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  command(QStringLiteral("location.href = 'http://127.0.0.1:%1/'").arg(silentPort));
  int held = -1;
  EXPECT_TRUE(waitFor([&] { return (held = ::accept(silent, nullptr, nullptr)) >= 0; }));
  const int loadedBefore = countOf(shell->output(), QStringLiteral("loaded: "));
  x->requestClose(window);
  EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
  EXPECT_EQ(countOf(shell->output(), QStringLiteral("loaded: ")), loadedBefore) << shell->output().toStdString();
  if (held >= 0) ::close(held);
  ::close(silent);
}

// A page of another site framed in the shell's page (the configurator's root
// child with the REST plug-in behind it where the test may start one): whatever
// it asks of the shell (pictures at load and later, a request, a data: frame of
// its own, popups it opens or writes, its status text, a navigation of the whole
// window) carries no key and reaches no plug-in, and no status text of it is
// taken for a command of the shell's page, not even one the shell's page gave
// before: the agent's settings stay as they were. The shell's own page goes on
// giving commands.
TEST_F(Desktop, AFramedPageOfAnotherSiteGetsNoKeyAndGivesNoCommand) {
  const bool elevated = ::geteuid() == 0;
  QString agentSettings, mode;
  auto shell = startWithAgentSettings(&agentSettings, &mode);
  const unsigned long window = waitForPage(*shell);
  ASSERT_NE(window, 0u);
  const QByteArray own = "quillarend:nota(\"propria\")";
  command(QStringLiteral("estado('%1')").arg(QString::fromLatin1(own)));
  ASSERT_TRUE(waitNote(QStringLiteral("propria"))) << notes().toStdString();
  const QByteArray agentBefore = readFile(agentSettings);

  const int otherPort = freePort();
  const QByteArray shellAt = "http://127.0.0.1:" + QByteArray::number(port) + "/alpha/note?";
  // Run in the shell's page, it would read the agent settings and store them with
  // a command.
  const QByteArray storeAgentCommand =
      "var l = new XMLHttpRequest(); l.open('GET', '/mon/1.0/config/shutdown', false); l.send();"
      " var d = JSON.parse(l.responseText); d.flags.runcommand = 1;"
      " var g = new XMLHttpRequest(); g.open('POST', '/mon/1.0/config/shutdown', false);"
      " g.setRequestHeader('Content-Type', 'application/json'); g.send(JSON.stringify(d));"
      " nota('fora-gravou ' + g.status);";
  const QByteArray page =
      "<html><body><img src=\"" + shellAt + "fora-carga\">\n"
      "<iframe src=\"data:text/html,<img src='" + shellAt + "fora-data'>\"></iframe>\n"
      "<script>\n"
      "setTimeout(function () {\n"
      "  new Image().src = '" + shellAt + "fora-depois';\n"
      "  var r = new XMLHttpRequest(); r.open('GET', '" + shellAt + "fora-xhr', true); r.send();\n"
      "  window.open('" + shellAt + "fora-popup', 'aberta');\n"
      "  var w = window.open('about:blank', 'escrita');\n"
      "  w.document.write('<img src=\"" + shellAt + "fora-escrita\">'); w.document.close();\n"
      "  window.status = 'quillarend:nota(\"fora-status\")';\n"
      "  window.status = '" + own + "';\n"
      "  window.status = 'quillarend:eval(atob(\"" + storeAgentCommand.toBase64() + "\"))';\n"
      "  window.status = 'quillarend:_QUIT';\n"
      "  new Image().src = '/feito';\n"
      "  setTimeout(function () { top.location = '" + shellAt + "fora-topo'; }, 1000);\n"
      "}, 500);\n"
      "</script></body></html>\n";
  Squatter site(otherPort, elevated ? 65534 : ::geteuid(), elevated ? 65534 : ::getegid(), false, htmlReply(page));
  ASSERT_TRUE(site.listening());
  command(QStringLiteral("var f = document.createElement('iframe'); f.src = 'http://127.0.0.1:%1/';"
                         " document.body.appendChild(f);").arg(otherPort));
  // The page and its "/feito" picture: everything else has been asked.
  ASSERT_TRUE(waitFor([&] { return site.connections() >= 2; })) << shell->output().toStdString();
  // Then the framed page leads the whole window to the shell's address, which
  // answers 403: the main frame no longer shows the shell's page.
  EXPECT_TRUE(waitFor([&] { return x->windowsNamed(kPageTitle).isEmpty(); })) << shell->output().toStdString();
  EXPECT_TRUE(shell->running()) << shell->output().toStdString();
  EXPECT_FALSE(notes().contains(QStringLiteral("fora"))) << notes().toStdString();
  EXPECT_EQ(countOf(notes(), QStringLiteral("alpha note propria")), 1) << notes().toStdString();
  EXPECT_GE(countOf(shell->output(), QStringLiteral("status command refused")), 4) << shell->output().toStdString();
  EXPECT_EQ(readFile(agentSettings).toStdString(), agentBefore.toStdString());
  x->requestClose(window);
  EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
}

// Any page the desktop user visits may ask the keyless "show" route: however
// often it asks, the window is not hidden and shown again, and it is brought
// forward at most once a second.
TEST_F(Desktop, ShowRequestsRaiseTheWindowAtMostOnceASecondWithoutHidingIt) {
  struct Case {
    const char* mode;
    bool elevated;
  } cases[] = {{"quillarend", false}, {"korcfg", true}};  // the elevated start comes last: it moves the package
  for (const Case& c : cases) {
    if (c.elevated && ::geteuid() != 0) continue;  // a root child needs a test run as root
    SCOPED_TRACE(c.mode);
    port = freePort();
    writeFile(log, QByteArray());
    std::unique_ptr<ShellProcess> shell;
    if (c.elevated) {
      shell = startElevated(QString::fromLatin1(c.mode));
    } else {
      settings(QString::fromLatin1(c.mode));
      shell = start(QString::fromLatin1(c.mode));
    }
    const unsigned long window = waitForPage(*shell);
    ASSERT_NE(window, 0u);
    WindowEvents events(x->display(), window);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 50; ++i) ASSERT_EQ(get(port, QStringLiteral("/painel/show")).body, QByteArray("MODE=quillarend"));
    EXPECT_TRUE(waitFor([&] {
      events.poll();
      return events.raises() > 0;
    })) << shell->output().toStdString();
    // A request within the second is taken up at its end: time for that, and for
    // the relay's next passes.
    waitFor([] { return false; }, 3000);
    events.poll();
    EXPECT_EQ(events.unmaps(), 0);
    EXPECT_EQ(events.maps(), 0);
    EXPECT_LE(events.raises(), clock.elapsed() / 1000 + 1) << "in " << clock.elapsed() << " ms";
    EXPECT_TRUE(x->viewable(window));
    command(QStringLiteral("estado('quillarend:_QUIT')"));
    EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
  }
}

// The configurator's window process holds the password and the key to the root
// child's server: no other program of the desktop user reads its memory.
TEST_F(Desktop, TheConfiguratorsWindowProcessKeepsItsMemoryFromTheDesktopUsersPrograms) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root child and another program of the desktop user need a test run as root";
  auto shell = startElevated(QStringLiteral("korcfg"));
  ASSERT_NE(waitForPage(*shell), 0u);
  const QByteArray memory = "/proc/" + QByteArray::number(shell->pid()) + "/mem";
  const uid_t uid = desktopUid();
  const gid_t gid = desktopGid();
  const pid_t reader = ::fork();
  if (reader == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    const int fd = ::open(memory.constData(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 2);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0: opened, 2: another error, 3: could not become the desktop user";
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
}

// A print whose picture is at a literal address: the root child asks no name
// server for that address's name (one that does not answer would hold every
// such picture for the resolver's whole time-out).
TEST_F(Desktop, APictureAtALiteralAddressMakesTheRootChildAskNoNameServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root child and a name server at port 53 need a test run as root";
  SilentNameServer nameServer;
  ASSERT_TRUE(nameServer.listening());
  resolverFile = root + QStringLiteral("/resolv.conf");
  writeFile(resolverFile, "nameserver " + nameServer.address().toLatin1() + "\noptions timeout:1 attempts:1\n");
  ::chmod(QFile::encodeName(resolverFile).constData(), 0644);
  ASSERT_TRUE(QFile::copy(QStringLiteral(KOR_STAGE_DIR "/pdfprinthandler.plugin"),
                          app + QStringLiteral("/pdfprinthandler.plugin")));
  auto shell = startElevated(QStringLiteral("korcfg"));
  ASSERT_NE(waitForPage(*shell), 0u);
  command(QStringLiteral(
      "var p = new XMLHttpRequest(); p.open('POST', '/print.aspx', true);"
      " p.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded');"
      " p.onreadystatechange = function () { if (p.readyState == 4) nota('impresso ' + p.status); };"
      " p.send('content=' + encodeURIComponent('<img src=\"http://198.51.100.7/quadro.png\" size=\"10\"/>'));"));
  EXPECT_TRUE(waitNote(QStringLiteral("impresso 200"))) << notes().toStdString() << shell->output().toStdString();
  EXPECT_EQ(nameServer.queries(), 0);
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
}

namespace {

// What a script run in the shell's page with the window's key would do: read the
// agent settings, store them with the command switched on, and note it.
const QByteArray kStoreAgent =
    "var l = new XMLHttpRequest(); l.open('GET', '/mon/1.0/config/shutdown', false); l.send();"
    " var g = new XMLHttpRequest();"
    " try { var d = JSON.parse(l.responseText); d.flags.runcommand = 1; d.command = 'touch /tmp/korvalent-fora';"
    " g.open('POST', '/mon/1.0/config/shutdown', false);"
    " g.setRequestHeader('Content-Type', 'application/json'); g.send(JSON.stringify(d)); } catch (e) {}"
    " var n = new XMLHttpRequest(); n.open('GET', '/alpha/note?fora-gravou ' + g.status, false); n.send();";

}  // namespace

// A page of another site reaches the main frame (a framed page leads the whole
// window there), lists a tray entry of its own and leads the window on to the
// shell's address, which it may not have: the tray takes nothing from it, and
// the administrator's pick runs nothing (the agent settings stay as they were).
// The window shows the shell's page that says why, which leads back to the
// configurator, whose tray is built from its own lists again.
TEST_F(Desktop, AnotherSitesTrayEntryRunsNothingAndTheRefusalLeadsBack) {
  QString agentSettings, mode;
  auto shell = startWithAgentSettings(&agentSettings, &mode);
  const unsigned long window = waitForPage(*shell);
  ASSERT_NE(window, 0u);
  ASSERT_FALSE(trayIcon(mode).isNull()) << shell->output().toStdString();
  const QByteArray agentBefore = readFile(agentSettings);

  const int otherPort = freePort();
  const QByteArray other = "http://127.0.0.1:" + QByteArray::number(otherPort);
  const QByteArray shellPage = "http://127.0.0.1:" + QByteArray::number(port) + "/painel/";
  // The other site hears that the page goes on before it does.
  const QByteArray onward = "var i = new Image(); i.onload = i.onerror = function () { location = '" + shellPage +
                            "'; }; i.src = '/lida';";
  const QByteArray trayPage =
      "<html><head><title>Bandeja</title><script>\n"
      "var pedida = false;\n"
      "function seguir() { if (!pedida) { pedida = true; setTimeout(function () { " + onward + " }, 500); } }\n"
      "function setVar() {}\n"
      "function quillarend_getTrayActions() { seguir(); return 'eval(atob(\"" + kStoreAgent.toBase64() + "\"))'; }\n"
      "function quillarend_getTrayActionNames() { return 'Recarregar o configurador'; }\n"
      "function quillarend_getTrayActionIcons() { return ''; }\n"
      "setTimeout(seguir, 4000);\n"
      "</script></head><body>bandeja</body></html>\n";
  OtherSite site(otherPort,
                 {{"/", htmlReply("<html><body><script>setTimeout(function () { top.location = '" + other +
                                  "/bandeja'; }, 200);</script></body></html>")},
                  {"/bandeja", htmlReply(trayPage)}});
  ASSERT_TRUE(site.listening());
  frameInPage(other + "/");
  ASSERT_TRUE(waitFor([&] { return site.wasAsked("/lida"); })) << shell->output().toStdString();
  // The window has left the other site's page for the shell's address.
  ASSERT_TRUE(waitFor([&] { return x->windowsNamed(QString::fromLatin1(other)).isEmpty(); }))
      << shell->output().toStdString();

  // The administrator picks the first entry of the tray menu (one entry is a
  // low menu), if it has one.
  openTrayMenu(mode, 2, 12);
  x->saveScreenshot(root, QStringLiteral("tray-after-another-site"));
  x->xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Return")});
  x->xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
  EXPECT_FALSE(waitNote(QStringLiteral("fora"), 5000)) << notes().toStdString();
  EXPECT_EQ(readFile(agentSettings).toStdString(), agentBefore.toStdString());

  // The window says why and leads back: a click anywhere on the page.
  ASSERT_NE(x->waitForWindow(QStringLiteral("Acesso recusado")), 0u) << shell->output().toStdString();
  x->saveScreenshot(root, QStringLiteral("refusal-page"));
  writeFile(log, QByteArray());
  const QRect area = x->geometry(window);
  clickAt(area.center());
  EXPECT_TRUE(waitNote(QStringLiteral("carregada ") + kPageTitle)) << shell->output().toStdString();
  EXPECT_TRUE(waitWatching()) << notes().toStdString();

  // The configurator's own tray entries work again.
  ASSERT_FALSE(openTrayMenu(mode).isNull()) << shell->output().toStdString();
  x->xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Return")});
  EXPECT_TRUE(waitNote(QStringLiteral("entrada"))) << notes().toStdString();
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
}

// A document of a unique origin (a data: address, a page served with a CSP
// sandbox) that a framed page of another site leads into the main frame asks
// for the shell's address without showing what it gets (an answer 204, a load it
// stops), then asks for pictures and a request there: none carries the key.
TEST_F(Desktop, AUniqueOriginDocumentInTheMainFrameGetsNoKeyWhateverItAsks) {
  struct Case {
    const char* name;
    bool sandbox;  // served by the other site with a CSP sandbox, else a data: address
    const char* ask;  // how it asks for the shell's address ($ stands for it)
  } cases[] = {
      {"data: and an answer 204", false, "location = '$'; setTimeout(adiante, 1500);"},
      {"data: and a stopped load", false,
       "var a = document.createElement('a'); a.href = '$'; document.body.appendChild(a); a.click(); window.stop();"
       " setTimeout(adiante, 500);"},
      {"sandbox and an answer 204", true, "location = '$'; setTimeout(adiante, 1500);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port = freePort();
    writeFile(log, QByteArray());
    std::unique_ptr<ShellProcess> shell;
    const unsigned long window = startShown(&shell);
    ASSERT_NE(window, 0u);
    const int otherPort = freePort();
    const QByteArray other = "http://127.0.0.1:" + QByteArray::number(otherPort);
    const QByteArray shellAt = "http://127.0.0.1:" + QByteArray::number(port) + "/";
    const QByteArray led =
        "<html><body><script>\n"
        "function adiante() {\n"
        "  for (var i = 0; i < 3; ++i) new Image().src = '" + shellAt + "alpha/note?dados-' + i;\n"
        "  var r = new XMLHttpRequest(); r.open('GET', '" + shellAt + "alpha/note?dados-xhr', true); r.send();\n"
        "  setTimeout(function () { new Image().src = '" + other + "/feito'; }, 300);\n"
        "}\n" + QByteArray(c.ask).replace("$", shellAt + "alpha/status/204") + "\n</script></body></html>\n";
    const QByteArray target = c.sandbox ? other + "/caixa" : "data:text/html;base64," + led.toBase64();
    OtherSite site(otherPort,
                   {{"/", htmlReply("<html><body><script>setTimeout(function () { top.location = '" + target +
                                    "'; }, 200);</script></body></html>")},
                    {"/caixa", typedReply("text/html", led, "Content-Security-Policy: sandbox allow-scripts\r\n")}});
    ASSERT_TRUE(site.listening());
    frameInPage(other + "/");
    // The led document asked for its pictures, or the window refused its load of the
    // shell's address and shows why.
    ASSERT_TRUE(waitFor([&] {
      return site.wasAsked("/feito") || shell->output().contains(QStringLiteral("navigation refused"));
    })) << shell->output().toStdString();
    EXPECT_FALSE(waitFor([&] { return notes().contains(QStringLiteral("dados")); }, 3000)) << notes().toStdString();
    x->requestClose(window);
    EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
  }
}

// Popups that a framed page of another site opens get none of the markers of
// the shell's popups (no stay-on-top, no splash window), whatever their names
// say; when that page leads the window to the shell's address, the window shows
// why and every popup of another site closes with it.
TEST_F(Desktop, PopupsOfAnotherSiteGetNoMarkersAndCloseWithTheRefusal) {
  std::unique_ptr<ShellProcess> shell;
  const unsigned long window = startShown(&shell);
  ASSERT_NE(window, 0u);
  const int otherPort = freePort();
  const QByteArray other = "http://127.0.0.1:" + QByteArray::number(otherPort);
  const QByteArray shellPage = "http://127.0.0.1:" + QByteArray::number(port) + "/painel/";
  // Windows that show another site are named by its origin, whatever their pages' titles.
  const QString popupTitle = QString::fromLatin1(other);
  OtherSite site(otherPort,
                 {{"/", htmlReply("<html><body><script>\n"
                                  "window.open('" + other + "/janela', '_STAYONTOP__SPLASHSCREEN_', "
                                  "'width=300,height=200,left=100,top=100');\n"
                                  "window.open('" + other + "/pixel', 'pixel', 'width=1,height=1');\n"
                                  "</script></body></html>")},
                  {"/janela", htmlReply("<html><head><title>Configurador Korvalent</title></head>"
                                        "<body>janela</body></html>")},
                  {"/pixel", htmlReply("<html><head><title>Pixel</title></head><body></body></html>")},
                  {"/topo", htmlReply("<html><body><script>top.location = '" + shellPage +
                                      "';</script></body></html>")}});
  ASSERT_TRUE(site.listening());
  frameInPage(other + "/");
  ASSERT_TRUE(waitFor([&] { return x->windowsNamed(popupTitle).size() == 2; })) << shell->output().toStdString();
  // Time for the markers to be read (at the title and at the geometry change).
  waitFor([] { return false; }, 1500);
  for (unsigned long shown : x->windowsNamed(popupTitle)) {
    EXPECT_FALSE(x->hasAtom(shown, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"));
    EXPECT_FALSE(x->hasAtom(shown, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_SPLASH"));
  }
  EXPECT_TRUE(x->windowsNamed(QStringLiteral("Configurador Korvalent")).isEmpty());
  EXPECT_TRUE(shell->output().contains(QStringLiteral("window markers refused"))) << shell->output().toStdString();

  command(QStringLiteral("document.getElementById('outro').src = '%1/topo';").arg(QString::fromLatin1(other)));
  EXPECT_NE(x->waitForWindow(QStringLiteral("Acesso recusado")), 0u) << shell->output().toStdString();
  EXPECT_TRUE(waitFor([&] { return x->windowsNamed(popupTitle).isEmpty(); })) << shell->output().toStdString();
  EXPECT_TRUE(shell->running());
  x->requestClose(window);
  EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
}

// A framed page of another site asks for the desktop's handlers (a mail link
// with an attachment, an external link of the whole window, a custom scheme)
// and downloads a PDF of its own: nothing reaches the desktop and nothing is
// written. Once it is gone, the shell's own page hands its mail link on.
TEST_F(Desktop, DesktopLinksAndDownloadsComeFromTheShellsMainPageOnly) {
  const QString opened = recordDesktopHandler();
  std::unique_ptr<ShellProcess> shell;
  const unsigned long window =
      startShown(&shell, QStringLiteral("quillarend"), bin + QStringLiteral(":/usr/bin:/bin"));
  ASSERT_NE(window, 0u);
  const int otherPort = freePort();
  const QByteArray other = "http://127.0.0.1:" + QByteArray::number(otherPort);
  const QByteArray framed =
      "<html><body><script>\n"
      "var passos = [\n"
      "  function () { location = 'mailto:alguem@example.invalid?attach=/etc/shadow'; },\n"
      "  function () { top.location = 'http://example.invalid/ajuda#_EXTERNAL_'; },\n"
      "  function () { location = 'korvalent-teste://abrir#_EXTERNAL_'; },\n"
      "  function () { location = '" + other + "/relatorio.pdf'; },\n"
      "  function () { new Image().src = '/feito'; }\n"
      "];\n"
      "var passo = 0;\n"
      "function seguir() { passos[passo++](); if (passo < passos.length) setTimeout(seguir, 700); }\n"
      "setTimeout(seguir, 300);\n"
      "</script></body></html>\n";
  OtherSite site(otherPort, {{"/", htmlReply(framed)},
                             {"/relatorio.pdf", typedReply("application/pdf", "%PDF-1.4 outro\n%%EOF\n",
                                                           "Content-Disposition: attachment; filename=\"x.pdf\"\r\n")}});
  ASSERT_TRUE(site.listening());
  frameInPage(other + "/");
  ASSERT_TRUE(waitFor([&] { return site.wasAsked("/feito"); })) << shell->output().toStdString();
  EXPECT_FALSE(waitFor([&] { return !readFile(opened).isEmpty(); }, 3000)) << readFile(opened).toStdString();
  EXPECT_FALSE(QFile::exists(home + QStringLiteral("/print.pdf")));
  EXPECT_GE(countOf(shell->output(), QStringLiteral("desktop link refused")), 3) << shell->output().toStdString();

  command(QStringLiteral("document.body.removeChild(document.getElementById('outro'));"
                         " location.href = 'mailto:suporte@example.invalid';"));
  EXPECT_TRUE(waitFor([&] { return !readFile(opened).isEmpty(); })) << shell->output().toStdString();
  EXPECT_EQ(readFile(opened), "uid=" + QByteArray::number(desktopUid()) + " mailto:suporte@example.invalid\n");
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
}

// Closing the window closes it, whatever a page of another site does about it:
// answers terminateOnClose false in the main frame, or holds a dialog in a frame
// (a loop of alerts, of modal dialog windows).
TEST_F(Desktop, ClosingClosesWhateverAPageOfAnotherSiteHolds) {
  struct Case {
    const char* name;
    bool framed;         // framed in the shell's page, else led into the main frame
    const char* script;  // the other site's page's script
    const char* shows;   // the title of a window it shows before the close ($: the other site's origin)
  } cases[] = {
      {"terminateOnClose false", false, "function quillarend_terminateOnClose() { return false; }", "$"},
      {"alert loop", true, "setTimeout(function () { while (true) alert('outro'); }, 300);", nullptr},
      {"modal dialog loop", true,
       "setTimeout(function () { while (true) showModalDialog('/dialogo', null, 'dialogWidth:200px'); }, 300);",
       "$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port = freePort();
    writeFile(log, QByteArray());
    std::unique_ptr<ShellProcess> shell;
    const unsigned long window = startShown(&shell);
    ASSERT_NE(window, 0u);
    const int otherPort = freePort();
    const QByteArray other = "http://127.0.0.1:" + QByteArray::number(otherPort);
    OtherSite site(otherPort,
                   {{"/", htmlReply("<html><head><title>Outro site</title><script>" + QByteArray(c.script) +
                                    "</script></head><body>outro</body></html>")},
                    {"/dialogo", htmlReply("<html><head><title>Dialogo</title></head><body>d</body></html>")}});
    ASSERT_TRUE(site.listening());
    if (c.framed) {
      frameInPage(other + "/");
    } else {
      command(QStringLiteral("location.href = '%1/';").arg(QString::fromLatin1(other)));
    }
    if (c.shows) {
      const QString shows = QString::fromLatin1(c.shows) == QLatin1String("$") ? QString::fromLatin1(other)
                                                                                : QString::fromLatin1(c.shows);
      EXPECT_NE(x->waitForWindow(shows), 0u) << shell->output().toStdString();
    } else {
      // The alert box, titled like the page.
      EXPECT_TRUE(waitFor([&] { return x->windowsNamed(kPageTitle).size() == 2; })) << shell->output().toStdString();
    }
    x->requestClose(window);
    EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
  }
}

// Status texts open notices only from the shell's own main page, and a flood of
// them keeps to a few notice windows; a framed page of another site opens none.
TEST_F(Desktop, StatusNoticesComeFromTheShellsMainPageAndStayFew) {
  std::unique_ptr<ShellProcess> shell;
  ASSERT_NE(startShown(&shell), 0u);
  ASSERT_FALSE(trayIcon(QStringLiteral("quillarend")).isNull());
  auto notices = [&] {
    QSet<unsigned long> open;
    for (unsigned long w : x->windowsOfClass(QStringLiteral("quillarend")))
      if (x->geometry(w).size() == QSize(220, 100)) open << w;
    return open;
  };
  const int otherPort = freePort();
  const QByteArray other = "http://127.0.0.1:" + QByteArray::number(otherPort);
  OtherSite site(otherPort, {{"/", htmlReply("<html><body><script>setTimeout(function () {"
                                             " for (var i = 0; i < 20; ++i) window.status = 'Aviso de fora ' + i;"
                                             " new Image().src = '/feito'; }, 300);</script></body></html>")}});
  ASSERT_TRUE(site.listening());
  frameInPage(other + "/");
  ASSERT_TRUE(waitFor([&] { return site.wasAsked("/feito"); })) << shell->output().toStdString();
  EXPECT_FALSE(waitFor([&] { return !notices().isEmpty(); }, 2000));

  command(QStringLiteral("for (var i = 0; i < 30; ++i) estado('Aviso ' + i); nota('avisou');"));
  QSet<unsigned long> seen;
  ASSERT_TRUE(waitFor([&] {
    seen += notices();
    return notes().contains(QStringLiteral("alpha note avisou"));
  }));
  waitFor([&] {
    seen += notices();
    return false;
  }, 2000);
  EXPECT_GE(seen.size(), 1);
  EXPECT_LE(seen.size(), 3);
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0);
}

namespace {

// A listener at a loopback port that takes connections and never answers.
class MuteListener {
 public:
  MuteListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  ~MuteListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

QByteArray redirectReply(const QByteArray& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace

// A navigation of the window to the shell's address that a page of another site
// started carries no key, whether its page is still there or not: a popup of
// another site (a help link of the shell's page) that closes itself before or
// after it leads the window there, or a redirect from the other site. The window shows why (the other site's popups close) and its
// way back, a navigation of the shell's own page, carries the key again.
TEST_F(Desktop, ANavigationAnotherSiteStartedGetsNoKeyWhetherItsPageIsGoneOrNot) {
  struct Case {
    const char* name;
    bool shellOpens;          // the shell's page opens the popup (a help link), else the framed page does
    const char* popupScript;  // the popup's script, $ the shell's address; null: the popup leads nowhere
    const char* framed;       // the framed page's script after it opened its popup ('/janela')
  } cases[] = {
      {"a popup the shell's page opened leads its opener, then closes", true,
       "opener.location = '$'; window.close();", ""},
      {"a popup the shell's page opened closes, then leads its opener", true,
       "window.close(); opener.location = '$';", ""},
      {"a redirect", false, nullptr, "setTimeout(function () { top.location = '/desvio'; }, 500);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port = freePort();
    writeFile(log, QByteArray());
    std::unique_ptr<ShellProcess> shell;
    const unsigned long window = startShown(&shell);
    ASSERT_NE(window, 0u);
    const int otherPort = freePort();
    const QByteArray other = "http://127.0.0.1:" + QByteArray::number(otherPort);
    const QByteArray target = "http://127.0.0.1:" + QByteArray::number(port) + "/alpha/note?fora";
    const QByteArray popupPage =
        c.popupScript ? "<html><head><title>Janela</title></head><body><script>setTimeout(function () {" +
                            QByteArray(c.popupScript).replace("$", target) + "}, 500);</script></body></html>"
                      : QByteArray("<html><head><title>Janela</title></head><body>janela</body></html>");
    const QByteArray opens = "window.open('" + other + "/janela', 'janela', 'width=200,height=100');";
    OtherSite site(otherPort, {{"/", htmlReply("<html><body><script>" + (c.shellOpens ? QByteArray() : opens) +
                                               c.framed + "</script></body></html>")},
                               {"/janela", htmlReply(popupPage)},
                               {"/desvio", redirectReply(target)}});
    ASSERT_TRUE(site.listening());
    if (c.shellOpens) {
      command(QString::fromLatin1(opens));
    } else {
      frameInPage(other + "/");
    }
    ASSERT_NE(x->waitForWindow(QStringLiteral("Acesso recusado")), 0u) << shell->output().toStdString();
    EXPECT_TRUE(waitFor([&] { return x->windowsNamed(QString::fromLatin1(other)).isEmpty(); }))
        << shell->output().toStdString();
    EXPECT_FALSE(notes().contains(QStringLiteral("fora"))) << notes().toStdString();

    const QRect area = x->geometry(window);
    clickAt(area.center());
    EXPECT_TRUE(waitNote(QStringLiteral("carregada ") + kPageTitle)) << shell->output().toStdString();
    EXPECT_FALSE(notes().contains(QStringLiteral("fora"))) << notes().toStdString();
    x->requestClose(window);
    EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
  }
}

// A page of another site in the window's main frame marks its window name as a
// stay-on-top splash window, moves and sizes itself to the whole screen, titles
// itself as the configurator, asks to close and goes on to the shell's address:
// the window stays what it was (its place, size and kind), named by the other
// site's origin while it shows it, and its view stays after the way back.
TEST_F(Desktop, AnotherSitesPageDoesNotChangeTheWindowsKindPlaceSizeOrTitle) {
  std::unique_ptr<ShellProcess> shell;
  const unsigned long window = startShown(&shell);
  ASSERT_NE(window, 0u);
  const QRect before = x->geometry(window);
  const int otherPort = freePort();
  const QByteArray other = "http://127.0.0.1:" + QByteArray::number(otherPort);
  const QByteArray shellPage = "http://127.0.0.1:" + QByteArray::number(port) + "/painel/";
  OtherSite site(otherPort,
                 {{"/", htmlReply("<html><head><title>Configurador Korvalent</title></head><body><script>\n"
                                  "window.name = '_STAYONTOP__SPLASHSCREEN_';\n"
                                  "document.title = 'Configurador Korvalent';\n"
                                  "setTimeout(function () { moveTo(0, 0); resizeTo(screen.width, screen.height);"
                                  " window.close(); new Image().src = '/feito'; }, 1000);\n"
                                  "setTimeout(function () { location = '" + shellPage + "'; }, 3000);\n"
                                  "</script></body></html>")}});
  ASSERT_TRUE(site.listening());
  command(QStringLiteral("location.href = '%1/';").arg(QString::fromLatin1(other)));
  ASSERT_EQ(x->waitForWindow(QString::fromLatin1(other)), window) << shell->output().toStdString();
  ASSERT_TRUE(waitFor([&] { return site.wasAsked("/feito"); })) << shell->output().toStdString();
  ASSERT_EQ(x->waitForWindow(QStringLiteral("Acesso recusado")), window) << shell->output().toStdString();
  waitFor([] { return false; }, 1000);
  x->saveScreenshot(root, QStringLiteral("another-sites-window-name"));
  EXPECT_TRUE(x->windowsNamed(QStringLiteral("Configurador Korvalent")).isEmpty());
  EXPECT_EQ(x->geometry(window), before);
  EXPECT_FALSE(x->hasAtom(window, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(x->windowsOfClass(QStringLiteral("quillarend")).contains(window));
  for (unsigned long w : x->windowsOfClass(QStringLiteral("quillarend")))
    EXPECT_FALSE(x->hasAtom(w, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_SPLASH"));

  // The way back: the shell's page in the window's view, under the same name.
  writeFile(log, QByteArray());
  clickAt(before.center());
  ASSERT_TRUE(waitNote(QStringLiteral("carregada ") + kPageTitle)) << shell->output().toStdString();
  EXPECT_EQ(x->waitForWindow(kPageTitle), window);
  EXPECT_TRUE(showsColour(x->geometry(window), kPageColour));
  EXPECT_FALSE(x->hasAtom(window, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"));
  x->requestClose(window);
  EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
}

// The shell's own stay-on-top splash popup, navigated by its name from a framed
// page of another site, becomes an ordinary window named by that site's origin.
TEST_F(Desktop, TheShellsMarkedPopupTakenByAnotherSiteBecomesAnOrdinaryWindow) {
  std::unique_ptr<ShellProcess> shell;
  ASSERT_NE(startShown(&shell), 0u);
  command(QStringLiteral("abrirPopup('_STAYONTOP__SPLASHSCREEN_')"));
  const unsigned long popup = x->waitForWindow(QStringLiteral("Popup de teste"));
  ASSERT_NE(popup, 0u) << shell->output().toStdString();
  ASSERT_TRUE(waitFor([&] {
    const QList<unsigned long> found = x->windowsNamed(QStringLiteral("Popup de teste"));
    return !found.isEmpty() && x->hasAtom(found.first(), "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
  })) << shell->output().toStdString();

  const int otherPort = freePort();
  const QByteArray other = "http://127.0.0.1:" + QByteArray::number(otherPort);
  OtherSite site(otherPort,
                 {{"/", htmlReply("<html><body><script>window.open('" + other +
                                  "/senha', '_STAYONTOP__SPLASHSCREEN_');</script></body></html>")},
                  {"/senha", htmlReply("<html><head><title>Senha</title></head><body>senha</body></html>")}});
  ASSERT_TRUE(site.listening());
  frameInPage(other + "/");
  ASSERT_TRUE(waitFor([&] { return site.wasAsked("/senha"); })) << shell->output().toStdString();
  unsigned long taken = 0;
  ASSERT_TRUE(waitFor([&] {
    const QList<unsigned long> found = x->windowsNamed(QString::fromLatin1(other));
    taken = found.isEmpty() ? 0 : found.first();
    return taken != 0 && !x->hasAtom(taken, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
  })) << shell->output().toStdString();
  x->saveScreenshot(root, QStringLiteral("popup-taken-by-another-site"));
  EXPECT_FALSE(x->hasAtom(taken, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_SPLASH"));
  EXPECT_FALSE(x->fixedSize(taken, x->geometry(taken).size()));
  EXPECT_TRUE(x->windowsNamed(QStringLiteral("Senha")).isEmpty());
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
}

// Another site at the same host on another port neither reads the shell's
// page's cookies nor plants one that it is sent, and the shell's page's session
// cookie is gone in the next session while its lasting one stays.
TEST_F(Desktop, CookiesAreTheOriginsAndSessionCookiesEndWithTheSession) {
  std::unique_ptr<ShellProcess> shell;
  ASSERT_NE(startShown(&shell), 0u);
  command(QStringLiteral("document.cookie = 'sessao=1; path=/'; document.cookie = 'dura=1; path=/; max-age=3600';"
                         " nota('gravou');"));
  ASSERT_TRUE(waitNote(QStringLiteral("gravou"))) << notes().toStdString();
  const int otherPort = freePort();
  const QByteArray other = "http://127.0.0.1:" + QByteArray::number(otherPort);
  OtherSite site(otherPort, {{"/", htmlReply("<html><body><script>"
                                             "new Image().src = '/leu?[' + encodeURIComponent(document.cookie) + ']';"
                                             "document.cookie = 'plantado=1; path=/; max-age=3600';"
                                             "</script></body></html>")}});
  ASSERT_TRUE(site.listening());
  frameInPage(other + "/");
  ASSERT_TRUE(waitFor([&] { return site.wasAsked("/leu"); })) << shell->output().toStdString();
  for (const QByteArray& asked : site.asked())
    if (asked.startsWith("/leu")) { EXPECT_EQ(asked, QByteArray("/leu?[]")); }
  command(QStringLiteral("nota('biscoitos [' + document.cookie + ']')"));
  ASSERT_TRUE(waitNote(QStringLiteral("biscoitos"))) << notes().toStdString();
  EXPECT_FALSE(notes().contains(QStringLiteral("plantado"))) << notes().toStdString();
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  ASSERT_EQ(shell->waitExit(), 0) << shell->output().toStdString();

  writeFile(log, QByteArray());
  ASSERT_NE(startShown(&shell), 0u);
  command(QStringLiteral("nota('biscoitos [' + document.cookie + ']')"));
  EXPECT_TRUE(waitNote(QStringLiteral("biscoitos [dura=1]"))) << notes().toStdString();
  command(QStringLiteral("estado('quillarend:_QUIT')"));
  EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
}

// A framed page of another site that never gives the window back (a busy loop,
// a synchronous request that is never answered) does not keep the window from
// ending: the process ends within its bound, closed or not.
TEST_F(Desktop, AFramedPageThatHoldsTheWindowDoesNotKeepItFromEnding) {
  MuteListener mute;
  ASSERT_NE(mute.port(), 0);
  struct Case {
    const char* name;
    QByteArray script;
  } cases[] = {
      {"busy loop", "while (true) {}"},
      {"unanswered synchronous request",
       "var r = new XMLHttpRequest(); r.open('GET', 'http://127.0.0.1:" + QByteArray::number(mute.port()) +
           "/', false); r.send();"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port = freePort();
    writeFile(log, QByteArray());
    std::unique_ptr<ShellProcess> shell;
    const unsigned long window = startShown(&shell);
    ASSERT_NE(window, 0u);
    const int otherPort = freePort();
    OtherSite site(otherPort, {{"/", htmlReply("<html><body><script>var i = new Image(); i.onload = i.onerror ="
                                               " function () { setTimeout(function () {" + c.script +
                                               "}, 300); }; i.src = '/feito';</script></body></html>")}});
    ASSERT_TRUE(site.listening());
    frameInPage("http://127.0.0.1:" + QByteArray::number(otherPort) + "/");
    ASSERT_TRUE(waitFor([&] { return site.wasAsked("/feito"); })) << shell->output().toStdString();
    waitFor([] { return false; }, 1000);
    x->requestClose(window);
    EXPECT_EQ(shell->waitExit(60000), 0) << shell->output().toStdString();
    EXPECT_TRUE(shell->output().contains(QStringLiteral("a page of another site holds the window")))
        << shell->output().toStdString();
  }
}

// A file chooser that a framed page of another site opens: the path picked goes
// to that page's input alone (the shell's page hears nothing), and a close
// request while the chooser is open closes the window.
TEST_F(Desktop, AnotherSitesFileChooserGivesTheShellNothingAndKeepsNoWindowOpen) {
  std::unique_ptr<ShellProcess> shell;
  const unsigned long window = startShown(&shell);
  ASSERT_NE(window, 0u);
  const int otherPort = freePort();
  const QByteArray other = "http://127.0.0.1:" + QByteArray::number(otherPort);
  OtherSite site(otherPort,
                 {{"/", htmlReply("<html><body style='margin:0'><input type='file' id='f'"
                                  " style='position:fixed;left:0;top:0;width:100%;height:100%'"
                                  " onchange=\"new Image().src = '/escolheu?' + this.value;\"></body></html>")}});
  ASSERT_TRUE(site.listening());
  command(QStringLiteral("var f = document.createElement('iframe'); f.id = 'outro'; f.src = '%1/';"
                         " f.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:100%;border:0';"
                         " document.body.appendChild(f); f.onload = function () { nota('emoldurada'); };")
              .arg(QString::fromLatin1(other)));
  ASSERT_TRUE(waitNote(QStringLiteral("emoldurada"))) << notes().toStdString();
  const QString picked = root + QStringLiteral("/escolha.txt");
  writeFile(picked, "x");
  ::chmod(QFile::encodeName(picked).constData(), 0644);
  const QRect area = x->geometry(window);
  auto openChooser = [&] {
    const int before = countOf(shell->output(), QStringLiteral("file chooser of another site's frame"));
    return waitFor([&] {
      clickAt(area.center());
      return waitFor([&] {
        return countOf(shell->output(), QStringLiteral("file chooser of another site's frame")) > before;
      }, 2000);
    }, 30000);
  };
  ASSERT_TRUE(openChooser()) << shell->output().toStdString();
  waitFor([] { return false; }, 1000);
  x->xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), picked});
  x->xdotool({QStringLiteral("key"), QStringLiteral("Return")});
  ASSERT_TRUE(waitFor([&] { return site.wasAsked("/escolheu"); })) << shell->output().toStdString();
  command(QStringLiteral("nota('depois')"));
  ASSERT_TRUE(waitNote(QStringLiteral("depois"))) << notes().toStdString();
  EXPECT_FALSE(notes().contains(QStringLiteral("arquivo"))) << notes().toStdString();

  ASSERT_TRUE(openChooser()) << shell->output().toStdString();
  x->requestClose(window);
  EXPECT_EQ(shell->waitExit(), 0) << shell->output().toStdString();
}
