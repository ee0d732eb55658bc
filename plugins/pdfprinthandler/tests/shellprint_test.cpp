// The plug-in inside the real shell: the staged quillarend and
// pdfprinthandler.plugin copied into a temporary program directory, the shell
// started headless as a root child ("rsu") and asked over HTTP on loopback.
#include "pdfprint_helper.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "korinst.h"

namespace {

struct HttpAnswer {
  int status = 0;
  QByteArray head;
  QByteArray body;
};

// The window key of the shell started last: requests go as its window sends them.
QByteArray g_windowKey;

// One request on a fresh connection, with the window key after its first line;
// reads up to Content-Length or the end of the connection, waiting at most 60 s in all.
HttpAnswer Exchange(int port, QByteArray request) {
  HttpAnswer answer;
  if (!g_windowKey.isEmpty()) request.insert(request.indexOf("\r\n") + 2, "X-Quillarend-Key: " + g_windowKey + "\r\n");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return answer;
  }
  SendAll(fd, request);
  QByteArray received;
  QElapsedTimer clock;
  clock.start();
  int expected = -1;
  while (clock.elapsed() < 60000) {
    const int end = received.indexOf("\r\n\r\n");
    if (end >= 0 && expected < 0) {
      const QByteArray head = received.left(end).toLower();
      const int at = head.indexOf("content-length:");
      if (at >= 0) expected = end + 4 + head.mid(at + 15).split('\r').first().trimmed().toInt();
    }
    if (expected >= 0 && received.size() >= expected) break;
    if (ReceiveSome(fd, &received, 100) < 0) break;
  }
  ::close(fd);
  const int end = received.indexOf("\r\n\r\n");
  if (end < 0) return answer;
  answer.head = received.left(end);
  answer.body = received.mid(end + 4);
  answer.status = answer.head.split(' ').value(1).toInt();
  return answer;
}

class ShellPrint : public ::testing::Test {
 protected:
  // Prepares the program directory; each test starts the shell it needs.
  void SetUp() override {
    app_ = dir_.filePath("app");
    ASSERT_TRUE(QDir().mkpath(app_));
    ASSERT_TRUE(QFile::copy(KOR_STAGE_DIR "/quillarend", app_ + "/quillarend"));
    ASSERT_TRUE(QFile::copy(KOR_STAGE_DIR "/pdfprinthandler.plugin", app_ + "/pdfprinthandler.plugin"));
    const QString src = dir_.filePath("src");
    ASSERT_TRUE(QDir().mkpath(src));
    QFile page(src + "/index.html");
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("<html>relatorios</html>");
    page.close();
    ASSERT_EQ(QProcess::execute(KOR_STAGE_DIR "/narpack", {app_ + "/korvalent.nar", src}), 0);
    port_ = korinst::FreePort();
    QFile settings(app_ + "/quillarend.cfg");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("[HTTP]\nPORT=" + QByteArray::number(port_) + "\n");
    settings.close();
  }

  // Plain mode (no arguments): the shell is a GUI application with its own
  // server. "rsu": the headless root child of the elevated modes.
  void StartShell(const QStringList& arguments) {
    output_ = dir_.filePath("shell-output.txt");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // The plain shell keeps its window's key to itself but for this test seam; the
    // root child names it on its "[BROW]" line.
    const QString keyFile = dir_.filePath("window-key");
    QFile::remove(keyFile);
    environment.insert("QUILLAREND_KEY_FILE", keyFile);
    g_windowKey.clear();
    shell_.setProcessEnvironment(environment);
    shell_.setWorkingDirectory(app_);
    shell_.setStandardInputFile(QProcess::nullDevice());
    shell_.setProcessChannelMode(QProcess::MergedChannels);
    shell_.setStandardOutputFile(output_);
    // Started by root the shell always runs headless; the plain path needs a normal user.
    if (::geteuid() == 0 && arguments.isEmpty()) {
      const QString home = dir_.filePath("home");
      QDir().mkpath(home);
      // The folders become nobody's, not open to everyone: a shell takes no
      // package from where users other than root and itself could change it.
      const passwd* nobody = ::getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      for (const QString& path : {dir_.path(), app_, home})
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid), 0);
      environment.insert("HOME", home);
      shell_.setProcessEnvironment(environment);
      shell_.start("setpriv", QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                          app_ + "/quillarend"});
    } else {
      shell_.start(app_ + "/quillarend", arguments);
    }
    // Generous: the shell starts many times slower in a sanitizer build on a busy machine.
    ASSERT_TRUE(shell_.waitForStarted(120000));
    QElapsedTimer clock;
    clock.start();
    while (g_windowKey.isEmpty() && clock.elapsed() < 120000) {
      QFile key(keyFile);
      if (key.open(QIODevice::ReadOnly)) g_windowKey = key.readAll();
      const QString out = Output();
      const int brow = out.indexOf("[BROW]");
      if (brow >= 0) g_windowKey = out.mid(brow, out.indexOf('\n', brow) - brow).section('"', 3, 3).toLatin1();
      if (g_windowKey.size() < 64) g_windowKey.clear();
      QThread::msleep(50);
    }
    ASSERT_FALSE(g_windowKey.isEmpty()) << Output().toStdString();
    bool serving = false;
    while (!(serving = Exchange(port_, "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n").status == 200) &&
           clock.elapsed() < 120000) {
      QThread::msleep(50);
    }
    ASSERT_TRUE(serving) << Output().toStdString();
  }

  void TearDown() override {
    if (shell_.state() != QProcess::NotRunning) {
      shell_.kill();
      shell_.waitForFinished(20000);
    }
  }

  QString Output() const {
    QFile file(output_);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  bool WaitForOutput(const QString& text) const {
    QElapsedTimer clock;
    clock.start();
    while (!Output().contains(text) && clock.elapsed() < 20000) QThread::msleep(20);
    return Output().contains(text);
  }

  HttpAnswer Post(const QString& path, const QByteArray& body) {
    return Exchange(port_, "POST " + path.toLatin1() + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                               QByteArray::number(body.size()) +
                               "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body);
  }

  QTemporaryDir dir_;
  QString app_;
  QString output_;
  int port_ = 0;
  QProcess shell_;
};

}  // namespace

TEST_F(ShellPrint, AnswersPrintRequestsWithAPdf) {
  ASSERT_NO_FATAL_FAILURE(StartShell({}));
  const HttpAnswer answer = Post("/relatorios/print.aspx",
                                 FormBody({{"pageSize", "Letter"},
                                           {"header", "<p>Page [PAG] of [PAGS]</p>"},
                                           {"content", QString::fromUtf8("<p font-size='12'>Relatório de eventos</p>")}}));
  ASSERT_EQ(answer.status, 200) << answer.head.toStdString();
  EXPECT_TRUE(answer.head.contains("\r\nContent-Type: application/pdf")) << answer.head.toStdString();
  ASSERT_TRUE(answer.body.startsWith("%PDF-"));
  const QString pdf = dir_.filePath("answer.pdf");
  QFile file(pdf);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(answer.body);
  file.close();
  const auto pages = PdfPages(pdf);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NEAR(pages[0].width, 612, 0.6);
  EXPECT_NEAR(pages[0].height, 792, 0.6);
  EXPECT_EQ(PageText(PdfWords(pdf), 1), QString::fromUtf8("Page 1 of 1 Relatório de eventos"));
}

TEST_F(ShellPrint, LeavesOtherPathsToTheShellAndTracesNoRequestData) {
  ASSERT_NO_FATAL_FAILURE(StartShell({}));
  const HttpAnswer page = Exchange(port_, "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, QByteArray("<html>relatorios</html>"));

  const HttpAnswer answer =
      Post("/print.aspx", FormBody({{"content", "<p>[EXEC]touch pwned[/EXEC]</p>"}, {"header", "<p>[BROW] x</p>"}}));
  EXPECT_EQ(answer.status, 200);
  ASSERT_TRUE(WaitForOutput("print.E")) << Output().toStdString();
  EXPECT_FALSE(Output().contains("[EXEC]")) << Output().toStdString();
  EXPECT_FALSE(Output().contains("[BROW] x")) << Output().toStdString();
}

TEST_F(ShellPrint, TheRootChildPrintsAndKeepsServing) {
  // The root child has no window, yet it must lay text out for a print, and a
  // print must not take the server down with it.
  ASSERT_NO_FATAL_FAILURE(StartShell({"rsu"}));
  const HttpAnswer answer = Post("/print.aspx", FormBody({{"content", "<p>x</p>"}}));
  EXPECT_EQ(answer.status, 200) << answer.head.toStdString();
  EXPECT_TRUE(answer.body.startsWith("%PDF-"));
  EXPECT_TRUE(shell_.state() == QProcess::Running) << Output().toStdString();
  EXPECT_EQ(Exchange(port_, "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200);
}

TEST_F(ShellPrint, TheRootChildRefusesADeepTemplateAndReadsNoPathATemplateNames) {
  ASSERT_NO_FATAL_FAILURE(StartShell({"rsu"}));
  // 25,000 paragraphs inside each other, about 175 kB: an error answer, and the
  // process lives on.
  const QString deep = QString("<p>").repeated(25000) + "x" + QString("</p>").repeated(25000);
  const HttpAnswer refused = Post("/print.aspx", FormBody({{"content", deep}}));
  EXPECT_EQ(refused.status, 400) << refused.head.toStdString();
  EXPECT_FALSE(refused.body.startsWith("%PDF-"));
  ASSERT_TRUE(shell_.state() == QProcess::Running) << Output().toStdString();

  // A picture only root may read, named by a value that breaks out of its quotes.
  ASSERT_TRUE(QDir(dir_.path()).mkdir("private"));
  const QString secret = dir_.filePath("private/red.png");
  ASSERT_TRUE(SolidImage(200, 200, Qt::red).save(secret));
  ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0600), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(dir_.filePath("private")).constData(), 0700), 0);
  const HttpAnswer answer =
      Post("/print.aspx", FormBody({{"content", "<img align=\"center' src='" + secret + "\" size=\"100\"/>"}}));
  ASSERT_EQ(answer.status, 200) << answer.head.toStdString();
  const QString pdf = dir_.filePath("answer.pdf");
  QFile file(pdf);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(answer.body);
  file.close();
  EXPECT_TRUE(ColourBox(RenderPage(pdf, 1, 72), Qt::red).isNull());
}
