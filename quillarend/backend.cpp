#include "backend.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include "diag.h"
#include "qhttpserver.h"

BackEnd::BackEnd(MainWindow* window)
    : QThread(nullptr),
      ShellHost(QCoreApplication::applicationDirPath(),
                QFileInfo(QCoreApplication::applicationFilePath()).fileName()),
      window_(window) {
  loadConfig();
}

BackEnd::~BackEnd() = default;

void BackEnd::loadConfig() { loadHostConfig(); }

bool BackEnd::loadPlugins() { return loadHostPlugins(); }

QString BackEnd::getString(const QUrl& url) { return fetchString(url); }

int BackEnd::init() {
  if (!initPackage()) return 0;

  // Without a web application the server still starts: the plug-ins and the
  // built-in names answer, and the GUI process gets its "[STARTED]".
  auto* server = new QHttpServer();
  connect(server, &QHttpServer::newRequest, this, &BackEnd::preHandleWeb);
  connect(server, &QHttpServer::endRequest, this, &BackEnd::handleWeb);

  Diag() << config[QStringLiteral("PORT")];
  QString message;
  switch (startServer(server, &message)) {
    case StartResult::Listening:
      Diag() << "[STARTED]";
      Diag() << config.value(QStringLiteral("FOLDER"));
      Diag() << "[BROW] " << pageUrl(QString::number(server->serverPort()));
      return 1;
    case StartResult::OtherInstance:
      break;
    case StartResult::Failed:
      Diag() << "[ERR] " << message;
      break;
  }
  delete server;
  return 0;
}

void BackEnd::preHandleWeb(QHttpRequest* request, QHttpResponse*) { routePreHandle(request); }

void BackEnd::handleWeb(QHttpRequest* request, QHttpResponse* response) { route(request, response); }

void BackEnd::applyPackageTitle(const QString& title) { Diag() << "[TITLE] " << title; }

void BackEnd::reportPluginStop(const QString& message) { Diag() << "[ERR] " << message; }

void BackEnd::showRequested() {
  // No window here: the GUI process's relay picks the command file up.
  const QByteArray path =
      QFile::encodeName(appDir() + QStringLiteral("/gui_") + baseName + QStringLiteral(".exec"));
  const QByteArray line =
      "[SHOW][/SHOW]" + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const ssize_t written = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
    (void)written;  // a failed write is not reported: the "[SHOW]" line goes out all the same
    ::close(fd);
  }
  Diag() << "[SHOW]";
}

QString BackEnd::instInfoText() const {
  return QStringLiteral("MODE=quillarend\nEXE=") + programFile();
}
