// The connector's log: line format, levels and roll-over.
#include "qlogger.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <regex>

#include "cloud_helper.h"

namespace {

using QLogger::LogLevel;
using QLogger::QLoggerManager;

// Runs the logger end to end: a test registers a file for the module KorCloud, logs through the
// free functions and reads the file back as text. The manager is one shared instance, so a
// destination would outlive its test; TearDown closes the logger, and the temporary directory is
// new for each test. A message must be in the file as soon as the call returns, because nothing
// here waits or flushes.
class QLoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { QLoggerManager::getInstance()->closeLogger(); }
  std::string logFile() const { return dir_.file("korcloud.log"); }
  void addDestination(LogLevel level) {
    QLoggerManager::getInstance()->addDestination(QString::fromStdString(logFile()),
                                                  {"KorCloud"}, level);
  }
  cloudtest::TempDir dir_;
};

TEST_F(QLoggerTest, LineShowsTimeDestinationLevelModuleAndMessage) {
  addDestination(LogLevel::Info);
  QLogger::QLog_Info("KorCloud", "Start service: OK.");
  QLogger::QLog_Error("KorCloud", "Start service error: 4");
  const std::string text = cloudtest::ReadFile(logFile());
  // The word is the destination's level, also on the error line.
  const std::regex line(R"(\[\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3}\] \[Info\] \{KorCloud\} )");
  // This one must match the whole file: two lines in the order of the calls, each ended by a line
  // break, with nothing before or after them.
  const std::regex both(
      R"(^\[[^\]]+\] \[Info\] \{KorCloud\} Start service: OK\.\n)"
      R"(\[[^\]]+\] \[Info\] \{KorCloud\} Start service error: 4\n$)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  EXPECT_TRUE(std::regex_match(text, both)) << text;
}

// A message is written when its level is at or above that of the destination. Warning therefore
// drops the info line and keeps the error line, and Fatal drops both.
TEST_F(QLoggerTest, MessagesBelowTheDestinationLevelAreDropped) {
  struct Case {
    LogLevel destination;
    bool info, error;
  } cases[] = {{LogLevel::Trace, true, true},
               {LogLevel::Info, true, true},
               {LogLevel::Warning, false, true},
               {LogLevel::Error, false, true},
               {LogLevel::Fatal, false, false}};
  for (const Case& c : cases) {
    // Each round needs a fresh start: lines of an earlier round would satisfy the searches, and a
    // destination still registered would make addDestination refuse the new level. Hence the
    // removal here and closeLogger at the end.
    QFile::remove(QString::fromStdString(logFile()));
    addDestination(c.destination);
    QLogger::QLog_Info("KorCloud", "info line");
    QLogger::QLog_Error("KorCloud", "error line");
    const std::string text = cloudtest::ReadFile(logFile());
    EXPECT_EQ(text.find("info line") != std::string::npos, c.info) << static_cast<int>(c.destination);
    EXPECT_EQ(text.find("error line") != std::string::npos, c.error) << static_cast<int>(c.destination);
    QLoggerManager::getInstance()->closeLogger();
  }
}

TEST_F(QLoggerTest, ModuleKeepsItsFirstDestinationAndItsLevelCanChange) {
  addDestination(LogLevel::Error);
  // The module is already bound to a file, so the second registration returns false, and other.log
  // must not appear.
  EXPECT_FALSE(QLoggerManager::getInstance()->addDestination(
      QString::fromStdString(dir_.file("other.log")), {"KorCloud"}, LogLevel::Trace));
  QLogger::QLog_Info("KorCloud", "dropped");
  // Changes the level on the live writer. An info line was dropped at Error and passes at Debug,
  // and the level word in the line changes with it.
  QLoggerManager::getInstance()->getLogWriter("KorCloud")->setLogLevel(LogLevel::Debug);
  QLogger::QLog_Info("KorCloud", "kept");
  QLogger::QLog_Info("Other", "no destination");
  const std::string text = cloudtest::ReadFile(logFile());
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("[Debug] {KorCloud} kept"), std::string::npos);
  EXPECT_EQ(text.find("no destination"), std::string::npos);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(dir_.file("other.log"))));
}

TEST_F(QLoggerTest, FullFileIsMovedAsideBeforeTheNextLine) {
  addDestination(LogLevel::Info);
  // 1048575 bytes stay; one byte more makes the file full.
  cloudtest::WriteFile(logFile(), std::string(1048575, 'x'));
  QLogger::QLog_Info("KorCloud", "first");
  // A single file in the directory shows that the log, one byte short of 1 MiB, was not moved.
  EXPECT_EQ(QDir(QString::fromStdString(dir_.path())).entryList(QDir::Files).size(), 1);
  // Replaces the content with exactly 1 MiB. The size is looked at before the next line is
  // written, so the moved file keeps this size and "second" goes to the new one.
  cloudtest::WriteFile(logFile(), std::string(1048576, 'x'));
  QLogger::QLog_Info("KorCloud", "second");
  // The underscore in the pattern keeps korcloud.log itself out of the list.
  const QStringList moved = QDir(QString::fromStdString(dir_.path()))
                                .entryList({"korcloud_*.log"}, QDir::Files);
  ASSERT_EQ(moved.size(), 1);
  EXPECT_TRUE(std::regex_match(moved[0].toStdString(),
                               std::regex(R"(korcloud_\d\d_\d\d_\d\d__\d\d_\d\d_\d\d\.log)")));
  const std::string movedPath = dir_.file(moved[0].toStdString());
  EXPECT_EQ(cloudtest::ReadFile(movedPath).size(), 1048576u);
  const std::string text = cloudtest::ReadFile(logFile());
  // The new file opens with a line that names the moved one, followed by the message that caused
  // the move.
  const std::regex fresh(R"(^\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3} - Previous log )" + movedPath +
                         R"(\n\[[^\]]+\] \[Info\] \{KorCloud\} second\n$)");
  EXPECT_TRUE(std::regex_match(text, fresh)) << text;
}

TEST_F(QLoggerTest, ClosingDropsLaterMessages) {
  addDestination(LogLevel::Trace);
  QLoggerManager::getInstance()->closeLogger();
  QLogger::QLog_Error("KorCloud", "after close");
  // No line was logged before the close, so the file must be absent altogether: neither
  // addDestination nor the late message may create it.
  EXPECT_FALSE(QFile::exists(QString::fromStdString(logFile())));
}

}  // namespace
