#include "backend.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include "childprocess.h"
#include "diag.h"
#include "qhttpserver.h"
#include "relay.h"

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
  auto server = std::make_unique<QHttpServer>();
  connect(server.get(), &QHttpServer::newRequest, this, &BackEnd::preHandleWeb);
  connect(server.get(), &QHttpServer::endRequest, this, &BackEnd::handleWeb);

  Diag() << config[QStringLiteral("PORT")];
  QString message;
  switch (startServer(server.get(), &message)) {
    case StartResult::Listening:
      relay::RelayLine{relay::Marker::Started};
      Diag() << config.value(QStringLiteral("FOLDER"));
      // The key goes to the GUI process alone: this output is its pipe.
      relay::RelayLine(relay::Marker::Brow) << pageUrl(QString::number(server->serverPort()))
                                            << QString::fromLatin1(windowKey());
      server_ = std::move(server);
      return 1;
    case StartResult::OtherInstance:
      break;
    case StartResult::Failed:
      relay::RelayLine(relay::Marker::Err) << message;
      break;
  }
  return 0;
}

void BackEnd::preHandleWeb(QHttpRequest* request, QHttpResponse*) { routePreHandle(request); }

void BackEnd::handleWeb(QHttpRequest* request, QHttpResponse* response) { route(request, response); }

void BackEnd::applyPackageTitle(const QString& title) { relay::RelayLine(relay::Marker::Title) << title; }

void BackEnd::reportPluginStop(const QString& message) { relay::RelayLine(relay::Marker::Err) << message; }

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
  relay::RelayLine{relay::Marker::Show};
}

QString BackEnd::instInfoText() const {
  return QStringLiteral("MODE=quillarend\nEXE=") + programFile();
}

void BackEnd::setChild(ChildProcess* child, const QString& pendingOutput) {
  child_ = child;
  pendingOutput_ = pendingOutput;
}

void BackEnd::run() {
  if (!child_) return;
  const QString execFile = appDir() + QStringLiteral("/gui.exec");
  const QString windowFile = appDir() + QStringLiteral("/gui_") + baseName + QStringLiteral(".exec");
  QString partial;
  QString remembered;
  for (;;) {
    if (child_->waitForOutputOrEnd(1000)) return;
    QString text;
    if (!pendingOutput_.isEmpty()) {
      text.swap(pendingOutput_);
    } else {
      const QByteArray bytes = child_->readAvailable();
      const int nul = bytes.indexOf('\0');
      text = QString::fromLatin1(nul >= 0 ? bytes.left(nul) : bytes);
    }
    for (const QString& line : relay::completeLines(&partial, text))
      if (relay::forWindow(line)) emit backendMessage(line);
    relayCommandFile(execFile, false, &remembered);
    relayCommandFile(windowFile, true, &remembered);
  }
}

void BackEnd::relayCommandFile(const QString& path, bool windowFile, QString* remembered) {
  // Only a regular file: opening anything else (a pipe) could hold the relay.
  if (!QFileInfo(path).isFile()) return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return;
  const QString line = QString::fromLatin1(file.readLine()).trimmed();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const bool accepted = windowFile ? relay::acceptShowFile(line, *remembered, now)
                                   : relay::acceptExecFile(line, *remembered, now);
  if (accepted) {
    *remembered = line;
    emit backendMessage(line);
  }
  file.close();
  // Read once: a file that cannot be removed is read again at the next pass,
  // and the remembered line keeps it from being handed on twice.
  file.remove();
}
