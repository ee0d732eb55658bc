/*
 * Routes log messages by module name to text files. The QLog_ functions go through the one
 * manager, which finds the module's writer under its own lock and releases that before the writer
 * filters, rolls over and appends under a second lock. A slow disk thus holds up users of that
 * file but not lookups for other modules. Modules registered in one call share one writer, and so
 * one file, level and lock.
 */
#include "qlogger.h"

#include <QDateTime>
#include <QFile>
#include <QTextStream>

namespace QLogger {

QString levelWord(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return QStringLiteral("Trace");
    case LogLevel::Debug: return QStringLiteral("Debug");
    case LogLevel::Info: return QStringLiteral("Info");
    case LogLevel::Warning: return QStringLiteral("Warning");
    case LogLevel::Error: return QStringLiteral("Error");
    case LogLevel::Fatal: return QStringLiteral("Fatal");
  }
  // Reached only by a number outside the enum, which a cast from int can produce.
  return QString();
}

QLoggerWriter::QLoggerWriter(const QString& fileDestination, LogLevel level)
    : fileDestination_(fileDestination), level_(level) {}

LogLevel QLoggerWriter::getLevel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return level_;
}

void QLoggerWriter::setLogLevel(LogLevel level) {
  std::lock_guard<std::mutex> lock(mutex_);
  level_ = level;
}

QString QLoggerWriter::renameFileIfFull() {
  QFile file(fileDestination_);
  // The size is tested before a line is added, so a file of exactly 1048575 bytes still takes one
  // more line and is moved at the next message.
  if (!file.exists() || file.size() <= kMaxFileSize) return QString();
  const QDateTime now = QDateTime::currentDateTime();
  QString base = fileDestination_;
  const int dot = base.lastIndexOf('.');
  const int slash = base.lastIndexOf('/');
  // Only a dot after the last slash starts an extension: /a/b.log becomes /a/b, while /a.d/log
  // stays whole.
  if (dot > slash) base.truncate(dot);
  const QString newName = base + QStringLiteral("_%1__%2.log")
                                     .arg(now.toString(QStringLiteral("dd_MM_yy")),
                                          now.toString(QStringLiteral("hh_mm_ss")));
  // Qt's rename refuses an existing target, as with two roll-overs in the same second. The empty
  // result then lets writing go on in the full file.
  return file.rename(newName) ? newName : QString();
}

void QLoggerWriter::write(const QString& module, const QString& message, LogLevel level) {
  // The lock keeps lines of the host's and the timer's threads whole and the
  // roll-over from running twice.
  std::lock_guard<std::mutex> lock(mutex_);
  // Levels compare as numbers: a destination at Warning (3) drops Info (2) and writes Error (4).
  // Testing first means a dropped message never moves or creates the file.
  if (static_cast<int>(level) < static_cast<int>(level_)) return;
  const QString stamp = QStringLiteral("dd-MM-yyyy hh:mm:ss.zzz");
  // Must come before the open below, so that the append creates a fresh file under the old name.
  const QString moved = renameFileIfFull();
  QFile file(fileDestination_);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Append)) return;
  QTextStream out(&file);
  out.setCodec("UTF-8");
  if (!moved.isEmpty())
    out << QStringLiteral("%1 - Previous log %2\n")
               .arg(QDateTime::currentDateTime().toString(stamp), moved);
  // The four-argument form replaces all markers in one pass, so a %1 inside the message is printed
  // as it stands.
  out << QStringLiteral("[%1] [%2] {%3} %4\n")
             .arg(QDateTime::currentDateTime().toString(stamp), levelWord(level_), module, message);
}

QLoggerManager* QLoggerManager::getInstance() {
  static QLoggerManager instance;
  return &instance;
}

bool QLoggerManager::addDestination(const QString& fileDest, const QStringList& modules,
                                    LogLevel level) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto writer = std::make_shared<QLoggerWriter>(fileDest, level);
  bool added = false;
  for (const QString& module : modules) {
    // With A known and B new, only B gets this writer and the result is still true.
    if (moduleDest_.contains(module)) continue;
    moduleDest_.insert(module, writer);
    added = true;
  }
  return added;
}

std::shared_ptr<QLoggerWriter> QLoggerManager::getLogWriter(const QString& module) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return moduleDest_.value(module);
}

void QLoggerManager::closeLogger() {
  std::lock_guard<std::mutex> lock(mutex_);
  moduleDest_.clear();
}

void QLoggerManager::writeMessage(const QString& module, LogLevel level, const QString& message) {
  // The shared pointer keeps the writer alive through the write even if closeLogger clears the map
  // meanwhile.
  std::shared_ptr<QLoggerWriter> writer = getLogWriter(module);
  if (writer) writer->write(module, message, level);
}

static void writeLog(const QString& module, LogLevel level, const QString& message) {
  QLoggerManager::getInstance()->writeMessage(module, level, message);
}

void QLog_Trace(const QString& module, const QString& message) { writeLog(module, LogLevel::Trace, message); }
void QLog_Debug(const QString& module, const QString& message) { writeLog(module, LogLevel::Debug, message); }
void QLog_Info(const QString& module, const QString& message) { writeLog(module, LogLevel::Info, message); }
void QLog_Warning(const QString& module, const QString& message) { writeLog(module, LogLevel::Warning, message); }
void QLog_Error(const QString& module, const QString& message) { writeLog(module, LogLevel::Error, message); }
void QLog_Fatal(const QString& module, const QString& message) { writeLog(module, LogLevel::Fatal, message); }

}  // namespace QLogger
