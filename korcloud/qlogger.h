// A small logging kit with the interface the cloud connector was written
// against: a process-wide manager that sends each module's messages to one
// file destination with a level. A message reaches the file when its level is
// at least the destination's level; each line shows the destination's level
// word. Files roll over once they pass 1 MiB.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>

namespace QLogger {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Fatal = 5 };

// "Trace", "Debug", ... as a log line shows the level.
QString levelWord(LogLevel level);

// One log file. Every message opens the file for appending, writes one line
// and closes it, so the file can be moved or removed between messages.
class QLoggerWriter {
 public:
  QLoggerWriter(const QString& fileDestination, LogLevel level);

  LogLevel getLevel() const;
  void setLogLevel(LogLevel level);
  QString getFileDestination() const { return fileDestination_; }

  // Writes "[dd-MM-yyyy hh:mm:ss.zzz] [Level] {module} message" when level is
  // at least the destination's level.
  void write(const QString& module, const QString& message, LogLevel level);

  // Larger files are moved aside before the next line is written.
  static constexpr qint64 kMaxFileSize = 0xFFFFF;

 private:
  // Moves a full file to <name>_dd_MM_yy__hh_mm_ss.log; returns the new path, "" when not moved.
  QString renameFileIfFull();

  const QString fileDestination_;
  mutable std::mutex mutex_;
  LogLevel level_;
};

class QLoggerManager {
 public:
  static QLoggerManager* getInstance();

  // Sends the modules' messages to fileDest at level. A module keeps the first
  // destination it was given; false when none of the modules was new.
  bool addDestination(const QString& fileDest, const QStringList& modules, LogLevel level);
  // The destination of module, nullptr when it has none.
  std::shared_ptr<QLoggerWriter> getLogWriter(const QString& module) const;
  // Drops every destination; later messages are dropped until a new one is added.
  // (The process goes on: closing the log never ends the host.)
  void closeLogger();

  // Writes message for module at level; dropped when the module has no destination.
  void writeMessage(const QString& module, LogLevel level, const QString& message);

 private:
  QLoggerManager() = default;
  mutable std::mutex mutex_;
  QMap<QString, std::shared_ptr<QLoggerWriter>> moduleDest_;
};

void QLog_Trace(const QString& module, const QString& message);
void QLog_Debug(const QString& module, const QString& message);
void QLog_Info(const QString& module, const QString& message);
void QLog_Warning(const QString& module, const QString& message);
void QLog_Error(const QString& module, const QString& message);
void QLog_Fatal(const QString& module, const QString& message);

}  // namespace QLogger
