/*
 * Wraps the cloud connector and its log destination in one service object and exposes it through
 * two C entry points. SrvStart constructs the service, which reads the log level and registers the
 * log file, and then starts it; SrvStop stops and deletes it. The opaque handle carries the object
 * from one call to the other. Both entry points catch exceptions, so that none crosses the C
 * boundary.
 */
#include "dlkorcloud.h"

#include <QFile>
#include <QtGlobal>

#include <cstdio>

#include "config.h"
#include "constants.h"

namespace {

// Key "log" at construction: the first of these that equals the text, letter case aside.
int constructionLevel(const QJsonObject& settings) {
  const QJsonValue log = settings.value(QLatin1String("log"));
  if (log.isUndefined() || log.isNull()) return 5;
  // A value that is not a string matches none of the names and ends at 5, like an unknown word.
  const QString text = log.isString() ? log.toString() : QString();
  static const char* const kNames[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
  // The names run from most to least severe while the levels run the other way: "WARNING" at index
  // 2 gives 3, "TRACE" at index 5 gives 0.
  for (int i = 0; i < 6; ++i)
    if (text.compare(QLatin1String(kNames[i]), Qt::CaseInsensitive) == 0) return 5 - i;
  return 5;
}

void logInfo(const QString& message) { QLogger::QLog_Info(Constants::LOG_MODULE_NAME, message); }
void logError(const QString& message) { QLogger::QLog_Error(Constants::LOG_MODULE_NAME, message); }

}  // namespace

KorCloudService::KorCloudService() {
  try {
    level_ = constructionLevel(KorCloudClient::readConfig());
    manager_ = QLogger::QLoggerManager::getInstance();
    manager_->addDestination(
        QString::fromStdString(GetKorvalentPath()) + QLatin1String(Constants::LOG_FILENAME),
        QStringList{QString::fromLatin1(Constants::LOG_MODULE_NAME)},
        static_cast<QLogger::LogLevel>(level_));
  } catch (...) {
    qCritical("Unknown error in KorCloudService constructor.");
  }
}

KorCloudService::~KorCloudService() {
  try {
    // manager_ is still null when the constructor threw before fetching it. client_ is a member,
    // so it is destroyed only after this body.
    if (manager_) manager_->closeLogger();
  } catch (...) {
    qCritical("Unknown error in KorCloudService destructor.");
  }
}

bool KorCloudService::start() {
  try {
    const QString settings = KorCloudClient::getConfigFilename();
    if (!QFile::exists(settings)) {
      const QString line = QStringLiteral("Settings file '") + settings +
                           QStringLiteral("' not found: no account to post to; the connector does not start.");
      QLogger::QLog_Fatal(Constants::LOG_MODULE_NAME, line);
      std::fprintf(stderr, "korcloud: %s\n", line.toLocal8Bit().constData());
      return false;
    }
    logInfo(QStringLiteral("Service started in '") + QString::fromStdString(GetKorvalentPath()) +
            QStringLiteral("'."));
    // A nonzero result is only logged. The function still returns true, so SrvStart keeps the
    // service and hands it out.
    const int result = client_.start();
    if (result == 0)
      logInfo(QStringLiteral("Start service: OK."));
    else
      logError(QStringLiteral("Start service error: ") + QString::number(result));
  } catch (...) {
    logError(QStringLiteral("Unknown error starting service."));
  }
  return true;
}

void KorCloudService::stop() {
  try {
    client_.stop();
    logInfo(QStringLiteral("Stopping service."));
  } catch (...) {
    logError(QStringLiteral("Unknown error stopping service."));
  }
}

extern "C" int SrvStart(void** handle) {
  if (!handle) return 0;
  try {
    auto* service = new KorCloudService();
    if (!service->start()) {
      // On this path *handle is not written, so the caller's variable keeps its earlier value.
      delete service;
      return 0;
    }
    *handle = service;
  } catch (...) {
    return 0;  // only the allocation can throw here: nothing was created
  }
  return 1;
}

extern "C" int SrvStop(void** handle) {
  // A handle already cleared counts as stopped, so a second call does nothing.
  if (!handle || !*handle) return 1;
  auto* service = static_cast<KorCloudService*>(*handle);
  try {
    service->stop();
    delete service;
  } catch (...) {
  }
  *handle = nullptr;
  return 1;
}
