/*
 * Gives the print tests their surroundings: a headless application, the loaded plug-in, request
 * bodies and pictures, and two small TCP servers. Print hands a request straight to the plug-in
 * and saves the answered body as a file; PdfPages, PdfWords and RenderPage then examine that file
 * through command-line PDF tools, and ColourBox searches a rendered page. Each server runs on a
 * thread of its own that polls in short steps, so its destructor can raise a flag, join the thread
 * and close the socket, in that order.
 */
#include "pdfprint_helper.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QPluginLoader>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace {

// The shell is a QApplication; the tests run the plug-in in one too, headless.
class QtApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Must come before the QApplication is made, because its constructor chooses the platform
    // plug-in.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv for its whole life, so they cannot be locals
    // that end with SetUp.
    static int argc = 1;
    static char name[] = "pdfprint_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  // Destroys the application while the test program is still running normally, not among the
  // static objects at exit.
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};

// Runs as a static initialiser, so the environment is registered before the tests start.
// GoogleTest takes ownership and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace

WebServerHandlerInterface* LoadPrintPlugin() {
  // The loader keeps the library loaded for the life of the process, as the shell does.
  static QPluginLoader* loader = new QPluginLoader(QStringLiteral(KOR_STAGE_DIR "/pdfprinthandler.plugin"));
  // Repeated calls give the same root object. It is null when loading failed, and qobject_cast
  // passes a null on, so the caller may receive null after the failures are recorded.
  QObject* root = loader->instance();
  EXPECT_NE(root, nullptr) << loader->errorString().toStdString();
  auto* plugin = qobject_cast<WebServerHandlerInterface*>(root);
  EXPECT_NE(plugin, nullptr);
  return plugin;
}

// Field names go in as they are and must need no encoding; values are percent-encoded. The fields
// a = "x y" and b = "1&2" give a=x%20y&b=1%262.
QByteArray FormBody(const std::vector<std::pair<QString, QString>>& fields) {
  QByteArray body;
  for (const auto& field : fields) {
    if (!body.isEmpty()) body += '&';
    body += field.first.toUtf8() + '=' + QUrl::toPercentEncoding(field.second);
  }
  return body;
}

QImage SolidImage(int width, int height, const QColor& colour) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

QByteArray PngBytes(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

QString PngDataUrl(const QImage& image) {
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(PngBytes(image).toBase64());
}

PrintReply Print(WebServerHandlerInterface* plugin, const QTemporaryDir& dir, const QString& target,
                 const QByteArray& body, const QString& method, const QHash<QString, QString>& requestHeaders) {
  PrintReply reply;
  ql_http_request request;
  request.method = method;
  request.headers = requestHeaders;
  // Strict parsing makes a malformed target an invalid URL, where the tolerant mode would try to
  // correct it.
  request.url = QUrl(target, QUrl::StrictMode);
  // The path is the raw text before the first question mark, without decoding: "/print?x=1" gives
  // "/print".
  request.path = target.section(QLatin1Char('?'), 0, 0);
  request.body = body;
  ql_http_response response{0, nullptr, nullptr};
  reply.handled = plugin->handleRequest(request, response);
  reply.status = response.status;
  // The plug-in allocates the body and the header list and the caller owns them; the smart
  // pointers free both after they are copied into the reply.
  std::unique_ptr<QByteArray> data(response.data);
  std::unique_ptr<QStringList> headers(response.headers);
  if (data) reply.body = *data;
  if (headers) reply.headers = *headers;
  if (!reply.body.isEmpty()) {
    // Shared by all calls, so several answers in one directory do not overwrite each other.
    static int counter = 0;
    reply.pdfPath = dir.filePath(QStringLiteral("answer%1.pdf").arg(++counter));
    QFile file(reply.pdfPath);
    // The file is closed at the end of this block, so the tools can read it as soon as Print
    // returns.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reply.body);
  }
  return reply;
}

QString RunTool(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  // Also false when the program could not be started. The failure is recorded but does not stop
  // the caller, which goes on with whatever output there was.
  const bool finished = process.waitForFinished(60000);
  if (!finished) process.kill();
  EXPECT_TRUE(finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
      << program.toStdString() << " failed: " << process.readAllStandardError().toStdString();
  return QString::fromUtf8(process.readAllStandardOutput());
}

std::vector<PdfPage> PdfPages(const QString& pdfPath) {
  std::vector<PdfPage> pages;
  // Naming a page range makes pdfinfo print a size line for each page, which the expression below
  // reads as width and height in points.
  const QString info = RunTool(QStringLiteral("pdfinfo"), {QStringLiteral("-f"), QStringLiteral("1"),
                                                            QStringLiteral("-l"), QStringLiteral("9999"), pdfPath});
  static const QRegularExpression size(QStringLiteral("^Page +\\d+ size: +([0-9.]+) x ([0-9.]+) pts"),
                                       QRegularExpression::MultilineOption);
  for (auto it = size.globalMatch(info); it.hasNext();) {
    const auto match = it.next();
    pages.push_back({match.captured(1).toDouble(), match.captured(2).toDouble()});
  }
  return pages;
}

std::vector<PdfWord> PdfWords(const QString& pdfPath) {
  std::vector<PdfWord> words;
  const QString html = RunTool(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), pdfPath, QStringLiteral("-")});
  // Matches either the start of a page or a word, in document order. Counting the page tags on the
  // way therefore gives the page of each word, starting at 1.
  static const QRegularExpression item(
      QStringLiteral("<page |<word xMin=\"([-0-9.]+)\" yMin=\"([-0-9.]+)\" xMax=\"([-0-9.]+)\" "
                     "yMax=\"([-0-9.]+)\">([^<]*)</word>"));
  int page = 0;
  for (auto it = item.globalMatch(html); it.hasNext();) {
    const auto match = it.next();
    if (match.captured(0).startsWith(QLatin1String("<page"))) {
      ++page;
      continue;
    }
    QString text = match.captured(5);
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    // The ampersand comes last: "&amp;lt;" stands for the text "&lt;" and would wrongly become "<"
    // if it were resolved first.
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    words.push_back({page, match.captured(1).toDouble(), match.captured(2).toDouble(), match.captured(3).toDouble(),
                     match.captured(4).toDouble(), text});
  }
  return words;
}

QString PageText(const std::vector<PdfWord>& words, int page) {
  QStringList texts;
  for (const auto& word : words) {
    if (word.page == page) texts << word.text;
  }
  return texts.join(QLatin1Char(' '));
}

// Page 0 searches the whole document. The pointer leads into the caller's vector, so it must not
// be used after that vector is changed or gone.
const PdfWord* FindWord(const std::vector<PdfWord>& words, const QString& text, int page) {
  for (const auto& word : words) {
    if (word.text == text && (page == 0 || word.page == page)) return &word;
  }
  return nullptr;
}

QImage RenderPage(const QString& pdfPath, int page, int dpi, bool antialias) {
  QTemporaryDir dir;
  const QString stem = dir.filePath(QStringLiteral("page"));
  QStringList arguments{QStringLiteral("-png"), QStringLiteral("-r"), QString::number(dpi), QStringLiteral("-f"),
                        QString::number(page), QStringLiteral("-l"), QString::number(page),
                        QStringLiteral("-singlefile")};
  // Without smoothing, edges keep their pure colours, which lets ColourBox find them with a small
  // tolerance.
  if (!antialias) arguments << QStringLiteral("-aa") << QStringLiteral("no") << QStringLiteral("-aaVector") << QStringLiteral("no");
  RunTool(QStringLiteral("pdftoppm"), arguments << pdfPath << stem);
  QImage image(stem + QStringLiteral(".png"));
  EXPECT_FALSE(image.isNull());
  // The picture is in memory by now, so the temporary directory may vanish on return. ColourBox
  // reads pixels as 32-bit values and needs this format.
  return image.convertToFormat(QImage::Format_RGB32);
}

// The smallest rectangle around the matching pixels, gaps included; null when none match. Matches
// at (3,4) and (7,5) give x 3, y 4, width 5, height 2.
QRect ColourBox(const QImage& image, const QColor& colour, int tolerance) {
  QRect box;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = line[x];
      if (std::abs(qRed(pixel) - colour.red()) <= tolerance && std::abs(qGreen(pixel) - colour.green()) <= tolerance &&
          std::abs(qBlue(pixel) - colour.blue()) <= tolerance) {
        box |= QRect(x, y, 1, 1);
      }
    }
  }
  return box;
}

bool SendAll(int fd, const QByteArray& bytes) {
  for (int sent = 0; sent < bytes.size();) {
    // send may take just a part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return; otherwise SIGPIPE would end the test program.
    const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += int(n);
  }
  return true;
}

// Returns the number of bytes appended, 0 when nothing came within waitMs, and -1 when the peer
// closed or the read failed. A caller can go on waiting after 0 but not after -1.
int ReceiveSome(int fd, QByteArray* into, int waitMs) {
  pollfd peer{fd, POLLIN, 0};
  if (::poll(&peer, 1, waitMs) <= 0) return 0;
  char buffer[65536];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return -1;
  into->append(buffer, int(n));
  return int(n);
}

namespace {

// A TCP listener on address (IPv4 text) at an ephemeral port; -1 when it cannot listen.
int ListenOn(const QString& address, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = 0;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::inet_pton(AF_INET, address.toLatin1().constData(), &socketAddress.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) != 0 || ::listen(fd, 16) != 0) {
    ADD_FAILURE() << "test server cannot listen on " << address.toStdString();
    ::close(fd);
    return -1;
  }
  // Port 0 let the kernel choose a free port, so the real number has to be read back.
  socklen_t length = sizeof socketAddress;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&socketAddress), &length);
  *port = ntohs(socketAddress.sin_port);
  return fd;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(const QString& address) : address_(address) {
  listenFd_ = ListenOn(address, &port_);
  if (listenFd_ < 0) return;
  // Started last, when socket and port are set. Clients can connect even before the thread
  // accepts, because the socket is already listening.
  thread_ = std::thread([this] { Serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stopping_ = true;
  // The thread must have ended before the socket is closed, or it could poll a descriptor that no
  // longer belongs to it.
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

void LoopbackHttpServer::AddRoute(const QString& path, const Route& route) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = route;
}

QString LoopbackHttpServer::Url(const QString& path) const {
  // The path is filled in last, so percent signs in it are not taken for place markers.
  return QStringLiteral("http://%1:%2%3").arg(address_).arg(port_).arg(path);
}

QByteArray LoopbackHttpServer::LastHost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastHost_;
}

bool LoopbackOnly(const QHostAddress& address) { return address.isLoopback(); }

// Serves one connection at a time, so a delayed answer also holds up the next client.
void LoopbackHttpServer::Serve() {
  using Clock = std::chrono::steady_clock;
  while (!stopping_) {
    pollfd listening{listenFd_, POLLIN, 0};
    if (::poll(&listening, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counts accepted connections, even one that sends no request.
    ++hits_;
    // Read the head (bounded in time and size), then answer.
    QByteArray head;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!head.contains("\r\n\r\n") && head.size() < 65536 && Clock::now() < deadline && !stopping_) {
      if (ReceiveSome(fd, &head, 50) < 0) break;
    }
    // The second word of the request line, query included; empty when the request is incomplete,
    // which leads to the 404 answer.
    const QString path = QString::fromLatin1(head.split(' ').value(1));
    Route route{404, QByteArray("not here"), 0};
    {
      // The route is copied under the lock, so the delay and the sending below do not block
      // AddRoute.
      std::lock_guard<std::mutex> lock(mutex_);
      lastHost_.clear();
      for (const QByteArray& line : head.split('\n')) {
        if (line.toLower().startsWith("host:")) lastHost_ = line.mid(5).trimmed();
      }
      const auto it = routes_.find(path);
      if (it != routes_.end()) route = it->second;
    }
    const auto answerAt = Clock::now() + std::chrono::milliseconds(route.delayMs);
    // Waits in short steps so that the destructor is not held up by a long delay.
    while (Clock::now() < answerAt && !stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!stopping_) {
      const QByteArray answer = "HTTP/1.0 " + QByteArray::number(route.status) + " X\r\nContent-Length: " +
                                QByteArray::number(route.body.size()) + "\r\nConnection: close\r\n\r\n" + route.body;
      SendAll(fd, answer);
    }
    ::close(fd);
  }
}

// Accepts connections and never answers, so a client is left to its own time limit.
SilentListener::SilentListener() {
  listenFd_ = ListenOn(QStringLiteral("127.0.0.1"), &port_);
  if (listenFd_ < 0) return;
  thread_ = std::thread([this] {
    // Keeps the accepted sockets open until the end; closing one earlier would show the client a
    // lost connection instead of silence.
    std::vector<int> held;
    while (!stopping_) {
      pollfd listening{listenFd_, POLLIN, 0};
      if (::poll(&listening, 1, 50) <= 0) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      held.push_back(fd);
    }
    for (const int fd : held) ::close(fd);
  });
}

SilentListener::~SilentListener() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

QString SilentListener::Url(const QString& path) const {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
}
