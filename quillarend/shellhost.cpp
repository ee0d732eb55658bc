#include "shellhost.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QTcpSocket>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "diag.h"
#include "requestguard.h"
#include "pluginhost.h"
#include "qhttpserver.h"
#include "relay.h"
#include "windowkey.h"

namespace {

// The single-instance probe gives up after this long in all, so that a program
// that accepts on the port and never answers, or answers a byte at a time,
// cannot hold the starting shell.
constexpr int kProbeTimeoutMs = 5000;
// The most of an answer the probe reads: a running shell answers "show" with a
// short head and "MODE=quillarend". Whoever else holds the port may send
// without end, into a process that may run as root.
constexpr qint64 kProbeAnswerBytes = 4096;

const QString kPort = QStringLiteral("PORT");

bool insideDir(const QString& canonicalPath, const QString& canonicalRoot) {
  if (canonicalPath.isEmpty() || canonicalRoot.isEmpty()) return false;
  const QString prefix =
      canonicalRoot.endsWith(QLatin1Char('/')) ? canonicalRoot : canonicalRoot + QLatin1Char('/');
  return canonicalPath.startsWith(prefix);
}

// Whether the file may be handed to any local peer: the server can run as
// root, and must not pass on what only its privileges let it read. Others
// read a file only when they may read it and pass every directory on the way
// to it, from "/" down: a program directory inside a closed directory is as
// closed as a directory of its own. canonicalPath has no symbolic link left.
bool readableByAnyone(const QString& canonicalPath) {
  struct stat st;
  const QByteArray native = QFile::encodeName(canonicalPath);
  if (::stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IROTH)) return false;
  QString dir = canonicalPath;
  do {
    dir = QFileInfo(dir).path();
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  } while (dir != QLatin1String("/") && !dir.isEmpty());
  return true;
}

bool resolveSegments(const QString& path, QString* name) {
  QStringList kept;
  const QStringList parts = path.split(QLatin1Char('/'));
  for (const QString& part : parts) {
    if (part.isEmpty() || part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) {
      if (kept.isEmpty()) return false;
      kept.removeLast();
      continue;
    }
    kept.append(part);
  }
  QString result = kept.join(QLatin1Char('/'));
  const QString& last = parts.last();
  const bool folder = last.isEmpty() || last == QLatin1String(".") || last == QLatin1String("..");
  if (folder && !result.isEmpty()) result += QLatin1Char('/');
  *name = result;
  return true;
}

}  // namespace

namespace shellroute {

bool canonicalName(const QString& path, QString* name) {
  QString decoded;
  if (!resolveSegments(QUrl::fromPercentEncoding(path.toLatin1()), &decoded)) return false;
  return resolveSegments(path, name);
}

QString contentType(const QString& name) {
  if (name.endsWith(QLatin1String(".html")) || name.endsWith(QLatin1String(".htm")))
    return QStringLiteral("text/html");
  if (name.endsWith(QLatin1String(".pdf"))) return QStringLiteral("application/pdf");
  if (name.endsWith(QLatin1String(".png"))) return QStringLiteral("image/png");
  if (name.endsWith(QLatin1String(".gif"))) return QStringLiteral("image/gif");
  if (name.endsWith(QLatin1String(".jpg"))) return QStringLiteral("image/jpeg");
  return QString();
}

QByteArray defaultPluginText(int status) {
  switch (status) {
    case 200: return QByteArrayLiteral("[QL] OK");
    case 404: return QByteArrayLiteral("[QL] File not found");
    case 500: return QByteArrayLiteral("[QL] Internal server error");
    default: return QByteArrayLiteral("[QL]");
  }
}

}  // namespace shellroute

ShellHost::ShellHost(const QString& appDir, const QString& programFile)
    : appDir_(appDir), programFile_(programFile), windowKey_(windowkey::make()) {}

ShellHost::~ShellHost() = default;

void ShellHost::loadHostConfig() { shellconfig::load(config, appDir_, programFile_); }

bool ShellHost::loadHostPlugins() {
  QString message;
  if (pluginhost::load(appDir_, pluginList, &message)) return true;
  reportPluginStop(message);
  return false;
}

bool ShellHost::initPackage() {
  narFile.clear();
  wappDir.clear();
  const QString candidate = nar::choosePackage(appDir_);
  // Without an installed package the name is relative: the working directory
  // is whatever the user (and sudo after it) started in, /tmp included.
  QString refusal;
  const bool present = QFileInfo::exists(candidate);
  const bool trusted = present && nar::trustedLocation(candidate, ::geteuid(), &refusal);
  if (present && !trusted)
    Diag() << "package refused: " << QFileInfo(candidate).absoluteFilePath() + QStringLiteral(": ") + refusal;
  if (trusted) {
    narFile = candidate;
    Diag() << narFile;
    toc = nar::readToc(narFile);
    const auto settings = toc.constFind(QStringLiteral("quillarend.cfg"));
    if (settings != toc.constEnd()) {
      Diag() << "cfg found";
      shellconfig::applyOverrideLines(config, nar::readEntry(narFile, *settings));
      applyPackageTitle(config[QStringLiteral("TITLE")]);
    }
  } else {
    const QString folder = QDir::currentPath() + QStringLiteral("/wapp/");
    if (QFileInfo(folder).isDir()) wappDir = folder;
  }

  if (!loadHostPlugins()) return false;

  if (narFile.isEmpty() && wappDir.isEmpty()) return true;
  const auto cacheList = config.constFind(QStringLiteral("SUPER_CACHE"));
  if (cacheList != config.constEnd()) {
    for (const QString& name : cacheList->toLower().split(QLatin1Char(','))) {
      const auto entry = toc.constFind(name);
      if (name.isEmpty() || entry == toc.constEnd()) continue;
      relay::RelayLine(relay::Marker::SC) << name;
      preloadCache.insert(name, nar::readEntry(narFile, *entry));
    }
  }
  return true;
}

ShellHost::StartResult ShellHost::startServer(QHttpServer* server, QString* message) {
  quint16 port = 0;
  if (!shellconfig::port(config, &port)) {
    *message = shellconfig::missingPortMessage(config);
    return StartResult::Failed;
  }
  // Loopback only: the shell's pages and plug-ins are for this computer alone.
  if (server->listen(QHostAddress(QLatin1String(shellconfig::kServerAddress)), port)) return StartResult::Listening;

  const QString probe = shellconfig::pageUrl(config[kPort], config) + QStringLiteral("show");
  const QString answer = fetchString(QUrl(probe));
  Diag() << "Fail to listen: " << probe;
  Diag() << "Result: " << Diag::outside(answer);
  if (answer.contains(QLatin1String("quillarend"))) return StartResult::OtherInstance;
  *message = shellconfig::serverErrorMessage(config);
  return StartResult::Failed;
}

QString ShellHost::pageUrl(const QString& port) const { return shellconfig::pageUrl(port, config); }

QString ShellHost::fetchString(const QUrl& url) {
  Diag() << url.toString();
  const QDeadlineTimer deadline(kProbeTimeoutMs);
  QTcpSocket socket;
  socket.setProxy(QNetworkProxy::NoProxy);
  socket.setReadBufferSize(kProbeAnswerBytes);
  socket.connectToHost(url.host(), static_cast<quint16>(url.port(80)));
  if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) return QString();
  const QByteArray host = url.host(QUrl::FullyEncoded).toLatin1() + ':' + QByteArray::number(url.port(80));
  socket.write("GET " + url.path(QUrl::FullyEncoded).toLatin1() + " HTTP/1.1\r\nHost: " + host +
               "\r\nConnection: close\r\n\r\n");
  // The answer up to its end, the byte limit or the deadline, whichever comes first.
  QByteArray answer;
  while (answer.size() < kProbeAnswerBytes) {
    if (socket.bytesAvailable() == 0 &&
        (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))))
      break;
    answer += socket.read(kProbeAnswerBytes - answer.size());
  }
  socket.abort();
  // A reply of status 2xx only, as any HTTP error counts as no answer.
  static const QByteArray kHeadEnd("\r\n\r\n");
  const int headEnd = answer.indexOf(kHeadEnd);
  const QList<QByteArray> status = answer.left(answer.indexOf("\r\n")).split(' ');
  if (headEnd < 0 || !answer.startsWith("HTTP/1.") || status.size() < 2 || !status[1].startsWith('2'))
    return QString();
  const QByteArray body = answer.mid(headEnd + kHeadEnd.size());
  const int nul = body.indexOf('\0');
  return QString::fromLatin1(nul >= 0 ? body.left(nul) : body);
}

void ShellHost::routePreHandle(QHttpRequest* request) { request->storeBody(); }

void ShellHost::answer(QHttpResponse* response, const QByteArray& body) {
  response->setHeader(QStringLiteral("Content-Length"), QString::number(body.size()));
  response->writeHead(200);
  response->write(body);
  response->end(QByteArray());
}

void ShellHost::answerForbidden(QHttpResponse* response) {
  response->setHeader(QStringLiteral("Content-Length"), QStringLiteral("9"));
  response->setHeader(QStringLiteral("Content-Type"), QStringLiteral("text/plain"));
  response->writeHead(403);
  response->write(QByteArrayLiteral("Forbidden"));
  response->end(QByteArray());
}

void ShellHost::answerShow(QHttpResponse* response) {
  showRequested();
  answer(response, QByteArrayLiteral("MODE=quillarend"));
}

void ShellHost::answerNotFound(QHttpResponse* response) {
  response->setHeader(QStringLiteral("Content-Length"), QStringLiteral("14"));
  response->setHeader(QStringLiteral("Keep-Alive"), QStringLiteral("timeout=5, max=99"));
  response->setHeader(QStringLiteral("Content-Type"), QStringLiteral("text/plain"));
  response->writeHead(404);
  response->write(QByteArrayLiteral("File not found"));
  response->end(QByteArray());
}

bool ShellHost::answerFromPlugins(QHttpRequest* request, QHttpResponse* response) {
  for (WebServerHandlerInterface* plugin : pluginList) {
    const ql_http_request in{request->methodText(), request->path(), request->url(),
                             request->body(), request->headers()};
    ql_http_response out{0, nullptr, nullptr};
    if (!plugin->handleRequest(in, out)) continue;

    const std::unique_ptr<QByteArray> data(out.data);
    const std::unique_ptr<QStringList> headers(out.headers);
    const int status = out.status == 0 ? 200 : out.status;
    const QByteArray body = data ? *data : shellroute::defaultPluginText(status);
    response->setHeader(QStringLiteral("Content-Length"), QString::number(body.size()));
    if (headers) {
      for (const QString& line : *headers) {
        Diag() << "Headers: " << Diag::outside(line);
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon > 0) response->setHeader(line.left(colon), line.mid(colon + 1));
      }
    }
    response->writeHead(status);
    response->write(body);
    response->end(QByteArray());
    return true;
  }
  return false;
}

QByteArray ShellHost::transformChain(QByteArray data) {
  for (WebServerHandlerInterface* plugin : pluginList) {
    const std::unique_ptr<QByteArray> changed(plugin->transformData(data));
    if (changed) data = *changed;
  }
  return data;
}

bool ShellHost::answerFromAppDir(const QString& name, const QString& transformed,
                                 QHttpResponse* response) {
  const QString root = QFileInfo(appDir_).canonicalFilePath();
  for (const QString& candidate : {name, transformed}) {
    const QFileInfo info(appDir_ + QLatin1Char('/') + candidate);
    const QString real = info.canonicalFilePath();
    if (!info.exists() || !insideDir(real, root)) continue;
    QByteArray bytes;
    QFile file(real);
    if (readableByAnyone(real) && file.open(QIODevice::ReadOnly)) bytes = file.readAll();
    answer(response, transformChain(bytes));
    return true;
  }
  return false;
}

void ShellHost::route(QHttpRequest* request, QHttpResponse* response) {
  const QString path = request->path();
  if (path.contains(QLatin1String("print.aspx"))) Diag() << Diag::outside(path);

  // A page of another site that got its name resolved to this computer (DNS
  // rebinding) must not read installation files through any route.
  if (!requestguard::IsLoopbackHost(request->header(QStringLiteral("host")))) {
    answerForbidden(response);
    return;
  }

  QString name;
  if (!shellroute::canonicalName(path, &name)) {
    answerNotFound(response);
    return;
  }
  name = name.toLower();

  // Only the shell's own window carries the key. The probe of a second start has
  // no share in the window and learns no more than that a shell runs here.
  if (!windowkey::matches(request->header(QLatin1String(windowkey::kHeader)), windowKey_)) {
    if (path.endsWith(QLatin1String("show"))) {
      answerShow(response);
      return;
    }
    Diag() << "refused, not from the window: " << request->methodString() << Diag::outside(path);
    answerForbidden(response);
    return;
  }

  const auto preloaded = preloadCache.constFind(name);
  if (preloaded != preloadCache.constEnd()) {
    answer(response, *preloaded);
    return;
  }

  if (answerFromPlugins(request, response)) return;

  if (path.endsWith(QLatin1String("show"))) {
    answerShow(response);
    return;
  }
  if (path.endsWith(QLatin1String("inst.inf"))) {
    answer(response, instInfoText().toLatin1());
    return;
  }

  // "/" asks for the start page like any folder does.
  if (name.isEmpty() || name.endsWith(QLatin1Char('/'))) name += QStringLiteral("index.html");
  const QString type = shellroute::contentType(name);
  if (!type.isEmpty()) response->setHeader(QStringLiteral("Content-Type"), type);
  QString transformed = name;
  for (WebServerHandlerInterface* plugin : pluginList) transformed = plugin->transformPath(transformed);

  if (narFile.isEmpty()) {
    answerNotFound(response);
    return;
  }
  auto entry = toc.constFind(name);
  if (entry == toc.constEnd()) entry = toc.constFind(transformed);
  if (entry != toc.constEnd()) {
    answer(response, transformChain(nar::readEntry(narFile, *entry)));
    return;
  }
  if (answerFromAppDir(name, transformed, response)) return;
  answerNotFound(response);
}
