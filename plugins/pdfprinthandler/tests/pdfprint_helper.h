// Shared pieces of the print plug-in's tests: the Qt application they run in,
// the plug-in itself loaded the way the shell loads it, a loopback HTTP server
// for remote pictures, and readers of the PDF tools' output (poppler-utils).
#ifndef PDFPRINTHANDLER_TESTS_PDFPRINT_HELPER_H
#define PDFPRINTHANDLER_TESTS_PDFPRINT_HELPER_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtNetwork/QHostAddress>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "webserverhandlerinterface.h"

// The plug-in from the staged installation, through Qt's plug-in loader; fails
// the current test and returns null when it does not load.
WebServerHandlerInterface* LoadPrintPlugin();

// A form body "name=value&..." with every value percent-encoded, as a page posts it.
QByteArray FormBody(const std::vector<std::pair<QString, QString>>& fields);

// A picture filled with one colour, and the same as an inline "data:" PNG source.
QImage SolidImage(int width, int height, const QColor& colour);
QString PngDataUrl(const QImage& image);
QByteArray PngBytes(const QImage& image);

struct PrintReply {
  bool handled = false;
  int status = 0;
  QByteArray body;
  QStringList headers;
  QString pdfPath;  // the body saved in the test's temporary directory
};

// Asks plugin to handle one request, with the given headers, and saves a PDF
// answer under dir.
PrintReply Print(WebServerHandlerInterface* plugin, const QTemporaryDir& dir, const QString& target,
                 const QByteArray& body = QByteArray(), const QString& method = QStringLiteral("HTTP_POST"),
                 const QHash<QString, QString>& headers = {});

struct PdfPage {
  double width = 0;  // points
  double height = 0;
};

struct PdfWord {
  int page = 0;  // from 1
  double xMin = 0, yMin = 0, xMax = 0, yMax = 0;  // points, origin at the top-left corner
  QString text;
};

// Output of a poppler tool; fails the current test when it does not exit 0.
QString RunTool(const QString& program, const QStringList& arguments);

std::vector<PdfPage> PdfPages(const QString& pdfPath);
std::vector<PdfWord> PdfWords(const QString& pdfPath);
// All words of one page, joined by blanks.
QString PageText(const std::vector<PdfWord>& words, int page);
// The first word with this text, or null.
const PdfWord* FindWord(const std::vector<PdfWord>& words, const QString& text, int page = 0);
// Page (from 1) rendered at dpi; without antialiasing a hairline stays black.
QImage RenderPage(const QString& pdfPath, int page, int dpi, bool antialias = true);
// Bounding box of the pixels close to colour (each channel within tolerance); null when none.
QRect ColourBox(const QImage& image, const QColor& colour, int tolerance = 60);

constexpr double kPointsPerMm = 72.0 / 25.4;

// Writes all of bytes to the socket fd; false when the peer went away.
bool SendAll(int fd, const QByteArray& bytes);

// Waits up to waitMs for bytes on fd and appends them to into: the count read,
// 0 when none came in time, -1 when the peer closed or failed.
int ReceiveSome(int fd, QByteArray* into, int waitMs);

// A small HTTP/1.0 server on 127.0.0.1 or another address of this computer
// (ephemeral port) with fixed answers,
// running on a thread of its own. Stops and joins on destruction.
// The picture address rule of the tests: their servers listen on loopback only,
// which the shell's own rule refuses.
bool LoopbackOnly(const QHostAddress& address);

class LoopbackHttpServer {
 public:
  struct Route {
    int status = 200;
    QByteArray body;
    int delayMs = 0;  // before the answer; the server gives up waiting when it stops
  };

  // address: an IPv4 address of this computer to listen on.
  explicit LoopbackHttpServer(const QString& address = QStringLiteral("127.0.0.1"));
  ~LoopbackHttpServer();
  void AddRoute(const QString& path, const Route& route);
  QString Url(const QString& path) const;  // "http://<address>:<port><path>"
  quint16 Port() const { return static_cast<quint16>(port_); }
  int Hits() const { return hits_.load(); }
  QByteArray LastHost() const;  // the Host header of the last request

 private:
  void Serve();

  QString address_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<QString, Route> routes_;
  QByteArray lastHost_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> hits_{0};
  std::thread thread_;
};

// A listener on 127.0.0.1 that takes every connection and never answers, as a
// hung picture server does. Counts the connections; closes them all on destruction.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  QString Url(const QString& path) const;  // "http://127.0.0.1:<port><path>"
  int Connections() const { return connections_.load(); }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

#endif  // PDFPRINTHANDLER_TESTS_PDFPRINT_HELPER_H
