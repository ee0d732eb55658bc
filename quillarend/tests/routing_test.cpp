// Request routing of the shell, in-process: a host over a temporary program
// directory with a package, test plug-ins and a server on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include "qhttpserver.h"
#include "shell_helper.h"
#include "shellhost.h"

using namespace qltest;

namespace {

// Opens set-up calls of the host to the tests, connects its routes to a real server and records
// what the host reports, so that a test can look at it afterwards.
class TestHost : public ShellHost {
 public:
  explicit TestHost(const QString& appDir) : ShellHost(appDir, QStringLiteral("korbat")) {}

  using ShellHost::initPackage;
  using ShellHost::windowKey;

  // A request goes through two steps: routePreHandle on newRequest, then route on endRequest. The
  // lambdas have no context object, so they run directly in the thread that emits the signal.
  bool serve() {
    QObject::connect(&server, &QHttpServer::newRequest,
                     [this](QHttpRequest* r, QHttpResponse*) { routePreHandle(r); });
    QObject::connect(&server, &QHttpServer::endRequest,
                     [this](QHttpRequest* r, QHttpResponse* resp) { route(r, resp); });
    // Port 0 lets the system choose a free port; port() tells which one after this call.
    return server.listen(QHostAddress::LocalHost, 0);
  }
  int port() const { return server.serverPort(); }

  int shows = 0;
  QString title;
  QString stop;

 protected:
  void applyPackageTitle(const QString& t) override { title = t; }
  void reportPluginStop(const QString& m) override { stop = m; }
  void showRequested() override { ++shows; }
  // The show request is expected to answer with the first of these lines, inst.inf with both: 15 +
  // 1 + 10 = 26 bytes.
  QString instInfoText() const override { return QStringLiteral("MODE=quillarend\nEXE=korbat"); }

 private:
  // As a member of the derived class it is destroyed before the ShellHost part, whose routes its
  // lambdas call.
  QHttpServer server;
};

// Builds a new program directory, package and running host for each test, so a test may change
// modes or counters without touching the next one.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    // Others may pass the test's directory, as they may pass a program directory's parents.
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    app = dir.filePath(QStringLiteral("app"));
    // Lies beside the program directory, not in it: what is served from here can come from the
    // package alone.
    const QString src = dir.filePath(QStringLiteral("src"));
    writeFile(src + "/index.html", "<p>root</p>");
    // The @@ marks are replaced by the test plug-ins, which shows whether a reply went through
    // them.
    writeFile(src + "/painel/index.html", "<p>painel @@alpha@@ @@beta@@</p>");
    writeFile(src + "/painel/logo.png", "PNG");
    writeFile(src + "/painel/doc.pdf", "PDF");
    writeFile(src + "/painel/a.gif", "GIF");
    writeFile(src + "/painel/b.jpg", "JPG");
    writeFile(src + "/painel/c.htm", "HTM");
    writeFile(src + "/painel/app.js", "JS @@alpha@@");
    writeFile(src + "/painel/page.html", "page");
    writeFile(src + "/painel/target.html", "target");
    writeFile(src + "/painel/cached.html", "cached @@alpha@@");
    // Packed below under a name with a capital letter, which no request is expected to reach.
    writeFile(dir.filePath(QStringLiteral("upper")), "upper entry");
    QDir().mkpath(app);
    ASSERT_TRUE(narpack({app + "/wapp.nar", src, "painel/Mixed.html=" + dir.filePath(QStringLiteral("upper"))}));
    writeFile(app + "/loose.txt", "loose file");
    // With mode 0600 this file is closed to others, unlike loose.txt; the server's own user could
    // read it.
    writeFile(app + "/secret.txt", "root only");
    ::chmod(QFile::encodeName(app + "/secret.txt").constData(), 0600);
    // Three files of the same mode 0644, so what tells them apart is the directories above. inner
    // is open itself but lies in closed, which has mode 0700.
    for (const char* name : {"/closed/open.txt", "/closed/inner/open.txt", "/reachable/open.txt"}) {
      writeFile(app + name, "open file");
      ::chmod(QFile::encodeName(app + name).constData(), 0644);
    }
    ::chmod(QFile::encodeName(app + "/closed/inner").constData(), 0755);
    ::chmod(QFile::encodeName(app + "/closed").constData(), 0700);
    ::chmod(QFile::encodeName(app + "/reachable").constData(), 0755);
    writeFile(dir.filePath(QStringLiteral("outside.txt")), "outside");
    // The link lies inside the program directory and its target outside, so following it would
    // leave the directory.
    QFile::link(dir.filePath(QStringLiteral("outside.txt")), app + "/link.txt");
    // The file names differ from the plug-ins' names, and neither ends in .so. In alphabetical
    // order testalpha comes first.
    ASSERT_TRUE(installPlugin(QStringLiteral("testalpha"), app, QStringLiteral("a.plugin")));
    ASSERT_TRUE(installPlugin(QStringLiteral("testbeta"), app, QStringLiteral("b.handler")));
    host = std::make_unique<TestHost>(app);
    // Has to be set before initPackage. The list mixes a name in capitals, one behind a blank, one
    // that is not in the package and an empty one at the end; none of them may make the start
    // fail.
    host->config.insert(QStringLiteral("SUPER_CACHE"), QStringLiteral("PAINEL/CACHED.HTML, painel/logo.png,nothere,"));
    ASSERT_TRUE(host->initPackage());
    ASSERT_TRUE(host->serve());
  }

  QTemporaryDir dir;
  QString app;
  // Declared after dir, so the host is gone before the directory is removed.
  std::unique_ptr<TestHost> host;
};

}  // namespace

TEST_F(Routing, ServesPackageEntriesWithTheirTypes) {
  struct Case {
    const char* path;
    int status;
    QByteArray body;
    // An empty string expects a reply without a content type.
    QString type;
  } cases[] = {
      {"/", 200, "<p>root</p>", QStringLiteral("text/html")},
      {"/PAINEL/", 200, "<p>painel alpha-was-here beta-was-here</p>", QStringLiteral("text/html")},
      {"/painel/logo.png", 200, "PNG", QStringLiteral("image/png")},  // " painel/logo.png" is no cache name
      {"/painel/cached.html", 200, "cached @@alpha@@", QString()},  // preloaded: no type, no transform
      {"/painel/doc.pdf", 200, "PDF", QStringLiteral("application/pdf")},
      {"/painel/a.gif", 200, "GIF", QStringLiteral("image/gif")},
      {"/painel/b.jpg", 200, "JPG", QStringLiteral("image/jpeg")},
      {"/painel/c.htm", 200, "HTM", QStringLiteral("text/html")},
      {"/painel/app.js", 200, "JS alpha-was-here", QString()},
      {"/painel/Mixed.html", 404, "File not found", QStringLiteral("text/plain")},
      {"/painel/page@alpha@beta.html", 200, "page", QStringLiteral("text/html")},
      {"/painel/./sub/../page.html", 200, "page", QStringLiteral("text/html")},
      {"/loose.txt", 200, "loose file", QString()},
      {"/nothing.html", 404, "File not found", QStringLiteral("text/plain")},
  };
  for (const Case& c : cases) {
    const HttpReply reply = get(host->port(), QString::fromLatin1(c.path), host->windowKey());
    ASSERT_TRUE(reply.ok) << c.path;
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    EXPECT_EQ(reply.header(QStringLiteral("Content-Type")), c.type) << c.path;
    // The length has to be that of the body after the plug-ins changed it: the painel page grows
    // from 32 to 42 bytes.
    EXPECT_EQ(reply.header(QStringLiteral("Content-Length")).toInt(), c.body.size()) << c.path;
  }
}

TEST_F(Routing, NotFoundReplyIsExact) {
  const HttpReply reply = get(host->port(), QStringLiteral("/missing"), host->windowKey());
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(reply.raw.startsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(reply.header(QStringLiteral("Keep-Alive")), QStringLiteral("timeout=5, max=99"));
  EXPECT_EQ(reply.header(QStringLiteral("Content-Length")), QStringLiteral("14"));
  EXPECT_EQ(reply.body, QByteArray("File not found"));
}

TEST_F(Routing, KeepsEveryPathInsideThePackageAndTheProgramDirectory) {
  // Climbing out is tried with plain dots, with percent-encoded dots in both cases and with a mix
  // of them; the last path goes through the symbolic link.
  const char* refused[] = {"/../../etc/passwd", "/painel/../../secret", "/%2e%2e/%2e%2e/etc/passwd",
                           "/a/%2E%2E/%2e%2E/../etc/passwd", "/link.txt"};
  for (const char* path : refused) {
    const HttpReply reply = get(host->port(), QString::fromLatin1(path), host->windowKey());
    ASSERT_TRUE(reply.ok) << path;
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, QByteArray("File not found")) << path;
  }
  // A file only the server's user may read is not handed out, nor one that
  // others may read but not reach (a directory on the way closed to them).
  for (const char* path : {"/secret.txt", "/closed/open.txt", "/closed/inner/open.txt"}) {
    const HttpReply secret = get(host->port(), QString::fromLatin1(path), host->windowKey());
    EXPECT_EQ(secret.status, 200) << path;
    EXPECT_TRUE(secret.body.isEmpty()) << path;
  }
  // The counterpart to /closed/open.txt: same content and file mode, but an open directory, so the
  // difference comes from the directory.
  EXPECT_EQ(get(host->port(), QStringLiteral("/reachable/open.txt"), host->windowKey()).body, QByteArray("open file"));
}

// The directories above the program directory are on the way too: a program
// directory inside a directory closed to others has nothing others may read.
TEST_F(Routing, ServesNoFileOfAProgramDirectoryInsideAClosedDirectory) {
  // The host is already running, so the new mode must count at the time of the request and not
  // just at the start.
  ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0700), 0);
  for (const char* path : {"/reachable/open.txt", "/loose.txt"}) {
    const HttpReply reply = get(host->port(), QString::fromLatin1(path), host->windowKey());
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_TRUE(reply.body.isEmpty()) << path << ": " << reply.body.toStdString();
  }
  // The package is no file others read through the directory: it is still served.
  EXPECT_EQ(get(host->port(), QStringLiteral("/"), host->windowKey()).body, QByteArray("<p>root</p>"));
}

TEST_F(Routing, AsksPluginsInLoadOrderWithTheRequestAsReceived) {
  EXPECT_EQ(get(host->port(), QStringLiteral("/claim"), host->windowKey()).body, QByteArray("alpha"));

  // Written by hand because get() sends neither other methods nor a body. The Content-Length of 5
  // matches "hello", which the plug-in reports back as size.
  const HttpReply echo = request(host->port(),
                                 "PATCH /beta/echo/A%20b?x=1 HTTP/1.1\r\nHost: localhost\r\n" + keyLine(host->windowKey()) +
                                     "Content-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(echo.ok);
  EXPECT_TRUE(echo.body.contains("name=beta\n"));
  EXPECT_TRUE(echo.body.contains("method=HTTP_PATCH\n"));
  // The path reaches the plug-in still encoded, %20 and not a blank, and without the query.
  EXPECT_TRUE(echo.body.contains("path=/beta/echo/A%20b\n"));
  EXPECT_TRUE(echo.body.contains("query=x=1\n"));
  EXPECT_TRUE(echo.body.contains("size=5\n"));
  EXPECT_EQ(echo.header(QStringLiteral("Content-Type")), QStringLiteral("text/plain"));
}

TEST_F(Routing, SendsTheShellsTextForAPluginReplyWithoutData) {
  struct Case {
    // The status the plug-in gives. 0 stands for none and is sent as 200; a status without a text
    // of its own gets the bare "[QL]".
    int status;
    QByteArray body;
  } cases[] = {{0, "[QL] OK"}, {200, "[QL] OK"}, {404, "[QL] File not found"},
               {500, "[QL] Internal server error"}, {418, "[QL]"}, {204, "[QL]"}};
  for (const Case& c : cases) {
    const HttpReply reply = get(host->port(), QStringLiteral("/alpha/status/%1").arg(c.status), host->windowKey());
    ASSERT_TRUE(reply.ok) << c.status;
    EXPECT_EQ(reply.status, c.status == 0 ? 200 : c.status);
    EXPECT_EQ(reply.body, c.body) << c.status;
    EXPECT_EQ(reply.header(QStringLiteral("Content-Length")).toInt(), c.body.size()) << c.status;
  }
}

TEST_F(Routing, SetsPluginHeaderLinesAsWritten) {
  const HttpReply reply = get(host->port(), QStringLiteral("/alpha/headers"), host->windowKey());
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, QByteArray("abc"));
  // Two blanks: the one that separates name and value, and one that belongs to the value.
  EXPECT_TRUE(reply.raw.contains("\r\nX-Spaced:  lead\r\n"));
  // The line is split at its first colon, so a later one stays in the value.
  EXPECT_EQ(reply.header(QStringLiteral("X-Plain")), QStringLiteral("a:b"));
  // A line without a colon, or with nothing in front of it, must not reach the reply.
  EXPECT_FALSE(reply.raw.contains("NoColonLine"));
  EXPECT_FALSE(reply.raw.contains("\r\n: leading"));
}

TEST_F(Routing, AnswersShowAndInstInfo) {
  // The path merely ends in "show", in a directory of the package, and still counts as a show
  // request.
  const HttpReply show = get(host->port(), QStringLiteral("/painel/slideshow"), host->windowKey());
  EXPECT_EQ(show.body, QByteArray("MODE=quillarend"));
  // The request passes both routing steps but may be counted once.
  EXPECT_EQ(host->shows, 1);
  const HttpReply inst = get(host->port(), QStringLiteral("/x/inst.inf"), host->windowKey());
  EXPECT_EQ(inst.body, QByteArray("MODE=quillarend\nEXE=korbat"));
  EXPECT_EQ(inst.header(QStringLiteral("Content-Length")), QStringLiteral("26"));
}

// The body is read and has no effect: the page comes back as for a GET.
TEST_F(Routing, ServesAPostForAPageLikeAGet) {
  const HttpReply reply =
      request(host->port(), "POST /index.html HTTP/1.1\r\nHost: localhost\r\n" + keyLine(host->windowKey()) +
                                  "Content-Length: 3\r\n\r\nabc");
  EXPECT_EQ(reply.body, QByteArray("<p>root</p>"));
}
